/*
 * Polls the lighting mesh for device status and also builds statuses the host reports on its own.
 * The poll sources put addresses into one cycle kept in a process-lived State under one mutex.
 * lumaset_status_query_cycle_check walks that cycle from min_addr to max_addr and queues one
 * bypass frame per call. Devices that were online but run out of repeats move to the offline list,
 * which lumaset_offline_device_query feeds back into the cycle only once the cycle is empty.
 * timer_1s_handle counts down post-control queries and fires at most one per call. The mutex is
 * always released before the rings, the database or status events are touched.
 */
#include "lumaset_query.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/tavo_log.h"
#include "device/tavo_devlist.h"
#include "lumaset_ctrl.h"
#include "lumaset_log.h"
#include "lumaset_main.h"

namespace {

// A post-control query waiting for its delay. delay_time starts at 6 and counts down in
// timer_1s_handle; mid keeps at most 8 characters after snprintf.
struct only_status_t {
    char mid[9];
    uint16_t addr;
    uint16_t delay_time;
    bool pending;
};

// Per-address entries of the whole address space, kept only for the addresses in use (a mesh
// has a few hundred devices; a table of every address cost megabytes). Ordered by address, so a
// scan visits them as a table would; an address without an entry reads as an empty one.
template <class T>
struct AddrTable {
    // A std::map keeps element addresses stable, so a pointer from find stays valid until that row
    // is erased.
    std::map<uint16_t, T> rows;
    T *find(int addr) {
        auto it = rows.find(uint16_t(addr));
        return it == rows.end() ? nullptr : &it->second;
    }
    // Inserts a value-initialized (all-zero) row when the address is absent.
    T &at(int addr) { return rows[uint16_t(addr)]; }
    // Returns a copy and never inserts, so reading an unused address does not grow the table.
    T get(int addr) {
        const T *t = find(addr);
        return t ? *t : T{};
    }
};

// counts is the span max_addr - min_addr + 1, not the number of slots; index is the next address
// to visit; offline_query is 1 while offline entries wait to be re-polled.
struct State {
    std::mutex mu;
    uint16_t counts = 0, index = 0, min_addr = 0, max_addr = 0, check_type = 0;
    AddrTable<cycle_query_addr_t> slots;
    uint16_t offline_query = 0;
    AddrTable<offline_addr_t> offline;
    AddrTable<only_status_t> only;
};

// Atomic so a test can set the seam while the 1-s handler runs without taking the poll lock.
std::atomic<void (*)()> g_scan_seam{nullptr};

State &st() {
    // Initialization of a function-local static is thread-safe, so the first callers on several
    // threads still share one State.
    static State *s = new State();  // lives for the process
    return *s;
}

// Devices of these types are never entered into the cycle; part_query reports a default status for
// them instead.
bool never_polled(const char *mid) {
    return lumaset_mid_in(mid, {"57425", "52127", "41952", "40368", "33840", "48699", "49690",
                                "51124", "51465", "50219", "38664"});
}

// Accepts 0..LU_POLL_SLOTS-1 (0..65534); any other address is logged and skipped.
bool in_table(int addr) {
    if (addr >= 0 && addr < LU_POLL_SLOTS) return true;
    TAVO_LOGW("address %d outside the poll table: not polled", addr);
    return false;
}

// Clears only the cycle; the offline list and the pending post-control queries survive.
void clear_cycle(State &s) {
    s.counts = s.index = s.min_addr = s.max_addr = s.check_type = 0;
    s.slots.rows.clear();
}

// Puts one address in the cycle (caller holds the lock and checked the range). Addresses above
// 255 do not fit the 8-bit batch frame: they are polled alone.
void enter(State &s, int addr, uint16_t repeat, bool single, bool check_online, uint16_t online,
           const char *mac, bool keep_enabled) {
    // Creates the slot when it is absent, so the span below is updated for new addresses too.
    cycle_query_addr_t &slot = s.slots.at(addr);
    if (s.counts == 0) {
        s.min_addr = s.max_addr = uint16_t(addr);
    } else {
        s.min_addr = std::min<uint16_t>(s.min_addr, uint16_t(addr));
        s.max_addr = std::max<uint16_t>(s.max_addr, uint16_t(addr));
    }
    // Example: entering 5 and then 12 gives min 5, max 12, counts 8. The cycle check loops counts
    // times, so one pass covers the whole range even when rows are sparse.
    s.counts = uint16_t(s.max_addr - s.min_addr + 1);
    // Whole queries pass keep_enabled, so a slot already being polled keeps its repeat count; part
    // queries restart it.
    if (keep_enabled && slot.enable) return;
    slot.enable = 1;
    slot.addr = uint16_t(addr);
    slot.repeat = repeat;
    slot.online = online;
    // Parsed as (single || addr > 255) ? 1 : 0, so address 300 is polled alone even from a whole
    // query.
    slot.single = single || addr > 255 ? 1 : 0;
    slot.check_online = check_online ? 1 : 0;
    snprintf(slot.mac, sizeof slot.mac, "%.12s", mac ? mac : "");
}

void frame_status(const host_lumaset_devcie_info_t &dev, std::initializer_list<uint8_t> tail) {
    // Only the low byte of the address goes into the frame; the tails used here are at most 9
    // bytes, so n stays under 20 of the 32.
    uint8_t f[32] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', uint8_t(dev.addr), 0x00};
    size_t n = 10;
    for (uint8_t b : tail) f[n++] = b;
    lumaset_host_status_event_send(dev, f, int(n), 2);
}

// The status a device of a never-polled type reports when it joins.
void default_status(const host_lumaset_devcie_info_t &d) {
    const char *m = d.mid;
    if (strcmp(m, "57425") == 0) {
        frame_status(d, {0x30, 0x00, 0x02, 0x02});
    } else if (lumaset_mid_in(m, {"52127", "41952"})) {
        frame_status(d, {0x30, 0x02, 0x02, 0x02});
    } else if (strcmp(m, "38664") == 0) {
        frame_status(d, {0x10, 0x02});
    } else if (strcmp(m, "40368") == 0) {
        frame_status(d, {0x50, 0x04, 0x01, 0x01, 0x3C, 0x02});
    } else if (strcmp(m, "48699") == 0) {
        frame_status(d, {0x50, 0x08, 0x02, 0x05, 0x16, 0x65});
    } else if (strcmp(m, "49690") == 0) {
        frame_status(d, {0x50, 0x07, 0x07, 0x18, 0x10, 0x01});
    } else if (strcmp(m, "51124") == 0) {
        frame_status(d, {0x50, 0x07, 0x07, 0x24, 0x10, 0x01});
    } else if (strcmp(m, "51465") == 0) {
        frame_status(d, {0x50, 0x07, 0x07, 0x25, 0x10, 0x01});
    } else if (strcmp(m, "50219") == 0) {
        std::vector<host_limit_set_info_t> l;
        // The two limit values come from the first limit row for the address and fall back to 0
        // when there is none.
        lumaset_limit_set_sql_table_select(LU_LIMIT_DB, LU_LIMIT_TABLE, "LIMITADDR", d.addr, &l);
        const uint8_t up = l.empty() ? 0 : l[0].uplimitsetting;
        const uint8_t low = l.empty() ? 0 : l[0].lowlimitsetting;
        frame_status(d, {0x90, 0x00, 0x64, 0, 0, 0, 0, up, low});
    }
}

// Devices are sorted under the lock, but default statuses are sent after it is released, because
// sending calls out of this module.
void part_query(const host_lumaset_devcie_info_t *devices, int n, bool fresh) {
    if (!devices || n <= 0) return;
    std::vector<host_lumaset_devcie_info_t> fixed;
    {
        State &s = st();
        std::lock_guard lk(s.mu);
        for (int i = 0; i < n; ++i) {
            const auto &d = devices[i];
            if (never_polled(d.mid)) {
                // Only new devices (fresh) get a default status for every never-polled type; a
                // re-query sends one only for the three types listed.
                if (fresh || lumaset_mid_in(d.mid, {"49690", "51124", "51465"})) fixed.push_back(d);
                continue;
            }
            if (!in_table(d.addr)) continue;
            LU_LOG("lumaset_part_device_query[%d]", d.addr);
            // Ten repeats, alone in a frame, with the online check; keep_enabled is false, so a
            // slot already in the cycle restarts with 10 repeats.
            enter(s, d.addr, 10, true, true, d.online, d.mac, false);
        }
    }
    for (const auto &d : fixed) default_status(d);
}

bool refresh_pending() {
    // While the sublist refresh countdown is not idle, whole and whole-offline queries do nothing.
    return lumaset_tm_1s_get().Sublist_Refresh_Time != 0;
}

std::vector<host_lumaset_devcie_info_t> all_rows() {
    std::vector<host_lumaset_devcie_info_t> rows;
    lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, nullptr, 0, &rows);
    return rows;
}

