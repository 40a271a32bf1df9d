// Document layers, the pack envelope and the Unix-socket bus client.
#include "bus/tavo_event.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "core/tavo_aes.h"
#include "core/tavo_data_tool.h"
#include "mqtt/mqtt_list.h"
#include "mqtt/mqtt_main.h"

using namespace std::chrono_literals;

namespace {

// Prefers the key the local MQTT service holds and falls back to the product's random key. Empty
// when neither exists, and event_msg_package_aseemble then refuses to encrypt because the key is
// shorter than 16 bytes.
std::string host_random_key() {
    // The key the local MQTT service read at start; the identity record holds the same value.
    const std::string &k = local_mqtt_random_key();
    if (!k.empty()) return k;
    const char *r = product_get_random_key();
    return r ? r : "";
}

std::string sock_path() {
    return tavo_path(TAVO_EVENT_SOCK_PATH);
}

// Loops until every byte is written, advancing past partial sends; for example, a 5000-byte frame
// may go out as 4096 and then 904 bytes. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE
// error instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        // EINTR repeats the same send; a zero or any other error makes the whole write fail.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Waits up to `timeout` for `fd` to become readable (or hung up): 1 readable, 0 timeout, -1
// error. poll, not select: a descriptor numbered beyond FD_SETSIZE is fine.
int wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(timeout.count()));
    // An interrupted poll is reported as a timeout (0), not as an error.
    if (rc < 0) return errno == EINTR ? 0 : -1;
    // POLLNVAL means the descriptor is not open. A hang-up still returns 1, so the caller's read
    // sees end of file.
    if (rc > 0 && (p.revents & POLLNVAL)) return -1;
    return rc > 0 ? 1 : 0;
}

// Builds {"type","topicFilter","cmd"} as unformatted text. Null type or filter become empty
// strings; cmd comes from the callers as "sub" or "select".
std::string request_text(const char *type, const char *filter, const char *cmd) {
    tavo_cjson_ptr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "type", type ? type : "");
    cJSON_AddStringToObject(j.get(), "topicFilter", filter ? filter : "");
    cJSON_AddStringToObject(j.get(), "cmd", cmd);
    return print_unformatted(j.get());
}

// Sleeps up to `d`, returning early (true) when the exit flag becomes 1.
bool sleep_or_exit(std::chrono::milliseconds d, std::atomic<uint8_t> *exit_flag) {
    // The flag is polled every 100 ms, so an exit is seen within about 100 ms. With a null flag
    // the full `d` is slept and false is returned.
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        if (exit_flag && *exit_flag == 1) return true;
        std::this_thread::sleep_for(100ms);
    }
    // Catches a flag set during the last 100 ms sleep.
    return exit_flag && *exit_flag == 1;
}

// Splits a received text into the JSON values it holds back to back (a broker may write two
// messages before the client reads). Values are returned as their own text.
std::vector<std::string> split_values(const std::string &text) {
    std::vector<std::string> out;
    const char *p = text.c_str();
    const char *end = p + text.size();
    while (p < end) {
        while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (p >= end) break;
        const char *stop = nullptr;
        // Parsing without requiring a terminator stops after the first value and sets `stop`
        // there. For example, `{"a":1} {"b":2}` yields `{"a":1}` and then `{"b":2}`, with the
        // space skipped by the loop above.
        cJSON *j = cJSON_ParseWithLengthOpts(p, static_cast<size_t>(end - p), &stop, 0);
        if (!j) {
            out.emplace_back(p, end);  // the rest is not JSON; reported by the caller
            break;
        }
        // The tree only serves to find the value's end; the caller parses the text again.
        cJSON_Delete(j);
        out.emplace_back(p, stop);
        p = stop;
    }
    return out;
}

// ---- publisher

// A queued frame and, for a status frame, the "topic" it carries.
struct bus_frame {
    // The exact frame text as it will be written to the socket.
    std::string text;
    // Set only for status frames; event_publish matches queued frames on it.
    std::string topic;
    // Chooses the class a frame returns to when it is requeued: status frames go to the normal
    // class, all others to the urgent one.
    bool status = false;
    int sends = 0;  // attempts that met a dead socket
};

