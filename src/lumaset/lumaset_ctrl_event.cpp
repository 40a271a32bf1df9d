// What the subsystem tells local applications: device statuses, online changes, pairing, scene
// locks and panel scenes; group control of a room and the body-sensor hold time; the hooks that
// join the control, query and scene parts to the module link.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "bus/tavo_event.h"
#include "core/tavo_aes.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_timer.h"
#include "device/json_hex_transfer.h"
#include "device/tavo_devlist.h"
#include "lumaset_ctrl.h"
#include "lumaset_log.h"
#include "lumaset_main.h"
#include "lumaset_query.h"
#include "lumaset_scene.h"

namespace {

// Guards g_sink and g_host. Every reader copies the value under this lock and calls the copy after
// unlocking.
std::mutex g_mu;
std::function<void(const std::string &, const std::string &)> g_sink;
lumaset_host_hooks g_host;
// The lock1 value last seen by lumaset_scene_lock_send, starting at 0. A release to (0, 0) is
// published only while this is not 0.
std::atomic<uint8_t> g_lock_published{0};

void absent(const char *what) {
    LU_LOG("%s not present", what);
}

// The device-list entries of the lumaset type whose MAC begins with `mac12`.
std::vector<tavo_subdev_ptr> entries_of(const char *mac12) {
    std::vector<tavo_subdev_ptr> out;
    // Only the first 12 characters are compared, so a longer MAC sharing them also matches. An
    // empty mac12 gives n 0 and matches nothing.
    const size_t n = strnlen(mac12, 12);
    for (const auto &d : product_devlist_snapshot()) {
        bool lumaset;
        {
            // dev_type is read under the entry's own mutex, the same lock store_status takes
            // before it writes the entry's data.
            std::lock_guard lk(d->mtx);
            lumaset = d->dev_type == DEV_TYPE_LUMASET;
        }
        if (lumaset && n > 0 && strncmp(d->mac, mac12, n) == 0) out.push_back(d);
    }
    return out;
}

// ---- cloud status reports, coalesced per device
//
// Each kept status is reported to the cloud through the host's shared event loop. A module that
// babbles (hundreds of reports a second) must neither flood that loop nor push other modules'
// events out of it: a device with a report waiting is reported once however often it reports
// meanwhile (the report reads the status kept last), and waiting reports go out one per tick
// only while the loop has at least half its room free.

struct CloudStatus {
    std::mutex mu;
    // MACs in the order they were first marked; the flush takes them from the front.
    std::deque<std::string> order;
    // Holds the same MACs as order, for a constant-time check that a MAC already waits. Both are
    // changed together under mu.
    std::unordered_set<std::string> waiting;
    // The periodic flush timer, or -1 until lumaset_ctrl_hooks_install creates it.
    int timer = -1;
};

CloudStatus &cloud_status() {
    // Allocated once and never deleted, so no destructor runs at exit and a late flush still finds
    // the queue.
    static auto *c = new CloudStatus();
    return *c;
}

void cloud_status_mark(const std::string &mac) {
    CloudStatus &c = cloud_status();
    std::lock_guard lk(c.mu);
    if (c.waiting.count(mac)) return;  // coalesced with the one waiting
    // When the queue is full, the new MAC is not marked. Its text stays in the entry and is
    // reported only if the device is marked again later.
    if (c.order.size() >= LU_CLOUD_STATUS_MAX) {
        TAVO_LOGW("cloud status of %s dropped: %zu devices waiting", mac.c_str(), c.order.size());
        return;
    }
    c.waiting.insert(mac);
    c.order.push_back(mac);
    // The flush ticks only while reports wait: an idle host has no 100-ms wake-up for it.
    if (c.order.size() == 1 && c.timer >= 0) tavo_timer_start(c.timer);
}

// The status text kept in the entry for the cloud's status report.
void store_status(const tavo_subdev_ptr &d, const std::string &text) {
    {
        std::lock_guard lk(d->mtx);
        // The buffer is sized to TAVO_SUBDEV_DATA_SIZE on first use. The text needs one more byte
        // for its terminator, so a buffer of N bytes keeps at most N - 1 characters, and the copy
        // includes the terminator.
        if (d->data.empty()) d->data.assign(TAVO_SUBDEV_DATA_SIZE, '\0');
        if (text.size() >= d->data.size()) {
            TAVO_LOGW("status of %s longer than its %zu-byte buffer: not kept", d->mac,
                      d->data.size());
            return;
        }
        memcpy(d->data.data(), text.c_str(), text.size() + 1);
    }
    // The MAC is marked after the entry's lock is released, so this never holds the entry lock and
    // the queue lock at once.
    cloud_status_mark(d->mac);
}

// The envelope of every other device status: sent by this host under key selector 0, so the
// host's own inbound path and the cloud bridge open it with the host key (a device MAC as sender
// with selector 2 made both readers pick the fixed key and fail). A synthetic status (`pending`)
// waits in the pending status list, published one per tick, so a room of panels does not flood
// the broker at once.
int publish_status(const std::string &mac, cJSON *body, bool pending = false) {
    std::string env = event_msg_package_aseemble(product_get_host_mac_str(), 0, mac.c_str(), 0,
                                                 print_unformatted(body).c_str());
    // An empty envelope means packaging failed: -1 is returned and nothing is queued or published.
    if (env.empty()) return -1;
    // A pending status returns whatever lumaset_status_msg_add returns. Any other status is
    // published at once, under a topic built from product_get_mac_str() and the given mac.
    if (pending) return lumaset_status_msg_add(env, mac);
    return lumaset_publish("/jsonStatus/" + std::string(product_get_mac_str()) + "/" + mac, env);
}

// {"t":"dat","cols":opt,"dat":p,"mid":mid,"mac":mac,"r":200} plus the result's other fields.
tavo_cjson_ptr status_body(const cJSON *result, const cJSON *cols, const cJSON *dat,
                           const char *mid, const std::string &mac) {
    tavo_cjson_ptr b(cJSON_CreateObject());
    cJSON_AddStringToObject(b.get(), "t", "dat");
    cJSON_AddItemToObject(b.get(), "cols", cJSON_Duplicate(cols, 1));
    cJSON_AddItemToObject(b.get(), "dat", cJSON_Duplicate(dat, 1));
    cJSON_AddStringToObject(b.get(), "mid", mid);
    cJSON_AddStringToObject(b.get(), "mac", mac.c_str());
    cJSON_AddNumberToObject(b.get(), "r", 200);
    // Fields set above win over result fields of the same name. opt and p are left out because
    // cols and dat carry them, so the result's t is not copied a second time.
    for (const cJSON *it = result->child; it; it = it->next) {
        if (!it->string || cJSON_HasObjectItem(b.get(), it->string) ||
            strcmp(it->string, "opt") == 0 || strcmp(it->string, "p") == 0)
            continue;
        cJSON_AddItemToObject(b.get(), it->string, cJSON_Duplicate(it, 1));
    }
    return b;
}

void panel_statuses(const host_lumaset_devcie_info_t &dev, const cJSON *result, const cJSON *opt,
                    const cJSON *p, bool pending) {
    static const char *const kSw[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
    auto sw_index = [](const char *name) {
        for (int k = 0; k < 4; ++k)
            if (name && strcmp(name, kSw[k]) == 0) return k + 1;
        return 0;
    };
    // n counts every option naming Sw1..Sw4 and goes into each status as num. Every status
    // published for this frame therefore carries the same total.
    int n = 0;
    for (const cJSON *it = opt->child; it; it = it->next)
        if (sw_index(cJSON_GetStringValue(it))) ++n;
    // Publishes one status per option, in option order, each carrying its 1-based Sw index as
    // currentIndex. The walk stops at the first option that is not an Sw name.
    for (const cJSON *it = opt->child; it; it = it->next) {
        const int k = sw_index(cJSON_GetStringValue(it));
        if (!k) break;
        // cols and dat are copies, so appending num and currentIndex leaves the result's own opt
        // and p intact for the next option.
        tavo_cjson_ptr cols(cJSON_Duplicate(opt, 1)), dat(cJSON_Duplicate(p, 1));
        cJSON_AddItemToArray(cols.get(), cJSON_CreateString("num"));
        cJSON_AddItemToArray(cols.get(), cJSON_CreateString("currentIndex"));
        cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(n));
        cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(k));
        char id[24];  // 12 MAC characters and the gang index
        // k is 1..4 here, so the id is always 12 characters plus a two-digit suffix: Sw3 gives the
        // suffix 02.
        snprintf(id, sizeof id, "%.12s%02d", dev.mac, k - 1);
        auto body = status_body(result, cols.get(), dat.get(), dev.mid, id);
        publish_status(id, body.get(), pending);
    }
}

