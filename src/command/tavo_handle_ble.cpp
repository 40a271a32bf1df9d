// The commands relayed by the BLE configuration application (keys, sub-device list, network
// and Wi-Fi settings, home binding) and the "bleinfo" builder that answers a Wi-Fi join.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "command/tavo_handle.h"
#include "command/tavo_handle_internal.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"

using namespace tavo_handle_detail;

namespace {

// Guards g_trig_timer, which is shared by tavo_send_bleinfo and the timer callback.
std::mutex g_trig_mu;
// The id of the pending completion timer; -1 before the first timer is made.
int g_trig_timer = -1;

// The bleinfo match completion, 3 s after a successful join.
void trig_delay_cb(void *) {
    // Only a match status of 2 or 3 is moved to 1 and announced. Any other status leaves the
    // device as it is, but the timer is still deleted below.
    uint8_t status = product_get_match_status();
    if (status == 2 || status == 3) {
        product_set_match_status(1);
        auto h = hooks();
        // Each hook is optional: a missing publisher or BLE state setter is skipped without a log
        // line.
        if (h.host_publish) h.host_publish("matching", "success", 0);
        if (h.ble_state_set) h.ble_state_set(TAVO_BT_TOIDLE);
    }
    // The timer id is freed under the same lock that tavo_send_bleinfo takes when it stores a new
    // id, so the two never touch g_trig_timer at once.
    std::lock_guard lk(g_trig_mu);
    tavo_timer_delete(&g_trig_timer);
}

}  // namespace

// Reports the Wi-Fi join result to the phone. The result comes from data->ctx, read as an int: 2
// is sent as wificon 1, and anything else, or no ctx at all, is sent as -1.
int tavo_send_bleinfo(request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(data);
    int wificon = -1;
    if (!data->ctx)
        TAVO_LOGW("no wifi join result, sent as failed");
    else if (*static_cast<const int *>(data->ctx) == 2)
        wificon = 1;
    TAVO_LOGI("sendind bleinfo data , pair status : %d", wificon);
    // reply owns the cJSON tree. The raw pointer r below is only a short name for it and must not
    // be freed.
    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "bleinfo");
    cJSON_AddStringToObject(r, "mac", safe(product_get_host_mac_str()).c_str());
    cJSON_AddStringToObject(r, "mid", safe(product_get_mid_str()).c_str());
    cJSON_AddStringToObject(r, "ver", safe(product_get_protocol_ver()).c_str());
    cJSON_AddNumberToObject(r, "wificon", wificon);
    // The reply goes out before the timer is armed. A failed reply still arms the timer when the
    // join succeeded, because ret is returned only at the end.
    int ret = request_reply_json(data, r, AES_KEY_TYPE_RANDOM);
    if (wificon == 1) {
        // The one-shot timer fires trig_delay_cb after 3000 ms. A failed create is only logged,
        // and the match status then stays unchanged.
        std::lock_guard lk(g_trig_mu);
        int id = tavo_timer_create("event_trig_delay_timer", trig_delay_cb, 3000, nullptr,
                                   TAVO_TIMER_ONESHOT);
        if (id < 0) {
            TAVO_LOGW("event_trig_delay_timer timer is fail!");
        } else {
            g_trig_timer = id;
            TAVO_LOGI("event_trig_delay_timer timer is success, id : %d", id);
        }
    }
    return ret;
}

// ---------------------------------------------------------------- BLE configuration commands