// True when the broker has closed its end of `fd`; whatever it sent is read and dropped.
bool peer_hung_up(int fd) {
    // A zero timeout makes this a non-blocking check taken just before a send.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char buf[512];
    // Drains what the broker wrote, without blocking. recv returning 0 is an orderly close. EAGAIN
    // means the socket is empty but still open, so false.
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// `once` guards the single start of the publisher thread; `started` holds that start's result and
// stays -1 until then.
struct publish_state {
    std::once_flag once;
    int started = -1;
    // frames without "/status" are the urgent class
    mqtt_prio_list<bus_frame> publish_msg;
};

publish_state &pub() {
    // Allocated once and never freed, so the detached publisher thread can still reach the queue
    // while static objects are destroyed at exit.
    static publish_state *s = new publish_state;
    return *s;
}

// Runs for ever: builds a socket, sends queued frames in order, and builds a new socket after any
// failure.
void event_publish_thread() {
    auto &s = pub();
    int failures = 0;
    for (;;) {
        // uds_client_build retries internally (socket and bind 5 s apart, connect 1 s apart), so
        // one pass here can block for tens of seconds.
        int fd = uds_client_build(sock_path().c_str());
        if (fd < 0) {
            TAVO_MLOG(LOGLEVEL_EVENT, "event publish thread create fail !!!");
            // After 20 consecutive failed builds, the wait between tries grows from 1 s to 10 s.
            // The counter resets on the next success.
            if (++failures > 20) {
                // The bus broker is a separate process that may come back; losing every other
                // service of the host over it would be worse than waiting.
                TAVO_LOGE("uds_client_build create failed more than 20 times, retrying every 10 s");
                std::this_thread::sleep_for(10s);
            } else {
                std::this_thread::sleep_for(1s);
            }
            continue;
        }
        failures = 0;
        for (;;) {
            // Sleeps until a frame is queued: an idle host has nothing to look at here.
            std::optional<bus_frame> m = s.publish_msg.wait_pop();
            // Checked after the pop, so it reflects the socket's state right before this frame
            // would be written.
            if (peer_hung_up(fd)) {
                // A broker that restarted has closed this socket: the frame goes first on a new
                // one rather than being lost to the dead one.
                TAVO_MLOG(LOGLEVEL_EVENT, "the broker closed the publish socket, build again");
                uds_client_close(fd);
                // A hang-up does not count towards the frame's two allowed sends; only a failed
                // write does.
                const bool urgent = !m->status;
                s.publish_msg.push_front(std::move(*m), urgent);
                break;
            }
            const std::string &text = m->text;
            bool ok = send_all(fd, text.data(), text.size());
            TAVO_MLOG(LOGLEVEL_EVENT, "publish message : %s\nwrite:%d", text.c_str(),
                      ok ? static_cast<int>(text.size()) : -1);
            if (!ok) {
                TAVO_MLOG(LOGLEVEL_EVENT,
                          "write failed,maybe the socke link was close.release and build again");
                uds_client_close(fd);
                // The frame that met the dead socket goes first on the new one; a frame that
                // fails twice is dropped so that it cannot stall the queue.
                if (++m->sends < 2) {
                    bool urgent = !m->status;
                    s.publish_msg.push_front(std::move(*m), urgent);
                } else {
                    TAVO_LOGW("bus frame dropped after two failed sends: %.128s", text.c_str());
                }
                break;
            }
            // Paces the writes to at most about 28 frames a second (1000 / 35).
            std::this_thread::sleep_for(35ms);
        }
    }
}

}  // namespace

// ---- document layers

tavo_cjson_ptr event_msg_plaintext_aseemble(const cJSON *cols, const cJSON *dat) {
    // Both inputs must be arrays with the same item count; for example, 3 cols and 2 dat items
    // give null. The IsArray checks run first, so a non-array never reaches the size comparison.
    if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat) ||
        cJSON_GetArraySize(cols) != cJSON_GetArraySize(dat)) {
        TAVO_LOGW("cols and dat must be arrays of the same length");
        return nullptr;
    }
    tavo_cjson_ptr j(cJSON_CreateObject());
    // Deep copies leave `cols` and `dat` owned by the caller.
    cJSON_AddItemToObject(j.get(), "cols", cJSON_Duplicate(cols, 1));
    cJSON_AddItemToObject(j.get(), "dat", cJSON_Duplicate(dat, 1));
    return j;
}

