// LAN answer latency: round trips of encrypted requests over UDP through the real daemon in a
// sandbox, one request in flight, beside a floor measured in the same run: a bare UDP echo
// server on loopback doing the same decrypt, JSON parse, JSON build and encrypt.
//
// The host's UDP reader rests 50 ms after every packet, so each request is sent 60 ms after the
// previous answer: the figures are latency, not throughput.
#include <ctime>

#include "bench/bench_common.h"
#include "testkit/host.h"

using namespace bench;

namespace {

constexpr auto kGap = 60ms;
constexpr int kAnswerWaitMs = 1000;

// The envelope's "i" and "msgId" of an answer, or -1.
struct Envelope {
    int i = -1;
    long msg_id = -1;
};
Envelope envelope_of(const std::string &text) {
    Envelope e;
    cJSON *env = cJSON_Parse(text.c_str());
    if (const cJSON *i = cJSON_GetObjectItemCaseSensitive(env, "i"); cJSON_IsNumber(i))
        e.i = i->valueint;
    if (const cJSON *m = cJSON_GetObjectItemCaseSensitive(env, "msgId"); cJSON_IsNumber(m))
        e.msg_id = long(m->valuedouble);
    cJSON_Delete(env);
    return e;
}

// One kind of request as a peer sends it.
struct Kind {
    std::string name;     // as printed
    std::string command;  // the JSON command
    int key_type;         // envelope "i"
    std::string cid, tcid;
    const char *own_key;  // the peer's own key (key type 0 both ways)
};

const char *key_for(const Kind &k, int i) {
    return i == 1 ? kDefaultKey : k.own_key;
}

struct Result {
    std::vector<double> rtt_ms;
    int unanswered = 0;
    std::string last_type;  // decrypted "t" of the last answer
};

// `n` requests of `kind` from `send_fd` to `port`, answers read on `recv_fd`.
Result measure(const Kind &kind, int send_fd, int recv_fd, int port, int n, long *msg_id) {
    Result r;
    for (int k = 0; k < n && !g_stop; ++k) {
        long id = ++*msg_id;
        std::string pkt = pack(kind.command, key_for(kind, kind.key_type), kind.key_type, kind.cid,
                               kind.tcid, id);
        drain_udp(recv_fd);
        auto t0 = clk::now();
        send_udp(send_fd, pkt, port);
        bool got = false;
        while (!got) {
            int left = kAnswerWaitMs - int(ms_between(t0, clk::now()));
            if (left <= 0) break;
            std::string a = recv_udp(recv_fd, left);
            if (a.empty()) break;
            auto t1 = clk::now();
            Envelope e = envelope_of(a);
            if (e.msg_id != id) continue;  // a late answer to an earlier request
            r.rtt_ms.push_back(ms_between(t0, t1));
            r.last_type = answer_type(a, key_for(kind, e.i));
            got = true;
        }
        if (!got) ++r.unanswered;
        nap(kGap);
    }
    return r;
}

// The floor: a bare echo server doing the host's per-packet crypto and JSON work.
class EchoFloor {
  public:
    EchoFloor() : fd_(udp_bound("127.0.0.1", 0)) {
        if (fd_.fd < 0) throw std::runtime_error("echo bind");
        th_ = std::thread([this] { run(); });
    }
    ~EchoFloor() {
        stop_ = true;
        th_.join();
    }
    int port() const { return local_port(fd_.fd); }

  private:
    void run() {
        char buf[8192];
        while (!stop_) {
            pollfd p{fd_.fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                recvfrom(fd_.fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0) continue;
            buf[n] = '\0';
            std::string answer = answer_to(buf);
            if (!answer.empty())
                sendto(fd_.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from),
                       len);
        }
    }

    static std::string answer_to(const char *text) {
        cJSON *env = cJSON_Parse(text);
        const cJSON *i = cJSON_GetObjectItemCaseSensitive(env, "i");
        const cJSON *cid = cJSON_GetObjectItemCaseSensitive(env, "cid");
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(env, "msgId");
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(env, "pack");
        std::string out;
        if (cJSON_IsNumber(i) && cJSON_IsString(cid) && cJSON_IsString(p)) {
            const char *key = i->valueint == 1 ? kDefaultKey : kHomeKey;
            if (auto plain = tavo_aes_decrypt_str(key, p->valuestring)) {
                cJSON *inner = cJSON_Parse(plain->c_str());
                const cJSON *t = cJSON_GetObjectItemCaseSensitive(inner, "t");
                cJSON *reply = cJSON_CreateObject();
                const char *reply_key = kHomeKey;
                if (cJSON_IsString(t) && std::strcmp(t->valuestring, "hb") == 0) {
                    cJSON_AddStringToObject(reply, "t", "hbok");
                    reply_key = kDefaultKey;
                } else {
                    char when[32];
                    std::time_t now = std::time(nullptr);
                    std::tm tm{};
                    localtime_r(&now, &tm);
                    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
                    cJSON_AddStringToObject(reply, "t", "resUtm");
                    cJSON_AddStringToObject(reply, "time", when);
                }
                char *reply_text = cJSON_PrintUnformatted(reply);
                auto wire = tavo_aes_encrypt_str(reply_key, reply_text ? reply_text : "");
                cJSON_free(reply_text);
                cJSON_Delete(reply);
                cJSON_Delete(inner);
                if (wire) {
                    cJSON *a = cJSON_CreateObject();
                    cJSON_AddStringToObject(a, "t", "pack");
                    cJSON_AddNumberToObject(a, "i", reply_key == kDefaultKey ? 1 : 0);
                    cJSON_AddStringToObject(a, "cid", kHomeMac);
                    cJSON_AddStringToObject(a, "tcid", cid->valuestring);
                    cJSON_AddNumberToObject(a, "msgId", cJSON_IsNumber(id) ? id->valuedouble : 0);
                    cJSON_AddStringToObject(a, "pack", wire->c_str());
                    char *t2 = cJSON_PrintUnformatted(a);
                    if (t2) out = t2;
                    cJSON_free(t2);
                    cJSON_Delete(a);
                }
            }
        }
        cJSON_Delete(env);
        return out;
    }

