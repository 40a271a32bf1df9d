/*
 * Keeps per-device schedules of timed commands in one global list, computes each enabled
 * schedule's next run in local time, and sends due commands to device control. A checking thread,
 * woken by a periodic timer, first restores the list from a stored TimerInfo event when it is
 * empty, then calls timer_node_refresh on every wake. The refresh compares the wall clock with a
 * monotonic clock to detect clock steps, collects due runs under oper_lock, and sends commands and
 * notices only after releasing it. Add, modify, delete and empty all take oper_lock themselves,
 * and hooks can replace event posting and device control.
 */
#include "tavo_timer_app.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "bus/tavo_event.h"
#include "command/tavo_handle_control.h"
#include "core/tavo_clock.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"
#include "link/tavo_cloud.h"

namespace {

// The one list used by the restore and by the checking thread.
timer_app_list_t g_list;

std::mutex g_hooks_mu;
timer_app_hooks g_hooks;

timer_app_hooks hooks() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

// Without a post hook, the event loop takes the heap string only when the send succeeds. On
// failure, the unique_ptr still owns it and frees it.
int post_text(uint32_t event, const std::string &text) {
    if (auto fn = hooks().post) return fn(event, text);
    auto box = std::make_unique<std::string>(text);
    if (tavo_event_loop_send(event, box.get()) != 0) {
        TAVO_LOGW("event %u lost", event);
        return -1;
    }
    (void)box.release();
    return 0;
}

using cjson_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The whole text must be one JSON value: nothing may follow it.
cjson_ptr parse(const std::string &text) {
    // The last argument set to 1 rejects trailing text: for example, `{"a":1} x` gives null.
    return cjson_ptr(cJSON_ParseWithOpts(text.c_str(), nullptr, 1), cJSON_Delete);
}

// A command kept as its parsed and re-printed JSON, or as a text when it is none.
void command_set(timer_node_t &n, const char *action) {
    // JSON is kept re-printed without whitespace, and cmd_json records that it parsed. Any other
    // text is kept as given, and a null action is stored as an empty string.
    cjson_ptr j = parse(action ? action : "");
    n.cmd_json = j != nullptr;
    n.cmd = j ? print_unformatted(j.get()) : std::string(action ? action : "");
}

bool date_valid(int pday, int hour, int min) {
    if (pday < 0 || pday >= PDAY_MAX) {
        TAVO_LOGW("pday is illegal,%d", pday);
        return false;
    }
    if (hour < 0 || hour > 23 || min < 0 || min > 59) {
        TAVO_LOGW("time is illegal,%d:%d", hour, min);
        return false;
    }
    return true;
}

bool action_valid(const char *action) {
    if (!action) {
        TAVO_LOGW("action is NULL");
        return false;
    }
    // A command of exactly TIMER_APP_CMD_MAX characters is still accepted.
    if (std::strlen(action) > TIMER_APP_CMD_MAX) {
        TAVO_LOGW("action of %zu characters is longer than %zu, refused", std::strlen(action),
                  TIMER_APP_CMD_MAX);
        return false;
    }
    return true;
}

// ---- next runs

// The first run of `d` at or after (inclusive) / after the minute of `from`, epoch seconds.
time_t occurrence(const tavo_date_t &d, time_t from, bool inclusive) {
    struct tm n = tavo_clock_local_at(from);
    const bool past = d.hour < n.tm_hour || (d.hour == n.tm_hour && d.min < n.tm_min) ||
                      (!inclusive && d.hour == n.tm_hour && d.min == n.tm_min);
    int off = past ? 1 : 0;
    if (d.pday != SINGLE) {
        off = 7;
        for (int o = past ? 1 : 0; o <= 6; ++o) {
            if (d.pday & (1 << ((n.tm_wday + o) % 7))) {
                off = o;
                break;
            }
        }
    }
    struct tm t = n;
    // tm_mday can go past the month's end here, for example 30 + 5; tavo_clock_epoch_of receives
    // it as is.
    t.tm_mday += off;
    t.tm_hour = d.hour;
    t.tm_min = d.min;
    t.tm_sec = 0;
    return tavo_clock_epoch_of(t);
}

// Sets the next run from `from`, never the minute that last ran.
void next_set(timer_node_t &node, time_t from, bool inclusive) {
    // If the inclusive search lands on the minute that has already run, for example a refresh in
    // the same minute as a run, the exclusive search from that minute gives the following
    // occurrence.
    time_t t = occurrence(node.date_config, from, inclusive);
    if (t == node.last_run) t = occurrence(node.date_config, t, false);
    node.next_run = t;
    node.date_active_next = tavo_clock_local_at(t);
    const struct tm &x = node.date_active_next;
    TAVO_LOGI("tid [%d] will execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d", node.timer_id,
              x.tm_year + 1900, x.tm_mon + 1, x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec, x.tm_wday);
}

// True when the run is due and no more than 60 s plus grace plus extra late. The 60 s covers the
// whole run minute, since a check can fall anywhere in it. Example: next_run 10:00:00 and now
// 10:00:59 give 59 < 60 + grace.
bool within_grace(const timer_node_t &node, time_t now, time_t extra) {
    return node.next_run != 0 && node.next_run <= now &&
           now - node.next_run < 60 + TIMER_APP_GRACE_S + extra;
}

template <typename F>
void for_each_node(timer_app_list_t *list, F &&f) {
    for (auto &dev : list->dev_timer_list) {
        for (auto &n : dev.node) f(dev, n);
        for (auto &g : dev.multi_node)
            for (auto &n : g.node) f(dev, n);
    }
}

// The caller holds oper_lock. A node that is due, within grace and not yet run is left alone,
// because recomputing it inclusively from now would push it past its due minute and lose the run.
void refresh_locked(timer_app_list_t *list, time_t now) {
    for_each_node(list, [&](dev_timer_t &, timer_node_t &n) {
        if (n.enable != 1) return;
        if (within_grace(n, now, 0) && n.next_run != n.last_run) return;  // the next check runs it
        next_set(n, now, true);
    });
}

// ---- texts

// The command as JSON when it parsed at creation, else as a text; never inserted unparsed.
cJSON *action_json(const timer_node_t &n) {
    // The stored text is parsed again on every call. The caller receives a new cJSON item and
    // becomes its owner.
    if (n.cmd_json)
        if (cjson_ptr j = parse(n.cmd)) return j.release();
    return cJSON_CreateString(n.cmd.c_str());
}

void add_schedule_fields(cJSON *o, const timer_node_t &n) {
    cJSON_AddNumberToObject(o, "mday", n.date_config.pday);
    cJSON_AddNumberToObject(o, "hour", n.date_config.hour);
    cJSON_AddNumberToObject(o, "min", n.date_config.min);
    cJSON_AddNumberToObject(o, "enable", n.enable);
}

// An empty result means there are no devices, and callers skip posting it. A device whose
// schedules were all removed still appears, so the list array can be empty.
std::string timedat_locked(timer_app_list_t *list) {
    if (list->dev_timer_list.empty()) return {};
    cjson_ptr root(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(root.get(), "t", "Timedat");
    cJSON *arr = cJSON_AddArrayToObject(root.get(), "list");
    for_each_node(list, [&](dev_timer_t &dev, timer_node_t &n) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "mac", dev.mac);
        cJSON_AddNumberToObject(o, "timeid", n.timer_id);
        cJSON_AddItemToObject(o, "action", action_json(n));
        add_schedule_fields(o, n);
        cJSON_AddItemToArray(arr, o);
    });
    return print_unformatted(root.get());
}