tavo_cjson_ptr event_msg_payload_aseemble(const char *mac, const char *sub, const char *mid,
                                          const cJSON *plaintext) {
    // Only the plaintext is required; a null mac, sub or mid becomes an empty string.
    if (!plaintext) {
        TAVO_LOGW("plaintext is null");
        return nullptr;
    }
    tavo_cjson_ptr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "mac", mac ? mac : "");
    cJSON_AddStringToObject(j.get(), "sub", sub ? sub : "");
    cJSON_AddStringToObject(j.get(), "mid", mid ? mid : "");
    cJSON_AddItemToObject(j.get(), "plaintext", cJSON_Duplicate(plaintext, 1));
    return j;
}

tavo_cjson_ptr event_msg_send_aseemble(int type, const char *topic, const cJSON *payload,
                                       const char *source, const char *cmd, bool retain) {
    // Topic and payload are required; a null source or cmd becomes an empty string. The payload is
    // deep-copied.
    if (!topic || !payload) {
        TAVO_LOGW("topic or payload is null");
        return nullptr;
    }
    tavo_cjson_ptr j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "type", type);
    cJSON_AddStringToObject(j.get(), "topic", topic);
    cJSON_AddItemToObject(j.get(), "payload", cJSON_Duplicate(payload, 1));
    cJSON_AddStringToObject(j.get(), "source", source ? source : "");
    cJSON_AddStringToObject(j.get(), "cmd", cmd ? cmd : "");
    cJSON_AddBoolToObject(j.get(), "retain", retain);
    return j;
}

std::string event_msg_package_aseemble(const char *cid, int i, const char *tcid, int uid,
                                       const char *inner) {
    // Key selector `i` must be 0, 1 or 2; any other value yields an empty text and nothing is
    // built.
    if (i < 0 || i > 2) {
        TAVO_LOGW("i value input is error %d", i);
        return {};
    }
    if (!inner) {
        TAVO_LOGW("pack is null");
        return {};
    }
    std::string pack;
    if (i == 2) {
        // Selector 2 passes `inner` through unchanged.
        pack = inner;
    } else {
        std::string key;
        if (i == 1) {
            const char *d = product_get_default_key();
            // A null or empty product default key falls back to the compiled-in constant.
            key = d && *d ? d : TAVO_EVENT_DEFAULT_KEY;
        } else {
            const char *home = product_get_mac_str();
            // The home key is used only when `cid` is non-empty and equals the product MAC string;
            // every other case, including a null cid, uses the host random key.
            bool to_home = cid && *cid && home && std::strcmp(cid, home) == 0;
            key = to_home ? product_get_home_key() : host_random_key();
        }
        // Keys shorter than 16 bytes never reach the cipher. An 8-character key, for example,
        // yields nullopt, a warning and an empty result.
        auto wire = key.size() >= 16 ? tavo_aes_encrypt_str(key, inner) : std::nullopt;
        if (!wire) {
            TAVO_LOGW("encrypt failed,i is %d,pack is %s", i, inner);
            return {};
        }
        pack = std::move(*wire);
    }
    tavo_cjson_ptr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "cid", cid ? cid : "");
    cJSON_AddStringToObject(j.get(), "tcid", tcid ? tcid : "");
    cJSON_AddNumberToObject(j.get(), "uid", uid);
    cJSON_AddStringToObject(j.get(), "t", "pack");
    cJSON_AddNumberToObject(j.get(), "i", i);
    cJSON_AddStringToObject(j.get(), "pack", pack.c_str());
    // Carries "i", so the receiver can tell which key opens "pack".
    return print_unformatted(j.get());
}

// ---- Unix-socket client

