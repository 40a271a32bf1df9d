#include "lumaset_recv.h"

#include <sys/select.h>
#include <cerrno>
#include <cstdint>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "lumaset_db.h"
#include "lumaset_log.h"
#include "lumaset_main.h"
#include "mqtt/local_mqtt_event.h"

namespace {

std::mutex g_mac_mu;
std::string g_lu_mac;
std::atomic<uint32_t> g_default_scene{0};
std::atomic<void (*)(const uint8_t *, int)> g_observer{nullptr};

void absent(const char *what) {
    LU_LOG("%s not present", what);
}

bool in(const char *mid, std::initializer_list<const char *> set) {
    for (const char *s : set)
        if (strcmp(mid, s) == 0) return true;
    return false;
}

// Acknowledge X: a frame of exactly the accepted length finishes the lu_queue head when that
// head is X, and the next message may go at once.
void ack(const char *atcmd, int len, int accepted) {
    if (len == accepted) lumaset_queue_ack(LU_QUEUE, atcmd, true);
}

void on_acktype(const uint8_t *, int len) {
    ack("AT+TYPE", len, 10);
    if (len == 10) at_monitor_msg_add_queue();
}
void on_ackset(const uint8_t *, int len) {
    ack("AT+SETINFO", len, 9);
}
void on_ackstart(const uint8_t *, int len) {
    ack("AT+PAIRSTART", len, 11);
}
void on_pairsucc(const uint8_t *, int len) {
    if (len != 11 && len != 19) return;
    if (!lumaset_pairing_open()) {
        TAVO_LOGW("AT+PAIRSUCC with no pairing started: ignored");
        return;
    }
    if (auto f = lumaset_hooks_get().pair_send)
        f(1);
    else
        absent("pairing event");
    at_pairsave_msg_add_queue();
}
void on_acksave(const uint8_t *, int len) {
    ack("AT+PAIRSAVE", len, 10);
    if (len != 10) return;
    at_pairstop_msg_add_queue();
    at_monitor_msg_add_queue();
}
void on_ackstop(const uint8_t *, int len) {
    ack("AT+PAIRSTOP", len, 11);
}
void on_ackctrl(const uint8_t *, int len) {
    if (len == 10) lumaset_queue_ack(LU_QUEUE, "AT+CTRL", false);
}
void on_ackmon(const uint8_t *, int len) {
    ack("AT+MONITOR ", len, 9);
}
void on_ackbyp(const uint8_t *, int len) {
    ack("AT+BYPASS", len, 9);
}
// The module took an AT+IHG frame: it finishes the AT+IHG head of the plain or retry ring.
// Scene rings wait for the device's own confirmation.
void on_ackihg(const uint8_t *, int) {
    bool done = false;
    for (lumaset_queue_id q : {LU_RETRY_QUEUE, LU_QUEUE}) {
        if (done) break;
        lumaset_queue_head_edit(q, [&](lumaset_msg_t *head) {
            if (head && strncmp(head->atcmd, "AT+IHG", sizeof head->atcmd) == 0) {
                head->repeat_times = 0;
                done = true;
            }
        });
    }
}

struct Report {
    std::initializer_list<const char *> mids;
    int bytes;  // report bytes copied from byte 15 on
};
const Report kReports[] = {
    {{"58854", "59763"}, 5},
    {{"44338", "44682", "37665"}, 8},
    {{"49451"}, 11},
    {{"46745", "35477", "52056", "31031", "50219", "49644"}, 7},
    {{"57425", "52127", "41952"}, 4},
    {{"40368", "48699"}, 6},
    {{"46978", "47294", "50306"}, 3},
    {{"58235"}, 15},
    {{"38664"}, 2},
};

// Bytes of the status report for a type (0 for a type without a report).
int report_bytes(const char *mid) {
    for (const auto &r : kReports)
        if (in(mid, r.mids)) return r.bytes;
    return 0;
}

struct Result {
    lumaset_scene_result_t kind;
    std::string reqId;
    bool report = false;  // a request waits for it and it was not confirmed before
};

// Confirms the head `q` when it is addressed to `addr`; its result kind for type `mid`.
bool confirm(lumaset_queue_id q, uint16_t addr, const char *mid, Result *out) {
    bool hit = false;
    lumaset_queue_head_edit(q, [&](lumaset_msg_t *head) {
        if (!head || head->addr != addr) return;
        hit = true;
        out->report = head->want_result && !head->scene_set_flag;
        head->repeat_times = 0;
        head->scene_set_flag = 1;
        bool panel = in(mid, {"59763", "48699"});
        out->kind = !panel ? LU_SCENE_SET : head->scene_bind ? LU_SCENE_BIND : LU_SCENE_UNBIND;
        out->reqId.assign(head->scene_reqId, strnlen(head->scene_reqId, sizeof head->scene_reqId));
    });
    return hit;
}

void scene_result(lumaset_scene_result_t kind, const std::string &reqId, int code, uint16_t addr) {
    if (auto f = lumaset_hooks_get().scene_result)
        f(kind, reqId, code, addr);
    else
        absent("scene result event");
}

void status_event(const host_lumaset_devcie_info_t &dev, const uint8_t *s, int len) {
    if (auto f = lumaset_hooks_get().status_event)
        f(dev, s, len, 0);
    else
        absent("status event");
}

void tell_deleted_to_leave(uint16_t addr) {
    std::vector<host_delete_info_t> gone;
    lumaset_delete_sql_table_select(LU_DELETE_DB, LU_DELETE_TABLE, "DELETEADDR", int(addr), &gone);
    for (const auto &g : gone) {
        if (strcmp(g.mid, "48699") == 0) {
            for (int i = 0; i < 2; ++i) at_cube_reset_msg_queue(12345, 15, addr);
            LU_LOG("device is unknown cube equipment");
        } else if (strcmp(g.mid, "59763") == 0) {
            for (int i = 0; i < 2; ++i) at_scene_switch_reset_msg_queue(12345, 15, addr);
            LU_LOG("device is unknown scene switch equipment");
        } else {
            for (int i = 0; i < 5; ++i) at_ctrl_reset_msg_add_queue(addr);
            LU_LOG("device is unknown equipment");
        }
    }
}

void mark_online(const host_lumaset_devcie_info_t &dev) {
    if (dev.online != 0) return;
    if (lumaset_info_sql_table_update(LU_INFO_DB, LU_INFO_TABLE, dev.addr, "ONLINE", 1))
        lumaset_online_flag_raise();
}

void on_mdata(const uint8_t *b, int len) {
    if (len < 10 || len > 39) return;
    if (len < 14) {
        TAVO_LOGW("status report of %d bytes carries no address: dropped", len);
        return;
    }
    const bool high = b[9] == 0xC1;
    const uint16_t addr = uint16_t(high ? 256 + b[13] : b[13]);
    std::vector<host_lumaset_devcie_info_t> rows;
    lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, "ADDR", int(addr), &rows);
    lu_print(LU_DEBUG_LOG,
             high ? "mdata_recv is more than 256" : "mdata_recv is not more than 256");