// Built for a one-time schedule that has just run and disabled itself, with enable now 0.
std::string update_notice(const char *mac, const timer_node_t &n) {
    cjson_ptr o(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(o.get(), "t", "UpdateTiming");
    cJSON_AddStringToObject(o.get(), "mac", mac);
    cJSON_AddNumberToObject(o.get(), "timeid", n.timer_id);
    add_schedule_fields(o.get(), n);
    cJSON_AddItemToObject(o.get(), "action", action_json(n));
    return print_unformatted(o.get());
}

dev_timer_t *device_find(timer_app_list_t *list, const char *mac) {
    for (auto &d : list->dev_timer_list)
        if (std::strcmp(d.mac, mac) == 0) return &d;
    return nullptr;
}

timer_multi_node_t *group_find(dev_timer_t &dev, const std::string &name) {
    for (auto &g : dev.multi_node)
        if (name == g.switch_name) return &g;
    return nullptr;
}

std::list<timer_node_t>::iterator node_find(std::list<timer_node_t> &l, int tid) {
    return std::find_if(l.begin(), l.end(),
                        [tid](const timer_node_t &n) { return n.timer_id == tid; });
}

// The mac must fit in dev_timer_t::mac together with its terminator. The log caps the echoed text
// at 32 characters.
bool mac_fits(const char *mac) {
    if (!mac || !*mac || std::strlen(mac) >= sizeof(dev_timer_t{}.mac)) {
        TAVO_LOGW("mac \"%.32s\" is empty or longer than %zu characters", mac ? mac : "",
                  sizeof(dev_timer_t{}.mac) - 1);
        return false;
    }
    return true;
}

// Holds copies of the node fields, so commands can be sent after oper_lock is released.
struct due_run {
    std::string mac;
    std::string cmd;
    int tid;
    time_t due;  // when it was due: runs caught up after a clock step go in this order
};

// Runs one schedule's command through device control.
int timer_node_operate(const std::string &mac, const std::string &cmd, int tid) {
    TAVO_LOGI("************timer running*******************");
    TAVO_LOGI("operate command:%s", cmd.c_str());
    TAVO_LOGI("************timer run done*******************");
    if (cmd.empty()) {
        TAVO_LOGW("cmd is NULL,mac %s,tid %d", mac.c_str(), tid);
        return -1;
    }
    cjson_ptr j = parse(cmd);
    if (!j) {
        TAVO_LOGW("json_cmd is NULL,cmd:%s", cmd.c_str());
        return -1;
    }
    tavo_subdev_ptr dev = product_get_subdev_form_host(mac.c_str());
    if (!dev) {
        TAVO_LOGW("[%s]haven't this device in devilist", mac.c_str());
        return -1;
    }
    std::string m = dev->mac, mid;
    {
        std::lock_guard lk(dev->mtx);
        // A LUMASET mac of 14 characters is cut to its first 12. The device fields are read only
        // while dev->mtx is held.
        if (dev->dev_type == DEV_TYPE_LUMASET && m.size() == 14) m.resize(12);
        // strnlen bounds the copy, so an unterminated mid cannot read past the field.
        mid.assign(dev->mid, strnlen(dev->mid, sizeof dev->mid));
    }
    cjson_ptr out(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(out.get(), "t", "cmd");
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(j.get(), "opt");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(j.get(), "p");
    cJSON_AddItemToObject(out.get(), "opt", opt ? cJSON_Duplicate(opt, 1) : cJSON_CreateNull());
    cJSON_AddItemToObject(out.get(), "p", p ? cJSON_Duplicate(p, 1) : cJSON_CreateNull());
    cJSON_AddStringToObject(out.get(), "mac", m.c_str());
    cJSON_AddStringToObject(out.get(), "sub", m.c_str());
    cJSON_AddStringToObject(out.get(), "mid", mid.c_str());
    std::string text = print_unformatted(out.get());
    if (auto fn = hooks().device_ctrl) return fn(dev.get(), text);
    return product_subdev_ctrl_handle(dev.get(), text.c_str(), text.size());
}

}  // namespace

// ---------------------------------------------------------------- list

timer_app_list_t *timer_app_list_get() {
    return &g_list;
}

// Clearing checked makes the next refresh start a new clock baseline instead of measuring a jump
// from old values.
int timer_app_list_init(timer_app_list_t *list) {
    if (!list) {
        TAVO_LOGW("list is NULL");
        return -1;
    }
    std::lock_guard lk(list->oper_lock);
    list->dev_timer_list.clear();
    list->dev_timer_count = 0;
    list->checked = false;
    return 0;
}

int timer_app_list_lock(timer_app_list_t *list) {
    if (!list) {
        TAVO_LOGW("list is NULL");
        return -1;
    }
    list->oper_lock.lock();
    return 0;
}

int timer_app_list_unlock(timer_app_list_t *list) {
    if (!list) {
        TAVO_LOGW("list is NULL");
        return -1;
    }
    list->oper_lock.unlock();
    return 0;
}

void timer_app_list_clear(timer_app_list_t *list) {
    timer_app_list_init(list);
}

// Sums the per-device timer_count, treating any negative count as 0.
size_t timer_app_count(timer_app_list_t *list) {
    if (!list) return 0;
    std::lock_guard lk(list->oper_lock);
    size_t n = 0;
    for (const auto &d : list->dev_timer_list) n += size_t(std::max(d.timer_count, 0));
    return n;
}

void timer_app_hooks_set(timer_app_hooks h) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(h);
}