int uds_client_build(const char *path) {
    if (!path) return -1;
    sockaddr_un server{}, client{};
    // The thread id gives each thread its own client file. The same thread building again reuses
    // the same path.
    std::string client_path = std::string(path) + "_" + std::to_string(gettid());
    // The path plus its terminating NUL must fit in sun_path (108 bytes on Linux).
    if (client_path.size() >= sizeof client.sun_path) {
        TAVO_MLOG(LOGLEVEL_EVENT, "unix domain socket path is too long: %s", client_path.c_str());
        return -1;
    }
    client.sun_family = AF_UNIX;
    std::memcpy(client.sun_path, client_path.c_str(), client_path.size() + 1);
    server.sun_family = AF_UNIX;
    std::memcpy(server.sun_path, path, std::strlen(path) + 1);
    // Each length is the 2-byte sun_family plus the path's characters, without the terminating
    // NUL.
    socklen_t client_len = static_cast<socklen_t>(client_path.size() + 2);
    socklen_t server_len = static_cast<socklen_t>(std::strlen(path) + 2);

    int fd = -1;
    // Up to 5 socket attempts, 5 s apart, so at most 20 s of waiting.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) break;
        TAVO_MLOG(LOGLEVEL_EVENT,
                  "unix domain socket create failed,will try again after 5 seconds !!!");
        if (attempt < 5) std::this_thread::sleep_for(5s);
    }
    if (fd < 0) return -1;

    // Removes a file left at the client path; bind would otherwise fail because the address is in
    // use.
    unlink(client_path.c_str());
    for (int attempt = 1;; ++attempt) {
        if (bind(fd, reinterpret_cast<sockaddr *>(&client), client_len) == 0) break;
        TAVO_MLOG(LOGLEVEL_EVENT,
                  "unix domain socket bind failed,will try again after 5 seconds !!!");
        // Before bind succeeds nothing is bound, so a plain close is enough here. After a failed
        // connect, uds_client_close also removes the bound file.
        if (attempt >= 5) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(5s);
    }
    for (int attempt = 1;; ++attempt) {
        // Up to 5 connect attempts, 1 s apart; the first success returns the connected descriptor.
        if (connect(fd, reinterpret_cast<sockaddr *>(&server), server_len) == 0) return fd;
        TAVO_MLOG(LOGLEVEL_EVENT,
                  "unix domain socket connect to [%s]failed:%d,will try again after 1 seconds !!!",
                  path, errno);
        if (attempt >= 5) {
            uds_client_close(fd);
            return -1;
        }
        std::this_thread::sleep_for(1s);
    }
}

void uds_client_close(int fd) {
    if (fd < 0) return;
    sockaddr_un a{};
    socklen_t len = sizeof a;
    // getsockname reports the bound path. An unbound socket returns only the family (len not past
    // sun_path), and an abstract name starts with NUL; neither has a file to unlink.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sun_family == AF_UNIX &&
        len > offsetof(sockaddr_un, sun_path) && a.sun_path[0] != '\0')
        unlink(a.sun_path);
    close(fd);
}

