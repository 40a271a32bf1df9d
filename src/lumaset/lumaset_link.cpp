// Rings, builders, the send table and the pacing of the module link.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include <cjson/cJSON.h>

#include "core/tavo_info.h"
#include "kwobleparser.h"
#include "lumaset_ctrl.h"
#include "lumaset_log.h"
#include "lumaset_main.h"
#include "mqtt/local_mqtt_event.h"

namespace {

// The four rings, zero-filled (calloc gives fresh pages that stay out of the resident set until
// a slot is used: the scene rings of a house without scenes never are). Live for the process.
constexpr size_t kRings = 4;
// Allocates the four rings with calloc, so every slot starts zeroed. If calloc fails, the
// installed new-handler, if any, runs once and then the process aborts, so callers never get null.
lumaset_msg_queue *rings() {
    void *p = std::calloc(kRings, sizeof(lumaset_msg_queue));
    if (!p) {
        if (auto h = std::get_new_handler()) h();
        std::abort();
    }
    return static_cast<lumaset_msg_queue *>(p);
}

// Holds all shared link state: the rings, both timer banks, recently sent scene ids, the tick
// counters, the scene locks, the panel scene, the pairing and MAC flags and the pending status
// texts. Every access goes through g_mu. The send functions run after g_mu is released, so they
// take it again only through expect().
struct Link {
    lumaset_msg_queue *queues = rings();
    tm_100ms_t t100{};
    tm_1s_t t1s{};
    struct {
        uint32_t id;
        int count;
    } sent[LU_SENT_SCENE_SLOTS];
    // Counts lumaset_timer_cb calls from 0 to 9. The tenth call resets it and ticks the 1 s bank.
    int ticks = 0;
    // Counts whole seconds since start or reset. It only drives the 60-second LongTime_Send_Time
    // arming.
    int seconds = 0;
    int scene_lock[3] = {};
    // The panel scene id. It is zeroed when Scene_Status_Flag_Time is seen fired in
    // lumaset_event_timeout_handle.
    uint32_t panel_scene = 0;
    bool pairing = false;
    bool mac_wanted = false;
    std::deque<std::pair<std::string, std::string>> status_list;  // device id, text
    // An optional time source for the hourly checks. When empty, tavo_time_cached() is used.
    std::function<struct tm()> clock;
};

// Guards everything in Link. It is not recursive, so no code holding it may call another function
// of this file that locks it.
std::mutex g_mu;
// Created on first use and never freed, so it is still valid during static destruction and at
// exit.
Link &link() {
    static Link *l = new Link();  // large; lives for the process
    return *l;
}

// Guards g_hooks alone. It is separate from g_mu, so hooks can be read while the link is locked
// and the reverse.
std::mutex g_hooks_mu;
lumaset_hooks g_hooks;

const char *const kQueueName[4] = {"lu_queue", "lu_scene_bind_queue", "lu_scene_queue",
                                   "lu_retry_queue"};

// Zeroes both timer banks and seeds three 1 s words with preset raw words rather than arm()
// results. A zero word is idle: tick() leaves it alone and fired() is false.
void start_words(Link &l) {
    l.t100 = {};
    l.t1s = {};
    l.t1s.Sublist_Refresh_Time = 0x4005;
    l.t1s.Sublist_Single_Refresh_Time = 0x4005;
    l.t1s.Offline_Query_Time = 0x403C;
}

// Runs start_words during static initialisation, which also builds the Link before any other
// caller can reach it.
[[maybe_unused]] const bool g_started = [] {
    start_words(link());
    return true;
}();

// Advances one timer word. A word without the run bit is left alone. Otherwise its low 14-bit
// count is decremented, and when only the run bit remains the word becomes LU_TIMER_FIRED. For
// example, arm(2) goes to one left after the first tick and fires on the second. arm(0) fires on
// the first tick.
void tick(utimer16 &w) {
    if (!(w & LU_TIMER_RUN)) return;
    if (w & 0x3FFF) --w;
    if (w == LU_TIMER_RUN) w = LU_TIMER_FIRED;
}

bool fired(utimer16 w) {
    return (w & LU_TIMER_FIRED) != 0;
}

// Starts a word that fires after `ticks` calls of tick(). Counts above 0x3FFF wrap, because only
// the low 14 bits are kept.
utimer16 arm(int ticks) {
    return utimer16(LU_TIMER_RUN + (ticks & 0x3FFF));
}

void absent(const char *what) {
    LU_LOG("%s not present", what);
}

// Appends a copy of *msg at save_index. A null message or a full ring returns -1 and leaves the
// ring unchanged. Readers consume from send_index, so save_count alone tells full from empty.
int add(lumaset_queue_id q, const lumaset_msg_t *msg, const char *func) {
    if (!msg) return -1;
    std::lock_guard lk(g_mu);
    lumaset_msg_queue &r = link().queues[q];
    if (r.save_count >= LU_QUEUE_SIZE) {
        lu_print(LU_DEBUG_ERROR, "[%s]%s is full", func, kQueueName[q]);
        TAVO_LOGW("%s is full: message for %u dropped", kQueueName[q], msg->addr);
        return -1;
    }
    r.msg[r.save_index] = *msg;
    r.save_index = uint16_t((r.save_index + 1) % LU_QUEUE_SIZE);
    LU_LOG("%s.save_count num is %d", kQueueName[q], r.save_count);
    ++r.save_count;
    return 0;
}

// Builds a zeroed message with its command text, destination and send count. A command longer than
// atcmd is cut short by snprintf, and would then match no entry of kSendTable.
lumaset_msg_t msg_of(const char *atcmd, uint16_t addr, uint8_t repeat) {
    lumaset_msg_t m;
    memset(&m, 0, sizeof m);
    snprintf(m.atcmd, sizeof m.atcmd, "%s", atcmd);
    m.addr = addr;
    m.repeat_times = repeat;
    return m;
}

// Appends bytes at atlen without a bound. Each caller passes a fixed list shorter than atdata.
void raw(lumaset_msg_t &m, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) m.atdata[m.atlen++] = b;
}