template <class F>
void each_event(const char *payload, F &&f) {
    // A null payload is treated as empty; pieces that lumaset_event_pack_get rejects are skipped.
    for (const auto &obj : get_adhesion_json(payload ? payload : "")) {
        tavo_cjson_ptr plain = lumaset_event_pack_get(obj.c_str());
        if (plain) f(plain.get());
    }
}

}  // namespace

// ---- sources

void lumaset_part_device_query(const host_lumaset_devcie_info_t *devices, int n) {
    part_query(devices, n, false);
}

void lumaset_new_part_device_query(const host_lumaset_devcie_info_t *devices, int n) {
    part_query(devices, n, true);
}

void lumaset_whole_device_query(int check_online) {
    // Six repeats per address, batched unless the address is above 255. check_type is set to 1 and
    // the walk restarts at the lowest address.
    if (refresh_pending()) return;
    auto rows = all_rows();
    State &s = st();
    std::lock_guard lk(s.mu);
    for (const auto &r : rows) {
        if (never_polled(r.mid) || !in_table(r.addr)) continue;
        enter(s, r.addr, 6, false, check_online != 0, r.online, r.mac, true);
    }
    s.check_type = 1;
    s.index = s.min_addr;
    LU_LOG(
        "lumaset_whole_device_query  cycle_query.min_addr[%02x]  cycle_query.max_addr[%02x] "
        "cycle_query.index[%02x]",
        s.min_addr, s.max_addr, s.index);
}

