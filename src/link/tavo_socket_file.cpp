// The app file channel: a TCP server for the user's app that takes a plug-in archive, a scene
// text too long for one packet, and the app's configuration status, one thread per connection.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "core/tavo_command.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_data_tool.h"
#include "tavo_socket.h"
#include "tavo_socket_internal.h"

namespace sd = tavo::socket_detail;
namespace fs = std::filesystem;

namespace {

constexpr const char *kSoDir = "/data/homeassistant/data/so_file";
constexpr const char *kSoName = "47553.tar.gz";
constexpr const char *kDataDir = "/data/homeassistant/data";
constexpr const char *kConfigPrefix = "configStatus_";
// Listener backlog; 60 listen attempts about a second apart before a reboot; 20 attempts to open
// the archive file; 20 retries of a stalled send; one read takes at most 1024 bytes.
constexpr int kBacklog = 20;
constexpr int kListenRetries = 60;
constexpr int kOpenAttempts = 20;
constexpr int kSendAttempts = 20;
constexpr size_t kReadSize = 1024;
// An unfinished command packet may grow to 20480 bytes before it is dropped; an archive may be 1
// to 64 MiB and a scene text 1 to 256 KiB, as announced by their packets.
constexpr size_t kMaxPacket = 20480;    // an unfinished command packet
constexpr long kMaxSoFile = 64L << 20;  // a plug-in archive
constexpr long kMaxScene = 256L << 10;  // a scene text
// The scene reply is polled in steps of this many milliseconds.
constexpr int kReplyStepMs = 500;

// State shared by the accept thread and every session thread. `life` serialises start and stop.
// `reply_mu` guards only `reply`.
struct Channel {
    std::mutex life;
    bool running = false;
    // Sessions copy this descriptor when they start, so it is closed only after every thread of
    // the group has ended.
    int stop = -1;  // signalled once: every thread of the channel ends
    sd::ThreadGroup threads;
    // The poll timeout of each session read; it also bounds how long a scene reply is awaited.
    std::atomic<int> idle_ms{10000};
    std::mutex reply_mu;
    std::optional<std::string> reply;  // the scene reply handed over by the scene handler
};
// Allocated once and never deleted, so no destructor runs at exit while channel threads may still
// use it.
Channel &channel() {
    static auto *c = new Channel;
    return *c;
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
Json json(cJSON *p) {
    return Json(p, cJSON_Delete);
}

// Hands the pending scene reply to one caller and leaves none behind.
std::optional<std::string> take_reply() {
    auto &C = channel();
    std::lock_guard lk(C.reply_mu);
    auto r = std::move(C.reply);
    // A moved-from optional still holds a value, so the reset is what makes the next take see
    // nothing.
    C.reply.reset();
    return r;
}

// An order id names a file: letters, digits, "_" and "-" only.
bool order_id_valid(const std::string &id) {
    // Up to 64 characters with no "/" or ".", so the configStatus_ file it names stays inside the
    // data directory.
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// One connection's protocol. In Idle it parses brace-framed command packets. After an accepted
// SoUpdate or sceneSinglepushLen, the next announced number of raw bytes goes to the archive file
// or the scene buffer, then parsing resumes.
class Session {
  public:
    Session(int fd, int stop) : fd_(fd), stop_(stop) {}
    void run();

  private:
    enum class State { Idle, SoFile, Scene };

    bool on_bytes(std::string_view in);
    bool take_packets();
    bool on_packet(const std::string &text);
    bool so_update(const cJSON *root);
    bool so_finish(bool ok);
    bool scene_start(const cJSON *root);
    bool scene_done();
    bool config_status(const cJSON *root);
    bool send_json(const cJSON *obj);
    bool send_text(const std::string &text);

    int fd_, stop_;
    State st_ = State::Idle;
    // Bytes received in Idle that do not yet form a whole packet.
    std::string pending_;
    // plug-in archive
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_{nullptr, std::fclose};
    std::string file_path_;
    // Archive bytes still expected, counted down to 0 as they are written.
    long remaining_ = 0;
    // scene text
    std::string scene_;
    size_t scene_size_ = 0;
    // The requestId of the scene being received, kept for the failure answer.
    Json request_id_{nullptr, cJSON_Delete};
};

// Non-blocking send of the whole text. A refused or zero-byte send costs one attempt and a wait of
// up to a second on the stop descriptor. After 20 such attempts (about 20 s) or any other errno,
// the session ends.
bool Session::send_text(const std::string &text) {
    size_t off = 0;
    int attempts = 0;
    while (off < text.size()) {
        ssize_t n = send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
            errno != ENOBUFS) {
            TAVO_LOGW("miniApp tcp [%d] send failed, errno %d, connection dropped", fd_, errno);
            return false;
        }
        if (++attempts > kSendAttempts) {
            TAVO_LOGW("miniApp tcp [%d] send retried %d times, connection dropped", fd_,
                      kSendAttempts);
            return false;
        }
        // A signalled stop ends the send at once, without sending the rest.
        if (sd::fd_wait(stop_, 1000)) return false;
    }
    return true;
}

bool Session::send_json(const cJSON *obj) {
    std::string text = print_unformatted(obj);
    if (text.empty()) return false;
    TAVO_LOGI("miniApp tcp [%d] answer: %s", fd_, text.c_str());
    return send_text(text);
}

// Reads until the peer closes, an error occurs, the stop descriptor is signalled, a handler
// returns false, or nothing arrives within idle_ms.
void Session::run() {
    auto &C = channel();
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        int r = poll(p, 2, C.idle_ms.load());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents) break;
        if (r == 0) {
            TAVO_LOGI("miniApp tcp [%d] idle, closed", fd_);
            // An idle timeout in mid-transfer answers finish 0 and removes the file; state is then
            // Idle, so the cleanup below is skipped.
            if (st_ == State::SoFile) so_finish(false);
            break;
        }
        char buf[kReadSize];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!on_bytes(std::string_view(buf, size_t(n)))) break;
    }
    // Reached when the connection ended or was stopped mid-transfer; no finish answer is sent
    // then.
    if (st_ == State::SoFile) {
        // A transfer cut short never leaves a partial archive behind.
        file_.reset();
        std::error_code ec;
        fs::remove(file_path_, ec);
        TAVO_LOGW("miniApp tcp [%d] closed during a file transfer, %s removed", fd_,
                  file_path_.c_str());
    }
    tavo_socket_close(fd_);
}

