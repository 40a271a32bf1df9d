// The topic dispatch, the envelopes and the handlers of control, deletion, pairing and reset,
// rooms and key bindings; the plug-in instruction executor.
#include "lumaset_ctrl.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/tavo_aes.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "device/json_hex_transfer.h"
#include "device/tavo_devlist.h"
#include "mqtt/mqtt_main.h"
#include "lumaset_log.h"
#include "lumaset_main.h"
#include "lumaset_query.h"
#include "lumaset_scene.h"

namespace {

// Upper bound on g_new_devices; once it holds this many MACs, new_online_device_list refuses
// further ones until lumaset_new_device_list_take empties it.
constexpr size_t kNewDeviceMax = 1000;

// Guards g_new_devices. new_online_device_list appends from its callers' threads, and
// lumaset_new_device_list_take drains the deque at a device-table refresh.
std::mutex g_new_mu;
std::deque<std::string> g_new_devices;

using handler_fn = int (*)(const char *topic, const char *payload);
// One dispatch row: a topic key, and the handler that receives each object of a message whose
// topic the key matches.
struct Row {
    const char *key;
    handler_fn handle;
};

// Rows are tried in order and every match runs, not just the first. A topic beginning "scene/set"
// therefore reaches lumaset_scene_delete_handle first and then lumaset_scene_set_handle, each with
// the same object.
const Row kTable[14] = {
    {"/jsonRequest", lumaset_ctrl_handle},
    {"deletedev8app/#", lumaset_device_delete_handle},
    {"/key", lumaset_key_handle},
    {"/host", lumaset_status_handle},
    {"scene/set", lumaset_scene_delete_handle},
    {"scene/set", lumaset_scene_set_handle},
    {"scene/deleteb/", lumaset_scene_deleteb_handle},
    {"scene/bind/", lumaset_scene_bind_handle},
    {"scene/unbind/", lumaset_scene_unbind_handle},
    {"scene/broadcast", lumaset_scene_ctrl_handle},
    {"/parameter", lumaset_scene_lock_handle},
    {"/scene/lock2", lumaset_scene2_lock_handle},
    {"lumaset/check", lumaset_query_device_handle},
    {"device/bind", lumaset_device_bind_handle},
};

// A key ending in the filter wildcard "#" matches every topic below its prefix: a published
// topic never holds "#", so the literal comparison would match nothing.
bool key_matches(const char *key, const std::string &topic) {
    size_t n = strlen(key);
    // Only the trailing "#" is dropped. For example, "deletedev8app/#" becomes the 14-character
    // prefix "deletedev8app/", which matches any topic starting with those characters.
    if (n > 0 && key[n - 1] == '#') --n;
    // This is a prefix test: the topic's first n characters must equal the key. A topic shorter
    // than the key compares unequal and does not match.
    return topic.compare(0, n, key, n) == 0;
}

// Null when the member is missing or is not a string, so callers test the result before using it.
const char *text(const cJSON *obj, const char *name) {
    return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

// The member only when it is a JSON number; a numeric string gives null.
const cJSON *number(const cJSON *obj, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(v) ? v : nullptr;
}

// The request flag selects only which log text is written. The result is null on a parse failure,
// and the caller owns the returned tree.
tavo_cjson_ptr parse_plain(const std::string &plain, const char *func, bool request) {
    tavo_cjson_ptr j(cJSON_Parse(plain.c_str()));
    if (!j) {
        LU_JSON("[%s]%s", func, request ? "cjson request parse [pack] error!" : "cjson parse [pack] error!");
        return nullptr;
    }
    return j;
}

// The envelope when it is one to act on: parsed, not a response.
tavo_cjson_ptr open_envelope(const char *text_in, const char *func) {
    if (!text_in) return nullptr;
    tavo_cjson_ptr env(cJSON_Parse(text_in));
    if (!env) {
        LU_JSON("[%s]cJSON_Parse error!", func);
        return nullptr;
    }
    // An envelope carrying "r" is treated as a response and dropped, so replies that come back on
    // a request topic are not acted on again.
    if (cJSON_GetObjectItemCaseSensitive(env.get(), "r")) return nullptr;
    return env;
}

std::string device_list_key(const char *mac) {
    // Looks up the host device list by the full text given, with no truncation to 12 characters.
    // The result is empty when no entry matches.
    tavo_subdev_ptr d = product_get_subdev_form_host(mac);
    if (!d) return {};
    std::lock_guard lk(d->mtx);
    // The copy is made under the entry's mutex. strnlen stops at the array size, so a key filling
    // the field with no terminator is still bounded.
    return std::string(d->key, strnlen(d->key, sizeof d->key));
}

// Every object of a multi-object payload opened as an event-form envelope.
template <class F>
void each_event(const char *payload, F &&f) {
    // A null payload is cut as an empty one and yields no objects. Objects that fail to open as
    // event envelopes are skipped without affecting the rest.
    for (const auto &obj : get_adhesion_json(payload ? payload : "")) {
        tavo_cjson_ptr plain = lumaset_event_pack_get(obj.c_str());
        if (plain) f(plain.get());
    }
}

void delete_rows(const std::vector<host_lumaset_devcie_info_t> &rows, const char *mac) {
    for (const auto &r : rows) {
        host_delete_info_t del;
        del.addr = uint16_t(r.addr);
        snprintf(del.mac, sizeof del.mac, "%s", r.mac);
        snprintf(del.mid, sizeof del.mid, "%s", r.mid);
        // Any earlier deletion record for this address is removed before inserting the new one, so
        // each address keeps at most one record.
        lumaset_delete_sql_table_delete(LU_DELETE_DB, LU_DELETE_TABLE, "DELETEADDR", int(del.addr));
        if (!lumaset_delete_sql_table_insert(LU_DELETE_DB, LU_DELETE_TABLE, &del))
            TAVO_LOGW("deleted device %s not recorded: its later reports are not answered", r.mac);
        const uint16_t addr = uint16_t(r.addr);
        // The reset message and its repeat count depend on the device type: six queued resets for
        // the two types the log names cube and scene switch, five for any other type.
        if (strcmp(r.mid, "48699") == 0) {
            LU_LOG("delete device is cube");
            for (int i = 0; i < 6; ++i) at_cube_reset_msg_queue(12345, 15, addr);
        } else if (strcmp(r.mid, "59763") == 0) {
            LU_LOG("delete device is scene switch");
            for (int i = 0; i < 6; ++i) at_scene_switch_reset_msg_queue(12345, 15, addr);
        } else {
            LU_LOG("delete device is not scene switch");
            for (int i = 0; i < 5; ++i) at_ctrl_reset_msg_add_queue(addr);
        }
    }
    // The device rows are removed only after every reset has been queued. `rows` is a separate
    // vector, so the loop is unaffected by this deletion.
    lumaset_info_sql_table_delete(LU_INFO_DB, LU_INFO_TABLE, "MAC", mac);
}

int delete_by_mac(const char *mac, const char *func) {
    char m[13];
    // Only the first 12 characters are kept, so a 14-character panel MAC with a key suffix deletes
    // every row of its 12-character base.
    snprintf(m, sizeof m, "%.12s", mac);
    auto rows = lumaset_rows_by_mac(m);
    if (rows.empty()) {
        lu_print(LU_DEBUG_ERROR, "[%s]sublist do not have this mac!", func);
        return -1;
    }
    delete_rows(rows, m);
    return 0;
}

// Limit row of a shutter: (upper, lower), or nullopt.
std::optional<std::pair<int, int>> limits_of(int addr) {
    std::vector<host_limit_set_info_t> l;
    // A select result of zero or less (no row, or an error) gives nullopt. When several rows
    // exist, only the first is used.
    if (lumaset_limit_set_sql_table_select(LU_LIMIT_DB, LU_LIMIT_TABLE, "LIMITADDR", addr, &l) <= 0)
        return std::nullopt;
    return std::make_pair(int(l[0].uplimitsetting), int(l[0].lowlimitsetting));
}

void shutter_status(const host_lumaset_devcie_info_t &dev, int percent, int up, int low) {
    // A 19-byte AT+MDATA frame: the address's low byte at index 8, the percentage at 12, and the
    // upper and lower limit flags at 17 and 18. It is sent with source 2.
    const uint8_t f[19] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', uint8_t(dev.addr), 0x00, 0x90,
                           0x00, uint8_t(percent), 0, 0, 0, 0, uint8_t(up), uint8_t(low)};
    lumaset_host_status_event_send(dev, f, sizeof f, 2);
}

void shutter_limit(const host_lumaset_devcie_info_t &dev, int p) {
    auto have = limits_of(dev.addr);
    // A missing row is created from p alone. Only p 1 or 2 sets a flag, so p 3, 4 or 5 on a new
    // shutter stores both flags as 0.
    if (!have) {
        host_limit_set_info_t row;
        row.addr = uint16_t(dev.addr);
        row.uplimitsetting = p == 1 ? 1 : 0;
        row.lowlimitsetting = p == 2 ? 1 : 0;
        if (!lumaset_limit_set_sql_table_insert(LU_LIMIT_DB, LU_LIMIT_TABLE, &row))
            TAVO_LOGW("limit row of %d not stored", dev.addr);
    } else {
        auto set = [&](const char *col, int v) {
            lumaset_limit_set_sql_table_update(LU_LIMIT_DB, LU_LIMIT_TABLE, dev.addr, col, v);
        };
        // 1 and 2 set the upper or lower flag, 3 and 4 clear them, and 5 clears both. Any other
        // value changes nothing but still reports.
        switch (p) {
            case 1: set("UPLIMITSET", 1); break;
            case 2: set("LOWLIMITSET", 1); break;
            case 3: set("UPLIMITSET", 0); break;
            case 4: set("LOWLIMITSET", 0); break;
            case 5:
                set("UPLIMITSET", 0);
                set("LOWLIMITSET", 0);
                break;
            default: break;
        }
    }
    // The row is read back rather than trusted. If the insert or read failed, (0, 0) is reported,
    // with percent 0.
    auto now = limits_of(dev.addr).value_or(std::make_pair(0, 0));
    shutter_status(dev, 0, now.first, now.second);
}

void colour_gradient(const host_lumaset_devcie_info_t &dev, const cJSON *opt, const cJSON *p) {
    // The two option names may come in either order; the value paired with the gradient name goes
    // first. For example, opt ["Speed","ColorGradient"] with p [5,300] queues (addr, 300, 5). The
    // speed is cut to its low byte.
    if (cJSON_GetArraySize(opt) >= 2 && cJSON_GetArraySize(p) >= 2) {
        const char *o0 = cJSON_GetStringValue(cJSON_GetArrayItem(opt, 0));
        const char *o1 = cJSON_GetStringValue(cJSON_GetArrayItem(opt, 1));
        const cJSON *p0 = cJSON_GetArrayItem(p, 0), *p1 = cJSON_GetArrayItem(p, 1);
        if (o0 && o1 && cJSON_IsNumber(p0) && cJSON_IsNumber(p1)) {
            auto is = [](const char *a, const char *b) { return strcmp(a, b) == 0; };
            const uint16_t a = uint16_t(dev.addr);
            if (is(o0, "ColorGradient") && is(o1, "Speed"))
                at_led_color_ctrl_msg_add_queue(a, p0->valueint, uint8_t(p1->valueint));
            else if (is(o0, "Speed") && is(o1, "ColorGradient"))
                at_led_color_ctrl_msg_add_queue(a, p1->valueint, uint8_t(p0->valueint));
            else if (is(o0, "ColorTempGradient") && is(o1, "Speed"))
                at_led_temp_ctrl_msg_add_queue(a, p0->valueint, uint8_t(p1->valueint));
            else if (is(o0, "Speed") && is(o1, "ColorTempGradient"))
                at_led_temp_ctrl_msg_add_queue(a, p1->valueint, uint8_t(p0->valueint));
        }
    }
    // Runs even when the arrays did not match any pair, so the device's status is refreshed for
    // every control of these types.
    lumaset_only_status_add(dev);
}

void control_by_type(const host_lumaset_devcie_info_t &dev, const cJSON *plain) {
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(plain, "opt");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(plain, "p");
    // Both "opt" and "p" must be arrays, or no type-specific action is taken. The plug-in
    // conversion in lumaset_ctrl_handle still runs regardless.
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) return;
    if (lumaset_mid_in(dev.mid, {"46745", "35477", "52056", "31031"})) {
        colour_gradient(dev, opt, p);
        return;
    }
    const bool shutter = strcmp(dev.mid, "50219") == 0;
    const bool backlit = lumaset_mid_in(dev.mid, {"51465", "50306"});
    if (!shutter && !backlit) return;
    // Names and values are paired by position, up to the shorter array. Entries without a string
    // name or a numeric value are skipped.
    const int n = std::min(cJSON_GetArraySize(opt), cJSON_GetArraySize(p));
    for (int i = 0; i < n; ++i) {
        const char *name = cJSON_GetStringValue(cJSON_GetArrayItem(opt, i));
        const cJSON *v = cJSON_GetArrayItem(p, i);
        if (!name || !cJSON_IsNumber(v)) continue;
        if (backlit && strcmp(name, "brightness") == 0) {
            at_backlight_ctrl_msg_add_queue(uint16_t(dev.addr), uint8_t(v->valueint));
        } else if (shutter && strcmp(name, "Limit") == 0) {
            shutter_limit(dev, v->valueint);
        } else if (shutter && strcmp(name, "CurPercent") == 0) {
            auto l = limits_of(dev.addr);
            // A percentage is reported only when both limit flags are set. A shutter with one or
            // no limit gets only the log line.
            if (l && l->first && l->second)
                shutter_status(dev, v->valueint, l->first, l->second);
            else
                LU_LOG("The roller shutter control is not equipped with a limit stop!");
        }
    }
}

