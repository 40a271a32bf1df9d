#include "mqtt/mqtt_main.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "mqtt/dispatch.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kParamsPath = "/data/homeassistant/data/tavo_params.json";
constexpr const char *kParamsName = "tavo_params.json";
constexpr const char *kDefaultUser = "test";
constexpr const char *kDefaultPassword = "123456";
constexpr size_t kUserMax = 19;
constexpr size_t kPasswordMax = 63;
constexpr size_t kRandomKeyLen = 16;
constexpr int kStartTriesMax = 19;

// One publisher of the pool. Every topic belongs to exactly one publisher, so its messages
// leave in queue order; each publisher sends status messages only when its control queue is
// empty.
struct pub_worker {
    int number = 0;
    std::string clientid;
    MQTTAsync handle = nullptr;
    // 0 while a connection attempt runs, 1 connected, -1 failed.
    std::atomic<int> connect_state{0};
    std::atomic<bool> flag_connect_local_fail{true};
    std::atomic<bool> flag_local_conlost{false};
    std::atomic<int> refusals{0};
    // control messages are the urgent class, status messages the normal one
    mqtt_prio_list<local_mqtt_pub_msg> queue;
    size_t last_len = SIZE_MAX;
};

struct mqtt_state {
    std::once_flag once;
    std::string random_key;
    // The broker's user and password, read again from the parameter file before every connect:
    // a factory reset gives the broker a new password while the clients run.
    std::mutex creds_mu;
    std::string user, password;
    std::array<pub_worker, LOCAL_MQTT_PUB_POOL_SIZE> workers;
};

// Lives for the whole process: the pool threads never end and must not see it destroyed.
mqtt_state &state() {
    static mqtt_state *s = new mqtt_state;
    return *s;
}

// Counts a refusal of the credentials; W line on the first of a run.
void refusal_note(std::atomic<int> &refusals, const std::string &clientid, int code) {
    if (!local_mqtt_refused(code)) {
        refusals = 0;
        return;
    }
    if (refusals++ == 0)
        TAVO_LOGW(
            "[LOCAL]:broker refuses the credentials of %s (rc %d): check mqttUser/mqttPsw, "
            "retrying less often",
            clientid.c_str(), code);
}

void pub_on_connect(void *ctx, MQTTAsync_successData *) {
    auto *w = static_cast<pub_worker *>(ctx);
    w->refusals = 0;
    w->flag_connect_local_fail = false;
    w->flag_local_conlost = false;
    w->connect_state = 1;
}

void pub_on_connect_failure(void *ctx, MQTTAsync_failureData *resp) {
    auto *w = static_cast<pub_worker *>(ctx);
    TAVO_LOGW("[LOCAL]:%s connect failed,rc : %d", w->clientid.c_str(), resp ? resp->code : 0);
    refusal_note(w->refusals, w->clientid, resp ? resp->code : 0);
    w->flag_connect_local_fail = true;
    w->connect_state = -1;
}

void pub_on_conlost(void *ctx, char *cause) {
    auto *w = static_cast<pub_worker *>(ctx);
    w->flag_local_conlost = true;
    TAVO_LOGW("[LOCAL]:%s connection lost, cause: %s", w->clientid.c_str(),
              cause ? cause : "unknown");
}

void pub_on_reconnected(void *ctx, char *) {
    auto *w = static_cast<pub_worker *>(ctx);
    w->flag_local_conlost = false;
    w->flag_connect_local_fail = false;
}

void pub_destroy(pub_worker &w) {
    if (!w.handle) return;
    if (MQTTAsync_isConnected(w.handle)) {
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.timeout = 1000;
        MQTTAsync_disconnect(w.handle, &d);
    }
    MQTTAsync_destroy(&w.handle);
    w.handle = nullptr;
}

