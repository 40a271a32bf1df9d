// The control, query and scene parts on top of the hand-driven link: the home identity and keys
// are set, the real hooks are installed, publications are captured and opened again, and inbound
// envelopes are built as the host's peers build them.
#pragma once

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/tavo_aes.h"
#include "core/tavo_data_tool.h"
#include "device/tavo_devlist.h"
#include "kwobleparser.h"
#include "lumaset/lumaset_ctrl.h"
#include "lumaset/lumaset_query.h"
#include "lumaset/lumaset_scene.h"
#include "lumaset_fixture.h"

namespace lutest {

inline constexpr const char *kHostMac = "a4c1380f99000042";
inline constexpr const char *kHomeMac = "a4c1380f99010042";
inline constexpr const char *kHomeKey = "HomeKey123456789";
inline constexpr const char *kRandomKey = "RandKey123456789";

struct Pub {
    std::string topic, text;
};

// The reference light plug-ins in every sandbox of this executable.
[[maybe_unused]] inline const bool g_plugin_env = [] {
    setenv("TAVO_PLUGIN_DIR", TAVO_TEST_PLUGIN_DIR, 1);
    return true;
}();

class Ctrl : public Link {
  protected:
    void SetUp() override {
        Link::SetUp();
        tavo_log_level_set(TAVO_LOG_INFO);
        testkit::write_file(sb.path("/data/homeassistant/data/MACFile.config"), kHostMac);
        testkit::write_file(sb.path("/data/homeassistant/data/tavo_params.json"),
                            std::string(R"({"t":"params","randomkey":")") + kRandomKey + "\"}");
        ASSERT_EQ(product_set_host_mac(), 0);
        product_set_random_key();
        ASSERT_EQ(product_set_mac_str(kHomeMac), 0);
        ASSERT_EQ(product_set_home_key(kHomeKey), 0);
        product_devlist_reset();
        lumaset_query_reset();
        lumaset_scene_reset();
        lumaset_ctrl_hooks_install();
        lumaset_cloud_status_reset();
        lumaset_new_device_list_take();
        lumaset_host_hooks_set({.cloud_status =
                                    [this](const std::string &mac) {
                                        cloud.push_back(mac);
                                        return 0;
                                    },
                                .scene_remove =
                                    [this](const std::string &mac, uint32_t id) {
                                        removed.push_back(mac + ":" + std::to_string(id));
                                        return 0;
                                    }});
        lumaset_publish_sink_set([this](const std::string &t, const std::string &x) {
            pubs.push_back({t, x});
        });
        lumaset_online_change_send();  // a flag left up by an earlier test
        pubs.clear();
    }
    void TearDown() override {
        lumaset_publish_sink_set(nullptr);
        lumaset_host_hooks_set({});
        Link::TearDown();
    }

    // A device-list entry of the lumaset type.
    void entry(const char *mac, const char *mid, int addr, uint32_t room = 0) {
        tavo_subdev_fields f;
        snprintf(f.mac, sizeof f.mac, "%s", mac);
        snprintf(f.mid, sizeof f.mid, "%s", mid);
        f.macId = addr;
        f.roomId = room;
        f.dev_type = DEV_TYPE_LUMASET;
        ASSERT_TRUE(product_add_subdev_to_host(&f));
    }

    static std::string enc(const char *key, const std::string &plain) {
        return tavo_aes_encrypt_str(key, plain).value_or("");
    }
    // Request form: the target's MAC in "tcid", the command under the home key.
    static std::string request(const char *tcid, const std::string &plain) {
        return std::string(R"({"cid":")") + kHomeMac + R"(","tcid":")" + tcid +
               R"(","uid":0,"t":"pack","i":2,"pack":")" + enc(kHomeKey, plain) + "\"}";
    }
    // Event form: the event under the host's random key.
    static std::string event(const std::string &plain) {
        return std::string(R"({"cid":")") + kHostMac +
               R"(","tcid":"","uid":0,"t":"pack","i":0,"pack":")" + enc(kRandomKey, plain) + "\"}";
    }
    void dispatch(const std::string &topic, const std::string &payload) {
        lumaset_event_dispatch(topic, payload);
    }

    // The decrypted body of a status publication, or of an event's payload layer.
    static tavo_cjson_ptr open(const Pub &p) {
        tavo_cjson_ptr env(cJSON_Parse(p.text.c_str()));
        const char *pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
        const cJSON *i = cJSON_GetObjectItem(env.get(), "i");
        if (!pack || !cJSON_IsNumber(i)) return nullptr;
        auto plain = tavo_aes_decrypt_str(i->valueint == 2 ? kHomeKey : kRandomKey, pack);
        return plain ? tavo_cjson_ptr(cJSON_Parse(plain->c_str())) : nullptr;
    }
    std::vector<Pub> on(const std::string &topic) const {
        std::vector<Pub> out;
        for (const auto &p : pubs)
            if (p.topic == topic) out.push_back(p);
        return out;
    }
    static std::string print(const cJSON *j) { return print_unformatted(j); }

    std::vector<Pub> pubs;
    std::vector<std::string> cloud, removed;
};

// Every message of one ring, in order.
inline std::vector<lumaset_msg_t> ring(lumaset_queue_id q) {
    lumaset_msg_queue r = lumaset_queue_snapshot(q);
    std::vector<lumaset_msg_t> out;
    for (int i = 0; i < r.save_count; ++i) out.push_back(r.msg[(r.send_index + i) % LU_QUEUE_SIZE]);
    return out;
}

inline kwoble_payload payload_of(const lumaset_msg_t &m) {
    kwoble_payload p{};
    EXPECT_EQ(kwoble_payload_decode(m.atdata, m.atlen, &p), 0);
    return p;
}

inline Bytes data_bytes(const kwoble_payload &p) {
    return Bytes(p.data, p.data + p.n);
}

}  // namespace lutest