// The "plaintext" of an event-form object with its "cols" and "dat" arrays.
bool cols_dat(const cJSON *doc, const char *func, const cJSON **cols, const cJSON **dat) {
    const cJSON *plain = cJSON_GetObjectItemCaseSensitive(doc, "plaintext");
    if (!cJSON_IsObject(plain)) {
        lu_print(LU_DEBUG_ERROR, "[%s]get plaintex error!", func);
        return false;
    }
    *cols = cJSON_GetObjectItemCaseSensitive(plain, "cols");
    *dat = cJSON_GetObjectItemCaseSensitive(plain, "dat");
    // Both arrays must be present. Their lengths are not compared here; callers iterate to the
    // shorter one.
    if (!cJSON_IsArray(*cols) || !cJSON_IsArray(*dat)) {
        lu_print(LU_DEBUG_ERROR, "[%s]get cols or dat error!", func);
        return false;
    }
    return true;
}

}  // namespace

bool lumaset_mid_in(const char *mid, std::initializer_list<const char *> set) {
    // `mid` must not be null, because strcmp is called on it for each candidate.
    for (const char *s : set)
        if (strcmp(mid, s) == 0) return true;
    return false;
}

// ---- dispatch

void lumaset_event_dispatch(const std::string &topic, const std::string &payload) {
    std::string_view cursor(payload);
    std::string obj;
    // get_json_item_iter_str advances `cursor` past each top-level object it copies into `obj`,
    // and returns 0 while one was taken. Unlike get_adhesion_json, no size or count limit applies
    // here.
    while (get_json_item_iter_str(&cursor, &obj) == 0) {
        bool matched = false;
        for (const auto &row : kTable) {
            if (!key_matches(row.key, topic)) continue;
            matched = true;
            row.handle(topic.c_str(), obj.c_str());
        }
        // Matching depends only on the topic, so if one object matches no row, none will. The rest
        // of the payload is abandoned.
        if (!matched) {
            LU_LOG("lumaset topic can't paired");
            return;
        }
    }
}