int event_subscribe(const char *type, const char *filter, event_callback_t callback,
                    std::atomic<uint8_t> *exit_flag) {
    // Clearing the flag first keeps a 1 left over from an earlier run from ending this one at
    // once.
    if (exit_flag) *exit_flag = 0;
    const char *topic = filter ? filter : "";
    const std::string request = request_text(type, topic, "sub");
    auto exiting = [&] { return exit_flag && *exit_flag == 1; };
    for (;;) {
        // Every new connection sends the "sub" request again, so a restarted broker gets the
        // subscription back.
        int fd = uds_client_build(sock_path().c_str());
        if (fd < 0) {
            TAVO_MLOG(LOGLEVEL_EVENT, "socket create fail,which topic is %s !!!", topic);
            TAVO_MLOG(LOGLEVEL_EVENT,
                      "if the scripter isn't exit,will try again after 10 seconds!");
            // While the broker is unreachable, builds are retried every 10 s, and the exit flag is
            // checked each 100 ms during the wait.
            if (sleep_or_exit(10s, exit_flag)) return 0;
            continue;
        }
        if (!send_all(fd, request.data(), request.size())) {
            uds_client_close(fd);
            if (sleep_or_exit(1s, exit_flag)) return 0;
            continue;
        }
        // Counts consecutive reads that returned nothing. More than 10 means the broker is gone,
        // and the loop reconnects.
        int is_uds_closed = 0;
        std::string fragments;
        bool fragmented = false;
        bool discarding = false;  // the message outgrew its bound: the rest of it is dropped
        std::vector<char> buf(TAVO_EVENT_BUF_SIZE + 1);
        for (;;) {
            // Checked once per wait, so an exit can take up to the 3 s wait below to be seen.
            if (exiting()) {
                uds_client_close(fd);
                return 0;
            }
            std::string message;
            int ready = wait_readable(fd, 3000ms);
            if (ready == 0) {
                // Nothing more within 3 s: a fragmented message is complete.
                discarding = false;
                if (!fragmented) continue;
                message.swap(fragments);
                fragmented = false;
            } else {
                // A poll error is treated like a failed read and counts towards the closed-socket
                // limit.
                ssize_t n = ready > 0 ? read(fd, buf.data(), TAVO_EVENT_BUF_SIZE) : -1;
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (++is_uds_closed > 10) {
                        TAVO_MLOG(
                            LOGLEVEL_EVENT,
                            "detecting the remote socket is closed,will restart [%s] now!!!!!",
                            topic);
                        break;
                    }
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                is_uds_closed = 0;
                size_t len = static_cast<size_t>(n);
                if (discarding) continue;
                // The bound is 64 × 5120 = 327680 bytes; a message that would grow past it is
                // dropped whole.
                if (fragments.size() + len > TAVO_EVENT_FRAGMENT_MAX) {
                    TAVO_LOGW("bus message on [%s] beyond %zu bytes, dropped", topic,
                              TAVO_EVENT_FRAGMENT_MAX);
                    std::string().swap(fragments);
                    fragmented = false;
                    discarding = true;
                    continue;
                }
                // A read that fills the whole 5120-byte buffer is taken as part of a longer
                // message. Once fragments exceed 5120 bytes, every later read is appended too, and
                // only 3 s of silence delivers the result. For example, 7000 bytes arriving as
                // 5120 + 1880 are delivered after the silence.
                if (len == TAVO_EVENT_BUF_SIZE || fragments.size() + len > TAVO_EVENT_BUF_SIZE) {
                    TAVO_MLOG(LOGLEVEL_EVENT, "data more than 2048");
                    fragments.append(buf.data(), len);
                    fragmented = true;
                    continue;
                }
                // A shorter read is delivered at once as a complete message.
                message.assign(buf.data(), len);
            }
            for (const auto &value : split_values(message)) {
                tavo_cjson_ptr j(cJSON_Parse(value.c_str()));
                if (!j) {
                    TAVO_MLOG(LOGLEVEL_EVENT, "topic[%s]:the receive data isn't a josn package",
                              topic);
                    continue;
                }
                const cJSON *r = cJSON_GetObjectItemCaseSensitive(j.get(), "r");
                // "r" equal to 2 is a refusal: the socket is closed and -1 is returned without
                // reconnecting.
                if (cJSON_IsNumber(r) && r->valueint == 2) {
                    uds_client_close(fd);
                    TAVO_MLOG(LOGLEVEL_EVENT, "the topic [%s] subscribe faild", topic);
                    return -1;
                }
                // Only values that carry "data" reach the callback, each as its own text; other
                // replies are ignored.
                if (cJSON_GetObjectItemCaseSensitive(j.get(), "data") && callback)
                    callback(value.c_str());
            }
            std::this_thread::sleep_for(1ms);
        }
        uds_client_close(fd);
    }
}