void lumaset_whole_offline_device_query() {
    if (refresh_pending()) return;
    std::vector<host_lumaset_devcie_info_t> rows;
    // Only rows matched by the ONLINE filter with 0 are read; each gets one repeat with the online
    // check, and check_type is left as it was.
    lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, "ONLINE", 0, &rows);
    State &s = st();
    std::lock_guard lk(s.mu);
    for (const auto &r : rows) {
        if (never_polled(r.mid) || !in_table(r.addr)) continue;
        enter(s, r.addr, 1, false, true, r.online, r.mac, true);
    }
    s.index = s.min_addr;
    LU_LOG(
        "lumaset_whole_device_query  cycle_query.min_addr[%02x]  cycle_query.max_addr[%02x] "
        "cycle_query.index[%02x]",
        s.min_addr, s.max_addr, s.index);
}

void lumaset_offline_device_query() {
    LU_LOG("lumaset_offline_device_query");
    State &s = st();
    std::lock_guard lk(s.mu);
    // Offline entries are re-polled only while no cycle is running (counts 0), so they never mix
    // into a cycle in progress.
    if (s.offline_query != 1 || s.counts != 0) return;
    bool any = false;
    for (auto it = s.offline.rows.begin(); it != s.offline.rows.end();) {
        offline_addr_t &o = it->second;
        if (!o.enable) {
            it = s.offline.rows.erase(it);
            continue;
        }
        any = true;
        // They are entered with online 0, so the offline move in the cycle check never applies to
        // them again.
        enter(s, o.addr, 1, false, true, 0, o.mac, false);
        // check_time starts at 255 in the cycle check, so an entry is re-polled at most 255 times
        // before it is dropped, unless lumaset_poll_clear drops it earlier.
        it = --o.check_time == 0 ? s.offline.rows.erase(it) : std::next(it);
    }
    // With no enabled entry left, offline re-polling stops until the cycle check marks another
    // device.
    if (!any) s.offline_query = 0;
}

