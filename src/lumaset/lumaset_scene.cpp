/*
 * Turns scene requests that arrive as packed JSON events into module commands, and keeps a fixed
 * table of pending scene deletions. Each public handler runs its callback on every event in the
 * payload through each_event, so one payload can carry several requests. A deletion fills a
 * g_delete entry with one item per device MAC. A later scene-set naming that device clears its
 * item, and the entry is freed once none remain; a set for scene 255 or 250 with no known device
 * replays every pending deletion and frees all entries. A bind stores the key's scene in the scene
 * table before the command goes to the panel.
 */
#include "lumaset_scene.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/tavo_data_tool.h"
#include "core/tavo_log.h"
#include "device/tavo_devlist.h"
#include "lumaset_ctrl.h"
#include "lumaset_log.h"
#include "lumaset_main.h"

namespace {

struct delete_item {
    uint8_t enable = 0;
    char mac[LU_SCENE_DELETE_MAC] = {};
};

// A scene's pending deletion: count is the number of MACs it was made with, num the items not yet
// confirmed; the entry is freed when num reaches 0.
struct delete_entry {
    uint8_t enable = 0;
    uint32_t luSceneid = 0;
    uint16_t count = 0;
    uint16_t num = 0;
    // The request's type text, replayed as the type of each pending item when a big scene (255 or
    // 250) is set.
    char type[20] = {};
    std::vector<delete_item> items;
};

// Main thread only.
delete_entry g_delete[LU_SCENE_DELETE_ENTRIES];

const char *text(const cJSON *obj, const char *name) {
    return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

const cJSON *number(const cJSON *obj, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(v) ? v : nullptr;
}

// Accepts only a number in 1..65535; the stored id is cJSON's integer part of it, so 3.7 gives 3.
bool scene_id_of(const cJSON *doc, uint32_t *id) {
    const cJSON *v = number(doc, "subSceneID");
    if (!v || v->valuedouble < 1 || v->valuedouble > 65535) return false;
    *id = uint32_t(v->valueint);
    return true;
}

template <class F>
int each_event(const char *payload, F &&f) {
    // Every event is handled even after one fails; the result is -1 if any event did not unpack or
    // its callback returned nonzero, else 0.
    int rc = 0;
    for (const auto &obj : get_adhesion_json(payload ? payload : "")) {
        tavo_cjson_ptr plain = lumaset_event_pack_get(obj.c_str());
        if (!plain || f(plain.get()) != 0) rc = -1;
    }
    return rc;
}

// Finds the enabled entry for a scene id; ids are unique among enabled entries because a deletion
// for a known id reuses its entry.
delete_entry *entry_for(uint32_t id) {
    for (auto &e : g_delete)
        if (e.enable && e.luSceneid == id) return &e;
    return nullptr;
}

// Resetting to a default entry also empties the item vector, so a freed entry owns no items.
void entry_free(delete_entry &e) {
    e = delete_entry{};
}

// The device's item of the scene's pending deletion is done.
void delete_item_clear(uint32_t id, const char *mac) {
    delete_entry *e = entry_for(id);
    if (!e) return;
    for (auto &it : e->items) {
        // Only the first 12 characters of the MAC are compared. Every matching enabled item is
        // cleared, so a MAC listed twice costs num two.
        if (!it.enable || strncmp(it.mac, mac, 12) != 0) continue;
        it.enable = 0;
        // The guard keeps num from wrapping below zero.
        if (e->num) --e->num;
        LU_LOG("delete delete_scene_mac:%s,num[%d]", it.mac, e->num);
    }
    if (e->num == 0) entry_free(*e);
}

// Sends a scene command with no reqId to the first device row for the MAC; -1 when the MAC names
// no device.
int execute_scene(const char *mac, uint32_t id, const char *type, const char *func) {
    auto rows = lumaset_rows_by_mac(mac);
    if (rows.empty()) {
        lu_print(LU_DEBUG_ERROR, "[%s]sublist do not have this mac!", func);
        return -1;
    }
    tavo_cjson_ptr j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "lusceneid", id);
    cJSON_AddStringToObject(j.get(), "mac", mac);
    cJSON_AddStringToObject(j.get(), "type", type);
    cJSON_AddStringToObject(j.get(), "atcmd", "AT_SCENE");
    return lumaset_plugin_execute(rows[0], j.get(), nullptr, 1);
}

// The keys of a bind or unbind request; false (its message) when one is missing or the key id is
// not 1..10: the binding key is address x 10 + key number, so a key number of 10 or more would
// name the neighbouring address's key. The type may be "unbind", six characters.
struct bind_request {
    uint32_t id;
    const char *sub, *type, *reqId;
    int keynum;
};
// Fills r from the request; keyid 1..10 becomes the 0-based keynum 0..9, so keyid 3 gives keynum
// 2.
bool bind_keys(const cJSON *doc, const char *func, bind_request *r) {
    const cJSON *keyid = number(doc, "keyid");
    r->sub = text(doc, "subMac");
    r->type = text(doc, "type");
    r->reqId = text(doc, "reqId");
    if (!scene_id_of(doc, &r->id) || !r->sub || !keyid || !r->type || strlen(r->type) > 6 ||
        !r->reqId) {
        lu_print(LU_DEBUG_ERROR, "[%s]subSceneID or subMac or keyid error!", func);
        return false;
    }
    if (keyid->valuedouble < 1 || keyid->valuedouble > 10) {
        TAVO_LOGW("key id %g outside 1..10: refused", keyid->valuedouble);
        return false;
    }
    r->keynum = keyid->valueint - 1;
    return true;
}

// The scene id is passed apart from r so an unbind can send scene 100 instead of r.id; the key
// goes out 0-based.
int bind_execute(const host_lumaset_devcie_info_t &panel, const bind_request &r, uint32_t id,
                 const char *type) {
    tavo_cjson_ptr j(cJSON_CreateObject());
    cJSON_AddNumberToObject(j.get(), "lusceneid", id);
    cJSON_AddStringToObject(j.get(), "mac", r.sub);
    cJSON_AddNumberToObject(j.get(), "keyid", r.keynum);
    cJSON_AddStringToObject(j.get(), "atcmd", "AT_SCENE");
    cJSON_AddStringToObject(j.get(), "type", type);
    return lumaset_plugin_execute(panel, j.get(), r.reqId, 1);
}

// Device types whose key is unbound by binding it to scene 100 rather than by an unbind command.
bool falls_back_to_100(const char *mid) {
    return lumaset_mid_in(mid, {"49690", "51124", "51465"});
}

}  // namespace