// Returns once the worker holds a connected client.
void pub_connect(pub_worker &w) {
    int start_tries = 0;
    int failures = 0;
    for (;;) {
        pub_destroy(w);
        w.flag_connect_local_fail = true;
        w.handle = local_mqtt_client_create(w.clientid);
        if (w.handle) {
            MQTTAsync_setConnectionLostCallback(w.handle, &w, pub_on_conlost);
            MQTTAsync_setConnected(w.handle, &w, pub_on_reconnected);
            MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
            local_mqtt_connect_options(opts, 30);
            opts.onSuccess = pub_on_connect;
            opts.onFailure = pub_on_connect_failure;
            opts.context = &w;
            w.connect_state = 0;
            TAVO_LOGW("[LOCAL]:MQTT Connecting --> %s", w.clientid.c_str());
            int rc = MQTTAsync_connect(w.handle, &opts);
            if (rc != MQTTASYNC_SUCCESS) {
                TAVO_LOGW("[LOCAL]:%s failed to start connect, rc %d", w.clientid.c_str(), rc);
                ++start_tries;
                if (start_tries >= kStartTriesMax) start_tries = 1;
                std::this_thread::sleep_for(std::chrono::seconds(3 * (start_tries + 1)));
                continue;
            }
            start_tries = 0;
            // Outcome of this attempt: the connect time-out plus a margin bounds the wait.
            for (int i = 0; i < 350 && w.connect_state == 0; ++i)
                std::this_thread::sleep_for(100ms);
            if (w.connect_state == 1 && !w.flag_connect_local_fail) return;
        }
        // A broker that is down: try again, a little slower each time; one that refuses the
        // credentials will not change its mind soon.
        failures = failures < 5 ? failures + 1 : 5;
        if (w.refusals > 0)
            std::this_thread::sleep_for(local_mqtt_refusal_wait(w.refusals));
        else
            std::this_thread::sleep_for(std::chrono::seconds(failures));
    }
}

// Sends one message and waits up to 3 s for its completion (for QoS 2, the broker's PUBCOMP).
// 0 or -1.
int pub_send(pub_worker &w, const local_mqtt_pub_msg &m) {
    mqtt_send_op op(m.payload, LOCAL_MQTT_QOS, m.retain ? 1 : 0);
    int rc = MQTTAsync_sendMessage(w.handle, m.topic.c_str(), &op.msg, &op.opts);
    if (rc != MQTTASYNC_SUCCESS) {
        op.refused();
        TAVO_LOGW("MQTTAsync_sendMessage failed,rc : %d", rc);
        return -1;
    }
    // The library's own completion wait polls in 100-ms steps; the callbacks answer at once.
    int state = op.waiter->wait(3000ms);
    if (state != 1) {
        TAVO_LOGW("MQTTAsync_waitForCompletion failed,rc :%d",
                  state == 0 ? MQTTASYNC_FAILURE : op.waiter->code);
        return -1;
    }
    return 0;
}

void pub_thread(pub_worker &w) {
    TAVO_LOGI("pool clientid is %s", w.clientid.c_str());
    for (;;) {
        pub_connect(w);
        for (;;) {
            w.queue.wait_nonempty();
            bool control = w.queue.next_is_urgent();
            if (!MQTTAsync_isConnected(w.handle)) {
                if (control)
                    TAVO_LOGW("[LOCAL]:mqttPub client is not connected -->%s", w.clientid.c_str());
                else
                    TAVO_LOGW("[LOCAL]:mqtt client is not connected-->%s", w.clientid.c_str());
                break;
            }
            auto m = w.queue.pop_front();
            if (!m) continue;
            if (control)
                TAVO_LOGI("[%s]publish remaining ctrl node is %d --> [%s]%s", w.clientid.c_str(),
                          static_cast<int>(w.queue.urgent_size()), m->topic.c_str(),
                          local_mqtt_log_text(m->payload).c_str());
            else
                TAVO_LOGI("[%s]publish remaining status node is %d --> [%s]", w.clientid.c_str(),
                          static_cast<int>(w.queue.normal_size()), m->topic.c_str());
            // The broker's peers read back-to-back messages of the same size as repeats.
            if (m->payload.size() == w.last_len) std::this_thread::sleep_for(50ms);
            w.last_len = m->payload.size();
            if (pub_send(w, *m) != 0) {
                if (MQTTAsync_isConnected(w.handle))
                    TAVO_LOGW("[LOCAL]:mqtt client is connected-->%s", w.clientid.c_str());
                w.flag_connect_local_fail = true;
                break;  // the message is dropped; the next pass reconnects
            }
            std::this_thread::sleep_for(1ms);
        }
    }
}

// ---- subscriber links

// Context of one subscribe request; freed by whichever response callback runs.
struct sub_request {
    std::shared_ptr<mqtt_op_waiter> waiter;  // empty for resubscriptions nobody waits for
    local_mqtt_link *link = nullptr;
    std::vector<std::string> topics;
};

void sub_request_finish(sub_request *r, int result) {
    if (r->waiter) r->waiter->finish(result, 0);
    delete r;
}

