// Scene create/delete and the execution check with their answers from the local broker, switch
// bind/unbind with the collected answers, the up-down flag and the scene-tag extras.
//
// The scene request id and the bind state are read by the broker's callback threads while the
// request task runs the commands: both live under g_scene_mu.
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "bus/tavo_event.h"
#include "bus/tavo_event_pub.h"
#include "command/tavo_handle_list.h"
#include "command/tavo_list_internal.h"
#include "link/tavo_cloud.h"
#include "mqtt/local_mqtt_event.h"

using namespace tavo_handle_detail;
namespace ld = tavo::list_detail;

namespace {

// Bound of the collected bind answers of one bind exchange.
constexpr int kBindAnswersMax = 256;

// Relays the app's scene create and delete requests to the local event bus and turns the broker's
// answers into a "sceneSingleSetRes" result for the app. It also forwards execution checks, fans
// switch bind/unbind items out to per-device topics and gathers their answers, sends up-down flags
// to listed sub-devices, and builds the scene-tag extras that list offline devices. The request
// handlers keep the current scene id, the bind exchange and the last up-down id in one
// scene_state. The answer callbacks compare against those ids under g_scene_mu. An answer topic is
// subscribed on first use; if that fails, its flag is cleared so a later request retries.
struct scene_state {
    std::string scene_req_id;  // the last scene create/delete "requestId"
    bool create_sub = false, delete_sub = false, check_sub = false;
    // switch bind
    std::string bind_req_id, bind_end_id;
    int bind_wait = 0;
    cjson_ptr bind_answers{nullptr, cJSON_Delete};
    // up-down flag
    std::string updown_req_id;
};
std::mutex g_scene_mu;
scene_state g_scene;

// A request id as text: a JSON text as it is, a number printed; empty for anything else.
std::string id_text(const cJSON *item) {
    // A JSON text is returned as it stands. A number is printed by cJSON, so an id sent as 17
    // becomes "17" and compares equal to a text "17" later. Any other kind gives an empty id,
    // which the callers refuse or never match.
    if (const char *s = text_of(item)) return s;
    if (cJSON_IsNumber(item)) return print_unformatted(item);
    return {};
}

// A sub-device MAC that may name a topic level: 12 to 16 hexadecimal digits.
bool mac_like(const char *s) {
    // A null pointer counts as length 0 and fails the length check. A 12-digit hex text passes.
    // Anything holding '/', '+' or '#' fails, so the MAC stays one topic level when it is joined
    // into "scene/<type>/<mac>".
    const size_t n = s ? strlen(s) : 0;
    if (n < 12 || n > 16) return false;
    for (size_t k = 0; k < n; ++k)
        if (!isxdigit(static_cast<unsigned char>(s[k]))) return false;
    return true;
}

// The operations a switch-bind item may name; each is a topic level "scene/<type>/<mac>".
bool bind_type_ok(const char *type) {
    // Only these two exact words pass, so a topic built from them can only start with
    // "scene/bind/" or "scene/unbind/".
    return strcmp(type, "bind") == 0 || strcmp(type, "unbind") == 0;
}

// Used as the sender id of each switch-bind and up-down envelope.
std::string host_mac() {
    return safe(product_get_host_mac_str());
}

// Subscribes once to a scene answer topic; `started` is the flag of that topic.
void subscribe_once(bool scene_state::*started, const char *topic,
                    int (*handler)(const char *, const char *)) {
    {
        // The flag is set under the lock before the subscription, so two request threads racing
        // here make at most one subscription call. The broker call itself runs after the lock is
        // released.
        std::lock_guard lk(g_scene_mu);
        if (g_scene.*started) return;
        g_scene.*started = true;
    }
    // The hooks may leave scene_subscribe unset. In that case the flag is cleared again so a later
    // request tries once more.
    auto fn = ld::hooks().scene_subscribe;
    if (!fn) {
        ld::absent("scene answer subscription");
        std::lock_guard lk(g_scene_mu);
        g_scene.*started = false;
        return;
    }
    // The lambda adapts the handler and drops its int result. A nonzero return from the
    // subscription clears the flag, so the next request retries the subscription.
    if (fn(topic, [handler](const char *t, const char *text) { handler(t, text); }) != 0) {
        TAVO_LOGW("subscription to %s failed", topic);
        std::lock_guard lk(g_scene_mu);
        g_scene.*started = false;
    }
}

// An answer envelope decrypted with the default key: its inner document. Null (W line) when
// malformed.
cjson_ptr open_answer(const char *evt_data) {
    // Every failure returns this same empty pointer. The callers treat null as "ignore this
    // answer" and return -1, so the app hears nothing for an unreadable answer.
    cjson_ptr none(nullptr, cJSON_Delete);
    if (!evt_data) {
        TAVO_LOGW("evt_data is NULL");
        return none;
    }
    cjson_ptr evt(cJSON_Parse(evt_data), cJSON_Delete);
    if (!evt) {
        TAVO_LOGW("evt_json is NULL");
        return none;
    }
    // Decryption is attempted only when "pack" is text and "i" is present.
    if (!text_of(member(evt.get(), "pack")) || !member(evt.get(), "i")) {
        TAVO_LOGW("pack_json or i_json is null");
        return none;
    }
    // The product's default key is used when it is set and non-empty; otherwise
    // TAVO_EVENT_DEFAULT_KEY is used.
    const char *d = product_get_default_key();
    tavo_cjson_ptr inner =
        local_mqtt_get_pack_str(evt_data, d && *d ? d : TAVO_EVENT_DEFAULT_KEY, 0);
    if (!inner) {
        TAVO_LOGW("payload_json_s is NULL");
        return none;
    }
    // release() hands the decrypted tree to a pointer that frees it with cJSON_Delete, the one
    // type the callers use.
    return cjson_ptr(inner.release(), cJSON_Delete);
}

// The scene result to the app: to its file channel when that waits, and over its link.
void scene_result_deliver(const cJSON *result) {
    // The result goes out two ways. The scene_reply hook gets the text when it is set, even when
    // the app record is missing or the text is too long. After that, the app record's buffer is
    // filled and sent over UDP.
    const std::string text = print_unformatted(result);
    auto h = ld::hooks();
    if (h.scene_reply) h.scene_reply(text);
    tavo_subdev_ptr app = product_get_subdev_form_host(TAVO_APP_MAC);
    // The strcmp refuses a lookup that returned a record under some other MAC.
    if (!app || strcmp(app->mac, TAVO_APP_MAC) != 0) {
        TAVO_LOGW("no app record, scene result kept for the file channel only");
        return;
    }
    // The text must be shorter than TAVO_SUBDEV_DATA_SIZE so at least one NUL byte remains. For
    // example, a size of 512 would take at most 511 bytes of text.
    if (text.size() >= TAVO_SUBDEV_DATA_SIZE) {
        TAVO_LOGW("scene result of %zu bytes does not fit the app's buffer", text.size());
        return;
    }
    {
        std::lock_guard lk(app->mtx);
        // The buffer is zero-filled to full size before the copy. The text therefore ends in NUL,
        // and no tail of an earlier, longer answer survives.
        app->data.assign(TAVO_SUBDEV_DATA_SIZE, '\0');
        memcpy(app->data.data(), text.data(), text.size());
    }
    // A failed send is only logged; the hook copy above has already gone out.
    if (tavo_send_packet_to("sceneSingleSetRes", SOCKET_CONNECT_TYPE_UDP, app) != 0)
        TAVO_LOGW("tavo_send_packet 'sceneSingleSetRes' is fail!");
}

// The common part of the create and delete answers: the plaintext of an answer to the home
// host with its "reqId" and "r", or null.
const cJSON *answer_plaintext(const cJSON *inner) {
    const cJSON *plain = member(inner, "plaintext");
    const char *mac = text_of(member(inner, "mac"));
    if (!plain || !mac) {
        TAVO_LOGW("plaintext_json or mac_json is NULL");
        return nullptr;
    }
    // An answer addressed to any MAC other than the home host's is dropped.
    if (ld::home_mac() != mac) {
        TAVO_LOGW("target device isn't host!!");
        return nullptr;
    }
    // Only the presence of reqId and r is checked here. Their values are compared by
    // scene_create_resp and scene_delete_resp.
    if (!member(plain, "reqId")) {
        TAVO_LOGW("reqId_json is null!!");
        return nullptr;
    }
    if (!member(plain, "r")) {
        TAVO_LOGW("r_plain_json is null!!");
        return nullptr;
    }
    return plain;
}

// Copies the stored id under the lock, because the request task may replace it while a broker
// thread handles an answer.
std::string kept_scene_id() {
    std::lock_guard lk(g_scene_mu);
    return g_scene.scene_req_id;
}

// r must be a number equal to 200. A text "200" fails.
bool r_is_200(const cJSON *plain) {
    const cJSON *r = member(plain, "r");
    return cJSON_IsNumber(r) && r->valuedouble == 200;
}

}  // namespace

