// The request task: envelope rules and drops, record and key choice per transport, the answer
// envelope and its destination, and the request queue.
#include "command/tavo_handle.h"
#include "link/tavo_cloud.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_queue.h"
#include "core/tavo_timer.h"
#include "core/tavo_aes.h"
#include "link/tavo_socket.h"
#include "testkit/net.h"
#include "testkit/testkit.h"

namespace cd = tavo::cloud_detail;

namespace {

// The request task runs requests through the command table, as in the host.
const bool g_dispatcher =
    (tavo_request_dispatcher_set({request_handle_parsed, request_handle}), true);

using namespace std::chrono_literals;
using testkit::addr;
using testkit::Fd;
using testkit::udp_bound;

// The host's own MAC: packets that name it as cid are dropped, and answers carry it as cid and in
// their MQTT topics.
constexpr const char *kHomeMac = "001AB60400000007";
// Installed as the home key in SetUp; the bound app and the cloud's i=0 packets are encrypted with
// it.
constexpr const char *kHomeKey = "HomeKey012345678";
// Copied into the startup record's default_key; i=1 packets and default-key answers open with it.
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";
// A UDP appliance that binds, or is listed, with kDevKey as its own key; i=0 answers to it open
// only with that key.
constexpr const char *kDevMac = "a1b2c3d4e5f6";
constexpr const char *kDevKey = "DevKey0123456789";

// Owns a cJSON tree and frees it with cJSON_Delete when the holder goes out of scope.
struct cjson_holder : std::unique_ptr<cJSON, decltype(&cJSON_Delete)> {
    explicit cjson_holder(cJSON *j) : unique_ptr(j, cJSON_Delete) {}
};

// ---- loopback UDP peers

sockaddr_in local_addr(int fd) {
    // Zero-initialised, so a failed getsockname yields port 0 rather than garbage.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
}

// Binds port 0 so the kernel picks a free port, reads the port back, and closes the socket when
// the Fd leaves scope, leaving only the number for SetUp to hand to the host.
int free_udp_port() {
    Fd s(udp_bound("127.0.0.1", 0));
    return ntohs(local_addr(s.fd).sin_port);
}

// One datagram within `ms`, with the sender's port; empty when none came.
std::pair<std::string, int> recv_from(int fd, int ms = 2000) {
    // poll returns 1 only when the one descriptor is readable; a timeout or error yields an empty
    // text and port 0. The 64 KiB buffer holds any UDP datagram, so nothing is cut.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {"", 0};
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    return {n > 0 ? std::string(buf, size_t(n)) : "", ntohs(from.sin_port)};
}

// ---- packets

std::string pack(const std::string &inner, const char *key, int i, const std::string &cid,
                 const std::string &tcid = "", long msgId = 7) {
    // Encrypts `inner` under `key` and places it in the `pack` field; if encryption fails the
    // field is left empty, which the task refuses. msgId defaults to 7, so UDP packets always
    // carry the msgId that UDP requires.
    auto wire = tavo_aes_encrypt_str(key, inner);
    char buf[8192];
    std::snprintf(buf, sizeof buf,
                  R"({"t":"pack","i":%d,"cid":"%s","tcid":"%s","msgId":%ld,"pack":"%s"})", i,
                  cid.c_str(), tcid.c_str(), msgId, wire ? wire->c_str() : "");
    return buf;
}

// An answer envelope, opened.
struct Answer {
    cJSON *env = nullptr;
    std::string inner;  // decrypted "pack", without the sender's newline
    ~Answer() { cJSON_Delete(env); }
    std::string str(const char *k) const {
        const cJSON *i = cJSON_GetObjectItemCaseSensitive(env, k);
        return cJSON_IsString(i) ? i->valuestring : "<none>";
    }
    double num(const char *k) const {
        const cJSON *i = cJSON_GetObjectItemCaseSensitive(env, k);
        return cJSON_IsNumber(i) ? i->valuedouble : -9999;
    }
    bool has(const char *k) const { return cJSON_GetObjectItemCaseSensitive(env, k) != nullptr; }
    // Parses the decrypted text on each call and returns its "t", the answer's command name.
    std::string inner_t() const {
        cJSON *j = cJSON_Parse(inner.c_str());
        const cJSON *t = cJSON_GetObjectItemCaseSensitive(j, "t");
        std::string r = cJSON_IsString(t) ? t->valuestring : "<none>";
        cJSON_Delete(j);
        return r;
    }
};

// Parses the envelope into `a` even when a later step fails, so the destructor still frees it.
// Returns false when there is no string "pack" or it does not decrypt under `key`; the tests use
// this to check which key an answer was sent under.
bool open_answer(const std::string &text, const std::string &key, Answer &a) {
    a.env = cJSON_Parse(text.c_str());
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(a.env, "pack");
    if (!cJSON_IsString(p)) return false;
    auto plain = tavo_aes_decrypt_str(key, p->valuestring);
    if (!plain) return false;
    a.inner = *plain;
    // The sender appends a newline before encrypting; dropping it lets tests compare `inner` to
    // the exact JSON.
    if (!a.inner.empty() && a.inner.back() == '\n') a.inner.pop_back();
    return true;
}

// The product record SetUp installs; its default_key is the key the task uses for i=1 packets and
// default-key answers.
tavo_dev_info_t startup_record() {
    tavo_dev_info_t info{};
    std::snprintf(info.hid, sizeof info.hid, "%s", "480215093316+QXR20K7V1.109.img");
    std::snprintf(info.default_key, sizeof info.default_key, "%s", kDefaultKey);
    std::snprintf(info.protocol_ver, sizeof info.protocol_ver, "%s", "V3.2.MF");
    std::snprintf(info.mid_str, sizeof info.mid_str, "%s", "47553");
    std::snprintf(info.homeHostMid_str, sizeof info.homeHostMid_str, "%s", "47553_01");
    std::snprintf(info.version, sizeof info.version, "%s", "1");
    return info;
}

// Lists a sub-device on the host with the given MAC, type and own key, marked online. Its socket
// is not set here, which the MQTT test relies on when it checks that the type stays NONE.
tavo_subdev_ptr add_device(const char *mac, dev_type_t type, const char *key) {
    tavo_subdev_fields f;
    std::snprintf(f.mac, sizeof f.mac, "%s", mac);
    std::snprintf(f.mid, sizeof f.mid, "%s", "60001");
    std::snprintf(f.key, sizeof f.key, "%s", key);
    f.dev_type = type;
    f.online = 1;
    return product_add_subdev_to_host(&f);
}

// ---- stand-in handlers for commands of other modules

std::string g_big;
// Replies with AES_KEY_TYPE_NONE; the MQTT case expects this text to be published as is,
// unencrypted.
int answer_none(cJSON *, request_data_t *d, tavo_subdev_list *) {
    return request_reply_text(d, R"({"t":"checksubRes"})", AES_KEY_TYPE_NONE);
}
// Puts the MAC of the record it was given into the reply, so the MQTT test can tell which target
// record the task chose.
int answer_status(cJSON *, request_data_t *d, tavo_subdev_list *dev) {
    return request_reply_text(d, std::string(R"({"t":"statusRes","mac":")") + dev->mac + "\"}",
                              AES_KEY_TYPE_RANDOM);
}
// Replies with g_big, so a test can choose an answer longer than the task's send buffer.
int answer_big(cJSON *, request_data_t *d, tavo_subdev_list *) {
    return request_reply_text(d, g_big, AES_KEY_TYPE_DEFAULT);
}
// Send-only builder: given the record as context, it produces the syncDone text with no request to
// answer.
int build_syncdone(request_data_t *d, tavo_subdev_list *) {
    return request_reply_text(d, R"({"t":"syncDone"})", AES_KEY_TYPE_DEFAULT);
}

class CloudTest : public ::testing::Test {
  protected:
    // Order matters here: flash comes up before the product record is written, and the random key
    // is read back only after it is set, so tests can open controller answers with it.
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        ASSERT_EQ(tavo_flash_init(), 0);
        tavo_dev_info_t info = startup_record();
        ASSERT_EQ(product_set_info(&info), 0);
        product_set_random_key();
        random_key = product_get_random_key();
        ASSERT_EQ(random_key.size(), 16u);
        ASSERT_EQ(tavo_mid_config_init(), 0);
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey), 0);
        product_set_net_status(0);
        product_devlist_reset();

        // Two distinct free ports go into the environment before socket_connect_start. The tests
        // expect answers to the app to come from udp_port and answers to appliances to be sent to
        // dev_port.
        udp_port = free_udp_port();
        dev_port = free_udp_port();
        while (dev_port == udp_port) dev_port = free_udp_port();
        setenv("TAVO_UDP_PORT", std::to_string(udp_port).c_str(), 1);
        setenv("TAVO_UDP_DEV_PORT", std::to_string(dev_port).c_str(), 1);
        // Started with no cloud address; the cloud TCP test calls it again with a listener's
        // address.
        ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
        // Every MQTT publish is recorded instead of sent, under mu, because the request task may
        // publish from its own thread.
        tavo_socket_mqtt_sender_set(
            [this](const char *topic, const char *d, size_t n, int q, int r) {
                std::lock_guard lk(mu);
                pubs.emplace_back(topic, std::string(d, n), q, r);
                return 0;
            });
        // The app's socket: from_app uses its address as the source, so answers routed back to the
        // sender land here.
        app.fd = udp_bound("127.0.0.1", 0);
        log.clear();
    }
    // The sender hooks that capture this fixture are cleared before the links, the request task
    // and the timers are stopped.
    void TearDown() override {
        tavo_socket_mqtt_sender_set(nullptr);
        tavo_socket_ble_sender_set(nullptr);
        tavo_cloud_hooks_set({});
        socket_connect_stop();
        device_handle_destroy();
        tavo_timer_deinit();
    }

    // One packet through the request task's steps, as if received over `type` from `from`.
    int process(const std::string &text, connect_type_t type, const sockaddr_in *from = nullptr,
                void *ctx = nullptr, data_type_t dtype = DATA_TYPE_NEED_PARSE, int fd = -1) {
        dev_socket_t sock{};
        sock.fd = fd;
        sock.type = type;
        if (from) sock.ip_addr = *from;
        request_type_t r{};
        r.data_type = dtype;
        r.data = const_cast<char *>(text.data());
        r.size = uint32_t(text.size());
        r.sockinfo = &sock;
        r.ctx = ctx;
        return cd::request_process(&r);
    }
    // A UDP packet whose source is the app socket's own address.
    int from_app(const std::string &text) {
        sockaddr_in a = local_addr(app.fd);
        return process(text, SOCKET_CONNECT_TYPE_UDP, &a);
    }

    // Copies under the lock so checks read a stable snapshot.
    std::vector<std::tuple<std::string, std::string, int, int>> published() {
        std::lock_guard lk(mu);
        return pubs;
    }
    // True only when a single line is both a warning and contains `text`; a match in an info line
    // does not count.
    bool warned(const std::string &text) const {
        for (const auto &l : log.lines())
            if (l.find("[W]") != std::string::npos && l.find(text) != std::string::npos)
                return true;
        return false;
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    // The host's random key, saved so tests can open controller answers with it.
    std::string random_key;
    int udp_port = 0, dev_port = 0;
    Fd app;
    std::mutex mu;
    // Published messages as topic, payload, QoS and retain flag.
    std::vector<std::tuple<std::string, std::string, int, int>> pubs;
};

}  // namespace