int lumaset_scene_set_handle(const char *, const char *payload) {
    LU_LOG("recive scene set event: %s", payload ? payload : "");
    return each_event(payload, [](const cJSON *doc) {
        uint32_t id;
        const char *cmd = text(doc, "cmd");
        const char *reqId = text(doc, "reqId");
        // cmd must be at most 1023 characters and reqId at most 127. Returning 0 rather than -1
        // keeps such an event from failing the payload.
        if (!scene_id_of(doc, &id) || !cmd || strlen(cmd) > 1023 || !reqId ||
            strlen(reqId) > 127) {
            // a deletion on the same topic carries none of these
            if (!cJSON_GetObjectItemCaseSensitive(doc, "type"))
                lu_print(LU_DEBUG_ERROR, "[%s]subSceneID or cmd error!", "lumaset_scene_set_handle");
            return 0;
        }
        tavo_cjson_ptr c(cJSON_Parse(cmd));
        // cmd is itself JSON text; anything but an object fails the event.
        if (!cJSON_IsObject(c.get())) return -1;
        const char *mac = text(c.get(), "sub");
        if (!mac) mac = text(c.get(), "mac");
        // Without a device MAC only scene 255 goes on, to the big-scene step below.
        if (!mac && id != 255) return 0;
        // A set that names a device counts as that device's confirmation of the scene's pending
        // deletion.
        if (mac) delete_item_clear(id, mac);
        auto rows = mac ? lumaset_rows_by_mac(mac) : std::vector<host_lumaset_devcie_info_t>{};
        if (!rows.empty()) {
            // The scene id of the request replaces any lusceneid inside cmd.
            cJSON_DeleteItemFromObjectCaseSensitive(c.get(), "lusceneid");
            cJSON_AddNumberToObject(c.get(), "lusceneid", id);
            return lumaset_plugin_execute(rows[0], c.get(), reqId, 1);
        }
        // Also reached when a MAC was given but matches no device. Every pending deletion is sent
        // again to its unconfirmed devices and then dropped, whatever their result.
        if (id == 255 || id == 250) {
            at_bigscene_msg_add_queue(id);
            for (auto &e : g_delete) {
                if (!e.enable) continue;
                for (const auto &it : e.items)
                    if (it.enable) execute_scene(it.mac, e.luSceneid, e.type, "lumaset_scene_set_handle");
                entry_free(e);
            }
            return 0;
        }
        lu_print(LU_DEBUG_ERROR, "[%s]sublist do not have this mac!", "lumaset_scene_set_handle");
        return -1;
    });
}