// ---- envelopes

tavo_cjson_ptr lumaset_request_event_pack_get(const char *text_in) {
    tavo_cjson_ptr env = open_envelope(text_in, __func__);
    if (!env) return nullptr;
    const char *tcid = text(env.get(), "tcid");
    const char *pack = text(env.get(), "pack");
    // Requires both "tcid" and "pack". A pack longer than LU_PACK_MAX is refused before any
    // decryption work.
    if (!tcid || !pack || strlen(pack) > LU_PACK_MAX) {
        LU_JSON("[%s]get [pack] request string error!", __func__);
        return nullptr;
    }
    char mac[13];
    snprintf(mac, sizeof mac, "%.12s", tcid);
    // The target must already be in the device table (by its first 12 characters). Requests for
    // unknown devices are dropped silently, before any decryption.
    if (lumaset_rows_by_mac(mac).empty()) return nullptr;
    // The home key is tried first. A pack that fails to decrypt, or decrypts to text that is not
    // JSON, falls through to the device's own key below.
    auto plain = tavo_aes_decrypt_str(product_get_home_key(), pack);
    tavo_cjson_ptr j = plain ? tavo_cjson_ptr(cJSON_Parse(plain->c_str())) : nullptr;
    if (!j) {
        // device control wraps a light's command in that device's own key
        std::string key = device_list_key(tcid);
        // `plain` is reassigned only when a device key exists. When j ends up non-null, `plain`
        // holds the text it was parsed from, which the log below relies on.
        if (!key.empty() && (plain = tavo_aes_decrypt_str(key, pack)))
            j.reset(cJSON_Parse(plain->c_str()));
    }
    if (!j) {
        LU_JSON("[%s]cjson request parse [pack] error!", __func__);
        return nullptr;
    }
    LU_LOG("[lumaset_request_event_pack_get]%s", plain->c_str());
    return j;
}