// Every field returns to its default: ids, bind state, the collected answers (freed by their
// deleter) and the three subscription flags. With the flags false, the next request subscribes
// again.
void tavo::list_detail::scene_reset() {
    std::lock_guard lk(g_scene_mu);
    g_scene = scene_state{};
}

// ---------------------------------------------------------------- scene create / delete

int request_handle_sceneSinglepush(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    // A request from any sender other than the app is ignored with 0, so no error answer goes back
    // to it.
    if (!ld::from_app(dev)) return 0;
    const cJSON *scene = member(root, "scene"), *oper = member(root, "oper"),
                *type = member(root, "type"), *req = member(root, "requestId");
    if (!scene || !oper || !type || !req) {
        TAVO_LOGW("@@@@@j_sceneList or j_oper or j_type  or j_requestId is NULL");
        return -1;
    }
    TAVO_LOGI("@@@@@Host has accept sceneSinglepush from mini program");
    // The "sceneSinglepushRes" reply only says the request was queued. The scene's own result
    // comes later, through scene_create_resp or scene_delete_resp.
    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "t", "sceneSinglepushRes");
    const std::string id = id_text(req);
    // An id that is empty (missing, or neither text nor number) or longer than
    // TAVO_SCENE_REQID_MAX gets an answer with res 406 rather than a silent drop.
    if (id.empty() || id.size() > TAVO_SCENE_REQID_MAX) {
        TAVO_LOGW("requestId of %zu characters refused (1..%zu)", id.size(), TAVO_SCENE_REQID_MAX);
        cJSON_AddNumberToObject(reply.get(), "res", 406);
        return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
    }
    // ty is the type's value when whole_in accepts it for 0..1, and -1 otherwise. For example,
    // type 0 picks the ".../interactive" topic and type 1 the ".../scene" topic.
    const int ty = whole_in(type, 0, 1) ? type->valueint : -1;
    const char *topic;
    auto payload = new_object();
    cJSON_AddStringToObject(payload.get(), "reqId", id.c_str());
    bool create;
    // oper 0 creates, carrying a deep copy of "scene" as data. oper 1 deletes by the "sceneid"
    // number. Any other oper is refused with -1 and no reply.
    if (whole_in(oper, 0, 0)) {
        create = true;
        if (ty < 0) {
            TAVO_LOGW("scene_type is error");
            return -1;
        }
        topic = ty == 0 ? "scene/create/interactive" : "scene/create/scene";
        cJSON_AddItemToObject(payload.get(), "data", cJSON_Duplicate(scene, 1));
    } else if (whole_in(oper, 1, 1)) {
        create = false;
        const cJSON *sid = member(root, "sceneid");
        // sceneid must pass whole_in for the 32-bit int range before valueint is read.
        if (!whole_in(sid, -2147483648.0, 2147483647.0)) {
            TAVO_LOGW("sceneid is null");
            return -1;
        }
        if (ty < 0) {
            TAVO_LOGW("scene_type is error");
            return -1;
        }
        topic = ty == 0 ? "scene/delete/interactive" : "scene/delete/scene";
        cJSON_AddNumberToObject(payload.get(), "sceneId", sid->valueint);
    } else {
        TAVO_LOGW("oper value is error");
        return -1;
    }
    {
        std::lock_guard lk(g_scene_mu);
        // The id is stored before publishing, because the answer callback compares against it. A
        // newer request overwrites it. An answer to the older request then fails the comparison
        // and is reported as res 500, carrying the newer id.
        g_scene.scene_req_id = id;
    }
    // The payload is wrapped twice: first with the home MAC and mid, then into an event frame for
    // the chosen topic.
    auto pl = event_msg_payload_aseemble(ld::home_mac().c_str(), "", product_get_mid_str(),
                                         payload.get());
    auto frame =
        pl ? event_msg_send_aseemble(0, topic, pl.get(), "host", "data", false) : tavo_cjson_ptr();
    if (!frame) {
        TAVO_LOGW("scene event is not built");
        return -1;
    }
    const std::string text = print_unformatted(frame.get());
    TAVO_LOGI("@@@event_cjson is %s:[%d]", text.c_str(), int(text.size()));
    auto h = ld::hooks();
    if (!h.bus_publish) {
        ld::absent("event bus publication");
        return -1;
    }
    // Subscribed before the request leaves: the first answer can come back at once.
    if (create)
        subscribe_once(&scene_state::create_sub, "scene/create/resp", scene_create_resp);
    else
        subscribe_once(&scene_state::delete_sub, "scene/delete/resp", scene_delete_resp);
    // On a queueing failure the handler returns -1 without a reply. The id stays stored and the
    // answer subscription stays in place.
    if (h.bus_publish(text) != 0) {
        TAVO_LOGW("scene event not queued");
        return -1;
    }
    cJSON_AddNumberToObject(reply.get(), "res", 200);
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM);
}