void link_sub_success(void *ctx, MQTTAsync_successData *resp) {
    auto *r = static_cast<sub_request *>(ctx);
    // 0x80 in the granted list: the broker refused that filter (access control). The others
    // stand; retrying would not change the broker's mind.
    for (size_t i = 0; resp && i < r->topics.size(); ++i) {
        int granted =
            r->topics.size() == 1 ? resp->alt.qos : (resp->alt.qosList ? resp->alt.qosList[i] : 0);
        if (granted == 0x80)
            TAVO_LOGW("[%s] subscription of %s refused by the broker", r->link->clientid.c_str(),
                      r->topics[i].c_str());
    }
    sub_request_finish(r, 1);
}

void link_sub_failure(void *ctx, MQTTAsync_failureData *resp) {
    auto *r = static_cast<sub_request *>(ctx);
    TAVO_LOGW("[%s] subscribe failed,rc : %d", r->link->clientid.c_str(), resp ? resp->code : 0);
    sub_request_finish(r, -1);
}

// Issues one subscribe request; the request owns `r` once this returns 0.
int link_sub_issue(local_mqtt_link &l, sub_request *r) {
    std::vector<char *> names;
    std::vector<int> qos(r->topics.size(), LOCAL_MQTT_QOS);
    for (auto &t : r->topics) names.push_back(const_cast<char *>(t.c_str()));
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = link_sub_success;
    opts.onFailure = link_sub_failure;
    opts.context = r;
    int rc = MQTTAsync_subscribeMany(l.handle, static_cast<int>(names.size()), names.data(),
                                     qos.data(), &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        delete r;
        return -1;
    }
    return 0;
}

void link_on_connect(void *ctx, MQTTAsync_successData *) {
    auto *l = static_cast<local_mqtt_link *>(ctx);
    l->flag_connect_local_fail = false;
    l->flag_local_conlost = false;
    l->refusals = 0;
    // Filters registered before the connection came up (see local_sub_topic_2).
    auto *r = new sub_request;
    r->link = l;
    {
        std::lock_guard lk(l->topics_mu);
        r->topics = l->topics;
    }
    if (r->topics.empty() || l->ever_connected)
        delete r;
    else if (link_sub_issue(*l, r) != 0)
        TAVO_LOGW("[LOCAL]:%s cannot subscribe its waiting filters", l->clientid.c_str());
    l->ever_connected = true;
    l->connect_state_set(1);
}

void link_on_connect_failure(void *ctx, MQTTAsync_failureData *resp) {
    auto *l = static_cast<local_mqtt_link *>(ctx);
    TAVO_LOGW("[LOCAL]:%s connect failed,rc : %d", l->clientid.c_str(), resp ? resp->code : 0);
    refusal_note(l->refusals, l->clientid, resp ? resp->code : 0);
    l->flag_connect_local_fail = true;
    l->connect_state_set(-1);
}

void link_on_conlost(void *ctx, char *cause) {
    auto *l = static_cast<local_mqtt_link *>(ctx);
    l->flag_local_conlost = true;
    TAVO_LOGW("[LOCAL]:%s connection lost, cause: %s", l->clientid.c_str(),
              cause ? cause : "unknown");
}

void link_on_reconnected(void *ctx, char *) {
    auto *l = static_cast<local_mqtt_link *>(ctx);
    l->flag_local_conlost = false;
    l->flag_connect_local_fail = false;
    if (!l->ever_connected) return;  // the first connection: nothing subscribed yet
    auto *r = new sub_request;
    r->link = l;
    {
        std::lock_guard lk(l->topics_mu);
        r->topics = l->topics;
    }
    if (r->topics.empty()) {
        delete r;
        return;
    }
    TAVO_LOGI("[LOCAL]:%s reconnected, renewing %d subscriptions", l->clientid.c_str(),
              static_cast<int>(r->topics.size()));
    if (link_sub_issue(*l, r) != 0)
        TAVO_LOGW("[LOCAL]:%s cannot renew its subscriptions", l->clientid.c_str());
}

int read_key_text(const char *key, std::string &out, size_t max) {
    std::string buf(max + 1, '\0');
    if (get_data_from_config(key, buf.data(), buf.size(), LOCAL_CONFIG_STRING) != 0) return -1;
    out.assign(buf.c_str());
    return 0;
}