// ==================================================================== envelope and drops

TEST_F(CloudTest, MalformedForeignAndUndecryptablePacketsAreDroppedWithTheirLine) {
    // A listed device whose cid most cases use, so each drop comes from the envelope rather than
    // from an unknown sender.
    add_device("0a0b0c0d0e0f", DEV_TYPE_UDP, kDevKey);
    const std::string hb = R"({"t":"hb","cid":"0a0b0c0d0e0f"})";
    // Each packet must return -1 and log a warning containing its line. In order: non-JSON;
    // cut-off JSON; no "t"; no msgId over UDP; a numeric cid; an 18-character cid; cid equal to
    // the host's MAC; a tcid naming another host; "i" as a string or out of range; a numeric pack;
    // an empty pack; a pack that is not base64; a wrong key; and an i=0 packet from an unlisted
    // device, which has no key of its own.
    struct Case {
        std::string packet;
        const char *line;
    } cases[] = {
        {"garbage \x01\x02", "pack packet is err!"},
        {R"({"t":"pack","i":1,"cid":"x)", "pack packet is err!"},
        {R"({"i":1,"pack":"AAAA"})", "pack packet have not 't' key!"},
        {R"({"t":"pack","i":1,"cid":"0a0b0c0d0e0f","tcid":"","pack":"AAAA"})",
         "pack packet have not complete!"},  // no msgId over UDP
        {R"({"t":"pack","i":1,"cid":12,"tcid":"","msgId":1,"pack":"AAAA"})",
         "Wrong type of cid or tcid in the pack!"},
        {R"({"t":"pack","i":1,"cid":"0a0b0c0d0e0f0a0b0c","tcid":"","msgId":1,"pack":"AAAA"})",
         "cid or tcid longer than 16 characters in the pack!"},
        {pack(hb, kDefaultKey, 1, kHomeMac), "This is a package for myself!"},
        {pack(hb, kDefaultKey, 1, "0a0b0c0d0e0f", "001AB60499999999"),
         "This package is not for the host!"},
        {R"({"t":"pack","i":"1","cid":"0a0b0c0d0e0f","tcid":"","msgId":1,"pack":"AAAA"})",
         "Wrong type of pack or i in the pack!"},
        {R"({"t":"pack","i":5,"cid":"0a0b0c0d0e0f","tcid":"","msgId":1,"pack":"AAAA"})",
         "Wrong type of pack or i in the pack!"},
        {R"({"t":"pack","i":1,"cid":"0a0b0c0d0e0f","tcid":"","msgId":1,"pack":7})",
         "Wrong type of pack or i in the pack!"},
        {R"({"t":"pack","i":1,"cid":"0a0b0c0d0e0f","tcid":"","msgId":1,"pack":""})",
         "packet is null form app"},
        {R"({"t":"pack","i":1,"cid":"0a0b0c0d0e0f","tcid":"","msgId":1,"pack":"@@@@"})",
         "tavo_aes_decrypt"},
        {pack(hb, "WrongKey01234567", 0, "0a0b0c0d0e0f"), "tavo_aes_decrypt"},
        {pack(R"({"t":"Utm"})", kDevKey, 0, "ffeeddccbbaa"),
         "Unbound device cannot be decrypted with private key!"},
    };
    for (const auto &c : cases) {
        log.clear();
        EXPECT_EQ(from_app(c.packet), -1) << c.packet;
        EXPECT_TRUE(warned(c.line)) << c.line << "\n" << log.text();
    }
    // The last case also logs that the unlisted cid needs binding.
    EXPECT_TRUE(warned("'ffeeddccbbaa' device may not be bound. It needs to be bound."));
    // Nothing should arrive, so the short timeout running out is the expected result.
    EXPECT_EQ(recv_from(app.fd, 100).first, "");  // nothing was answered

    // The task is unharmed: the known device is answered right after.
    Fd dev_in(udp_bound("127.0.0.2", dev_port));
    sockaddr_in from = addr("127.0.0.2", 40000);
    // A heartbeat under the default key with i=1 is answered hbok under that same key.
    EXPECT_EQ(process(pack(hb, kDefaultKey, 1, "0a0b0c0d0e0f"), SOCKET_CONNECT_TYPE_UDP, &from), 0);
    Answer a;
    ASSERT_TRUE(open_answer(recv_from(dev_in.fd).first, kDefaultKey, a));
    EXPECT_EQ(a.inner_t(), "hbok");
}