    Fd fd_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// A status frame of the reference plug-in's fan-coil unit (model 60001): on, cool, 24 C.
constexpr const char *kFanStatus = "pQEBARgDAADrPADq";

// Binds `count` appliances of model 60001 over one TCP connection to the sub-device server,
// their UBind packets sent back to back. How many were answered UBindok.
int fill_device_list(int tcp_port, int count, long *msg_id) {
    Fd fd(testkit::tcp_connect(tcp_port));
    if (fd.fd < 0) return 0;
    const char *key = "DevKey0123456789";
    std::string out;
    for (int k = 0; k < count; ++k) {
        char mac[17];
        std::snprintf(mac, sizeof mac, "d1%010d", k);
        out += pack(std::string(R"({"t":"UBind","mac":")") + mac + R"(","mid":"60001","devkey":")" +
                        key + "\"}",
                    kDefaultKey, 1, mac, "", ++*msg_id);
    }
    for (size_t off = 0; off < out.size();) {
        ssize_t w = send(fd.fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return 0;
        off += size_t(w);
    }
    // Answers are whole JSON objects back to back; count the bind confirmations.
    std::string in;
    int ok = 0, depth = 0;
    char buf[16384];
    auto deadline = clk::now() + 120s;
    while (ok < count && clk::now() < deadline && !g_stop) {
        pollfd p{fd.fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        ssize_t r = recv(fd.fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            char c = buf[i];
            if (c == '{' && depth++ == 0) in.clear();
            if (depth > 0) in += c;
            if (c == '}' && depth > 0 && --depth == 0 &&
                answer_type(in, envelope_of(in).i == 1 ? kDefaultKey : key) == "UBindok")
                ++ok;
        }
    }
    return ok;
}

void print_row(const char *who, const std::string &kind, const Result &r) {
    std::printf("  %-7s %-7s n=%-4zu median %7.3f ms   p99 %7.3f ms   unanswered %d\n", who,
                kind.c_str(), r.rtt_ms.size(), median(r.rtt_ms), quantile(r.rtt_ms, 0.99),
                r.unanswered);
}

}  // namespace

int main(int argc, char **argv) {
    bench_setup();
    const bool quick = quick_mode(argc, argv);
    const int n = quick ? 50 : 200;
    std::printf(
        "== LAN answer latency (UDP, one request in flight, %d requests each, %lld ms "
        "between an answer and the next request)%s\n",
        n, static_cast<long long>(kGap.count()), quick ? " [quick]" : "");

    // The sandbox's library directory gets the reference plug-in: reports are decoded.
    setenv("TAVO_PLUGIN_DIR", TAVO_BENCH_PLUGIN_DIR, 1);
    testkit::HostSandbox sb;
    if (!sb.start_services()) {
        std::printf("  could not start the sandbox services\n");
        return 1;
    }
    sb.write_home(kHomeMac, kHomeKey);
    Child d(testkit::HostSandbox::daemon_program());
    if (!d.wait_for("device_handle_create is success!", 30s) || !d.wait_for("randomkey -> ", 30s)) {
        std::printf("  the daemon did not come up:\n%s\n", d.output().c_str());
        return 1;
    }
    nap(500ms);

    // The app binds under the default key, then speaks under the home key.
    Fd app(udp_bound("127.0.0.1", 0));
    long msg_id = 0;
    Kind bind{"UBind", R"({"t":"UBind","mac":"miniApp","devCnt":0})", 1, "miniApp", "", kHomeKey};
    Result b = measure(bind, app.fd, app.fd, sb.udp_port(), 1, &msg_id);
    if (b.rtt_ms.empty() || b.last_type != "UBindok") {
        std::printf("  the app's UBind was not answered with UBindok (got \"%s\")\n",
                    b.last_type.c_str());
        return 1;
    }

    // An appliance at 127.0.0.2, answered on its device port.
    Fd dev_in(udp_bound("127.0.0.2", sb.udp_dev_port()));
    Fd dev_out(udp_bound("127.0.0.2", 0));
    const char *dev_key = "DevKey0123456789";
    const std::string dev_mac = "d0d1d2d3d4d5";
    Kind dev_bind{
        "UBind",
        R"({"t":"UBind","mac":")" + dev_mac + R"(","mid":"60001","devkey":")" + dev_key + "\"}",
        1,
        dev_mac,
        "",
        dev_key};
    Result db = measure(dev_bind, dev_out.fd, dev_in.fd, sb.udp_port(), 1, &msg_id);
    const bool appliance = !db.rtt_ms.empty() && db.last_type == "UBindok";

    // The appliance reports its status once, so that the list form has columns to decode.
    Kind report{"report",
                R"({"t":"binStatus","mac":")" + dev_mac + R"(","binStatus":")" + kFanStatus + "\"}",
                1,
                dev_mac,
                kHomeMac,
                dev_key};
    if (appliance) {
        Result rr = measure(report, dev_out.fd, dev_in.fd, sb.udp_port(), 1, &msg_id);
        std::printf("  the appliance's status report -> \"%s\"\n", rr.last_type.c_str());
    }
    Kind status{"status", R"({"t":"status","mac":")" + dev_mac + R"(","cols":["Pow"]})",
                0,        "miniApp",
                kHomeMac, kHomeKey};
    Kind list{
        "list",   R"({"t":"status","list":[{"mac":")" + dev_mac + R"(","cols":["Pow","SetTem"]}]})",
        0,        "miniApp",
        kHomeMac, kHomeKey};
    Kind app_hb{"hb", R"({"t":"hb","cid":"miniApp"})", 1, "miniApp", kHomeMac, kHomeKey};
    Kind dev_hb{"hb", R"({"t":"hb","cid":")" + dev_mac + "\"}", 1, dev_mac, kHomeMac, dev_key};
    Kind utm{"Utm", R"({"t":"Utm"})", 0, "miniApp", kHomeMac, kHomeKey};