// The user and password of the parameter file (the factory ones when it has none at the first
// read), made the current ones; says so when they changed.
void credentials_reload() {
    auto &s = state();
    std::string user, password;
    // Each read on its own: a file without "mqttUser" still names the password.
    read_key_text("mqttUser", user, kUserMax);
    const bool password_read = read_key_text("mqttPsw", password, kPasswordMax) == 0;
    {
        // A file being remade (a factory reset) is not a reason to fall back to the factory pair.
        std::lock_guard lk(s.creds_mu);
        if (!password_read && !s.user.empty()) return;
    }
    if (user.empty()) user = kDefaultUser;
    if (password.empty()) password = kDefaultPassword;
    std::lock_guard lk(s.creds_mu);
    if (user == s.user && password == s.password) return;
    if (!s.user.empty())
        TAVO_LOGI("[LOCAL]:broker user or password changed: connecting with the new ones");
    s.user = std::move(user);
    s.password = std::move(password);
}

// Before each automatic reconnect of a client: the current user and password.
int update_connect_data(void *, MQTTAsync_connectData *data) {
    credentials_reload();
    std::string user, password;
    {
        auto &s = state();
        std::lock_guard lk(s.creds_mu);
        user = s.user;
        password = s.password;
    }
    const bool same_user = data->username && user == data->username;
    const bool same_password =
        data->binarypwd.data && data->binarypwd.len == static_cast<int>(password.size()) &&
        std::memcmp(data->binarypwd.data, password.data(), password.size()) == 0;
    if (same_user && same_password) return 0;
    // The library frees what it is handed here.
    auto *u = static_cast<char *>(MQTTAsync_malloc(user.size() + 1));
    auto *p = static_cast<char *>(MQTTAsync_malloc(password.size() + 1));
    if (!u || !p) {
        MQTTAsync_free(u);
        MQTTAsync_free(p);
        return 0;
    }
    std::memcpy(u, user.c_str(), user.size() + 1);
    std::memcpy(p, password.c_str(), password.size() + 1);
    data->username = u;
    data->binarypwd.data = p;
    data->binarypwd.len = static_cast<int>(password.size());
    return 1;
}

}  // namespace

void mqtt_op_done(void *ctx, MQTTAsync_successData *) {
    auto *w = static_cast<std::shared_ptr<mqtt_op_waiter> *>(ctx);
    (*w)->finish(1, 0);
    delete w;
}

void mqtt_op_failed(void *ctx, MQTTAsync_failureData *resp) {
    auto *w = static_cast<std::shared_ptr<mqtt_op_waiter> *>(ctx);
    (*w)->finish(-1, resp ? resp->code : MQTTASYNC_FAILURE);
    delete w;
}

mqtt_send_op::mqtt_send_op(const std::string &payload, int qos, int retain) {
    msg.payload = const_cast<char *>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    msg.qos = qos;
    msg.retained = retain;
    opts.onSuccess = mqtt_op_done;
    opts.onFailure = mqtt_op_failed;
    opts.context = new std::shared_ptr<mqtt_op_waiter>(waiter);
}

void mqtt_send_op::refused() {
    delete static_cast<std::shared_ptr<mqtt_op_waiter> *>(opts.context);
    opts.context = nullptr;
}

int get_data_from_config(const char *key, void *value, size_t size, int type) {
    if (!key || !value) {
        TAVO_LOGW("key or value is NULL!");
        return -1;
    }
    std::string path = tavo_path(kParamsPath);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        TAVO_LOGW("%s is not exist!", kParamsName);
        return -1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.empty()) {
        TAVO_LOGW("%s key read is fail from %s", key, kParamsName);
        return -1;
    }
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        TAVO_LOGW("the tavo_config file haven't json data:%s", text.c_str());
        return -1;
    }
    int rc = 0;
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (!item) {
        TAVO_LOGW("%s key is not exist in %s", key, kParamsName);
        rc = -1;
    } else if (type == LOCAL_CONFIG_NUMBER) {
        if (!cJSON_IsNumber(item) || size < sizeof(int32_t)) {
            TAVO_LOGW("%s key is not exist in %s", key, kParamsName);
            rc = -1;
        } else {
            int32_t n = item->valueint;  // cJSON clamps out-of-range values
            std::memcpy(value, &n, sizeof n);
        }
    } else {
        const char *s = cJSON_GetStringValue(item);
        if (!s) {
            TAVO_LOGW("%s key is not exist in %s", key, kParamsName);
            rc = -1;
        } else if (std::strlen(s) + 1 > size) {
            TAVO_LOGW("%s value is longer than %zu characters", key, size ? size - 1 : 0);
            rc = -1;
        } else {
            std::memcpy(value, s, std::strlen(s) + 1);
        }
    }
    cJSON_Delete(root);
    return rc;
}

