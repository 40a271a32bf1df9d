// The whole hub for tests that cross from one service to the next: the sandboxed daemon with its
// local broker, Redis, the event-bus broker, the simulated cloud (distribution server and
// broker), the lighting module on its pty, and peers that play the app (UDP) and an appliance
// (TCP). Everything the host answers or publishes is opened here with a cipher and envelope
// reader written from the protocol description, sharing no code with the daemon, and every
// crossing is written to a transcript that a failing test prints.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/brokers.h"
#include "testkit/host.h"
#include "testkit/http_sim.h"
#include "testkit/lumaset_sim.h"

namespace hub {

using namespace std::chrono_literals;

constexpr const char *kHomeMac = "001AB60400000042";
constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";

// ---------------------------------------------------------------- cipher and JSON

// AES-128-ECB with PKCS#7 padding over the text and a newline, as standard Base64.
inline std::string seal(const std::string &key, const std::string &text) {
    const std::string in = text + "\n";
    std::vector<unsigned char> out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr,
                       reinterpret_cast<const unsigned char *>(key.data()), nullptr);
    EVP_EncryptUpdate(c, out.data(), &n, reinterpret_cast<const unsigned char *>(in.data()),
                      int(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    std::string b64(4 * ((n + m + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), out.data(), n + m);
    b64.resize(size_t(len));
    return b64;
}

// The text under `key`, without the sender's newline; nullopt when it does not open.
inline std::optional<std::string> unseal(const std::string &key, const std::string &b64) {
    if (key.size() != 16 || b64.empty() || b64.size() % 4) return std::nullopt;
    std::vector<unsigned char> raw(b64.size() / 4 * 3);
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char *>(b64.data()),
                            int(b64.size()));
    if (n < 0) return std::nullopt;
    n -= int(b64.end()[-1] == '=') + int(b64.end()[-2] == '=');
    std::vector<unsigned char> out(size_t(n) + 16);
    int a = 0, b = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char *>(key.data()), nullptr) &&
              EVP_DecryptUpdate(c, out.data(), &a, raw.data(), n) &&
              EVP_DecryptFinal_ex(c, out.data() + a, &b);
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::nullopt;
    std::string text(reinterpret_cast<char *>(out.data()), size_t(a + b));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
inline json_ptr parse(const std::string &text) {
    return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete);
}
inline std::string text_of(const cJSON *o, const char *name) {
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, name));
    return s ? s : "";
}
inline std::string print(const cJSON *o) {
    char *s = cJSON_PrintUnformatted(o);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

// The JSON objects of `text`, back to back (any text between them skipped).
inline std::vector<std::string> objects_in(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find('{', pos)) != std::string::npos) {
        const char *end = nullptr;
        cJSON *o = cJSON_ParseWithOpts(text.c_str() + pos, &end, false);
        if (!o) {
            ++pos;
            continue;
        }
        out.push_back(print(o));
        cJSON_Delete(o);
        pos = size_t(end - text.c_str());
    }
    return out;
}

// ---------------------------------------------------------------- local event envelopes

// Who may send on the local broker, and their keys.
struct Keys {
    std::string host_mac, random;  // this host
    std::string home_mac = kHomeMac, home = kHomeKey;
    std::map<std::string, std::string> devices;  // registered sub-devices
};

// Opens an envelope as a local application does: the key follows the topic, "i", "cid" and
// "tcid" (a "/jsonRequest" names its target's key; any other "i" but 0 the fixed key; 0 the
// sender's: this host, the home host or a registered device).
inline std::optional<std::string> open_event(const std::string &topic, const std::string &env,
                                             const Keys &k) {
    // plug-in announcements travel bare, sealed under the default key
    if (topic.rfind("firmware/", 0) == 0) return unseal(kDefaultKey, env);
    auto j = parse(env);
    if (!j) return std::nullopt;
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(j.get(), "i");
    if (!cJSON_IsNumber(i)) return std::nullopt;
    const std::string cid = text_of(j.get(), "cid"), tcid = text_of(j.get(), "tcid");
    auto device = [&](const std::string &mac) -> std::optional<std::string> {
        auto it = k.devices.find(mac);
        if (it == k.devices.end()) return std::nullopt;
        return it->second;
    };
    std::string key;
    if (topic.rfind("/jsonRequest", 0) == 0 && device(tcid))
        key = *device(tcid);
    else if (i->valueint != 0)
        key = kDefaultKey;
    else if (cid == k.host_mac)
        key = k.random;
    else if (cid == k.home_mac)
        key = k.home;
    else if (device(cid))
        key = *device(cid);
    else if (topic.find("jsonStatus") != std::string::npos)
        key = k.home;
    else
        key = k.random;
    return unseal(key, text_of(j.get(), "pack"));
}