// A library payload into the message; false (W line) when the library refused the arguments.
bool lib(lumaset_msg_t &m, int len, const char *func) {
    // The mesh library's return value is the payload length. Zero, a negative value or a length
    // beyond atdata counts as a refusal, and the builder then queues nothing and returns -1.
    if (len <= 0 || len > int(sizeof m.atdata)) {
        TAVO_LOGW("%s: payload refused by the mesh library", func);
        return false;
    }
    m.atlen = uint8_t(len);
    return true;
}

// The app's request id travels with a scene message; one that does not fit is refused.
bool req_id(lumaset_msg_t &m, const char *reqId, const char *func) {
    // A null request id is allowed. The message keeps an empty scene_reqId.
    if (!reqId) return true;
    // An id that would not fit with its terminator is refused outright rather than shortened, so
    // the app never receives a result for a truncated id.
    if (strlen(reqId) >= sizeof m.scene_reqId) {
        TAVO_LOGW("%s: request id longer than %zu characters refused", func,
                  sizeof m.scene_reqId - 1);
        return false;
    }
    snprintf(m.scene_reqId, sizeof m.scene_reqId, "%s", reqId);
    return true;
}

// Queues `times` separate copies. If one copy fails the result is -1, but copies already queued
// stay in the ring.
int add_times(lumaset_queue_id q, const lumaset_msg_t &m, int times, const char *func) {
    int rc = 0;
    for (int i = 0; i < times; ++i) rc |= add(q, &m, func);
    return rc ? -1 : 0;
}

// The flag the mesh library takes for addresses that do not fit in one byte: 256 and above give 1.
int is_long(uint16_t addr) {
    return addr > 255 ? 1 : 0;
}

// ---- the send table

bool network_key(uint8_t key[4]) {
    // The key must be exactly 8 hex digits, which StringToHex turns into 4 bytes. A null, short,
    // long or non-hex text gives false.
    const char *text = product_get_Gnetkey();
    if (!text || strlen(text) != 8 || !StringToHex(text, 8, key, 4)) return false;
    return true;
}

// Logs the frame in hex, then writes it. A short or failed write is only logged, and the message
// still counts as sent.
void write_frame(const char *func, const uint8_t *frame, size_t len) {
    lu_hex("[LUMASET]DATA:", frame, len);
    ssize_t n = lumaset_uart_write(frame, len);
    if (n != ssize_t(len)) lu_print(LU_DEBUG_ERROR, "[%s]write data error", func);
}

void ble_led_blink() {}

// A 128-byte frame buffer filled from the start. text() copies characters without the terminator.
// Each send function writes a command name plus at most atdata's length, plus one length byte.
struct Frame {
    uint8_t b[128];
    size_t n = 0;
    void text(const char *s) {
        size_t l = strlen(s);
        memcpy(b + n, s, l);
        n += l;
    }
    void bytes(const uint8_t *p, size_t l) {
        memcpy(b + n, p, l);
        n += l;
    }
    void byte(uint8_t v) { b[n++] = v; }
};

// Sets a Link flag under g_mu. It is called from send functions, which always run after
// lumaset_msg_queue_check has released the lock.
void expect(bool Link::*flag, bool value) {
    std::lock_guard lk(g_mu);
    link().*flag = value;
}

// Raises mac_wanted before the frame goes out, so the next lumaset_mac_report_take returns true
// once for the module's reply.
void send_type(const lumaset_msg_t &) {
    expect(&Link::mac_wanted, true);
    Frame f;
    f.text("AT+TYPE");
    for (uint8_t v : {0x2F, 0xAD, 0x2F, 0xAD}) f.byte(v);
    write_frame(__func__, f.b, f.n);
}

// Logs the key text, then refuses to send when it is not valid hex. In that case the message has
// still used up its send.
void send_setinfo(const lumaset_msg_t &) {
    uint8_t key[4];
    const char *text = product_get_Gnetkey();
    LU_LOG("[lu_key]%s", text ? text : "");
    if (!network_key(key)) {
        TAVO_LOGW("network key is not 8 hex digits: AT+SETINFO not sent");
        return;
    }
    Frame f;
    f.text("AT+SETINFO");
    f.byte(0x06);
    f.bytes(key, 4);
    f.byte(0x01);
    f.byte(0x00);
    write_frame(__func__, f.b, f.n);
}

// The command text doubles as the log tag passed to write_frame.
void send_plain(const char *text, const char *tail) {
    Frame f;
    f.text(text);
    f.text(tail);
    write_frame(text, f.b, f.n);
}

void send_ctrl(const lumaset_msg_t &m) {
    Frame f;
    f.text("AT+CTRL");
    // Clamps atlen to atdata's size so a bad length cannot read past the payload.
    f.bytes(m.atdata, std::min<size_t>(m.atlen, sizeof m.atdata));
    write_frame(__func__, f.b, f.n);
}

void send_bypass(const lumaset_msg_t &m) {
    Frame f;
    f.text("AT+BYPASS");
    f.bytes(m.atdata, std::min<size_t>(m.atlen, sizeof m.atdata));
    write_frame(__func__, f.b, f.n);
}

// Prefixes the payload with its clamped length byte.
void send_ihg(const lumaset_msg_t &m) {
    Frame f;
    size_t len = std::min<size_t>(m.atlen, sizeof m.atdata);
    f.text("AT+IHG");
    f.byte(uint8_t(len));
    f.bytes(m.atdata, len);
    write_frame(__func__, f.b, f.n);
    // A payload starting with 0xFF, as queued by at_bigscene_msg_add_queue, sets scene lock 3 and
    // announces it after the frame is written. The lock call takes g_mu, which is free at this
    // point.
    if (len > 0 && m.atdata[0] == 0xFF) {
        lumaset_scene_lock_set(3, 1);
        auto h = lumaset_hooks_get();
        if (h.scene_lock3_send)
            h.scene_lock3_send();
        else
            absent("scene lock event");
    }
}

