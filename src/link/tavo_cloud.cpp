#include "link/tavo_cloud.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/tavo_event_loop.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_queue.h"
#include "core/tavo_sys.h"
#include "core/tavo_timer.h"
#include "core/tavo_aes.h"
#include "core/tavo_data_tool.h"
#include "link/tavo_cloud_internal.h"
#include "link/tavo_socket.h"
#include "mqtt/local_mqtt_event.h"
#include "mqtt/mqtt_service.h"

namespace cd = tavo::cloud_detail;

namespace {

using cjson_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::mutex g_dispatcher_mu;
tavo_request_dispatcher g_dispatcher;

tavo_request_dispatcher dispatcher() {
    std::lock_guard lk(g_dispatcher_mu);
    return g_dispatcher;
}

bool debug_on() {
    return tavo_log_level_get() >= TAVO_LOG_DEBUG;
}

// How an I line names a packet's "t": escaped and short.
std::string t_label(const char *t) {
    return t ? tavo_log_peer(t, 32) : std::string("(none)");
}
std::string t_label(const cJSON *root) {
    const cJSON *t = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "t") : nullptr;
    return t_label(cJSON_IsString(t) ? t->valuestring : nullptr);
}

// The string value of the top-level "t" member of a JSON object text, found by scanning (an
// answer is named in the log without parsing it); null when there is none.
std::optional<std::string_view> top_level_t(std::string_view text) {
    int depth = 0;
    bool key_t = false;  // the last top-level key read was "t"
    bool want_key = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            if (end >= text.size()) return std::nullopt;
            std::string_view str = text.substr(i + 1, end - i - 1);
            if (depth == 1 && want_key) {
                key_t = str == "t";
                want_key = false;
            } else if (depth == 1 && key_t) {
                return str;
            }
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
            want_key = depth == 1 && c == '{';
            key_t = false;
        } else if (c == '}' || c == ']') {
            --depth;
            key_t = false;
        } else if (c == ',' && depth == 1) {
            want_key = true;
            key_t = false;
        } else if (depth == 1 && key_t && c != ':' && c != ' ' && c != '\t' && c != '\n' &&
                   c != '\r') {
            key_t = false;  // not a string value
        }
    }
    return std::nullopt;
}

std::string addr_text(const sockaddr_in &a) {
    char b[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(a.sin_port));
}

// Whether a UDP packet came from the address its bound record already answers to: the app is
// answered on its source port, any other device on its IP address.
bool at_known_address(const tavo_subdev_ptr &rec, const dev_socket_t &sock) {
    std::lock_guard lk(rec->mtx);
    const dev_socket_t &known = rec->dev_socket;
    return known.type == SOCKET_CONNECT_TYPE_UDP &&
           known.ip_addr.sin_addr.s_addr == sock.ip_addr.sin_addr.s_addr &&
           (rec->dev_type != DEV_TYPE_MINIPRO || known.ip_addr.sin_port == sock.ip_addr.sin_port);
}

// Answers up to this size, or up to this many times their request, never amplify much.
constexpr size_t kSmallAnswer = 1024;
constexpr size_t kAmplification = 3;

const char *connect_type_name(connect_type_t t) {
    static const char *const names[] = {"none", "tcp",  "udp", "broadcast", "multicast",
                                        "mqtt", "http", "uds", "ble"};
    int i = static_cast<int>(t);
    return i >= 0 && i < int(std::size(names)) ? names[i] : "unknown";
}

// ---------------------------------------------------------------- the queue and its side table

struct Pending {
    std::string text;
    data_type_t type = DATA_TYPE_NEED_PARSE;
    dev_socket_t sock{};
    std::unique_ptr<tavo_request_context> ctx;
    tavo_json_tree tree;  // the text parsed already (by the UDP reader), or null
};

class RequestTask;

struct QueueState {
    std::mutex mu;
    int qid = -1;
    uint64_t next_id = 1;
    std::unordered_map<uint64_t, Pending> table;
    // The request task's state while it runs. Requests run one at a time under `exec`; `busy`
    // counts those taken off the queue or claimed by a reader and not finished yet, so a reader
    // runs a packet at once only when nothing is queued or running before it.
    RequestTask *runner = nullptr;
    int busy = 0;
    int liveness = 0;              // the watchdog's view of the task
    std::function<void()> seam;    // test seam, see request_task_seam_set
    std::condition_variable idle;  // busy went down
    std::mutex exec;
};
QueueState &queue_state() {
    static auto *s = new QueueState;  // outlives detached threads at exit
    return *s;
}

// Takes the next request off the queue. 0, or -1 (the queue removed under a stop, a broken body,
// a lost entry).
int queue_take(Pending &out, const std::atomic<bool> *stop) {
    auto &Q = queue_state();
    int qid;
    {
        std::lock_guard lk(Q.mu);
        qid = Q.qid;
    }
    if (qid < 0) {
        TAVO_LOGW("request_read_queue receive is failed! ret = %d", -1);
        return -1;
    }
    tavo_queue_msg_t msg{};
    int err = 0;
    ssize_t n = tavo::queue_detail::recv_raw(qid, &msg, TAVO_QUEUE_BODY_SIZE, 0, err);
    if (n < 0) {
        if (stop && stop->load()) return -1;  // removed by device_handle_destroy()
        if (err != EINTR) tavo::queue_detail::report_recv_failure(qid, err, 0);
        TAVO_LOGW("request_read_queue receive is failed! ret = %d", int(n));
        return -1;
    }
    msg.body[TAVO_QUEUE_BODY_SIZE - 1] = '\0';
    TAVO_LOGD("queue_msg.mtext -> %s", msg.body);
    cjson_ptr body(cJSON_Parse(msg.body), cJSON_Delete);
    const cJSON *id = body ? cJSON_GetObjectItemCaseSensitive(body.get(), "id") : nullptr;
    // Ids are whole numbers far below 2^53, so the double holds them exactly.
    if (!cJSON_IsNumber(id) || id->valuedouble < 1 || id->valuedouble > 9007199254740992.0) {
        TAVO_LOGW("request body is broken: %s", msg.body);
        return -1;
    }
    const auto key = static_cast<uint64_t>(id->valuedouble);
    {
        std::lock_guard lk(Q.mu);
        auto it = Q.table.find(key);
        if (it == Q.table.end()) {
            TAVO_LOGW("request %" PRIu64 " is not pending, dropped", key);
            return -1;
        }
        out = std::move(it->second);
        Q.table.erase(it);
        ++Q.busy;  // taken: no reader may run a packet before it
    }
    if (debug_on())
        TAVO_LOGD("tavo_request_msg.size = %d, ->%s", int(out.text.size()),
                  tavo_log_peer(out.text).c_str());
    return 0;
}