// An event envelope from a local application, under key selector `i`.
inline std::string event_envelope(const std::string &cid, int i, const std::string &key,
                                  const std::string &inner, const std::string &tcid = "") {
    return R"({"cid":")" + cid + R"(","tcid":")" + tcid + R"(","uid":0,"t":"pack","i":)" +
           std::to_string(i) + R"(,"pack":")" + seal(key, inner) + "\"}";
}

struct Message {
    std::string topic, payload;
};

// The lines of `mosquitto_sub -v` (payloads are one line of JSON, or empty).
inline std::vector<Message> sub_log(const std::string &path) {
    std::vector<Message> out;
    std::istringstream in(testkit::read_file(path));
    for (std::string line; std::getline(in, line);) {
        size_t sp = line.find(' ');
        std::string payload = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (payload == "(null)") payload.clear();  // an empty (clearing) message
        out.push_back({line.substr(0, sp), payload});
    }
    return out;
}

// ---------------------------------------------------------------- transcript

class Transcript {
  public:
    void add(const std::string &line) {
        std::lock_guard lk(mu_);
        lines_ += line + "\n";
    }
    std::string text() const {
        std::lock_guard lk(mu_);
        return lines_;
    }

  private:
    mutable std::mutex mu_;
    std::string lines_;
};

// ---------------------------------------------------------------- LAN peers

// One socket to the host (UDP as the app, TCP as an appliance); packets go out in "pack"
// envelopes and every answer is opened and kept.
class Peer {
  public:
    Peer(bool tcp, int port, std::string cid, std::string key, Transcript *t)
        : cid_(std::move(cid)), key_(std::move(key)), t_(t), tcp_(tcp) {
        fd_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Peer() { close_now(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool connected() const { return connected_; }
    void close_now() {
        stop_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Sends `cmd` under key type `i` (0 the peer's key, 1 the fixed key).
    void send(const std::string &cmd, int i = 0) {
        const std::string env = R"({"t":"pack","i":)" + std::to_string(i) + R"(,"cid":")" + cid_ +
                                R"(","tcid":"","msgId":)" + std::to_string(++msg_id_) +
                                R"(,"pack":")" + seal(i ? kDefaultKey : key_, cmd) + "\"}";
        t_->add(std::string(tcp_ ? "appliance " : "app ") + cid_ + " -> host: " + cmd);
        if (::send(fd_, env.data(), env.size(), MSG_NOSIGNAL) != ssize_t(env.size()))
            t_->add("  (send failed)");
    }
    // Answers opened so far, in arrival order.
    std::vector<std::string> answers() const {
        std::lock_guard lk(mu_);
        return answers_;
    }
    // The first answer (from index `from`) whose text holds `needle`.
    std::optional<std::string> wait_answer(const std::string &needle, size_t from = 0,
                                           std::chrono::milliseconds timeout = 15s) const {
        std::optional<std::string> got;
        testkit::eventually(
            [&] {
                auto a = answers();
                for (size_t n = from; n < a.size(); ++n)
                    if (a[n].find(needle) != std::string::npos) {
                        got = a[n];
                        return true;
                    }
                return false;
            },
            timeout);
        return got;
    }

  private:
    void read_loop() {
        std::string pending;
        char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (tcp_) break;
                continue;
            }
            pending.append(buf, size_t(n));
            // whole objects only; a TCP read may end inside one
            size_t used = 0;
            for (size_t pos = pending.find('{'); pos != std::string::npos;
                 pos = pending.find('{', used)) {
                const char *end = nullptr;
                cJSON *o = cJSON_ParseWithOpts(pending.c_str() + pos, &end, false);
                if (!o) break;
                used = size_t(end - pending.c_str());
                handle(o);
                cJSON_Delete(o);
            }
            pending.erase(0, used);
            if (!tcp_) pending.clear();
        }
    }
    void handle(const cJSON *env) {
        std::string text;
        if (text_of(env, "t") == "pack") {
            const cJSON *i = cJSON_GetObjectItemCaseSensitive(env, "i");
            auto opened = unseal(cJSON_IsNumber(i) && i->valueint == 1 ? kDefaultKey : key_,
                                 text_of(env, "pack"));
            text = opened ? *opened : "(does not open: " + print(env) + ")";
        } else {
            text = print(env);
        }
        t_->add("host -> " + std::string(tcp_ ? "appliance " : "app ") + cid_ + ": " + text);
        std::lock_guard lk(mu_);
        answers_.push_back(text);
    }