// Prints opt without whitespace and keeps the text from the first "Sw" up to the next ',' or ']'.
// Example: `["Sw1","Sw2"]` gives `Sw1"`, quote included. The same text is used as the group key
// everywhere. Unlike parse, trailing text is accepted here.
std::string get_timer_node_switch_name(const char *cmd) {
    if (!cmd) return {};
    cjson_ptr j(cJSON_Parse(cmd), cJSON_Delete);
    const cJSON *opt = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "opt") : nullptr;
    std::string text = opt ? print_unformatted(opt) : std::string();
    size_t at = text.find("Sw");
    if (at == std::string::npos) return {};
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.find(']', at);
    std::string name = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A name too long for switch_name, terminator included, is refused as empty, which callers
    // treat as having no switch.
    if (name.size() >= sizeof(timer_multi_node_t{}.switch_name)) {
        TAVO_LOGW("switch name of %zu characters does not fit, refused", name.size());
        return {};
    }
    return name;
}

// Returns -1 when the config or the mid entry is missing, and timer_node_Add refuses a negative
// maximum. A mid entry without a numeric timers_max gets TIMER_APP_DEFAULT_MAX.
int tavo_timer_max_quantity_get(const char *mid) {
    std::shared_ptr<cJSON> cfg = tavo_mid_config_get();
    if (!cfg) {
        TAVO_LOGW("mid config json is NULL");
        return -1;
    }
    const cJSON *item = mid ? cJSON_GetObjectItemCaseSensitive(cfg.get(), mid) : nullptr;
    if (!item) {
        TAVO_LOGW("mid config json haven't mid[%s] key-value", mid ? mid : "(null)");
        return -1;
    }
    const cJSON *max = cJSON_GetObjectItemCaseSensitive(item, "timers_max");
    return cJSON_IsNumber(max) ? max->valueint : TIMER_APP_DEFAULT_MAX;
}