// Takes packets only while Idle. A packet that starts a transfer switches the state, ending the
// loop with the bytes after it still in pending_.
bool Session::take_packets() {
    while (st_ == State::Idle) {
        size_t open = pending_.find('{');
        size_t text = pending_.find_first_not_of(" \r\n\t");
        // When no "{" exists, npos compares greater, so any non-blank text is reported before it
        // is cleared.
        if (text != std::string::npos && text < open)
            TAVO_LOGW("miniApp tcp [%d] text outside a packet dropped", fd_);
        if (open == std::string::npos) {
            pending_.clear();
            return true;
        }
        pending_.erase(0, open);
        std::string_view cur(pending_);
        std::string packet;
        // A non-zero result leaves pending_ as it is, waiting for more bytes, unless it has
        // outgrown kMaxPacket.
        if (get_json_item_iter_str(&cur, &packet) != 0) {
            if (pending_.size() > kMaxPacket) {
                TAVO_LOGW("miniApp tcp [%d] packet longer than %zu bytes dropped", fd_, kMaxPacket);
                pending_.clear();
            }
            return true;
        }
        // Removes the packet's bytes, keeping whatever followed it.
        pending_.erase(0, pending_.size() - cur.size());
        if (!on_packet(packet)) return false;
    }
    return true;
}

// Routes one read by state and may switch state mid-read. For example, with a 10-byte scene
// announced and 4 received, a 9-byte read appends 6, finishes the scene, and parses the last 3 as
// packets.
bool Session::on_bytes(std::string_view in) {
    std::string data(in);  // bytes of this read not yet consumed, from `pos` on
    size_t pos = 0;
    while (pos < data.size()) {
        std::string_view rest = std::string_view(data).substr(pos);
        if (st_ == State::Idle) {
            pending_.append(rest);
            pos = data.size();
            if (!take_packets()) return false;
            // Moves the leftover packet bytes back into `data`, so they are counted as transfer
            // bytes on the next pass.
            if (st_ != State::Idle) {  // what follows the packet belongs to its transfer
                data = std::move(pending_);
                pending_.clear();
                pos = 0;
            }
        } else if (st_ == State::SoFile) {
            // Writes no more than remaining_, so bytes after the archive are parsed as packets
            // again.
            size_t k = std::min(size_t(remaining_), rest.size());
            if (std::fwrite(rest.data(), 1, k, file_.get()) != k) {
                TAVO_LOGW("so file %s write failed", file_path_.c_str());
                so_finish(false);
                return false;
            }
            remaining_ -= long(k);
            pos += k;
            if (remaining_ == 0 && !so_finish(true)) return false;
        } else {
            size_t k = std::min(scene_size_ - scene_.size(), rest.size());
            scene_.append(rest.substr(0, k));
            pos += k;
            if (scene_.size() == scene_size_ && !scene_done()) return false;
        }
    }
    return true;
}