// One request taken or claimed has been handled.
void request_done() {
    auto &Q = queue_state();
    int live;
    {
        std::lock_guard lk(Q.mu);
        --Q.busy;
        live = Q.liveness;
        Q.idle.notify_all();
    }
    if (live) tavo_liveness_beat(live);
}

// Converts the caller's context as the header describes. Returns false when the request must be
// refused. An MQTT target text is taken over (and released) either way.
bool context_take(const request_type_t *request, std::unique_ptr<tavo_request_context> &out) {
    void *ctx = request->ctx;
    if (!ctx) return true;
    const connect_type_t type = request->sockinfo->type;
    if (request->data_type == DATA_TYPE_NEED_PARSE && type == SOCKET_CONNECT_TYPE_MQTT) {
        std::unique_ptr<std::string> mac(static_cast<std::string *>(ctx));
        out = std::make_unique<tavo_request_context>();
        out->mac = *mac;
        return true;
    }
    if (request->data_type == DATA_TYPE_ONLY_SEND && type == SOCKET_CONNECT_TYPE_BLE) {
        out = std::make_unique<tavo_request_context>();
        out->value = *static_cast<const int *>(ctx);
        return true;
    }
    if (request->data_type != DATA_TYPE_ONLY_SEND && request->data_type != DATA_TYPE_NEED_PARSE)
        return true;  // refused by the task with its own line
    tavo_subdev_ptr rec = cd::record_resolve(ctx);
    if (!rec) {
        TAVO_LOGW("request context %p is not a record of the device list, dropped", ctx);
        return false;
    }
    out = std::make_unique<tavo_request_context>();
    out->record = std::move(rec);
    return true;
}

// Checks a request and converts it into a pending entry. 0, -1 or -2.
int pending_make(request_type_t *request, Pending &out) {
    TAVO_CHECK_ARG(request);
    TAVO_CHECK_ARG(request->sockinfo);
    std::unique_ptr<tavo_request_context> ctx;
    const bool ok = context_take(request, ctx);  // takes an MQTT text over before any refusal
    TAVO_CHECK_ARG(request->data);
    if (!ok) return -1;
    if (request->size > TAVO_REQUEST_BUF_SIZE - 1) {
        TAVO_LOGW("request text of %u bytes refused, the request buffer holds %zu", request->size,
                  TAVO_REQUEST_BUF_SIZE - 1);
        return -1;
    }
    out.text.assign(request->data, request->size);
    out.type = request->data_type;
    out.sock = *request->sockinfo;
    out.ctx = std::move(ctx);
    return 0;
}

// ---------------------------------------------------------------- the request task

class RequestTask {
  public:
    RequestTask() {
        if (request_data_init(&rd_, TAVO_REQUEST_BUF_SIZE, TAVO_RESPONSE_BUF_SIZE) != 0)
            TAVO_NO_MEM(TAVO_REQUEST_BUF_SIZE);
        ble_ = std::make_shared<tavo_subdev_list>();
    }

    int handle(Pending &p);

  private:
    struct Envelope {
        aes_key_t key = AES_KEY_TYPE_NONE;
        std::string cid;   // the sender
        std::string tcid;  // the addressee of the answer
        uint32_t msgId = 0;
        size_t wire_size = 0;          // the packet as it arrived
        bool bound_source = false;     // it came from where its bound record already was
        std::optional<std::string> t;  // the command's "t" text
    };

    int parse_envelope(const cJSON *root, const dev_socket_t &sock, size_t &size, Envelope &env);
    tavo_subdev_ptr choose_record(const Envelope &env, const dev_socket_t &sock,
                                  tavo_request_context *ctx, const tavo_subdev_ptr &scratch,
                                  bool &listed);
    void record_socket_update(const tavo_subdev_ptr &rec, bool listed, const Envelope &env,
                              const dev_socket_t &sock);
    int answer(data_type_t dtype, const tavo_subdev_ptr &rec, dev_socket_t &sock, Envelope &env);
    bool reflects(const dev_socket_t &sock, const Envelope &env, size_t answer_size) const;
    tavo_subdev_ptr ble_record();

    request_data_t rd_;
    size_t req_dirty_ = 0;  // the request buffer is zero from here on
    std::string envelope_;  // the answer envelope, its room kept between requests
    tavo_subdev_ptr ble_;
};

tavo_subdev_ptr RequestTask::ble_record() {
    std::string mac = product_get_host_mac_str();
    std::string key = product_get_random_key();
    std::lock_guard lk(ble_->mtx);
    ble_->dev_type = DEV_TYPE_HOST;
    ble_->online = 1;
    std::snprintf(ble_->mac, sizeof ble_->mac, "%s", mac.c_str());
    std::snprintf(ble_->key, sizeof ble_->key, "%s", key.c_str());
    return ble_;
}