// Maps a command text to the function that frames it. The table is searched in order by
// lumaset_msg_queue_check.
struct SendEntry {
    const char *atcmd;
    void (*send)(const lumaset_msg_t &);
};

// The texts must equal the builders' atcmd strings exactly, including the trailing space of
// "AT+MONITOR ". A message whose text matches no entry uses up its send without writing anything.
// The pairing entries set the pairing flag before their frames go out.
const SendEntry kSendTable[] = {
    {"AT+TYPE", send_type},
    {"AT+SETINFO", send_setinfo},
    {"AT+PAIRSTART",
     [](const lumaset_msg_t &) {
         expect(&Link::pairing, true);
         send_plain("AT+PAIRSTART", " 7");
     }},
    {"AT+PAIRSAVE", [](const lumaset_msg_t &) { send_plain("AT+PAIRSAVE", ""); }},
    {"AT+PAIRSTOP",
     [](const lumaset_msg_t &) {
         expect(&Link::pairing, false);
         send_plain("AT+PAIRSTOP", "");
     }},
    {"AT+CTRL", send_ctrl},
    {"AT+MONITOR ", [](const lumaset_msg_t &) { send_plain("AT+MONITOR ", "3"); }},
    {"AT+BYPASS", send_bypass},
    {"AT+IHG", send_ihg},
};

// The result of a scene message that finished unconfirmed.
struct Failed {
    // The ring a failed message came from. report_failed treats LU_SCENE_QUEUE differently.
    lumaset_queue_id q;
    // A copy of the retired head, taken before the slot is zeroed.
    lumaset_msg_t m;
};

// Exact string match against a fixed set. mid must be non-null.
bool in(const char *mid, std::initializer_list<const char *> set) {
    for (const char *s : set)
        if (strcmp(mid, s) == 0) return true;
    return false;
}

// Colour lights confirm their scenes: an unconfirmed one failed (500) like any other type but
// the few that never confirm.
void report_failed(const Failed &f) {
    // Only scene and bind messages built with want_result produce a report.
    if (!f.m.want_result) return;
    std::vector<host_lumaset_devcie_info_t> rows;
    // Finds the device by address. With no row, the failure is not reported at all, because the
    // type decides kind and code.
    if (lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, "ADDR", int(f.m.addr), &rows) <= 0)
        return;
    const char *mid = rows[0].mid;
    // By default a failed scene-set message reports 500. The first type list reports bind or
    // unbind with 500. The second list reports bind or unbind with 200. The third list reports 200
    // only for messages from the scene ring.
    lumaset_scene_result_t kind = LU_SCENE_SET;
    int code = 500;
    if (in(mid, {"59763", "48699"})) {
        kind = f.m.scene_bind ? LU_SCENE_BIND : LU_SCENE_UNBIND;
    } else if (in(mid, {"49690", "51124", "51465", "50306"})) {
        kind = f.m.scene_bind ? LU_SCENE_BIND : LU_SCENE_UNBIND;
        code = 200;
    } else if (f.q == LU_SCENE_QUEUE &&
               in(mid, {"50219", "46978", "47294", "49644", "44682", "37665", "50306"})) {
        code = 200;
    }
    // The hooks are copied out first, so the callback runs without g_hooks_mu or g_mu held.
    auto h = lumaset_hooks_get();
    if (h.scene_result)
        h.scene_result(kind, f.m.scene_reqId, code, f.m.addr);
    else
        absent("scene result event");
}

}  // namespace

// ---- hooks