// Returns null for an invalid command or date. next_run is left for timer_node_Add to set.
std::unique_ptr<timer_node_t> timer_node_create(int tid, int pday, int hour, int min, int enable,
                                                const char *action) {
    if (!action_valid(action) || !date_valid(pday, hour, min)) return nullptr;
    auto n = std::make_unique<timer_node_t>();
    n->timer_id = tid;
    n->date_config = {pday, hour, min};
    n->enable = enable;
    command_set(*n, action);
    return n;
}

// Returns -1 for bad parameters or a switch mode that differs from the device's, -2 for an id
// already present, and -3 when full. timers_max is used only when the device is created, and new
// groups inherit the device's maximum. Multi-switch devices are limited per group, the others per
// device.
int timer_node_Add(timer_app_list_t *list, std::unique_ptr<timer_node_t> node, const char *mac,
                   bool isMultiSwitch, int timers_max) {
    if (!list || !node || !mac_fits(mac) || timers_max < 0) {
        TAVO_LOGW("parameter is illegal");
        return -1;
    }
    std::string sw;
    if (isMultiSwitch) {
        sw = get_timer_node_switch_name(node->cmd.c_str());
        if (sw.empty()) {
            TAVO_LOGW("Not include 'Sw'");
            TAVO_LOGW("the node haven't legal switch name in dev timer exist ");
            return -1;
        }
    }
    const char multi = isMultiSwitch ? 1 : 0;
    std::lock_guard lk(list->oper_lock);
    dev_timer_t *dev = device_find(list, mac);
    if (dev) {
        TAVO_LOGI("device timer is exist,mac is %s", mac);
        // A device's switch mode is fixed by its first schedule. Mixing modes is refused.
        if (dev->isMultiSwitchNode != multi) {
            TAVO_LOGW("dev_timer->isMultiSwitchNode is %d,but the parameter is %d",
                      dev->isMultiSwitchNode, multi);
            return -1;
        }
    }
    std::list<timer_node_t> *into = nullptr;
    timer_multi_node_t *group = nullptr;
    if (dev && !multi) {
        if (node_find(dev->node, node->timer_id) != dev->node.end()) {
            TAVO_LOGW("the %s dev %d timer is exist", mac, node->timer_id);
            return -2;
        }
        if (dev->timer_count >= dev->timers_max) {
            TAVO_LOGW("the %s dev timer count is %d", mac, dev->timer_count);
            return -3;
        }
    } else if (dev && (group = group_find(*dev, sw))) {
        if (node_find(group->node, node->timer_id) != group->node.end()) {
            TAVO_LOGW("the %s dev %d timer is exist", mac, node->timer_id);
            return -2;
        }
        if (group->node_count >= group->timers_max) {
            TAVO_LOGW("the %s dev %s timer count is %d", mac, sw.c_str(), group->node_count);
            return -3;
        }
    }
    // a new device or switch group starts empty: only a maximum of 0 leaves no room
    if ((!dev && timers_max == 0) || (dev && multi && !group && dev->timers_max <= 0)) {
        TAVO_LOGW("the %s dev timer count is %d", mac, dev ? dev->timer_count : 0);
        return -3;
    }
    if (!dev) {
        TAVO_LOGI("create new device timer mac is %s", mac);
        dev = &list->dev_timer_list.emplace_back();
        std::snprintf(dev->mac, sizeof dev->mac, "%s", mac);
        dev->timers_max = timers_max;
        dev->isMultiSwitchNode = multi;
        ++list->dev_timer_count;
    }
    if (multi && !group) {
        group = &dev->multi_node.emplace_back();
        std::snprintf(group->switch_name, sizeof group->switch_name, "%s", sw.c_str());
        group->timers_max = dev->timers_max;
    }
    into = multi ? &group->node : &dev->node;
    // The node is moved into a std::list, so the reference n stays valid while next_run is set.
    timer_node_t &n = into->emplace_back(std::move(*node));
    ++dev->timer_count;
    if (group) ++group->node_count;
    // A disabled node keeps next_run 0, and refresh skips every such node.
    if (n.enable == 1)
        next_set(n, tavo_clock_now(), true);
    else
        n.next_run = 0;
    return 0;
}