// Callback for "scene/create/resp". It opens the envelope and requires the home host as target.
// The app gets res 200 with the new sceneid and lumasetId only when the answer's reqId equals the
// stored scene id and r is 200. Otherwise it gets res 500 with both ids -1. The stored id, not the
// answer's, is sent back as requestId.
int scene_create_resp(const char *, const char *evt_data) {
    TAVO_LOGI("@@@recv data: %s", evt_data ? evt_data : "");
    cjson_ptr inner = open_answer(evt_data);
    if (!inner) return -1;
    const cJSON *plain = answer_plaintext(inner.get());
    if (!plain) return -1;
    const std::string kept = kept_scene_id();
    const std::string req = id_text(member(plain, "reqId"));
    const cJSON *lumaset = member(plain, "lumasetId");
    if (!lumaset) TAVO_LOGW("lumasetld_json is null!!");
    auto res = new_object();
    cJSON_AddStringToObject(res.get(), "t", "sceneSingleSetRes");
    cJSON_AddNumberToObject(res.get(), "oper", 0);
    // An empty stored id never matches, so an answer arriving after scene_reset is reported as
    // 500.
    if (!kept.empty() && req == kept && r_is_200(plain)) {
        const cJSON *sid = member(plain, "sceneId");
        if (!cJSON_IsNumber(sid)) TAVO_LOGW("r=200,but sceneId_json is null");
        // A 200 answer without a numeric sceneId is still reported as 200, with sceneid -1.
        cJSON_AddNumberToObject(res.get(), "sceneid", cJSON_IsNumber(sid) ? sid->valuedouble : -1);
        cJSON_AddNumberToObject(res.get(), "res", 200);
        cJSON_AddNumberToObject(res.get(), "lumasetId",
                                cJSON_IsNumber(lumaset) ? lumaset->valuedouble : -1);
    } else {
        TAVO_LOGW("scene/create/resp data is error , reqId:[%s]", req.c_str());
        cJSON_AddNumberToObject(res.get(), "sceneid", -1);
        cJSON_AddNumberToObject(res.get(), "res", 500);
        cJSON_AddNumberToObject(res.get(), "lumasetId", -1);
    }
    cJSON_AddStringToObject(res.get(), "requestId", kept.c_str());
    scene_result_deliver(res.get());
    return 0;
}