void lumaset_hooks_update(const std::function<void(lumaset_hooks &)> &edit) {
    // The edit runs under g_hooks_mu, so it must not call lumaset_hooks_get or
    // lumaset_hooks_update.
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

// Returns a copy, so callers invoke hooks with no lock held, and a hook may itself update the
// hooks.
lumaset_hooks lumaset_hooks_get() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

// ---- rings

int lumaset_msg_queue_add(const lumaset_msg_t *msg) {
    return add(LU_QUEUE, msg, __func__);
}
int lumaset_scene_msg_queue_add(const lumaset_msg_t *msg) {
    return add(LU_SCENE_QUEUE, msg, __func__);
}
int lumaset_scene_bind_msg_queue_add(const lumaset_msg_t *msg) {
    return add(LU_SCENE_BIND_QUEUE, msg, __func__);
}
int lumaset_retry_msg_queue_add(const lumaset_msg_t *msg) {
    return add(LU_RETRY_QUEUE, msg, __func__);
}

// Reads save_count under g_mu. The value may change as soon as the lock is released.
uint16_t lumaset_queue_count(lumaset_queue_id q) {
    std::lock_guard lk(g_mu);
    return link().queues[q].save_count;
}

// A copy of the whole ring, taken under g_mu, for inspection without holding the lock.
lumaset_msg_queue lumaset_queue_snapshot(lumaset_queue_id q) {
    std::lock_guard lk(g_mu);
    return link().queues[q];
}

// Passes the head slot, or null when the ring is empty, to `edit` under g_mu. The callback must
// not call anything here that locks g_mu.
void lumaset_queue_head_edit(lumaset_queue_id q,
                             const std::function<void(lumaset_msg_t *head)> &edit) {
    std::lock_guard lk(g_mu);
    lumaset_msg_queue &r = link().queues[q];
    edit(r.save_count ? &r.msg[r.send_index] : nullptr);
}

// Confirms the head when its command matches `atcmd`. Zeroing repeat_times makes the next
// lumaset_msg_queue_check retire it without another send. With clear_gap, the main gap is lifted
// too, and since that gap blocks every ring, the next message can go out on the next check.
bool lumaset_queue_ack(lumaset_queue_id q, const char *atcmd, bool clear_gap) {
    std::lock_guard lk(g_mu);
    lumaset_msg_queue &r = link().queues[q];
    if (!r.save_count) return false;
    lumaset_msg_t &head = r.msg[r.send_index];
    if (strncmp(head.atcmd, atcmd, sizeof head.atcmd) != 0) return false;
    head.repeat_times = 0;
    if (clear_gap) link().t100.Msg_Send_Time = 0;
    return true;
}

bool lumaset_pairing_open() {
    std::lock_guard lk(g_mu);
    return link().pairing;
}

// Reads and clears the flag in one step, so each AT+TYPE send yields at most one true.
bool lumaset_mac_report_take() {
    std::lock_guard lk(g_mu);
    return std::exchange(link().mac_wanted, false);
}

// Returns the rings, sent ids, timers, counters, locks and flags to their start state. Hooks and
// the clock are kept.
void lumaset_link_reset() {
    std::lock_guard lk(g_mu);
    Link &l = link();
    memset(l.queues, 0, kRings * sizeof *l.queues);
    memset(l.sent, 0, sizeof l.sent);
    start_words(l);
    l.ticks = l.seconds = 0;
    l.scene_lock[0] = l.scene_lock[1] = l.scene_lock[2] = 0;
    l.panel_scene = 0;
    l.pairing = l.mac_wanted = false;
    l.status_list.clear();
}

// ---- builders

int at_type_msg_add_queue() {
    auto m = msg_of("AT+TYPE", 0, 1);
    return lumaset_msg_queue_add(&m);
}
int at_setinfo_msg_add_queue() {
    auto m = msg_of("AT+SETINFO", 0, 1);
    return lumaset_msg_queue_add(&m);
}
int at_pairstart_msg_add_queue() {
    auto m = msg_of("AT+PAIRSTART", 0, 1);
    return lumaset_msg_queue_add(&m);
}
int at_pairsave_msg_add_queue() {
    auto m = msg_of("AT+PAIRSAVE", 0, 1);
    return lumaset_msg_queue_add(&m);
}
int at_pairstop_msg_add_queue() {
    auto m = msg_of("AT+PAIRSTOP", 0, 1);
    return lumaset_msg_queue_add(&m);
}
int at_monitor_msg_add_queue() {
    auto m = msg_of("AT+MONITOR ", 0, 1);
    return lumaset_msg_queue_add(&m);
}

// The library builds the frame into atdata with 50 as its buffer size. Two copies of the same
// frame are queued on the main ring, each sent once.
int at_ctrl_msg_add_queue(uint16_t addr, const uint8_t *data, uint8_t len) {
    auto m = msg_of("AT+IHG", addr, 1);
    if (!lib(m, lumaset_device_control(addr, data, len, m.atdata, 50, is_long(addr)), __func__))
        return -1;
    return add_times(LU_QUEUE, m, 2, __func__);
}

// Only the low byte of addr goes into this frame. flag 1 puts 0xFF in its flag byte; any other
// value puts 0x00.
int at_three_parties_curtain_group_ctrl_msg_add_queue(uint16_t addr, uint8_t percent, int flag) {
    auto m = msg_of("AT+CTRL", addr, 1);
    raw(m, {0x08, 0x02, uint8_t(addr), 0x00, percent, 0x00, uint8_t(flag == 1 ? 0xFF : 0x00), 0x00,
            0x00});
    return add_times(LU_QUEUE, m, 2, __func__);
}

int at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness) {
    auto m = msg_of("AT+IHG", addr, 1);
    if (!lib(m, lumaset_device_backlight_control_v2(addr, brightness, m.atdata, 50), __func__))
        return -1;
    return add_times(LU_QUEUE, m, 2, __func__);
}

// A room-wide command goes on the scene ring with three sends. It waits behind the main and bind
// rings and is spaced by the scene gap.
int at_lumaset_all_ctrl_msg_add_queue(uint8_t roomid, const uint8_t *data, uint8_t len) {
    auto m = msg_of("AT+IHG", 0, 3);
    if (!lib(m, lumaset_group_control(roomid, -22486, data, len, m.atdata, 50, 0), __func__))
        return -1;
    return lumaset_scene_msg_queue_add(&m);
}

// Queued twice on the retry ring, which is served last.
int at_ctrl_reset_msg_add_queue(uint16_t addr) {
    auto m = msg_of("AT+CTRL", addr, 1);
    raw(m, {0x04, 0x02, uint8_t(addr), 0x90});
    return add_times(LU_RETRY_QUEUE, m, 2, __func__);
}

namespace {

// The first `count` bytes of flags are passed to the library. The rest are ignored.
struct ColourSeq {
    uint8_t count;
    uint8_t flags[5];
};

const ColourSeq kColour[16] = {
    {5, {0x02, 0x01, 0x04, 0x05, 0x06}},
    {3, {0x02, 0x01, 0x03}},
    {3, {0x01, 0x04, 0x05}},
    {3, {0x02, 0x04, 0x06}},
    {5, {0x82, 0x01, 0x04, 0x05, 0x06}},
    {3, {0x02, 0x04, 0x01}},
    {3, {0x82, 0x04, 0x01}},
    {3, {0x06, 0x04, 0x06}},
    {2, {0x86, 0x04}},
    {2, {0x82, 0x04}},
    {2, {0x04, 0x00}},
    {2, {0x02, 0x00}},
    {2, {0x01, 0x00}},
    {2, {0x82, 0x00}},
    {2, {0x81, 0x00}},
    {2, {0x84, 0x00}},
};
const ColourSeq kTemp[8] = {
    {3, {0x10, 0x08, 0x18}}, {2, {0x88, 0x10}}, {2, {0x10, 0x00}}, {2, {0x90, 0x00}},
    {2, {0x08, 0x00}},       {2, {0x88, 0x00}}, {2, {0x07, 0x00}}, {2, {0x87, 0x00}},
};

// Picks table[color - 1] when color is in 1..n. For example, color 9 in kColour gives count 2 with
// flags 0x86, 0x04. Any other value sends an empty sequence rather than failing.
int colour_mode(uint16_t addr, int color, uint8_t time, const ColourSeq *table, int n,
                const char *func) {
    ColourSeq none{0, {}};
    const ColourSeq &s = color >= 1 && color <= n ? table[color - 1] : none;
    auto m = msg_of("AT+IHG", addr, 1);
    if (!lib(m, lumaset_device_color_mode(addr, time, s.flags, s.count, m.atdata, 50), func))
        return -1;
    return add(LU_SCENE_QUEUE, &m, func);
}

}  // namespace