bool Session::on_packet(const std::string &text) {
    Json root = json(cJSON_Parse(text.c_str()));
    const cJSON *t = root ? cJSON_GetObjectItem(root.get(), "t") : nullptr;
    if (!cJSON_IsString(t)) {
        TAVO_LOGW("miniApp tcp [%d] packet without \"t\" dropped: %.64s", fd_, text.c_str());
        return true;
    }
    TAVO_LOGI("miniApp tcp [%d] packet: %.128s", fd_, text.c_str());
    if (std::strcmp(t->valuestring, "SoUpdate") == 0) return so_update(root.get());
    if (std::strcmp(t->valuestring, "sceneSinglepushLen") == 0) return scene_start(root.get());
    if (std::strcmp(t->valuestring, "configStatus") == 0) return config_status(root.get());
    TAVO_LOGW("miniApp tcp [%d] unknown packet \"%s\" dropped", fd_, t->valuestring);
    return true;
}

// Accepts only the fixed archive name and a size of 1 byte to 64 MiB, else answers 406; answers
// 500 when the file cannot be opened. State switches to SoFile only on 200.
bool Session::so_update(const cJSON *root) {
    const cJSON *name = cJSON_GetObjectItem(root, "filename");
    const cJSON *size = cJSON_GetObjectItem(root, "filesize");
    int ret = 200;
    if (!cJSON_IsString(name) || !cJSON_IsNumber(size)) {
        TAVO_LOGW("SoUpdate without filename or filesize");
        ret = 406;
    } else if (std::strcmp(name->valuestring, kSoName) != 0) {
        TAVO_LOGW("so file name %s refused, only %s is accepted", name->valuestring, kSoName);
        ret = 406;
    } else if (size->valuedouble < 1 || size->valuedouble > double(kMaxSoFile)) {
        TAVO_LOGW("so file size %.0f refused", size->valuedouble);
        ret = 406;
    }
    if (ret == 200) {
        create_directories(kSoDir);
        file_path_ = tavo_path(kSoDir) + "/" + kSoName;
        // Up to 20 open attempts one second apart; a stop signal during the wait ends the session.
        for (int i = 0; i < kOpenAttempts && !file_; ++i) {
            if (i > 0 && sd::fd_wait(stop_, 1000)) return false;
            file_.reset(std::fopen(file_path_.c_str(), "wb"));
            if (!file_)
                tavo_executeCommand_nonret("tar -czvf " + tavo_shell_quote(file_path_) +
                                           " /dev/null");
        }
        if (!file_) {
            TAVO_LOGW("so file %s open failed", file_path_.c_str());
            ret = 500;
        }
    }
    Json ans = json(cJSON_CreateObject());
    cJSON_AddStringToObject(ans.get(), "t", "SoUpdateRet");
    cJSON_AddNumberToObject(ans.get(), "ret", ret);
    if (ret == 200) {
        st_ = State::SoFile;
        // A fractional filesize is truncated, e.g. 1024.7 expects 1024 bytes.
        remaining_ = long(size->valuedouble);
    }
    return send_json(ans.get());
}

// Closes the file, removes it on failure, returns to Idle and reports finish 1 or 0.
bool Session::so_finish(bool ok) {
    file_.reset();
    if (!ok) {
        std::error_code ec;
        fs::remove(file_path_, ec);
    }
    st_ = State::Idle;
    TAVO_LOGI("so file %s %s", file_path_.c_str(), ok ? "received" : "removed");
    Json ans = json(cJSON_CreateObject());
    cJSON_AddStringToObject(ans.get(), "t", "finish");
    cJSON_AddStringToObject(ans.get(), "filename", kSoName);
    cJSON_AddNumberToObject(ans.get(), "finish", ok ? 1 : 0);
    return send_json(ans.get());
}