// An unlisted app binds under the default key from the app socket and is answered on that socket,
// from udp_port.
TEST_F(CloudTest, AppBindsUnderTheDefaultKeyAndIsAnsweredOnItsSourcePort) {
    const std::string ubind = R"({"t":"UBind","mac":"miniApp","devCnt":1})";
    // msgId 4242 must come back in the answer.
    ASSERT_EQ(from_app(pack(ubind, kDefaultKey, 1, TAVO_APP_MAC, "", 4242)), 0);
    auto [text, port] = recv_from(app.fd);
    EXPECT_EQ(port, udp_port);  // from the request socket
    Answer a;
    ASSERT_TRUE(open_answer(text, kDefaultKey, a)) << text;
    EXPECT_EQ(a.inner_t(), "UBindok");
    EXPECT_EQ(a.str("t"), "pack");
    EXPECT_EQ(a.num("i"), 1);
    // cid is the host and tcid is the app, the reverse of the request.
    EXPECT_EQ(a.str("cid"), kHomeMac);
    EXPECT_EQ(a.str("tcid"), TAVO_APP_MAC);
    EXPECT_EQ(a.num("msgId"), 4242);
    EXPECT_FALSE(a.has("enNet"));  // only for networked appliances
    // No spaces: the envelope is printed unformatted.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_TRUE(log.contains("'miniApp' device may not be bound. It needs to be bound."));
    // I lines name the packets; their texts are left to D lines.
    EXPECT_TRUE(log.contains("Root receive, data_type: 1, conn_type: 2, size: ")) << log.text();
    EXPECT_TRUE(log.contains(", t: pack, peer: 127.0.0.1:")) << log.text();
    // (the sender's newline is part of the decrypted text)
    EXPECT_TRUE(
        log.contains("request, size: " + std::to_string(ubind.size() + 1) + ", type: 1, t: UBind"))
        << log.text();
    EXPECT_TRUE(log.contains(", type: 1, t: UBindok")) << log.text();
    EXPECT_FALSE(log.contains("\"devCnt\"")) << log.text();
    EXPECT_FALSE(log.contains("\"pack\":\"")) << log.text();

    // Bound now: the app's record answers "Utm" under its own key (the home key) and remembers
    // the socket and message number it spoke from.
    auto rec = product_get_subdev_form_host(TAVO_APP_MAC);
    ASSERT_TRUE(rec);
    // Debug level for this one request, so the D line with the decrypted data is written.
    tavo_log_level_set(TAVO_LOG_DEBUG);
    // i=0 with the home key, which is the app's own key.
    ASSERT_EQ(from_app(pack(R"({"t":"Utm"})", kHomeKey, 0, TAVO_APP_MAC, kHomeMac, 9)), 0);
    tavo_log_level_set(TAVO_LOG_INFO);
    Answer b;
    ASSERT_TRUE(open_answer(recv_from(app.fd).first, kHomeKey, b));
    EXPECT_EQ(b.inner_t(), "resUtm");
    EXPECT_TRUE(log.contains("[D][handle]") && log.contains(R"(, type: 0, data: {"t":"Utm"})"))
        << log.text();
    // The record now holds msgId 9 from this packet and the app socket's UDP address, so later
    // answers can reach the app.
    std::lock_guard lk(rec->mtx);
    EXPECT_EQ(rec->msgId, 9u);
    EXPECT_EQ(rec->dev_socket.type, SOCKET_CONNECT_TYPE_UDP);
    EXPECT_EQ(rec->dev_socket.ip_addr.sin_port, local_addr(app.fd).sin_port);
}

// An appliance binds with its own devkey in the body; its answers then use that key and i=0, and
// go to dev_port.
TEST_F(CloudTest, ApplianceAnswersGoToItsDevicePortWithTheNetworkState) {
    Fd dev_in(udp_bound("127.0.0.2", dev_port));
    ASSERT_GE(dev_in.fd, 0);
    sockaddr_in from = addr("127.0.0.2", 40001);
    const std::string ubind = std::string(R"({"t":"UBind","mac":")") + kDevMac +
                              R"(","mid":"60001","devkey":")" + kDevKey + R"("})";
    ASSERT_EQ(process(pack(ubind, kDefaultKey, 1, kDevMac), SOCKET_CONNECT_TYPE_UDP, &from), 0);
    auto [text, port] = recv_from(dev_in.fd);
    // Here the answer's source port is dev_port, unlike the app case, where it was udp_port.
    EXPECT_EQ(port, dev_port);
    Answer a;
    // The request came under the default key, yet the answer opens only with the devkey the
    // request carried.
    ASSERT_TRUE(open_answer(text, kDevKey, a)) << text;  // the device's own key
    EXPECT_EQ(a.inner_t(), "UBindok");
    EXPECT_EQ(a.num("i"), 0);
    EXPECT_EQ(a.str("tcid"), kDevMac);
    // enNet reflects product_set_net_status: 0 here and 1 after the call below. The app's answer
    // in the previous test had no enNet at all.
    EXPECT_EQ(a.num("enNet"), 0);

    product_set_net_status(1);
    ASSERT_EQ(process(pack(R"({"t":"Utm"})", kDevKey, 0, kDevMac), SOCKET_CONNECT_TYPE_UDP, &from),
              0);
    Answer b;
    ASSERT_TRUE(open_answer(recv_from(dev_in.fd).first, kDevKey, b));
    EXPECT_EQ(b.inner_t(), "resUtm");
    EXPECT_EQ(b.num("enNet"), 1);
}

TEST_F(CloudTest, PlaintextCommandIsAnsweredUnencryptedWhenItsHandlerSaysSo) {
    ASSERT_EQ(request_handle_register("checksub", answer_none), 0);
    // From a process on the appliance (the local broker, no cloud topic): run and answered as
    // it stands.
    ASSERT_EQ(process(R"({"t":"checksub"})", SOCKET_CONNECT_TYPE_MQTT), 0);
    auto p = published();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(std::get<1>(p[0]), R"({"t":"checksubRes"})");
    EXPECT_TRUE(log.contains("request_type.ctx is NULL!"));
    // The same from a LAN socket is refused with its line and answered nowhere.
    log.clear();
    Fd dev_in(udp_bound("127.0.0.2", dev_port));
    sockaddr_in from = addr("127.0.0.2", 40004);
    // The same plaintext over UDP returns -1, and nothing reaches the device port.
    EXPECT_EQ(process(R"({"t":"checksub"})", SOCKET_CONNECT_TYPE_UDP, &from), -1);
    EXPECT_TRUE(warned("'checksub' from a plaintext peer is not accepted"));
    EXPECT_EQ(recv_from(dev_in.fd, 300).first, "");
    // A plaintext command the table refuses under key type 2 runs nothing.
    log.clear();
    // Over UDS the plaintext transport is accepted, but the command table refuses Utm, logged as
    // request_handle returning -1.
    EXPECT_EQ(process(R"({"t":"Utm"})", SOCKET_CONNECT_TYPE_UDS), -1);
    EXPECT_TRUE(warned("<-1> request_handle"));
}

