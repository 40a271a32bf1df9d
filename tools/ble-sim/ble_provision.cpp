/*
 * Drives the phone's side of a provisioning run against the simulated controller and phone.
 * Session::open waits for advertising, checks it, connects, finds the command, notification and
 * hardware characteristics, and switches notifications on. ble_provision_run then pairs each send
 * with an expect: bind under key type 1 to learn the host key, then GnetDev under that key
 * followed by GnetOK and bleinfo, then homeBind and homeBindOk. While expect is waiting for
 * answers, it also plays the access point in a sandbox root. Every failure goes through fail,
 * which stores the reason in failure and says it.
 */
#include "ble_provision.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "sim_cp.h"

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using clock_type = std::chrono::steady_clock;
// ble_provision_run compares failure with this exact text to return 2 instead of 1.
constexpr const char *kNoAdvertising = "the host did not advertise";

// Gives an empty string when cJSON cannot print the tree.
std::string printed(const cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

// Gives "" when the member is missing or is not a string.
std::string text_of(const cJSON *j, const char *name) {
    const char *v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, name));
    return v ? v : "";
}

// Reads the whole file; a file that cannot be opened reads as "".
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps references to the controller, phone, options and say, so all four must outlive it;
// ble_provision_run builds it on its own stack.
class Session {
  public:
    Session(ble_sim_controller &c, ble_sim_phone &p, const ble_provision_options &o,
            const std::function<void(const std::string &)> &say)
        : ctl_(c), phone_(p), o_(o), say_(say) {}

    // Empty until ble_provision_run stores the key from "blekey"; send and expect use it for key
    // type 0.
    std::string host_key;
    std::string failure;

    bool open() {
        // The handles are cleared first so that reopening after a drop finds them afresh.
        // Advertising is polled every 50 ms until timeout_ms runs out.
        command_ = cccd_ = hardware_ = 0;
        auto end = clock_type::now() + std::chrono::milliseconds(o_.timeout_ms);
        while (!ctl_.advertising() && clock_type::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ctl_.advertising()) return fail(kNoAdvertising);
        std::string bad = phone_.check_advertising(ctl_.random_address(), o_.company);
        if (!bad.empty()) return fail("advertisement: " + bad);
        say_("advertising seen, connecting");
        if (!phone_.connect() || !phone_.exchange_mtu(o_.mtu)) return fail("no connection");
        for (const auto &s : phone_.discover())
            for (const auto &c : s.chars) {
                // The handles come from the characteristics with UUID bytes 03 FD and 06 FD (value
                // handles) and 04 FD (its CCCD). A handle of zero means not found.
                if (c.uuid == sim_bytes{0x03, 0xFD}) command_ = c.value;
                if (c.uuid == sim_bytes{0x04, 0xFD}) cccd_ = c.cccd;
                if (c.uuid == sim_bytes{0x06, 0xFD}) hardware_ = c.value;
            }
        if (!command_ || !cccd_ || !hardware_) return fail("configuration service not found");
        // Writing 01 00 to the CCCD turns notifications on; the answers arrive only as
        // notifications.
        if (!phone_.write(cccd_, {0x01, 0x00})) return fail("notifications not switched on");
        // The hardware id only goes into the log line; a failed read does not fail open.
        auto id = phone_.read_long(hardware_);
        say_("connected, MTU " + std::to_string(phone_.mtu()) + ", hardware id \"" +
             (id ? std::string(id->begin(), id->end()) : "") + "\"");
        return true;
    }