// Records a deletion and sends the delete to each listed device. One bad MAC refuses the whole
// event, before any entry is touched.
int lumaset_scene_delete_handle(const char *, const char *payload) {
    LU_LOG("recive scene delete event: %s", payload ? payload : "");
    return each_event(payload, [](const cJSON *doc) {
        uint32_t id;
        const char *type = text(doc, "type");
        // Events on this topic that are not deletions are passed over with 0.
        if (!type || strcmp(type, "delete") != 0 || !scene_id_of(doc, &id)) return 0;
        const cJSON *macs = cJSON_GetObjectItemCaseSensitive(doc, "subMac");
        if (!cJSON_IsArray(macs)) {
            lu_print(LU_DEBUG_ERROR, "[%s]subSceneID or type or subMac error!", "lumaset_scene_delete_handle");
            return -1;
        }
        std::vector<std::string> list;
        for (const cJSON *m = macs->child; m; m = m->next) {
            const char *s = cJSON_GetStringValue(m);
            // Length is checked here so the copy into the item's buffer below never truncates.
            if (!s || strlen(s) >= LU_SCENE_DELETE_MAC) {
                TAVO_LOGW("scene %u deletion refused: a MAC is not a text of at most %zu "
                          "characters",
                          id, LU_SCENE_DELETE_MAC - 1);
                return -1;
            }
            list.emplace_back(s);
        }
        // A second deletion of the same scene reuses its entry; the reset below replaces the
        // earlier MAC list instead of merging.
        delete_entry *e = entry_for(id);
        if (!e)
            for (auto &c : g_delete)
                if (!c.enable) {
                    e = &c;
                    break;
                }
        if (!e) {
            TAVO_LOGW("scene %u deletion refused: all %d pending-deletion entries are taken", id,
                      LU_SCENE_DELETE_ENTRIES);
            return -1;
        }
        entry_free(*e);
        e->items.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            e->items[i].enable = 1;
            snprintf(e->items[i].mac, sizeof e->items[i].mac, "%s", list[i].c_str());
        }
        e->enable = 1;
        e->luSceneid = id;
        e->count = e->num = uint16_t(list.size());
        snprintf(e->type, sizeof e->type, "%s", type);
        // An empty list leaves no entry behind, since none could ever be confirmed.
        if (list.empty()) entry_free(*e);
        // The delete is sent to every listed MAC even when the entry could not be kept.
        for (const auto &m : list) execute_scene(m.c_str(), id, "delete", "lumaset_scene_delete_handle");
        auto h = lumaset_host_hooks_get();
        for (const auto &m : list) {
            // Only devices the host itself reports as its own subdevices also get the host-side
            // scene removal.
            if (!product_get_subdev_form_host(m.c_str())) continue;
            if (h.scene_remove)
                h.scene_remove(m, id);
            else
                LU_LOG("device scene command not present");
        }
        return 0;
    });
}