bool local_mqtt_refused(int code) {
    return code == 4 || code == 5;  // bad user name or password, not authorised
}

std::chrono::milliseconds local_mqtt_refusal_wait(int refusals) {
    const int shift = std::clamp(refusals - 1, 0, 5);
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(2) * (1 << shift), 60s);
}

std::string local_mqtt_log_text(std::string_view payload) {
    if (payload.size() <= LOCAL_MQTT_LOG_MAX) return std::string(payload);
    size_t n = LOCAL_MQTT_LOG_MAX;
    // never cut inside a UTF-8 character
    while (n > 0 && (static_cast<unsigned char>(payload[n]) & 0xC0) == 0x80) --n;
    return std::string(payload.substr(0, n)) + "...(" + std::to_string(payload.size()) + " bytes)";
}

bool local_mqtt_msg_fits(const char *who, std::string_view topic, long len) {
    if (len <= static_cast<long>(LOCAL_MQTT_MSG_MAX)) return true;
    TAVO_LOGW("[%s] message of %ld bytes on %.*s beyond %zu bytes, dropped", who ? who : "", len,
              static_cast<int>(std::min<size_t>(topic.size(), LOCAL_MQTT_TOPIC_MAX)), topic.data(),
              LOCAL_MQTT_MSG_MAX);
    return false;
}

std::string local_mqtt_server_uri() {
    std::string host = tavo_config("TAVO_MQTT_HOST", "127.0.0.1");
    // In a sandbox the broker must be a loopback address given as such (no name look-ups).
    in_addr addr{};
    if (tavo_sandboxed() &&
        (inet_pton(AF_INET, host.c_str(), &addr) != 1 || !tavo_ipv4_allowed(addr.s_addr))) {
        TAVO_LOGW("local broker address %s refused in the sandbox, using 127.0.0.1", host.c_str());
        host = "127.0.0.1";
    }
    return "tcp://" + host + ":" + std::to_string(tavo_config_int("TAVO_MQTT_PORT", 1883));
}

std::string local_mqtt_user() {
    std::lock_guard lk(state().creds_mu);
    return state().user;
}
std::string local_mqtt_password() {
    std::lock_guard lk(state().creds_mu);
    return state().password;
}
const std::string &local_mqtt_random_key() {
    return state().random_key;
}

void local_mqtt_connect_options(MQTTAsync_connectOptions &o, int connect_timeout) {
    // A password made at this start reaches the broker on another thread; tried earlier it
    // would be refused and the client would back off for seconds.
    if (!product_server_password_wait(TAVO_SERVER_BROKER, 20000))
        TAVO_LOGW("[LOCAL]:the broker has not taken the new password yet: connecting anyway");
    o.keepAliveInterval = 60;
    o.cleansession = 0;
    o.maxInflight = 65535;
    o.connectTimeout = connect_timeout;
    o.automaticReconnect = 1;
    o.minRetryInterval = 3;
    o.maxRetryInterval = 60;
    // The library copies them at connect; until then they live in this thread's copy.
    thread_local std::string user, password;
    credentials_reload();
    user = local_mqtt_user();
    password = local_mqtt_password();
    o.username = user.c_str();
    o.password = password.c_str();
}

MQTTAsync local_mqtt_client_create(const std::string &clientid) {
    MQTTAsync handle = nullptr;
    int rc = MQTTAsync_create(&handle, local_mqtt_server_uri().c_str(), clientid.c_str(),
                              MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTASYNC_SUCCESS) {
        TAVO_LOGW("MQTTAsync_create failed,rc : %d, clientid %s", rc, clientid.c_str());
        return nullptr;
    }
    MQTTAsync_setUpdateConnectOptions(handle, nullptr, update_connect_data);
    return handle;
}