    // Which requests this build answers.
    Result probe = measure(status, app.fd, app.fd, sb.udp_port(), 2, &msg_id);
    const bool status_answered = !probe.rtt_ms.empty();
    std::vector<std::pair<Kind, bool>> kinds;  // kind, answered on the device port
    if (status_answered) {
        std::printf("  \"status\" is answered (\"%s\")\n", probe.last_type.c_str());
        kinds.push_back({status, false});
        if (appliance) kinds.push_back({list, false});
    } else {
        std::printf(
            "  \"status\" is unanswered by this build (no handler yet): measuring \"hb\" "
            "and \"Utm\" instead\n");
    }
    Result hb_probe = measure(app_hb, app.fd, app.fd, sb.udp_port(), 1, &msg_id);
    if (!hb_probe.rtt_ms.empty()) {
        std::printf("  \"hb\" from the app (127.0.0.1) -> \"%s\"\n", hb_probe.last_type.c_str());
        kinds.push_back({app_hb, false});
    } else if (appliance) {
        std::printf(
            "  \"hb\" from the app is unanswered; measuring \"hb\" of a bound UDP "
            "appliance at 127.0.0.2 (answers on its device port)\n");
        kinds.push_back({dev_hb, true});
    } else {
        std::printf("  \"hb\" is unanswered both from the app and from an appliance\n");
    }
    if (!status_answered) kinds.push_back({utm, false});

    EchoFloor floor_server;
    Fd floor_client(udp_bound("127.0.0.1", 0));
    std::printf("  %-7s %-7s\n", "who", "request");
    auto run_kind = [&](const Kind &kind, bool on_dev) {
        Result host = on_dev ? measure(kind, dev_out.fd, dev_in.fd, sb.udp_port(), n, &msg_id)
                             : measure(kind, app.fd, app.fd, sb.udp_port(), n, &msg_id);
        // the floor speaks as the app (its keys: default, home)
        Kind fk = kind;
        fk.own_key = kHomeKey;
        Result fl = measure(fk, floor_client.fd, floor_client.fd, floor_server.port(), n, &msg_id);
        print_row("host", kind.name + "", host);
        print_row("floor", kind.name + "", fl);
        double fm = median(fl.rtt_ms), fp = quantile(fl.rtt_ms, 0.99);
        std::printf("  ratio   %-7s median %.1fx   p99 %.1fx   (answer \"%s\")\n",
                    kind.name.c_str(), fm > 0 ? median(host.rtt_ms) / fm : 0.0,
                    fp > 0 ? quantile(host.rtt_ms, 0.99) / fp : 0.0, host.last_type.c_str());
    };
    for (auto &[kind, on_dev] : kinds) {
        if (g_stop) break;
        run_kind(kind, on_dev);
    }
    // The same list-form query with the device list full (999 records).
    if (!g_stop && status_answered && appliance) {
        int bound = fill_device_list(sb.tcp_port(), 999 - 2, &msg_id);  // + the app, the appliance
        std::printf("  %d more appliances bound over TCP: %d records\n", bound, bound + 2);
        Kind full = list;
        full.name = "list999";
        run_kind(full, false);
    }
    d.stop();
    return g_stop ? 130 : 0;
}