int request_bind_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)root;
    (void)dev;
    // The answer to the BLE bind request: the random key, the host MAC and the number of linked
    // sub-devices. It is the only reply in this file sent under AES_KEY_TYPE_DEFAULT.
    TAVO_CHECK_ARG(data);
    uint32_t sub_cnt = 0;
    // The linking list may be absent; subCnt is then 0. The count is read under the list's own
    // lock.
    if (tavo_subdev_info_list *l = product_get_host_list()->subLinkingList.get()) {
        std::lock_guard lk(l->lock);
        sub_cnt = l->subdev_count;
    }
    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "blekey");
    cJSON_AddStringToObject(r, "key", safe(product_get_random_key()).c_str());
    cJSON_AddStringToObject(r, "mac", safe(product_get_host_mac_str()).c_str());
    // IsCP and Gnet are fixed values; nothing in this handler varies them.
    cJSON_AddNumberToObject(r, "IsCP", 1);
    cJSON_AddNumberToObject(r, "subCnt", sub_cnt);
    cJSON_AddNumberToObject(r, "Gnet", 2);
    std::string text = print_unformatted(r);
    TAVO_LOGI("notify :%s", text.c_str());
    return request_reply_text(data, text, AES_KEY_TYPE_DEFAULT);
}

// Sends the linked sub-devices as "mac|mid" pairs joined by '#', starting at the packet's index
// "i".
int request_subBDev_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const cJSON *i = member(root, "i");
    // "i" must be a number that passes whole_in over 0 to 1e9. A packet without it gets -1 and no
    // reply.
    if (!whole_in(i, 0, 1e9)) {
        TAVO_LOGW("subBDev packet have not a valid 'i' key!");
        return -1;
    }
    // The value was checked above, so the cast from double to size_t cannot be out of range.
    const size_t start = static_cast<size_t>(i->valuedouble);
    std::vector<tavo_subdev_info> entries =
        product_subdev_info_list_snapshot(product_get_host_list()->subLinkingList.get());
    // At most the first 200 entries are listed. A start of 200 or more, or past the end, gives an
    // empty "list" but still a reply.
    if (entries.size() > 200) entries.resize(200);
    std::string list;
    for (size_t k = start; k < entries.size(); ++k) {
        const auto &e = entries[k];
        if (!list.empty()) list += '#';
        // Each MAC is at most 16 characters and each mid at most 15, even when the record's field
        // is not NUL-terminated.
        list.append(e.mac, strnlen(e.mac, 16));
        list += '|';
        list.append(e.mid, strnlen(e.mid, std::min<size_t>(15, sizeof e.mid)));
    }
    auto reply = new_object();
    cJSON_AddStringToObject(reply.get(), "t", "subBList");
    // The reply's "i" is always 0, whatever start was asked for.
    cJSON_AddNumberToObject(reply.get(), "i", 0);
    cJSON_AddStringToObject(reply.get(), "list", list.c_str());
    std::string text = print_unformatted(reply.get());
    TAVO_LOGI("pack_str:%s", text.c_str());
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