// Step 2.1-2.4: the envelope, parsed from the request buffer (`root`, null when it is no JSON).
// On success the command text is in the request buffer (`size` characters) and `env` holds what
// the answer needs; a plaintext command leaves the buffer as it is. 0, or -1 when dropped.
int RequestTask::parse_envelope(const cJSON *root, const dev_socket_t &sock, size_t &size,
                                Envelope &env) {
    const bool mqtt = sock.type == SOCKET_CONNECT_TYPE_MQTT;
    const bool ble = sock.type == SOCKET_CONNECT_TYPE_BLE;
    if (!root) {
        TAVO_LOGW("pack packet is err!");
        return -1;
    }
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(root, "t");
    if (!t) {
        TAVO_LOGW("pack packet have not 't' key!");
        return -1;
    }
    if (!cJSON_IsString(t) || std::strcmp(t->valuestring, "pack") != 0) {
        env.key = AES_KEY_TYPE_NONE;  // a plaintext command, handled as it is
        return 0;
    }
    auto item = [&](const char *k) { return cJSON_GetObjectItemCaseSensitive(root, k); };
    const cJSON *pack = item("pack");
    const cJSON *i = item("i");
    const cJSON *msgId = mqtt ? nullptr : item("msgId");
    const cJSON *cid = ble ? nullptr : item("cid");
    const cJSON *tcid = ble ? nullptr : item("tcid");
    const cJSON *pIn = ble ? item("pIn") : nullptr;
    const bool complete =
        pack && i && (ble || (cid && tcid)) && (mqtt || ble || msgId) && (!ble || pIn);
    if (!complete) {
        TAVO_LOGW("pack packet have not complete!");
        return -1;
    }
    if (cid && tcid) {
        if (!cJSON_IsString(cid) || !cJSON_IsString(tcid)) {
            TAVO_LOGW("Wrong type of cid or tcid in the pack!");
            return -1;
        }
        // They name MAC fields: refuse what cannot be one rather than cut it.
        if (std::strlen(cid->valuestring) > 16 || std::strlen(tcid->valuestring) > 16) {
            TAVO_LOGW("cid or tcid longer than 16 characters in the pack!");
            return -1;
        }
        const std::string home = product_get_mac_str();
        if (home == cid->valuestring) {
            TAVO_LOGW("This is a package for myself!");
            return -1;
        }
        if (tcid->valuestring[0] != '\0' && home != tcid->valuestring) {
            TAVO_LOGW("This package is not for the host!");
            return -1;
        }
        env.cid = cid->valuestring;
        env.tcid = cid->valuestring;  // the answer goes back to the sender
    }
    const double iv = cJSON_IsNumber(i) ? i->valuedouble : -1;
    if (!cJSON_IsString(pack) || !(iv == 0 || iv == 1 || iv == 2)) {
        TAVO_LOGW("Wrong type of pack or i in the pack!");
        return -1;
    }
    if (cJSON_IsNumber(msgId) && msgId->valuedouble >= 0 && msgId->valuedouble <= UINT32_MAX &&
        msgId->valuedouble == std::floor(msgId->valuedouble))
        env.msgId = static_cast<uint32_t>(msgId->valuedouble);
    env.key = static_cast<aes_key_t>(static_cast<int>(iv));
    // The inner text is shorter than the packet around it, so it fits the buffer; what the
    // packet's text held beyond it is cleared.
    const size_t old = size;
    size = std::strlen(pack->valuestring);
    std::memcpy(rd_.req_data, pack->valuestring, size);
    std::memset(rd_.req_data + size, 0, old - size);
    return 0;
}

// Step 2.6: the sender's record for a packet under key type 0 or 1; null when dropped.
tavo_subdev_ptr RequestTask::choose_record(const Envelope &env, const dev_socket_t &sock,
                                           tavo_request_context *ctx,
                                           const tavo_subdev_ptr &scratch, bool &listed) {
    const bool mqtt = sock.type == SOCKET_CONNECT_TYPE_MQTT;
    tavo_subdev_ptr rec;
    if (mqtt) {
        if (ctx && ctx->mac) {
            const std::string &target = *ctx->mac;
            TAVO_LOGI("MQTT request , target is devices mac:%s", target.c_str());
            if (target != product_get_mac_str() && target != product_get_host_mac_str()) {
                rec = product_get_subdev_form_host(target.c_str());
            } else {
                std::lock_guard lk(scratch->mtx);
                scratch->dev_type = DEV_TYPE_HOST;
                scratch->online = 1;
                std::snprintf(scratch->key, sizeof scratch->key, "%s", product_get_home_key());
                std::snprintf(scratch->mac, sizeof scratch->mac, "%s", target.c_str());
                TAVO_LOGI("MQTT request , target is host : %s", target.c_str());
                rec = scratch;
            }
        } else {
            std::lock_guard lk(scratch->mtx);
            scratch->dev_type = DEV_TYPE_NONE;
            std::snprintf(scratch->key, sizeof scratch->key, "%s", product_get_home_key());
            TAVO_LOGI("MQTT request , target is home host");
            rec = scratch;
        }
    } else if (sock.type == SOCKET_CONNECT_TYPE_BLE) {
        rec = ble_record();
    } else {
        rec = tavo_socket_record_find(env.cid.c_str());
    }

    listed = rec && rec != scratch && rec != ble_;
    if (rec) {
        if (debug_on()) {
            std::lock_guard lk(rec->mtx);
            TAVO_LOGD("subdev_info.key -> %s", tavo_log_secret(cd::field_text(rec->key)).c_str());
        }
    } else {
        TAVO_LOGW("'%s' device may not be bound. It needs to be bound.", env.cid.c_str());
        if (env.key == AES_KEY_TYPE_RANDOM) {
            TAVO_LOGW("Unbound device cannot be decrypted with private key!");
            return nullptr;
        }
        if (mqtt) {
            TAVO_LOGW("Unbound device cannot be controlled through mqtt!");
            return nullptr;
        }
        std::lock_guard lk(scratch->mtx);
        std::snprintf(scratch->mac, sizeof scratch->mac, "%s", env.cid.c_str());
        rec = scratch;
    }
    return rec;
}

// Later answers and commands to a sub-device use the socket it last spoke from. A TCP packet
// from a connection that has closed meanwhile leaves the record's socket alone, so no dead
// descriptor comes back into it.
void RequestTask::record_socket_update(const tavo_subdev_ptr &rec, bool listed, const Envelope &env,
                                       const dev_socket_t &sock) {
    bool take_socket = true;
    // The cloud link is no sub-device connection: its packets just take its socket.
    if (sock.type == SOCKET_CONNECT_TYPE_TCP && listed && !tavo_socket_is_cloud(&sock) &&
        tavo_subdev_tcp_link_bind(&sock, rec) != 0) {
        TAVO_LOGW("'%s' spoke from a closed tcp connection (fd %d), its socket is kept", rec->mac,
                  sock.fd);
        take_socket = false;
    }
    std::lock_guard lk(rec->mtx);
    rec->msgId = env.msgId;
    if (take_socket) rec->dev_socket = sock;
}