// The requestId is echoed in the answer even when the size is refused. Only an accepted size moves
// the session into Scene state.
bool Session::scene_start(const cJSON *root) {
    const cJSON *size = cJSON_GetObjectItem(root, "size");
    const cJSON *id = cJSON_GetObjectItem(root, "requestId");
    int ret = 200;
    if (!cJSON_IsNumber(size) || !id) {
        TAVO_LOGW("sceneSinglepushLen without size or requestId");
        ret = 406;
    } else if (size->valuedouble < 1 || size->valuedouble > double(kMaxScene)) {
        TAVO_LOGW("scene text of %.0f bytes refused", size->valuedouble);
        ret = 406;
    }
    Json ans = json(cJSON_CreateObject());
    cJSON_AddStringToObject(ans.get(), "t", "sceneSinglepushLenRet");
    cJSON_AddNumberToObject(ans.get(), "ret", ret);
    if (id) cJSON_AddItemToObject(ans.get(), "requestId", cJSON_Duplicate(id, 1));
    if (ret == 200) {
        st_ = State::Scene;
        scene_.clear();
        scene_size_ = size_t(size->valuedouble);
        request_id_ = json(cJSON_Duplicate(id, 1));
    }
    return send_json(ans.get());
}

// Parses the collected text and maps oper and type to a topic, e.g. oper 1 type 0 gives
// "scene/delete/interactive". It publishes the text, then forwards the first reply handed over.
bool Session::scene_done() {
    auto &C = channel();
    st_ = State::Idle;
    Json scene = json(cJSON_Parse(scene_.c_str()));
    const cJSON *oper = scene ? cJSON_GetObjectItem(scene.get(), "oper") : nullptr;
    const cJSON *type = scene ? cJSON_GetObjectItem(scene.get(), "type") : nullptr;
    int o = cJSON_IsNumber(oper) ? oper->valueint : -1;
    int ty = cJSON_IsNumber(type) ? type->valueint : -1;
    const char *topic = nullptr;
    if ((o == 0 || o == 1) && (ty == 0 || ty == 1)) {
        static const char *kTopics[2][2] = {{"scene/create/interactive", "scene/create/scene"},
                                            {"scene/delete/interactive", "scene/delete/scene"}};
        topic = kTopics[o][ty];
    } else {
        TAVO_LOGW("scene text with oper %d and type %d refused", o, ty);
    }
    bool answered = false;
    if (topic) {
        take_reply();  // a reply left from an earlier scene is not this one's
        if (sd::scene_publish(topic, scene_.c_str()) == 0) {
            TAVO_LOGI("scene text of %zu bytes published on %s", scene_.size(), topic);
            // Waits idle_ms in 500 ms steps, e.g. 10000 ms gives 20 steps; anything under 1000
            // still gives one step.
            const int steps = std::max(1, C.idle_ms.load() / kReplyStepMs);
            for (int i = 0; i < steps; ++i) {
                if (auto r = take_reply()) {
                    if (!send_text(*r)) return false;
                    answered = true;
                    break;
                }
                if (sd::fd_wait(stop_, kReplyStepMs)) return false;
            }
            if (!answered) TAVO_LOGW("scene reply did not arrive, answered with a failure");
        }
    }
    scene_.clear();
    // Without a forwarded reply, i.e. a refused scene, a failed publish or a timeout, a
    // sceneSingleSetRes with res 500 is sent instead.
    if (answered) return true;
    Json ans = json(cJSON_CreateObject());
    cJSON_AddStringToObject(ans.get(), "t", "sceneSingleSetRes");
    cJSON_AddNumberToObject(ans.get(), "oper", o);
    cJSON_AddNumberToObject(ans.get(), "sceneid", -1);
    cJSON_AddNumberToObject(ans.get(), "res", 500);
    cJSON_AddNumberToObject(ans.get(), "lumasetId", -1);
    if (request_id_)
        cJSON_AddItemToObject(ans.get(), "requestId", cJSON_Duplicate(request_id_.get(), 1));
    return send_json(ans.get());
}

