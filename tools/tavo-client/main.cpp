// tavo-client: speaks the host's LAN protocol as the app (UDP) or as a sub-device (TCP).
// Packets come from the command line or, without any, one per line from standard input; each is
// wrapped in a "pack" envelope (or sent as it stands) and its answers are printed as pretty JSON
// on standard output, with one envelope line per answer on standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/tavo_info.h"  // TAVO_DEFAULT_KEY, the host's fixed key of key type 1
#include "core/tavo_log.h"
#include "tavo_client_lib.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Exit statuses of the program; when a run both misses an answer and gets an undecodable one,
// run() reports EXIT_NO_ANSWER, because the missed check comes first.
enum exit_code { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_NO_ANSWER = 2, EXIT_UNDECODABLE = 3 };

// Printed on standard output for -h or --help; the defaults it names must be kept in step with the
// initial values in options and the env_port fallbacks in parse_args.
const char kUsage[] =
    "usage: tavo-client [options] [PACKET...]\n"
    "\n"
    "Sends each PACKET (or, without any, each line of standard input) to the host and prints\n"
    "every answer as pretty JSON. A PACKET is a JSON command, optionally tagged:\n"
    "  '{\"t\":\"UBind\"}'        wrapped in a \"pack\" envelope under the default key type\n"
    "  'i0 {\"t\":\"Utm\"}'       under key type 0, the peer's own key (--key)\n"
    "  'i1 {\"t\":\"UBind\"}'     under key type 1, the fixed default key\n"
    "  'plain {\"t\":\"scan\"}'   sent as it stands\n"
    "Blank lines and lines starting with '#' are skipped.\n"
    "\n"
    "Link:\n"
    "  --udp                 as the app over UDP (default); port $TAVO_UDP_PORT or 5000\n"
    "  --tcp                 as a sub-device over one TCP connection; port $TAVO_TCP_PORT or 1813\n"
    "  --host ADDR           IPv4 address of the host (default 127.0.0.1)\n"
    "  --port N              port of the host\n"
    "  --listen-port N       UDP: also receive on 127.0.0.1:N (the host answers appliances on\n"
    "                        their port 5001)\n"
    "  --allow-remote        permit a --host outside 127.0.0.0/8\n"
    "Envelope:\n"
    "  -i, --key-type 0|1|2  default key type of untagged packets (default 1)\n"
    "  --key KEY             the peer's own 16-character key, for key type 0 both ways\n"
    "  --default-key KEY     the fixed key of key type 1 (default: the host's built-in one)\n"
    "  --plain               send untagged packets as they stand\n"
    "  --cid TEXT            \"cid\" of envelopes and heartbeats (default \"miniApp\", the app)\n"
    "  --tcid TEXT           \"tcid\" of envelopes (default empty)\n"
    "  --msgid N             \"msgId\" of the first packet, then one more each (default 1)\n"
    "Answers:\n"
    "  --timeout MS          wait this long for the answers to each packet (default 3000)\n"
    "  --count N             answers to wait for after each packet (default 1; 0: all that\n"
    "                        arrive within the timeout)\n"
    "  --hb SECONDS          send {\"t\":\"hb\",\"cid\":CID} under key type 1 every SECONDS when\n"
    "                        no answer is awaited\n"
    "  --stay                after the last packet keep listening until the host closes the\n"
    "                        connection or Ctrl-C\n"
    "Local event broker (no link is opened):\n"
    "  --emit                print each PACKET wrapped in an event envelope, one a line, for\n"
    "                        mosquitto_pub -l (-i 0: --key, 1: the default key, 2: the device "
    "key)\n"
    "  --decode              read envelopes one a line from standard input (as printed by\n"
    "                        mosquitto_sub, with or without -v) and print each decrypted\n"
    "  --device-key KEY      the target device's key of key type 2 (default: --key)\n"
    "  -q, --quiet           no envelope lines on standard error\n"
    "  -v, --verbose         also the packets sent and the cipher's log on standard error\n"
    "\n"
    "Exit status: 0 every packet answered, 1 usage or link error, 2 a packet had no answer\n"
    "within the timeout (or the connection closed first), 3 an answer could not be decoded.\n";