tavo_cjson_ptr lumaset_event_pack_get(const char *text_in) {
    tavo_cjson_ptr env = open_envelope(text_in, __func__);
    if (!env) return nullptr;
    const char *pack = text(env.get(), "pack");
    if (!pack || strlen(pack) > LU_PACK_MAX) {
        LU_JSON("[%s]get [pack] string error!", __func__);
        return nullptr;
    }
    // The local broker's random key is preferred. The product's key is used only when the local
    // one is empty and the product key is not null.
    std::string rk = local_mqtt_random_key();
    if (rk.empty() && product_get_random_key()) rk = product_get_random_key();
    auto plain = tavo_aes_decrypt_str(rk, pack);
    if (!plain) {
        LU_JSON("[%s]cjson parse [pack] error!", __func__);
        return nullptr;
    }
    tavo_cjson_ptr j = parse_plain(*plain, __func__, false);
    if (j) LU_LOG("[lumaset_event_pack_get]%s", plain->c_str());
    return j;
}

std::vector<std::string> get_adhesion_json(const std::string &payload) {
    std::vector<std::string> out;
    // An oversized payload yields no objects at all, not a truncated list.
    if (payload.size() > LU_ADHESION_MAX) {
        TAVO_LOGW("payload of %zu characters is longer than %zu: dropped", payload.size(),
                  LU_ADHESION_MAX);
        return out;
    }
    std::string_view cursor(payload);
    std::string obj;
    while (get_json_item_iter_str(&cursor, &obj) == 0) {
        // The cap counts kept objects. Oversized ones are skipped without counting, so up to
        // LU_ADHESION_ITEMS valid objects survive among larger ones.
        if (out.size() >= LU_ADHESION_ITEMS) {
            TAVO_LOGW("more than %zu objects in one payload: the rest dropped", LU_ADHESION_ITEMS);
            break;
        }
        if (obj.size() > LU_PACK_MAX) {
            TAVO_LOGW("object of %zu characters dropped", obj.size());
            continue;
        }
        out.push_back(obj);
    }
    return out;
}