TEST_F(CloudTest, MqttAnswersTakeTheirTopicAndKeyFromTheTarget) {
    ASSERT_EQ(request_handle_register("status", answer_status), 0);
    auto dev = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
    auto ctrl = add_device("c0c1c2c3c4c5", DEV_TYPE_CENTCTRL, "CtrlKey012345678");
    // The scene_extras hook returns a string that every answer below must carry as "extras".
    tavo_cloud_hooks h;
    h.scene_extras = [](const char *) { return cJSON_CreateString("extra"); };
    tavo_cloud_hooks_set(h);

    // Under key 0 over MQTT the home key decrypts; no "msgId" is needed.
    const std::string status = R"({"t":"pack","i":0,"cid":"cloud","tcid":"","pack":")" +
                               *tavo_aes_encrypt_str(kHomeKey, R"({"t":"status"})") + "\"}";
    // The target MAC rides in ctx. The answer's topic becomes response/<host>/<target>, and its
    // key depends on what kind of record the target is.
    ASSERT_EQ(process(status, SOCKET_CONNECT_TYPE_MQTT, nullptr, new std::string(kDevMac)), 0);
    ASSERT_EQ(process(status, SOCKET_CONNECT_TYPE_MQTT, nullptr, new std::string("c0c1c2c3c4c5")),
              0);
    ASSERT_EQ(process(status, SOCKET_CONNECT_TYPE_MQTT, nullptr, new std::string(kHomeMac)), 0);
    auto p = published();
    // Three published answers, in request order.
    ASSERT_EQ(p.size(), 3u);
    struct Want {
        std::string topic, key, mac;
    } want[] = {
        {std::string("response/") + kHomeMac + "/" + kDevMac, kDevKey, kDevMac},
        // controllers and power gateways get MQTT answers under the host's random key
        {std::string("response/") + kHomeMac + "/c0c1c2c3c4c5", random_key, "c0c1c2c3c4c5"},
        {std::string("response/") + kHomeMac + "/" + kHomeMac, kHomeKey, kHomeMac},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::get<0>(p[i]), want[i].topic);
        EXPECT_EQ(std::get<2>(p[i]), 1);  // QoS 1
        EXPECT_EQ(std::get<3>(p[i]), 0);  // not retained
        Answer a;
        ASSERT_TRUE(open_answer(std::get<1>(p[i]), want[i].key, a)) << i;
        EXPECT_EQ(a.inner, R"({"t":"statusRes","mac":")" + want[i].mac + "\"}");
        EXPECT_EQ(a.str("extras"), "extra");
        EXPECT_EQ(a.str("tcid"), "cloud");
    }

    // An unknown target cannot be controlled; MQTT never moves a record's socket.
    log.clear();
    // A default-key heartbeat naming a MAC that is not listed.
    const std::string hb = R"({"t":"pack","i":1,"cid":"x","tcid":"","pack":")" +
                           *tavo_aes_encrypt_str(kDefaultKey, R"({"t":"hb"})") + "\"}";
    EXPECT_EQ(process(hb, SOCKET_CONNECT_TYPE_MQTT, nullptr, new std::string("ffffffffffff")), -1);
    EXPECT_TRUE(warned("Unbound device cannot be controlled through mqtt!"));
    // The appliance was an MQTT target above, yet its record's socket type is still the NONE it
    // was listed with.
    std::lock_guard lk(dev->mtx);
    EXPECT_EQ(dev->dev_socket.type, SOCKET_CONNECT_TYPE_NONE);
}

TEST_F(CloudTest, LongAnswersGrowTheBufferAndStillDecrypt) {
    ASSERT_EQ(request_handle_register("checksub", answer_big), 0);
    // 19000 x's plus the wrapper, larger than the send buffer: the task warns, grows the buffer
    // and still sends the whole text.
    g_big = R"({"t":"big","d":")" + std::string(19000, 'x') + "\"}";
    // No ctx, so the topic has no target part.
    ASSERT_EQ(process(R"({"t":"checksub"})", SOCKET_CONNECT_TYPE_MQTT), 0);
    auto p = published();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(std::get<0>(p[0]), std::string("response/") + kHomeMac);
    Answer a;
    // answer_big asked for the default key.
    ASSERT_TRUE(open_answer(std::get<1>(p[0]), kDefaultKey, a));
    EXPECT_EQ(a.inner, g_big);
    EXPECT_TRUE(warned("connect packet is too big, lenth -> " + std::to_string(g_big.size())));
    EXPECT_TRUE(log.contains("expand successful!"));
}

TEST_F(CloudTest, SendOnlyRequestsGoToTheRecordsSocket) {
    // Registered as a send-only builder, which runs when data_type is DATA_TYPE_ONLY_SEND.
    ASSERT_EQ(request_send_register("syncDone", build_syncdone), 0);
    auto dev = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
    Fd dev_in(udp_bound("127.0.0.2", dev_port));
    {
        std::lock_guard lk(dev->mtx);
        dev->dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
        dev->dev_socket.ip_addr = addr("127.0.0.2", 40002);
    }
    // The data is the command name and ctx is the record itself; sockinfo has no address, so the
    // destination must come from the record.
    ASSERT_EQ(process("syncDone", SOCKET_CONNECT_TYPE_UDP, nullptr, dev.get(), DATA_TYPE_ONLY_SEND),
              0);
    Answer a;
    // The answer arrives at dev_port on the record's IP, under the default key, with tcid set to
    // the device and msgId 0, since none was recorded.
    ASSERT_TRUE(open_answer(recv_from(dev_in.fd).first, kDefaultKey, a));
    EXPECT_EQ(a.inner_t(), "syncDone");
    EXPECT_EQ(a.str("tcid"), kDevMac);
    EXPECT_EQ(a.num("msgId"), 0);

    // Over MQTT a send-only answer names no peer.
    ASSERT_EQ(
        process("syncDone", SOCKET_CONNECT_TYPE_MQTT, nullptr, dev.get(), DATA_TYPE_ONLY_SEND), 0);
    auto p = published();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(std::get<0>(p[0]), std::string("response/") + kHomeMac + "/" + kDevMac);
    Answer b;
    ASSERT_TRUE(open_answer(std::get<1>(p[0]), kDefaultKey, b));
    // Over MQTT, tcid is "0" rather than the device.
    EXPECT_EQ(b.str("tcid"), "0");

    // A context that is not a record of the list is never dereferenced.
    tavo_subdev_list stray;
    log.clear();
    EXPECT_EQ(process("syncDone", SOCKET_CONNECT_TYPE_UDP, nullptr, &stray, DATA_TYPE_ONLY_SEND),
              -1);
    EXPECT_TRUE(warned("is not a record of the device list, dropped"));
}

TEST_F(CloudTest, PacketFromAClosedTcpConnectionLeavesTheRecordsSocketAlone) {
    auto dev = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
    // The record last spoke over UDP; a TCP packet on fd 987, which no open connection uses, must
    // not replace that.
    dev_socket_t before{};
    before.fd = -1;
    before.type = SOCKET_CONNECT_TYPE_UDP;
    before.ip_addr = addr("127.0.0.2", 40003);
    {
        std::lock_guard lk(dev->mtx);
        dev->dev_socket = before;
        std::snprintf(dev->mid, sizeof dev->mid, "%s", "60001");
    }
    sockaddr_in peer = addr("127.0.0.1", 45000);
    const std::string hb = R"({"t":"hb","cid":")" + std::string(kDevMac) + "\"}";
    // No such TCP link is open (its peer has gone): the answer has nowhere to go either.
    EXPECT_EQ(process(pack(hb, kDefaultKey, 1, kDevMac), SOCKET_CONNECT_TYPE_TCP, &peer, nullptr,
                      DATA_TYPE_NEED_PARSE, 987),
              -1);
    // The request fails and the warning names the fd; the record keeps fd -1 and type UDP.
    EXPECT_TRUE(warned("spoke from a closed tcp connection (fd 987), its socket is kept"));
    std::lock_guard lk(dev->mtx);
    EXPECT_EQ(dev->dev_socket.fd, -1);
    EXPECT_EQ(dev->dev_socket.type, SOCKET_CONNECT_TYPE_UDP);
}