int lumaset_new_device_query() {
    std::vector<host_lumaset_devcie_info_t> found;
    for (const auto &mac : lumaset_new_device_list_take()) {
        auto rows = lumaset_rows_by_mac(mac.c_str());
        found.insert(found.end(), rows.begin(), rows.end());
    }
    lumaset_new_part_device_query(found.data(), int(found.size()));
    // Counts table rows found, which can differ from the number of MACs taken.
    return int(found.size());
}

void lumaset_only_status_add(const host_lumaset_devcie_info_t &dev) {
    if (!in_table(dev.addr)) return;
    // the entry and the countdown word change together under the poll lock: the 1-s handler
    // decides on idling the word under the same lock
    State &s = st();
    std::lock_guard lk(s.mu);
    // Adding an address that is already pending resets its delay to 6 rather than adding a second
    // entry.
    only_status_t &o = s.only.at(dev.addr);
    snprintf(o.mid, sizeof o.mid, "%s", dev.mid);
    o.addr = uint16_t(dev.addr);
    o.delay_time = 6;
    o.pending = true;
    // The link lock is taken while the poll lock is held; timer_1s_handle uses the same order. A
    // running countdown is left alone; any other value is replaced with the fired bit.
    lumaset_tm_1s_edit([](tm_1s_t &t) {
        if (!(t.Ctrl_Query_Time & LU_TIMER_RUN)) t.Ctrl_Query_Time = LU_TIMER_FIRED;
    });
}

// ---- service

void lumaset_status_query_cycle_check() {
    {
        State &s = st();
        std::lock_guard lk(s.mu);
        if (s.counts == 0) return;
    }
    // Polls go out only when the general and scene rings are empty and the query wait is idle, so
    // they never delay commands.
    if (lumaset_queue_count(LU_QUEUE) || lumaset_queue_count(LU_SCENE_QUEUE)) return;
    if (lumaset_tm_100ms_get().Query_Wait_Time) return;
    std::vector<uint16_t> collected;
    std::vector<cycle_query_addr_t> gone;
    bool over = false;
    {
        State &s = st();
        std::lock_guard lk(s.mu);
        if (s.counts == 0) return;
        LU_LOG(
            "lumaset_status_query_cycle_check  cycle_query.min_addr[%02x]  "
            "cycle_query.max_addr[%02x] cycle_query.index[%02x]",
            s.min_addr, s.max_addr, s.index);
        auto advance = [&] {
            // Wraps from max_addr back to min_addr.
            s.index = s.index >= s.max_addr ? s.min_addr : uint16_t(s.index + 1);
        };
        // A source may have widened the range after index was set; an index outside it restarts at
        // min_addr.
        if (s.index < s.min_addr || s.index > s.max_addr) s.index = s.min_addr;
        for (int i = 0; i < s.counts; ++i) {
            cycle_query_addr_t *found = s.slots.find(s.index);
            if (!found) {  // an address between the polled ones
                advance();
                continue;
            }
            cycle_query_addr_t &slot = *found;
            if (slot.enable && slot.repeat > 0) {
                LU_LOG("enable query addr %d", slot.addr);
                if (slot.single) {
                    // A single address never joins a batch. If the batch already has addresses,
                    // the loop stops before consuming it, so the next call starts with it.
                    if (!collected.empty()) break;
                    LU_LOG("single query addr %d", slot.addr);
                    collected.push_back(slot.addr);
                    --slot.repeat;
                    advance();
                    break;
                }
                collected.push_back(slot.addr);
                --slot.repeat;
                advance();
                // Example: batch addresses 1..10 give 1..8 on the first call and 9, 10 on the
                // next.
                if (collected.size() == LU_POLL_BATCH) break;
                continue;
            }
            // A device that used every repeat without lumaset_poll_clear disabling its slot, and
            // was online, is marked offline once and handed to the offline list with 255 re-polls.
            if (slot.enable && slot.repeat == 0 && slot.check_online && slot.online) {
                slot.enable = 0;
                slot.online = 0;
                gone.push_back(slot);
                offline_addr_t &o = s.offline.at(slot.addr);
                o.enable = 1;
                o.addr = slot.addr;
                o.check_time = 255;
                snprintf(o.mac, sizeof o.mac, "%s", slot.mac);
                s.offline_query = 1;
            }
            advance();
        }
        // A pass that collects nothing ends the cycle; the online-change event is then sent after
        // the lock is released.
        if (collected.empty()) {
            LU_LOG("clear cycle_query");
            clear_cycle(s);
            over = true;
        }
    }
    // The database update and the flag run without the poll lock.
    for (const auto &g : gone) {
        LU_LOG("device %d (%s) did not answer: offline", g.addr, g.mac);
        lumaset_info_sql_table_update(LU_INFO_DB, LU_INFO_TABLE, g.addr, "ONLINE", 0);
        lumaset_online_flag_raise();
    }
    if (!collected.empty()) {
        LU_LOG("at_bypass_list_msg_add_queue");
        at_bypass_list_msg_add_queue(collected.data(), int(collected.size()));
    }
    if (over) lumaset_online_change_send();
}