    std::string cid_, key_;
    Transcript *t_;
    bool tcp_;
    int fd_ = -1;
    bool connected_ = false;
    int msg_id_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    mutable std::mutex mu_;
    std::vector<std::string> answers_;
};

// ---------------------------------------------------------------- the hub

class Hub {
  public:
    // `plugins`: a directory of model plug-ins for the host's library directory.
    explicit Hub(const std::string &plugins)
        : cloud_mqtt_port_(testkit::free_tcp_port()), dis_port_(testkit::free_tcp_port()) {
        while (dis_port_ == cloud_mqtt_port_) dis_port_ = testkit::free_tcp_port();
        setenv("TAVO_CLOUD_DISPATCH",
               (testkit::binary_dir() + "/tools/cloud-dispatch/tavo-cloud-dispatch").c_str(), 1);
        setenv("TAVO_CLOUD_MQTT_PORT", std::to_string(cloud_mqtt_port_).c_str(), 1);
        setenv("TAVO_DIS_PORT", std::to_string(dis_port_).c_str(), 1);
        setenv("TAVO_DIS_HOST", "127.0.0.1", 1);
        sb_ = std::make_unique<testkit::HostSandbox>(plugins);
    }
    ~Hub() { stop(); }

    testkit::HostSandbox &sb() { return *sb_; }
    Transcript &transcript() { return t_; }
    const Keys &keys() const { return keys_; }
    void add_device_key(const std::string &mac, const std::string &key) {
        keys_.devices[mac] = key;
    }

    bool start_services() { return sb_->start_services(); }
    // The lighting module with lights "ADDR:MID[:on]".
    void start_lumaset(const std::vector<std::string> &lights) {
        std::vector<std::string> args;
        for (const auto &l : lights) args.insert(args.end(), {"--light", l});
        lumaset_ = std::make_unique<testkit::LumasetSim>(sb_->root(), args);
    }
    testkit::LumasetSim *lumaset() { return lumaset_.get(); }

    // Starts the daemon and waits until its inbound subscription stands; then (once) the
    // readers of the local and the cloud broker.
    bool start_host() {
        daemon_ = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        t_.add("-- host started");
        if (!daemon_->wait_for("clientid [master_control] sub 38 successfully", 60s)) return false;
        keys_.host_mac = testkit::read_file(sb_->path("/data/homeassistant/data/MACFile.config"));
        keys_.random = sb_->param("randomkey");
        user_ = sb_->param("mqttUser");
        psw_ = sb_->param("mqttPsw");
        // The local applications use Redis once it takes the password of a first start.
        if (!sb_->wait_redis_password()) return false;
        // (again after the brokers were restarted)
        if (local_sub_.pid() <= 0 || !local_sub_.running())
            local_sub_ = testkit::Process({"mosquitto_sub", "-p", std::to_string(sb_->mqtt_port()),
                                           "-u", user_, "-P", psw_, "-v", "-t", "#"},
                                          local_log());
        if (cloud_sub_.pid() <= 0 || !cloud_sub_.running())
            cloud_sub_ = testkit::Process({"mosquitto_sub", "-p", std::to_string(cloud_mqtt_port_),
                                           "-u", "cloud", "-P", "cloud-secret", "-v", "-t", "#"},
                                          cloud_log());
        return true;
    }
    // An orderly stop (SIGTERM), as a restart by the service manager does.
    void stop_host() {
        if (!daemon_) return;
        daemon_->stop();
        out_before_ += daemon_->output();
        daemon_.reset();
        t_.add("-- host stopped");
    }
    void stop() {
        stop_host();
        local_sub_.stop();
        cloud_sub_.stop();
        lumaset_.reset();
    }
    testkit::Daemon &daemon() { return *daemon_; }
    std::string output() const { return out_before_ + (daemon_ ? daemon_->output() : ""); }

    // An event of a local application on the local broker.
    void emit(const std::string &topic, const std::string &envelope, bool retain = false) {
        t_.add("local app -> broker " + topic);
        std::vector<std::string> argv = {"mosquitto_pub",
                                         "-p",
                                         std::to_string(sb_->mqtt_port()),
                                         "-u",
                                         user_,
                                         "-P",
                                         psw_,
                                         "-t",
                                         topic,
                                         "-m",
                                         envelope};
        if (retain) argv.push_back("-r");
        run(argv);
    }