// {"cols":[name],"dat":[value]}
void lock_body(cJSON *body, const char *name, int value) {
    // cJSON_AddArrayToObject returns the new array, so each array gets its single item in place.
    cJSON_AddItemToArray(cJSON_AddArrayToObject(body, "cols"), cJSON_CreateString(name));
    cJSON_AddItemToArray(cJSON_AddArrayToObject(body, "dat"), cJSON_CreateNumber(value));
}

}  // namespace

// ---- cloud status reports

void lumaset_cloud_status_flush() {
    int capacity = 0;
    // With a capacity of 64, a room of 31 skips this tick (62 < 64) and a room of 32 lets one
    // report out. A negative room bypasses the check.
    const int room = tavo_event_loop_room(&capacity);
    if (room >= 0 && room * 2 < capacity) return;  // the loop is half full: others go first
    std::string mac;
    {
        CloudStatus &c = cloud_status();
        std::lock_guard lk(c.mu);
        // One MAC is sent per tick; at the 100-ms period set at install, that is at most ten
        // reports a second.
        if (!c.order.empty()) {
            mac = std::move(c.order.front());
            c.order.pop_front();
            c.waiting.erase(mac);
        }
        // The timer stops once the queue is empty, including after lumaset_cloud_status_reset.
        // cloud_status_mark restarts it on the next first MAC.
        if (c.order.empty() && c.timer >= 0) tavo_timer_stop(c.timer);
        if (mac.empty()) return;
    }
    // The hooks are copied and called only after the queue lock is released, so a slow host report
    // never blocks cloud_status_mark.
    auto h = lumaset_host_hooks_get();
    if (!h.cloud_status)
        absent("cloud status report");
    else if (h.cloud_status(mac) != 0)
        TAVO_LOGW("cloud status of %s not posted", mac.c_str());
}