void timer_1s_handle() {
    int target = -1;
    bool left = false;
    {
        State &s = st();
        std::lock_guard lk(s.mu);
        // Rows are visited in address order. Entries that are no longer pending are erased, and
        // the first entry whose delay reaches 0 becomes the target.
        for (auto it = s.only.rows.begin(); it != s.only.rows.end();) {
            only_status_t &o = it->second;
            if (!o.pending) {
                it = s.only.rows.erase(it);
                continue;
            }
            // Entries after the target are not decremented this call. Example: addresses 3 and 7
            // both at delay 1 fire on two successive calls, 3 first.
            if (target >= 0) {  // the rest of the scan waits for the next second
                left = true;
                break;
            }
            // Decremented before the zero test, so an entry added with 6 fires on the sixth call.
            if (o.delay_time > 0) --o.delay_time;
            if (o.delay_time == 0) {
                target = o.addr;
                it = s.only.rows.erase(it);
                continue;
            }
            left = true;
            ++it;
        }
        // Idle only when nothing is pending (an idle word stops the countdown of the others),
        // and only under the poll lock, so a query registered meanwhile keeps its word running.
        if (!left) lumaset_tm_1s_edit([](tm_1s_t &t) { t.Ctrl_Query_Time = 0; });
    }
    if (auto seam = g_scan_seam.load()) seam();
    if (target < 0) return;
    auto rows = lumaset_rows_by_addr(target);
    // Only the first row for the address is re-queried, as a non-fresh part query with 10 repeats.
    if (!rows.empty()) lumaset_part_device_query(rows.data(), 1);
}

void lumaset_poll_clear(uint16_t addr) {
    if (addr >= LU_POLL_SLOTS) return;
    State &s = st();
    std::lock_guard lk(s.mu);
    // The slot stays in the map, so the span and counts do not change; disabling it only stops
    // further polls of that address.
    if (cycle_query_addr_t *slot = s.slots.find(addr)) slot->enable = 0;
    s.offline.rows.erase(addr);  // it is back: no more once-a-minute polls
    s.only.rows.erase(addr);
}

int lumaset_query_device_handle(const char *, const char *payload) {
    LU_LOG("recive query device cmd event: %s", payload ? payload : "");
    // Returns 0 when any event object started a query, and -1 otherwise.
    int rc = -1;
    each_event(payload, [&](const cJSON *doc) {
        const char *sub = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "sub"));
        if (!sub) return;
        // Any sub other than "0" is looked up by MAC, and only that device's rows are polled.
        if (strcmp(sub, "0") != 0) {
            LU_LOG("lumaset_single_device_query[%s]", sub);
            auto rows = lumaset_rows_by_mac(sub);
            if (rows.empty()) return;
            lumaset_part_device_query(rows.data(), int(rows.size()));
            rc = 0;
            return;
        }
        bool start = false;
        lumaset_tm_1s_edit([&](tm_1s_t &t) {
            if (t.Cycle_Query_Time) return;
            // 0x4000 is the running bit and 0x12C is 300 ticks of the 1-s word; the whole-offline
            // query starts only when the word was idle.
            t.Cycle_Query_Time = 0x412C;
            start = true;
        });
        if (!start) {
            LU_LOG("whole offline query ran less than 300 s ago: not started");
            return;
        }
        lumaset_whole_offline_device_query();
        rc = 0;
    });
    return rc;
}

