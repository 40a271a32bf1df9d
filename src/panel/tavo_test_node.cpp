/*
 * Runs the factory test node. node_thread waits for factory mode, listens on test_node_port,
 * accepts one station and runs session, which reads encrypted request lines and counts poll
 * passes. A "start" line launches correspondence on its own thread; it watches event-bus topics,
 * sends default scenes, checks the SD card and reports each interface that answered. At pass 30
 * the unanswered interfaces are reported as 0. The Node's mutex guards the socket, the alive flag
 * and the report counters, and its condition variable wakes every waiter when the station goes or
 * the test ends.
 */
#include "tavo_test_node.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/tavo_aes.h"
#include "core/tavo_command.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "core/tavo_sys.h"
#include "tavo_key.h"
#include "tavo_leds.h"
#include "tavo_panel.h"

// Answer flags for the four interfaces. start_test clears them, and each is set as its interface
// answers; the tf flag is set by report_sd_card.
std::atomic<bool> flag_can_corre{false};
std::atomic<bool> flag_485_corre{false};
std::atomic<bool> flag_blue_core{false};
std::atomic<bool> flag_tf_core{false};

namespace {

using namespace std::chrono_literals;

enum Iface { CAN = 0, RS485 = 1, BLUE = 2, TF = 3 };
const char *const kOpt[] = {"can", "485", "blue", "tf"};
// Each interface is reported at most this often (a 0 at pass 30, a 1 when it answers).
constexpr int kReportsMax = 2;

struct Node {
    std::atomic<bool> running{false};
    std::mutex mu;  // the station's socket and what has been reported on it
    std::condition_variable cv;
    int conn = -1;
    bool alive = false;
    // reports counts the lines sent per interface, and answered_sent keeps a 1 from being sent
    // twice; both are reset when a station connects.
    int reports[4] = {};
    bool answered_sent[4] = {};
};

Node &node() {
    static Node *n = new Node;  // the node thread may outlive any owner
    return *n;
}

std::string identity_key() {
    const char *k = product_get_default_key();
    // A product key that is missing or shorter than 16 characters falls back to the default key.
    return k && std::strlen(k) >= 16 ? k : TAVO_DEFAULT_KEY;
}

bool session_running() {
    Node &n = node();
    std::lock_guard lk(n.mu);
    return n.alive && flag_test_node.load() == TEST_NODE_RUNNING;
}

// Waits `d` unless the test ends first; false when it ended.
bool wait_running(std::chrono::milliseconds d) {
    Node &n = node();
    std::unique_lock lk(n.mu);
    return !n.cv.wait_for(lk, d,
                          [&] { return !n.alive || flag_test_node.load() != TEST_NODE_RUNNING; });
}

// Writes one report unless the station is gone or the interface had its reports. 0 when sent or
// nothing is left to send, -1 to try again.
int report(Iface i, int p) {
    Node &n = node();
    std::lock_guard lk(n.mu);
    if (!n.alive || n.conn < 0) return -1;
    // The cap of two allows one 0 at pass 30 and then one 1. For example, CAN unanswered at pass
    // 30 sends 0 (reports 1), then answers and sends 1 (reports 2). An interface that answered
    // earlier sends its 1 and is skipped at pass 30.
    if (n.reports[i] >= kReportsMax || (p == 1 && n.answered_sent[i])) return 0;
    std::string line = test_node_report_line(kOpt[i], p);
    if (line.empty()) return -1;
    // MSG_NOSIGNAL: a station that went away is an error here, not a SIGPIPE.
    ssize_t w = ::send(n.conn, line.data(), line.size(), MSG_NOSIGNAL);
    if (w != ssize_t(line.size())) {
        TAVO_LOGW("test node: the station does not take reports (%s): test ends",
                  w < 0 ? strerror(errno) : "short write");
        // Marking the station gone and notifying wakes correspondence's waits, and session returns
        // on its next pass.
        n.alive = false;
        n.cv.notify_all();
        return -1;
    }
    ++n.reports[i];
    if (p == 1) n.answered_sent[i] = true;
    return 0;
}

bool sd_card_present() {
    return access(tavo_path(TEST_NODE_SD_CARD).c_str(), F_OK) == 0;
}

// Waits `d` unless the station goes first; false when it went.
bool wait_alive(std::chrono::milliseconds d) {
    Node &n = node();
    std::unique_lock lk(n.mu);
    return !n.cv.wait_for(lk, d, [&] { return !n.alive; });
}

// The SD card now or within 5 one-second checks.
void report_sd_card() {
    bool present = sd_card_present();
    // Up to five further checks, one second apart; if the station goes during a wait, nothing is
    // reported.
    for (int i = 0; i < 5 && !present; ++i) {
        if (!wait_alive(panel_second())) return;
        present = sd_card_present();
    }
    flag_tf_core = present;
    if (!present) TAVO_MLOG(LOGLEVEL_KEY, "\n-----> the tf card is not exist !!! <----");
    report(TF, present ? 1 : 0);
}

void pass_30_reports() {
    const bool answered[3] = {flag_can_corre, flag_485_corre, flag_blue_core};
    for (int i = CAN; i <= BLUE; ++i)
        if (!answered[i]) report(Iface(i), 0);
    // Runs on the session thread, so the card wait of up to five seconds delays the next poll.
    report_sd_card();
}

// A message on the event bus: its plaintext's first "p", or empty.
std::string pair_result(const char *message) {
    std::string out;
    cJSON *m = message ? cJSON_Parse(message) : nullptr;
    // cJSON lookups on a null parent give null, so a failed parse or any missing level of
    // data.payload.plaintext.p leaves out empty.
    const cJSON *frame = cJSON_GetObjectItemCaseSensitive(m, "data");
    const cJSON *payload = cJSON_GetObjectItemCaseSensitive(frame, "payload");
    const cJSON *plain = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
    const cJSON *p = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain, "p"), 0);
    if (cJSON_IsString(p)) out = p->valuestring;
    cJSON_Delete(m);
    return out;
}