// ---- plug-ins and instructions

std::vector<host_lumaset_devcie_info_t> lumaset_rows_by_mac(const char *mac) {
    std::vector<host_lumaset_devcie_info_t> rows;
    // A null MAC gives no rows. Otherwise only the first 12 characters are compared against the
    // MAC column.
    if (!mac) return rows;
    char m[13];
    snprintf(m, sizeof m, "%.12s", mac);
    lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, "MAC", m, &rows);
    return rows;
}

std::vector<host_lumaset_devcie_info_t> lumaset_rows_by_addr(int addr) {
    std::vector<host_lumaset_devcie_info_t> rows;
    lumaset_info_sql_table_select(LU_INFO_DB, LU_INFO_TABLE, "ADDR", addr, &rows);
    return rows;
}

std::optional<std::string> lumaset_plugin_to_hex(const char *mid, const std::string &json) {
    // The buffer is zero-filled, so the text returned below ends at the plug-in's first NUL or at
    // the first unused byte.
    std::vector<char> out(LU_PLUGIN_OUT, '\0');
    int r = json_to_hex(mid, json.c_str(), out.data(), out.size());
    // A result below 1 is treated as no instruction, whatever the plug-in wrote to the buffer.
    if (r < 1) {
        TAVO_LOGW("json_to_hex of %s gave nothing for %.200s", mid, json.c_str());
        return std::nullopt;
    }
    return std::string(out.data());
}

int lumaset_cmd_to_at(const char *instruction, const host_lumaset_devcie_info_t &dev) {
    tavo_cjson_ptr j(instruction ? cJSON_Parse(instruction) : nullptr);
    if (!j) return -1;
    const cJSON *doc = j.get();
    const uint16_t addr = uint16_t(dev.addr);
    const char *bin = text(doc, "bin");
    const char *atcmd = text(doc, "atcmd");
    // Raw form: "bin" holds hex text and "atcmd" names the queue. The 100-character limit keeps
    // the decoded bytes within the 50-byte buffer `b`.
    if (bin && atcmd && strlen(bin) <= 100 && strlen(atcmd) <= 20) {
        const int n = int(strlen(bin));
        uint8_t b[50];
        // Needs an even, non-zero number of hex digits that decode.
        if (n < 2 || n % 2 || !StringToHex(bin, n, b, n / 2)) return -1;
        // The count includes itself: 0 would give a length of -1, more than the bytes decoded
        // would read past them.
        if (b[0] < 1 || b[0] > n / 2) {
            TAVO_LOGW("instruction count byte %u outside 1..%d: dropped", b[0], n / 2);
            return -1;
        }
        // For example, "bin" "03AABB" decodes to 03 AA BB. The count 3 is within 1..3, so len is 2
        // and bytes AA BB are queued.
        const uint8_t len = uint8_t(b[0] - 1);
        // Any other atcmd in the raw form returns -1 without queuing anything.
        if (strcmp(atcmd, "AT+CTRL") == 0) {
            LU_LOG("AT_CTRL addr is : %d", addr);
            int rc = at_ctrl_msg_add_queue(addr, b + 1, len);
            lumaset_only_status_add(dev);
            return rc;
        }
        if (strcmp(atcmd, "AT+SCENE") == 0) {
            const char *reqId = text(doc, "reqId");
            const cJSON *sid = number(doc, "lusceneid");
            // The scene id is range-checked as a double, so fractional or out-of-range values are
            // refused before valueint is used. Id 255 is refused as well.
            if (!reqId || !sid || sid->valuedouble < 1 || sid->valuedouble > 65535 ||
                sid->valueint == 255)
                return -1;
            return at_scene_msg_add_queue(uint32_t(sid->valueint), addr, b + 1, len, reqId);
        }
        return -1;
    }
    // Field form, tried in a fixed order. roomid with keyid sets a key's room, and roomid alone
    // sets a device's room. Both are checked before any scene or binding fields are looked at.
    const cJSON *roomid = number(doc, "roomid");
    const cJSON *keyid = number(doc, "keyid");
    const char *type = text(doc, "type");
    const cJSON *sid = number(doc, "lusceneid");
    if (roomid && keyid) return at_roomset_msg_add_queue(roomid->valueint, keyid->valueint, addr);
    if (roomid) return at_other_roomset_msg_add_queue(uint8_t(roomid->valueint), addr);
    const char *reqId = text(doc, "reqId");
    // A scene binding needs keyid, type, lusceneid and reqId together. Only "bind" on mid 50306
    // uses the blswitch queue; "unbind" uses the same queue for every type.
    if (keyid && type && sid && reqId) {
        const uint32_t s = uint32_t(sid->valueint);
        if (strcmp(type, "bind") == 0)
            return strcmp(dev.mid, "50306") == 0
                       ? at_blswitch_scene_msg_bind_queue(s, keyid->valueint, addr, reqId)
                       : at_scene_msg_bind_queue(s, keyid->valueint, addr, reqId);
        if (strcmp(type, "unbind") == 0)
            return at_scene_msg_unbind_queue(s, keyid->valueint, addr, reqId);
        return -1;
    }
    const cJSON *daddr = number(doc, "addr");
    const cJSON *dtype = number(doc, "devicetype");
    // A device binding is used when scene fields are incomplete but "addr" and "devicetype" are
    // numbers. The target address is cut to its low byte.
    if (keyid && type && daddr && dtype) {
        const int da = daddr->valueint & 0xFF;
        if (strcmp(type, "bind") == 0)
            return at_device_msg_bind_queue(keyid->valueint, addr, da, dtype->valueint);
        if (strcmp(type, "unbind") == 0)
            return at_device_msg_unbind_queue(keyid->valueint, addr, da, dtype->valueint);
        return -1;
    }
    // A scene deletion needs only type "delete" and lusceneid. Any other combination of fields
    // returns -1.
    if (type && strcmp(type, "delete") == 0 && sid)
        return at_scene_msg_delete_queue(uint32_t(sid->valueint), addr);
    return -1;
}