// Callback for "scene/delete/resp". Unlike create, an answer without any sceneId member is dropped
// with -1 and the app hears nothing. A present but non-numeric sceneId is reported as 500. The
// result always carries lumasetId -1.
int scene_delete_resp(const char *, const char *evt_data) {
    TAVO_LOGI("@@@recv data: %s", evt_data ? evt_data : "");
    cjson_ptr inner = open_answer(evt_data);
    if (!inner) return -1;
    const cJSON *plain = answer_plaintext(inner.get());
    if (!plain) return -1;
    const cJSON *sid = member(plain, "sceneId");
    if (!sid) {
        TAVO_LOGW("sceneId_json is null!!");
        return -1;
    }
    const std::string kept = kept_scene_id();
    const std::string req = id_text(member(plain, "reqId"));
    // All four conditions must hold for res 200. A mismatched reqId, an r other than 200 or a
    // non-numeric sceneId each give 500 with sceneid -1.
    const bool ok = !kept.empty() && req == kept && r_is_200(plain) && cJSON_IsNumber(sid);
    if (!ok)
        TAVO_LOGW("scene/create/resp data is error , reqId:[%s] and sceneId:[%d]", req.c_str(),
                  cJSON_IsNumber(sid) ? sid->valueint : -1);
    auto res = new_object();
    cJSON_AddStringToObject(res.get(), "t", "sceneSingleSetRes");
    cJSON_AddNumberToObject(res.get(), "oper", 1);
    cJSON_AddNumberToObject(res.get(), "sceneid", ok ? sid->valuedouble : -1);
    // A delete that did not happen is not reported as done.
    cJSON_AddNumberToObject(res.get(), "res", ok ? 200 : 500);
    cJSON_AddNumberToObject(res.get(), "lumasetId", -1);
    cJSON_AddStringToObject(res.get(), "requestId", kept.c_str());
    scene_result_deliver(res.get());
    return 0;
}

// Any sender other than the app record, or no sender, gets -1. The result is sent from the app
// record's buffer that scene_result_deliver filled.
int tavo_send_sceneSingleSetRes(request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(data);
    if (!dev || !is_app_mac(dev->mac)) return -1;
    TAVO_LOGI("send scene reps packets@@@@");
    // The result waits in the app record's answer buffer, as the app's other answers do.
    return tavo_send_miniAppRsp(data, dev);
}