int at_led_color_ctrl_msg_add_queue(uint16_t addr, int color, uint8_t time) {
    return colour_mode(addr, color, time, kColour, 16, __func__);
}

int at_led_temp_ctrl_msg_add_queue(uint16_t addr, int color, uint8_t time) {
    return colour_mode(addr, color, time, kTemp, 8, __func__);
}

// keyid and roomid are cut to one byte each.
int at_roomset_msg_add_queue(int roomid, int keyid, uint16_t addr) {
    auto m = msg_of("AT+CTRL", addr, 1);
    raw(m, {0x05, 0x02, uint8_t(addr), 0x80, uint8_t(keyid), uint8_t(roomid)});
    return lumaset_retry_msg_queue_add(&m);
}

int at_other_roomset_msg_add_queue(uint8_t roomid, uint16_t addr) {
    auto m = msg_of("AT+IHG", addr, 1);
    if (!lib(m, lumaset_device_modify_roomId(addr, roomid, m.atdata, 50), __func__)) return -1;
    return lumaset_retry_msg_queue_add(&m);
}

// After queuing a poll of one device, Query_Wait_Time is armed for 30 calls of lumaset_timer_cb.
// It is set even when the ring was full.
int at_bypass_msg_add_queue(uint16_t addr) {
    auto m = msg_of("AT+IHG", addr, 1);
    if (!lib(m, lumaset_query_all_device_status_v2(&addr, 1, 79, m.atdata, 50), __func__))
        return -1;
    int rc = lumaset_msg_queue_add(&m);
    lumaset_tm_100ms_edit([](tm_100ms_t &t) { t.Query_Wait_Time = arm(30); });
    return rc;
}

// Polls several devices with one AT+BYPASS frame. Each device is a bit in a bitmap that starts at
// byte 5 and is counted from the lowest address. For example, {10, 12, 19} gives low 10 and
// offsets 0, 2 and 9, so byte 5 is 0x05, byte 6 is 0x02 and atlen is 7. Duplicate addresses set
// the same bit.
int at_bypass_list_msg_add_queue(const uint16_t *list, int n) {
    if (!list || n < 1) return -1;
    if (n == 1) return at_bypass_msg_add_queue(list[0]);
    uint16_t low = list[0];
    for (int i = 1; i < n; ++i) low = std::min(low, list[i]);
    // The count field covers n devices, up to 8 bits: 3 devices give 7, and 8 or more give 255.
    int mask = n >= 8 ? 255 : (1 << n) - 1;
    auto m = msg_of("AT+BYPASS", low, 1);
    raw(m, {0x00, 0x40, uint8_t(mask), 0x00, uint8_t(low)});
    size_t last = 0;
    for (int i = 0; i < n; ++i) {
        // An address is subtracted from the lowest one, so an offset is never negative.
        size_t off = size_t(list[i] - low);
        size_t at = 5 + off / 8;
        if (at >= sizeof m.atdata) {
            TAVO_LOGW("%s: address %u too far above %u for one poll, left out", __func__, list[i],
                      low);
            continue;
        }
        m.atdata[at] |= uint8_t(1u << (off % 8));
        last = std::max(last, off / 8);
    }
    // At least one bitmap byte is always sent, even when every address was left out.
    m.atlen = uint8_t(std::max<size_t>(6, 6 + last));
    int rc = lumaset_msg_queue_add(&m);
    // The wait grows with the count mask: three devices give arm(5 + 7*3/20) = arm(6), and eight
    // or more give arm(43).
    lumaset_tm_100ms_edit([mask](tm_100ms_t &t) { t.Query_Wait_Time = arm(5 + mask * 3 / 20); });
    return rc;
}

// Marked want_result and sent three times. If it is never confirmed, the scene_result hook reports
// it.
int at_scene_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t *data, uint8_t len,
                           const char *reqId) {
    auto m = msg_of("AT+IHG", addr, 3);
    m.want_result = 1;
    if (!req_id(m, reqId, __func__) ||
        !lib(m, lumaset_scene_bind_device(scene, addr, data, len, m.atdata, 50, is_long(addr)),
             __func__))
        return -1;
    return lumaset_scene_msg_queue_add(&m);
}

int at_retry_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t *data, uint8_t len) {
    auto m = msg_of("AT+IHG", addr, 1);
    if (!lib(m, lumaset_scene_bind_device(scene, addr, data, len, m.atdata, 50, is_long(addr)),
             __func__))
        return -1;
    return lumaset_retry_msg_queue_add(&m);
}

// The scene argument is unused. The single 0xFF payload makes send_ihg set scene lock 3 when the
// frame goes out.
int at_bigscene_msg_add_queue(uint32_t) {
    auto m = msg_of("AT+IHG", 0, 1);
    raw(m, {0xFF});
    return lumaset_retry_msg_queue_add(&m);
}

int at_scene_msg_delete_queue(uint32_t scene, uint16_t addr) {
    auto m = msg_of("AT+IHG", addr, 1);
    if (!lib(m, lumaset_scene_remove_device(scene, addr, m.atdata, 50, is_long(addr)), __func__))
        return -1;
    return lumaset_scene_msg_queue_add(&m);
}