void bus_watch(const char *filter, std::function<void(const char *)> cb,
               std::shared_ptr<std::atomic<uint8_t>> stop) {
    auto sub = tavo_panel_hooks_get().bus_subscribe;
    if (!sub) {
        TAVO_LOGI("event bus not present: %s not watched", filter);
        return;
    }
    std::string f = filter;
    // The subscription blocks until *stop is 1, so it runs on a detached thread; the lambda
    // captures the filter, callback and stop pointer by value, so they outlive correspondence.
    tavo_pthread_create_detach(
        nullptr, nullptr,
        [f, cb, stop] { tavo_panel_hooks_get().bus_subscribe(f.c_str(), cb, stop.get()); },
        "test_node_bus");
}

void correspondence() {
    auto stop = std::make_shared<std::atomic<uint8_t>>(0);
    enter_pair_net_state();
    TAVO_LOGI("test node: network %s", product_get_net_status() ? "connected" : "not connected");
    // Shared counters, so they stay alive inside the detached bus threads' callbacks after
    // correspondence returns.
    auto can = std::make_shared<std::atomic<int>>(0), rs485 = std::make_shared<std::atomic<int>>(0);
    // The bus services answer twice: once at their start, once when the test reaches them.
    bus_watch(
        "can/status",
        [can](const char *) {
            if (++*can >= 2) flag_can_corre = true;
        },
        stop);
    bus_watch(
        "485/status",
        [rs485](const char *) {
            if (++*rs485 >= 2) flag_485_corre = true;
        },
        stop);
    bus_watch(
        "/lumaset/pair",
        [](const char *m) {
            std::string r = pair_result(m);
            if (!r.empty() && r != "fail") flag_blue_core = true;
        },
        stop);
    auto scene = tavo_panel_hooks_get().default_scene;
    for (uint32_t group : {1u, 2u}) {
        // Each scene first waits three seconds (30 ms in fast mode) and stops early when the test
        // ends; group 1 gives scene id 0x10002 and group 2 gives 0x20002.
        if (!wait_running(panel_second() * 3)) break;
        // default scene 2 (off) to the control group
        if (scene)
            scene(group << 16 | 2);
        else
            TAVO_LOGI("default scene not present");
    }
    if (session_running()) report_sd_card();
    // Every 50 ms reports each interface that has answered; report sends each 1 only once, so
    // repeating only picks up late answers. When the test ends, stop is set to 1, which ends the
    // bus subscriptions.
    while (session_running()) {
        const bool answered[3] = {flag_can_corre, flag_485_corre, flag_blue_core};
        for (int i = CAN; i <= BLUE; ++i)
            if (answered[i]) report(Iface(i), 1);
        if (!wait_running(50ms)) break;
    }
    *stop = 1;
}