// ---------------------------------------------------------------- execution check

int request_handle_CheckSceneExe(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    // The answer topic is subscribed before the sender check, so even a request from a non-app
    // sender sets up the subscription.
    subscribe_once(&scene_state::check_sub, "scene/checkExe/resp", scene_checkExe_resp);
    if (!ld::from_app(dev)) return 0;
    const cJSON *req = member(root, "reqId"), *sid = member(root, "sceneId");
    if (!req || !sid) {
        TAVO_LOGW("json_reqid or json_sceneid is null");
        return -1;
    }
    // reqId and sceneId are deep-copied as they came, whatever their JSON type.
    auto o = new_object();
    cJSON_AddItemToObject(o.get(), "reqId", cJSON_Duplicate(req, 1));
    cJSON_AddItemToObject(o.get(), "sceneId", cJSON_Duplicate(sid, 1));
    auto fn = ld::hooks().plaintext_publish;
    if (!fn) {
        ld::absent("event bus publication");
        return -1;
    }
    // The hook's result becomes the handler's result. The app's answer comes later, through
    // scene_checkExe_resp.
    return fn("scene/checkExe", print_unformatted(o.get()));
}

// Callback for "scene/checkExe/resp". Unlike the create and delete answers, it neither checks the
// target MAC nor compares reqId with a stored id. It copies reqId, sceneId and canExe into
// "CheckSceneExeRes" and sends that to the app record through app_retry_send.
int scene_checkExe_resp(const char *, const char *evt_data) {
    TAVO_LOGI("@@@recv data: %s", evt_data ? evt_data : "");
    cjson_ptr inner = open_answer(evt_data);
    if (!inner) return -1;
    const cJSON *plain = member(inner.get(), "plaintext");
    const cJSON *req = member(plain, "reqId"), *sid = member(plain, "sceneId"),
                *can = member(plain, "canExe");
    if (!req || !sid || !can) {
        TAVO_LOGW("reqId_json or sceneid or canExe is null!!");
        return -1;
    }
    auto res = new_object();
    cJSON_AddStringToObject(res.get(), "t", "CheckSceneExeRes");
    cJSON_AddItemToObject(res.get(), "reqId", cJSON_Duplicate(req, 1));
    cJSON_AddItemToObject(res.get(), "sceneId", cJSON_Duplicate(sid, 1));
    cJSON_AddItemToObject(res.get(), "canExe", cJSON_Duplicate(can, 1));
    TAVO_LOGI("CheckSceneExeRes is %s", print_unformatted(res.get()).c_str());
    tavo_subdev_ptr app = product_get_subdev_form_host(TAVO_APP_MAC);
    return ld::app_retry_send(app.get(), res.get(), "CheckSceneExeRes send failed");
}

// ---------------------------------------------------------------- switch bind

namespace {

// The bind result {"t":"switchBindRes","requestId":..,"bindRes":[...]} on the event bus.
int bind_result_publish(const std::string &req_id, cjson_ptr answers) {
    // Takes ownership of answers. A null list is published as an empty bindRes array.
    auto res = new_object();
    cJSON_AddStringToObject(res.get(), "t", "switchBindRes");
    cJSON_AddStringToObject(res.get(), "requestId", req_id.c_str());
    cJSON_AddItemToObject(res.get(), "bindRes", answers ? answers.release() : cJSON_CreateArray());
    auto fn = ld::hooks().switch_bind_publish;
    // Without the hook, the built result is freed along with res and -1 is returned.
    if (!fn) {
        ld::absent("switch bind publication");
        return -1;
    }
    return fn(res.get());
}

// Shared by the bind and unbind answer handlers; `bind` only picks the log text. Each answer with
// a readable reqId is collected. The answer whose reqId equals the end id set by
// request_handle_switchBindPush closes the exchange and publishes the whole list under the push's
// requestId. For example, items x, y, z give end id z, and answers y, x, z publish [y, x, z] when
// z arrives.
int bind_answer(const cJSON *doc, bool bind) {
    const cJSON *plain = doc ? member(doc, "plaintext") : nullptr;
    if (!plain) {
        TAVO_LOGW(bind ? "bindresp plaintext_json is null" : "unbindresp plaintext_json is null");
        return -1;
    }
    const std::string req = id_text(member(plain, "reqId"));
    if (req.empty()) {
        TAVO_LOGW(bind ? "bindresp reqid_json is NULL" : "unbindresp reqid_json is NULL");
        return -1;
    }
    std::string kept;
    cjson_ptr done(nullptr, cJSON_Delete);
    {
        std::lock_guard lk(g_scene_mu);
        // The array is created on the first answer after a push, because the push reset it.
        if (!g_scene.bind_answers) g_scene.bind_answers.reset(cJSON_CreateArray());
        // Past kBindAnswersMax (256) entries, further answers are logged and not stored. The end
        // answer still closes the exchange.
        if (cJSON_GetArraySize(g_scene.bind_answers.get()) >= kBindAnswersMax)
            TAVO_LOGW("bind answers beyond %d dropped: reqId %s", kBindAnswersMax, req.c_str());
        else
            cJSON_AddItemToArray(g_scene.bind_answers.get(), cJSON_Duplicate(plain, 1));
        // The list is moved out under the lock and published after the lock is released, so the
        // publish hook runs without holding g_scene_mu.
        if (!g_scene.bind_end_id.empty() && req == g_scene.bind_end_id) {
            kept = g_scene.bind_req_id;
            done = std::move(g_scene.bind_answers);
            // The exchange is over: the same request again is a new one, not a duplicate.
            g_scene.bind_end_id.clear();
            g_scene.bind_wait = 0;
        }
    }
    // Any answer other than the end one returns 0 and leaves the result pending.
    if (!done) return 0;
    return bind_result_publish(kept, std::move(done));
}

}  // namespace