// ---- synthetic statuses

namespace {

struct entry_view {
    int addr;
    uint32_t room;
    std::string mid;
};

// Lumaset entries of the device list in `room` (every room for 0), one per address, at most 255.
std::vector<entry_view> room_entries(uint32_t room) {
    std::vector<entry_view> out;
    for (const auto &d : product_devlist_snapshot()) {
        entry_view e;
        dev_type_t type;
        {
            // Fields are copied under the entry's own mutex and filtered after it is released;
            // strnlen bounds mid when it fills its array.
            std::lock_guard lk(d->mtx);
            type = d->dev_type;
            e.addr = d->macId;
            e.room = d->roomId;
            e.mid.assign(d->mid, strnlen(d->mid, sizeof d->mid));
        }
        // Entries with a negative address are skipped, and room 0 matches every room.
        if (type != DEV_TYPE_LUMASET || e.addr < 0 || (room != 0 && e.room != room)) continue;
        // For a duplicate address the first entry wins; the list stops at 255 entries.
        if (std::any_of(out.begin(), out.end(),
                        [&](const entry_view &o) { return o.addr == e.addr; }))
            continue;
        if (out.size() >= 255) break;
        out.push_back(e);
    }
    return out;
}

void light_frame(const host_lumaset_devcie_info_t &d, int pow, int lum, int c) {
    // pow 0 and 1 give fixed frames that differ only in the second byte. pow 2 puts lum there,
    // truncated to 8 bits. pow 3 sends 255-c and c in the last two bytes (c 200 gives 55, 200).
    // Any other pow sends nothing.
    switch (pow) {
        case 0:
            frame_status(d, {0x60, 0x00, 0, 0, 0, 0xFF, 0xFF});
            break;
        case 1:
            frame_status(d, {0x60, 0x80, 0, 0, 0, 0xFF, 0xFF});
            break;
        case 2:
            frame_status(d, {0x60, uint8_t(lum), 0, 0, 0, 0, 0});
            break;
        case 3:
            frame_status(d, {0x60, 0x80, 0, 0, 0, uint8_t(255 - c), uint8_t(c)});
            break;
        default:
            break;
    }
}

void curtain_frame(const host_lumaset_devcie_info_t &d, int percent) {
    // percent is sent as a single byte; callers pass 0, 100 or a value capped at 100.
    frame_status(d, {0x70, 0x00, uint8_t(percent), 0, 0, 0, 0, 0x21});
}

bool is_light(const char *mid) {
    return lumaset_mid_in(mid, {"46745", "35477", "52056", "31031"});
}
bool is_curtain(const char *mid) {
    return lumaset_mid_in(mid, {"44338", "44682", "37665"});
}

}  // namespace

namespace {

bool is_panel(const char *mid) {
    return lumaset_mid_in(mid, {"58854", "47294", "50306"});
}

// A switch panel with every switch on or off: one switch per gang entry of the panel in the
// device list (a "50306" lists each gang twice), in the panel's report layout.
void panel_frame(const host_lumaset_devcie_info_t &r, bool on) {
    // Gangs are counted as device-list entries whose first 12 MAC characters match the row's.
    int gangs = 0;
    for (const auto &d : product_devlist_snapshot()) {
        std::lock_guard lk(d->mtx);
        if (strncmp(d->mac, r.mac, 12) == 0) ++gangs;
    }
    if (strcmp(r.mid, "50306") == 0) gangs /= 2;
    // Zero matching entries still count as one gang. The switch bits are the low `gangs` bits, so
    // 3 gangs on gives 0x07.
    gangs = std::clamp(gangs, 1, 4);
    const uint8_t bits = uint8_t(on ? (1 << gangs) - 1 : 0);
    // Panels of this type get two extra zero bytes in their report.
    if (strcmp(r.mid, "58854") == 0)
        frame_status(r, {0x40, bits, uint8_t(gangs), 0x00, 0x00});
    else
        frame_status(r, {0x40, bits, uint8_t(gangs)});
}

}  // namespace

