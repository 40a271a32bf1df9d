// The room table: the app's paged room-list push and the cloud's whole table.
#include <cstring>
#include <mutex>
#include <string>

#include "command/tavo_handle_list.h"
#include "command/tavo_list_internal.h"
#include "link/tavo_cloud.h"

using namespace tavo_handle_detail;
namespace ld = tavo::list_detail;

namespace {

// Position of the running room-list push: rooms of the app's list received so far (the rooms
// beyond the table's capacity are counted, not stored).
std::mutex g_room_mu;
// Guarded by g_room_mu; set back to 0 when a push starts (i 0) and after its last page is
// answered.
int g_room_count = 0;

// Empties the table. Caller holds the list lock.
void table_clear(tavo_host_info_t *host) {
    // Every name becomes empty, so table_size afterwards reports 0.
    host->roomlist.fill(tavo_room_t{});
}

// Rooms in use: the table ends at the first empty name. Caller holds the list lock.
size_t table_size(const tavo_host_info_t *host) {
    // Example: names "Hall", "Bed", "" and more after them count as 2; rooms past the first empty
    // name are never seen.
    size_t n = 0;
    while (n < host->roomlist.size() && host->roomlist[n].name[0] != '\0') ++n;
    return n;
}

// [{"id","sId","name"},...] of the rooms in use, built under the list lock.
std::string table_text() {
    // The array owns each object added to it and frees them all when the pointer goes out of
    // scope.
    auto arr = cjson_ptr(cJSON_CreateArray(), cJSON_Delete);
    {
        auto lk = product_devlist_lock();
        const tavo_host_info_t *host = product_get_host_list();
        for (size_t k = 0, n = table_size(host); k < n; ++k) {
            const tavo_room_t &r = host->roomlist[k];
            cJSON *o = cJSON_CreateObject();
            cJSON_AddNumberToObject(o, "id", r.id);
            cJSON_AddNumberToObject(o, "sId", r.sId);
            cJSON_AddStringToObject(o, "name", r.name);
            cJSON_AddItemToArray(arr.get(), o);
        }
    }
    // Printing happens after the list lock's scope has ended.
    return print_unformatted(arr.get());
}

// A room name that a table entry can hold: not empty (an empty name ends the table) and short
// enough for the field.
bool name_fits(const char *name) {
    // strlen must stay below the field size to leave room for the terminating zero: a 16-byte
    // field takes at most 15 characters.
    return name && *name && strlen(name) < sizeof(tavo_room_t{}.name);
}

bool room_id_ok(const cJSON *item) {
    // The range is that of uint32_t, so the uint32_t(valuedouble) conversions below stay in range.
    return whole_in(item, 0, 4294967295.0);
}

}  // namespace

void tavo::list_detail::room_reset() {
    std::lock_guard lk(g_room_mu);
    g_room_count = 0;
}