int lumaset_plugin_execute(const host_lumaset_devcie_info_t &dev, const cJSON *json,
                           const char *reqId, int times) {
    // The plug-in's output replaces the input JSON. With a reqId, that output must itself parse as
    // JSON or nothing is executed.
    auto hex = lumaset_plugin_to_hex(dev.mid, print_unformatted(json));
    if (!hex) return -1;
    std::string instruction = *hex;
    if (reqId) {
        tavo_cjson_ptr j(cJSON_Parse(hex->c_str()));
        if (!j) return -1;
        // The old member is deleted before the new one is added, so the instruction carries
        // exactly one "reqId".
        cJSON_DeleteItemFromObjectCaseSensitive(j.get(), "reqId");
        cJSON_AddStringToObject(j.get(), "reqId", reqId);
        instruction = print_unformatted(j.get());
    }
    int rc = 0;
    // Failures are OR-ed together, so one -1 among the repeats makes the result -1. A `times` of 0
    // queues nothing and returns 0.
    for (int i = 0; i < times; ++i) rc |= lumaset_cmd_to_at(instruction.c_str(), dev);
    return rc ? -1 : 0;
}

// ---- topic handlers

int lumaset_ctrl_handle(const char *, const char *payload) {
    LU_LOG("recive ctrl event: %s", payload ? payload : "");
    tavo_cjson_ptr plain = lumaset_request_event_pack_get(payload);
    if (!plain) return -1;
    cJSON *doc = plain.get();
    const char *t = text(doc, "t");
    if (t && strcmp(t, "jsonCmd") == 0) {
        // "jsonCmd" is rewritten to "cmd" in the document itself before it is printed for the
        // plug-in. The plug-in therefore receives "cmd".
        if (cJSON_ReplaceItemInObjectCaseSensitive(doc, "t", cJSON_CreateString("cmd")))
            LU_LOG("t field updated: jsonCmd -> cmd");
        else
            LU_LOG("failed to update t field");
    }
    const char *mac = text(doc, "sub");
    // The target comes from "sub", falling back to "mac". At most 14 characters are accepted, so a
    // panel MAC with a two-digit key suffix passes.
    if (!mac) mac = text(doc, "mac");
    if (!mac || strlen(mac) > 14) return -1;
    auto rows = lumaset_rows_by_mac(mac);
    if (rows.empty()) return -1;
    // Each row of the MAC gets its type-specific action. The plug-in conversion and execution
    // below use only the first row's type and address.
    for (const auto &r : rows) control_by_type(r, doc);
    const std::string body = print_unformatted(doc);
    LU_LOG("%s", body.c_str());
    auto hex = lumaset_plugin_to_hex(rows[0].mid, body);
    if (!hex) return -1;
    return lumaset_cmd_to_at(hex->c_str(), rows[0]);
}