// The record starts at port 40010 with msgId 5; unmoved checks that all three values survive.
TEST_F(CloudTest, OnlyAPacketThatOpensUnderItsKeyMovesTheRecordsSocketAndMsgId) {
    auto dev = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
    const sockaddr_in home = addr("127.0.0.2", 40010);
    {
        std::lock_guard lk(dev->mtx);
        dev->dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
        dev->dev_socket.ip_addr = home;
        dev->msgId = 5;
    }
    auto unmoved = [&] {
        std::lock_guard lk(dev->mtx);
        return dev->msgId == 5u && dev->dev_socket.ip_addr.sin_port == home.sin_port &&
               dev->dev_socket.ip_addr.sin_addr.s_addr == home.sin_addr.s_addr;
    };
    // An attacker at another address names the device's cid with packets that do not open.
    const sockaddr_in evil = addr("127.0.0.3", 40666);
    const std::string utm = R"({"t":"Utm"})";
    const std::string cid = kDevMac;
    // Each packet names the device's cid from a different address and fails before any command
    // runs: a pack that is not base64, base64 that does not decrypt, the wrong key under i=0 and
    // under i=1, and text that decrypts under the right key but is not JSON. None of them may
    // change msgId or the stored address.
    const std::string junk[] = {
        R"({"t":"pack","i":0,"cid":")" + cid + R"(","tcid":"","msgId":99,"pack":"@@@@"})",
        R"({"t":"pack","i":0,"cid":")" + cid +
            R"(","tcid":"","msgId":99,"pack":"AAAAAAAAAAAAAAAAAAAAAA=="})",
        pack(utm, "WrongKey01234567", 0, cid, "", 99),
        pack(utm, "WrongKey01234567", 1, cid, "", 99),
        pack("no json at all", kDevKey, 0, cid, "", 99),  // opens, but is no command
    };
    for (const auto &j : junk) {
        EXPECT_EQ(process(j, SOCKET_CONNECT_TYPE_UDP, &evil), -1) << j;
        EXPECT_TRUE(unmoved()) << j;
    }
    // The device itself, moved to a new port, is followed.
    Fd dev_in(udp_bound("127.0.0.2", dev_port));
    const sockaddr_in moved = addr("127.0.0.2", 40011);
    // A packet that opens under the device key, sent from a new port, is answered and moves the
    // record to that port and to msgId 6.
    EXPECT_EQ(process(pack(utm, kDevKey, 0, cid, "", 6), SOCKET_CONNECT_TYPE_UDP, &moved), 0);
    Answer a;
    ASSERT_TRUE(open_answer(recv_from(dev_in.fd).first, kDevKey, a));
    EXPECT_EQ(a.inner_t(), "resUtm");
    std::lock_guard lk(dev->mtx);
    EXPECT_EQ(dev->msgId, 6u);
    EXPECT_EQ(dev->dev_socket.ip_addr.sin_port, moved.sin_port);
}

TEST_F(CloudTest, AnswersToCloudTcpPacketsGoBackOnTheCloudLink) {
    // A listening socket on loopback plays the cloud: socket_connect_start connects to it, and the
    // accepted Fd is the cloud's end of the link.
    Fd server(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in any = addr("127.0.0.1", 0);
    ASSERT_EQ(bind(server.fd, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(listen(server.fd, 1), 0);
    ASSERT_EQ(socket_connect_start("127.0.0.1", ntohs(local_addr(server.fd).sin_port)), 0);
    Fd cloud(accept(server.fd, nullptr, nullptr));
    ASSERT_GE(cloud.fd, 0);

    // A listed device that last spoke over UDP, and one the cloud binds now.
    auto dev = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
    {
        std::lock_guard lk(dev->mtx);
        dev->dev_socket.type = SOCKET_CONNECT_TYPE_UDP;
        dev->dev_socket.ip_addr = addr("127.0.0.2", 40020);
    }
    const std::string ubind = R"({"t":"UBind","mac":"c1c2c3c4c5c6","mid":"60001","devkey":")" +
                              std::string(kDevKey) + R"("})";
    struct Case {
        std::string packet, key, answer_t;
    } cases[] = {
        {pack(R"({"t":"Utm"})", kDevKey, 0, kDevMac), kDevKey, "resUtm"},
        {pack(ubind, kDefaultKey, 1, "c1c2c3c4c5c6"), kDevKey, "UBindok"},
    };
    for (const auto &c : cases) {
        // Packets on the cloud link are newline-terminated lines.
        const std::string line = c.packet + "\n";
        ASSERT_EQ(send(cloud.fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
        // socket_connect_read fills r from the link that has data, here the cloud TCP link, and
        // describes that link in sock.
        std::vector<char> buf(TAVO_SOCKET_BUF_SIZE);
        dev_socket_t sock{};
        request_type_t r{};
        r.data = buf.data();
        r.size = uint32_t(buf.size());
        r.sockinfo = &sock;
        ASSERT_EQ(socket_connect_read(&r), 0);
        ASSERT_EQ(sock.type, SOCKET_CONNECT_TYPE_TCP);
        // No ctx, as a TCP packet carries none.
        r.ctx = nullptr;
        EXPECT_EQ(cd::request_process(&r), 0) << c.answer_t << "\n" << log.text();

        std::string got;
        char ch;
        // Reads one byte at a time up to a newline and stops on a 2 s gap, so only this answer is
        // taken.
        pollfd pf{cloud.fd, POLLIN, 0};
        while (got.empty() || got.back() != '\n') {
            if (poll(&pf, 1, 2000) != 1 || recv(cloud.fd, &ch, 1, 0) != 1) break;
            got += ch;
        }
        ASSERT_FALSE(got.empty()) << c.answer_t << "\n" << log.text();
        // Drops the line's newline before parsing.
        got.pop_back();
        Answer a;
        ASSERT_TRUE(open_answer(got, c.key, a)) << got;
        EXPECT_EQ(a.inner_t(), c.answer_t);
    }
    // Both records now point at the cloud TCP socket, so later answers to them go back over that
    // link.
    for (const char *mac : {kDevMac, "c1c2c3c4c5c6"}) {
        auto rec = product_get_subdev_form_host(mac);
        ASSERT_TRUE(rec) << mac;
        std::lock_guard lk(rec->mtx);
        EXPECT_EQ(rec->dev_socket.type, SOCKET_CONNECT_TYPE_TCP) << mac;
        EXPECT_TRUE(tavo_socket_is_cloud(&rec->dev_socket)) << mac;
    }
}

TEST_F(CloudTest, LargeUdpAnswersGoOnlyWhereABoundDeviceSpokeFrom) {
    // Enough power gateways for a "connect" answer of several kilobytes.
    for (int i = 0; i < 150; ++i) {
        char mac[13];
        // %04x of i gives four hex digits, so each MAC has 12 characters.
        std::snprintf(mac, sizeof mac, "b0b1b2b3%04x", i);
        add_device(mac, DEV_TYPE_PWRGATEWAY, kDevKey);
    }
    const std::string connect = R"({"t":"connect","onlineSub":[],"offlineSub":[]})";
    // The app binds (the binding answer goes wherever it asks) and then asks for the list.
    ASSERT_EQ(from_app(pack(R"({"t":"UBind","mac":"miniApp","devCnt":1})", kDefaultKey, 1,
                            TAVO_APP_MAC, "", 1)),
              0);
    Answer bound;
    ASSERT_TRUE(open_answer(recv_from(app.fd).first, kDefaultKey, bound));
    EXPECT_EQ(bound.inner_t(), "UBindok");
    // connect under the home key, from the app's recorded address, is answered with the full list.
    const std::string request = pack(connect, kHomeKey, 0, TAVO_APP_MAC, "", 2);
    ASSERT_EQ(from_app(request), 0);
    const std::string big = recv_from(app.fd).first;
    // The answer must be more than three times the size of the request.
    ASSERT_GT(big.size(), 3 * request.size());
    Answer a;
    // The list answer comes under the default key here.
    ASSERT_TRUE(open_answer(big, kDefaultKey, a));
    EXPECT_EQ(a.inner_t(), "connect");

    // The same request with a forged source, naming the app or nobody, reflects nothing.
    Fd victim(udp_bound("127.0.0.3", 0));
    Fd victim_dev(udp_bound("127.0.0.3", dev_port));
    const sockaddr_in forged = local_addr(victim.fd);
    // (under the default key the list is not given to anyone)
    struct Forged {
        const char *cid, *key;
        int i;
        const char *line;
    } forgeries[] = {
        {TAVO_APP_MAC, kHomeKey, 0, "-byte request withheld: 127.0.0.3:"},
        {TAVO_APP_MAC, kDefaultKey, 1, "'connect' from a peer under the default key"},
        {"f0f1f2f3f4f5", kDefaultKey, 1, "'connect' from a peer under the default key"},
    };
    for (const auto &f : forgeries) {
        log.clear();
        EXPECT_EQ(
            process(pack(connect, f.key, f.i, f.cid, "", 3), SOCKET_CONNECT_TYPE_UDP, &forged), -1)
            << f.cid;
        EXPECT_TRUE(warned(f.line)) << log.text();
    }
    EXPECT_EQ(recv_from(victim.fd, 200).first, "");
    EXPECT_EQ(recv_from(victim_dev.fd, 200).first, "");

    // The binding answer and small answers still go to whoever asks.
    const std::string ubind = R"({"t":"UBind","mac":"f0f1f2f3f4f5","mid":"60001","devkey":")" +
                              std::string(kDevKey) + R"("})";
    const std::string hb = R"({"t":"hb","cid":"f0f1f2f3f4f5"})";
    struct Small {
        std::string packet, key, t;
    } smalls[] = {{pack(ubind, kDefaultKey, 1, "f0f1f2f3f4f5"), kDevKey, "UBindok"},
                  {pack(hb, kDefaultKey, 1, "f0f1f2f3f4f5"), kDefaultKey, "hbok"}};
    for (const auto &c : smalls) {
        EXPECT_EQ(process(c.packet, SOCKET_CONNECT_TYPE_UDP, &forged), 0) << c.t;
        Answer small;
        ASSERT_TRUE(open_answer(recv_from(victim_dev.fd).first, c.key, small)) << c.t;
        EXPECT_EQ(small.inner_t(), c.t);
    }
}

