/*
 * Routes incoming requests by their "t" name through a fixed command table. Each command carries
 * the senders it admits and the highest key type it accepts. Send-only requests are matched by
 * name against a separate table of builders. request_handle either calls a builder or parses the
 * JSON and hands it to request_handle_parsed, which checks sender and key before calling the
 * handler. Entries start with a built-in function or null and are filled by name through the
 * register functions. Because the slots are atomic, registration can run alongside dispatch. The
 * file also holds small helpers shared by the handlers: event posting, reset sending and cJSON
 * object creation.
 */
#include "command/tavo_handle.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "command/tavo_handle_internal.h"
#include "core/tavo_event_loop.h"
#include "core/tavo_log.h"

namespace {

// ---------------------------------------------------------------- tables

using sender_mask = uint16_t;
// One bit per sender value in a 16-bit mask, so sender values must stay below 16 to be
// distinguishable.
constexpr sender_mask bit(tavo_sender_t s) {
    return sender_mask(1u << s);
}
constexpr sender_mask L = bit(TAVO_SENDER_LOCAL), C = bit(TAVO_SENDER_CLOUD),
                      A = bit(TAVO_SENDER_APP), K = bit(TAVO_SENDER_CONTROLLER),
                      V = bit(TAVO_SENDER_DEVICE), D = bit(TAVO_SENDER_DEFAULT_KEY),
                      B = bit(TAVO_SENDER_BLE);
// The app, controllers and devices.
constexpr sender_mask kBound = A | K | V;  // LAN peers under their own key
constexpr sender_mask kLan = kBound | D;

// key_level is the highest aes key type accepted; dispatch refuses a larger or negative key type.
struct handle_slot {
    const char *name;
    uint8_t key_level;
    // Who may send it. Plaintext from outside the appliance is in no set; the default key lets
    // anyone on the LAN in, so it opens only what binding and device reports need; the app's
    // configuration and the cloud's room table come from them alone; the commands of the BLE
    // configuration application hand out keys and come over BLE only.
    sender_mask senders;
    std::atomic<request_handle_fn> handler;
};

struct send_slot {
    const char *name;
    std::atomic<request_send_fn> builder;
};

// Positions and key levels are part of the protocol; handlers of other modules join by name.
handle_slot s_handles_list[TAVO_HANDLES_SLOTS] = {
    {"UBind", 1, kLan | C, request_handle_UBind},
    {"status", 0, kBound | C, nullptr},
    {"binStatus", 2, L | K | V | D, nullptr},
    {"dat", 2, L | K | V | D, nullptr},
    {"connect", 2, L | kBound, request_handle_connect},
    {"cmd", 2, L | kBound | C, nullptr},
    {"jsonCmd", 2, L | kBound | C, nullptr},
    {"hb", 1, kLan, request_handle_hb},
    {"Utm", 0, kBound | C, request_handle_Utm},
    {"ret", 0, kBound | C, request_handle_ret},
    {"res", 0, kBound | C, request_handle_res},
    {"upgrade", 2, A | C, request_handle_upgrade},
    {"jsonStatus", 0, kBound | C, nullptr},
    {"configStatus", 0, A, request_handle_configStatus},
    {"AddTiming", 2, L | kBound | C, nullptr},
    {"DeleteTiming", 2, L | kBound | C, nullptr},
    {"UpdateTiming", 2, L | kBound | C, nullptr},
    {"upRoomInfo", 2, C, nullptr},
    {"checksub", 2, L | kBound | C, nullptr},
    {"devListPush", 0, A, nullptr},
    {"roomListPush", 0, A, nullptr},
    {"DevOnlineRes", 0, A, nullptr},
    {"DevOnlineDone", 0, A, nullptr},
    {"CheckResRes", 0, A, nullptr},
    {"CheckResDone", 0, A, nullptr},
    {"binSubStatus", 1, K | V | D, nullptr},
    {"binSubEvent", 1, K | V | D, nullptr},
    {"syncPersistent", 0, A, nullptr},
    {"devListPushRes", 0, A, nullptr},
    {"485Configure", 0, A, nullptr},
    {"sceneSinglepush", 0, A, nullptr},
    {"switchBindPush", 2, L | kBound | C, nullptr},
    {"CheckSceneExe", 0, A, nullptr},
    {"updownFlag", 0, A, nullptr},
    {"getLoginInfo", 0, kBound | C, request_handle_getLoginInfo},
    {"subDev", 0, kBound | C, nullptr},
    {"statusCheckRes", 0, K | V, nullptr},
    {"bind", 2, B, request_bind_handle},
    {"subBDev", 2, B, request_subBDev_handle},
    {"GnetDev", 2, B, request_GnetDev_handle},
    {"bleCheck", 2, B, request_bleCheck_handle},
    {"homeBind", 2, B, request_homeBind_handle},
};

// Ends with a null name, which stops each scan of this table.
send_slot s_send_handles_list[] = {
    {"scan", nullptr},
    {"binCmd", nullptr},
    {"jsonStatus", nullptr},
    {"syncDev", nullptr},
    {"miniAppRes", tavo_send_miniAppRsp},
    {"binStatus", nullptr},
    {"upDevList", nullptr},
    {"jsonStatus_mqtt", nullptr},
    {"mulcastTst", nullptr},
    {"syncDone", nullptr},
    {"sceneSingleSetRes", nullptr},
    {"soLoadState", tavo_send_soLoadState},
    {"bleinfo", tavo_send_bleinfo},
    {nullptr, nullptr},
};

// Case-insensitive match requiring equal lengths; comparing exactly n bytes works because the
// string_view is not null-terminated.
bool iequals(std::string_view a, const char *b) {
    size_t n = strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

namespace tavo_handle_detail {

tavo_handle_hooks hooks() {
    return tavo_handle_hooks_get();
}

// The string's ownership passes to the event only when sending succeeds; on failure the unique_ptr
// frees it. A null mac gives a null context.
void post_event(uint32_t event, std::unique_ptr<std::string> mac) {
    void *ctx = mac.get();
    if (tavo_event_loop_send(event, ctx) != 0) {
        TAVO_LOGW("tavo_event_loop_send %u is fail!", event);
        return;
    }
    (void)mac.release();  // the event handler deletes it
}

void send_reset(tavo_subdev_list *dev, const char *mac) {
    if (auto fn = hooks().reset_command_send)
        fn(dev);
    else
        TAVO_LOGW("no device control: reset command for '%s' not sent", mac);
}

// Allocation failure is reported through TAVO_NO_MEM; the result owns the object and frees it with
// cJSON_Delete.
cjson_ptr new_object() {
    cJSON *o = cJSON_CreateObject();
    if (!o) TAVO_NO_MEM(sizeof(cJSON));
    return cjson_ptr(o, cJSON_Delete);
}

}  // namespace tavo_handle_detail

using namespace tavo_handle_detail;

// ---------------------------------------------------------------- dispatch

int request_handle(request_data_t *request_data, aes_key_t aes_keytype,
                   tavo_subdev_list *dev_list) {
    TAVO_CHECK_ARG(request_data);
    request_data_t *data = request_data;
    data->rsp_size = 0;  // a refused request leaves no answer behind

    if (data->data_type == DATA_TYPE_ONLY_SEND) {
        if (!data->req_data) return -1;
        // strnlen bounds the name by req_size, so a name not terminated inside the buffer is not
        // read past it. The first match decides; a slot without a builder gives -1.
        std::string_view name(data->req_data, strnlen(data->req_data, data->req_size));
        for (const auto &slot : s_send_handles_list) {
            if (!slot.name) break;
            if (!iequals(name, slot.name)) continue;
            request_send_fn fn = slot.builder.load();
            return fn ? fn(data, dev_list) : -1;
        }
        return -1;
    }
    if (data->data_type != DATA_TYPE_NEED_PARSE) {
        TAVO_LOGW("request_data.data_type is error! type -> %d", static_cast<int>(data->data_type));
        return -1;
    }

    // Parsing is bounded by req_size rather than by a terminator.
    cjson_ptr root(data->req_data ? cJSON_ParseWithLength(data->req_data, data->req_size) : nullptr,
                   cJSON_Delete);
    if (!root) {
        TAVO_LOGW("packet is err!");
        return -1;
    }
    return request_handle_parsed(data, root.get(), aes_keytype, dev_list);
}

int request_handle_parsed(request_data_t *request_data, cJSON *root, aes_key_t aes_keytype,
                          tavo_subdev_list *dev_list) {
    TAVO_CHECK_ARG(request_data);
    request_data_t *data = request_data;
    // Other data types go back through request_handle. That either uses a builder or refuses the
    // request, so the two functions do not call each other in a loop.
    if (data->data_type != DATA_TYPE_NEED_PARSE) return request_handle(data, aes_keytype, dev_list);
    data->rsp_size = 0;
    if (!root) {
        TAVO_LOGW("packet is err!");
        return -1;
    }
    const char *t = text_of(member(root, "t"));
    if (!t) {
        TAVO_LOGW("packet have not 't' key! string -> %.*s", static_cast<int>(data->req_size),
                  data->req_data ? data->req_data : "");
        return -1;
    }
    // Slots after the listed entries are value-initialized with a null name, which ends the scan.
    // Names match without regard to case, and the first match decides.
    for (auto &slot : s_handles_list) {
        if (!slot.name) break;
        if (strcasecmp(slot.name, t) != 0) continue;
        // Only slots that admit BLE alone check the transport here. Example: an in-process "bind"
        // over a non-BLE connection is refused, while "UBind" from in-process is admitted.
        if (data->sender == TAVO_SENDER_UNSET) {
            // in-process callers: only the BLE configuration commands keep their transport
            if (slot.senders == B && data->conn_type != SOCKET_CONNECT_TYPE_BLE) {
                TAVO_LOGW("'%s' is only accepted over BLE, refused (transport %d)", slot.name,
                          static_cast<int>(data->conn_type));
                return -1;
            }
        } else if (!(slot.senders & bit(data->sender))) {
            TAVO_LOGW("'%s' from %s is not accepted, refused", slot.name,
                      tavo_sender_name(data->sender));
            return -1;
        }
        // Example: "hb" has key level 1, so key type 2 is refused there, while "cmd" at level 2
        // accepts 0, 1 and 2.
        const int key = static_cast<int>(aes_keytype);
        if (key < 0 || key > slot.key_level) {
            TAVO_LOGD("'%s' is not accepted under key type %d", slot.name, key);
            return -1;
        }
        request_handle_fn fn = slot.handler.load();
        return fn ? fn(root, data, dev_list) : -1;
    }
    return -1;
}

// Applies the same sender test as dispatch, without the key check. An unknown name or a sender of
// TAVO_SENDER_COUNT or above gives false.
bool request_sender_admitted(const char *t, tavo_sender_t sender) {
    if (!t || sender >= TAVO_SENDER_COUNT) return false;
    for (const auto &slot : s_handles_list) {
        if (!slot.name) break;
        if (strcasecmp(slot.name, t) == 0) return (slot.senders & bit(sender)) != 0;
    }
    return false;
}

// The name is matched case-sensitively, unlike dispatch, and an existing handler is replaced. A
// name missing from the table is refused with -1.
int request_handle_register(const char *name, request_handle_fn handler) {
    TAVO_CHECK_ARG(name);
    TAVO_CHECK_ARG(handler);
    for (auto &slot : s_handles_list) {
        if (!slot.name) break;
        if (strcmp(slot.name, name) == 0) {
            slot.handler.store(handler);
            return 0;
        }
    }
    TAVO_LOGW("'%s' is not a command of the table", name);
    return -1;
}

// Same rules as request_handle_register, applied to the send-builder table.
int request_send_register(const char *name, request_send_fn builder) {
    TAVO_CHECK_ARG(name);
    TAVO_CHECK_ARG(builder);
    for (auto &slot : s_send_handles_list) {
        if (!slot.name) break;
        if (strcmp(slot.name, name) == 0) {
            slot.builder.store(builder);
            return 0;
        }
    }
    TAVO_LOGW("'%s' is not a send builder of the table", name);
    return -1;
}