// Removes scene id from every key bound to it in the scene table; -1 when no key is bound.
int lumaset_scene_deleteb_handle(const char *, const char *payload) {
    return each_event(payload, [](const cJSON *doc) {
        uint32_t id;
        const char *mac = text(doc, "mac");
        const char *type = text(doc, "type");
        const char *reqId = text(doc, "reqId");
        if (!scene_id_of(doc, &id) || !mac || !type || !reqId) {
            lu_print(LU_DEBUG_ERROR, "[%s]subSceneID or type or subMac error!",
                     "lumaset_scene_deleteb_handle");
            return -1;
        }
        std::vector<host_lumaset_scene_devcie_info_t> rows;
        lumaset_scene_info_sql_table_select(LU_SCENE_DB, LU_SCENE_TABLE, "SCENEID", int(id), &rows);
        if (rows.empty()) {
            lu_print(LU_DEBUG_ERROR, "[%s]sublist do not have this mac!",
                     "lumaset_scene_deleteb_handle");
            return -1;
        }
        for (const auto &r : rows) {
            tavo_cjson_ptr j(cJSON_CreateObject());
            cJSON_AddNumberToObject(j.get(), "lusceneid", id);
            cJSON_AddStringToObject(j.get(), "type", type);
            // The request is converted by the key device type's plugin; a row whose conversion
            // fails or is not JSON is skipped.
            auto hex = lumaset_plugin_to_hex(r.mid, print_unformatted(j.get()));
            tavo_cjson_ptr out(hex ? cJSON_Parse(hex->c_str()) : nullptr);
            if (!out) continue;
            // Fallback types are rebound to scene 100; other types get an unbind only when their
            // plugin answered with the type deleteb.
            if (falls_back_to_100(r.mid)) {
                at_scene_msg_bind_queue(100, r.keynum, r.addr, reqId);
            } else {
                const char *t = text(out.get(), "type");
                if (t && strcmp(t, "deleteb") == 0)
                    at_scene_msg_unbind_queue(id, r.keynum, r.addr, reqId);
            }
        }
        // The scene delete is queued three times whatever the rows gave.
        for (int i = 0; i < 3; ++i) at_scene_msg_delete_queue(id, 0);
        return 0;
    });
}

int lumaset_scene_bind_handle(const char *, const char *payload) {
    LU_LOG("recive scene bind event: %s", payload ? payload : "");
    return each_event(payload, [](const cJSON *doc) {
        bind_request r;
        if (!bind_keys(doc, "lumaset_scene_bind_handle", &r)) return -1;
        auto rows = lumaset_rows_by_mac(r.sub);
        if (rows.empty()) {
            lu_print(LU_DEBUG_ERROR, "[%s]sublist do not have this mac!",
                     "lumaset_scene_bind_handle");
            return -1;
        }
        const auto &panel = rows[0];
        host_lumaset_scene_devcie_info_t b;
        // The key's row id: panel address 12 with keyid 3 (keynum 2) gives 122.
        b.addrkeynum = uint32_t(panel.addr) * 10 + uint32_t(r.keynum);
        b.addr = uint16_t(panel.addr);
        b.sceneid = r.id;
        b.keynum = uint8_t(r.keynum);
        snprintf(b.mid, sizeof b.mid, "%s", panel.mid);
        std::vector<host_lumaset_scene_devcie_info_t> have;
        lumaset_scene_info_sql_table_select(LU_SCENE_DB, LU_SCENE_TABLE, "ADDRKEYNUM",
                                            (long long)b.addrkeynum, &have);
        // A row found by that id is updated only when it holds the same address and key; otherwise
        // a new row is inserted.
        bool same = !have.empty() && have[0].addr == b.addr && have[0].keynum == b.keynum;
        int ok = same ? lumaset_scene_info_sql_table_update(LU_SCENE_DB, LU_SCENE_TABLE,
                                                            b.addrkeynum, "SCENEID",
                                                            (long long)r.id)
                      : lumaset_scene_info_sql_table_insert(LU_SCENE_DB, LU_SCENE_TABLE, &b);
        // A failed store is only logged: the command still goes out and the handler's result is
        // that of the execute.
        if (!ok) TAVO_LOGW("binding of key %u not stored", b.addrkeynum);
        return bind_execute(panel, r, r.id, r.type);
    });
}