// Stores the lighting network key and id, the Wi-Fi credentials and the dispatch host, then starts
// the Wi-Fi join and answers "GnetOK".
int request_GnetDev_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const cJSON *id_item = member(root, "GnetID");
    const char *key = text_of(member(root, "GnetKey"));
    const cJSON *send_item = member(root, "BleinfoSend");
    const char *ssid = text_of(member(root, "ssid"));
    const char *psw = text_of(member(root, "psw"));
    const char *host = text_of(member(root, "host"));
    // A missing or badly typed field ends the request with 0 and no reply. This differs from the
    // later failures, which return -1.
    if (!whole_in(id_item, 0, UINT32_MAX) || !key || !cJSON_IsNumber(send_item) || !ssid || !psw ||
        !host) {
        TAVO_LOGW("package is invalid!");
        return 0;
    }
    struct {
        const char *name;
        const char *text;
        size_t cap;
    } limits[] = {
        {"GnetKey", key, sizeof(tavo_dev_info_t::Gnetkey)},
        {"ssid", ssid, sizeof(tavo_host_info_t::ssid)},
        {"psw", psw, sizeof(tavo_host_info_t::wifiPsw)},
        {"host", host, sizeof(tavo_dev_info_t::dishost)},
    };
    for (const auto &l : limits) {
        // A value must leave room for the terminator in its storage field. For example, a field of
        // 33 bytes takes at most 32 characters.
        if (strnlen(l.text, l.cap) >= l.cap) {
            TAVO_LOGW("'%s' is longer than %zu characters, refused", l.name, l.cap - 1);
            TAVO_LOGW("package is invalid!");
            return 0;
        }
    }
    // The lighting module takes the network key as 8 hex digits and nothing else.
    if (strlen(key) != 8 || strspn(key, "0123456789abcdefABCDEF") != 8) {
        // The key is passed through tavo_log_secret before it is logged, here and below.
        TAVO_LOGW("GnetKey '%s' is not 8 hex digits", tavo_log_secret(key).c_str());
        TAVO_LOGW("package is invalid!");
        return 0;
    }
    const auto id = static_cast<uint32_t>(id_item->valuedouble);
    // "GnetOK" tells the phone the lights and the Wi-Fi took the settings: without those
    // services it gets no answer, and nothing is stored.
    auto h = hooks();
    // Both service checks happen before anything is stored, so a missing service leaves all
    // settings untouched.
    if (!h.lumaset_setinfo) {
        TAVO_LOGW("lighting module link not present: network settings not applied");
        return -1;
    }
    if (!h.wifi_join || !h.wifi_connect_confirm) {
        TAVO_LOGW("wifi manager not present: '%s' not joined, network settings not applied", ssid);
        return -1;
    }

    TAVO_LOGI("GnetKey:%s", tavo_log_secret(key).c_str());
    product_set_host_info_gnetkey(key);
    // Once a key is stored here, a later failure does not roll it back.
    if (product_set_Gnetkey(key) != 0) {
        TAVO_LOGW("Gnetkey is not stored: network settings not applied");
        return -1;
    }
    TAVO_LOGI("init lumaset key....");
    // If the lighting module refuses the key, it stays stored, but the id, the Wi-Fi settings and
    // the host are not.
    if (h.lumaset_setinfo() != 0) {
        TAVO_LOGW("the lighting module link did not take the network key: no GnetOK");
        return -1;
    }
    TAVO_LOGI("GnetID:%d", static_cast<int>(id));
    // From here on, a store failure is only logged and does not stop the join.
    if (product_set_GnetID(id) != 0) TAVO_LOGW("GnetID is not stored");
    TAVO_LOGI("ssid:%s", ssid);
    if (product_set_ssid(ssid) != 0) TAVO_LOGW("ssid is not stored");
    TAVO_LOGI("Psw:%s", tavo_log_secret(psw).c_str());
    if (product_set_wifiPsw(psw) != 0) TAVO_LOGW("wifi password is not stored");
    TAVO_LOGI("host:%s", host);
    if (product_set_dis_server_info(host, 1812) != 0) TAVO_LOGW("dispatch server is not stored");
    // The phone waits for "bleinfo" after "GnetOK": answer only when the join is under way.
    if (h.wifi_join(ssid, psw) != 0) {
        TAVO_LOGW("wifi '%s' not joined: no GnetOK", ssid);
        return -1;
    }
    if (h.wifi_connect_confirm() != 0) {
        TAVO_LOGW("wifi join confirmation not started: no GnetOK");
        return -1;
    }

    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "GnetOK");
    cJSON_AddNumberToObject(r, "GNetID", id);
    cJSON_AddStringToObject(r, "mac", safe(product_get_host_mac_str()).c_str());
    cJSON_AddStringToObject(r, "mid", safe(product_get_mid_str()).c_str());
    cJSON_AddStringToObject(r, "ver", safe(product_get_protocol_ver()).c_str());
    std::string text = print_unformatted(r);
    TAVO_LOGI("notify : %s", text.c_str());
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

// Accepts the request, returns 0 and sends no reply.
int request_bleCheck_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)root;
    (void)data;
    (void)dev;
    TAVO_LOGI("%s", "");
    return 0;
}