int timer_node_Modify(timer_app_list_t *list, const char *mac, int tid, int pday, int hour, int min,
                      int enable, const char *action, bool isMultiSwitch) {
    // The action and date are checked before anything changes, so a refused modify leaves the node
    // as it was.
    if (!list || !mac || !action_valid(action) || !date_valid(pday, hour, min)) return -1;
    std::string sw;
    if (isMultiSwitch) {
        sw = get_timer_node_switch_name(action);
        if (sw.empty()) {
            TAVO_LOGW("can't get node switch name,cmd is %s", action);
            return -1;
        }
    }
    std::lock_guard lk(list->oper_lock);
    dev_timer_t *dev = device_find(list, mac);
    std::list<timer_node_t> *l = nullptr;
    // A node is found only when the requested mode matches the device's. In multi-switch mode, the
    // group is the one named by the new action's switch.
    if (dev && !isMultiSwitch && !dev->isMultiSwitchNode) {
        l = &dev->node;
    } else if (dev && isMultiSwitch && dev->isMultiSwitchNode) {
        timer_multi_node_t *g = group_find(*dev, sw);
        if (!g) {
            TAVO_LOGW("haven't multiNode,mac is %s,switch name %s,timer id is %d", mac, sw.c_str(),
                      tid);
            return -1;
        }
        l = &g->node;
    }
    // When l is null, the default iterator is never compared, because !l decides first.
    auto it = l ? node_find(*l, tid) : std::list<timer_node_t>::iterator{};
    if (!l || it == l->end()) {
        TAVO_LOGW("haven't this timer node,mac is %s,timer id is %d", mac, tid);
        return -1;
    }
    // last_run is kept, so next_set cannot schedule the minute that has just run again.
    command_set(*it, action);
    it->date_config = {pday, hour, min};
    it->enable = enable;
    if (enable == 1)
        next_set(*it, tavo_clock_now(), true);
    else
        it->next_run = 0;
    return 0;
}