    // Publications seen on the local broker on topics starting with `prefix`, opened.
    std::vector<Message> local(const std::string &prefix, size_t since = 0) const {
        std::vector<Message> out;
        const auto all = sub_log(local_log());
        for (size_t n = since; n < all.size(); ++n)
            if (const auto &m = all[n]; m.topic.rfind(prefix, 0) == 0) {
                auto o = m.payload.empty() ? std::optional<std::string>("")
                                           : open_event(m.topic, m.payload, keys_);
                out.push_back({m.topic, o ? *o : "(does not open: " + m.payload + ")"});
            }
        return out;
    }
    // The home key once the hub is bound to a home of the phone's making.
    void set_home_key(const std::string &key) { keys_.home = key; }
    // Publications seen on the cloud broker under `prefix`, opened with the home key.
    std::vector<Message> cloud(const std::string &prefix) const {
        std::vector<Message> out;
        for (const auto &m : sub_log(cloud_log()))
            if (m.topic.rfind(prefix, 0) == 0) {
                auto j = parse(m.payload);
                auto o = j ? unseal(keys_.home, text_of(j.get(), "pack")) : std::nullopt;
                out.push_back({m.topic, o ? *o : "(does not open: " + m.payload + ")"});
            }
        return out;
    }
    // How many messages the local broker has carried so far; local(prefix, mark) then shows
    // only the later ones.
    size_t mark() const { return sub_log(local_log()).size(); }
    static bool holds(const std::vector<Message> &ms, const std::string &topic,
                      const std::string &needle) {
        for (const auto &m : ms)
            if (m.topic == topic && m.payload.find(needle) != std::string::npos) return true;
        return false;
    }
    bool seen_local(const std::string &topic, const std::string &needle,
                    std::chrono::milliseconds timeout = 20s, size_t since = 0) const {
        return testkit::eventually([&] { return holds(local(topic, since), topic, needle); },
                                   timeout);
    }
    bool seen_cloud(const std::string &topic, const std::string &needle,
                    std::chrono::milliseconds timeout = 30s) const {
        return testkit::eventually([&] { return holds(cloud(topic), topic, needle); }, timeout);
    }
    // The retained messages the local broker holds now under `filter`, opened.
    std::vector<Message> retained(const std::string &filter) const {
        const std::string path = sb_->path("/var/retained.log");
        testkit::shell_output("mosquitto_sub -p " + std::to_string(sb_->mqtt_port()) + " -u " +
                              testkit::shell_quote(user_) + " -P " + testkit::shell_quote(psw_) +
                              " -v --retained-only -W 2 -t " + testkit::shell_quote(filter) + " >" +
                              testkit::shell_quote(path) + " 2>/dev/null");
        std::vector<Message> out;
        for (const auto &m : sub_log(path)) {
            auto o = open_event(m.topic, m.payload, keys_);
            out.push_back({m.topic, o ? *o : "(does not open: " + m.payload + ")"});
        }
        return out;
    }

    // Every crossing seen, for a failing test's message.
    std::string report() const {
        std::string r = "---- transcript\n" + t_.text() + "---- local broker (opened)\n";
        for (const auto &m : local("")) r += m.topic + " " + m.payload + "\n";
        r += "---- cloud broker (opened)\n";
        for (const auto &m : cloud("")) r += m.topic + " " + m.payload + "\n";
        const std::string out = output();
        r += "---- host output (last 20000 characters)\n" +
             out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
        if (lumaset_) {
            const std::string l = lumaset_->log();
            r += "---- lighting module (last 4000)\n" +
                 l.substr(l.size() > 4000 ? l.size() - 4000 : 0);
        }
        return r;
    }

    int cloud_mqtt_port() const { return cloud_mqtt_port_; }

  private:
    static void run(const std::vector<std::string> &argv) {
        std::string cmd;
        for (const auto &a : argv) cmd += testkit::shell_quote(a) + " ";
        testkit::shell_output(cmd + ">/dev/null 2>&1");
    }
    std::string local_log() const { return sb_->path("/var/journey-local.log"); }
    std::string cloud_log() const { return sb_->path("/var/journey-cloud.log"); }

    int cloud_mqtt_port_, dis_port_;
    std::unique_ptr<testkit::HostSandbox> sb_;
    std::unique_ptr<testkit::LumasetSim> lumaset_;
    std::unique_ptr<testkit::Daemon> daemon_;
    testkit::Process local_sub_, cloud_sub_;
    Transcript t_;
    Keys keys_;
    std::string user_, psw_, out_before_;
};

}  // namespace hub
