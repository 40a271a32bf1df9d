/*
 * Handles the timing commands: "t" picks add, update or delete, "mac" and "timeid" are checked,
 * the device record is found and its type and mid are copied under its lock, and the matching
 * schedule-service hook gets a tavo_timing_req. The hook's result becomes an answer code, which is
 * sent to the sender as "tres". A success is also rebroadcast and followed by the whole schedule
 * list. Each use works on a copy of the hooks, so no hook runs with g_mu held.
 */
#include "command/tavo_handle_timing.h"

#include <mutex>

#include "bus/tavo_event.h"
#include "bus/tavo_event_pub.h"
#include "command/tavo_handle_internal.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "link/tavo_cloud.h"

using namespace tavo_handle_detail;

namespace {

std::mutex g_mu;
tavo_timing_hooks g_hooks;

// Returns a copy, so a concurrent setter cannot swap the functions while a caller runs them
// unlocked.
tavo_timing_hooks timing_hooks() {
    std::lock_guard lk(g_mu);
    return g_hooks;
}

enum class timing_op { add, update, remove };

// A topic level: non-empty, no separator or wildcard.
bool level_ok(const std::string &s) {
    // Also caps a level at 16 characters, which bounds the answer topic at 9 + 16 + 1 + 16 = 42
    // characters.
    return !s.empty() && s.size() <= 16 && s.find_first_of("/+#") == std::string::npos;
}

// A null sender yields an empty level, so nothing is sent and -1 comes back, as it does when the
// envelope cannot be built.
int tres_send(const tavo_subdev_list *sender, int r, int timeid, const char *mac) {
    const std::string home = safe(product_get_mac_str());
    const std::string from = sender ? std::string(sender->mac) : std::string();
    if (!level_ok(home) || !level_ok(from)) {
        TAVO_LOGW("tres has no usable topic (home \"%s\", sender \"%s\"), not sent", home.c_str(),
                  from.c_str());
        return -1;
    }
    cjson_ptr obj = new_object();
    cJSON_AddStringToObject(obj.get(), "t", "tres");
    cJSON_AddNumberToObject(obj.get(), "r", r);
    cJSON_AddNumberToObject(obj.get(), "timeid", timeid);
    cJSON_AddStringToObject(obj.get(), "mac", mac);
    tavo_cjson_ptr payload = event_msg_payload_aseemble(home.c_str(), "", "", obj.get());
    std::string pack =
        payload ? event_msg_package_aseemble(safe(product_get_host_mac_str()).c_str(), 0, "", 0,
                                             print_unformatted(payload.get()).c_str())
                : std::string();
    if (pack.empty()) {
        TAVO_LOGW("tres envelope not built");
        return -1;
    }
    TAVO_LOGI("TimerRsp pack is %s", pack.c_str());
    const std::string topic = "TimerRsp/" + home + "/" + from;
    // A set answer_send hook takes the topic and text in place of the bus socket.
    if (auto fn = timing_hooks().answer_send) return fn(topic, pack);
    dev_socket_t sock;
    sock.type = SOCKET_CONNECT_TYPE_UDS;
    std::snprintf(sock.topic, sizeof sock.topic, "%s", topic.c_str());
    return event_answer_send(pack.data(), pack.size(), sock);
}

// Maps a hook result to the answer code. 0 gives 200 for every operation. Update and delete map
// any failure to 500. Add maps -1 to 500, -2 to 501 and anything else, e.g. -3, to 503.
int code_of(timing_op op, int result) {
    if (result == 0) return 200;
    if (op != timing_op::add || result == -1) return 500;
    return result == -2 ? 501 : 503;
}

// The schedule fields of an add or update into `req`; false (W line) when one is missing or out
// of range.
bool schedule_fields(const cJSON *root, tavo_timing_req &req) {
    const cJSON *mday = member(root, "mday"), *hour = member(root, "hour"),
                *min = member(root, "min"), *action = member(root, "action"),
                *enable = member(root, "enable");
    if (!mday || !hour || !min || !action || !enable) {
        TAVO_LOGW("json_mday json_hour json_min json_action json_enable is null");
        return false;
    }
    if (!whole_in(mday, 0, 127) || !whole_in(hour, 0, 23) || !whole_in(min, 0, 59) ||
        !whole_in(enable, 0, 1)) {
        TAVO_LOGW("mday, hour, min or enable out of range");
        return false;
    }
    req.mday = mday->valueint;
    req.hour = hour->valueint;
    req.min = min->valueint;
    req.enable = enable->valueint;
    // A text action must be one object and nothing after it; what is kept is that object
    // printed again, never the peer's text.
    const std::string text =
        cJSON_IsString(action) ? action->valuestring : print_unformatted(action);
    // Termination is required, so a text such as {"t":1} x with trailing text fails, and an array
    // or number fails the object test. A non-text action is printed first and goes through the
    // same check.
    cjson_ptr parsed(cJSON_ParseWithOpts(text.c_str(), nullptr, 1), cJSON_Delete);
    if (!cJSON_IsObject(parsed.get())) {
        TAVO_LOGW("json_action is not a command object");
        return false;
    }
    req.action = print_unformatted(parsed.get());
    return true;
}

}  // namespace