// "w" stores data under configStatus_<orderID> and "r" returns that file's text. A numeric orderID
// is truncated to an integer, e.g. 123.9 becomes "123".
bool Session::config_status(const cJSON *root) {
    const cJSON *oper = cJSON_GetObjectItem(root, "oper");
    const cJSON *order = cJSON_GetObjectItem(root, "orderID");
    const cJSON *data = cJSON_GetObjectItem(root, "data");
    std::string id;
    if (cJSON_IsString(order))
        id = order->valuestring;
    else if (cJSON_IsNumber(order))
        id = std::to_string(static_cast<long long>(order->valuedouble));
    const bool write = cJSON_IsString(oper) && std::strcmp(oper->valuestring, "w") == 0;
    const bool read = cJSON_IsString(oper) && std::strcmp(oper->valuestring, "r") == 0;

    Json ans = json(cJSON_CreateObject());
    cJSON_AddStringToObject(ans.get(), "t", "configStatusAck");
    // Refusal answers 406. A successful write answers with no "ret" member; only a failed write
    // adds ret 500.
    if ((!write && !read) || !order_id_valid(id) || (write && !data)) {
        TAVO_LOGW("configStatus with oper, orderID \"%.64s\" or data refused", id.c_str());
        cJSON_AddNumberToObject(ans.get(), "ret", 406);
        return send_json(ans.get());
    }
    const std::string dir = tavo_path(kDataDir);
    const std::string path = dir + "/" + kConfigPrefix + id;
    if (write) {
        std::error_code ec;
        // Before a write, every configStatus_ file in the directory is removed, so at most one is
        // kept.
        for (const auto &e : fs::directory_iterator(dir, ec))
            if (e.path().filename().string().rfind(kConfigPrefix, 0) == 0) fs::remove(e.path(), ec);
        std::string text;
        if (cJSON_IsString(data)) {
            text = data->valuestring;
        } else {
            text = print_unformatted(data);
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            TAVO_LOGW("open [%s] fail!", path.c_str());
            cJSON_AddNumberToObject(ans.get(), "ret", 500);
        }
    } else {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        // A missing file answers with an empty "data" string.
        if (in) ss << in.rdbuf();
        cJSON_AddStringToObject(ans.get(), "data", ss.str().c_str());
    }
    return send_json(ans.get());
}

// Creates the listener, retrying every second until stopped. After 60 failures it calls
// tavo_reboot and keeps retrying if that returns. Each accepted connection then gets its own
// session thread in the group.
void file_accept_thread() {
    auto &C = channel();
    const int port = tavo_socket_file_port();
    int lfd = -1;
    for (int failures = 0;;) {
        lfd = tavo_socket_tcp_server_create(port, kBacklog);
        if (lfd >= 0) break;
        TAVO_LOGW("miniApp file tcp server create fail!!!");
        if (++failures == kListenRetries) {
            TAVO_LOGW("miniApp file tcp server create fail %d times, reboot", kListenRetries);
            tavo_reboot();
        }
        if (sd::fd_wait(C.stop, 1000)) return;
    }
    TAVO_LOGI("miniApp file tcp server [%d] on port %d", lfd, port);
    for (;;) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {C.stop, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (p[1].revents) break;
        if (r > 0 && (p[0].revents & POLLIN)) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int cfd = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
            if (cfd < 0) {
                TAVO_LOGW("miniApp client accept fail!!!");
            } else if (tavo_socket_keepalive(cfd, 3, 1, 2) != 0) {
                TAVO_LOGW("miniApp client_fd [%d] set keepalive failed", cfd);
                tavo_socket_close(cfd);
            } else {
                TAVO_LOGI("miniApp client_fd [%d] from %s:%d", cfd, inet_ntoa(peer.sin_addr),
                          ntohs(peer.sin_port));
                // The session gets a copy of the stop descriptor; the thread group starting it
                // lets stop wait for sessions too.
                int stop = C.stop;
                if (C.threads.start("miniApp_tcp_communication_thread",
                                    [cfd, stop] { Session(cfd, stop).run(); }) != 0)
                    tavo_socket_close(cfd);
            }
        }
        // Pauses a second after each wake-up, so at most about one connection is accepted a
        // second.
        if (sd::fd_wait(C.stop, 1000)) break;
    }
    tavo_socket_close(lfd);
}

}  // namespace

// Creates the stop descriptor before the accept thread that polls it, and closes it again if the
// thread does not start.
int miniApp_file_tcp_thread_create() {
    auto &C = channel();
    std::lock_guard lk(C.life);
    if (C.running) {
        TAVO_LOGW("miniApp file tcp server already runs");
        return -1;
    }
    C.stop = sd::stop_fd_create();
    if (C.stop < 0) return -1;
    if (C.threads.start("miniApp_file_tcp_handle", file_accept_thread) != 0) {
        tavo_socket_close(C.stop);
        C.stop = -1;
        return -1;
    }
    C.running = true;
    return 0;
}

void miniApp_file_tcp_thread_stop() {
    auto &C = channel();
    std::lock_guard lk(C.life);
    if (!C.running) return;
    sd::fd_signal(C.stop);
    // Waits for the accept thread and every session before closing the stop descriptor they poll.
    C.threads.wait_all();
    tavo_socket_close(C.stop);
    C.stop = -1;
    C.running = false;
}

// Replaces any reply not yet taken; the next session to poll takes it.
void tavo_socket_scene_reply_put(std::string text) {
    auto &C = channel();
    std::lock_guard lk(C.reply_mu);
    C.reply = std::move(text);
}

// Applies to polls and scene waits started after the call.
void tavo::socket_detail::file_idle_ms_set(int ms) {
    channel().idle_ms = ms;
}