std::optional<std::string> event_select(const char *type, const char *filter, int *len) {
    const char *topic = filter ? filter : "";
    const std::string request = request_text(type, topic, "select");
    int fd = uds_client_build(sock_path().c_str());
    if (fd < 0) {
        TAVO_MLOG(LOGLEVEL_EVENT, "socket create fail,which topic is %s !!!", topic);
        return std::nullopt;
    }
    std::string out;
    // A failed request still returns an empty string, not nullopt, because a socket was built.
    if (send_all(fd, request.data(), request.size())) {
        std::vector<char> buf(TAVO_EVENT_BUF_SIZE);
        int closed = 0;
        // The broker closes after replying; one that stays silent for 3 s has said all it will.
        // A reply is bounded in size and in time: a broker that keeps sending is cut off.
        const auto start = std::chrono::steady_clock::now();
        auto deadline = start + 3s;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A deadline already passed is clamped to 0, so poll returns at once and the wait ends
            // as a timeout.
            int ready = wait_readable(fd, std::max(left, 0ms));
            if (ready == 0) {
                TAVO_MLOG(LOGLEVEL_EVENT, "select timeout!!!!");
                break;
            }
            ssize_t n = ready > 0 ? read(fd, buf.data(), buf.size()) : -1;
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                // At most 327680 bytes; beyond that the partial reply is discarded and an empty
                // text returned.
                if (out.size() + static_cast<size_t>(n) > TAVO_EVENT_FRAGMENT_MAX) {
                    TAVO_LOGW("select reply on [%s] beyond %zu bytes, dropped", topic,
                              TAVO_EVENT_FRAGMENT_MAX);
                    out.clear();
                    break;
                }
                out.append(buf.data(), static_cast<size_t>(n));
                closed = 0;
                // Each chunk renews the 3 s silence window, but never past 10 s from the start.
                // Chunks arriving every second, for example, are cut off at 10 s.
                deadline = std::min(std::chrono::steady_clock::now() + 3s,
                                    start + TAVO_EVENT_SELECT_MAX_TIME);
            } else {
                TAVO_MLOG(LOGLEVEL_EVENT, "server socket is closed!!!!");
                // After the broker closes, each read returns 0 at once, so this ends within about
                // 11 ms (11 reads, 1 ms apart).
                if (++closed > 10) break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    uds_client_close(fd);
    if (len) *len = static_cast<int>(out.size());
    return out;
}

tavo_cjson_ptr tavo_event_select(const char *filter) {
    constexpr int kAttempts = 5;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        int len = 0;
        // No socket gives null at once. An unparseable non-empty reply or an "r" of 2 is retried
        // up to 5 times, 500 ms apart. An empty unparseable reply gives null without retrying.
        auto reply = event_select("status", filter, &len);
        if (!reply) return nullptr;
        tavo_cjson_ptr j(cJSON_Parse(reply->c_str()));
        if (!j) {
            if (attempt < kAttempts && len > 0) {
                std::this_thread::sleep_for(500ms);
                continue;
            }
            TAVO_LOGW("event select data parse to json failed");
            return nullptr;
        }
        const cJSON *r = cJSON_GetObjectItemCaseSensitive(j.get(), "r");
        if (cJSON_IsNumber(r) && r->valueint == 2) {
            TAVO_MLOG(LOGLEVEL_EVENT, "subscript fail!");
            if (attempt < kAttempts) {
                std::this_thread::sleep_for(500ms);
                continue;
            }
            return nullptr;
        }
        TAVO_MLOG(LOGLEVEL_EVENT, "subscript success!");
        const cJSON *data = cJSON_GetObjectItemCaseSensitive(j.get(), "data");
        if (!data) {
            TAVO_MLOG(LOGLEVEL_EVENT, "data json is null!");
            return nullptr;
        }
        // Only the presence of "len" is checked; its value is not used.
        if (!cJSON_GetObjectItemCaseSensitive(data, "len")) {
            TAVO_MLOG(LOGLEVEL_EVENT, "len json is null!");
            return nullptr;
        }
        const cJSON *arr = cJSON_GetObjectItemCaseSensitive(data, "data");
        if (!arr) {
            TAVO_MLOG(LOGLEVEL_EVENT, "msg_arr_json json is null!");
            return nullptr;
        }
        // Copied, so the reply tree can be freed when `j` goes out of scope.
        return tavo_cjson_ptr(cJSON_Duplicate(arr, 1));
    }
    return nullptr;
}