// An unknown device, or an id that is not found, still returns 0. The device entry stays in the
// list even when it has no schedules left.
int timer_app_delete(timer_app_list_t *list, const char *mac, int tid, bool isMultiSwitch,
                     const char *action) {
    if (!list || !mac) {
        TAVO_LOGW("parameter is illegal");
        return -1;
    }
    std::string sw = isMultiSwitch && action ? get_timer_node_switch_name(action) : std::string();
    std::lock_guard lk(list->oper_lock);
    dev_timer_t *dev = device_find(list, mac);
    if (!dev) {
        TAVO_LOGW("this mac haven't any timer!");
        return 0;
    }
    int removed = 0;
    if (!dev->isMultiSwitchNode) {
        auto it = node_find(dev->node, tid);
        if (it != dev->node.end()) {
            dev->node.erase(it);
            removed = 1;
        }
    } else {
        // Ids are unique per switch: without the switch, an id that several switches use names
        // none of them, and nothing is deleted.
        std::vector<timer_multi_node_t *> holders;
        for (auto &g : dev->multi_node)
            if ((sw.empty() || sw == g.switch_name) && node_find(g.node, tid) != g.node.end())
                holders.push_back(&g);
        // Several matches are possible only when no switch was given, because sw is then empty.
        if (holders.size() > 1) {
            TAVO_LOGW("%s timer %d is on %zu switches and no switch was named: nothing deleted",
                      mac, tid, holders.size());
            return -1;
        }
        for (timer_multi_node_t *g : holders) {
            g->node.erase(node_find(g->node, tid));
            --g->node_count;
            ++removed;
        }
    }
    if (!removed) TAVO_LOGW("this mac haven't this id timer!");
    dev->timer_count -= removed;
    return 0;
}

std::string timer_app_list_get_Timedat(timer_app_list_t *list) {
    if (!list) return {};
    std::lock_guard lk(list->oper_lock);
    return timedat_locked(list);
}

// Clears every schedule of the device but keeps the device entry, then posts the updated Timedat
// after unlocking.
int tavo_timer_app_empty(const char *mac) {
    timer_app_list_t *list = &g_list;
    std::string text;
    bool found = false;
    {
        std::lock_guard lk(list->oper_lock);
        if (dev_timer_t *dev = mac ? device_find(list, mac) : nullptr) {
            dev->node.clear();
            dev->multi_node.clear();
            dev->timer_count = 0;
            found = true;
            text = timedat_locked(list);
        }
    }
    if (!found) {
        TAVO_LOGI("%s devices times clear failed", mac ? mac : "(null)");
        return -1;
    }
    TAVO_LOGI("%s devices times clear successfully", mac);
    if (!text.empty()) post_text(TAVO_EVENT_TIMER_INFO, text);
    return 0;
}

int timer_execute_time_refresh_all(timer_app_list_t *list) {
    if (!list) {
        TAVO_LOGW("list is NULL");
        return -1;
    }
    std::lock_guard lk(list->oper_lock);
    refresh_locked(list, tavo_clock_now());
    return 0;
}