    uint8_t s[25] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', b[13], 0};
    const int avail = len > 15 ? len - 15 : 0;
    auto build = [&](int bytes) {
        if (bytes == 0) return 0;
        if (avail < bytes) {
            TAVO_LOGW("status report of %d bytes too short for its type: not reported", len);
            return 0;
        }
        memcpy(s + 10, b + 15, size_t(bytes));
        return 10 + bytes;
    };

    if (high) {
        if (!rows.empty()) {
            int n = build(7);
            if (n) status_event(rows[0], s, n);
            mark_online(rows[0]);
        }
    } else if (rows.empty()) {
        tell_deleted_to_leave(addr);
    } else {
        const auto &dev = rows[0];
        if (strcmp(dev.mid, "38664") == 0 && len > 16 && b[16] <= 1)
            lumaset_info_sql_table_update(LU_INFO_DB, LU_INFO_TABLE, dev.addr, "ROWID",
                                          b[16] == 0 ? 30 : -1);
        int n = build(report_bytes(dev.mid));
        const bool cube = strcmp(dev.mid, "48699") == 0;
        if (n) {
            const uint8_t k = s[10];
            if ((k & 0x0F) == 3) {
                if (cube) scene_result(LU_SCENE_BIND, "", 300, addr);
            } else if ((k & 0x0F) == 2 || (k == 0x30 && n > 11 && s[11] == 0x22)) {
                Result r{};
                if ((confirm(LU_SCENE_BIND_QUEUE, addr, dev.mid, &r) ||
                     confirm(LU_SCENE_QUEUE, addr, dev.mid, &r)) &&
                    r.report)
                    scene_result(r.kind, r.reqId, 200, addr);
            } else if (!(cube && n <= 15)) {
                status_event(dev, s, n);
            }
        }
        mark_online(dev);
    }
    if (auto f = lumaset_hooks_get().poll_clear)
        f(addr);
    else
        absent("poll bookkeeping");
    lumaset_online_change_send();
}

