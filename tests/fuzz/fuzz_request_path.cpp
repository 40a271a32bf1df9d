// The host's request path: one packet through the envelope rules, record and key choice,
// decryption, the command table and the answer, on the caller's thread with fresh host state
// for every input. Answers never leave the process: the UDP, broadcast and cloud TCP sockets are
// never opened, TCP requests carry no descriptor, and MQTT, BLE and UDS answers go to senders
// that only look at the text.
//
// Input: byte 0 chooses the mode, byte 1 the transport and MQTT target, the rest is the text.
//   mode 0: the text is the raw packet
//   mode 1: the text is a command, wrapped here in a "pack" envelope under the default key
//   mode 2: the same under the sender's own key (a bound record; the home key over MQTT, the
//           random key over BLE)
//   mode 3: the text names a send builder (a send-only request)
// Seeds use printable bytes: "1" + "0" + {"t":"hb"} is an hb under the default key over UDP.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "command/tavo_handle.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "device/tavo_devlist.h"
#include "core/tavo_aes.h"
#include "link/tavo_cloud.h"
#include "link/tavo_socket.h"

namespace cd = tavo::cloud_detail;

namespace {

constexpr const char *kHomeMac = "001AB60400000007";
constexpr const char *kHomeKey = "HomeKey012345678";
constexpr const char *kDefaultKey = "q7T2mV#9k4P!zR6w";
constexpr const char *kDevMac = "a1b2c3d4e5f6";
constexpr const char *kDevKey = "DevKey0123456789";

std::string g_root;

void sandbox_remove() {
    if (!g_root.empty()) std::filesystem::remove_all(g_root);
}

void sandbox_make() {
    char tmpl[] = "/tmp/fuzz_request_path.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_root = tmpl;
    std::string cmd = std::string("'") + TAVO_SOURCE_DIR + "/tools/sandbox/make-sandbox' '" +
                      g_root + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) abort();
    std::atexit(sandbox_remove);
    setenv("TAVO_ROOT", g_root.c_str(), 1);
    setenv("TAVO_TEST_FAST_SLEEP", "1", 1);
    tavo_platform_init();
}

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

// Where an answer would have gone: checked for being a terminated, sized text, then dropped.
int answer_seen(const char *data, size_t size) {
    if (!data) abort();
    volatile char last = size ? data[size - 1] : 0;
    (void)last;
    return 0;
}

// The state commands change, set again before every input. The identity record is set once:
// setting it asks the system for the wired MAC, a shell command per input.
void host_reset() {
    product_set_mac_str(kHomeMac);
    product_set_home_key(kHomeKey);
    product_set_net_status(0);
    product_devlist_reset();
    tavo_subdev_fields f;
    std::snprintf(f.mac, sizeof f.mac, "%s", kDevMac);
    std::snprintf(f.mid, sizeof f.mid, "%s", "60001");
    std::snprintf(f.key, sizeof f.key, "%s", kDevKey);
    f.dev_type = DEV_TYPE_UDP;
    f.online = 1;
    product_add_subdev_to_host(&f);
}

// Byte 1: '0'..'7' pick the transport with no MQTT target, '8'..'?' the same with the host as
// the target, '@'..'G' with the bound device.
constexpr connect_type_t kTransports[] = {
    SOCKET_CONNECT_TYPE_UDP,       SOCKET_CONNECT_TYPE_TCP,       SOCKET_CONNECT_TYPE_MQTT,
    SOCKET_CONNECT_TYPE_BLE,       SOCKET_CONNECT_TYPE_BROADCAST, SOCKET_CONNECT_TYPE_UDS,
    SOCKET_CONNECT_TYPE_MULTICAST, SOCKET_CONNECT_TYPE_HTTP,
};
constexpr size_t kTransportCount = sizeof kTransports / sizeof kTransports[0];