// jump is the wall time elapsed minus the monotonic time elapsed since the last check. Example: 30
// s of monotonic time while the wall clock moves 630 s gives jump 600. The first check after init
// measures nothing.
int timer_node_refresh(timer_app_list_t *list) {
    if (!list) return -1;
    std::vector<due_run> runs;
    std::vector<std::string> notices;
    std::string timedat;
    {
        std::lock_guard lk(list->oper_lock);
        const time_t now = tavo_clock_now();
        const int64_t mono = tavo_clock_mono_ms();
        time_t jump = 0;
        if (list->checked)
            jump = (now - list->last_wall) - time_t((mono - list->last_mono_ms) / 1000);
        list->checked = true;
        list->last_wall = now;
        list->last_mono_ms = mono;
        // After a step back, next runs computed earlier may lie beyond occurrences that are now
        // closer, so all of them are recomputed from the new now.
        if (jump < -TIMER_APP_STEP_TOLERANCE_S) {
            TAVO_LOGW("the clock stepped back %ld s: next runs recomputed", long(-jump));
            refresh_locked(list, now);
        } else if (jump > TIMER_APP_STEP_TOLERANCE_S) {
            TAVO_LOGW("the clock stepped forward %ld s", long(jump));
        }
        // A forward step no larger than TIMER_APP_STEP_MAX_S widens the grace by the step, so runs
        // it skipped over still fire. A larger step gives no extra grace, and those runs are
        // recomputed as missed.
        const time_t extra =
            jump > TIMER_APP_STEP_TOLERANCE_S && jump <= TIMER_APP_STEP_MAX_S ? jump : 0;
        for_each_node(list, [&](dev_timer_t &dev, timer_node_t &n) {
            if (n.enable != 1 || n.next_run == 0 || n.next_run > now) return;
            // A run too late for the grace, or one already made, is not sent; only its next run is
            // computed.
            if (!within_grace(n, now, extra) || n.next_run == n.last_run) {
                TAVO_LOGW("%s timer %d missed its run by %ld s: next run recomputed", dev.mac,
                          n.timer_id, long(now - n.next_run));
                next_set(n, now, true);
                return;
            }
            runs.push_back({dev.mac, n.cmd, n.timer_id, n.next_run});
            // last_run is set before next_set, so the exclusive search never returns this minute.
            n.last_run = n.next_run;
            // A one-time schedule disables itself after its run and is announced with an
            // UpdateTiming notice.
            if (n.date_config.pday == SINGLE) {
                n.enable = 0;
                n.next_run = 0;
                notices.push_back(update_notice(dev.mac, n));
            } else {
                next_set(n, now, false);
                const struct tm &x = n.date_active_next;
                TAVO_LOGI("will execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d", x.tm_year + 1900,
                          x.tm_mon + 1, x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec, x.tm_wday);
            }
        });
        // A Timedat is built only when something ran, and it is posted after the commands.
        if (!runs.empty()) timedat = timedat_locked(list);
    }
    // Several runs are due at once only after the clock stepped forward: they go in the order
    // they were due, so the device ends in the state of the latest one, not of the last listed.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const due_run &a, const due_run &b) { return a.due < b.due; });
    // Commands are sent without oper_lock held, and their results are not checked.
    for (const auto &r : runs) timer_node_operate(r.mac, r.cmd, r.tid);
    for (const auto &n : notices) post_text(TAVO_EVENT_TIMER_BROADCAST, n);
    if (!timedat.empty()) post_text(TAVO_EVENT_TIMER_INFO, timedat);
    // Returns the number of commands sent this check.
    return int(runs.size());
}

// ---------------------------------------------------------------- restore

int timer_app_restore_add(const tavo_subdev_ptr &dev, int tid, int pday, int hour, int min,
                          int enable, const char *action, bool central_control) {
    // central_control selects multi-switch mode. The device's mid, read under its lock, decides
    // the maximum number of schedules.
    if (!dev) return -1;
    std::string mid;
    {
        std::lock_guard lk(dev->mtx);
        mid.assign(dev->mid, strnlen(dev->mid, sizeof dev->mid));
    }
    auto node = timer_node_create(tid, pday, hour, min, enable, action);
    if (!node) return -1;
    return timer_node_Add(&g_list, std::move(node), dev->mac, central_control,
                          tavo_timer_max_quantity_get(mid.c_str()));
}

// Reads the stored event for topic "TimerInfo/<host mac>" and uses only its first entry, which
// must be a Timedat addressed to this host. Items with missing fields or unknown devices are
// skipped. The return value is the result of the last add attempted, 0 when there was none, so an
// earlier failure does not show.
int env_select_timerList_handle() {
    const char *home = product_get_mac_str();
    const std::string topic = std::string("TimerInfo/") + (home ? home : "");
    tavo_cjson_ptr arr = tavo_event_select(topic.c_str());
    const cJSON *first = arr ? cJSON_GetArrayItem(arr.get(), 0) : nullptr;
    if (!first) {
        TAVO_LOGW("msg_arr_json json is null!");
        return -1;
    }
    if (!cJSON_GetObjectItemCaseSensitive(first, "topic")) {
        TAVO_LOGW("topic json is null");
        return -1;
    }
    if (!cJSON_GetObjectItemCaseSensitive(first, "payload")) {
        TAVO_LOGW("payload_json is null");
        return -1;
    }
    tavo_event_stored_t st;
    if (tavo_event_stored_read(first, topic.c_str(), &st) != 0 || !st.plaintext) {
        TAVO_LOGW("mac_json or sub_json or plaintext_json or mid is null!");
        return -1;
    }
    if (!home || st.mac != home) {
        TAVO_LOGW("the target isn't this machine!");
        return -1;
    }
    const cJSON *jt = cJSON_GetObjectItemCaseSensitive(st.plaintext.get(), "t");
    if (!cJSON_IsString(jt)) {
        TAVO_LOGW("jt is null!");
        return -1;
    }
    if (std::strcmp(jt->valuestring, "Timedat") != 0) {
        TAVO_LOGW("t isn't Timedat!");
        return -1;
    }
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(st.plaintext.get(), "list");
    if (!cJSON_IsArray(items)) {
        TAVO_LOGW("jinfolist is null ");
        return -1;
    }
    int ret = 0;
    const cJSON *item;
    cJSON_ArrayForEach(item, items) {
        auto num = [item](const char *k) {
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(item, k);
            return cJSON_IsNumber(v) ? v : nullptr;
        };
        const cJSON *mac = cJSON_GetObjectItemCaseSensitive(item, "mac");
        const cJSON *act = cJSON_GetObjectItemCaseSensitive(item, "action");
        const cJSON *id = num("timeid"), *mday = num("mday"), *hour = num("hour"),
                    *min = num("min"), *en = num("enable");
        if (!cJSON_IsString(mac) || !act || !id || !mday || !hour || !min || !en) {
            TAVO_LOGW("mac or timeid or action or mday or hour or min or enable is NULL ");
            continue;
        }
        tavo_subdev_ptr dev = product_get_subdev_form_host(mac->valuestring);
        if (!dev) {
            TAVO_LOGW("the target devicer isn't exist,can not add the timer");
            continue;
        }
        bool cc;
        {
            std::lock_guard lk(dev->mtx);
            cc = dev->dev_type == DEV_TYPE_CENTCTRL;
        }
        // A string action is used as is; any other JSON value is printed.
        std::string action = cJSON_IsString(act) ? act->valuestring : print_unformatted(act);
        ret = timer_app_restore_add(dev, id->valueint, mday->valueint, hour->valueint,
                                    min->valueint, en->valueint, action.c_str(), cc);
        if (ret != 0) TAVO_LOGW("%s add %d timer failed ", mac->valuestring, id->valueint);
    }
    return ret;
}