int lumaset_device_delete_handle(const char *, const char *payload) {
    LU_LOG("recive device delete event: %s", payload ? payload : "");
    int rc = 0;
    // Each object is handled on its own. A missing "mac" or an unknown device sets -1 but does not
    // stop the remaining objects.
    each_event(payload, [&](const cJSON *doc) {
        const char *mac = text(doc, "mac");
        if (!mac) {
            lu_print(LU_DEBUG_ERROR, "[%s]subSceneID or type or subMac error!", "lumaset_device_delete_handle");
            rc = -1;
            return;
        }
        if (delete_by_mac(mac, "lumaset_device_delete_handle") != 0) rc = -1;
    });
    return rc;
}

int lumaset_device_applet_delete_handle(const char *mac) {
    LU_LOG("recive device applet delete event: %s", mac ? mac : "");
    if (!mac) return -1;
    // Runs on the caller's thread. It shares with the topic handlers only the device tables it
    // deletes from and the queues it adds resets to.
    return delete_by_mac(mac, __func__);
}

namespace {

// Each "dat" text of the events' `column` entries to `act` (false: not a value it takes);
// 0 when one was taken.
template <class F>
int each_column_value(const char *payload, const char *func, const char *column,
                      const char *not_column, const char *not_value, F &&act) {
    // Stays -1 unless at least one matching column's value is taken. Events without plaintext
    // arrays, wrong columns and rejected values all leave it at -1.
    int rc = -1;
    each_event(payload, [&](const cJSON *doc) {
        const cJSON *cols, *dat;
        if (!cols_dat(doc, func, &cols, &dat)) return;
        const int n = std::min(cJSON_GetArraySize(cols), cJSON_GetArraySize(dat));
        for (int i = 0; i < n; ++i) {
            const char *c = cJSON_GetStringValue(cJSON_GetArrayItem(cols, i));
            const char *d = cJSON_GetStringValue(cJSON_GetArrayItem(dat, i));
            // Columns and values are paired by position. For example, cols ["key"] with dat
            // ["matching"] calls `act("matching")`.
            if (!c || strcmp(c, column) != 0)
                lu_print(LU_DEBUG_ERROR, "[%s]%s", func, not_column);
            else if (d && act(d))
                rc = 0;
            else
                lu_print(LU_DEBUG_ERROR, "[%s]%s", func, not_value);
        }
    });
    return rc;
}

}  // namespace

int lumaset_key_handle(const char *, const char *payload) {
    return each_column_value(payload, __func__, "key", "not a key event", "not a success value",
                             [](const char *d) {
                                 // Starts pairing on the mesh, then publishes the pair event with
                                 // value 0.
                                 if (strcmp(d, "matching") == 0) {
                                     at_pairstart_msg_add_queue();
                                     lumaset_pair_send(0);
                                     return true;
                                 }
                                 if (strcmp(d, "reset") == 0) {
                                     // The tables are recreated right after the removal, so code
                                     // that writes to or refreshes them finds empty tables rather
                                     // than missing ones.
                                     tavo_rm_tavo_info_db();
                                     // empty tables, not none: writes and the refresh go on
                                     lumaset_sql_tables_create();
                                     return true;
                                 }
                                 return false;
                             });
}

int lumaset_status_handle(const char *, const char *payload) {
    return each_column_value(payload, __func__, "matching", "not a status event",
                             "not a success status value", [](const char *d) {
                                 // Both "success" and "fail" end pairing the same way. Any other
                                 // value is rejected.
                                 if (strcmp(d, "success") != 0 && strcmp(d, "fail") != 0)
                                     return false;
                                 at_pairstop_msg_add_queue();
                                 return true;
                             });
}

int lumaset_room_set_handle(const char *mac, const char *mid, uint32_t roomid) {
    // -2 for a null argument. -1 for a mid containing '_' or a MAC with no rows.
    if (!mac || !mid) return -2;
    LU_LOG("lumaset room set submac: %s sub_mid: %s roomid: %u", mac, mid, roomid);
    if (strchr(mid, '_')) {
        LU_LOG("%s mid illegal", mid);
        return -1;
    }
    auto rows = lumaset_rows_by_mac(mac);
    if (rows.empty()) {
        lu_print(LU_DEBUG_ERROR, "[%s]sublist do not have this mac!", __func__);
        return -1;
    }
    tavo_cjson_ptr j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "roomid", roomid);
    char m[13];
    snprintf(m, sizeof m, "%.12s", mac);
    cJSON_AddStringToObject(j.get(), "mac", m);
    if (strcmp(mid, "58854") == 0) {
        // A key panel's MAC must be 14 characters with two digits at the end, which become the key
        // id. For example, a MAC ending in "07" gives keyid 7.
        if (strlen(mac) != 14 || !isdigit(uint8_t(mac[12])) || !isdigit(uint8_t(mac[13]))) {
            TAVO_LOGW("key panel %s carries no two-digit key id: room not set", mac);
            return -1;
        }
        cJSON_AddNumberToObject(j.get(), "keyid", atoi(mac + 12));
    }
    cJSON_AddStringToObject(j.get(), "atcmd", "AT_CTRL");
    // The instruction is built with the first row's plug-in and executed three times. Any failed
    // run makes the result -1.
    return lumaset_plugin_execute(rows[0], j.get(), nullptr, 3);
}