// Binds the host to a home. Empty homeMac or homeKey marks the first host of the home; otherwise
// the given MAC and key are adopted as they are.
int request_homeBind_handle(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    // A null root is logged as a warning here, where other handlers use TAVO_CHECK_ARG.
    if (!root) {
        TAVO_LOGW("jroot is NULL");
        return -1;
    }
    TAVO_CHECK_ARG(data);
    const char *t = text_of(member(root, "t"));
    const cJSON *id_item = member(root, "homeId");
    const char *home_mac = text_of(member(root, "homeMac"));
    const char *home_key = text_of(member(root, "homeKey"));
    // homeId must pass whole_in over the int32 range, and "t" must be exactly "homeBind".
    if (!t || !whole_in(id_item, INT32_MIN, INT32_MAX) || !home_mac || !home_key ||
        strcmp(t, "homeBind") != 0) {
        TAVO_LOGW("data illegal!");
        return -1;
    }
    // domain is optional: when it is absent or not text, the stored API domain is left unchanged.
    const cJSON *domain_item = member(root, "domain");
    const char *domain = text_of(domain_item);
    constexpr size_t kMacCap = sizeof(tavo_dev_info_t::home_mac_str);
    constexpr size_t kKeyCap = sizeof(tavo_dev_info_t::home_key);
    constexpr size_t kDomainCap = sizeof(tavo_host_info_t::APIDomain);
    if (strnlen(home_mac, kMacCap) >= kMacCap || strnlen(home_key, kKeyCap) >= kKeyCap ||
        (domain && strnlen(domain, kDomainCap) >= kDomainCap)) {
        TAVO_LOGW("homeMac, homeKey or domain is longer than its field, refused");
        return -1;
    }
    const auto id = static_cast<int32_t>(id_item->valuedouble);
    // A home with only one of homeMac and homeKey empty is still treated as a first registration.
    const bool first = home_mac[0] == '\0' || home_key[0] == '\0';
    // The made-up home MAC is 8 fixed characters and the id as 8 digits: nothing else fits.
    if (first && (id < 0 || id > 99999999)) {
        TAVO_LOGW("homeId %d does not fit a home MAC, refused", id);
        return -1;
    }

    TAVO_LOGI("homeId is %d", id);
    if (!first) {
        TAVO_LOGI("have homeMac [%s]  and homeKey [%s] , it's not first host refister", home_mac,
                  tavo_log_secret(home_key).c_str());
        // A second host takes the home's MAC, key and id exactly as given.
        product_set_mac_str(home_mac);
        product_set_home_key(home_key);
        product_set_homeId(id);
    } else {
        TAVO_LOGI("first host register");
        // A first host uses its own random key as the home key.
        std::string random_key = safe(product_get_random_key());
        product_set_home_key(random_key.c_str());
        product_set_homeId(id);
        char mac[kMacCap];
        // The 8-character prefix is followed by the zero-padded id, so an id of 42 gives the
        // prefix followed by 00000042.
        snprintf(mac, sizeof mac, "001AB604%08d", static_cast<int>(id));
        product_set_mac_str(mac);
    }
    if (domain) {
        product_set_APIDomain(domain);
        // The domain is published only when a parameter publisher hook is set. It is stored either
        // way.
        if (auto fn = hooks().parameter_publish) fn("domain", domain, 0);
    }

    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "homeBindOk");
    // The reply reads the values back from product storage, so it shows what was stored rather
    // than the packet's fields.
    cJSON_AddStringToObject(r, "homeMac", safe(product_get_mac_str()).c_str());
    cJSON_AddStringToObject(r, "homeKey", safe(product_get_home_key()).c_str());
    cJSON_AddStringToObject(r, "homeMid", safe(product_get_homeHost_mid_str()).c_str());
    std::string text = print_unformatted(r);
    TAVO_LOGI("notify : %s", text.c_str());
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}