int tavo_event_stored_read(const cJSON *item, const char *topic, tavo_event_stored_t *out) {
    if (!item || !topic || !out) return -1;
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "topic"));
    const char *p = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "payload"));
    // The match is a substring test: "a/b" matches a stored topic such as "x/a/b/status".
    if (!t || !p || !std::strstr(t, topic)) return -1;
    auto bytes = tavo_base64_decode(p);
    if (!bytes) return -1;
    // When the decoded bytes are not JSON, `j` is null, every lookup below yields null, and -1 is
    // returned.
    tavo_cjson_ptr j(cJSON_Parse(bytes->c_str()));
    const char *mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "mac"));
    const char *sub = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "sub"));
    const char *mid = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "mid"));
    cJSON *plain = cJSON_GetObjectItemCaseSensitive(j.get(), "plaintext");
    if (!mac || !sub || !mid || !plain) return -1;
    // `out` is written only after all four members are found, so a -1 leaves it unchanged.
    out->topic = t;
    out->mac = mac;
    out->sub = sub;
    out->mid = mid;
    out->plaintext.reset(cJSON_Duplicate(plain, 1));
    return 0;
}

int event_publish(const char *text, size_t len) {
    if (!text) {
        TAVO_MLOG(LOGLEVEL_EVENT, "publish message is null");
        return -1;
    }
    std::string frame(text, len);
    // The text is searched anywhere, not only in its "topic".
    bool status = frame.find("/status") != std::string::npos;
    mqtt_push_result r;
    if (status) {
        // Only the newest status of a topic matters to a broker that comes back.
        tavo_cjson_ptr j(cJSON_ParseWithLength(frame.data(), frame.size()));
        const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "topic"));
        std::string topic = t ? t : "";
        auto same_topic = [&topic](const bus_frame &q) { return q.topic == topic; };
        // Status frames enter the normal class under their own cap, with a matcher on equal
        // "topic" values.
        r = pub().publish_msg.push_bounded(
            {std::move(frame), topic, true}, false, TAVO_EVENT_PUB_STATUS_MAX,
            topic.empty() ? nullptr : std::function<bool(const bus_frame &)>(same_topic));
    } else {
        // All other frames enter the urgent class under the control cap, with no matcher.
        r = pub().publish_msg.push_bounded({std::move(frame), {}}, true, TAVO_EVENT_PUB_CTRL_MAX);
    }
    mqtt_push_note(status ? "event bus status queue" : "event bus publish queue",
                   status ? TAVO_EVENT_PUB_STATUS_MAX : TAVO_EVENT_PUB_CTRL_MAX, r);
    // Any non-null text returns 0; the push result is only passed to mqtt_push_note.
    return 0;
}

size_t event_publish_pending(bool status) {
    // Status frames live in the normal class and all others in the urgent class, matching
    // event_publish.
    return status ? pub().publish_msg.normal_size() : pub().publish_msg.urgent_size();
}

int server_event_brocker() {
    auto &s = pub();
    // Later calls skip the body and return the first start's result.
    std::call_once(s.once, [&s] {
        // Client paths left by an earlier run ("<server path>_<thread id>").
        std::filesystem::path server(sock_path());
        std::string prefix = server.filename().string() + "_";
        std::error_code ec;
        // Errors are collected in `ec` and ignored, so a missing directory removes nothing. For
        // example, with a socket named select.sock, a file such as select.sock_1234 is removed.
        for (const auto &e : std::filesystem::directory_iterator(server.parent_path(), ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                std::filesystem::remove(e.path(), ec);
        // Returns 0 when the detached thread started; that value decides this function's result.
        s.started = tavo_pthread_create_detach(
            nullptr, nullptr, [] { event_publish_thread(); }, "event_publish");
        tavo_log_plain("%s\n",
                       s.started == 0 ? "publish thread is success!" : "publish thread is fail!");
    });
    return s.started == 0 ? 0 : -1;
}

int event_brocker_init() {
    // Same result as server_event_brocker, which also means the thread is started at most once.
    return server_event_brocker();
}