void on_rspc(const uint8_t *b, int len) {
    if (len < 16) {
        TAVO_LOGW("AT+RSPC of %d bytes carries no MAC: ignored", len);
        return;
    }
    if (!lumaset_mac_report_take()) {
        TAVO_LOGW("AT+RSPC the host did not ask for: ignored");
        return;
    }
    char mac[13];
    HexToString(b + 10, 6, mac, sizeof mac);
    std::lock_guard lk(g_mac_mu);
    g_lu_mac = mac;
}

void factory_publish(const char *body) {
    for (const char *topic : {"Factory/cmd/can", "Factory/cmd/485"})
        mqtt_event_publish(topic, body, strlen(body), 0);
}

void on_scene(const uint8_t *b, int len) {
    if (len < 12) return;
    const uint8_t kind = b[8];
    const uint32_t id = uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
    auto h = lumaset_hooks_get();
    if (kind == 2) {
        if (b[9] == 0 && b[10] == 9 && (b[11] == 1 || b[11] == 2)) return;
        if (h.default_scene)
            h.default_scene(id);
        else
            absent("default scene handler");
        if (id != lumaset_panel_scene_get()) {
            lumaset_panel_scene_set(id);
            lumaset_tm_1s_edit([](tm_1s_t &t) { t.Scene_Status_Flag_Time = 0x4001; });
            if (h.linkpad2_sceneid_send)
                h.linkpad2_sceneid_send(id);
            else
                absent("panel scene event");
        }
    }
    if (b[10] != 1) {
        if (send_scene_id_compare(id)) return;
        if (kind != 2) return;
        if (b[10] == 0 && b[11] <= 13) {
            g_default_scene = id;
        } else if (h.linkpad_sceneid_send) {
            h.linkpad_sceneid_send(id);
        } else {
            absent("panel scene event");
        }
        return;
    }
    if (kind != 2) return;
    auto factory = [&](int n) {
        if (h.factory_scene)
            h.factory_scene(2, n);
        else
            absent("factory test");
    };
    switch (b[11]) {
        case 1:
        case 2:
            at_scene_test_ctrl_msg_add_queue(b[11]);
            factory(b[11]);
            break;
        case 3:
            factory(1);
            factory_publish("{\"t\":\"on\"}");
            break;
        case 4:
            factory(2);
            factory_publish("{\"t\":\"off\"}");
            break;
        default:
            break;
    }
}

struct Row {
    const char *name;
    void (*handle)(const uint8_t *frame, int len);
};

const Row kRecvTable[13] = {
    {"AT+ACKTYPE", on_acktype},   {"AT+ACKSET", on_ackset},   {"AT+ACKSTART", on_ackstart},
    {"AT+PAIRSUCC", on_pairsucc}, {"AT+ACKSAVE", on_acksave}, {"AT+ACKSTOP", on_ackstop},
    {"AT+ACKCTRL", on_ackctrl},   {"AT+ACKMON", on_ackmon},   {"AT+ACKBYP", on_ackbyp},
    {"AT+ACKIHG", on_ackihg},     {"AT+MDATA", on_mdata},     {"AT+RSPC", on_rspc},
    {"AT+SCENE", on_scene},
};

void dispatch(const uint8_t *p, size_t len) {
    lumaset_data_buf f{};
    if (len > sizeof f.data) {
        TAVO_LOGW("frame of %zu bytes cut to %zu", len, sizeof f.data);
        len = sizeof f.data;
    }
    memcpy(f.data, p, len);
    f.data_len = uint16_t(len);
    lumaset_recv_data_handle(&f);
}

// ---- the frame splitter
//
// Bytes are kept between reads: a frame split across reads is completed by the next one, and a
// frame is cut at its known length even when another follows in the same read. A frame whose
// length is not known (an unknown device's report, an unknown name) ends where the next "AT+"
// begins or, as the last bytes on the line, when the line goes quiet.