int at_retry_msg_delete_queue(uint32_t scene, uint16_t addr) {
    auto m = msg_of("AT+IHG", addr, 1);
    if (!lib(m, lumaset_scene_remove_device(scene, addr, m.atdata, 50, is_long(addr)), __func__))
        return -1;
    return lumaset_retry_msg_queue_add(&m);
}

namespace {

using PanelOp = int (*)(uint32_t, uint16_t, uint8_t, uint8_t *, int, int);

// The shared builder for panel-key bindings. Only messages put on the bind ring want a result, and
// key is cut to one byte.
int panel(PanelOp op, uint32_t scene, int key, uint16_t addr, const char *reqId, int bind,
          lumaset_queue_id q, int repeat, int times, const char *func) {
    auto m = msg_of("AT+IHG", addr, uint8_t(repeat));
    m.scene_bind = uint8_t(bind);
    m.want_result = q == LU_SCENE_BIND_QUEUE;
    if (!req_id(m, reqId, func) ||
        !lib(m, op(scene, addr, uint8_t(key), m.atdata, 50, is_long(addr)), func))
        return -1;
    return add_times(q, m, times, func);
}

}  // namespace

int at_scene_msg_bind_queue(uint32_t scene, int keyid, uint16_t addr, const char *reqId) {
    return panel(lumaset_scene_bind_panel, scene, keyid, addr, reqId, 1, LU_SCENE_BIND_QUEUE, 3, 1,
                 __func__);
}
int at_blswitch_scene_msg_bind_queue(uint32_t scene, int keyid, uint16_t addr, const char *reqId) {
    return panel(lumaset_scene_bind_super_panel, scene, keyid, addr, reqId, 1, LU_SCENE_BIND_QUEUE,
                 3, 1, __func__);
}
int at_scene_msg_unbind_queue(uint32_t scene, int keyid, uint16_t addr, const char *reqId) {
    return panel(lumaset_scene_unbind_panel, scene, keyid, addr, reqId, 0, LU_SCENE_BIND_QUEUE, 3,
                 1, __func__);
}
int at_cube_reset_msg_queue(uint32_t scene, int keyid, uint16_t addr) {
    return panel(lumaset_scene_bind_panel, scene, keyid, addr, nullptr, 0, LU_QUEUE, 1, 2,
                 __func__);
}
int at_scene_switch_reset_msg_queue(uint32_t scene, int keyid, uint16_t addr) {
    return panel(lumaset_scene_bind_panel, scene, keyid, addr, nullptr, 0, LU_RETRY_QUEUE, 1, 2,
                 __func__);
}
// The device's low address byte stands in the scene slot. The key byte has kind in its high nibble
// and keyid in its low nibble, so kind 2 with key 3 gives 0x23.
int at_device_msg_bind_queue(int keyid, uint16_t addr, int deviceaddr, int kind) {
    return panel(lumaset_scene_bind_panel, uint32_t(deviceaddr & 0xFF),
                 ((kind << 4) | (keyid & 0x0F)) & 0xFF, addr, nullptr, 0, LU_QUEUE, 1, 1, __func__);
}
int at_device_msg_unbind_queue(int keyid, uint16_t addr, int deviceaddr, int kind) {
    return panel(lumaset_scene_unbind_panel, uint32_t(deviceaddr & 0xFF),
                 ((kind << 4) | (keyid & 0x0F)) & 0xFF, addr, nullptr, 0, LU_QUEUE, 1, 1, __func__);
}

// The id is recorded as recently sent before the three copies are queued. It is recorded even if
// queuing fails.
int at_scene_ctrl_msg_add_queue(uint32_t scene) {
    auto m = msg_of("AT+IHG", 0, 1);
    if (!lib(m, lumaset_scene_control(scene, m.atdata, 50, 0), __func__)) return -1;
    send_scene_id_add(scene);
    return add_times(LU_QUEUE, m, 3, __func__);
}

int at_scene_test_ctrl_msg_add_queue(uint32_t scene) {
    auto m = msg_of("AT+CTRL", 0, 1);
    // Only the low 24 bits of scene are sent, high byte first.
    raw(m, {0x04, 0x0B, uint8_t(scene >> 16), uint8_t(scene >> 8), uint8_t(scene)});
    return lumaset_msg_queue_add(&m);
}

// ---- sent scenes

void send_scene_id_add(uint32_t sceneid) {
    // Takes the first free slot, where zero marks free, and gives it 10 calls of lumaset_timer_cb.
    // When every slot is taken the id is not recorded.
    std::lock_guard lk(g_mu);
    for (auto &s : link().sent) {
        if (s.id == 0) {
            s.id = sceneid;
            s.count = 10;
            return;
        }
    }
}

// Returns 1 while the id is still in its 10-tick window. Id 0 never matches.
int send_scene_id_compare(uint32_t sceneid) {
    std::lock_guard lk(g_mu);
    for (const auto &s : link().sent)
        if (s.id != 0 && s.id == sceneid) return 1;
    return 0;
}

// ---- hex texts

int HexToString(const uint8_t *src, int srclen, char *des, int deslen) {
    // Writes two lowercase digits per byte: {0xAB, 0x01} gives "ab01". A terminator is added only
    // when deslen leaves room past 2*srclen, and too small a buffer returns 0.
    if (!src || !des || srclen < 0 || deslen < 2 * srclen) return 0;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < srclen; ++i) {
        des[2 * i] = digits[src[i] >> 4];
        des[2 * i + 1] = digits[src[i] & 0x0F];
    }
    if (deslen > 2 * srclen) des[2 * srclen] = '\0';
    return 1;
}