void local_mqtt_link_connect(local_mqtt_link &l, int connect_timeout,
                             std::chrono::milliseconds retry_wait) {
    for (;;) {
        if (!l.handle) {
            l.handle = local_mqtt_client_create(l.clientid);
            if (!l.handle) {
                std::this_thread::sleep_for(3s);
                continue;
            }
            MQTTAsync_setConnectionLostCallback(l.handle, &l, link_on_conlost);
            MQTTAsync_setConnected(l.handle, &l, link_on_reconnected);
            if (l.arrived) MQTTAsync_setMessageArrivedCallback(l.handle, l.arrived_ctx, l.arrived);
        }
        MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
        local_mqtt_connect_options(opts, connect_timeout);
        opts.onSuccess = link_on_connect;
        opts.onFailure = link_on_connect_failure;
        opts.context = &l;
        l.connect_state_set(0);
        int rc = MQTTAsync_connect(l.handle, &opts);
        if (rc == MQTTASYNC_SUCCESS) {
            // Woken by the connect callbacks; the time-out plus a margin bounds the wait.
            std::unique_lock lk(l.connect_mu);
            l.connect_cv.wait_for(lk, std::chrono::seconds(connect_timeout + 5),
                                  [&l] { return l.connect_state != 0; });
            if (l.connect_state == 1) return;
        } else {
            TAVO_LOGW("[LOCAL]:%s failed to start connect, rc %d", l.clientid.c_str(), rc);
        }
        std::this_thread::sleep_for(l.refusals > 0 ? local_mqtt_refusal_wait(l.refusals)
                                                   : retry_wait);
        MQTTAsync_destroy(&l.handle);
        l.handle = nullptr;
    }
}

int local_mqtt_link_subscribe(local_mqtt_link &l, const std::vector<std::string> &topics,
                              std::chrono::milliseconds timeout) {
    if (!l.handle || topics.empty()) return -1;
    auto waiter = std::make_shared<mqtt_op_waiter>();
    auto *r = new sub_request;
    r->waiter = waiter;
    r->link = &l;
    r->topics = topics;
    if (link_sub_issue(l, r) != 0) return -1;
    if (waiter->wait(timeout) != 1) return -1;
    std::lock_guard tl(l.topics_mu);
    for (const auto &t : topics)
        if (std::find(l.topics.begin(), l.topics.end(), t) == l.topics.end()) l.topics.push_back(t);
    return 0;
}

int local_mqtt_pub_index(const std::string &topic) {
    // FNV-1a: stable across runs and builds, so a topic keeps its publisher.
    uint32_t h = 2166136261u;
    for (unsigned char c : topic) {
        h ^= c;
        h *= 16777619u;
    }
    return static_cast<int>(h % LOCAL_MQTT_PUB_POOL_SIZE) + 1;
}

void local_mqtt_pub_enqueue(local_mqtt_pub_msg msg, bool status) {
    const int idx = local_mqtt_pub_index(msg.topic);
    auto &w = state().workers[idx - 1];
    mqtt_push_result r;
    if (status) {
        std::string topic = msg.topic;
        r = w.queue.push_bounded(
            std::move(msg), false, LOCAL_MQTT_PUB_STATUS_MAX,
            [&topic](const local_mqtt_pub_msg &e) { return e.topic == topic; });
    } else {
        r = w.queue.push_bounded(std::move(msg), true, LOCAL_MQTT_PUB_CTRL_MAX);
    }
    if (r.burst_start || r.burst_ended) {
        std::string name = "[LOCAL]:LocalPub_" + std::to_string(idx) +
                           (status ? " status queue" : " control queue");
        mqtt_push_note(name.c_str(), status ? LOCAL_MQTT_PUB_STATUS_MAX : LOCAL_MQTT_PUB_CTRL_MAX,
                       r);
    }
}

size_t local_mqtt_pub_pending(const std::string &topic, bool status) {
    auto &w = state().workers[local_mqtt_pub_index(topic) - 1];
    return status ? w.queue.normal_size() : w.queue.urgent_size();
}

int local_mqtt_service() {
    auto &s = state();
    std::call_once(s.once, [&s] {
        // The random key is made by the identity record at start-up; wait for it.
        for (;;) {
            std::string key;
            if (read_key_text("randomkey", key, kRandomKeyLen) == 0 && !key.empty()) {
                s.random_key = key;
                break;
            }
            std::this_thread::sleep_for(1s);
        }
        TAVO_LOGI("randomkey is %s.......", tavo_log_secret(s.random_key).c_str());
        credentials_reload();
        local_mqtt_dispatch_start();
        for (int i = 0; i < LOCAL_MQTT_PUB_POOL_SIZE; ++i) {
            auto &w = s.workers[i];
            w.number = i + 1;
            char id[32];
            snprintf(id, sizeof id, "%s_%d", "LocalPub", w.number);
            w.clientid = id;
            std::string name = "localPub_" + std::to_string(w.number);
            tavo_pthread_create_detach(
                nullptr, nullptr, [&w] { pub_thread(w); }, name.c_str());
        }
    });
    return 0;
}