// The longest each frame is; a shorter one ends where the next frame begins. 0: a status
// report, whose length comes from the device type.
struct Framing {
    const char *name;
    size_t max;
};
const Framing kFraming[] = {
    {"AT+ACKTYPE", 10}, {"AT+ACKSET", 9},   {"AT+ACKSTART", 11}, {"AT+PAIRSUCC", 19},
    {"AT+ACKSAVE", 10}, {"AT+ACKSTOP", 11}, {"AT+ACKCTRL", 10},  {"AT+ACKMON", 9},
    {"AT+ACKBYP", 9},   {"AT+ACKIHG", 9},   {"AT+MDATA", 0},     {"AT+RSPC", 16},
    {"AT+SCENE", 12},
};
constexpr size_t kMdataMax = 39;

struct Acc {
    uint8_t b[LU_RECV_BUF];
    size_t n = 0;
};
std::mutex g_acc_mu;
Acc g_acc;

// Length of a status report whose first 14 bytes are in `f`: 15 + the type's report bytes, or 0
// when the device (and so the length) is not known.
size_t mdata_length(const uint8_t *f) {
    if (f[9] == 0xC1) return 22;
    std::vector<host_lumaset_devcie_info_t> rows;
    lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, "ADDR", int(f[13]), &rows);
    const int bytes = rows.empty() ? 0 : report_bytes(rows[0].mid);
    return bytes ? 15 + size_t(bytes) : 0;
}

size_t find_marker(const uint8_t *p, size_t n, size_t from) {
    for (size_t i = from; i + 3 <= n; ++i)
        if (memcmp(p + i, "AT+", 3) == 0) return i;
    return SIZE_MAX;
}

void drop_front(Acc &a, size_t k) {
    memmove(a.b, a.b + k, a.n - k);
    a.n -= k;
}

// What a cut may take as complete: only frames whose end is in (more bytes are coming); also a
// frame of unknown length that ends the bytes (the line went quiet); everything as it stands
// (the rest is not coming).
enum class Cut { more, quiet, give_up };

// Cuts every complete frame off the accumulator and dispatches it. Caller holds g_acc_mu.
void cut(Cut mode) {
    const bool quiet = mode != Cut::more;
    Acc &a = g_acc;
    while (a.n > 0) {
        const size_t start = find_marker(a.b, a.n, 0);
        if (start == SIZE_MAX) {
            // keep "A" or "AT" at the end: the start of a frame whose rest is still on the line
            size_t keep = 0;
            if (!quiet && a.n >= 1 && a.b[a.n - 1] == 'A') keep = 1;
            if (!quiet && a.n >= 2 && a.b[a.n - 2] == 'A' && a.b[a.n - 1] == 'T') keep = 2;
            if (a.n > keep) {
                LU_LOG("lumaset_uart_data_check data is error!");
                lu_hex("[LUMASET]error data: ", a.b, a.n - keep);
            }
            drop_front(a, a.n - keep);
            return;
        }
        if (start > 0) {
            lu_hex("[LUMASET]error data: ", a.b, start);
            drop_front(a, start);
        }
        const size_t next = find_marker(a.b, a.n, 3);
        const size_t avail = next == SIZE_MAX ? a.n : next;
        // the longest the frame may be: its known length, else what a frame may hold
        size_t limit = LU_FRAME_MAX;
        // a status report of a known device, or one whose header is still coming: its length
        // is exact, so a pause of the line inside it does not end it
        bool exact = false;
        for (const auto &f : kFraming) {
            const size_t l = strlen(f.name);
            if (memcmp(a.b, f.name, std::min(l, avail)) != 0) continue;
            if (avail < l) {  // could still become this name: not a frame yet
                exact = true;
                break;
            }
            if (f.max) {
                limit = f.max;
            } else if (avail >= 14) {
                const size_t known = mdata_length(a.b);
                limit = known ? known : kMdataMax;
                exact = known != 0;
            } else {
                limit = kMdataMax;
                exact = true;
            }
            break;
        }
        size_t len = 0;
        if (next != SIZE_MAX && next <= limit) {
            len = next;
        } else if (a.n >= limit) {
            len = limit;
            if (limit == LU_FRAME_MAX) TAVO_LOGW("frame longer than %d bytes cut", LU_FRAME_MAX);
        } else if (mode == Cut::give_up || (mode == Cut::quiet && !exact)) {
            len = a.n;
        }
        if (len == 0) return;  // the rest of the frame is still on the line
        dispatch(a.b, len);
        drop_front(a, len);
    }
}