int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // SO_REUSEADDR lets a later test bind the port again while an earlier connection lingers; a
    // sandboxed run listens only on loopback.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(tavo_sandboxed() ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 20) != 0) {
        TAVO_LOGW("test node cannot listen on port %d: %s", port, strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for the station; -1 when factory mode ends first.
int accept_station(int lfd) {
    for (;;) {
        // Checked before each one-second poll, so a factory exit is noticed within about a second;
        // a failed accept just waits again.
        if (factory_exit_requested || !status_factory_mode()) return -1;
        pollfd p{lfd, POLLIN, 0};
        int r = ::poll(&p, 1, int(panel_second().count()));
        if (r > 0) {
            int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) return c;
        }
    }
}

void start_test(std::thread &corre) {
    // A previous correspondence thread must be joined before the std::thread is reassigned.
    if (corre.joinable()) corre.join();
    flag_can_corre = flag_485_corre = flag_blue_core = flag_tf_core = false;
    flag_test_node = TEST_NODE_RUNNING;
    tavo_thread_start(corre, "test_node_corre", correspondence);
}

void take_line(std::string line, std::thread &corre) {
    std::string t = test_node_request_of(line);
    if (t == "start") {
        // A repeated "start" during a running test is ignored; "stop" and "end" only set the flag,
        // which session acts on at its next pass.
        if (flag_test_node != TEST_NODE_RUNNING) start_test(corre);
    } else if (t == "stop") {
        flag_test_node = TEST_NODE_STOP;
    } else if (t == "end") {
        flag_test_node = TEST_NODE_END;
    }
}

// One session with the station, pass by pass, until the test ends; says why it ended.
const char *session(int conn, std::thread &corre) {
    Node &n = node();
    std::string rx;
    char buf[1024];
    for (int passes = 0;;) {
        const int f = flag_test_node;
        if (f == TEST_NODE_STOP || f == TEST_NODE_END || factory_exit_requested) {
            TAVO_MLOG(LOGLEVEL_KEY, "\n*********Stop test mode!!!**********");
            return "stopped";
        }
        {
            std::lock_guard lk(n.mu);
            if (!n.alive) return "the station does not take reports";
        }
        pollfd p{conn, POLLIN, 0};
        // Each pass waits at most three seconds (30 ms in fast mode) and ends early when data
        // arrives, so passes count both timeouts and received chunks.
        int r = ::poll(&p, 1, int(panel_second().count() * 3));
        if (r > 0) {
            ssize_t got = ::recv(conn, buf, sizeof buf, 0);
            // EINTR and EAGAIN only skip this read; a zero read means the station closed.
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                return "the station closed the connection";
            if (got > 0) rx.append(buf, size_t(got));
            // Handles each complete line and keeps a trailing partial line in rx for the next
            // read.
            for (size_t nl; (nl = rx.find('\n')) != std::string::npos;) {
                take_line(rx.substr(0, nl), corre);
                rx.erase(0, nl + 1);
            }
            // A partial line beyond TEST_NODE_LINE_MAX is discarded, so rx stays bounded.
            if (rx.size() > TEST_NODE_LINE_MAX) {
                TAVO_LOGW("test node: a station line beyond %zu bytes dropped", TEST_NODE_LINE_MAX);
                rx.clear();
            }
        }
        ++passes;
        if (passes == 30) pass_30_reports();
        if (passes >= 60) {
            TAVO_MLOG(LOGLEVEL_KEY, "\n*********Exit test mode timeout!!!*********");
            return "60 passes";
        }
    }
}