// The BLE sender is captured like MQTT: each answer is appended to sent.
TEST_F(CloudTest, BlePacketsUseTheFixedHostRecord) {
    std::vector<std::string> sent;
    tavo_socket_ble_sender_set([&](const char *d, size_t n, const dev_socket_t &) {
        sent.emplace_back(d, n);
        return 0;
    });
    const std::string wire = *tavo_aes_encrypt_str(kDefaultKey, R"({"t":"bind"})");
    log.clear();
    // Without pIn the BLE packet is incomplete and is refused.
    EXPECT_EQ(
        process(R"({"t":"pack","i":1,"uid":0,"pack":")" + wire + "\"}", SOCKET_CONNECT_TYPE_BLE),
        -1);
    EXPECT_TRUE(warned("pack packet have not complete!"));  // "pIn" is required over BLE
    // With pIn the packet runs on the fixed host record, and bind is answered with blekey.
    ASSERT_EQ(process(R"({"t":"pack","i":1,"uid":0,"pIn":1,"pack":")" + wire + "\"}",
                      SOCKET_CONNECT_TYPE_BLE),
              0);
    ASSERT_EQ(sent.size(), 1u);
    Answer a;
    ASSERT_TRUE(open_answer(sent[0], kDefaultKey, a));
    EXPECT_EQ(a.inner_t(), "blekey");
    // BLE answers carry pIn and uid, and no cid or msgId.
    EXPECT_EQ(a.num("pIn"), 1);
    EXPECT_EQ(a.num("uid"), 0);
    EXPECT_FALSE(a.has("cid"));
    EXPECT_FALSE(a.has("msgId"));
}

// The sender's record is found again quickly, but only while the list still holds it.
TEST_F(CloudTest, RecordFindFollowsTheListNotItsLastAnswer) {
    // The same pointer both times: the second lookup must return the record the first one found.
    auto a = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
    EXPECT_EQ(tavo_socket_record_find(kDevMac), a);
    EXPECT_EQ(tavo_socket_record_find(kDevMac), a);
    // Once the record is deleted, the lookup returns null rather than the earlier pointer.
    ASSERT_EQ(product_delete_subdev_form_host(kDevMac), 0);
    EXPECT_EQ(tavo_socket_record_find(kDevMac), nullptr);
    auto b = add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
    EXPECT_EQ(tavo_socket_record_find(kDevMac), b);
    // A 12-character MAC finds a suffixed record until its exact one is listed.
    auto suffixed = add_device("0a0b0c0d0e0f01", DEV_TYPE_LUMASET, kDevKey);
    EXPECT_EQ(tavo_socket_record_find("0a0b0c0d0e0f"), suffixed);
    // Once a record with exactly that MAC is listed, the lookup prefers it, on this call and the
    // next.
    auto exact = add_device("0a0b0c0d0e0f", DEV_TYPE_UDP, kDevKey);
    EXPECT_EQ(tavo_socket_record_find("0a0b0c0d0e0f"), exact);
    EXPECT_EQ(tavo_socket_record_find("0a0b0c0d0e0f"), exact);
    // Resetting the list makes every lookup return null.
    product_devlist_reset();
    EXPECT_EQ(tavo_socket_record_find("0a0b0c0d0e0f"), nullptr);
}

// The answer envelope is printed directly; it must come out as cJSON would print it.
TEST(CloudEnvelope, AnswerEnvelopeIsPrintedByteForByteAsCJsonPrintsIt) {
    // Control characters 1 to 31, all of which JSON requires to be escaped.
    std::string controls;
    for (int c = 1; c < 32; ++c) controls += char(c);
    const std::string texts[] = {
        "",
        "001AB60400000007",
        R"(quo"te)",
        R"(back\slash\)",
        "sl/ash",
        controls,
        "del\x7f",
        "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x92\xa1",
        "bad \xff\xfe\xc3 utf-8",
        std::string("cut\0hidden", 10),
        R"({"t":"x"}\u0041)",
    };
    // Ids 0, 1, 2^31-1, 2^31 and 2^32-1 cross the signed 32-bit boundary, so msgId must print as
    // the unsigned value cJSON prints for the same double.
    const uint32_t ids[] = {0, 1, 2147483647u, 2147483648u, 4294967295u};
    cjson_holder extras_obj(cJSON_Parse(R"({"sceneId":[1,2],"n":"a\"b"})"));
    cjson_holder extras_text(cJSON_CreateString("e\nxtra\x01"));
    // Extras rotate over none, an object holding an array and an escaped quote, and a string
    // holding a newline and a control byte.
    const cJSON *extras[] = {nullptr, extras_obj.get(), extras_text.get()};
    int n = 0;
    for (const std::string &text : texts) {
        // 11 texts times 5 ids give 55 cases, numbered by n.
        for (size_t k = 0; k < std::size(ids); ++k, ++n) {
            cd::answer_envelope e;
            // Fields rotate with n so that combinations vary. For n = 3: key 0; ble on, since 3 %
            // 7 == 3; enNet -1, so it is left out; no extras; cid texts[0], tcid texts[4] and pack
            // texts[5].
            e.key = n % 3;
            e.ble = n % 7 == 3;
            e.cid = std::string_view(text);
            e.tcid = std::string_view(texts[(n + 1) % std::size(texts)]);
            e.msgId = ids[k];
            e.pack = std::string_view(texts[(n + 2) % std::size(texts)]);
            e.enNet = n % 3 - 1;
            e.extras = extras[n % 3];

            // The reference envelope, built in the order the printer must follow: t and i; then
            // pIn and uid for BLE, or cid, tcid and msgId otherwise; then pack; then enNet when it
            // is not negative; then extras when present.
            cjson_holder o(cJSON_CreateObject());
            // cJSON takes them as C strings: up to a zero byte
            cJSON_AddStringToObject(o.get(), "t", "pack");
            cJSON_AddNumberToObject(o.get(), "i", e.key);
            if (e.ble) {
                cJSON_AddNumberToObject(o.get(), "pIn", 1);
                cJSON_AddNumberToObject(o.get(), "uid", 0);
            } else {
                cJSON_AddStringToObject(o.get(), "cid", std::string(e.cid).c_str());
                cJSON_AddStringToObject(o.get(), "tcid", std::string(e.tcid).c_str());
                cJSON_AddNumberToObject(o.get(), "msgId", e.msgId);
            }
            cJSON_AddStringToObject(o.get(), "pack", std::string(e.pack).c_str());
            if (e.enNet >= 0) cJSON_AddNumberToObject(o.get(), "enNet", e.enNet);
            if (e.extras) cJSON_AddItemToObject(o.get(), "extras", cJSON_Duplicate(e.extras, 1));
            char *want = cJSON_PrintUnformatted(o.get());
            ASSERT_NE(want, nullptr);
            // Starts non-empty, so the check also shows that the printer replaces the string
            // rather than appending to it.
            std::string got = "stale";
            EXPECT_EQ(cd::answer_envelope_print(e, got), 0);
            EXPECT_EQ(got, want) << "case " << n;
            cJSON_free(want);
        }
    }
}