// The line is quiet this long after a read: a frame of unknown length that ends the bytes read
// is complete. A report of known length waits longer for its rest: the module may pause inside
// it; after kGiveUpMs of silence what is left goes as it stands.
constexpr int kQuietMs = 30;
constexpr int kGiveUpMs = 500;

void recv_thread() {
    std::vector<uint8_t> buf(LU_RECV_BUF);
    int empty_reads = 0;
    auto last_bytes = std::chrono::steady_clock::now();
    for (;;) {
        int fd = lumaset_uart_fd_get();
        if (fd <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const bool pending = lumaset_uart_data_pending() > 0;
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        struct timeval tv {
            pending ? 0 : 3, pending ? kQuietMs * 1000 : 0
        };
        int rc = select(fd + 1, &rd, nullptr, nullptr, &tv);
        if (rc < 0) {
            LU_ERR("select ttyO2 fd is error!");
        } else if (rc == 0) {
            const auto silent = std::chrono::steady_clock::now() - last_bytes;
            if (pending && silent >= std::chrono::milliseconds(kGiveUpMs))
                lumaset_uart_data_flush();
            else if (pending)
                lumaset_uart_data_quiet();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n > 0) {
                empty_reads = 0;
                last_bytes = std::chrono::steady_clock::now();
                lumaset_uart_data_check(buf.data(), int(n));
            } else if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                       (n == 0 && ++empty_reads >= 3)) {
                // readable yet nothing to read: the module's line hung up (the module or its
                // stand-in went away); the port is opened again when it appears
                empty_reads = 0;
                lumaset_uart_data_flush();
                lumaset_port_lost(fd);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int lumaset_recv_thread_create() {
    if (tavo_pthread_create_detach(nullptr, nullptr, recv_thread, "lumaset_recv") != 0) {
        LU_ERR("create failed");
        return 0;
    }
    return 1;
}

void lumaset_uart_data_check(const uint8_t *bytes, int len) {
    if (!bytes || len <= 0) return;
    lu_hex("[LUMASET]lumaset_uart_data_check_data: ", bytes, size_t(len));
    std::lock_guard lk(g_acc_mu);
    size_t off = 0;
    while (off < size_t(len)) {
        const size_t room = sizeof g_acc.b - g_acc.n;
        const size_t take = std::min(room, size_t(len) - off);
        memcpy(g_acc.b + g_acc.n, bytes + off, take);
        g_acc.n += take;
        off += take;
        cut(Cut::more);
    }
}

void lumaset_uart_data_quiet() {
    std::lock_guard lk(g_acc_mu);
    cut(Cut::quiet);
}

void lumaset_uart_data_flush() {
    std::lock_guard lk(g_acc_mu);
    cut(Cut::give_up);
}

size_t lumaset_uart_data_pending() {
    std::lock_guard lk(g_acc_mu);
    return g_acc.n;
}

void lumaset_recv_data_handle(const lumaset_data_buf *frame) {
    if (!frame) return;
    const int len = std::min<int>(frame->data_len, LU_FRAME_MAX);
    if (auto obs = g_observer.load()) obs(frame->data, len);
    // the frame as a string: up to its first zero byte
    const size_t text = strnlen(reinterpret_cast<const char *>(frame->data), size_t(len));
    for (const auto &row : kRecvTable) {
        if (!memmem(frame->data, text, row.name, strlen(row.name))) continue;
        LU_LOG("[lumaset_recv_data]%s :", row.name);
        lu_hex("", frame->data, size_t(len));
        row.handle(frame->data, len);
        return;
    }
    LU_LOG("[lumaset_recv_data]other cmd:");
    lu_hex("", frame->data, size_t(len));
}

std::string lumaset_get_lumaset_mac() {
    std::lock_guard lk(g_mac_mu);
    return g_lu_mac;
}

uint32_t lumaset_default_scene_get() {
    return g_default_scene.load();
}

void lumaset_recv_observer_set(void (*observer)(const uint8_t *frame, int len)) {
    g_observer = observer;
}