void end_test(int lfd, std::thread &corre, const char *why) {
    Node &n = node();
    TAVO_LOGI("factory test ended: %s", why);
    flag_test_node = TEST_NODE_IDLE;
    host_led_factory_exit_api();
    factory_mode_exit();
    factory_exit_requested = false;
    {
        // alive goes false and waiters are notified before the join, so correspondence's waits
        // return at once; the socket is closed only after the join, so report never writes to a
        // closed descriptor.
        std::lock_guard lk(n.mu);
        n.alive = false;
    }
    n.cv.notify_all();
    if (corre.joinable()) corre.join();
    {
        std::lock_guard lk(n.mu);
        if (n.conn >= 0) ::close(n.conn);
        n.conn = -1;
    }
    if (lfd >= 0) ::close(lfd);
    // The DHCP client is stopped and, three seconds later, started again on eth1 in the
    // background.
    tavo_stop_program("udhcpc");
    std::this_thread::sleep_for(panel_second() * 3);
    tavo_executeCommand_nonret("udhcpc -ieth1 2>&1 &");
}

void node_thread() {
    Node &n = node();
    while (!status_factory_mode() && !factory_exit_requested) std::this_thread::sleep_for(50ms);
    std::thread corre;
    const char *why = "factory mode ended before a station came";
    // Reached once factory mode starts or an exit is asked for; in the latter case no socket is
    // opened and the test ends at once.
    int lfd = status_factory_mode() ? listen_on(test_node_port()) : -1;
    if (lfd >= 0) {
        TAVO_MLOG(LOGLEVEL_KEY, "\n********Host Test mode is activated********");
        test_node_start_led();
        int conn = accept_station(lfd);
        if (conn >= 0) {
            {
                std::lock_guard lk(n.mu);
                n.conn = conn;
                n.alive = true;
                for (int i = 0; i < 4; ++i) n.reports[i] = 0, n.answered_sent[i] = false;
            }
            why = session(conn, corre);
        }
    }
    end_test(lfd, corre, lfd < 0 ? "no listening socket" : why);
    // Cleared last, so test_node_init can start a new node only after this one has torn everything
    // down.
    n.running = false;
}

}  // namespace

std::string test_node_report_line(const char *opt, int p) {
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "t", "status");
    cJSON_AddStringToObject(j, "opt", opt);
    cJSON_AddNumberToObject(j, "p", p);
    char *s = cJSON_PrintUnformatted(j);
    std::string text = s ? s : "";
    cJSON_free(s);
    cJSON_Delete(j);
    // The JSON line with t, opt and p is encrypted with the identity key and ended with a newline;
    // an empty result means encryption failed, and report then gives -1.
    auto wire = tavo_aes_encrypt_str(identity_key(), text);
    if (!wire) {
        TAVO_MLOG(LOGLEVEL_KEY, "test_node encrypt failed");
        return {};
    }
    return *wire + "\n";
}

std::string test_node_request_of(const std::string &line) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
    auto plain = tavo_aes_decrypt_str(identity_key(), l);
    cJSON *j = plain ? cJSON_Parse(plain->c_str()) : nullptr;
    if (!j) {
        TAVO_MLOG(LOGLEVEL_KEY, "cjson_rev_data is null");
        return {};
    }
    const char *t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "t"));
    std::string out = t ? t : "";
    cJSON_Delete(j);
    return out;
}

int test_node_port() {
    return tavo_config_int("TAVO_FACTORY_PORT", TEST_NODE_PORT);
}

bool test_node_running() {
    return node().running;
}

void test_node_start_led() {
    host_led_factory_enter_api();
}

int test_node_init() {
    Node &n = node();
    // exchange makes a second call return 0 while a node thread runs, so only one node thread
    // exists at a time.
    if (n.running.exchange(true)) return 0;
    factory_exit_requested = false;  // an exit asked for while no test ran is void
    if (tavo_pthread_create_detach(nullptr, nullptr, node_thread, "test_node") != 0) {
        n.running = false;
        return -1;
    }
    return 0;
}