bool lumaset_cloud_flush_ticking() {
    CloudStatus &c = cloud_status();
    std::lock_guard lk(c.mu);
    // The timer state is read under mu, so the answer agrees with the queue state at that moment.
    return c.timer >= 0 && tavo_timer_get_state(c.timer) == TAVO_TIMER_RUNNING;
}

size_t lumaset_cloud_status_waiting() {
    CloudStatus &c = cloud_status();
    std::lock_guard lk(c.mu);
    return c.order.size();
}

void lumaset_cloud_status_reset() {
    CloudStatus &c = cloud_status();
    std::lock_guard lk(c.mu);
    // Both containers are cleared together. The timer is left alone and stops at its next tick
    // because the queue is empty.
    c.order.clear();
    c.waiting.clear();
}

// ---- publications

void lumaset_publish_sink_set(
    std::function<void(const std::string &topic, const std::string &text)> sink) {
    std::lock_guard lk(g_mu);
    g_sink = std::move(sink);
}

int lumaset_publish(const std::string &topic, const std::string &text) {
    // The sink is copied under g_mu and called after unlocking, so a sink may call
    // lumaset_publish_sink_set without deadlocking on the non-recursive mutex.
    std::function<void(const std::string &, const std::string &)> sink;
    {
        std::lock_guard lk(g_mu);
        sink = g_sink;
    }
    if (sink) {
        sink(topic, text);
        // A sink always yields 0. Without a sink, the result is mqtt_event_publish's.
        return 0;
    }
    return mqtt_event_publish(topic.c_str(), text.c_str(), text.size(), 0);
}

int lumaset_event_publish(const char *topic, const cJSON *plaintext, const char *sub,
                          const char *mid) {
    const char *host = product_get_host_mac_str();
    auto payload = event_msg_payload_aseemble(host, sub, mid, plaintext);
    // The payload carries host, sub and mid. A null payload returns -1 before any envelope is
    // built.
    if (!payload) return -1;
    // The envelope names no device (empty sender), unlike publish_status, which names the device
    // MAC.
    std::string env =
        event_msg_package_aseemble(host, 0, "", 0, print_unformatted(payload.get()).c_str());
    if (env.empty()) return -1;
    return lumaset_publish(topic, env);
}

