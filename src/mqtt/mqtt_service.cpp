#include "mqtt/mqtt_service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/tavo_aes.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "mqtt/local_mqtt_event.h"
#include "mqtt/mqtt_list.h"
#include "mqtt/mqtt_main.h"

using namespace std::chrono_literals;
namespace cd = cloud_mqtt_detail;

namespace {

// Client id of the local subscription that feeds status_bridge, registered by service_mqtt.
constexpr const char *kBridgeClientId = "cloud_mqtt";
// Requests per dis_fetch before it gives up; get_paras_from_dis also stops lengthening its pause
// after this many fetches.
constexpr int kDisRepeatsMax = 20;
// Send and receive timeout in seconds of each socket to the distribution server.
constexpr int kDisSocketTimeoutS = 5;
constexpr int kDisConnectTries = 3;
// How long async_mqtt_publish waits for the library to confirm one send.
constexpr auto kSendWait = 3000ms;
constexpr int kDisconnectTimeoutMs = 3000;
// Serves as the library's connect timeout and as the window in which connect_procedure expects the
// subscription to be acknowledged.
constexpr int kSubscribeWaitS = 30;

// One received message copied out of the library's buffers, so the receive thread owns it after
// the callback has freed them.
struct rx_msg {
    std::string topic;
    std::string payload;
};

// Every piece of shared state of the cloud link; each group of fields has its own lock, and q_mu,
// api_mu, info_mu, hooks_mu and seams_mu are held only briefly.
struct service_state {
    std::mutex hooks_mu;
    // Read through hooks(), which returns a copy, so a hook is never called with hooks_mu held.
    cloud_mqtt_hooks hooks;
    std::mutex seams_mu;
    // send_start, when set, is called instead of MQTTAsync_sendMessage; rebuild, when set,
    // replaces the monitor's own parameter fetch and reconnect.
    cd::seams seams;

    // sem_mqtt: serialises every send and every change of the client handle, so a handle is
    // never destroyed while a send on it runs. Callbacks read the handle without it.
    std::mutex sem_mqtt;
    // Atomic so that callbacks and client_present can read it without sem_mqtt.
    std::atomic<MQTTAsync> client{nullptr};
    // Credentials handed to the library; changed only while there is no client.
    std::string conn_user, conn_password;

    std::mutex info_mu;
    // Broker address and credentials of the last successful fetch; connect_start copies them under
    // info_mu only when it creates a new handle.
    MQTT_Info info;
    // Written by connect_procedure under sem_mqtt before any handle is created with it.
    std::string clientid;

    // mqtt_pub_list (control) and mqtt_pub_status_list (status), one lock and one wake-up
    std::mutex q_mu;
    std::condition_variable q_cv;
    std::deque<cd::pub_msg> mqtt_pub_list;
    std::deque<cd::pub_msg> mqtt_pub_status_list;
    // Keeps the drop counts that mqtt_push_note reports for the control queue.
    mqtt_drop_burst ctrl_burst;

    // Bounded by CLOUD_MQTT_RX_MAX in rx_arrive and drained by rx_thread or rx_handle_one.
    mqtt_list<rx_msg> mqtt_sub_rx_list;

    // filters subscribed through cloud_sub_topic, renewed on every connection
    std::mutex api_mu;
    std::vector<std::string> api_topics;
    // Filters not yet sent by the waiter; a filter can be in both lists, since api_topics is what
    // every connection renews.
    std::vector<std::string> api_pending;  // waiting for the link; api_waiter subscribes them
    // True while a waiter thread exists; cleared by that thread under api_mu when it finds nothing
    // pending.
    bool api_waiter = false;

    // service_once guards the start thread of service_mqtt and monitor_once the monitor thread,
    // each started once per process.
    std::once_flag service_once, monitor_once;
};

// Allocated once and never freed, so detached threads can still use it while static objects are
// being destroyed at exit.
service_state &S() {
    static service_state *s = new service_state;  // the threads outlive any static destructor
    return *s;
}

// Copy taken under the lock; later hook changes do not affect a copy already taken.
cloud_mqtt_hooks hooks() {
    std::lock_guard lk(S().hooks_mu);
    return S().hooks;
}

cd::seams current_seams() {
    std::lock_guard lk(S().seams_mu);
    return S().seams;
}

void absent(const char *what) {
    TAVO_LOGI("%s not present", what);
}

void sleep_s(unsigned seconds) {
    tavo_startup_sleep(seconds);
}

std::string home_mac() {
    return product_get_mac_str();
}

// ---------------------------------------------------------------- queues

void ctrl_push(cd::pub_msg m) {
    // The push always succeeds: with CLOUD_MQTT_CTRL_MAX messages queued, the oldest is dropped to
    // make room.
    auto &s = S();
    mqtt_push_result r;
    {
        std::lock_guard lk(s.q_mu);
        if (s.mqtt_pub_list.size() >= CLOUD_MQTT_CTRL_MAX) {
            s.mqtt_pub_list.pop_front();
            s.ctrl_burst.drop(r);
        } else {
            s.ctrl_burst.room(r);
        }
        s.mqtt_pub_list.push_back(std::move(m));
    }
    s.q_cv.notify_all();
    // Reported after q_mu is released so logging never happens under the queue lock.
    mqtt_push_note("cloud control queue", CLOUD_MQTT_CTRL_MAX, r);
}

// One element per topic: `keep_turn` overwrites a queued element of the same topic where it
// stands, otherwise that element is removed and the new one appended.
void status_push(cd::pub_msg m, bool keep_turn) {
    auto &s = S();
    {
        std::lock_guard lk(s.q_mu);
        auto &q = s.mqtt_pub_status_list;
        // Linear search; the queue holds at most one element per topic, so at most one match
        // exists.
        auto same = std::find_if(q.begin(), q.end(),
                                 [&](const cd::pub_msg &e) { return e.topic == m.topic; });
        // Replacing in place keeps the topic's position, so a frequently updated topic is not
        // pushed behind others.
        if (same != q.end() && keep_turn) {
            *same = std::move(m);
            s.q_cv.notify_all();
            return;
        }
        if (same != q.end()) q.erase(same);
        // Same as size >= CLOUD_MQTT_STATUS_MAX: the most recently queued element is removed, so
        // after the append the queue is still at the cap.
        if (q.size() > CLOUD_MQTT_STATUS_MAX - 1) {
            TAVO_LOGW("status queue size more than 5000,last one is skipped");
            q.pop_back();
        }
        q.push_back(std::move(m));
    }
    s.q_cv.notify_all();
}

// ---------------------------------------------------------------- addresses

// IPv4 text of `name`. In a sandbox only numeric addresses and "localhost" are looked up and
// only loopback is allowed: the library's sockets bypass the platform's address guard.
int resolve_ipv4(const std::string &name, std::string &ip, const char *what) {
    // Returns 0 with the dotted text in `ip`, or -1 with a W line; `what` only names the address
    // in the log.
    in_addr addr{};
    // A numeric address needs no look-up and skips the sandbox name check.
    if (inet_pton(AF_INET, name.c_str(), &addr) != 1) {
        if (tavo_sandboxed() && name != "localhost") {
            TAVO_LOGW("%s %s refused in the sandbox (no name look-ups)", what, name.c_str());
            return -1;
        }
        // Re-reads the resolver configuration, so a changed name-server setting takes effect
        // before this look-up.
        res_init();
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) {
            TAVO_LOGW("%s %s cannot be resolved", what, name.c_str());
            return -1;
        }
        // Only the first IPv4 result is used.
        addr = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    // Applied to numeric and looked-up addresses alike.
    if (!tavo_ipv4_allowed(addr.s_addr)) {
        TAVO_LOGW("%s %s refused in the sandbox (not loopback)", what, name.c_str());
        return -1;
    }
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    ip = buf;
    return 0;
}

// ---------------------------------------------------------------- distribution server

std::string dis_host() {
    // TAVO_DIS_HOST overrides the product's distribution host when it is not empty.
    std::string h = tavo_config("TAVO_DIS_HOST", "");
    return h.empty() ? std::string(product_get_dis_host()) : h;
}

int dis_port() {
    // TAVO_DIS_PORT overrides the product's port; dis_fetch waits while the result is outside
    // 1..65535.
    return tavo_config_int("TAVO_DIS_PORT", product_get_dis_port());
}

// Up to kDisConnectTries attempts one second apart, each on a fresh socket whose send and receive
// time out after kDisSocketTimeoutS; returns the connected descriptor, which the caller closes, or
// -1.
int dis_connect(const std::string &ip, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    // `ip` comes from resolve_ipv4, so it is always numeric text.
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    timeval tv{kDisSocketTimeoutS, 0};
    for (int attempt = 1; attempt <= kDisConnectTries; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) return fd;
            close(fd);
        }
        TAVO_LOGW("[Parameters]:Connect error , attempting to reconnect:%d", attempt);
        if (attempt < kDisConnectTries) std::this_thread::sleep_for(1s);
    }
    return -1;
}

