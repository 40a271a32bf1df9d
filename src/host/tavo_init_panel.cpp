/*
 * Fills the hook tables of the front panel, the event dispatcher and the cloud link with this
 * host's publish, subscribe, reset and lighting functions, and opens local event envelopes for the
 * panel. panel_event_open parses an envelope, lets envelope_key pick the key from its "i" and
 * "cid" fields, has local_mqtt_get_pack_str open it, and keeps only the first column and value of
 * the result.
 */
#include "tavo_init_panel.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "bus/tavo_event.h"
#include "bus/tavo_event_dispatch.h"
#include "bus/tavo_event_pub.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "link/tavo_cloud.h"
#include "lumaset/lumaset_main.h"
#include "mqtt/local_mqtt_event.h"
#include "mqtt/mqtt_main.h"
#include "panel/tavo_key.h"
#include "panel/tavo_panel.h"

namespace {

// The scene the lighting module takes as "reset every device" when broadcast.
constexpr uint32_t kLumasetResetScene = 253;

// Key choice: "i" equal to 1 takes the product default key, or TAVO_EVENT_DEFAULT_KEY when that is
// null or empty. A "cid" equal to the host's MAC string takes the home key. Anything else takes
// the local MQTT random key, or the product random key when that is empty.
std::string envelope_key(const cJSON *env) {
    const cJSON *i = cJSON_GetObjectItemCaseSensitive(env, "i");
    if (cJSON_IsNumber(i) && i->valueint == 1) {
        const char *d = product_get_default_key();
        return d && *d ? d : TAVO_EVENT_DEFAULT_KEY;
    }
    const char *cid = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(env, "cid"));
    const char *home = product_get_mac_str();
    if (cid && *cid && home && std::strcmp(cid, home) == 0) return product_get_home_key();
    const std::string &k = local_mqtt_random_key();
    return k.empty() ? std::string(product_get_random_key()) : k;
}

// Strings come back as they are and numbers as decimal valueint, so 3.7 gives "3"; any other item
// type gives an empty string.
std::string item_text(const cJSON *item) {
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) return std::to_string(item->valueint);
    return {};
}

}  // namespace

bool panel_event_open(const char *envelope, std::string &col, std::string &val) {
    if (!envelope) return false;
    tavo_cjson_ptr env(cJSON_Parse(envelope));
    if (!env) return false;
    const std::string key = envelope_key(env.get());
    // The parsed copy above only chooses the key; opening works on the raw envelope text.
    auto plain = local_mqtt_get_pack_str(envelope, key.c_str(), 1);
    if (!plain) return false;
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(plain.get(), "cols");
    const cJSON *dat = cJSON_GetObjectItemCaseSensitive(plain.get(), "dat");
    const cJSON *c0 = cJSON_GetArrayItem(cols, 0), *d0 = cJSON_GetArrayItem(dat, 0);
    // Missing or non-array "cols"/"dat" make cJSON_GetArrayItem return null, so they fail here;
    // the value may be any non-null item.
    if (!cJSON_IsString(c0) || !d0) return false;
    col = c0->valuestring;
    val = item_text(d0);
    return true;
}

void panel_hooks_install() {
    tavo_panel_hooks_update([](tavo_panel_hooks &h) {
        h.event_publish = [](const char *topic, const char *col, const char *val) {
            return event_type_1_publish(topic, col, val, 0, nullptr);
        };
        h.plaintext_publish = [](const char *topic, const std::string &text) {
            return event_type_0_publish(topic, nullptr, nullptr, text.c_str(), 0);
        };
        h.mqtt_publish = [](const char *topic, const std::string &text) {
            return mqtt_event_publish(topic, text.data(), text.size(), 0);
        };
        // The subscription waits for the broker: on its own thread, so no start step does.
        h.subscribe = [](const char *clientid, const char *topic, panel_msg_cb cb) {
            // The detached thread gets its own copies of the id and topic, because the caller's
            // pointers may not live as long as the subscription does.
            std::string id = clientid, t = topic;
            return tavo_pthread_create_detach(
                nullptr, nullptr,
                [id, t, cb = std::move(cb)] { local_sub_topic_2(id.c_str(), t.c_str(), cb); },
                "panel_sub");
        };
        h.event_open = panel_event_open;
        h.bus_subscribe = [](const char *filter, std::function<void(const char *)> cb,
                             std::atomic<uint8_t> *stop) {
            // Every panel bus subscription goes to the "status" channel; only the filter and the
            // stop flag come from the panel.
            return event_subscribe("status", filter, std::move(cb), stop);
        };
        h.lumaset_reset_broadcast = [] { return at_scene_ctrl_msg_add_queue(kLumasetResetScene); };
        h.default_scene = [](uint32_t id) { return tavo_send_default_scene(id); };
    });
    // The host removed from its home resets like the 10-s hold.
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &h) {
        h.factory_reset = factory_reset;
        h.reset_done_reboot = [] {
            even_reset_done();
            tavo_reboot_detached();  // asked on the inbound event thread
        };
    });
    // The network monitor pauses while either factory test runs.
    tavo_cloud_hooks_update([](tavo_cloud_hooks &h) {
        h.factory_mode = [] { return status_factory_mode() || panel_test_mode(); };
    });
}