// Bind and unbind answers feed the same collected list, so a mixed push gets one bindRes holding
// both.
int magic_bind_resp_payload_handle(const cJSON *doc) {
    return bind_answer(doc, true);
}

int magic_unbind_resp_payload_handle(const cJSON *doc) {
    return bind_answer(doc, false);
}

// Publishes each config item to "scene/<type>/<subMac>" on the local broker. With isWaitReq 0, the
// per-item codes are published at once as switchBindRes: 200 sent, 406 refused item, 500 envelope
// or publish failure, 503 no broker hook. With any other value, the result waits for the devices'
// answers, which bind_answer collects until the end id arrives. The sender is not checked.
int request_handle_switchBindPush(cJSON *root, request_data_t *data, tavo_subdev_list *) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const cJSON *type = member(root, "type"), *config = member(root, "config"),
                *req = member(root, "requestId"), *wait = member(root, "isWaitReq");
    // The top-level type is only checked for presence. Each item's own "type" is what picks the
    // topic.
    if (!type || !cJSON_IsArray(config) || !req || !cJSON_IsNumber(wait)) {
        TAVO_LOGW("type  or config or json_reqId or  json_reqflag of switchbindpush is null");
        return -1;
    }
    const std::string id = id_text(req);
    const int wait_flag = wait->valueint;
    // The end id is the last item's "reqId", known before anything is published: an answer
    // may come back before the last item has left.
    std::string end_id;
    const cJSON *item;
    // The last item that carries a reqId sets the end id; items without one leave the earlier
    // value. For example, reqIds x, (none), y give y. A config with no reqIds gives an empty end
    // id, which never closes an exchange.
    cJSON_ArrayForEach(item, config) {
        if (const cJSON *item_req = member(item, "reqId")) end_id = id_text(item_req);
    }
    {
        std::lock_guard lk(g_scene_mu);
        // A waiting push with the same id as the exchange still waiting is refused. bind_answer
        // sets bind_wait back to 0 when an exchange ends, so the same id is accepted again after
        // that.
        if (wait_flag == 1 && g_scene.bind_wait == 1 && id == g_scene.bind_req_id) {
            TAVO_LOGW("json_reqId is same");
            return -1;
        }
        // Any other push replaces the exchange: answers collected so far are dropped, and the new
        // id and end id take over.
        g_scene.bind_wait = wait_flag;
        if (g_scene.bind_answers) TAVO_LOGW("zzzzzzzzzzzzzzzzzzzzzzz");
        g_scene.bind_answers.reset();
        g_scene.bind_req_id = id;
        g_scene.bind_end_id = end_id;
    }
    TAVO_LOGI("bind_end_reqid is %s", end_id.c_str());
    // This check runs after the state is replaced, so even an empty push cancels a pending
    // exchange.
    if (cJSON_GetArraySize(config) <= 0) {
        TAVO_LOGW("json_config format is error");
        return -1;
    }
    auto h = ld::hooks();
    // The host MAC (envelope sender) and the home MAC are read once for all items.
    const std::string cid = host_mac(), home = ld::home_mac();
    cjson_ptr results(cJSON_CreateArray(), cJSON_Delete);
    cJSON_ArrayForEach(item, config) {
        const char *op = text_of(member(item, "type"));
        const cJSON *item_req = member(item, "reqId");
        const char *sub = text_of(member(item, "subMac"));
        // An item whose type is not text ends the push with -1. Items before it have already been
        // published, and no result is published.
        if (!op) {
            TAVO_LOGW("type valuestring of switchbindpush is failed format");
            return -1;
        }
        int r = 200;
        // Both checks keep op and subMac to fixed, single topic levels before they are joined. A
        // refused item is not published but is still reported as 406.
        if (!bind_type_ok(op) || !mac_like(sub)) {
            TAVO_LOGW("switch bind item refused: operation '%.16s' or sub-device '%.20s'", op,
                      sub ? sub : "");
            r = 406;
        } else {
            const std::string env = event_msg_package_aseemble(cid.c_str(), 0, home.c_str(), 0,
                                                               print_unformatted(item).c_str());
            const std::string topic = std::string("scene/") + op + "/" + sub;
            if (env.empty()) {
                TAVO_LOGW("switch bind/unbind is error,event_cjson is null");
                r = 500;
            } else if (!h.mqtt_publish) {
                ld::absent("local broker publication");
                r = 503;
            } else if (h.mqtt_publish(topic, env) != 0) {
                r = 500;
            } else {
                TAVO_LOGI("@@@switch bind event pulish %s ---> %s ", env.c_str(), topic.c_str());
            }
        }
        // Only the non-waiting mode builds the code list. An item without reqId is left out of it.
        if (wait_flag == 0) {
            if (item_req) {
                cJSON *o = cJSON_CreateObject();
                cJSON_AddItemToObject(o, "reqId", cJSON_Duplicate(item_req, 1));
                cJSON_AddNumberToObject(o, "r", r);
                cJSON_AddItemToArray(results.get(), o);
            } else {
                TAVO_LOGW("json_config_reqid is null or isWaitReq is not 0");
            }
        }
    }
    // The publish result is not returned; the handler reports 0 once every item has gone through
    // the loop.
    if (wait_flag == 0) bind_result_publish(id, std::move(results));
    return 0;
}