void lumaset_host_hooks_set(lumaset_host_hooks hooks) {
    std::lock_guard lk(g_mu);
    g_host = std::move(hooks);
}

lumaset_host_hooks lumaset_host_hooks_get() {
    std::lock_guard lk(g_mu);
    // Returns a copy, so callers use the hooks without holding g_mu.
    return g_host;
}

// ---- status reports

void lumaset_host_status_event_send(const host_lumaset_devcie_info_t &dev, const uint8_t *frame,
                                    int len, int source) {
    // Frames are capped at 100 bytes, which hex-encode into the 201-byte buffer: 200 digits and a
    // terminator.
    if (!frame || len <= 0 || len > 100) return;
    char hex[201];
    HexToString(frame, len, hex, sizeof hex);
    tavo_cjson_ptr in(cJSON_CreateObject());
    cJSON_AddStringToObject(in.get(), "t", "bin");
    cJSON_AddStringToObject(in.get(), "mac", dev.mac);
    cJSON_AddStringToObject(in.get(), "atcmd", "AT+MDATA");
    cJSON_AddStringToObject(in.get(), "bin", hex);
    std::vector<char> out(LU_PLUGIN_OUT, '\0');
    // The plugin for the device's mid returns JSON text in out; a result below 1 drops the status.
    if (hex_to_json(dev.mid, print_unformatted(in.get()).c_str(), out.data(), out.size()) < 1)
        return;
    tavo_cjson_ptr result(cJSON_Parse(out.data()));
    if (!result || !cJSON_IsObject(result.get())) {
        LU_LOG("lumaset_status is error!");
        return;
    }
    // t is replaced by dat before the text is kept and published.
    cJSON_DeleteItemFromObjectCaseSensitive(result.get(), "t");
    cJSON_AddStringToObject(result.get(), "t", "dat");
    const std::string text = print_unformatted(result.get());
    LU_LOG("status (source %d) of %s: %s", source, dev.mac, text.c_str());
    // Every device-list entry sharing the MAC keeps the same text and is queued for a cloud
    // report, even when nothing is published below.
    auto entries = entries_of(dev.mac);
    for (const auto &e : entries) store_status(e, text);

    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(result.get(), "opt");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(result.get(), "p");
    // Without both opt and p arrays, the status is only kept, not published.
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) return;
    if (lumaset_mid_in(dev.mid, {"58854", "47294", "50306"})) {
        // For these MIDs, one status goes out per Sw option under a derived id. Source 2, used by
        // the synthetic frames in this file, routes them to the pending list.
        panel_statuses(dev, result.get(), opt, p, source == 2);
        return;
    }
    // Uses the first matching entry's MAC when one exists, else the device row's own MAC.
    const std::string mac = entries.empty() ? std::string(dev.mac) : std::string(entries[0]->mac);
    auto body = status_body(result.get(), opt, p, dev.mid, mac);
    publish_status(mac, body.get());
}

void lumaset_online_change_check_send() {
    LU_LOG("lumaset online change");
    std::vector<host_lumaset_devcie_info_t> rows;
    // A null param selects every row of the device table.
    lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, nullptr, 0, &rows);
    tavo_cjson_ptr body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "t", "connect");
    cJSON *on = cJSON_AddArrayToObject(body.get(), "onlineSub");
    cJSON *off = cJSON_AddArrayToObject(body.get(), "offlineSub");
    // A row with online 1 lists all its entries as online; any other value lists them as offline.
    // A row with no device-list entry adds nothing.
    for (const auto &r : rows)
        for (const auto &e : entries_of(r.mac))
            cJSON_AddItemToArray(r.online == 1 ? on : off, cJSON_CreateString(e->mac));
    lumaset_event_publish("/online", body.get());
}

// ---- group control