// Unbinding does not change the scene table; it only sends the command.
int lumaset_scene_unbind_handle(const char *, const char *payload) {
    return each_event(payload, [](const cJSON *doc) {
        bind_request r;
        if (!bind_keys(doc, "lumaset_scene_unbind_handle", &r)) return -1;
        auto rows = lumaset_rows_by_mac(r.sub);
        if (rows.empty()) {
            lu_print(LU_DEBUG_ERROR, "[%s]sublist do not have this mac!",
                     "lumaset_scene_unbind_handle");
            return -1;
        }
        // For fallback types an unbind is sent as a bind of the key to scene 100.
        if (falls_back_to_100(rows[0].mid)) return bind_execute(rows[0], r, 100, "bind");
        return bind_execute(rows[0], r, r.id, r.type);
    });
}

// Runs a scene: the result is the queueing result, while the panel scene is set and sent either
// way.
int lumaset_scene_ctrl_handle(const char *, const char *payload) {
    LU_LOG("recive cmd event: %s", payload ? payload : "");
    return each_event(payload, [](const cJSON *doc) {
        uint32_t id;
        if (!scene_id_of(doc, &id)) return -1;
        int rc = at_scene_ctrl_msg_add_queue(id);
        lumaset_panel_scene_set(id);
        linkpad2_send_flag_list();
        lumaset_linkpad2_sceneid_send(id);
        return rc;
    });
}

int lumaset_scene_lock_handle(const char *, const char *payload) {
    LU_LOG("recive scene lock cmd event: %s", payload ? payload : "");
    return each_event(payload, [](const cJSON *doc) {
        const cJSON *plain = cJSON_GetObjectItemCaseSensitive(doc, "plaintext");
        const cJSON *cols = cJSON_GetObjectItemCaseSensitive(plain, "cols");
        const cJSON *dat = cJSON_GetObjectItemCaseSensitive(plain, "dat");
        if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) return -1;
        // cols and dat are parallel arrays; elements beyond the shorter one are ignored.
        const int n = std::min(cJSON_GetArraySize(cols), cJSON_GetArraySize(dat));
        for (int i = 0; i < n; ++i) {
            const char *c = cJSON_GetStringValue(cJSON_GetArrayItem(cols, i));
            const cJSON *v = cJSON_GetArrayItem(dat, i);
            if (!c || strcmp(c, "scenelock") != 0 || !cJSON_IsNumber(v)) continue;
            // Each scenelock column is applied in order, so the last one wins. Turning lock 1 on
            // sends it with lock 2's current value.
            lumaset_scene_lock_set(1, v->valueint);
            if (v->valueint == 1) lumaset_scene_lock_send(1, lumaset_scene_lock_get(2));
        }
        return 0;
    });
}

// The event here is a bare number. Setting lock 2 to 0 sends lock 1's current value with lock 2
// off; other values are only stored.
int lumaset_scene2_lock_handle(const char *, const char *payload) {
    LU_LOG("recive scene lock2 cmd event: %s", payload ? payload : "");
    return each_event(payload, [](const cJSON *doc) {
        if (!cJSON_IsNumber(doc)) return -1;
        lumaset_scene_lock_set(2, doc->valueint);
        if (doc->valueint == 0) lumaset_scene_lock_send(lumaset_scene_lock_get(1), 0);
        return 0;
    });
}

// kind is used directly as an index into kTopic, so it must be 0, 1 or 2. An address with no
// device row publishes with an empty MAC and type.
void lumaset_scene_result_send(lumaset_scene_result_t kind, const std::string &reqId, int code,
                               uint16_t addr) {
    static const char *const kTopic[] = {"scene/resp", "scene/bind/resp", "scene/unbind/resp"};
    auto rows = lumaset_rows_by_addr(addr);
    const char *mac = rows.empty() ? "" : rows[0].mac;
    const char *mid = rows.empty() ? "" : rows[0].mid;
    tavo_cjson_ptr body(cJSON_CreateObject());
    // A result with code 300 goes out without a reqId, only the code.
    if (code != 300) cJSON_AddStringToObject(body.get(), "reqId", reqId.c_str());
    cJSON_AddNumberToObject(body.get(), "r", code);
    lumaset_event_publish(kTopic[kind], body.get(), mac, mid);
}

// Devices still to confirm the scene's deletion; 0 when none is pending.
int lumaset_scene_delete_pending(uint32_t sceneid) {
    const delete_entry *e = entry_for(sceneid);
    return e ? e->num : 0;
}

void lumaset_scene_reset() {
    for (auto &e : g_delete) entry_free(e);
}