// ---------------------------------------------------------------- up-down flag

int request_handle_updownFlag(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    // Only the app may send this; any other sender gets -1 and no answer.
    if (!ld::from_app(dev)) return -1;
    const cJSON *req = member(root, "requestId");
    if (!req) {
        TAVO_LOGW("updown flag reqid is NULL");
        return -1;
    }
    const std::string id = id_text(req);
    // An empty or overlong id gets an "updownFlagRes" with r 406.
    if (id.empty() || id.size() > TAVO_UPDOWN_REQID_MAX) {
        TAVO_LOGW("updown reqid of %zu characters refused (1..%zu)", id.size(),
                  TAVO_UPDOWN_REQID_MAX);
        auto err = new_object();
        cJSON_AddStringToObject(err.get(), "t", "updownFlagRes");
        cJSON_AddNumberToObject(err.get(), "r", 406);
        return request_reply_json(data, err.get(), AES_KEY_TYPE_RANDOM);
    }
    {
        std::lock_guard lk(g_scene_mu);
        // A request that repeats the last accepted id is dropped without an answer, so a resent
        // packet does not reach the devices twice.
        if (id == g_scene.updown_req_id) {
            TAVO_LOGW("updown info  reqid is same");
            return -1;
        }
    }
    const cJSON *config = member(root, "config");
    if (!cJSON_IsArray(config) || cJSON_GetArraySize(config) <= 0) {
        TAVO_LOGW("config parameter is null or empty");
        return -1;
    }
    {
        std::lock_guard lk(g_scene_mu);
        // The id is recorded only after config is found valid, so a malformed request does not
        // block a corrected resend with the same id.
        g_scene.updown_req_id = id;
    }
    TAVO_LOGI("set_num is %d", cJSON_GetArraySize(config));
    auto h = ld::hooks();
    const std::string cid = host_mac(), home = ld::home_mac();
    auto res = new_object();
    cJSON_AddStringToObject(res.get(), "t", "updownFlagRes");
    // Here "r" is an array with one entry per item that has a text "sub". Items without one are
    // skipped and get no entry.
    cJSON *arr = cJSON_AddArrayToObject(res.get(), "r");
    const cJSON *item;
    cJSON_ArrayForEach(item, config) {
        const std::string text = print_unformatted(item);
        TAVO_LOGI("bl updown info is %s", text.c_str());
        const char *sub = text_of(member(item, "sub"));
        if (!sub) {
            TAVO_LOGW("updown sub is null");
            continue;
        }
        int r = 200;
        tavo_subdev_ptr d = product_get_subdev_form_host(sub);
        // The device must be in the list under exactly that MAC and pass event_topic_mac_ok for
        // the "/jsonRequest" prefix. Otherwise it gets r 404 and nothing is published.
        if (!d || strcmp(d->mac, sub) != 0 || !event_topic_mac_ok(sub, "/jsonRequest")) {
            TAVO_LOGW("updown device %.20s is not in the list", sub);
            r = 404;
        } else {
            const std::string env =
                event_msg_package_aseemble(cid.c_str(), 0, sub, 0, text.c_str());
            // For example, home MAC H and sub S give "/jsonRequest/H/S".
            const std::string topic = "/jsonRequest/" + home + "/" + sub;
            // An empty envelope, a missing broker hook and a failed publish all report 500.
            if (env.empty() || !h.mqtt_publish || h.mqtt_publish(topic, env) != 0) {
                if (!h.mqtt_publish) ld::absent("local broker publication");
                r = 500;
            } else {
                TAVO_LOGI("publish package:%s -->%s", env.c_str(), topic.c_str());
            }
        }
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "mac", sub);
        cJSON_AddNumberToObject(o, "r", r);
        if (const cJSON *ir = member(item, "reqId"))
            cJSON_AddItemToObject(o, "reqId", cJSON_Duplicate(ir, 1));
        cJSON_AddItemToArray(arr, o);
    }
    TAVO_LOGI("updwownFlagRes is %s", print_unformatted(res.get()).c_str());
    // The whole list goes back to the sending app through app_retry_send.
    return ld::app_retry_send(dev, res.get(), "updwownRes reply send failed");
}