// ==================================================================== the queue and the task

namespace {

// A plaintext command whose handler notes the order and thread it ran in and may be held.
struct Turns {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, std::thread::id>> ran;
    bool held = true;
    int running = 0, most = 0;
};
Turns *g_turns = nullptr;
// Counts itself in, records n and its thread, wakes waiters, and blocks while held if the request
// has a "hold" field. It reads "n" without checking, so every packet sent to it must carry one.
int turn_handler(cJSON *root, request_data_t *, tavo_subdev_list *) {
    Turns &t = *g_turns;
    std::unique_lock lk(t.mu);
    t.most = std::max(t.most, ++t.running);
    t.ran.emplace_back(cJSON_GetObjectItemCaseSensitive(root, "n")->valueint,
                       std::this_thread::get_id());
    t.cv.notify_all();
    if (cJSON_GetObjectItemCaseSensitive(root, "hold")) t.cv.wait(lk, [&] { return !t.held; });
    --t.running;
    return 0;
}

}  // namespace

// The reader runs a packet on its own thread only while the task is idle and nothing is
// queued; otherwise it queues behind, and requests still run one at a time, in order.
TEST_F(CloudTest, ReaderRunsAPacketAtOnceOnlyWhenNothingWaitsBeforeIt) {
    Turns turns;
    g_turns = &turns;
    ASSERT_EQ(request_handle_register("checksub", turn_handler), 0);
    // Starts the request task; the log line shows it is ready before any packet is posted.
    ASSERT_EQ(device_handle_create(), 0);
    ASSERT_TRUE(log.wait_for("request_handle is running"));
    // plaintext, as a process on the appliance sends it
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = SOCKET_CONNECT_TYPE_UDS;
    // Builds {"t":"checksub","n":N}, with ,"hold":1 added when asked.
    auto packet = [](int n, bool hold) {
        return R"({"t":"checksub","n":)" + std::to_string(n) + (hold ? R"(,"hold":1})" : "}");
    };
    // request_run_now gets the text and its parsed tree. It runs the request on the caller's
    // thread when the task is idle and nothing is queued, and otherwise queues it; it returns 0
    // either way.
    auto read_in = [&](int n, bool hold) {  // as the UDP reader hands a packet on
        std::string text = packet(n, hold);
        request_type_t r{};
        r.data_type = DATA_TYPE_NEED_PARSE;
        r.data = text.data();
        r.size = uint32_t(text.size());
        r.sockinfo = &sock;
        return cd::request_run_now(&r, tavo_json_tree(cJSON_Parse(text.c_str())));
    };
    // Posts through the queue, as the links do, so the task thread runs it.
    auto queued = [&](int n, bool hold) {
        std::string text = packet(n, hold);
        return tavo_socket_request_post(text.data(), text.size(), &sock);
    };
    auto ran = [&] {
        std::lock_guard lk(turns.mu);
        return turns.ran;
    };
    const auto me = std::this_thread::get_id();

    // Idle: run at once, on the reader's thread.
    ASSERT_EQ(read_in(1, false), 0);
    // It ran at once: recorded before read_in returned, on this thread.
    ASSERT_EQ(ran().size(), 1u);
    EXPECT_EQ(ran()[0].second, me);

    // The task holds a request: the reader's packet and a later one queue behind it.
    ASSERT_EQ(queued(2, true), 0);
    // The task has taken 2 and is blocked inside it.
    ASSERT_TRUE(testkit::eventually([&] { return ran().size() == 2; }, 5s));
    // 3 returns 0 without running: it queues behind 2, and 4 queues behind 3.
    ASSERT_EQ(read_in(3, false), 0);
    ASSERT_EQ(queued(4, false), 0);
    EXPECT_EQ(ran().size(), 2u);
    {
        std::lock_guard lk(turns.mu);
        turns.held = false;
    }
    turns.cv.notify_all();
    ASSERT_TRUE(testkit::eventually([&] { return ran().size() == 4; }, 5s));
    // Once released, 1 to 4 have run in order, and 3 ran on the task thread.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ran()[i].first, i + 1);
    EXPECT_NE(ran()[2].second, me);  // the task ran it

    // A packet run at once and held: a request queued meanwhile is taken but waits its turn.
    {
        std::lock_guard lk(turns.mu);
        turns.held = true;
    }
    // A separate reader thread runs 5 itself and blocks inside it while held.
    std::thread reader([&] { EXPECT_EQ(read_in(5, true), 0); });
    ASSERT_TRUE(testkit::eventually([&] { return ran().size() == 5; }, 5s));
    EXPECT_EQ(ran()[4].second, reader.get_id());
    tavo_log_level_set(TAVO_LOG_DEBUG);
    ASSERT_EQ(queued(6, false), 0);
    // The task takes 6 off the queue, as the debug line shows, but does not run it while 5 is
    // still running.
    EXPECT_TRUE(log.wait_for(R"(->{"t":"checksub","n":6})"));  // taken off the queue
    tavo_log_level_set(TAVO_LOG_INFO);
    EXPECT_EQ(ran().size(), 5u);
    {
        std::lock_guard lk(turns.mu);
        turns.held = false;
    }
    turns.cv.notify_all();
    reader.join();
    ASSERT_TRUE(testkit::eventually([&] { return ran().size() == 6; }, 5s));
    EXPECT_EQ(ran()[5].first, 6);
    // most counts the handlers inside at once; it never went above 1.
    EXPECT_EQ(turns.most, 1);  // never two at once
    // Cleared so no later handler reaches this stack object.
    g_turns = nullptr;
}

TEST_F(CloudTest, QueueCarriesRequestsToTheTaskAndRefusesTextsTheBufferCannotHold) {
    ASSERT_EQ(request_handle_register("checksub", answer_none), 0);
    // Without the queue nothing is posted.
    EXPECT_EQ(tavo_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr), -1);
    EXPECT_TRUE(warned("tavo_send_packet queue send is fail!"));

    ASSERT_EQ(device_handle_create(), 0);
    // Creation starts a heartbeat timer; a second create then fails.
    EXPECT_TRUE(log.contains("hb_timeout timer is success, id : "));
    EXPECT_EQ(device_handle_create(), -1);

    // The links hand received packets to the queue now: the task takes this one (and refuses
    // it, plaintext from the LAN).
    const std::string plain = R"({"t":"checksub"})";
    dev_socket_t sock{};
    sock.type = SOCKET_CONNECT_TYPE_UDP;
    sock.ip_addr = addr("127.0.0.2", 40005);
    // Plaintext posted from a UDP peer reaches the task, which refuses it. wait_for is needed
    // because the refusal happens on the task thread.
    ASSERT_EQ(tavo_socket_request_post(plain.data(), plain.size(), &sock), 0);
    EXPECT_TRUE(log.wait_for("'checksub' from a plaintext peer is not accepted"));

    // A text exactly TAVO_REQUEST_BUF_SIZE long is refused, with 20480 and 20479 named in the
    // warning; one byte less is accepted.
    std::string text(TAVO_REQUEST_BUF_SIZE, ' ');
    request_type_t r{};
    r.data = text.data();
    r.sockinfo = &sock;
    r.size = uint32_t(TAVO_REQUEST_BUF_SIZE);
    EXPECT_EQ(tavo_request_queue_send(&r), -1);
    EXPECT_TRUE(warned("request text of 20480 bytes refused, the request buffer holds 20479"));
    // The longest text that fits reaches the task (and is then found to be no JSON).
    r.size = uint32_t(TAVO_REQUEST_BUF_SIZE - 1);
    EXPECT_EQ(tavo_request_queue_send(&r), 0);
    EXPECT_TRUE(log.wait_for("Root receive, data_type: 1, conn_type: 2, size: 20479"));
    // The spaces reach the task and fail as not JSON.
    EXPECT_TRUE(log.wait_for("pack packet is err!"));

    // An MQTT target text is taken over even when the request is refused.
    sock.type = SOCKET_CONNECT_TYPE_MQTT;
    // The same oversized request, now over MQTT with a heap target in ctx that the test does not
    // free.
    r.ctx = new std::string(kDevMac);
    r.size = uint32_t(TAVO_REQUEST_BUF_SIZE);
    EXPECT_EQ(tavo_request_queue_send(&r), -1);
    // A null request returns -2, distinct from the -1 of a refused one.
    EXPECT_EQ(tavo_request_queue_send(nullptr), -2);
}