    // Sends `command` in a BLE envelope under key type `i`: one write per MTU - 3 bytes, as CP
    // packets when the envelope is long.
    bool send(const std::string &command, int i) {
        // Key type 1 uses the fixed default key; any other type uses the host key.
        const std::string &key = i == 1 ? o_.default_key : host_key;
        auto wire = simcp::encrypt(key, command);
        if (!wire) return fail("cannot encrypt " + command);
        json_ptr env(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddStringToObject(env.get(), "t", "pack");
        cJSON_AddNumberToObject(env.get(), "i", i);
        cJSON_AddNumberToObject(env.get(), "uid", 1);
        cJSON_AddNumberToObject(env.get(), "pIn", 1);
        cJSON_AddStringToObject(env.get(), "pack", wire->c_str());
        std::string text = printed(env.get());
        std::vector<std::string> texts = simcp::split(text);
        say_("-> " + command +
             (texts.size() > 1 ? " (" + std::to_string(texts.size()) + " CP packets)"
                               : std::string()));
        // Each ATT write spends 3 bytes on the opcode and handle. With MTU 247 a 600-byte text
        // goes out in writes of 244, 244 and 112 bytes. The phone's MTU is at least 23, so each
        // part is at least 20 bytes, and each split text is chunked on its own.
        const size_t part = size_t(phone_.mtu() - 3);
        for (const auto &t : texts)
            for (size_t off = 0; off < t.size(); off += part) {
                std::string p = t.substr(off, part);
                if (!phone_.write(command_, sim_bytes(p.begin(), p.end())))
                    return fail("write refused");
            }
        return true;
    }

    // The next answer whose "t" is `t`, decrypted; other answers are shown and skipped.
    std::optional<std::string> expect(const std::string &t, json_ptr *out) {
        // The deadline runs per expect call, not for the whole run.
        auto end = clock_type::now() + std::chrono::milliseconds(o_.timeout_ms);
        while (clock_type::now() < end) {
            auto text = phone_.wait_text(200);
            const auto faults = phone_.text_faults();
            // faults_seen_ counts the phone's text faults already said, so each one is reported
            // once.
            for (; faults_seen_ < faults.size(); ++faults_seen_)
                say_("<- fault: " + faults[faults_seen_]);
            if (!text) {
                // With no text for 200 ms, the sandbox access point gets a chance to act before
                // the next wait.
                access_point();
                continue;
            }
            const std::string &packet = *text;
            json_ptr env(cJSON_Parse(packet.c_str()), cJSON_Delete);
            const cJSON *i = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
            // The answer's own "i" picks the key, 1 for the default key and anything else for the
            // host key. An answer that doesn't parse, decrypt or parse again as JSON is shown and
            // skipped.
            std::string key = cJSON_IsNumber(i) && i->valueint == 1 ? o_.default_key : host_key;
            auto plain = simcp::decrypt(key, text_of(env.get(), "pack"));
            json_ptr cmd(plain ? cJSON_Parse(plain->c_str()) : nullptr, cJSON_Delete);
            if (!cmd) {
                say_("<- undecryptable answer " + packet);
                continue;
            }
            say_("<- " + printed(cmd.get()));
            if (text_of(cmd.get(), "t") == t) {
                *out = std::move(cmd);
                return t;
            }
        }
        // On timeout the failure is recorded and nullopt is returned.
        fail("no \"" + t + "\" answer");
        return std::nullopt;
    }

    // Plays the access point of a sandbox: the network the host enabled is joined.
    void access_point() {
        // This acts once per Session. joined_ is not cleared by open, so a reconnect does not
        // write the status again.
        if (o_.root.empty() || joined_) return;
        if (read_file(o_.root + "/var/calls.log").find("wpa_cli -i wlan0 enable_network") ==
            std::string::npos)
            return;
        // The written status carries the configured ssid and wpa_state=COMPLETED, which the host
        // reads as a finished join.
        std::ofstream(o_.root + "/var/wpa_status")
            << "bssid=02:00:00:00:00:01\nfreq=2437\nssid=" << o_.ssid
            << "\nid=0\nmode=station\nkey_mgmt=WPA2-PSK\nwpa_state=COMPLETED\n";
        joined_ = true;
        say_("access point: the host joined \"" + o_.ssid + "\"");
    }

    // Returns false so callers can write "return fail(...)".
    bool fail(const std::string &why) {
        failure = why;
        say_("failed: " + why);
        return false;
    }

  private:
    ble_sim_controller &ctl_;
    ble_sim_phone &phone_;
    const ble_provision_options &o_;
    const std::function<void(const std::string &)> &say_;
    uint16_t command_ = 0, cccd_ = 0, hardware_ = 0;
    size_t faults_seen_ = 0;
    bool joined_ = false;
};

}  // namespace

int ble_provision_run(ble_sim_controller &ctl, ble_sim_phone &phone, const ble_provision_options &o,
                      ble_provision_result *result,
                      const std::function<void(const std::string &)> &say) {
    Session s(ctl, phone, o, say);
    // The same holder receives each answer in turn; every expect replaces the previous one.
    json_ptr a(nullptr, cJSON_Delete);
    // 2 comes back only when open failed for lack of advertising; any other open failure gives 1.
    if (!s.open()) return s.failure == kNoAdvertising ? 2 : 1;

    // Bind has to go under key type 1, because the host key is not known until "blekey" arrives.
    if (!s.send(R"({"t":"bind"})", 1) || !s.expect("blekey", &a)) return 1;
    s.host_key = text_of(a.get(), "key");
    result->host_key = s.host_key;
    if (o.drop_after_bind) {
        // The link is lost (out of range, a call on the phone); while the host still matches it
        // advertises again and the phone picks up where it was.
        say("link lost");
        // After the drop, open waits for advertising again and finds the handles again. host_key
        // is kept, so GnetDev still goes under the key from bind.
        ctl.drop(0x08);
        if (!s.open()) return 1;
    }

    json_ptr gnet(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(gnet.get(), "t", "GnetDev");
    cJSON_AddNumberToObject(gnet.get(), "GnetID", o.gnet_id);
    cJSON_AddStringToObject(gnet.get(), "GnetKey", o.gnet_key.c_str());
    cJSON_AddNumberToObject(gnet.get(), "BleinfoSend", 1);
    cJSON_AddStringToObject(gnet.get(), "ssid", o.ssid.c_str());
    cJSON_AddStringToObject(gnet.get(), "psw", o.psw.c_str());
    cJSON_AddStringToObject(gnet.get(), "host", o.dis_host.c_str());
    if (!s.send(printed(gnet.get()), 0) || !s.expect("GnetOK", &a)) return 1;
    // "bleinfo" is a separate answer that follows "GnetOK".
    if (!s.expect("bleinfo", &a)) return 1;
    const cJSON *wificon = cJSON_GetObjectItemCaseSensitive(a.get(), "wificon");
    // A missing or non-numeric wificon counts as 0. Anything but 1 ends the run with 1; the comma
    // gives fail's side effect and the value 1.
    result->wificon = cJSON_IsNumber(wificon) ? wificon->valueint : 0;
    if (result->wificon != 1) return s.fail("the host did not join the Wi-Fi"), 1;

    json_ptr home(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(home.get(), "t", "homeBind");
    cJSON_AddNumberToObject(home.get(), "homeId", o.home_id);
    cJSON_AddStringToObject(home.get(), "homeMac", o.home_mac.c_str());
    cJSON_AddStringToObject(home.get(), "homeKey", o.home_key.c_str());
    if (!s.send(printed(home.get()), 0) || !s.expect("homeBindOk", &a)) return 1;
    // Either value is "" when the answer lacks it.
    result->home_mac = text_of(a.get(), "homeMac");
    result->home_key = text_of(a.get(), "homeKey");
    // The phone ends the link itself once home binding is done.
    phone.disconnect();
    say("provisioned: home " + result->home_mac + ", home key " + result->home_key);
    return 0;
}