void lumaset_false_whole_device_query(int on) {
    // Devices that are not lights, curtains or panels get no synthetic status.
    for (const auto &r : all_rows()) {
        if (is_light(r.mid))
            light_frame(r, on ? 1 : 0, 0, 0);
        else if (is_curtain(r.mid))
            curtain_frame(r, on ? 100 : 0);
        else if (is_panel(r.mid))
            panel_frame(r, on != 0);
    }
}

void lumaset_false_kind_device_query(uint32_t value, uint32_t room, int kind) {
    // the id carries the room's short id
    uint32_t room_id = 0;
    // A zero low byte means every room. A room the list cannot resolve sends nothing.
    if ((room & 0xFF) != 0) {
        int r = product_get_roomId_form_rooomlist(room & 0xFF);
        if (r < 0) return;
        room_id = uint32_t(r);
    }
    const int low = int(value & 0xFF);
    // Kind 7 sends curtain percent, capped at 100. Kind 3 becomes light kind 8 with power on only
    // when the low byte is 1. Any other kind sends nothing.
    if (kind == 7)
        lumaset_led_false_kind_device_query(std::min(low, 100), room_id, 7, 0, 0, 0);
    else if (kind == 3)
        lumaset_led_false_kind_device_query(0, room_id, 8, low == 1 ? 1 : 0, 0, 0);
}

void lumaset_led_false_kind_device_query(int curpercent, uint32_t room, int kind, int pow_status,
                                         int lum_status, int colortemp_status) {
    for (const auto &e : room_entries(room)) {
        // switch panels follow power on and off; brightness and colour leave them as they are
        const bool panel =
            kind == 8 && is_panel(e.mid.c_str()) && (pow_status == 0 || pow_status == 1);
        const bool match = (kind == 7 && is_curtain(e.mid.c_str())) ||
                           (kind == 8 && is_light(e.mid.c_str())) || panel;
        if (!match) continue;
        // Only the first table row for each address is used; addresses without rows are skipped.
        auto rows = lumaset_rows_by_addr(e.addr);
        if (rows.empty()) continue;
        if (kind == 7)
            curtain_frame(rows[0], curpercent);
        else if (panel)
            panel_frame(rows[0], pow_status == 1);
        else
            light_frame(rows[0], pow_status, lum_status, colortemp_status);
    }
}

// ---- inspection

lumaset_cycle_view lumaset_cycle_get() {
    State &s = st();
    std::lock_guard lk(s.mu);
    return {s.counts, s.index, s.min_addr, s.max_addr, s.check_type};
}

cycle_query_addr_t lumaset_cycle_slot(uint16_t addr) {
    State &s = st();
    std::lock_guard lk(s.mu);
    // Both an out-of-range address and an unused one read as an all-zero slot.
    return addr < LU_POLL_SLOTS ? s.slots.get(addr) : cycle_query_addr_t{};
}

offline_addr_t lumaset_offline_slot(uint16_t addr) {
    State &s = st();
    std::lock_guard lk(s.mu);
    return addr < LU_POLL_SLOTS ? s.offline.get(addr) : offline_addr_t{};
}

int lumaset_only_status_delay(uint16_t addr) {
    State &s = st();
    std::lock_guard lk(s.mu);
    // get does not insert, so reading before the range test leaves the table unchanged.
    const only_status_t o = s.only.get(addr);
    return addr < LU_POLL_SLOTS && o.pending ? o.delay_time : 0;
}

void lumaset_ctrl_scan_seam_set(void (*seam)()) {
    g_scan_seam = seam;
}

// The countdown words belong to the link module and are not reset here.
void lumaset_query_reset() {
    State &s = st();
    std::lock_guard lk(s.mu);
    clear_cycle(s);
    s.offline_query = 0;
    s.offline.rows.clear();
    s.only.rows.clear();
}