// One request and its reply ("" when nothing was read).
std::string dis_request(const std::string &ip, int port, const std::string &line) {
    int fd = dis_connect(ip, port);
    if (fd < 0) return "";
    std::string reply;
    size_t off = 0;
    // send may take only part of the line, so it is repeated from the offset; MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE.
    while (off < line.size()) {
        ssize_t n = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
    }
    // The reply is read only after the whole line went out, and it is whatever a single recv
    // returns, at most CLOUD_DIS_REPLY_MAX bytes.
    if (off == line.size()) {
        char buf[CLOUD_DIS_REPLY_MAX];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) reply.assign(buf, size_t(n));
    }
    close(fd);
    return reply;
}

// Null when `obj` is null, the member is absent or its value is not a string.
const char *text_of(const cJSON *obj, const char *name) {
    return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

// A port given as a number or as a text.
std::string port_text(const cJSON *item) {
    // Example: "port": 1883 and "port": "1883" both give "1883"; any other type gives an empty
    // text.
    if (cJSON_IsNumber(item)) return std::to_string(item->valueint);
    const char *s = cJSON_GetStringValue(item);
    return s ? s : "";
}

// Never returns until a fetch succeeds; the pause after fetch n is 3n seconds, so 3, 6, ... 60 s,
// then 60 s for every fetch after the twentieth. info is replaced only on success.
int get_paras_from_dis() {
    for (int attempt = 1;; ++attempt) {
        MQTT_Info info;
        if (cd::dis_fetch(info) == 0) {
            std::lock_guard lk(S().info_mu);
            S().info = info;
            return 0;
        }
        sleep_s(attempt > kDisRepeatsMax ? 60 : 3 * unsigned(attempt));
    }
}

// ---------------------------------------------------------------- link state

int evn_mqtt_connect_publish(int connected) {
    // Sets mqtt_state (2 when `connected` is 1, else 0), tells the link_state hook, then publishes
    // a "connect" column with `connected` as its value on the local "mqtt/connect" topic inside
    // the envelope hook's wrapper. -1 when there is no envelope hook or it returned nothing.
    auto &f = cd::flags();
    f.mqtt_state = connected == 1 ? 2 : 0;
    auto h = hooks();
    if (h.link_state)
        h.link_state(f.mqtt_state);
    else
        absent("cloud link state event");
    if (!h.envelope) {
        absent("event envelope");
        return -1;
    }
    tavo_cjson_ptr payload(cJSON_CreateObject());
    cJSON_AddStringToObject(payload.get(), "mac", product_get_mac_str());
    cJSON_AddStringToObject(payload.get(), "sub", "");
    cJSON_AddStringToObject(payload.get(), "mid", product_get_mid_str());
    cJSON *plain = cJSON_AddObjectToObject(payload.get(), "plaintext");
    cJSON *cols = cJSON_AddArrayToObject(plain, "cols");
    cJSON_AddItemToArray(cols, cJSON_CreateString("connect"));
    cJSON *dat = cJSON_AddArrayToObject(plain, "dat");
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(connected));
    std::string env = h.envelope(product_get_host_mac_str(), 0, product_get_mac_str(),
                                 print_unformatted(payload.get()).c_str());
    if (env.empty()) return -1;
    return mqtt_event_publish("mqtt/connect", env.c_str(), env.size(), 0);
}

// ---------------------------------------------------------------- library callbacks

