// tavo-eventbus-broker SOCKET_PATH
//
// The smallest event-bus broker the host's bus client talks to, for people and tests: a Unix
// stream socket that takes JSON messages without framing and answers
//
//   {"type":"status","topicFilter":F,"cmd":"sub"}     {"r":0}, then {"data":FRAME} for every
//                                                     published frame whose topic matches F
//   {"type":"status","topicFilter":F,"cmd":"select"}  {"r":0,"data":{"len":N,"data":[{"topic":T,
//                                                     "payload":BASE64}, ...]}} of the retained
//                                                     frames matching F, then closes
//   {"type":..,"topic":T,"payload":{..},"cmd":"data","retain":B,...}
//                                                     delivers the frame; B keeps it as T's
//                                                     retained frame
//
// An invalid filter (MQTT syntax: "+" a whole level, "#" only as the last level) or an unknown
// command is refused with {"r":2} and the connection closed.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/tavo_aes.h"

namespace {

// Set by on_signal; run's poll wakes at least every 500 ms to check it.
volatile sig_atomic_t g_stop = 0;

// Per-connection state. fd is the socket, and in holds bytes not yet parsed into a whole object.
// filters gathers every topic filter subscribed on this connection. close_now marks the client for
// reap to close after the current poll round.
struct client {
    int fd = -1;
    std::string in;
    std::vector<std::string> filters;
    bool close_now = false;
};

// Splits on '/', keeping empty levels: "a//b" gives {"a", "", "b"}, "/x" gives {"", "x"} and ""
// gives {""}.
std::vector<std::string> levels(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = s.find('/', start);
        out.push_back(
            s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// "a/+/#" passes; "a/b+", "a/#/b", "#x" and an empty filter fail.
bool filter_valid(const std::string &f) {
    if (f.empty()) return false;
    auto lv = levels(f);
    for (size_t i = 0; i < lv.size(); ++i) {
        const auto &l = lv[i];
        if (l.find('#') != std::string::npos && (l != "#" || i + 1 != lv.size())) return false;
        if (l.find('+') != std::string::npos && l != "+") return false;
    }
    return true;
}

bool filter_match(const std::string &filter, const std::string &topic) {
    auto f = levels(filter), t = levels(topic);
    for (size_t i = 0; i < f.size(); ++i) {
        // "#" matches the rest of the topic, including nothing, so "a/#" matches both "a" and
        // "a/b/c".
        if (f[i] == "#") return true;
        // A "+" or named level needs a topic level in that place, so "a/+" does not match "a".
        if (i >= t.size()) return false;
        if (f[i] != "+" && f[i] != t[i]) return false;
    }
    // All filter levels matched, so the topic must have no levels left; "a/b" does not match
    // "a/b/c".
    return f.size() == t.size();
}

// Writes until every byte is out, resuming after partial writes and EINTR; any other error, or a
// send that writes nothing, returns false.
bool send_all(int fd, const std::string &s) {
    const char *p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string print(const cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

// Takes one complete JSON object off the front of `in` (string-aware brace matching); bytes
// before the first "{" are dropped. False when no complete object is there yet.
bool take_object(std::string &in, std::string &out) {
    size_t start = in.find('{');
    // With no "{" in the buffer nothing can start an object, so the buffer is emptied.
    if (start == std::string::npos) {
        in.clear();
        return false;
    }
    int depth = 0;
    bool str = false, esc = false;
    for (size_t i = start; i < in.size(); ++i) {
        char c = in[i];
        // Inside a string, braces do not count and a backslash escapes the next character, so
        // {"a":"}"} ends only at its last brace.
        if (str) {
            if (esc)
                esc = false;
            else if (c == '\\')
                esc = true;
            else if (c == '"')
                str = false;
            continue;
        }
        if (c == '"')
            str = true;
        else if (c == '{')
            ++depth;
        else if (c == '}' && --depth == 0) {
            // From xx{"a":1}{"b this returns {"a":1} and leaves {"b in `in`, dropping the leading
            // xx.
            out = in.substr(start, i - start + 1);
            in.erase(0, i + 1);
            return true;
        }
    }
    // The leading bytes stay in `in` until an object completes, and the next call finds the start
    // again.
    return false;
}

class broker {
  public:
    explicit broker(std::string path) : path_(std::move(path)) {}

    int run() {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // sun_path needs room for the path and its NUL.
        if (listen_fd_ < 0 || path_.size() >= sizeof a.sun_path) {
            std::fprintf(stderr, "cannot use socket path %s\n", path_.c_str());
            return 1;
        }
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        // Removes any socket file already at path_, which would otherwise make bind fail with the
        // address in use.
        unlink(path_.c_str());
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listen_fd_, 64) != 0) {
            std::perror("bind/listen");
            return 1;
        }
        std::printf("event bus broker listening on %s\n", path_.c_str());
        std::fflush(stdout);
        while (!g_stop) {
            // The poll set is rebuilt every round, with the listening socket at index 0, because
            // clients join and leave between rounds.
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            for (auto &c : clients_) fds.push_back({c.fd, POLLIN, 0});
            int rc = poll(fds.data(), fds.size(), 500);
            // EINTR from a signal falls through to the g_stop check.
            if (rc < 0 && errno != EINTR) break;
            if (rc <= 0) continue;
            // A client accepted here is not in fds yet, so it is first polled in the next round.
            if (fds[0].revents & POLLIN) accept_one();
            // Clients are looked up by fd, since accept_one may have grown clients_ and moved its
            // elements.
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(fds[i].fd);
            // Flagged clients are closed only after all reads, so no index or reference into
            // clients_ becomes invalid mid-round.
            reap();
        }
        for (auto &c : clients_) close(c.fd);
        close(listen_fd_);
        unlink(path_.c_str());
        return 0;
    }

  private:
    void accept_one() {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients_.push_back(client{fd, {}, {}, false});
    }

    client *find(int fd) {
        for (auto &c : clients_)
            if (c.fd == fd) return &c;
        return nullptr;
    }

    void read_from(int fd) {
        client *c = find(fd);
        if (!c) return;
        char buf[8192];
        ssize_t n = read(fd, buf, sizeof buf);
        // End of stream or a read error closes the connection.
        if (n <= 0) {
            c->close_now = true;
            return;
        }
        c->in.append(buf, static_cast<size_t>(n));
        // Every complete object in the buffer is handled in order; after a refusal or a select,
        // the rest is ignored.
        std::string msg;
        while (!c->close_now && take_object(c->in, msg)) handle(*c, msg);
    }

    void refuse(client &c, const char *why) {
        std::printf("refused: %s\n", why);
        send_all(c.fd, "{\"r\":2}");
        c.close_now = true;
    }

    void handle(client &c, const std::string &text) {
        cJSON *j = cJSON_Parse(text.c_str());
        // Text that is not JSON is refused, and the connection is closed.
        if (!j) return refuse(c, "not JSON");
        const char *cmd = cJSON_GetStringValue(cJSON_GetObjectItem(j, "cmd"));
        const char *filter = cJSON_GetStringValue(cJSON_GetObjectItem(j, "topicFilter"));
        // A missing or non-string "cmd" becomes empty and falls through to the unknown-command
        // refusal.
        std::string command = cmd ? cmd : "";
        if (command == "sub") {
            if (!filter || !filter_valid(filter)) {
                refuse(c, "bad filter");
            } else {
                // Subscriptions accumulate; a connection with several filters still gets each
                // frame once (see publish).
                c.filters.push_back(filter);
                std::printf("sub %s\n", filter);
                send_all(c.fd, "{\"r\":0}");
            }
        } else if (command == "select") {
            if (!filter || !filter_valid(filter)) {
                refuse(c, "bad filter");
            } else {
                select_reply(c, filter);
            }
        } else if (command == "data") {
            // A publisher gets no reply, and its connection stays open.
            publish(j, text);
        } else {
            refuse(c, "unknown command");
        }
        cJSON_Delete(j);
        std::fflush(stdout);
    }

    // Answers a select with every retained frame whose topic matches, in topic order since
    // retained_ is a std::map, then marks the connection for closing.
    void select_reply(client &c, const std::string &filter) {
        cJSON *reply = cJSON_CreateObject();
        cJSON_AddNumberToObject(reply, "r", 0);
        cJSON *data = cJSON_AddObjectToObject(reply, "data");
        cJSON *arr = cJSON_CreateArray();
        int n = 0;
        for (const auto &[topic, payload] : retained_) {
            if (!filter_match(filter, topic)) continue;
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "topic", topic.c_str());
            // Each stored payload is compact JSON text and goes out Base64-encoded.
            cJSON_AddStringToObject(item, "payload", tavo_base64_encode(payload).c_str());
            cJSON_AddItemToArray(arr, item);
            ++n;
        }
        cJSON_AddNumberToObject(data, "len", n);
        cJSON_AddItemToObject(data, "data", arr);
        std::printf("select %s: %d retained\n", filter.c_str(), n);
        send_all(c.fd, print(reply));
        cJSON_Delete(reply);
        c.close_now = true;
    }

    void publish(const cJSON *frame, const std::string &text) {
        const char *topic = cJSON_GetStringValue(cJSON_GetObjectItem(frame, "topic"));
        const cJSON *payload = cJSON_GetObjectItem(frame, "payload");
        if (!topic || !payload) {
            std::printf("publish without topic or payload dropped\n");
            return;
        }
        // A frame with "retain" true replaces the topic's retained payload; a frame without it
        // leaves any earlier one in place. Only the payload is kept, printed compactly.
        if (cJSON_IsTrue(cJSON_GetObjectItem(frame, "retain"))) retained_[topic] = print(payload);
        // The frame goes out exactly as it came in.
        std::string out = "{\"data\":" + text + "}";
        // n counts clients with a matching filter. Each client is sent the frame at most once,
        // since the loop stops at its first matching filter; the publisher itself receives it if
        // subscribed.
        int n = 0;
        for (auto &c : clients_) {
            // Clients already marked for closing are skipped.
            if (c.close_now) continue;
            for (const auto &f : c.filters) {
                if (!filter_match(f, topic)) continue;
                // A failed send marks the client for closing; reap removes it after this round.
                if (!send_all(c.fd, out)) c.close_now = true;
                ++n;
                break;
            }
        }
        std::printf("publish %s -> %d subscribers\n", topic, n);
    }

    void reap() {
        // erase returns the next iterator, so no element is skipped.
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->close_now) {
                close(it->fd);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::string path_;
    int listen_fd_ = -1;
    // Held by value; pointers into it last only until the next accept_one.
    std::vector<client> clients_;
    // Maps each topic to its last retained payload, as compact JSON text.
    std::map<std::string, std::string> retained_;
};

void on_signal(int) {
    g_stop = 1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *kUsage =
        "usage: tavo-eventbus-broker SOCKET_PATH\n"
        "The small event-bus broker for a box without its own: listens on the Unix socket\n"
        "SOCKET_PATH (the host's /data/homeassistant/select.sock) and passes each published\n"
        "event to the clients subscribed to its topic. SIGTERM or SIGINT ends it.\n";
    // --help or -h as the only argument prints usage on standard output and exits 0.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Exactly one argument is required; one starting with '-' is taken as an unknown option, and
    // the program exits 2.
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // run returns 1 when the socket cannot be set up and 0 after a signal.
    return broker(argv[1]).run();
}