// Who sent a packet, from its transport, the key it opened under and the sender's record.
// Processes on the appliance reach the queue over the event bus and the local broker without a
// socket of their own; the cloud's requests name the cloud topic they came on, which local ones
// never do, and no local process sends an encrypted request.
tavo_sender_t sender_of(const dev_socket_t &sock, aes_key_t key, const tavo_subdev_ptr &rec) {
    enum { local, cloud, lan, ble } origin;
    switch (sock.type) {
        case SOCKET_CONNECT_TYPE_BLE:
            origin = ble;
            break;
        case SOCKET_CONNECT_TYPE_MQTT:
            origin = sock.topic[0] != '\0' || key != AES_KEY_TYPE_NONE ? cloud : local;
            break;
        case SOCKET_CONNECT_TYPE_TCP:
            origin = tavo_socket_is_cloud(&sock) ? cloud : lan;
            break;
        case SOCKET_CONNECT_TYPE_UDP:
        case SOCKET_CONNECT_TYPE_BROADCAST:
        case SOCKET_CONNECT_TYPE_MULTICAST:
            origin = lan;
            break;
        default:
            origin = sock.fd < 0 ? local : lan;
            break;
    }
    if (key == AES_KEY_TYPE_NONE)
        return origin == local ? TAVO_SENDER_LOCAL : TAVO_SENDER_PLAIN_PEER;
    if (origin == local) return TAVO_SENDER_LOCAL;
    if (origin == cloud) return TAVO_SENDER_CLOUD;
    if (origin == ble) return TAVO_SENDER_BLE;
    if (key != AES_KEY_TYPE_RANDOM) return TAVO_SENDER_DEFAULT_KEY;
    dev_type_t type;
    {
        std::lock_guard lk(rec->mtx);
        type = rec->dev_type;
    }
    if (type == DEV_TYPE_MINIPRO) return TAVO_SENDER_APP;
    if (type == DEV_TYPE_CENTCTRL) return TAVO_SENDER_CONTROLLER;
    return TAVO_SENDER_DEVICE;
}

// How the log names where a request came from.
std::string peer_text(const dev_socket_t &sock) {
    if ((sock.type == SOCKET_CONNECT_TYPE_UDP || sock.type == SOCKET_CONNECT_TYPE_TCP) &&
        sock.ip_addr.sin_family == AF_INET)
        return addr_text(sock.ip_addr);
    if (sock.type == SOCKET_CONNECT_TYPE_TCP) return "cloud tcp";
    return connect_type_name(sock.type);
}