int on_arrived(void *, char *topic, int topic_len, MQTTAsync_message *message) {
    // A topic_len of 0 means the library passed a NUL-terminated topic.
    std::string t(topic, topic_len > 0 ? size_t(topic_len) : std::strlen(topic));
    // An oversized payload is logged by local_mqtt_msg_fits and dropped, but the message is still
    // freed and acknowledged below.
    if (local_mqtt_msg_fits("cloud", t, message->payloadlen)) {
        std::string payload;
        if (message->payloadlen > 0)
            payload.assign(static_cast<const char *>(message->payload),
                           size_t(message->payloadlen));
        cd::rx_arrive(t, payload);
    }
    // The callback owns the message and topic; returning 1 tells the library the message was
    // taken, so it is not offered again.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

// While flag_disc is set the monitor is already going to rebuild the link, so a loss is only
// logged; otherwise flag_conlost = -1 makes monitor_pass close and reconnect, since automatic
// reconnect is off.
void on_conlost(void *, char *cause) {
    auto &f = cd::flags();
    if (f.flag_disc) {
        TAVO_LOGI("[C_Reconnect]:flag_disc is %d", f.flag_disc.load());
        return;
    }
    f.flag_conlost = -1;
    evn_mqtt_connect_publish(0);
    TAVO_LOGW("[C_Reconnect]:Connection lost");
    TAVO_LOGW("[C_Reconnect]:cause: %s", cause ? cause : "unknown");
    TAVO_LOGW("[C_Reconnect]:Reconnecting");
}

// Owns the filter texts whose char pointers go to MQTTAsync_subscribeMany, and lets on_subscribe
// pair each granted QoS with its filter. Freed by whichever response callback runs, or by
// subscribe_many when the request is refused.
struct sub_ctx {
    std::vector<std::string> topics;
};

void on_subscribe(void *ctx, MQTTAsync_successData *resp) {
    std::unique_ptr<sub_ctx> c(static_cast<sub_ctx *>(ctx));
    std::vector<int> granted;
    // A single filter's grant is in alt.qos, several in alt.qosList; a missing list counts as QoS
    // 0, and a null response leaves `granted` empty, which subscribe_acknowledged treats as
    // nothing refused.
    for (size_t i = 0; resp && i < c->topics.size(); ++i)
        granted.push_back(c->topics.size() == 1 ? resp->alt.qos
                                                : (resp->alt.qosList ? resp->alt.qosList[i] : 0));
    cd::subscribe_acknowledged(c->topics, granted);
}

// Marks the subscription failed, which ends connect_procedure's wait and makes it close and retry.
void on_subscribe_failure(void *ctx, MQTTAsync_failureData *resp) {
    delete static_cast<sub_ctx *>(ctx);
    TAVO_LOGW("[Subscribe]:subscribe failed, return code %d", resp ? resp->code : 0);
    evn_mqtt_connect_publish(0);
    cd::flags().subscribed = -1;
}

// `topics` is moved into the context so the pointers in `names` stay valid until a callback runs;
// `qos` must have one entry per topic. Returns the library's code.
int subscribe_many(MQTTAsync client, std::vector<std::string> topics, const std::vector<int> &qos,
                   MQTTAsync_onSuccess *ok, MQTTAsync_onFailure *fail) {
    auto *ctx = new sub_ctx{std::move(topics)};
    std::vector<char *> names;
    for (auto &t : ctx->topics) names.push_back(t.data());
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = ok;
    opts.onFailure = fail;
    opts.context = ctx;
    int rc = MQTTAsync_subscribeMany(client, int(names.size()), names.data(),
                                     const_cast<int *>(qos.data()), &opts);
    // A refused request runs no callback, so the context is freed here.
    if (rc != MQTTASYNC_SUCCESS) delete ctx;
    return rc;
}

// Runs once the broker accepted the connection: flag_connect_fail = 1 marks the link usable, then
// the host's four filters (QoS 2, 0, 2, 2) and every api_topics filter (QoS 1) go out in one
// request whose answer reaches subscribe_acknowledged.
void on_connect(void *, MQTTAsync_successData *) {
    auto &f = cd::flags();
    f.flag_connect_fail = 1;
    const std::string home = home_mac();
    std::vector<std::string> topics = {"request/" + home + "/#", "time", "airManageDevice/" + home,
                                       "thirdRoomMap/" + home + "/reved"};
    std::vector<int> qos = {2, 0, 2, 2};
    {
        std::lock_guard lk(S().api_mu);
        for (const auto &t : S().api_topics) {
            topics.push_back(t);
            qos.push_back(1);
        }
    }
    // The client may have been closed between the connect and this callback; then the subscription
    // counts as failed.
    MQTTAsync c = S().client.load();
    int rc = c ? subscribe_many(c, topics, qos, on_subscribe, on_subscribe_failure) : -1;
    if (rc != MQTTASYNC_SUCCESS) {
        TAVO_LOGW("[Subscribe]:Failed to start subscribe, return code %d", rc);
        evn_mqtt_connect_publish(0);
        f.subscribed = -1;
    }
}

// A -1 here ends connect_procedure's wait early so it closes the handle and retries.
void on_connect_failure(void *, MQTTAsync_failureData *resp) {
    TAVO_LOGW("[Connect]:connect failed, return code %d", resp ? resp->code : 0);
    cd::flags().flag_connect_fail = -1;
}

// ---------------------------------------------------------------- connection

// Disconnects (when connected, 3000 ms) and destroys the client. The caller holds sem_mqtt.
void client_close_locked(bool monitor) {
    // The caller must hold sem_mqtt. The waiter is shared with the callback context, so a
    // disconnect answer arriving after the 3500 ms wait still writes to a live object; the handle
    // is destroyed whether or not the disconnect finished.
    auto &s = S();
    MQTTAsync c = s.client.load();
    if (!c) return;
    if (MQTTAsync_isConnected(c)) {
        if (monitor) TAVO_LOGI("[Monitor]:MQTT actively disconnects");
        auto waiter = std::make_shared<mqtt_op_waiter>();
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.timeout = kDisconnectTimeoutMs;
        d.onSuccess = mqtt_op_done;
        d.onFailure = mqtt_op_failed;
        d.context = new std::shared_ptr<mqtt_op_waiter>(waiter);
        int rc = MQTTAsync_disconnect(c, &d);
        if (rc != MQTTASYNC_SUCCESS) {
            // The library did not take the request, so no callback will free the context.
            delete static_cast<std::shared_ptr<mqtt_op_waiter> *>(d.context);
            TAVO_LOGW("Failed to start disconnect, return code %d", rc);
        } else {
            waiter->wait(std::chrono::milliseconds(kDisconnectTimeoutMs + 500));
        }
    } else if (monitor) {
        TAVO_LOGW("[Monitor]:MQTT loses connection and can't reconnect");
    }
    // Cleared before destroying, so callbacks and client_present no longer see the handle that is
    // going away.
    s.client = nullptr;
    MQTTAsync_destroy(&c);
}

// Creates the client when there is none and starts connecting. 0, -1 (create), -2 (callbacks)
// or -3 (start).
int connect_start() {
    // The caller must not hold sem_mqtt. An existing handle is reused; a new one gets the current
    // parameters, its callbacks, and credentials copied into conn_user and conn_password, whose
    // text the connect options point to.
    auto &s = S();
    auto &f = cd::flags();
    std::lock_guard lk(s.sem_mqtt);
    MQTTAsync c = s.client.load();
    if (!c) {
        MQTT_Info info;
        {
            std::lock_guard il(s.info_mu);
            info = s.info;
        }
        int rc = MQTTAsync_create(&c, info.address.c_str(), s.clientid.c_str(),
                                  MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        if (rc != MQTTASYNC_SUCCESS) {
            TAVO_LOGW("[Connect]:Failed to create async_client, return code %d", rc);
            return -1;
        }
        rc = MQTTAsync_setCallbacks(c, nullptr, on_conlost, on_arrived, nullptr);
        if (rc != MQTTASYNC_SUCCESS) {
            TAVO_LOGW("[Connect]:Failed to set callback function, return code %d", rc);
            MQTTAsync_destroy(&c);
            return -2;
        }
        s.conn_user = info.user;
        s.conn_password = info.password;
        s.client = c;
    }
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.keepAliveInterval = 60;
    // Clean session only before the first successful subscription; afterwards first_connect is
    // true and the broker keeps the session between connections.
    o.cleansession = f.first_connect ? 0 : 1;
    if (o.cleansession) TAVO_LOGI("[Connect]:program first start, cleansession set true");
    o.maxInflight = 65535;
    o.connectTimeout = kSubscribeWaitS;
    // Reconnecting is done by monitor_pass, not by the library.
    o.automaticReconnect = 0;
    o.username = s.conn_user.c_str();
    o.password = s.conn_password.c_str();
    o.onSuccess = on_connect;
    o.onFailure = on_connect_failure;
    // Reset before starting so values left from an earlier attempt cannot end connect_procedure's
    // wait.
    f.flag_connect_fail = 0;
    f.subscribed = 0;
    int rc = MQTTAsync_connect(c, &o);
    if (rc != MQTTASYNC_SUCCESS) {
        TAVO_LOGW("[Connect]:Failed to start connect, return code %d", rc);
        // A handle that failed to start is destroyed, so the next call creates one with whatever
        // parameters have been fetched since.
        s.client = nullptr;
        MQTTAsync_destroy(&c);
        return -3;
    }
    return 0;
}

// Blocks, checking every second, until the home MAC text is exactly 16 characters long.
void wait_home_mac() {
    while (std::strlen(product_get_mac_str()) != 16) {
        TAVO_LOGI("waiting homeMac");
        std::this_thread::sleep_for(1s);
    }
}

// Connects and subscribes; returns once subscribed, or when cloud_mqtt_disconnect ran.
void connect_procedure() {
    // The caller must not hold sem_mqtt. Each round starts a connection, waits for the
    // subscription and, when none came, closes the handle and pauses before the next round.
    auto &s = S();
    auto &f = cd::flags();
    wait_home_mac();
    {
        std::string host = product_get_host_mac_str();
        // Example: a host MAC of "AAAAAAAAAABBBBBB" gives "<home>-BBBBBB"; a host MAC of 10
        // characters or fewer gives "<home>-".
        std::string id = home_mac() + "-" + (host.size() > 10 ? host.substr(10, 6) : "");
        std::lock_guard lk(s.sem_mqtt);
        s.clientid = id;
    }
    TAVO_LOGI("mqtt client_id=%s", s.clientid.c_str());
    for (unsigned failures = 0; !f.closed;) {
        TAVO_LOGI("[Inital]: MQTT Client start to connect");
        // Between failed starts the parameters are fetched again; get_paras_from_dis blocks until
        // a fetch succeeds.
        while (connect_start() != 0 && !f.closed) {
            std::this_thread::sleep_for(1s);
            get_paras_from_dis();
        }
        // Polls every 100 ms for up to kSubscribeWaitS seconds and stops early on a failed connect
        // or a disconnect request.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kSubscribeWaitS);
        while (f.subscribed == 0 && f.flag_connect_fail != -1 && !f.closed &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(100ms);
        if (f.subscribed == 1) {
            // From now on connect_start asks for a persistent session.
            f.first_connect = true;
            TAVO_LOGI("[Inital]:MQTT firstly connect successfully!");
            return;
        }
        TAVO_LOGW("[Connect]:no subscription within %d s (connect %d, subscribe %d)",
                  kSubscribeWaitS, f.flag_connect_fail.load(), f.subscribed.load());
        {
            // The handle is destroyed, so the next round creates a new one.
            std::lock_guard lk(s.sem_mqtt);
            client_close_locked(false);
        }
        f.subscribed = 0;
        f.flag_connect_fail = 0;
        // A broker that refuses us: try again, a little slower each time.
        failures = std::min(failures + 1, 10u);
        std::this_thread::sleep_for(std::chrono::seconds(failures));
    }
}

// Sends only while the subscription is acknowledged and a client exists; pub_take hands out
// control messages before status ones. A message whose send fails is not queued again.
void publisher_thread() {
    auto &s = S();
    auto &f = cd::flags();
    for (;;) {
        if (f.subscribed != 1 || !cd::client_present()) {
            std::this_thread::sleep_for(1s);
            continue;
        }
        {
            std::unique_lock lk(s.q_mu);
            // Waits at most 500 ms so a change of the link flags is noticed even when no message
            // arrives.
            s.q_cv.wait_for(lk, 500ms, [&] {
                return !s.mqtt_pub_list.empty() || !s.mqtt_pub_status_list.empty();
            });
        }
        auto m = cd::pub_take();
        if (!m) continue;
        cd::async_mqtt_publish(*m);
        std::this_thread::sleep_for(1ms);
    }
}

void rx_handle(const rx_msg &m);

// wait_pop blocks until a message is queued; messages are handled one at a time with a 10 ms pause
// between them.
void rx_thread() {
    for (;;) {
        rx_handle(S().mqtt_sub_rx_list.wait_pop());
        std::this_thread::sleep_for(10ms);
    }
}

// Blocks until the first parameter fetch succeeds, then starts the connect, publisher and receive
// threads; the monitor starts only after the first connection is subscribed.
void MQTT_service_init() {
    get_paras_from_dis();
    TAVO_LOGI("[Inital]:get the parameters successfully");
    tavo_pthread_create_detach(
        nullptr, nullptr,
        [] {
            connect_procedure();
            cd::monitor_start();
        },
        "cloud_mqtt_connect");
    tavo_pthread_create_detach(nullptr, nullptr, publisher_thread, "cloud_mqtt_pub");
    tavo_pthread_create_detach(nullptr, nullptr, rx_thread, "cloud_mqtt_rx");
}

// ---------------------------------------------------------------- received messages

void handle_request(const rx_msg &m) {
    // The payload is parsed as JSON; anything else is dropped with a W line.
    tavo_cjson_ptr j(cJSON_Parse(m.payload.c_str()));
    if (!j) {
        TAVO_LOGW("cjson_msg is NULL");
        return;
    }
    const std::string home = home_mac();
    // A request addressed to the home itself is also forwarded to the local /jsonRequest/<home>
    // topic with its "cid" set to the home MAC; this happens before the "pack" check below.
    if (m.topic == "request/" + home || m.topic == "request/" + home + "/" + home) {
        if (!cJSON_ReplaceItemInObjectCaseSensitive(j.get(), "cid",
                                                    cJSON_CreateString(home.c_str()))) {
            TAVO_LOGW("cjson replace failed");
        } else {
            std::string text = print_unformatted(j.get());
            mqtt_event_publish(("/jsonRequest/" + home).c_str(), text.c_str(), text.size(), 0);
        }
    }
    if (!cJSON_GetObjectItemCaseSensitive(j.get(), "pack")) {
        TAVO_LOGW("pack is null");
        return;
    }
    std::string sub;
    // The sub-device MAC is the text after the second '/': "request/H/S" gives "S", while
    // "request/H" gives an empty text meaning the home itself.
    size_t first = m.topic.find('/');
    size_t second = first == std::string::npos ? first : m.topic.find('/', first + 1);
    if (second != std::string::npos) sub = m.topic.substr(second + 1);
    if (sub.empty()) {
        TAVO_LOGI("the target isn't sub machine,sub mac is empty");
    } else if (sub.find('/') != std::string::npos || sub.size() > 16) {
        TAVO_LOGW("sub-device MAC \"%s\" of topic %s refused", sub.c_str(), m.topic.c_str());
        return;
    }
    TAVO_LOGI("mqtt ctrl: %s --> %s,topic is %s", local_mqtt_log_text(m.payload).c_str(),
              sub.c_str(), m.topic.c_str());
    auto h = hooks();
    // The target text is handed to the request through req.ctx by release(), so it is not freed
    // here.
    auto target = sub.empty() ? nullptr : std::make_unique<std::string>(sub);
    if (!h.request_post) {
        absent("request queue");
        return;
    }
    dev_socket_t sock;
    // No socket descriptor: the request came over MQTT, and its topic is copied, cut to the size
    // of sock.topic when longer.
    sock.fd = -1;
    sock.type = SOCKET_CONNECT_TYPE_MQTT;
    std::snprintf(sock.topic, sizeof sock.topic, "%s", m.topic.c_str());
    std::string text = m.payload;
    request_type_t req;
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = text.data();
    req.size = uint32_t(text.size());
    req.sockinfo = &sock;
    req.ctx = target.release();
    if (h.request_post(&req) != 0) TAVO_LOGW("cloud request of %s not queued", m.topic.c_str());
}

// Sets the system clock from the "time" text of the message.
void handle_time(const rx_msg &m) {
    tavo_cjson_ptr j(cJSON_Parse(m.payload.c_str()));
    const char *t = j ? text_of(j.get(), "time") : nullptr;
    if (!t) {
        TAVO_LOGW("cloud time message without \"time\": %s", m.payload.c_str());
        return;
    }
    product_systime_calibrate(TAVO_CALIBRATE_MANUAL, t);
}

// Wraps the payload unchanged in the envelope hook's wrapper and passes it to the local /AirEvent
// topic.
void handle_air(const rx_msg &m) {
    auto h = hooks();
    if (!h.envelope) {
        absent("event envelope");
        return;
    }
    std::string env = h.envelope(product_get_host_mac_str(), 0, "", m.payload.c_str());
    if (env.empty()) {
        TAVO_LOGW("airManageDevice envelope not built");
        return;
    }
    mqtt_event_publish("/AirEvent", env.c_str(), env.size(), 0);
}

// Opens the "pack" text with the home key, places the decrypted JSON as "plaintext" beside the
// home and device identifiers, wraps that with the envelope hook and passes it to the local
// roomMap/reved topic.
void handle_room_map(const rx_msg &m) {
    tavo_cjson_ptr j(cJSON_Parse(m.payload.c_str()));
    const char *pack = j ? text_of(j.get(), "pack") : nullptr;
    auto plain = pack ? tavo_aes_decrypt_str(product_get_home_key(), pack) : std::nullopt;
    tavo_cjson_ptr inner(plain ? cJSON_Parse(plain->c_str()) : nullptr);
    if (!inner) {
        TAVO_LOGW("thirdRoomMap message does not open with the home key");
        return;
    }
    auto h = hooks();
    if (!h.envelope) {
        absent("event envelope");
        return;
    }
    tavo_cjson_ptr payload(cJSON_CreateObject());
    cJSON_AddStringToObject(payload.get(), "mac", product_get_mac_str());
    cJSON_AddStringToObject(payload.get(), "sub", "");
    cJSON_AddStringToObject(payload.get(), "mid", product_get_mid_str());
    // release hands the decrypted object to `payload`, which then frees it with everything else.
    cJSON_AddItemToObject(payload.get(), "plaintext", inner.release());
    std::string env =
        h.envelope(product_get_host_mac_str(), 0, "", print_unformatted(payload.get()).c_str());
    if (env.empty()) {
        TAVO_LOGW("thirdRoomMap envelope not built");
        return;
    }
    mqtt_event_publish("roomMap/reved", env.c_str(), env.size(), 0);
}

// Dispatch is by substring, tried in this order, and the first match wins: a topic holding both
// "request" and "time" goes to handle_request.
void rx_handle(const rx_msg &m) {
    const std::string &t = m.topic;
    if (t.find("request") != std::string::npos)
        handle_request(m);
    else if (t.find("time") != std::string::npos)
        handle_time(m);
    else if (t.find("airManageDevice") != std::string::npos)
        handle_air(m);
    else if (t.find("thirdRoomMap") != std::string::npos)
        handle_room_map(m);
    else
        TAVO_LOGI("no subscript topic is %s", t.c_str());
}

// Replaces (or adds) `name` in `obj`.
void put(cJSON *obj, const char *name, cJSON *item) {
    // The object takes ownership of `item` in both branches.
    if (cJSON_GetObjectItemCaseSensitive(obj, name))
        cJSON_ReplaceItemInObjectCaseSensitive(obj, name, item);
    else
        cJSON_AddItemToObject(obj, name, item);
}

// Nothing happens when `from` is absent; an existing member named `to` is replaced.
void rename_member(cJSON *obj, const char *from, const char *to) {
    cJSON *item = cJSON_DetachItemFromObjectCaseSensitive(obj, from);
    if (item) put(obj, to, item);
}

}  // namespace

// ---------------------------------------------------------------- public interface

void cloud_mqtt_hooks_set(cloud_mqtt_hooks h) {
    // Takes effect for the next hooks() call; copies already taken keep the old hooks.
    std::lock_guard lk(S().hooks_mu);
    S().hooks = std::move(h);
}

// The start thread is created only once, but the local status subscription is requested on every
// call.
int service_mqtt() {
    std::call_once(S().service_once, [] {
        tavo_pthread_create_detach(nullptr, nullptr, MQTT_service_init, "cloud_mqtt_service");
    });
    static const char *const filters[] = {"/jsonStatus/#", "/fakeStatus/#"};
    local_sub_topic_3(kBridgeClientId, filters, 2, cd::status_bridge);
    return 0;
}

// Returns 0 once the message is queued, -1 for a null or empty argument or a topic longer than
// CLOUD_MQTT_TOPIC_MAX; qos is clamped to 0..2 and any retain other than 1 becomes 0.
int mqtt_publish_api(const char *topic, int qos, int retain, const char *payload, size_t length) {
    if (!topic || !payload || length == 0) return -1;
    if (std::strlen(topic) > CLOUD_MQTT_TOPIC_MAX) {
        TAVO_LOGW("cloud topic longer than %zu characters refused: %s", CLOUD_MQTT_TOPIC_MAX,
                  topic);
        return -1;
    }
    cd::pub_msg m{topic, std::clamp(qos, 0, 2), retain == 1 ? 1 : 0, std::string(payload, length)};
    // Example: "jsonStatus/H/S" goes to the status queue, replacing a queued message of that topic
    // where it stands, while "jsonStatus/H" goes to the control queue.
    if (std::strstr(topic, "jsonStatus") && m.topic != "jsonStatus/" + home_mac())
        status_push(std::move(m), true);
    else
        ctrl_push(std::move(m));
    return 0;
}

// Subscribes the topics now when the cloud link is up; otherwise one waiter thread (never one per
// call) subscribes what is pending once it is. Every connection renews api_topics as well.
int cloud_sub_topic(const char *const topics[], int count) {
    // Null and empty entries are skipped; -1 when none is left.
    std::vector<std::string> copy;
    for (int i = 0; topics && i < count; ++i)
        if (topics[i] && *topics[i]) copy.emplace_back(topics[i]);
    if (copy.empty()) return -1;
    {
        std::lock_guard lk(S().api_mu);
        // Filters already known are not added twice to either list.
        for (const auto &t : copy) {
            if (std::find(S().api_topics.begin(), S().api_topics.end(), t) == S().api_topics.end())
                S().api_topics.push_back(t);
            if (std::find(S().api_pending.begin(), S().api_pending.end(), t) ==
                S().api_pending.end())
                S().api_pending.push_back(t);
        }
        // A running waiter takes the newly pending filters on its next round.
        if (S().api_waiter) return 0;
        S().api_waiter = true;
    }
    const int err = tavo_pthread_create_detach(
        nullptr, nullptr,
        [] {
            auto &f = cd::flags();
            for (;;) {
                // Said once per wait: a host without a cloud link waits here for hours.
                for (bool said = false; f.subscribed != 1 || !cd::client_present(); said = true) {
                    if (!said) TAVO_LOGI("API waiting for connecting");
                    std::this_thread::sleep_for(3s);
                }
                std::vector<std::string> batch;
                {
                    std::lock_guard lk(S().api_mu);
                    // Taking and clearing the flag under api_mu means a filter added by another
                    // call is either taken in a later round of this thread or makes that call
                    // start a new thread.
                    batch.swap(S().api_pending);
                    if (batch.empty()) {
                        S().api_waiter = false;
                        return;
                    }
                }
                // Same QoS 1 as on_connect gives these filters.
                std::vector<int> qos(batch.size(), 1);
                int rc;
                {
                    // sem_mqtt keeps the handle from being destroyed while the request is started.
                    std::lock_guard lk(S().sem_mqtt);
                    MQTTAsync c = S().client.load();
                    // The callbacks capture nothing, so they convert to the plain function
                    // pointers the library takes; each frees the sub_ctx.
                    rc = c ? subscribe_many(
                                 c, batch, qos,
                                 [](void *ctx, MQTTAsync_successData *) {
                                     delete static_cast<sub_ctx *>(ctx);
                                 },
                                 [](void *ctx, MQTTAsync_failureData *r) {
                                     delete static_cast<sub_ctx *>(ctx);
                                     TAVO_LOGW("[Subscribe]:API subscribe failed, return code %d",
                                               r ? r->code : 0);
                                 })
                           : MQTTASYNC_FAILURE;
                }
                if (rc == MQTTASYNC_SUCCESS)
                    TAVO_LOGI("[Subscribe]:API Success to start subscribe!");
                else
                    TAVO_LOGW("[Subscribe]:API Failed to start subscribe, return code %d", rc);
            }
        },
        "cloud_sub_topic");
    if (err != 0) {
        std::lock_guard lk(S().api_mu);
        S().api_waiter = false;  // the next call tries again; a connection renews them anyway
        return -1;
    }
    return 0;
}

// The caller must not hold sem_mqtt. closed is set first, so connect_procedure and monitor_pass
// stop reconnecting even when there is no client and -1 is returned.
int cloud_mqtt_disconnect() {
    auto &s = S();
    auto &f = cd::flags();
    std::lock_guard lk(s.sem_mqtt);
    f.closed = true;
    if (!s.client.load()) {
        TAVO_LOGW("cloud mqtt client is not present");
        return -1;
    }
    if (MQTTAsync_isConnected(s.client.load())) TAVO_LOGI("MQTTAsync_disconnect call normal");
    client_close_locked(false);
    f.subscribed = 0;
    f.flag_connect_fail = 0;
    f.mqtt_state = 0;
    TAVO_LOGI("Cloud MQTT Disconnect completed successfully");
    return 0;
}

// ---------------------------------------------------------------- internals

namespace cloud_mqtt_detail {

// 0x80 is the MQTT subscribe-acknowledgement code for a refused filter. A refused application
// filter is removed from api_topics; a refused host filter marks the subscription failed. Only
// positions present in both vectors are checked, so an empty `granted` counts as all accepted.
void subscribe_acknowledged(const std::vector<std::string> &topics,
                            const std::vector<int> &granted) {
    bool base_refused = false;
    for (size_t i = 0; i < topics.size() && i < granted.size(); ++i) {
        if (granted[i] != 0x80) continue;
        TAVO_LOGW("[Subscribe]:%s refused by the cloud broker", topics[i].c_str());
        std::lock_guard lk(S().api_mu);
        auto &api = S().api_topics;
        auto it = std::find(api.begin(), api.end(), topics[i]);
        if (it != api.end())
            api.erase(it);  // an application's filter: not asked for again on every connection
        else
            base_refused = true;
    }
    if (base_refused) {
        // Without its own topics the host hears no request: the link is not up.
        TAVO_LOGW("[Subscribe]:the cloud broker refused the host's topics, not subscribed");
        evn_mqtt_connect_publish(0);
        // connect_procedure sees -1, closes the handle and tries again after its pause.
        flags().subscribed = -1;
        return;
    }
    TAVO_LOGI("[Subscribe]:subscribed %d topics", int(topics.size()));
    evn_mqtt_connect_publish(1);
    flags().subscribed = 1;
}

// Allocated once and never freed, like service_state.
link_flags &flags() {
    static link_flags *f = new link_flags;
    return *f;
}

void seams_set(seams s) {
    std::lock_guard lk(S().seams_mu);
    S().seams = std::move(s);
}

// Takes sem_mqtt so the handle never changes while a send runs.
void client_install(MQTTAsync client) {
    std::lock_guard lk(S().sem_mqtt);
    S().client = client;
}

bool client_present() {
    return S().client.load() != nullptr;
}

int broker_resolve(const std::string &host, std::string &ip) {
    return resolve_ipv4(host, ip, "cloud broker address");
}

// The reply's "pack" is decrypted with the product's default key, or TAVO_DEFAULT_KEY when the
// product key is empty. An "mqttInfo" object with a non-empty host, a username, a password and a
// port is required; "nluInfo" is optional.
int dis_reply_parse(const std::string &reply, dis_reply &out) {
    tavo_cjson_ptr env(cJSON_Parse(reply.c_str()));
    const char *pack = env ? text_of(env.get(), "pack") : nullptr;
    auto plain =
        pack
            ? tavo_aes_decrypt_str(
                  product_get_default_key()[0] ? product_get_default_key() : TAVO_DEFAULT_KEY, pack)
            : std::nullopt;
    tavo_cjson_ptr inner(plain ? cJSON_Parse(plain->c_str()) : nullptr);
    const cJSON *m = inner ? cJSON_GetObjectItemCaseSensitive(inner.get(), "mqttInfo") : nullptr;
    const char *host = text_of(m, "host");
    const char *user = text_of(m, "username");
    const char *password = text_of(m, "password");
    std::string port = port_text(cJSON_GetObjectItemCaseSensitive(m, "port"));
    if (!host || !*host || !user || !password || port.empty()) {
        TAVO_LOGW("[Parameters]:MQTT_Info is NULL");
        return -1;
    }
    out = dis_reply{host, port, user, password, "", 0};
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(inner.get(), "nluInfo");
    if (const char *nh = text_of(n, "nluHost")) out.nlu_host = nh;
    std::string np = port_text(cJSON_GetObjectItemCaseSensitive(n, "nluPort"));
    // A missing or non-numeric NLU port becomes 0, which dis_fetch ignores.
    out.nlu_port = np.empty() ? 0 : std::atoi(np.c_str());
    return 0;
}

// Up to CLOUD_DOMAIN_PUBLISH_TRIES tries with CLOUD_DOMAIN_PUBLISH_PAUSE_MS between them; 0 on the
// first success, else -1.
int domain_publish(const std::string &broker_host) {
    auto h = hooks();
    if (!h.parameter_publish) {
        absent("parameter publication");
        return -1;
    }
    for (int i = 1; i <= CLOUD_DOMAIN_PUBLISH_TRIES; ++i) {
        if (h.parameter_publish("domain-mqtt", broker_host.c_str()) == 0) return 0;
        TAVO_LOGW("[Parameters]:mqtt domain publish failure");
        if (i < CLOUD_DOMAIN_PUBLISH_TRIES)
            std::this_thread::sleep_for(std::chrono::milliseconds(CLOUD_DOMAIN_PUBLISH_PAUSE_MS));
    }
    TAVO_LOGW("[Parameters]:domain-mqtt not published after %d tries", CLOUD_DOMAIN_PUBLISH_TRIES);
    return -1;
}

// Waits without limit for a distribution host, a port in 1..65535 and a home MAC, then sends one
// JSON line asking for broker and NLU data. Up to kDisRepeatsMax requests are made, pausing 3, 6,
// 9 ... s between them. -1 leaves `out` unchanged.
int dis_fetch(MQTT_Info &out) {
    std::string host;
    while ((host = dis_host()).empty()) {
        TAVO_LOGI("[Parameters]:Getting dis region");
        sleep_s(5);
    }
    int port;
    while ((port = dis_port()) <= 0 || port > 65535) {
        TAVO_LOGI("[Parameters]:Getting dis port");
        sleep_s(5);
    }
    std::string ip;
    if (resolve_ipv4(host, ip, "distribution server") != 0) return -1;
    // The static flag makes the provisioning hint appear once per process, and `said` limits the
    // other line to once per wait.
    for (bool said = false; std::strlen(product_get_mac_str()) == 0; said = true) {
        // A host without a home waits here until a phone provisions it: said once, not every 5 s.
        static std::atomic<bool> told_no_home{false};
        if (!said) TAVO_LOGI("[Parameters]:Getting host  mac");
        if (!said && !told_no_home.exchange(true))
            TAVO_LOGI("no home yet: waiting for provisioning; click the key 5 times");
        sleep_s(5);
    }
    tavo_cjson_ptr req(cJSON_CreateObject());
    cJSON_AddStringToObject(req.get(), "t", "dis");
    cJSON_AddStringToObject(req.get(), "mac", product_get_mac_str());
    cJSON_AddNumberToObject(req.get(), "needMqtt", 1);
    cJSON_AddNumberToObject(req.get(), "nlu", 1);
    const std::string line = print_unformatted(req.get()) + "\n";
    std::string reply;
    for (int repeat = 1;; ++repeat) {
        reply = dis_request(ip, port, line);
        if (!reply.empty()) break;
        TAVO_LOGW("[Parameters]:Data receivied from DisServes");
        if (repeat >= kDisRepeatsMax) return -1;
        sleep_s(3 * unsigned(repeat));
    }
    dis_reply r;
    if (dis_reply_parse(reply, r) != 0) return -1;
    // Its result is not checked, so a failed publication does not stop the fetch.
    domain_publish(r.host);
    if (!r.nlu_host.empty() && r.nlu_port > 0 && r.nlu_port <= 65535)
        product_set_nlu_server_info(r.nlu_host.c_str(), uint16_t(r.nlu_port));
    std::string broker_ip;
    if (broker_resolve(r.host, broker_ip) != 0) return -1;
    out.address = "tcp://" + broker_ip + ":" + r.port;
    out.port = r.port;
    out.user = r.user;
    out.password = r.password;
    return 0;
}

// Firmware topics are passed straight to the local bus with no further checks; other messages need
// a non-empty payload within CLOUD_MQTT_PAYLOAD_MAX and a topic within CLOUD_MQTT_TOPIC_MAX before
// joining the bounded receive queue.
void rx_arrive(const std::string &topic, const std::string &payload) {
    if (topic.find("firmware") != std::string::npos) {
        mqtt_event_publish(topic.c_str(), payload.data(), payload.size(), 0);
        return;
    }
    if (payload.empty()) {
        TAVO_LOGW("[Subscribe]:message palyload length is zero");
        return;
    }
    if (payload.size() > CLOUD_MQTT_PAYLOAD_MAX) {
        TAVO_LOGW("payload is too long --> %s", topic.c_str());
        return;
    }
    if (topic.size() > CLOUD_MQTT_TOPIC_MAX) {
        TAVO_LOGW("cloud topic longer than %zu characters dropped: %s", CLOUD_MQTT_TOPIC_MAX,
                  topic.c_str());
        return;
    }
    auto r = S().mqtt_sub_rx_list.push_back_bounded({topic, payload}, CLOUD_MQTT_RX_MAX);
    mqtt_push_note("cloud received queue", CLOUD_MQTT_RX_MAX, r);
}

// Handles one queued message without waiting; false when the queue is empty.
bool rx_handle_one() {
    auto m = S().mqtt_sub_rx_list.pop_front();
    if (!m) return false;
    rx_handle(*m);
    return true;
}

size_t rx_pending() {
    return S().mqtt_sub_rx_list.size();
}

// Takes a local status message, checks and decrypts it, strips "mid", renames "opt" to "cols" and
// "p" to "dat", encrypts it again with the home key and queues it for the cloud with QoS 2 and
// retain set.
void status_bridge(const char *topic, const char *payload) {
    std::string t = topic ? topic : "";
    if (t.rfind("/jsonStatus", 0) != 0 && t.rfind("/fakeStatus", 0) != 0) return;
    tavo_cjson_ptr env(payload ? cJSON_Parse(payload) : nullptr);
    if (!env) {
        TAVO_LOGW("jdata is NULL");
        return;
    }
    const char *cid = text_of(env.get(), "cid");
    if (!cid) {
        TAVO_LOGW("jcid is NULL");
        return;
    }
    // Both accepted prefixes contain '/', so rfind always finds one: "/jsonStatus/AB" gives "AB"
    // and "/jsonStatus/" gives an empty text, which is refused below.
    const std::string mac = t.substr(t.rfind('/') + 1);
    const std::string home = home_mac();
    const std::string self = product_get_host_mac_str();
    if (mac.empty() || mac.size() > 16) {
        TAVO_LOGW("status topic %s names no device", t.c_str());
        return;
    }
    auto h = hooks();
    std::string cloud_topic;
    bool home_own = false;
    if (mac == home) {
        cloud_topic = "jsonStatus/" + home;
        home_own = true;
    } else if (mac == self) {
        cloud_topic = "jsonStatus/" + home + "/" + self;
    } else {
        cloud_topic = "jsonStatus/" + home + "/" + mac;
        auto dev = h.device_lookup ? h.device_lookup(mac) : std::nullopt;
        if (!h.device_lookup) absent("device list");
        // Unknown devices and devices marked udp are not bridged.
        if (!dev || dev->udp) {
            TAVO_LOGI("%s dev is not exist or dev_type is udp", mac.c_str());
            return;
        }
    }
    const char *pack = text_of(env.get(), "pack");
    const cJSON *ji = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
    if (!pack || !ji) {
        TAVO_LOGW("jpack or ji is null");
        return;
    }
    if (!cJSON_IsNumber(ji)) {
        TAVO_LOGW("ji type is error type");
        return;
    }
    std::string key;
    // A non-zero "i" selects the default key; otherwise "cid" picks the home key, the host's
    // random key or the listed device's key, and no key means the message is dropped as
    // undecryptable.
    if (ji->valueint != 0) {
        key = product_get_default_key()[0] ? product_get_default_key() : TAVO_DEFAULT_KEY;
    } else if (home == cid) {
        key = product_get_home_key();
    } else if (self == cid) {
        key = product_get_random_key();
    } else {
        auto dev = h.device_lookup ? h.device_lookup(cid) : std::nullopt;
        if (dev) key = dev->key;
    }
    auto plain = key.empty() ? std::nullopt : tavo_aes_decrypt_str(key, pack);
    tavo_cjson_ptr inner(plain ? cJSON_Parse(plain->c_str()) : nullptr);
    if (!inner) {
        TAVO_LOGW("mqtt aes decrypt fail");
        return;
    }
    cJSON_DeleteItemFromObjectCaseSensitive(inner.get(), "mid");
    rename_member(inner.get(), "opt", "cols");
    rename_member(inner.get(), "p", "dat");
    auto wire = tavo_aes_encrypt_str(product_get_home_key(), print_unformatted(inner.get()));
    if (!wire) {
        TAVO_LOGW("mqtt aes encrypt fail");
        return;
    }
    // The encrypted text plus one byte must fit CLOUD_MQTT_BRIDGE_PACK_MAX; a larger one is
    // dropped rather than cut.
    if (wire->size() + 1 > CLOUD_MQTT_BRIDGE_PACK_MAX) {
        TAVO_LOGW("status of %s: %zu characters encrypted do not fit %zu bytes, dropped",
                  mac.c_str(), wire->size(), CLOUD_MQTT_BRIDGE_PACK_MAX);
        return;
    }
    put(env.get(), "pack", cJSON_CreateString(wire->c_str()));
    put(env.get(), "cid", cJSON_CreateString(home.c_str()));
    put(env.get(), "i", cJSON_CreateNumber(0));
    pub_msg m{cloud_topic, 2, 1, print_unformatted(env.get())};
    // The home's own status goes to the control queue, where it is never replaced; a device status
    // takes the status queue's one-per-topic slot and moves to its back.
    if (home_own)
        ctrl_push(std::move(m));
    else
        status_push(std::move(m), false);
}

size_t ctrl_pending() {
    std::lock_guard lk(S().q_mu);
    return S().mqtt_pub_list.size();
}

// A copy taken under q_mu, so it may be out of date as soon as it is returned.
std::vector<pub_msg> status_queued() {
    std::lock_guard lk(S().q_mu);
    return {S().mqtt_pub_status_list.begin(), S().mqtt_pub_status_list.end()};
}

std::optional<pub_msg> pub_take() {
    auto &s = S();
    std::lock_guard lk(s.q_mu);
    // The status queue is drained only while the control queue is empty.
    auto &q = !s.mqtt_pub_list.empty() ? s.mqtt_pub_list : s.mqtt_pub_status_list;
    if (q.empty()) return std::nullopt;
    pub_msg m = std::move(q.front());
    q.pop_front();
    if (&q == &s.mqtt_pub_list)
        TAVO_LOGI("[Publish]MQTT ctrl publish node number is %d", int(q.size()));
    else
        TAVO_LOGI("[Publish]MQTT status publish node number is %d", int(q.size()));
    return m;
}

// Sends one message and waits up to kSendWait for the library's answer, holding sem_mqtt the whole
// time, so sends never overlap. Each failure kind has its own counter; any success clears all
// three. Example: ten timeouts since the last success make the counter 10, above 9, and set
// flag_disc for monitor_pass.
int async_mqtt_publish(const pub_msg &m) {
    auto &s = S();
    auto &f = flags();
    // The seam is read before sem_mqtt is taken so seams_mu is never held with it.
    auto send = current_seams().send_start;
    std::lock_guard lk(s.sem_mqtt);
    MQTTAsync c = s.client.load();
    // Without a client, an accepted connection, or with a loss or teardown pending, the message is
    // dropped with a W line.
    if (!c || f.flag_connect_fail != 1 || f.flag_conlost == -1 || f.flag_disc != 0) {
        TAVO_LOGW("[Publish]:cloud link not usable, message to %s dropped", m.topic.c_str());
        return -1;
    }
    // The message points into m.payload, which outlives the send because the caller keeps `m`.
    mqtt_send_op op(m.payload, m.qos, m.retain);
    int rc = send ? send(c, m.topic.c_str(), &op.msg, &op.opts)
                  : MQTTAsync_sendMessage(c, m.topic.c_str(), &op.msg, &op.opts);
    if (rc != MQTTASYNC_SUCCESS) {
        // The library did not take the request, so no callback will free the waiter's context.
        op.refused();
        int n = ++f.send_fail;
        TAVO_LOGW("[Publish]:Failed to sendMessage, return code %d", rc);
        if (n > 10) {
            TAVO_LOGW(
                "[Publish]:size of MQTTAsync_sendMessage function is called failed is more "
                "than 10");
            f.flag_disc = 1;
        }
        return -1;
    }
    int state = op.waiter->wait(kSendWait);
    if (state == 0) {
        int n = ++f.timeout_fail;
        TAVO_LOGW("[Publish]:MQTTAsync_waitForCompletion  Time's Out,%d", n);
        if (n > 9) {
            TAVO_LOGW("[Publish]:Number of timeout is %d", n);
            f.flag_disc = 1;
        }
        return -1;
    }
    if (state < 0) {
        int n = ++f.delivery_fail;
        TAVO_LOGW("[Publish]:error code:%d ,error message:%s", op.waiter->code, "delivery failed");
        if (n > 10) {
            TAVO_LOGW("[Publish]:MQTT send failure size is more than 10");
            f.flag_disc = 1;
        }
        return -1;
    }
    f.send_fail = 0;
    f.timeout_fail = 0;
    f.delivery_fail = 0;
    return 0;
}

// Acts only when not closed and a teardown (flag_disc) or a lost connection is flagged; closes the
// client, clears every flag, then rebuilds through the seam or blocks in a new fetch and
// connect_procedure. True when it acted.
bool monitor_pass() {
    auto &f = flags();
    if (f.closed || !(f.flag_disc == 1 || f.flag_conlost == -1)) return false;
    {
        std::lock_guard lk(S().sem_mqtt);
        // true turns on the monitor's log lines about the state of the connection being closed.
        client_close_locked(true);
    }
    f.subscribed = 0;
    f.flag_connect_fail = 0;
    f.flag_conlost = 0;
    f.send_fail = 0;
    f.timeout_fail = 0;
    f.delivery_fail = 0;
    // flag_disc is cleared only after the client is gone, so a connection loss reported during the
    // close is ignored by on_conlost.
    f.flag_disc = 0;
    if (auto rebuild = current_seams().rebuild) {
        rebuild();
        return true;
    }
    get_paras_from_dis();
    TAVO_LOGI("[Monitor]:get the parameters successfully");
    connect_procedure();
    return true;
}

// Starts one monitor thread per process, which checks the link every second.
void monitor_start() {
    std::call_once(S().monitor_once, [] {
        tavo_pthread_create_detach(
            nullptr, nullptr,
            [] {
                for (;;) {
                    monitor_pass();
                    std::this_thread::sleep_for(1s);
                }
            },
            "cloud_mqtt_monitor");
    });
}

}  // namespace cloud_mqtt_detail