// i is the number of rooms the app sent before this page, sum its total. Example with pages of 3
// and sum 7: i 0 stores 3 and answers num 3; i 3 stores 3 more (count 6); a repeated i 3 stores
// nothing and answers num 6-3=3; i 6 brings the count to 7 and answers syncRoomListDone.
int request_handle_roomListPush(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    if (!ld::from_app(dev)) return -1;
    const cJSON *t = member(root, "t"), *ji = member(root, "i"), *jsum = member(root, "sum"),
                *list = member(root, "roomList");
    if (!t || !ji || !jsum || !list) {
        TAVO_LOGW("data error!");
        return -1;
    }
    if (!text_of(t) || strcmp(t->valuestring, "roomListPush") != 0) {
        TAVO_LOGW("this package isn't roomListPush!");
        return -1;
    }
    if (!whole_in(ji, 0, 1e6) || !whole_in(jsum, 0, 1e6) || !cJSON_IsArray(list)) {
        TAVO_LOGW("type illegal!");
        return -1;
    }
    const int i = ji->valueint, sum = jsum->valueint;
    // A sum of 0 is always refused, since i is at least 0.
    if (i >= sum) {
        TAVO_LOGW("i:%d bigger than sum:%d!", i, sum);
        return -1;
    }

    // Held until the reply is sent, so pages from concurrent requests cannot interleave.
    std::lock_guard rl(g_room_mu);
    const int items = cJSON_GetArraySize(list);
    int num;
    // Only a page that will be stored is checked; a repeated page is answered without being looked
    // at.
    if (i == 0 || i == g_room_count) {
        // The whole page or nothing: a hole in the table would end it early.
        const cJSON *item;
        cJSON_ArrayForEach(item, list) {
            const cJSON *id = member(item, "id");
            if (!room_id_ok(member(item, "sId")) || (id && !room_id_ok(id)) ||
                !name_fits(text_of(member(item, "name")))) {
                TAVO_LOGW(
                    "room page %d refused: an entry without sId, with an id out of range or "
                    "with a name that does not fit",
                    i);
                return -1;
            }
        }
    }
    // A page with i 0 always restarts the table, even in the middle of a running push.
    if (i == 0) {
        auto lk = product_devlist_lock();
        table_clear(product_get_host_list());
        g_room_count = 0;
    }
    if (i == g_room_count) {
        const cJSON *item;
        auto lk = product_devlist_lock();
        tavo_host_info_t *host = product_get_host_list();
        size_t at = table_size(host);
        int dropped = 0;
        cJSON_ArrayForEach(item, list) {
            if (at >= host->roomlist.size()) {
                ++dropped;
                continue;
            }
            tavo_room_t &r = host->roomlist[at++];
            // The room's id is what group control and user pairing look the room up by.
            if (const cJSON *id = member(item, "id")) r.id = uint32_t(id->valuedouble);
            r.sId = uint32_t(member(item, "sId")->valuedouble);
            text_put(r.name, text_of(member(item, "name")));
        }
        if (dropped)
            TAVO_LOGW("room table full (%d rooms), %d rooms not stored", TAVO_ROOM_MAX, dropped);
        // Counts every room of the page, dropped ones too, so the comparison with sum follows the
        // app's list rather than the stored rooms.
        g_room_count += items;
        num = items;
    } else {
        // A page at an earlier offset was already stored; num reports how many rooms have arrived
        // since that offset.
        num = g_room_count - i;
    }

    auto reply = new_object();
    if (g_room_count < sum) {
        cJSON_AddStringToObject(reply.get(), "t", "roomListPushRes");
        cJSON_AddNumberToObject(reply.get(), "i", i);
        cJSON_AddNumberToObject(reply.get(), "num", num);
        cJSON_AddNumberToObject(reply.get(), "sum", sum);
        return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
    }
    cJSON_AddStringToObject(reply.get(), "t", "syncRoomListDone");
    cJSON_AddNumberToObject(reply.get(), "sum", sum);
    cJSON_AddStringToObject(reply.get(), "mac", ld::home_mac().c_str());
    // The finished table is posted before the counter is cleared, so the next push starts again at
    // i 0.
    post_event(TAVO_EVENT_ROOMLIST, std::make_unique<std::string>(table_text()));
    g_room_count = 0;
    return request_reply_json(data, reply.get(), AES_KEY_TYPE_RANDOM) == 0 ? 0 : -1;
}

int request_handle_upRoomInfo(cJSON *root, request_data_t *data, tavo_subdev_list *) {
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const cJSON *list = member(root, "roomList");
    if (!list) {
        TAVO_LOGW("json_roomlist is null");
        return -1;
    }
    // An empty list is refused and leaves the current table untouched.
    if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) <= 0) {
        TAVO_LOGW("roomlist_size less than 0");
        return -1;
    }
    {
        auto lk = product_devlist_lock();
        tavo_host_info_t *host = product_get_host_list();
        // The cloud's list replaces the whole table; nothing of the app's earlier push is kept.
        table_clear(host);
        size_t n = 0;
        bool whole_home = false;
        const cJSON *item;
        cJSON_ArrayForEach(item, list) {
            if (n >= host->roomlist.size()) {
                TAVO_LOGW("more than %d rooms, the rest ignored", TAVO_ROOM_MAX);
                break;
            }
            const cJSON *id = member(item, "id"), *sid = member(item, "sId");
            const char *name = text_of(member(item, "name"));
            // Skipped entries do not advance n, so refused rooms leave no hole that would end the
            // table early.
            if (!id || !sid || !name) {
                TAVO_LOGW("json_id or json_sid or json_name  is NULL");
                continue;
            }
            if (!room_id_ok(id) || !room_id_ok(sid) || !name_fits(name)) {
                TAVO_LOGW("room with an id out of range or a name that does not fit, refused");
                continue;
            }
            tavo_room_t &r = host->roomlist[n++];
            r.id = uint32_t(id->valuedouble);
            r.sId = uint32_t(sid->valuedouble);
            text_put(r.name, name);
            // A room with id 0 and sId 0 counts as the whole-home room, so no extra one is added
            // below.
            if (r.id == 0 && r.sId == 0) whole_home = true;
        }
        // The whole-home entry is added only when a slot is left: 3 valid rooms put it at index 3,
        // while a full table gets none.
        if (!whole_home && n < host->roomlist.size()) {
            tavo_room_t &r = host->roomlist[n];
            r.id = r.sId = 0;
            text_put(r.name, TAVO_WHOLE_HOME_ROOM);
        }
    }
    // Called after the block above, whose list lock has already been released, because table_text
    // takes that lock itself.
    std::string text = table_text();
    TAVO_LOGI("upRoomInfo:%s", text.c_str());
    post_event(TAVO_EVENT_HTTP_ROOM, std::make_unique<std::string>(std::move(text)));
    // Returns 0 even when every entry was refused and only the whole-home room was stored.
    return 0;
}