// ---------------------------------------------------------------- scene-tag extras

cJSON *tavo_sceneTag_extras_res(const char *text) {
    // Needs a JSON object whose "opt" and "p" arrays have equal length. It returns a new
    // {"dev":1,"offline":[...]} object when some opt item is the text "SceneTag", and null
    // otherwise or on any malformed input. The caller owns the returned object.
    if (!text) {
        TAVO_LOGW("src is NULL!");
        return nullptr;
    }
    cjson_ptr src(cJSON_Parse(text), cJSON_Delete);
    if (!cJSON_IsObject(src.get())) {
        TAVO_LOGW("src isn't cJSON_Object!");
        return nullptr;
    }
    const cJSON *opt = member(src.get(), "opt"), *p = member(src.get(), "p");
    if (!opt || !p) {
        TAVO_LOGW("json_opt or json_p is NULL!");
        return nullptr;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        TAVO_LOGW("json_opt or json_p isn't ARRAY!");
        return nullptr;
    }
    if (cJSON_GetArraySize(opt) != cJSON_GetArraySize(p)) {
        TAVO_LOGW("array error!");
        return nullptr;
    }
    bool tagged = false;
    const cJSON *o;
    // Only the opt texts are inspected; p only has to match opt in count.
    cJSON_ArrayForEach(o, opt) {
        if (text_of(o) && strcmp(o->valuestring, "SceneTag") == 0) tagged = true;
    }
    if (!tagged) return nullptr;
    cJSON *extras = cJSON_CreateObject();
    cJSON *offline = cJSON_CreateArray();
    if (!extras || !offline) {
        TAVO_LOGW("json_extras or json_offline create failed!");
        cJSON_Delete(extras);
        cJSON_Delete(offline);
        return nullptr;
    }
    const std::string home = ld::home_mac();
    // Each record's type and online flag are read under that record's own mutex, one record at a
    // time, from a snapshot of the device list.
    for (const auto &rec : product_devlist_snapshot()) {
        dev_type_t type;
        uint8_t online;
        {
            std::lock_guard lk(rec->mtx);
            type = rec->dev_type;
            online = rec->online;
        }
        // Online records, the app, untyped records, the host and mini-program records never appear
        // in the list.
        if (online || is_app_mac(rec->mac) || type == DEV_TYPE_NONE || type == DEV_TYPE_HOST ||
            type == DEV_TYPE_MINIPRO)
            continue;
        // UDP, power-gateway, gateway and Wi-Fi devices are listed by bare MAC. Every other
        // offline kind is listed as "<mac>@<home MAC>".
        const bool plain = type == DEV_TYPE_UDP || type == DEV_TYPE_PWRGATEWAY ||
                           type == DEV_TYPE_GATEWAY || type == DEV_TYPE_WIFI;
        const std::string entry =
            plain ? std::string(rec->mac) : std::string(rec->mac) + "@" + home;
        cJSON_AddItemToArray(offline, cJSON_CreateString(entry.c_str()));
    }
    cJSON_AddNumberToObject(extras, "dev", 1);
    cJSON_AddItemToObject(extras, "offline", offline);
    return extras;
}