namespace {

void three_parties_curtain_group_ctrl(uint32_t room, int percent) {
    LU_LOG("three_parties_curtain_group_ctrl: Room_ID %u,  CurPercent %d", room, percent);
    // Tracks addresses already handled, so each address is controlled once per call and at most
    // 255 distinct addresses are handled.
    std::vector<int> seen;
    for (const auto &d : product_devlist_snapshot()) {
        std::string mid;
        int addr;
        uint32_t r;
        dev_type_t type;
        {
            std::lock_guard lk(d->mtx);
            mid.assign(d->mid, strnlen(d->mid, sizeof d->mid));
            addr = d->macId;
            r = d->roomId;
            type = d->dev_type;
        }
        if (type != DEV_TYPE_LUMASET || !lumaset_mid_in(mid.c_str(), {"50219", "44682", "37665"}))
            continue;
        // Room 0 matches every room; otherwise the entry's roomId must equal room. Addresses
        // outside 0..0xFFFF are skipped.
        if ((room != 0 && r != room) || addr < 0 || addr > 0xFFFF) continue;
        if (std::find(seen.begin(), seen.end(), addr) != seen.end()) continue;
        if (seen.size() >= 255) break;
        seen.push_back(addr);
        // Entries of MID 37665 get no group command from here, only the synthetic status below.
        if (mid != "37665")
            at_three_parties_curtain_group_ctrl_msg_add_queue(uint16_t(addr), uint8_t(percent), 0);
        auto rows = lumaset_rows_by_addr(addr);
        std::vector<host_limit_set_info_t> l;
        lumaset_limit_set_sql_table_select(LU_LIMIT_DB, LU_LIMIT_TABLE, "LIMITADDR", addr, &l);
        // A status is synthesized only when the address has a device row and a limit row with both
        // limits nonzero. The frame, ending in those two limits, goes back through
        // lumaset_host_status_event_send with source 2, as if the device had reported it.
        if (!rows.empty() && !l.empty() && l[0].uplimitsetting && l[0].lowlimitsetting) {
            const uint8_t f[19] = {'A',
                                   'T',
                                   '+',
                                   'M',
                                   'D',
                                   'A',
                                   'T',
                                   'A',
                                   uint8_t(addr),
                                   0x00,
                                   0x90,
                                   0x00,
                                   uint8_t(percent),
                                   0,
                                   0,
                                   0,
                                   0,
                                   l[0].uplimitsetting,
                                   l[0].lowlimitsetting};
            lumaset_host_status_event_send(rows[0], f, sizeof f, 2);
        } else if (room == 0) {
            LU_LOG("The all room curtain group ctrl is not equipped with a limit stop!");
        } else {
            LU_LOG("The room curtain group ctrl is not equipped with a limit stop!");
        }
    }
}

}  // namespace

int lumaset_device_all_ctrl(uint32_t room, int pow, int devtype, int lum, int colortemp,
                            int curpercent) {
    LU_LOG(
        "lumaset_device_all_ctrl: Room_ID %u,  Pow %d, DevType %d, Lum %d, ColorTemp %d, "
        "CurPercent %d",
        room, pow, devtype, lum, colortemp, curpercent);
    // Accepts 0..100 and queues scene 0x700 plus the percent: 40 gives 0x728.
    if (devtype == 7) {
        if (curpercent < 0 || curpercent > 100) {
            TAVO_LOGW("curtain percentage %d outside 0..100: refused", curpercent);
            return -1;
        }
        at_scene_ctrl_msg_add_queue(uint32_t(0x700 + curpercent));
        lumaset_led_false_kind_device_query(curpercent, room, 7, 0, 0, 0);
        three_parties_curtain_group_ctrl(room, curpercent);
        return 0;
    }
    if (devtype != 8) {
        LU_LOG("lumaset_device_all_ctrl DevType is error: %d", devtype);
        return -1;
    }
    // Only the low byte of room reaches the queue (room 300 becomes 44), while the query calls
    // still get the full room.
    const uint8_t r = uint8_t(room);
    switch (pow) {
        case 0: {
            const uint8_t b[] = {0x00};
            at_lumaset_all_ctrl_msg_add_queue(r, b, 1);
            lumaset_led_false_kind_device_query(0, room, 8, 0, 0, 0);
            return 0;
        }
        case 1: {
            const uint8_t b[] = {0x80};
            at_lumaset_all_ctrl_msg_add_queue(r, b, 1);
            lumaset_led_false_kind_device_query(0, room, 8, 1, 0, 0);
            return 0;
        }
        case 2: {
            // Brightness 0 returns 0 without queuing anything.
            if (lum == 0) return 0;
            if (lum < 0 || lum > 100) {
                TAVO_LOGW("brightness %d outside 0..100: refused", lum);
                return -1;
            }
            // Scales 0..100 to 0..127 with integer division: 50 gives 63 and 100 gives 127. The
            // query receives the scaled value.
            const uint8_t b[] = {uint8_t(lum * 127 / 100)};
            at_lumaset_all_ctrl_msg_add_queue(r, b, 1);
            lumaset_led_false_kind_device_query(0, room, 8, 2, b[0], 0);
            return 0;
        }
        case 3: {
            // Clamps to 2700..5000, then maps to c in 0..255: 2700 gives 0, 5000 gives 255, and
            // 3850 gives 127 (293250 / 2300, truncated). The last two bytes are 255 - c and c.
            int ct = colortemp <= 2700 ? 2700 : colortemp > 4999 ? 5000 : colortemp;
            const int c = (ct * 255 - 688500) / 2300;
            const uint8_t b[] = {0x80, 0x00, 0x00, 0x00, uint8_t(255 - c), uint8_t(c)};
            at_lumaset_all_ctrl_msg_add_queue(r, b, sizeof b);
            lumaset_led_false_kind_device_query(0, room, 8, 3, 0, c);
            return 0;
        }
        default:
            TAVO_LOGW("group power %d is not 0..3: refused", pow);
            return -1;
    }
}