// Settings filled in by parse_args and then only read; session keeps a reference to them, so the
// options object must outlive the session.
struct options {
    bool tcp = false;
    std::string host = "127.0.0.1";
    int port = 0;
    int listen_port = 0;
    bool allow_remote = false;
    // Key type handed to tavo_client_parse_spec as the default for lines that carry no tag of
    // their own.
    int key_type = TAVO_CLIENT_KEY_DEFAULT;
    // Starts from the built-in key; --key, --default-key and --device-key overwrite single
    // members, and parse_args rejects any member that is set but not TAVO_CLIENT_KEY_LEN
    // characters long.
    tavo_client_keys keys{TAVO_DEFAULT_KEY, ""};
    bool plain = false;
    std::string cid = "miniApp";
    std::string tcid;
    // First msgId only; session copies it and counts up from there for each packed packet.
    uint32_t msg_id = 1;
    int timeout_ms = 3000;
    // 0 means no fixed number: every answer that arrives before the timeout is collected.
    int count = 1;
    // 0 turns heartbeats off; --hb only accepts 1 to 86400.
    int hb_s = 0;
    bool stay = false;
    bool emit = false;
    bool decode = false;
    bool quiet = false;
    bool verbose = false;
    // When empty, session and run_emit read the packets from standard input instead.
    std::vector<std::string> packets;
};

// Set by SIGINT or SIGTERM; session::run tests it at the top of each turn, and the interrupted
// poll returns EINTR, so the loop comes round to the test at once.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// Accepts only a whole decimal string inside [lo, hi]: "", "12x" and "65536" with hi 65535 all
// fail, and *out is left untouched on failure.
bool parse_int(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A value that is unset, not a number or outside 1..65535 falls back silently, e.g.
// TAVO_UDP_PORT=abc gives 5000.
int env_port(const char *name, int fallback) {
    const char *v = std::getenv(name);
    long p;
    return v && parse_int(v, 1, 65535, &p) ? int(p) : fallback;
}

// 0 parsed, 1 usage error, 2 help shown.
int parse_args(int argc, char **argv, options *o) {
    // Moves k onto the value, so the for loop's ++k steps past it; when the option is the last
    // word it reports the option and gives nullptr.
    auto need = [&](int &k) -> const char * {
        if (k + 1 >= argc) {
            std::fprintf(stderr, "tavo-client: %s needs a value\n", argv[k]);
            return nullptr;
        }
        return argv[++k];
    };
    // Takes the option's name before need() moves k, so the error names the option rather than its
    // value.
    auto number = [&](int &k, long lo, long hi, long *out) {
        const char *name = argv[k];
        const char *v = need(k);
        if (!v) return false;
        if (parse_int(v, lo, hi, out)) return true;
        std::fprintf(stderr, "tavo-client: %s takes a number from %ld to %ld, not '%s'\n", name, lo,
                     hi, v);
        return false;
    };
    // After "--" every word is a packet, even one starting with '-'.
    bool only_packets = false;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        long n;
        const char *v;
        // An empty word or one not starting with '-' is a packet; a lone "-" falls through to the
        // unknown-option error.
        if (only_packets || a.empty() || a[0] != '-') {
            o->packets.push_back(a);
        } else if (a == "--") {
            only_packets = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 2;
        } else if (a == "--udp" || a == "--tcp") {
            // The last of --udp and --tcp wins.
            o->tcp = a == "--tcp";
        } else if (a == "--host") {
            if (!(v = need(k))) return 1;
            o->host = v;
        } else if (a == "--port") {
            if (!number(k, 1, 65535, &n)) return 1;
            o->port = int(n);
        } else if (a == "--listen-port") {
            if (!number(k, 1, 65535, &n)) return 1;
            o->listen_port = int(n);
        } else if (a == "--allow-remote") {
            o->allow_remote = true;
        } else if (a == "-i" || a == "--key-type") {
            if (!number(k, 0, 2, &n)) return 1;
            o->key_type = int(n);
        } else if (a == "--key") {
            if (!(v = need(k))) return 1;
            o->keys.random_key = v;
        } else if (a == "--default-key") {
            if (!(v = need(k))) return 1;
            o->keys.default_key = v;
        } else if (a == "--plain") {
            o->plain = true;
        } else if (a == "--cid") {
            if (!(v = need(k))) return 1;
            o->cid = v;
        } else if (a == "--tcid") {
            if (!(v = need(k))) return 1;
            o->tcid = v;
        } else if (a == "--msgid") {
            if (!number(k, 0, UINT32_MAX, &n)) return 1;
            o->msg_id = uint32_t(n);
        } else if (a == "--timeout") {
            if (!number(k, 1, 3600000, &n)) return 1;
            o->timeout_ms = int(n);
        } else if (a == "--count") {
            if (!number(k, 0, 1000, &n)) return 1;
            o->count = int(n);
        } else if (a == "--hb") {
            if (!number(k, 1, 86400, &n)) return 1;
            o->hb_s = int(n);
        } else if (a == "--stay") {
            o->stay = true;
        } else if (a == "--emit") {
            o->emit = true;
        } else if (a == "--decode") {
            o->decode = true;
        } else if (a == "--device-key") {
            if (!(v = need(k))) return 1;
            o->keys.device_key = v;
        } else if (a == "-q" || a == "--quiet") {
            o->quiet = true;
        } else if (a == "-v" || a == "--verbose") {
            o->verbose = true;
        } else {
            std::fprintf(stderr, "tavo-client: unknown option %s (try --help)\n", a.c_str());
            return 1;
        }
    }
    // Resolved after the loop so the default follows the final link choice: --tcp with no --port
    // and TAVO_TCP_PORT unset gives 1813, whatever the order of the options.
    if (o->port == 0)
        o->port = o->tcp ? env_port("TAVO_TCP_PORT", 1813) : env_port("TAVO_UDP_PORT", 5000);
    // Checked after the loop so the order of --tcp and --listen-port does not matter.
    if (o->tcp && o->listen_port) {
        std::fprintf(stderr, "tavo-client: --listen-port is for --udp\n");
        return 1;
    }
    if (o->emit && o->decode) {
        std::fprintf(stderr, "tavo-client: --emit and --decode exclude each other\n");
        return 1;
    }
    // An empty key counts as unset and passes; only a set key of the wrong length is refused.
    for (const std::string *key :
         {&o->keys.default_key, &o->keys.random_key, &o->keys.device_key}) {
        if (!key->empty() && key->size() != TAVO_CLIENT_KEY_LEN) {
            std::fprintf(stderr, "tavo-client: a key has 16 characters; '%s' has %zu\n",
                         key->c_str(), key->size());
            return 1;
        }
    }
    return 0;
}