// The command wrapped in a "pack" envelope as a peer of `type` would send it.
std::string wrap(std::string_view command, connect_type_t type, bool own_key) {
    std::string key;
    aes_key_t i = AES_KEY_TYPE_DEFAULT;
    if (own_key) {
        i = AES_KEY_TYPE_RANDOM;
        if (type == SOCKET_CONNECT_TYPE_MQTT)
            key = kHomeKey;
        else if (type == SOCKET_CONNECT_TYPE_BLE)
            key = product_get_random_key();
        else
            key = kDevKey;
    } else {
        key = kDefaultKey;
    }
    auto wire = tavo_aes_encrypt_str(key, command);
    if (!wire) return std::string(command);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> o(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(o.get(), "t", "pack");
    cJSON_AddNumberToObject(o.get(), "i", int(i));
    if (type == SOCKET_CONNECT_TYPE_BLE) {
        cJSON_AddNumberToObject(o.get(), "pIn", 1);
        cJSON_AddNumberToObject(o.get(), "uid", 0);
    } else {
        cJSON_AddStringToObject(o.get(), "cid", kDevMac);
        cJSON_AddStringToObject(o.get(), "tcid", kHomeMac);
        cJSON_AddNumberToObject(o.get(), "msgId", 7);
    }
    cJSON_AddStringToObject(o.get(), "pack", wire->c_str());
    char *p = cJSON_PrintUnformatted(o.get());
    std::string out = p ? p : "";
    cJSON_free(p);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // TAVO_FUZZ_LOG=1 keeps the log, to see where a seed goes.
    if (!std::getenv("TAVO_FUZZ_LOG")) {
        tavo_log_level_set(TAVO_LOG_NONE);
        set_LOGLEVEL(0);
        tavo_log_set_sink([](std::string_view) {});
    } else {
        tavo_log_level_set(TAVO_LOG_DEBUG);
    }
    sandbox_make();
    if (tavo_flash_init() != 0) abort();
    tavo_dev_info_t info = startup_record();
    if (product_set_info(&info) != 0) abort();
    product_set_random_key();
    if (tavo_mid_config_init() != 0) abort();
    tavo_socket_mqtt_sender_set([](const char *topic, const char *d, size_t n, int, int) {
        if (!topic) abort();
        return answer_seen(d, n);
    });
    tavo_socket_ble_sender_set(
        [](const char *d, size_t n, const dev_socket_t &) { return answer_seen(d, n); });
    tavo_socket_uds_sender_set(
        [](const char *d, size_t n, const dev_socket_t &) { return answer_seen(d, n); });
    // Requests the commands post for later go nowhere: there is no queue.
    tavo_socket_request_sender_set([](request_type_t *) { return -1; });
    tavo_request_dispatcher_set({request_handle_parsed, request_handle});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int mode = data[0] % 4;
    const connect_type_t type = kTransports[data[1] % kTransportCount];
    const int target = (data[1] / kTransportCount) % 3;  // MQTT: none, the host, the device
    std::string_view body(reinterpret_cast<const char *>(data + 2), size - 2);

    host_reset();

    std::string text;
    if (mode == 1 || mode == 2) {
        // The command as a peer would encrypt it: a terminated text.
        text = wrap(std::string(body.substr(0, body.find('\0'))), type, mode == 2);
    } else {
        text.assign(body);
    }

    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = type;
    sock.ip_addr.sin_family = AF_INET;
    sock.ip_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sock.ip_addr.sin_port = htons(9);
    request_type_t r{};
    r.data_type = mode == 3 ? DATA_TYPE_ONLY_SEND : DATA_TYPE_NEED_PARSE;
    r.data = text.data();
    r.size = uint32_t(text.size());
    r.sockinfo = &sock;
    int ble_value = target == 1 ? 2 : 3;
    if (type == SOCKET_CONNECT_TYPE_MQTT && r.data_type == DATA_TYPE_NEED_PARSE && target != 0)
        r.ctx = new std::string(target == 1 ? kHomeMac : kDevMac);  // taken over by the call
    else if (mode == 3 && type != SOCKET_CONNECT_TYPE_BLE && target == 1)
        r.ctx = product_get_subdev_form_host(kDevMac).get();  // a listed record, held by the call
    else if (mode == 3 && type == SOCKET_CONNECT_TYPE_BLE && target != 0)
        r.ctx = &ble_value;  // the "bleinfo" Wi-Fi result, copied by the call
    cd::request_process(&r);
    return 0;
}