int RequestTask::handle(Pending &p) {
    // 1. a clean request buffer and scratch record. Nothing writes past the text it was given
    // (the inner text and its plaintext are shorter), so clearing that much is enough.
    rd_.req_data = rd_.req_store.data();
    rd_.req_bufSize = rd_.req_store.size();
    std::memset(rd_.req_data, 0, std::min(req_dirty_, rd_.req_bufSize));
    req_dirty_ = 0;
    if (p.text.size() >= rd_.req_bufSize) {
        TAVO_LOGW("request text of %zu bytes refused, the request buffer holds %zu", p.text.size(),
                  rd_.req_bufSize - 1);
        return -1;
    }
    std::memcpy(rd_.req_data, p.text.data(), p.text.size());
    req_dirty_ = p.text.size();
    size_t size = p.text.size();
    dev_socket_t sock = p.sock;
    auto scratch = std::make_shared<tavo_subdev_list>();
    tavo_request_context *ctx = p.ctx.get();
    // Lines about a LAN peer's packet are counted against that peer, so a flood cannot bury the
    // log.
    std::optional<tavo_log_source_scope> from;
    if (p.type == DATA_TYPE_NEED_PARSE &&
        (sock.type == SOCKET_CONNECT_TYPE_UDP || sock.type == SOCKET_CONNECT_TYPE_TCP)) {
        if (sock.ip_addr.sin_family == AF_INET)
            from.emplace(sock.ip_addr);
        else
            from.emplace("cloud tcp");
    }
    // The packet parsed once: the envelope, and for a plaintext command the command too.
    tavo_json_tree tree = std::move(p.tree);
    if (p.type == DATA_TYPE_NEED_PARSE && !tree) tree = tavo_json_parse_whole(rd_.req_data, size);
    // I lines name the packet; its text goes to D lines only.
    TAVO_LOGI("Root receive, data_type: %d, conn_type: %d, size: %zu, t: %s, peer: %s", int(p.type),
              int(sock.type), size,
              p.type == DATA_TYPE_NEED_PARSE ? t_label(tree.get()).c_str()
                                             : tavo_log_peer({rd_.req_data, size}, 32).c_str(),
              peer_text(sock).c_str());
    if (debug_on())
        TAVO_LOGD("Root receive, data_type: %d, conn_type: %d, size: %zu, data: %s", int(p.type),
                  int(sock.type), size, tavo_log_peer({rd_.req_data, size}).c_str());

    Envelope env;
    env.wire_size = p.text.size();
    tavo_subdev_ptr rec;
    tavo_json_tree command;
    const bool mqtt = sock.type == SOCKET_CONNECT_TYPE_MQTT;
    if (p.type == DATA_TYPE_NEED_PARSE) {
        if (parse_envelope(tree.get(), sock, size, env) != 0) return -1;
        if (size == 0) {
            TAVO_LOGW("packet is null form app");
            return -1;
        }
        if (env.key == AES_KEY_TYPE_NONE) {
            command = std::move(tree);  // the whole text is the command
            if (mqtt && ctx && ctx->mac) {
                // the target of a plaintext MQTT command, when it is a listed device
                const std::string &target = *ctx->mac;
                TAVO_LOGI("MQTT request , target is devices mac:%s", target.c_str());
                if (target != product_get_mac_str() && target != product_get_host_mac_str())
                    rec = product_get_subdev_form_host(target.c_str());
            } else if (ctx && ctx->record) {
                TAVO_LOGI("request_type.tcid -> %s", env.tcid.c_str());
                rec = ctx->record;
            }
            if (!rec) {
                TAVO_LOGI("request_type.ctx is NULL!");
                rec = scratch;
            }
        } else {
            tree.reset();
            bool listed = false;
            rec = choose_record(env, sock, ctx, scratch, listed);
            if (!rec) return -1;
            std::string key;
            if (env.key == AES_KEY_TYPE_DEFAULT) {
                key = product_get_default_key();
            } else if (mqtt) {
                key = product_get_home_key();
            } else {
                std::lock_guard lk(rec->mtx);
                key = cd::field_text(rec->key);
            }
            if (tavo_aes_decrypt(key.c_str(), rd_.req_data, rd_.req_bufSize, &size) != 0) {
                TAVO_LOGW("tavo_aes_decrypt");
                return -1;
            }
            command = tavo_json_parse_whole(rd_.req_data, size);
            if (listed && sock.type == SOCKET_CONNECT_TYPE_UDP)
                env.bound_source = at_known_address(rec, sock);
            // Only a packet that opened under the key is the record's own: junk naming its cid
            // (or text that merely passed the padding check) never moves its answers elsewhere.
            if (!mqtt && cJSON_IsObject(command.get()))
                record_socket_update(rec, listed, env, sock);
        }
        if (const cJSON *t = cJSON_IsObject(command.get())
                                 ? cJSON_GetObjectItemCaseSensitive(command.get(), "t")
                                 : nullptr;
            cJSON_IsString(t))
            env.t = t->valuestring;
        TAVO_LOGI("request, size: %zu, type: %d, t: %s", size, int(env.key),
                  t_label(env.t ? env.t->c_str() : nullptr).c_str());
        if (debug_on())
            TAVO_LOGD("request, size: %zu, type: %d, data: %s", size, int(env.key),
                      tavo_log_peer({rd_.req_data, size}).c_str());
    } else if (p.type == DATA_TYPE_ONLY_SEND) {
        env.key = AES_KEY_TYPE_NONE;
        if (sock.type == SOCKET_CONNECT_TYPE_BLE) {
            rec = ble_record();
        } else if (ctx && ctx->record) {
            rec = ctx->record;
            dev_socket_t dsock;
            {
                std::lock_guard lk(rec->mtx);
                dsock = rec->dev_socket;
            }
            TAVO_LOGI("subdev_info->dev_socket.type -> %d; %d", int(dsock.type), int(sock.type));
            if (sock.type == SOCKET_CONNECT_TYPE_BROADCAST ||
                sock.type == SOCKET_CONNECT_TYPE_MULTICAST) {
                env.tcid.clear();
            } else if (!mqtt) {
                sock = dsock;
                env.tcid = rec->mac;
                TAVO_LOGI("request_type.tcid -> %s", env.tcid.c_str());
            }
        } else {
            TAVO_LOGI("request_type.ctx is NULL!");
            rec = scratch;
        }
        if (mqtt) env.tcid = "0";
    } else {
        TAVO_LOGW("request_data.data_type is error! type -> %d", int(p.type));
        return -1;
    }

    // 5. the command or send builder
    rd_.data_type = p.type;
    rd_.req_size = size;
    rd_.conn_type = p.sock.type;
    rd_.sender =
        p.type == DATA_TYPE_NEED_PARSE ? sender_of(p.sock, env.key, rec) : TAVO_SENDER_LOCAL;
    rd_.rsp_size = 0;
    rd_.rsp_key = AES_KEY_TYPE_RANDOM;
    int value = ctx && ctx->value ? *ctx->value : 0;
    rd_.ctx = ctx && ctx->value ? &value : nullptr;
    const tavo_request_dispatcher table = dispatcher();
    int ret = -1;
    if (p.type == DATA_TYPE_NEED_PARSE ? !table.parsed : !table.named)
        TAVO_LOGW("no command table to run the request");
    else
        ret = p.type == DATA_TYPE_NEED_PARSE ? table.parsed(&rd_, command.get(), env.key, rec.get())
                                             : table.named(&rd_, env.key, rec.get());

    // A new TCP sub-device stored by its command is bound to the connection it spoke from.
    if (rec == scratch && p.type == DATA_TYPE_NEED_PARSE && sock.type == SOCKET_CONNECT_TYPE_TCP &&
        scratch->mac[0] != '\0' && !tavo_socket_is_cloud(&sock)) {
        if (tavo_subdev_ptr stored = product_get_subdev_form_host(scratch->mac);
            stored && tavo_subdev_tcp_link_bind(&sock, stored) != 0) {
            std::lock_guard lk(stored->mtx);
            if (stored->dev_socket.type == SOCKET_CONNECT_TYPE_TCP &&
                stored->dev_socket.fd == sock.fd)
                stored->dev_socket.fd = -1;
        }
    }

    if (ret != 0) {
        TAVO_LOGW("<%d> request_handle", ret);
        return -1;
    }
    if (rd_.rsp_size == 0) {
        TAVO_LOGW("unnecessary response!");
        return 0;
    }
    return answer(p.type, rec, sock, env);
}

// A UDP source address costs nothing to forge: an answer much larger than its request goes only
// where a bound device already spoke from, so the host cannot be used to flood someone else.
// The binding answer is exempt, for a device binds from wherever it is.
bool RequestTask::reflects(const dev_socket_t &sock, const Envelope &env,
                           size_t answer_size) const {
    if (sock.type != SOCKET_CONNECT_TYPE_UDP || env.bound_source) return false;
    if (answer_size <= kSmallAnswer || answer_size <= kAmplification * env.wire_size) return false;
    return !(env.t && strcasecmp(env.t->c_str(), "UBind") == 0);
}