// ==================================================================== who may send what

namespace {

std::vector<std::string> g_ran;
// Records the t of each run. The trust test registers it for every command, so a single entry
// holding the row's t means the command was obeyed.
int probe(cJSON *root, request_data_t *, tavo_subdev_list *) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(root, "t");
    g_ran.emplace_back(cJSON_IsString(t) ? t->valuestring : "?");
    return 0;
}

// Senders, in the column order of the table below.
enum Sender {
    kPlainLan,
    kDefaultLan,
    kDevice,
    kController,
    kApp,
    kCloud,
    kCloudPlain,
    kLocal,
    kBle
};
// Must equal the number of enumerators and the length of every want string.
constexpr int kSenders = 9;

// "x" obeyed, "." refused, per sender: plaintext over UDP, default key from an unbound LAN peer,
// a bound appliance, a bound central controller and the bound app under their own keys, the
// cloud broker encrypted and in plaintext, the event bus, the phone over BLE.
struct TrustRow {
    const char *t;
    const char *want;  // P D V K A C Q L E
};
// Example row: UBind ".xxxxx..." is refused as plaintext from the LAN, obeyed in columns 1 to 5,
// and refused from cloud plaintext, the local bus and BLE.
constexpr TrustRow kTrust[] = {
    {"UBind", ".xxxxx..."},
    {"status", "..xxxx..."},
    {"binStatus", ".xxx...x."},
    {"dat", ".xxx...x."},
    {"connect", "..xxx..x."},
    {"cmd", "..xxxx.x."},
    {"jsonCmd", "..xxxx.x."},
    {"hb", ".xxxx...."},
    {"Utm", "..xxxx..."},
    {"ret", "..xxxx..."},
    {"res", "..xxxx..."},
    {"upgrade", "....xx..."},
    {"jsonStatus", "..xxxx..."},
    {"configStatus", "....x...."},
    {"AddTiming", "..xxxx.x."},
    {"DeleteTiming", "..xxxx.x."},
    {"UpdateTiming", "..xxxx.x."},
    {"upRoomInfo", ".....x..."},
    {"checksub", "..xxxx.x."},
    {"devListPush", "....x...."},
    {"roomListPush", "....x...."},
    {"DevOnlineRes", "....x...."},
    {"DevOnlineDone", "....x...."},
    {"CheckResRes", "....x...."},
    {"CheckResDone", "....x...."},
    {"binSubStatus", ".xxx....."},
    {"binSubEvent", ".xxx....."},
    {"syncPersistent", "....x...."},
    {"devListPushRes", "....x...."},
    {"485Configure", "....x...."},
    {"sceneSinglepush", "....x...."},
    {"switchBindPush", "..xxxx.x."},
    {"CheckSceneExe", "....x...."},
    {"updownFlag", "....x...."},
    {"getLoginInfo", "..xxxx..."},
    {"subDev", "..xxxx..."},
    {"statusCheckRes", "..xx....."},
    {"bind", "........x"},
    {"subBDev", "........x"},
    {"GnetDev", "........x"},
    {"bleCheck", "........x"},
    {"homeBind", "........x"},
};

}  // namespace

TEST_F(CloudTest, TrustTableEachCommandRunsOnlyForTheSendersThatMaySendIt) {
    // Every command in the table runs probe instead of its real handler.
    for (const auto &row : kTrust) ASSERT_EQ(request_handle_register(row.t, probe), 0) << row.t;
    // Listing these three records makes kDevice, kController and kApp bound senders with their own
    // keys.
    add_device(kDevMac, DEV_TYPE_UDP, kDevKey);
    add_device("c0c1c2c3c4c5", DEV_TYPE_CENTCTRL, "CtrlKey012345678");
    add_device("miniApp", DEV_TYPE_MINIPRO, kHomeKey);
    // Set for each row before sending; send_as captures it by reference.
    sockaddr_in lan{};

    auto send_as = [&](Sender s, const std::string &cmd) {
        dev_socket_t sock{};
        sock.fd = -1;
        void *ctx = nullptr;
        std::string text;
        switch (s) {
            case kPlainLan:
                text = cmd;
                break;
            case kDefaultLan:
                text = pack(cmd, kDefaultKey, 1, "a0a0a0a0a0a0");
                break;
            case kDevice:
                text = pack(cmd, kDevKey, 0, kDevMac);
                break;
            case kController:
                text = pack(cmd, "CtrlKey012345678", 0, "c0c1c2c3c4c5");
                break;
            case kApp:
                text = pack(cmd, kHomeKey, 0, "miniApp");
                break;
            // The cloud case builds its encrypted text and falls through to share the MQTT socket,
            // topic and target with kCloudPlain; the empty check keeps the text already built.
            case kCloud:
                text = R"({"t":"pack","i":0,"cid":"cloud","tcid":"","pack":")" +
                       *tavo_aes_encrypt_str(kHomeKey, cmd) + "\"}";
                [[fallthrough]];
            case kCloudPlain:
                if (text.empty()) text = cmd;
                sock.type = SOCKET_CONNECT_TYPE_MQTT;
                std::snprintf(sock.topic, sizeof sock.topic, "request/%s", kHomeMac);
                // The target is the host itself, handed over with the request.
                ctx = new std::string(kHomeMac);
                break;
            case kLocal:
                text = cmd;
                sock.type = SOCKET_CONNECT_TYPE_UDS;
                break;
            case kBle:
                text = R"({"t":"pack","i":1,"uid":0,"pIn":1,"pack":")" +
                       *tavo_aes_encrypt_str(kDefaultKey, cmd) + "\"}";
                sock.type = SOCKET_CONNECT_TYPE_BLE;
                break;
        }
        // The first five senders are UDP peers at this row's address.
        if (s <= kApp) {
            sock.type = SOCKET_CONNECT_TYPE_UDP;
            sock.ip_addr = lan;
        }
        request_type_t r{};
        r.data_type = DATA_TYPE_NEED_PARSE;
        r.data = text.data();
        r.size = uint32_t(text.size());
        r.sockinfo = &sock;
        r.ctx = ctx;
        return cd::request_process(&r);
    };

    int row_no = 0;
    for (const auto &row : kTrust) {
        // a LAN address of its own per row: the log counts lines per peer
        lan = addr(("127.0.1." + std::to_string(++row_no)).c_str(), 40004);
        const std::string cmd =
            std::string(R"({"t":")") + row.t + R"(","mac":")" + kHomeMac + "\"}";
        for (int s = 0; s < kSenders; ++s) {
            g_ran.clear();
            log.clear();
            send_as(Sender(s), cmd);
            // Obeyed only when the probe ran exactly once, for this command.
            const bool obeyed = g_ran.size() == 1 && g_ran[0] == row.t;
            EXPECT_EQ(obeyed, row.want[s] == 'x') << row.t << " from sender column " << s;
            // Plaintext from the LAN is refused with a W line (checked for the commands that
            // reached appliances, schedules and the room table that way; the log bounds how many
            // lines one call site writes).
            const std::string t = row.t;
            if (s == kPlainLan && (t == "jsonCmd" || t == "AddTiming" || t == "upRoomInfo")) {
                EXPECT_TRUE(
                    warned(std::string("'") + row.t + "' from a plaintext peer is not accepted"))
                    << row.t;
            }
        }
    }
}