int StringToHex(const char *src, int srclen, uint8_t *des, int deslen) {
    // Both length checks together require srclen to be exactly 2*deslen.
    if (!src || !des || deslen < 0 || 2 * deslen < srclen || srclen < 2 * deslen) return 0;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // A non-hex character returns 0, but bytes before it have already been written to des.
    for (int i = 0; i < deslen; ++i) {
        int hi = nib(src[2 * i]), lo = nib(src[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        des[i] = uint8_t(hi << 4 | lo);
    }
    return 1;
}

// ---- serving the rings

void lumaset_msg_queue_check() {
    // Serves one message per call. The rings are chosen and updated under g_mu, and the report,
    // hooks and UART write run after unlocking. This order matters because send functions and
    // report_failed take g_mu or the database locks again.
    std::optional<Failed> failed;
    bool drained_retry = false;
    lumaset_msg_t out{};
    bool send = false;
    int index = 0;
    {
        std::lock_guard lk(g_mu);
        Link &l = link();
        // The main gap blocks every ring. It also still blocks while fired, until
        // lumaset_event_timeout_handle clears it.
        if (l.t100.Msg_Send_Time) return;
        static const lumaset_queue_id order[4] = {LU_QUEUE, LU_SCENE_BIND_QUEUE, LU_SCENE_QUEUE,
                                                  LU_RETRY_QUEUE};
        int qi = -1;
        // Fixed priority: main, then bind, then scene, then retry. A non-empty higher ring starves
        // the lower ones.
        for (int i = 0; i < 4 && qi < 0; ++i)
            if (l.queues[order[i]].save_count) qi = order[i];
        if (qi < 0) return;
        utimer16 *gap = qi == LU_SCENE_BIND_QUEUE ? &l.t100.Lu_Scene_Bind_Send_Time
                        : qi == LU_SCENE_QUEUE    ? &l.t100.Lu_Scene_Send_Time
                        : qi == LU_RETRY_QUEUE    ? &l.t100.Lu_Retry_Send_Time
                                                  : &l.t100.Msg_Send_Time;
        // Each of the other rings also waits for its own gap, so a scene ring in its gap holds
        // back the retry ring.
        if (qi != LU_QUEUE && *gap) return;
        lumaset_msg_queue &r = l.queues[qi];
        // A head with no sends left is retired first. A scene or bind message whose scene_set_flag
        // is still 0 was never confirmed, so it is reported as failed.
        if (r.msg[r.send_index].repeat_times == 0) {
            lumaset_msg_t &head = r.msg[r.send_index];
            if ((qi == LU_SCENE_QUEUE || qi == LU_SCENE_BIND_QUEUE) && head.scene_set_flag == 0)
                failed = Failed{lumaset_queue_id(qi), head};
            memset(&head, 0, sizeof head);
            --r.save_count;
            if (qi != LU_RETRY_QUEUE) LU_LOG("%s.save_count-- is %d", kQueueName[qi], r.save_count);
            r.send_index = uint16_t((r.send_index + 1) % LU_QUEUE_SIZE);
            // Emptying the retry ring triggers the scene lock event, sent as 0 plus the current
            // lock 2.
            drained_retry = qi == LU_RETRY_QUEUE && r.save_count == 0;
        }
        lumaset_msg_t &head = r.msg[r.send_index];
        // After retiring a head, the new head can go out in the same call. A message with repeat 3
        // is sent on three checks and retired on the fourth. Scene rings get the longer gap word.
        if (r.save_count && head.repeat_times) {
            *gap = qi == LU_SCENE_BIND_QUEUE || qi == LU_SCENE_QUEUE ? 0x400A : 0x4002;
            out = head;
            index = r.send_index;
            --head.repeat_times;
            send = true;
        }
    }
    // Done after unlocking: report_failed queries the database and calls a hook.
    if (failed) report_failed(*failed);
    if (drained_retry) {
        auto h = lumaset_hooks_get();
        if (h.scene_lock_send)
            h.scene_lock_send(0, lumaset_scene_lock_get(2));
        else
            absent("scene lock event");
    }
    if (!send) return;
    LU_LOG("AT_CMD : [%s] and send_index : [%d]", out.atcmd, index);
    for (const auto &e : kSendTable) {
        // Compares the whole atcmd field, so a prefix never matches.
        if (strncmp(out.atcmd, e.atcmd, sizeof out.atcmd) == 0) {
            e.send(out);
            ble_led_blink();
            break;
        }
    }
}

// ---- ticks

void lumaset_clock_set(std::function<struct tm()> clock) {
    // Replaces the time source under g_mu. An empty function restores tavo_time_cached().
    std::lock_guard lk(g_mu);
    link().clock = std::move(clock);
}

void lumaset_timer_cb() {
    std::optional<std::pair<std::string, std::string>> status;
    {
        std::lock_guard lk(g_mu);
        Link &l = link();
        tm_100ms_t &a = l.t100;
        // Called each 100 ms tick. It ticks the six fast words, and every tenth call ticks the 1 s
        // words.
        for (utimer16 *w : {&a.Msg_Send_Time, &a.Query_Wait_Time, &a.Lu_Scene_Send_Time,
                            &a.Lu_Scene_Bind_Send_Time, &a.Lu_Retry_Send_Time, &a.Uart_Check_Time})
            tick(*w);
        if (++l.ticks >= 10) {
            l.ticks = 0;
            tm_1s_t &b = l.t1s;
            for (utimer16 *w :
                 {&b.Cycle_Query_Time, &b.Sublist_Refresh_Time, &b.Sublist_Single_Refresh_Time,
                  &b.Sapp_New_Device_Time, &b.Scene_Query_Time, &b.Offline_Query_Time,
                  &b.Timing_Query_Time, &b.Ctrl_Query_Time, &b.Scene_Status_Flag_Time,
                  &b.LongTime_Send_Time})
                tick(*w);
            ++l.seconds;
            // The clock runs under g_mu, so it must not call into this file.
            struct tm now = l.clock ? l.clock() : tavo_time_cached();
            // Matches the exact second only, so a 1 s tick that misses 09:00:00 or 22:00:00 skips
            // that day's timed query.
            if (now.tm_min == 0 && now.tm_sec == 0 && (now.tm_hour == 9 || now.tm_hour == 22))
                b.Timing_Query_Time = arm(1);
            if (l.seconds % 60 == 0) b.LongTime_Send_Time = arm(1);
        }
        // Each call takes one count from every recorded scene, so an id lasts 10 calls.
        for (auto &s : l.sent) {
            if (s.id != 0 && --s.count <= 0) s = {0, 0};
        }
        // At most one pending status leaves the queue per call. It is published after g_mu is
        // released.
        if (!l.status_list.empty()) {
            status = std::move(l.status_list.front());
            l.status_list.pop_front();
        }
    }
    if (!status) return;
    std::string id = status->first;
    // With no id given, the device id comes from the text's "cid" string. Unparsable text or a
    // missing cid drops the status.
    if (id.empty()) {  // the text's own sender
        cJSON *j = cJSON_Parse(status->second.c_str());
        const cJSON *cid = j ? cJSON_GetObjectItem(j, "cid") : nullptr;
        if (cJSON_IsString(cid)) id = cid->valuestring;
        cJSON_Delete(j);
    }
    if (id.empty()) {
        LU_JSON("[%s]pending status without cid dropped", __func__);
        return;
    }
    lumaset_publish("/jsonStatus/" + std::string(product_get_mac_str()) + "/" + id, status->second);
}

int lumaset_status_msg_add(const std::string &text, const std::string &id) {
    // A text over LU_STATUS_MSG_MAX, or a list already at LU_STATUS_LIST_MAX, is refused with -1
    // and not queued.
    if (text.size() > LU_STATUS_MSG_MAX) {
        TAVO_LOGW("pending status of %zu bytes refused", text.size());
        return -1;
    }
    std::lock_guard lk(g_mu);
    if (link().status_list.size() >= LU_STATUS_LIST_MAX) {
        TAVO_LOGW("pending status list full: one status dropped");
        return -1;
    }
    link().status_list.emplace_back(id, text);
    return 0;
}

void lumaset_event_timeout_handle() {
    enum { WHOLE, OFFLINE, TIMING, CTRL, LONGTIME };
    bool act[5] = {};
    {
        std::lock_guard lk(g_mu);
        Link &l = link();
        // Clears fired gap and wait words so they stop blocking. Cycle_Query_Time is cleared here
        // with no query of its own.
        for (utimer16 *w :
             {&l.t100.Msg_Send_Time, &l.t100.Lu_Retry_Send_Time, &l.t1s.Cycle_Query_Time,
              &l.t100.Query_Wait_Time, &l.t100.Lu_Scene_Send_Time, &l.t100.Lu_Scene_Bind_Send_Time})
            if (fired(*w)) *w = 0;
        if (fired(l.t1s.Scene_Query_Time)) {
            act[WHOLE] = true;
            l.t1s.Scene_Query_Time = 0;
        }
        if (fired(l.t1s.Offline_Query_Time)) {
            act[OFFLINE] = true;
            // Re-armed for 60 ticks, so the offline query repeats about once a minute.
            l.t1s.Offline_Query_Time = arm(60);
        }
        if (fired(l.t1s.Timing_Query_Time)) {
            act[TIMING] = true;
            l.t1s.Timing_Query_Time = 0;
        }
        if (fired(l.t1s.Ctrl_Query_Time)) {
            act[CTRL] = true;
            // Re-armed for one tick, so the post-control query fires again on the next 1 s tick.
            l.t1s.Ctrl_Query_Time = arm(1);
        }
        if (fired(l.t1s.Scene_Status_Flag_Time)) l.panel_scene = 0;
        if (fired(l.t1s.LongTime_Send_Time)) {
            act[LONGTIME] = true;
            l.t1s.LongTime_Send_Time = 0;
        }
    }
    // Hooks are called after g_mu is released, so a query may queue messages. The timed query
    // reuses the whole-house hook.
    auto h = lumaset_hooks_get();
    auto call = [](const std::function<void()> &f, const char *what) {
        if (f)
            f();
        else
            absent(what);
    };
    if (act[WHOLE]) call(h.whole_query, "whole-device status query");
    if (act[OFFLINE]) call(h.offline_query, "offline-device query");
    if (act[TIMING]) call(h.whole_query, "whole-device status query");
    if (act[CTRL]) call(h.ctrl_query, "post-control query");
    if (act[LONGTIME]) call(h.body_sensor_send, "body-sensor hold-time report");
}

tm_100ms_t lumaset_tm_100ms_get() {
    std::lock_guard lk(g_mu);
    return link().t100;
}
tm_1s_t lumaset_tm_1s_get() {
    std::lock_guard lk(g_mu);
    return link().t1s;
}
void lumaset_tm_100ms_edit(const std::function<void(tm_100ms_t &)> &edit) {
    std::lock_guard lk(g_mu);
    edit(link().t100);
}
void lumaset_tm_1s_edit(const std::function<void(tm_1s_t &)> &edit) {
    std::lock_guard lk(g_mu);
    edit(link().t1s);
}

int lumaset_scene_lock_get(int which) {
    std::lock_guard lk(g_mu);
    return which >= 1 && which <= 3 ? link().scene_lock[which - 1] : 0;
}
void lumaset_scene_lock_set(int which, int value) {
    std::lock_guard lk(g_mu);
    if (which >= 1 && which <= 3) link().scene_lock[which - 1] = value;
}
uint32_t lumaset_panel_scene_get() {
    std::lock_guard lk(g_mu);
    return link().panel_scene;
}
void lumaset_panel_scene_set(uint32_t id) {
    std::lock_guard lk(g_mu);
    link().panel_scene = id;
}