// One socket per UDP endpoint, or the one TCP connection with its splitter.
class client_link {
  public:
    // Closes every socket open() pushed, including one left behind by a failed connect or bind,
    // since each fd is stored before its next step can fail.
    ~client_link() {
        for (int fd : fds_) ::close(fd);
    }

    // fds_[0] is always the sending socket and, for TCP, also the receiving one; with
    // --listen-port UDP adds fds_[1], which only receives. dest_ and tcp_ are set first so fail()
    // can name the peer.
    bool open(const options &o, const sockaddr_in &dest) {
        dest_ = dest;
        tcp_ = o.tcp;
        int fd = ::socket(AF_INET, tcp_ ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (fd < 0) return fail("socket");
        fds_.push_back(fd);
        if (tcp_) {
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&dest_), sizeof dest_) != 0)
                return fail("connect");
        } else if (o.listen_port) {
            int lfd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (lfd < 0) return fail("socket");
            fds_.push_back(lfd);
            int one = 1;
            // The result is not checked; a failing bind below is still reported.
            setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in la{};
            la.sin_family = AF_INET;
            la.sin_port = htons(uint16_t(o.listen_port));
            // The extra port is bound on loopback only, never on an outside interface.
            la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(lfd, reinterpret_cast<const sockaddr *>(&la), sizeof la) != 0)
                return fail("bind of the listening port");
        }
        return true;
    }

    // TCP may take only part of the buffer, so the loop sends the rest; MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error instead of SIGPIPE. A return of 0 is treated as failure, so
    // the loop cannot spin.
    bool send(const std::string &packet) {
        const char *p = packet.data();
        size_t left = packet.size();
        while (left > 0) {
            ssize_t n = tcp_ ? ::send(fds_[0], p, left, MSG_NOSIGNAL)
                             : ::sendto(fds_[0], p, left, 0,
                                        reinterpret_cast<const sockaddr *>(&dest_), sizeof dest_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail("send");
            p += n;
            left -= size_t(n);
        }
        return true;
    }

    const std::vector<int> &fds() const { return fds_; }

    // Reads what `fd` has and appends the complete packets. false when the connection closed.
    bool read(int fd, std::vector<std::string> *packets) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (!tcp_) {
            if (n > 0) packets->emplace_back(buf, size_t(n));
            return true;  // a failed datagram read (e.g. refused port) does not end the link
        }
        if (n <= 0) return false;
        // Even when feed refuses the oversized piece, the complete packets already split off are
        // still drained below.
        if (!splitter_.feed(std::string_view(buf, size_t(n))))
            std::fprintf(stderr, "tavo-client: an unfinished answer grew too long, dropped\n");
        while (auto obj = splitter_.next()) packets->push_back(std::move(*obj));
        return true;
    }

  private:
    // Names the host's address: "connect to 127.0.0.1:1813 (TCP): Connection refused".
    bool fail(const char *what) {
        const int err = errno;
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &dest_.sin_addr, ip, sizeof ip);
        std::fprintf(stderr, "tavo-client: %s to %s:%u (%s): %s\n", what, ip,
                     unsigned(ntohs(dest_.sin_port)), tcp_ ? "TCP" : "UDP", std::strerror(err));
        return false;
    }

    sockaddr_in dest_{};
    bool tcp_ = false;
    std::vector<int> fds_;
    // Used only on the TCP link.
    tavo_client_splitter splitter_;
};