void tavo_timing_hooks_set(tavo_timing_hooks hooks) {
    std::lock_guard lk(g_mu);
    g_hooks = std::move(hooks);
}

// Edits in place under g_mu, so `edit` must not call timing_hooks() or either setter: std::mutex
// is not recursive.
void tavo_timing_hooks_update(const std::function<void(tavo_timing_hooks &)> &edit) {
    std::lock_guard lk(g_mu);
    edit(g_hooks);
}

// Returns -1, with no answer, only for an unknown "t" or an unusable "mac" or "timeid". Every
// other packet returns 0 after the answer, whatever its code.
int request_handle_timing(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    const char *t = text_of(member(root, "t"));
    timing_op op;
    if (t && std::strcmp(t, "AddTiming") == 0) {
        op = timing_op::add;
    } else if (t && std::strcmp(t, "UpdateTiming") == 0) {
        op = timing_op::update;
    } else if (t && std::strcmp(t, "DeleteTiming") == 0) {
        op = timing_op::remove;
    } else {
        TAVO_LOGW("t is illegel,%s", t ? t : "(null)");
        return -1;
    }
    const char *mac = text_of(member(root, "mac"));
    const cJSON *tid = member(root, "timeid");
    if (!mac || !whole_in(tid, INT32_MIN, INT32_MAX)) {
        TAVO_LOGW("json_mac or json_tid is null");
        return -1;
    }
    tavo_timing_req req;
    req.mac = mac;
    req.timeid = tid->valueint;
    // 500 stands until a hook answers, so an unknown device, an absent service or bad schedule
    // fields still get an answer carrying 500.
    int r = 500;
    // A mac too long to fit the record's mac field with its terminator is treated as an unknown
    // device, and no lookup is made.
    tavo_subdev_ptr target = std::strlen(mac) < sizeof(tavo_subdev_fields{}.mac)
                                 ? product_get_subdev_form_host(mac)
                                 : nullptr;
    if (!target) {
        TAVO_LOGW("subdev is not exist");
    } else {
        req.mac = target->mac;
        {
            std::lock_guard lk(target->mtx);
            req.central_control = target->dev_type == DEV_TYPE_CENTCTRL;
            req.mid = text_get(target->mid);
        }
        const tavo_timing_hooks h = timing_hooks();
        if (op == timing_op::remove) {
            // A delete's action is optional and is taken as given, without the object check that
            // add and update apply.
            if (const cJSON *a = member(root, "action"))
                req.action = cJSON_IsString(a) ? a->valuestring : print_unformatted(a);
            if (h.remove)
                r = code_of(op, h.remove(req));
            else
                TAVO_LOGI("schedule service not present");
        } else if (schedule_fields(root, req)) {
            const auto &fn = op == timing_op::add ? h.add : h.modify;
            if (fn)
                r = code_of(op, fn(req));
            else
                TAVO_LOGI("schedule service not present");
        }
    }
    // Answers with the packet's mac, not the record's, and ignores whether the send worked.
    tres_send(dev, r, req.timeid, mac);
    if (r == 200) {
        // The raw request text is rebroadcast. The list event follows only when the schedule
        // service returns a non-empty list.
        post_event(TAVO_EVENT_TIMER_BROADCAST,
                   std::make_unique<std::string>(data->req_data, data->req_size));
        std::string all = timing_hooks().timedat ? timing_hooks().timedat() : std::string();
        if (!all.empty()) post_event(TAVO_EVENT_TIMER_INFO, std::make_unique<std::string>(all));
    }
    return 0;
}

// Keeps registering after a failure, so one refused name still leaves the other two in the table,
// and the result is -1.
int tavo_handle_timing_init() {
    int r = 0;
    for (const char *name : {"AddTiming", "UpdateTiming", "DeleteTiming"})
        if (request_handle_register(name, request_handle_timing) != 0) r = -1;
    return r;
}