int lumaset_scene_broadcast(uint32_t sceneid) {
    // The queue result is returned, but the panel scene and the flag are set even when queuing
    // fails.
    int rc = at_scene_ctrl_msg_add_queue(sceneid);
    lumaset_panel_scene_set(sceneid);
    linkpad2_send_flag_list();
    return rc;
}

int linkpad2_send_flag_list() {
    // Only Scene_Status_Flag_Time changes, inside lumaset_tm_1s_edit; this always returns 0.
    lumaset_tm_1s_edit([](tm_1s_t &t) { t.Scene_Status_Flag_Time = 0x4001; });
    return 0;
}

// ---- body sensor

void body_sensor_long_time_send() {
    std::vector<host_lumaset_devcie_info_t> rows;
    // Takes every device row with MID 38664; ROWID serves as a countdown that drops by one per
    // call.
    lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, "MID", "38664", &rows);
    for (const auto &r : rows) {
        // A positive ROWID steps down by one. At 0 it becomes -1 and one synthetic frame is sent,
        // so with ROWID 2 the frame goes out on the third call. After that, -1 is left alone.
        if (r.rowid > 0) {
            lumaset_info_sql_table_update(LU_INFO_DB, LU_INFO_TABLE, r.addr, "ROWID", r.rowid - 1);
            LU_LOG("body_sensor_long_time_send device_info[%d].rowid num is %d", r.addr,
                   r.rowid - 1);
        } else if (r.rowid == 0) {
            lumaset_info_sql_table_update(LU_INFO_DB, LU_INFO_TABLE, r.addr, "ROWID", -1);
            const uint8_t f[13] = {'A',  'T',  '+',  'M', 'D', 'A', 'T', 'A', uint8_t(r.addr),
                                   0x00, 0x21, 0x00, 0x01};
            lumaset_host_status_event_send(r, f, sizeof f, 2);
        }
    }
}

// ---- pairing, locks, panel scenes

void lumaset_pair_send(int value) {
    tavo_cjson_ptr body(cJSON_CreateObject());
    cJSON *opt = cJSON_AddArrayToObject(body.get(), "opt");
    cJSON *p = cJSON_AddArrayToObject(body.get(), "p");
    // Values other than 0 and 1 are logged but still publish a body with empty opt and p arrays.
    if (value == 0 || value == 1) {
        cJSON_AddItemToArray(opt, cJSON_CreateString("pair"));
        cJSON_AddItemToArray(p, cJSON_CreateString(value ? "success" : "fail"));
    } else {
        LU_LOG("Pair number is error!");
    }
    lumaset_event_publish("/lumaset/pair", body.get());
}