// Sends one packet at a time and waits for its answers before the next: waiting_ is set by an
// awaited send and cleared by enough answers in on_answer or by the deadline in finish_wait, and
// missed_ and undecodable_ gather the exit status.
class session {
  public:
    explicit session(const options &o) : o_(o), msg_id_(o.msg_id) {}
    // "127.0.0.1:5000 (UDP)", for the line that says nothing came back.
    void set_destination(std::string d) { destination_ = std::move(d); }

    // Each turn, when nothing is awaited, it sends the next queued line, else a due heartbeat,
    // else stops once input is done unless --stay is set; when the wait has expired it closes it;
    // then it polls the sockets and standard input until the nearest deadline.
    int run(client_link &lk) {
        std::deque<std::string> queue(o_.packets.begin(), o_.packets.end());
        // Standard input is read only when no packets were given on the command line.
        bool input_open = o_.packets.empty();
        std::string input_buf;
        auto now = clock_type::now();
        // With --hb unset this is simply now, and it is never consulted, because every use first
        // tests o_.hb_s.
        auto next_hb = now + std::chrono::seconds(o_.hb_s);
        bool closed = false;

        while (!g_stop && !closed) {
            now = clock_type::now();
            if (!waiting_) {
                if (!queue.empty()) {
                    std::string line = std::move(queue.front());
                    queue.pop_front();
                    if (!send_spec(lk, line)) return EXIT_USAGE;
                    // Goes round again, so the next turn already sees waiting_ set and does not
                    // poll standard input.
                    continue;
                }
                if (o_.hb_s && now >= next_hb) {
                    // Not awaited, so no deadline is set and its answers, though printed, never
                    // count toward got_; being packed, it still uses up a msgId, and it uses
                    // TAVO_CLIENT_KEY_DEFAULT rather than --key-type.
                    if (!send_packet(lk, tavo_client_hb_command(o_.cid), false,
                                     TAVO_CLIENT_KEY_DEFAULT, false))
                        return EXIT_USAGE;
                    next_hb = now + std::chrono::seconds(o_.hb_s);
                }
                // Reached only with the queue empty and nothing awaited; without --stay the run
                // ends once standard input is closed or was never read.
                if (!input_open && !o_.stay) break;
            } else if (now >= deadline_) {
                finish_wait();
                continue;
            }

            // -1 makes poll block until something arrives, when neither an answer deadline nor a
            // heartbeat is pending.
            int wait_ms = -1;
            auto until = [&](clock_type::time_point t) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
                // Rounds up so poll does not wake just before the deadline and spin: 2.4 ms left
                // truncates to 2 and becomes 3; a passed deadline gives 0, so poll returns at
                // once.
                ms = ms < 0 ? 0 : ms + 1;
                if (wait_ms < 0 || ms < wait_ms) wait_ms = int(ms);
            };
            if (waiting_) until(deadline_);
            if (o_.hb_s && !waiting_) until(next_hb);

            std::vector<pollfd> pfds;
            for (int fd : lk.fds()) pfds.push_back({fd, POLLIN, 0});
            // Standard input is not read while an answer is awaited, so later lines wait in the
            // pipe; being pushed last, its entry is pfds.back().
            bool poll_input = input_open && !waiting_;
            if (poll_input) pfds.push_back({STDIN_FILENO, POLLIN, 0});
            int r = ::poll(pfds.data(), pfds.size(), wait_ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                std::perror("tavo-client: poll");
                return EXIT_USAGE;
            }
            // The first pfds entries were pushed in the order of lk.fds(), so index k names the
            // same socket in both.
            for (size_t k = 0; k < lk.fds().size(); ++k) {
                // POLLHUP and POLLERR are read too, so a closed TCP connection reaches read() and
                // is seen as closed.
                if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                std::vector<std::string> packets;
                bool open = lk.read(pfds[k].fd, &packets);
                for (const std::string &p : packets) on_answer(p);
                if (!open) {
                    std::fprintf(stderr, "tavo-client: the host closed the connection\n");
                    closed = true;
                }
            }
            if (poll_input && (pfds.back().revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                // A partial line stays in input_buf until a later read brings its newline.
                ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n > 0) {
                    input_buf.append(buf, size_t(n));
                } else if (n == 0 || errno != EINTR) {
                    input_open = false;
                    input_buf += '\n';
                }
                size_t nl;
                while ((nl = input_buf.find('\n')) != std::string::npos) {
                    queue.push_back(input_buf.substr(0, nl));
                    input_buf.erase(0, nl + 1);
                }
            }
        }
        // A wait cut short by a signal or a closed connection is judged like one that timed out.
        if (waiting_) finish_wait();
        // Lines still queued when the host closed count as unanswered.
        if (closed && !queue.empty()) missed_ = true;  // packets left unsent
        if (missed_) return EXIT_NO_ANSWER;
        if (undecodable_) return EXIT_UNDECODABLE;
        return EXIT_OK;
    }

  private:
    // A line the parser gives neither a spec nor an error for (blank or '#') is passed over; a
    // parse error makes run() end with EXIT_USAGE.
    bool send_spec(client_link &lk, const std::string &line) {
        std::string error;
        auto spec = tavo_client_parse_spec(line, o_.plain, o_.key_type, &error);
        if (!spec) {
            if (error.empty()) return true;
            std::fprintf(stderr, "tavo-client: %s\n", error.c_str());
            return false;
        }
        return send_packet(lk, spec->json, spec->plain, spec->key_type, true);
    }

    // Plain packets go out as they stand and use no msgId; a packed one takes the current id,
    // which advances only after the envelope was built. The deadline is taken after the send
    // succeeded.
    bool send_packet(client_link &lk, const std::string &json, bool plain, int key_type,
                     bool await) {
        std::string packet = json;
        uint32_t id = msg_id_;
        if (!plain) {
            std::string error;
            auto env = tavo_client_build_pack(json, key_type, o_.keys, o_.cid, o_.tcid, id, &error);
            if (!env) {
                std::fprintf(stderr, "tavo-client: %s\n", error.c_str());
                return false;
            }
            packet = std::move(*env);
            ++msg_id_;
        }
        if (o_.verbose) std::fprintf(stderr, "-> %s\n", packet.c_str());
        if (!lk.send(packet)) return false;
        if (await) {
            waiting_ = true;
            got_ = 0;
            // Names the awaited packet for finish_wait's message, e.g. "msgId 7".
            awaited_ = plain ? "a plain packet" : "msgId " + std::to_string(id);
            deadline_ = clock_type::now() + std::chrono::milliseconds(o_.timeout_ms);
        }
        return true;
    }

    // Runs for every packet that arrives, awaited or not; decoded commands go to standard output
    // and are flushed so a reader on a pipe sees each one at once.
    void on_answer(const std::string &packet) {
        tavo_client_answer a;
        std::string error;
        if (tavo_client_decode_answer(packet, o_.keys, &a, &error) != 0) {
            std::fprintf(stderr, "tavo-client: %s\n  answer: %s\n", error.c_str(), packet.c_str());
            undecodable_ = true;
        } else {
            if (!o_.quiet) {
                if (a.packed) {
                    std::string line = "<- pack i " + std::to_string(a.key_type) + ", cid \"" +
                                       a.cid + "\", tcid \"" + a.tcid + "\"";
                    if (a.msg_id) line += ", msgId " + std::to_string(uint64_t(*a.msg_id));
                    if (a.en_net) line += ", enNet " + std::to_string(int(*a.en_net));
                    std::fprintf(stderr, "%s\n", line.c_str());
                } else {
                    std::fprintf(stderr, "<- plaintext\n");
                }
            }
            std::fprintf(stdout, "%s\n", a.command.c_str());
            std::fflush(stdout);
        }
        // Counts undecodable answers too; got_ moves only while waiting. With --count 0 waiting_
        // is never cleared here, so the whole timeout is used to collect answers.
        if (waiting_ && ++got_ >= o_.count && o_.count > 0) waiting_ = false;
    }

    // A wait is short when nothing came or fewer than --count arrived; with --count 0 one answer
    // is enough. E.g. count 3 and one answer prints "1 of 3 answers to msgId 5 within 3000 ms";
    // the hint about the host appears only for the first silent wait of the run.
    void finish_wait() {
        waiting_ = false;
        if (got_ == 0 || (o_.count > 0 && got_ < o_.count)) {
            std::fprintf(stderr, "tavo-client: %d of %d answers to %s within %d ms\n", got_,
                         o_.count ? o_.count : 1, awaited_.c_str(), o_.timeout_ms);
            if (got_ == 0 && !announced_silence_) {
                announced_silence_ = true;
                std::fprintf(stderr,
                             "tavo-client: nothing came back from the host at %s (is it running, "
                             "on that port, and does it hold the key?)\n",
                             destination_.c_str());
            }
            missed_ = true;
        }
    }

    const options &o_;
    // The msgId the next packed packet will carry.
    uint32_t msg_id_;
    bool waiting_ = false;
    int got_ = 0;
    std::string awaited_;
    std::string destination_;
    bool announced_silence_ = false;
    clock_type::time_point deadline_;
    bool missed_ = false, undecodable_ = false;
};