// ---------------------------------------------------------------- checking thread

namespace {

// pending counts timer ticks, and the loop resets it to 0, so ticks missed during a slow refresh
// merge into one. restored makes the restore run at most once per start.
struct checker {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    bool stop = false;
    bool restored = false;
    int timer_id = -1;
    std::thread thread;
};
checker g_checker;

void checker_loop() {
    for (;;) {
        {
            std::unique_lock lk(g_checker.mu);
            g_checker.cv.wait(lk, [] { return g_checker.stop || g_checker.pending > 0; });
            if (g_checker.stop) return;
            g_checker.pending = 0;
        }
        // restored is used only by this thread after its start; server_timer_app resets it before
        // the thread begins.
        if (!g_checker.restored) {
            g_checker.restored = true;
            // The restore runs only on an empty list, so schedules already added are not read
            // again.
            if (timer_app_count(&g_list) == 0) env_select_timerList_handle();
        }
        timer_node_refresh(&g_list);
    }
}

}  // namespace

// Does nothing while the thread exists. The list is reset before the thread starts, and the
// wake-up timer is created only after the thread has started.
int server_timer_app() {
    std::lock_guard lk(g_checker.mu);
    if (g_checker.thread.joinable()) return 0;
    timer_app_list_init(&g_list);
    g_checker.stop = false;
    g_checker.pending = 0;
    g_checker.restored = false;
    if (tavo_thread_start(g_checker.thread, "tavo_timer_app", checker_loop) != 0) {
        TAVO_LOGW("%s thread is fail!", "tavo_timer_app");
        return -1;
    }
    g_checker.timer_id = tavo_timer_create(
        "timer_app_check",
        [] {
            {
                std::lock_guard l(g_checker.mu);
                ++g_checker.pending;
            }
            g_checker.cv.notify_one();
        },
        TIMER_APP_PERIOD_MS, TAVO_TIMER_PERIODIC);
    if (g_checker.timer_id < 0) TAVO_LOGW("timer_app_check timer create failed");
    TAVO_LOGI("%s thread is success!", "tavo_timer_app");
    return 0;
}

// Deleting the timer first stops new ticks. The thread is moved out under mu, then notified and
// joined after mu is released, so the loop can take mu and see stop.
void server_timer_app_stop() {
    std::thread t;
    {
        std::lock_guard lk(g_checker.mu);
        g_checker.stop = true;
        if (g_checker.timer_id >= 0) tavo_timer_delete(&g_checker.timer_id);
        t = std::move(g_checker.thread);
    }
    g_checker.cv.notify_all();
    if (t.joinable()) t.join();
}