int new_online_device_list(const char *mac) {
    if (!mac) return -2;
    LU_LOG("new_online_device_list: %s", mac);
    for (const auto &d : product_devlist_snapshot()) {
        // The full MAC text is compared, with no 12-character truncation, so a key panel's entry
        // matches only the exact suffixed MAC.
        if (strcmp(d->mac, mac) != 0) continue;
        uint32_t room;
        int addr;
        std::string mid;
        {
            // Fields are copied out under the entry's mutex so the queueing below runs without
            // holding it.
            std::lock_guard lk(d->mtx);
            room = d->roomId;
            addr = d->macId;
            mid.assign(d->mid, strnlen(d->mid, sizeof d->mid));
        }
        // Entries with no room, or with an id that does not fit 16 bits, are skipped.
        if (room == 0 || addr < 0 || addr > 0xFFFF) continue;
        for (int i = 0; i < 3; ++i) {
            // For a key panel, the key id is the low four bits of the MAC's last character, e.g.
            // '7' gives 7. Each room set is queued three times.
            if (mid == "58854" && strlen(mac) >= 14)
                at_roomset_msg_add_queue(int(room), mac[13] & 0x0F, uint16_t(addr));
            else
                at_other_roomset_msg_add_queue(uint8_t(room), uint16_t(addr));
        }
    }
    // The MAC is recorded whether or not any device-list entry matched.
    std::lock_guard lk(g_new_mu);
    if (g_new_devices.size() >= kNewDeviceMax) {
        TAVO_LOGW("new-device list full: %s gets no first status query", mac);
        return -1;
    }
    g_new_devices.emplace_back(mac);
    return 0;
}

std::vector<std::string> lumaset_new_device_list_take() {
    std::lock_guard lk(g_new_mu);
    // Copies the list and empties it under one lock, so a MAC appended concurrently is either in
    // this result or kept for the next call.
    std::vector<std::string> out(g_new_devices.begin(), g_new_devices.end());
    g_new_devices.clear();
    return out;
}

int lumaset_device_bind_handle(const char *, const char *payload) {
    LU_LOG("recive device bind event: %s", payload ? payload : "");
    int rc = 0;
    each_event(payload, [&](const cJSON *doc) {
        const cJSON *addr = number(doc, "addr");
        const char *sub = text(doc, "subMac");
        const cJSON *keyid = number(doc, "keyid");
        const char *type = text(doc, "type");
        // "subMac" must be exactly 12 characters, and "addr", "keyid" and "type" must all be
        // present.
        if (!addr || !sub || strlen(sub) != 12 || !keyid || !type) {
            lu_print(LU_DEBUG_ERROR, "[%s]subSceneID or subMac or keyid error!", "lumaset_device_bind_handle");
            rc = -1;
            return;
        }
        auto rows = lumaset_rows_by_mac(sub);
        if (rows.empty()) {
            lu_print(LU_DEBUG_ERROR, "[%s]sublist do not have this mac!", "lumaset_device_bind_handle");
            rc = -1;
            return;
        }
        tavo_cjson_ptr j(cJSON_CreateObject());
        auto target = lumaset_rows_by_addr(addr->valueint);
        // The target address's own type decides "devicetype": 1 or 2 for the listed mids. It is
        // left out when the target is unknown or of another type.
        if (!target.empty()) {
            if (lumaset_mid_in(target[0].mid, {"46745", "35477"}))
                cJSON_AddNumberToObject(j.get(), "devicetype", 1);
            else if (strcmp(target[0].mid, "44338") == 0)
                cJSON_AddNumberToObject(j.get(), "devicetype", 2);
        }
        cJSON_AddNumberToObject(j.get(), "addr", addr->valueint);
        cJSON_AddStringToObject(j.get(), "mac", sub);
        cJSON_AddNumberToObject(j.get(), "keyid", keyid->valueint);
        cJSON_AddStringToObject(j.get(), "atcmd", "AT_SCENE");
        cJSON_AddStringToObject(j.get(), "type", type);
        // Executed three times with the binding panel's first row. Any failure marks the whole
        // payload -1, but later objects are still processed.
        if (lumaset_plugin_execute(rows[0], j.get(), nullptr, 3) != 0) rc = -1;
    });
    return rc;
}