// --emit: each packet as an event envelope on standard output.
int run_emit(const options &o) {
    // All of standard input is read before anything is printed; no link is opened.
    std::vector<std::string> lines = o.packets;
    if (lines.empty())
        for (std::string line; std::getline(std::cin, line);) lines.push_back(line);
    int status = EXIT_OK;
    for (const auto &line : lines) {
        std::string error;
        auto spec = tavo_client_parse_spec(line, o.plain, o.key_type, &error);
        if (!spec) {
            // A bad line sets EXIT_USAGE, but the remaining lines are still emitted.
            if (!error.empty()) {
                std::fprintf(stderr, "tavo-client: %s\n", error.c_str());
                status = EXIT_USAGE;
            }
            continue;
        }
        // Plain lines are printed unchanged; the others get an event envelope under their own key
        // type.
        auto env = spec->plain ? std::optional<std::string>(spec->json)
                               : tavo_client_build_event(spec->json, spec->key_type, o.keys, o.cid,
                                                         o.tcid, &error);
        if (!env) {
            std::fprintf(stderr, "tavo-client: %s\n", error.c_str());
            status = EXIT_USAGE;
            continue;
        }
        std::printf("%s\n", env->c_str());
    }
    return status;
}

// --decode: each envelope line of standard input decrypted on standard output.
int run_decode(const options &o) {
    int status = EXIT_OK;
    for (std::string line; std::getline(std::cin, line);) {
        // Lines of only spaces, tabs or '\r' are skipped without error.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string out, error;
        if (tavo_client_decode_event_line(line, o.keys, &out, &error) != 0) {
            std::fprintf(stderr, "tavo-client: %s\n", error.c_str());
            // A failed line sets the status but decoding goes on with the next one.
            status = EXIT_UNDECODABLE;
            continue;
        }
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    int r = parse_args(argc, argv, &o);
    // Help shown counts as success; any parse error gives EXIT_USAGE.
    if (r) return r == 2 ? EXIT_OK : EXIT_USAGE;

    // The cipher logs on standard output; keep that for answers.
    bool verbose = o.verbose;
    // verbose is captured by value; without -v the cipher's log is discarded entirely, so standard
    // output carries only answers.
    tavo_log_set_sink([verbose](std::string_view text) {
        if (verbose) std::fwrite(text.data(), 1, text.size(), stderr);
    });

    // --emit and --decode run before the host is checked, so they need no reachable address.
    if (o.emit) return run_emit(o);
    if (o.decode) return run_decode(o);

    std::string error;
    auto dest = tavo_client_destination(o.host, o.port, o.allow_remote, &error);
    if (!dest) {
        std::fprintf(stderr, "tavo-client: %s\n", error.c_str());
        return EXIT_USAGE;
    }

    // sa_flags stays 0, so there is no SA_RESTART: a signal interrupts poll with EINTR and the
    // session loop sees g_stop promptly.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    client_link lk;
    if (!lk.open(o, *dest)) return EXIT_USAGE;
    session s(o);
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &dest->sin_addr, ip, sizeof ip);
    // Built from the resolved address rather than the --host text.
    s.set_destination(std::string(ip) + ":" + std::to_string(ntohs(dest->sin_port)) +
                      (o.tcp ? " (TCP)" : " (UDP)"));
    return s.run(lk);
}