// Step 6: wraps, encrypts and sends the answer the handler left.
int RequestTask::answer(data_type_t dtype, const tavo_subdev_ptr &rec, dev_socket_t &sock,
                        Envelope &env) {
    std::string mac, key;
    dev_type_t type;
    {
        std::lock_guard lk(rec->mtx);
        mac = cd::field_text(rec->mac);
        key = cd::field_text(rec->key);
        type = rec->dev_type;
    }
    const std::string home = product_get_mac_str();
    const bool mqtt = sock.type == SOCKET_CONNECT_TYPE_MQTT;
    cjson_ptr extras(nullptr, cJSON_Delete);
    if (mqtt) {
        std::string topic;
        std::string target = mac;
        if (type == DEV_TYPE_LUMASET && target.size() == 14) target.resize(12);
        auto with_target = [&](const char *kind) {
            return target.empty() ? kind + ("/" + home) : kind + ("/" + home + "/" + target);
        };
        if (dtype == DATA_TYPE_NEED_PARSE) {
            if (env.t && *env.t == "connect") {
                topic = "connect/" + home;
                env.tcid = "0";
            } else {
                topic = with_target("response");
            }
        } else if (std::strcmp(rd_.req_data, "jsonStatus_mqtt") == 0) {
            topic = with_target("jsonStatus");
            env.tcid = "0";
        } else {
            topic = with_target("response");
        }
        if (topic.size() >= sizeof sock.topic) {
            TAVO_LOGW("answer topic %s is longer than %zu characters, dropped", topic.c_str(),
                      sizeof sock.topic - 1);
            return -1;
        }
        std::snprintf(sock.topic, sizeof sock.topic, "%s", topic.c_str());
        if (auto fn = cd::hooks().scene_extras) extras.reset(fn(rd_.req_data));
    }
    if (sock.type == SOCKET_CONNECT_TYPE_BROADCAST || sock.type == SOCKET_CONNECT_TYPE_MULTICAST)
        env.tcid.clear();
    {
        const auto t = top_level_t({rd_.rsp_data, rd_.rsp_size});
        TAVO_LOGI("response, size: %zu, type: %d, t: %s", rd_.rsp_size, int(rd_.rsp_key),
                  t ? tavo_log_peer(*t, 32).c_str() : "(none)");
    }
    if (debug_on())
        TAVO_LOGD("response, size: %zu, type: %d, data: %s", rd_.rsp_size, int(rd_.rsp_key),
                  tavo_log_peer({rd_.rsp_data, rd_.rsp_size}).c_str());

    const char *out = rd_.rsp_data;
    size_t out_size = rd_.rsp_size;
    if (rd_.rsp_key != AES_KEY_TYPE_NONE) {
        std::string ekey;
        if (rd_.rsp_key == AES_KEY_TYPE_DEFAULT)
            ekey = product_get_default_key();
        else if (sock.type == SOCKET_CONNECT_TYPE_MULTICAST ||
                 (mqtt && (type == DEV_TYPE_CENTCTRL || type == DEV_TYPE_PWRGATEWAY)))
            ekey = product_get_random_key();
        else
            ekey = key;
        const size_t len = rd_.rsp_size;
        const size_t need =
            std::max(tavo_aes_encrypt_bound(len), static_cast<size_t>(std::ceil(len * 1.4)));
        if (rd_.rsp_bufSize <= need) {
            TAVO_LOGW("connect packet is too big, lenth -> %zu", len);
            if (request_buffer_expand(&rd_, need) != 0) return -1;
            TAVO_LOGI("expand successful!");
        }
        rd_.rsp_data[len] = '\0';
        size_t wire = 0;
        if (tavo_aes_encrypt(ekey.c_str(), rd_.rsp_data, rd_.rsp_bufSize, &wire) != 0) {
            TAVO_LOGW("tavo_aes_encrypt is fail!");
            return -1;
        }
        cd::answer_envelope e;
        e.key = int(rd_.rsp_key);
        e.ble = sock.type == SOCKET_CONNECT_TYPE_BLE;
        e.cid = home;
        e.tcid = env.tcid;
        e.msgId = env.msgId;
        e.pack = std::string_view(rd_.rsp_data, strnlen(rd_.rsp_data, rd_.rsp_bufSize));
        if (sock.type == SOCKET_CONNECT_TYPE_UDP && type == DEV_TYPE_UDP)
            e.enNet = product_get_net_status() ? 1 : 0;
        if (mqtt) e.extras = extras.get();
        TAVO_LOGI("request_type.sockinfo->type is %d, subdev_info->dev_type is %d; mac is %s",
                  int(sock.type), int(type), mac.c_str());
        if (cd::answer_envelope_print(e, envelope_) != 0) {
            TAVO_LOGW("answer envelope is not printable, dropped");
            return -1;
        }
        out = envelope_.data();
        out_size = envelope_.size();
        TAVO_LOGD("strlen(pack_data) -> %zu; .connect_type -> %s", out_size,
                  connect_type_name(sock.type));
    }
    if (dtype == DATA_TYPE_NEED_PARSE && reflects(sock, env, out_size)) {
        TAVO_LOGW(
            "answer of %zu bytes to a %zu-byte request withheld: %s is not where a bound "
            "device spoke from",
            out_size, env.wire_size, addr_text(sock.ip_addr).c_str());
        return -1;
    }
    if (socket_connect_write(out, out_size, &sock, mac.empty() ? nullptr : mac.c_str()) != 0) {
        TAVO_LOGW("<%d> request_httpd_write", -1);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- task lifecycle

struct TaskState {
    std::mutex mu;  // start / stop
    std::thread thread;
    std::atomic<bool> stop{false};
    bool running = false;
    int hb_timer = -1;
};
TaskState &task_state() {
    static auto *s = new TaskState;
    return *s;
}

// Runs one request taken or claimed (`busy` counted) under the one-at-a-time lock.
void request_run(RequestTask &task, Pending &p) {
    {
        std::lock_guard run(queue_state().exec);
        std::function<void()> seam;
        {
            std::lock_guard lk(queue_state().mu);
            seam = queue_state().seam;
        }
        if (seam) seam();
        task.handle(p);
    }
    request_done();
}

void request_handle_task() {
    auto &T = task_state();
    auto &Q = queue_state();
    RequestTask task;
    {
        std::lock_guard lk(Q.mu);
        Q.runner = &task;
    }
    // Readers stop running packets on this state, and those running finish, before it goes.
    struct Retire {
        QueueState &Q;
        ~Retire() {
            std::unique_lock lk(Q.mu);
            Q.runner = nullptr;
            Q.idle.wait(lk, [this] { return Q.busy == 0; });
        }
    } retire{Q};
    TAVO_LOGI("request_handle is running");
    while (!product_get_resotre_status()) {
        Pending p;
        if (queue_take(p, &T.stop) != 0) {
            if (T.stop) return;
            TAVO_LOGW("tavo_request_queue_recv is failed!");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        request_run(task, p);
    }
    TAVO_LOGW("gateway_read_task is exit");
    socket_connect_stop();
}

thread_local std::unique_ptr<tavo_request_context> t_recv_ctx;

}  // namespace

// ---------------------------------------------------------------- shared internals

void cd::json_string_append(std::string &out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    size_t plain = 0;  // start of the run of characters copied as they are
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 32 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        if (c == 0) {  // the text ends there for cJSON too
            plain = text.size();
            break;
        }
        const char *esc = nullptr;
        switch (c) {
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            case '\b':
                esc = "\\b";
                break;
            case '\f':
                esc = "\\f";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\r':
                esc = "\\r";
                break;
            case '\t':
                esc = "\\t";
                break;
            default:
                break;
        }
        if (esc) {
            out += esc;
        } else {
            const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(u, sizeof u);
        }
    }
    if (plain < text.size()) out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

int cd::answer_envelope_print(const answer_envelope &e, std::string &out) {
    out.clear();
    out.reserve(e.pack.size() + e.cid.size() + e.tcid.size() + 96);
    char num[16];
    out += "{\"t\":\"pack\",\"i\":";
    out.append(num, size_t(std::snprintf(num, sizeof num, "%d", e.key)));
    if (e.ble) {
        out += ",\"pIn\":1,\"uid\":0";
    } else {
        out += ",\"cid\":";
        json_string_append(out, e.cid);
        out += ",\"tcid\":";
        json_string_append(out, e.tcid);
        out += ",\"msgId\":";
        out.append(num, size_t(std::snprintf(num, sizeof num, "%" PRIu32, e.msgId)));
    }
    out += ",\"pack\":";
    json_string_append(out, e.pack);
    if (e.enNet >= 0) {
        out += ",\"enNet\":";
        out.append(num, size_t(std::snprintf(num, sizeof num, "%d", e.enNet)));
    }
    if (e.extras) {
        std::string extras = print_unformatted(e.extras);
        if (extras.empty()) return -1;
        out += ",\"extras\":";
        out += extras;
    }
    out += '}';
    return 0;
}

tavo_subdev_ptr cd::record_resolve(const void *ptr) {
    if (!ptr) return nullptr;
    std::vector<tavo_subdev_ptr> todo = product_devlist_snapshot();
    for (size_t i = 0; i < todo.size(); ++i) {
        tavo_subdev_ptr rec = todo[i];
        if (!rec) continue;
        if (rec.get() == ptr) return rec;
        std::lock_guard lk(rec->mtx);
        for (const auto &child : rec->sub_subdev_list)
            if (child) todo.push_back(child);
    }
    return nullptr;
}

int cd::queue_post(const char *text, size_t size, data_type_t type, const dev_socket_t &sock,
                   std::unique_ptr<tavo_request_context> ctx, tavo_json_tree tree) {
    if (size > TAVO_REQUEST_BUF_SIZE - 1) {
        TAVO_LOGW("request text of %zu bytes refused, the request buffer holds %zu", size,
                  TAVO_REQUEST_BUF_SIZE - 1);
        return -1;
    }
    auto &Q = queue_state();
    uint64_t id;
    int qid;
    {
        std::lock_guard lk(Q.mu);
        qid = Q.qid;
        if (qid < 0) {
            TAVO_LOGW("request queue is not created, request dropped");
            return -1;
        }
        id = Q.next_id++;
        Pending &p = Q.table[id];
        p.text.assign(text, size);
        p.type = type;
        p.sock = sock;
        p.ctx = std::move(ctx);
        p.tree = std::move(tree);
        if (debug_on()) TAVO_LOGD("data -> %s", tavo_log_peer(p.text).c_str());
    }
    char body[TAVO_QUEUE_BODY_SIZE];
    std::snprintf(body, sizeof body, "{\"type\":%d,\"size\":%zu,\"id\":%" PRIu64 "}", int(type),
                  size, id);
    int ret = tavo_queue_send_text(qid, body);
    if (ret != 0) {
        TAVO_LOGW("request_read_queue send is failed! ret = %d", ret);
        std::lock_guard lk(Q.mu);
        Q.table.erase(id);
        return -1;
    }
    TAVO_LOGD("request_read_queue send is succcess!");
    return 0;
}

void cd::request_task_seam_set(std::function<void()> seam) {
    std::lock_guard lk(queue_state().mu);
    queue_state().seam = std::move(seam);
}

int cd::request_run_now(request_type_t *request, tavo_json_tree tree) {
    TAVO_CHECK_ARG(request);
    TAVO_CHECK_ARG(request->data);
    TAVO_CHECK_ARG(request->sockinfo);
    auto &Q = queue_state();
    RequestTask *task = nullptr;
    {
        std::lock_guard lk(Q.mu);
        if (Q.runner && Q.busy == 0 && Q.table.empty() && !product_get_resotre_status()) {
            task = Q.runner;
            ++Q.busy;
        }
    }
    if (!task) {
        // Something waits or runs before it: it queues behind, so order is kept.
        Pending p;
        int r = pending_make(request, p);
        if (r != 0) return r;
        return cd::queue_post(p.text.data(), p.text.size(), p.type, p.sock, std::move(p.ctx),
                              std::move(tree));
    }
    Pending p;
    int r = pending_make(request, p);
    if (r != 0) {
        request_done();
        return r;
    }
    p.tree = std::move(tree);
    request_run(*task, p);
    return 0;
}

int cd::request_process(request_type_t *request) {
    Pending p;
    int r = pending_make(request, p);
    if (r != 0) return r;
    static RequestTask *task = new RequestTask;
    return task->handle(p);
}

// ---------------------------------------------------------------- public

int tavo_request_queue_send(request_type_t *request) {
    Pending p;
    int r = pending_make(request, p);
    if (r != 0) return r;
    return cd::queue_post(p.text.data(), p.text.size(), p.type, p.sock, std::move(p.ctx));
}

int tavo_request_queue_recv(request_type_t *request) {
    TAVO_CHECK_ARG(request);
    TAVO_CHECK_ARG(request->data);
    TAVO_CHECK_ARG(request->sockinfo);
    const size_t cap = request->size;
    Pending p;
    if (queue_take(p, nullptr) != 0) return -1;
    request_done();  // handled by the caller, outside the task's turn
    if (p.text.size() >= cap) {
        TAVO_LOGW("request text of %zu bytes refused, the buffer holds %zu", p.text.size(),
                  cap ? cap - 1 : 0);
        return -1;
    }
    std::memcpy(request->data, p.text.data(), p.text.size());
    request->data[p.text.size()] = '\0';
    request->size = uint32_t(p.text.size());
    request->data_type = p.type;
    *request->sockinfo = p.sock;
    t_recv_ctx = std::move(p.ctx);
    request->ctx = t_recv_ctx.get();
    return 0;
}

int tavo_send_packet(const char *name, connect_type_t type, void *ctx) {
    TAVO_CHECK_ARG(name);
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = type;
    request_type_t r{};
    r.data_type = DATA_TYPE_ONLY_SEND;
    r.data = const_cast<char *>(name);
    r.size = uint32_t(std::strlen(name));
    r.sockinfo = &sock;
    r.ctx = ctx;
    if (tavo_request_queue_send(&r) != 0) {
        TAVO_LOGW("tavo_send_packet queue send is fail!");
        return -1;
    }
    return 0;
}

int tavo_send_packet_to(const char *name, connect_type_t type, tavo_subdev_ptr record) {
    TAVO_CHECK_ARG(name);
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = type;
    std::unique_ptr<tavo_request_context> ctx;
    if (record) {
        ctx = std::make_unique<tavo_request_context>();
        ctx->record = std::move(record);
    }
    if (cd::queue_post(name, std::strlen(name), DATA_TYPE_ONLY_SEND, sock, std::move(ctx)) != 0) {
        TAVO_LOGW("tavo_send_packet queue send is fail!");
        return -1;
    }
    return 0;
}

namespace {
void hb_timeout_cb(void *) {
    tavo_hb_timeout_check(tavo_get_ticks());
}
}  // namespace

void tavo_request_dispatcher_set(tavo_request_dispatcher d) {
    std::lock_guard lk(g_dispatcher_mu);
    g_dispatcher = d;
}

int device_handle_create() {
    auto &T = task_state();
    std::lock_guard life(T.mu);
    if (T.running) {
        TAVO_LOGW("request_handle_task already runs");
        return -1;
    }
    auto &Q = queue_state();
    {
        std::lock_guard lk(Q.mu);
        if (Q.qid < 0) {
            int q = tavo_queue_create(TAVO_QUEUE_PATH, TAVO_QUEUE_REQUEST_ID);
            if (q < 0) {
                TAVO_LOGW("request queue create is fail!");
                return -1;
            }
            Q.qid = q;
            Q.table.clear();
        }
    }
    tavo_socket_request_sender_set([](request_type_t *r) { return tavo_request_queue_send(r); });
    tavo_socket_request_runner_set([](request_type_t *r, tavo_json_tree tree) {
        return cd::request_run_now(r, std::move(tree));
    });
    tavo_socket_mqtt_sender_set(
        [](const char *topic, const char *data, size_t size, int qos, int retain) {
            return mqtt_publish_api(topic, qos, retain, data, size);
        });
    tavo_handle_hooks_update(
        [](tavo_handle_hooks &h) { h.app_retry_cancel = [] { checkRes_send_retry_cansle(); }; });

    T.stop = false;
    int err = tavo_thread_start(T.thread, "request_handle_task", request_handle_task);
    if (err != 0) return err;
    {
        // Idle: nothing taken and unfinished, nothing waiting.
        int live = tavo_liveness_add("request task", [] {
            auto &Q = queue_state();
            std::lock_guard lk(Q.mu);
            return Q.busy == 0 && Q.table.empty();
        });
        std::lock_guard lk(Q.mu);
        Q.liveness = live;
    }
    T.running = true;
    if (tavo_event_loop_init(tavo_event_loop_cb) != 0) TAVO_LOGW("event loop init is fail!");
    cd::event_side_start();
    int id = tavo_timer_create("hb_timeout", hb_timeout_cb, 46000, nullptr, TAVO_TIMER_PERIODIC);
    if (id < 0) {
        TAVO_LOGW("hb_timeout timer is fail!");
        return -1;
    }
    T.hb_timer = id;
    TAVO_LOGI("hb_timeout timer is success, id : %d", id);
    return 0;
}

void device_handle_destroy() {
    auto &T = task_state();
    std::lock_guard life(T.mu);
    if (T.hb_timer >= 0) tavo_timer_delete(&T.hb_timer);
    cd::event_side_stop();
    tavo_event_loop_deinit();
    tavo_socket_request_sender_set(nullptr);
    tavo_socket_request_runner_set(nullptr);
    tavo_socket_mqtt_sender_set(nullptr);
    T.stop = true;
    auto &Q = queue_state();
    {
        std::lock_guard lk(Q.mu);
        if (Q.liveness) tavo_liveness_remove(Q.liveness);
        Q.liveness = 0;
        if (Q.qid >= 0) tavo_queue_delete(Q.qid);
        Q.qid = -1;
        Q.table.clear();
    }
    if (T.thread.joinable()) T.thread.join();
    T.running = false;
    T.stop = false;
}