void lumaset_scene_lock_send(int lock1, int lock2) {
    // Publishes only a release: both locks 0 while the last seen value was not 0. Starting from 0,
    // a (1, 0) call records 1 without publishing, the next (0, 0) publishes scenelock 0, and a
    // repeated (0, 0) is skipped.
    if (lock1 == g_lock_published.load() || lock1 != 0 || lock2 != 0) {
        LU_LOG("SCENE_LOCK is lock!");
        g_lock_published = uint8_t(lock1);
        return;
    }
    tavo_cjson_ptr body(cJSON_CreateObject());
    lock_body(body.get(), "scenelock", 0);
    lumaset_event_publish("/parameter", body.get());
    g_lock_published = 0;
}

void lumaset_scene_lock3_send() {
    // Publishes only while lock 3 reads 1, then resets it to 0, so each setting to 1 yields one
    // publication.
    if (lumaset_scene_lock_get(3) != 1) {
        LU_LOG("SCENE_LOCK is lock!");
        return;
    }
    tavo_cjson_ptr body(cJSON_CreateObject());
    lock_body(body.get(), "scenelock3", 1);
    lumaset_event_publish("/scene/lock3", body.get());
    lumaset_scene_lock_set(3, 0);
}

void lumaset_linkpad_sceneid_send(uint32_t id) {
    tavo_cjson_ptr body(cJSON_CreateObject());
    cJSON_AddNumberToObject(body.get(), "linksceneid", id);
    lumaset_event_publish("/linkpad/scenebroadcast", body.get());
}

void lumaset_linkpad2_sceneid_send(uint32_t id) {
    tavo_cjson_ptr body(cJSON_CreateObject());
    cJSON_AddNumberToObject(body.get(), "linksceneid", id);
    lumaset_event_publish("/linkpad2/scenebroadcast", body.get());
    // Bits 8..15 give the kind: 0x728 gives 7. Ids 1 and 2 query every device, passing 1 and 0
    // respectively. Kinds 3 and 7 pass the bits from 16 up as the second argument.
    const uint32_t kind = (id >> 8) & 0xFF;
    if (id == 1 || id == 2)
        lumaset_false_whole_device_query(id == 1 ? 1 : 0);
    else if (kind == 3 || kind == 7)
        lumaset_false_kind_device_query(id, id >> 16, int(kind));
}

// ---- joining the link

void lumaset_ctrl_hooks_install() {
    {
        CloudStatus &c = cloud_status();
        std::lock_guard lk(c.mu);
        // Created only once; a repeated install keeps the existing timer.
        if (c.timer < 0)
            c.timer = tavo_timer_create("lumaset_cloud",
                                        std::function<void()>(lumaset_cloud_status_flush), 100,
                                        TAVO_TIMER_PERIODIC);
        // A timer is stopped right away when nothing waits, so it ticks only after
        // cloud_status_mark starts it. Without a timer, marks still queue but no tick flushes
        // them.
        if (c.timer < 0)
            TAVO_LOGW("lumaset_cloud timer not created: cloud statuses wait");
        else if (c.order.empty())
            tavo_timer_stop(c.timer);
    }
    // All hooks are written in one update. whole_query wraps lumaset_whole_device_query with the
    // argument 1.
    lumaset_hooks_update([](lumaset_hooks &h) {
        h.scene_result = lumaset_scene_result_send;
        h.status_event = lumaset_host_status_event_send;
        h.online_change = lumaset_online_change_check_send;
        h.pair_send = lumaset_pair_send;
        h.scene_lock_send = lumaset_scene_lock_send;
        h.scene_lock3_send = lumaset_scene_lock3_send;
        h.linkpad_sceneid_send = lumaset_linkpad_sceneid_send;
        h.linkpad2_sceneid_send = lumaset_linkpad2_sceneid_send;
        h.whole_query = [] { lumaset_whole_device_query(1); };
        h.offline_query = lumaset_offline_device_query;
        h.ctrl_query = timer_1s_handle;
        h.query_cycle = lumaset_status_query_cycle_check;
        h.new_device_query = lumaset_new_device_query;
        h.poll_clear = lumaset_poll_clear;
        h.body_sensor_send = body_sensor_long_time_send;
        h.event_dispatch = lumaset_event_dispatch;
    });
}
