// The host record and the device list: every sub-device the host knows, the three linking lists
// of bus devices, short ids, model-to-type mapping and the JSON arrays handed to the app.
//
// Ownership and locking (binding for every module that touches a record):
//
//  1. The list holds records as std::shared_ptr<tavo_subdev_list>. Every look-up hands out a
//     shared_ptr taken under the list lock, so a record stays alive for as long as any thread
//     holds it; removing a record only drops the list's reference. Never keep a raw pointer to a
//     record beyond the shared_ptr it came from.
//  2. The list itself (subList, devCnt, the counters, minipro and every other field of the host
//     record) is guarded by the one list lock, product_devlist_lock(). It is recursive: a thread
//     that holds it may call any function of this module.
//  3. A record's fields are read and written under the record's own `mtx`, with one exception:
//     `mac` never changes once the record is in the list and may be read without it.
//     A record's children (`sub_subdev_list`) and event queue are guarded by their owner's `mtx`.
//  4. Lock order: list lock, then one record's `mtx` (parent before child). Never call into this
//     module, and never take the list lock, while holding a record's `mtx`.
//  5. The functions here never call a publication hook with a lock held.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "core/tavo_socket_types.h"

typedef enum {
    DEV_TYPE_NONE = 0,
    DEV_TYPE_CAN = 1,
    DEV_TYPE_485 = 2,
    DEV_TYPE_UDP = 3,
    DEV_TYPE_LUMASET = 4,
    DEV_TYPE_MINIPRO = 5,
    DEV_TYPE_CENTCTRL = 6,
    DEV_TYPE_HOST = 7,
    DEV_TYPE_PWRGATEWAY = 8,
    DEV_TYPE_GATEWAY = 9,
    DEV_TYPE_BLE = 10,
    DEV_TYPE_WIFI = 11,
    DEV_TYPE_OPGATEWAY = 12,
    DEV_TYPE_OPDEV = 13,
    DEV_TYPE_MJGATEWAY = 14,
    DEV_TYPE_MAX = 15,
    DEV_TYPE_GROUP_UDP_CENTCTRL = 50,
    DEV_TYPE_GROUP_CAN_485 = 51,
    DEV_TYPE_GROUP_UDP_CENTCTRL_GW = 52,
    DEV_TYPE_SPECIAL_LINE = 69,
    DEV_TYPE_CURTAINER = 70,
    DEV_TYPE_ALL_MAX = 71,
} dev_type_t;

typedef enum {
    SERVER_UNREGISTER = 0,
    SERVER_REGISTERED = 1,
    SERVER_RELEASE = 2,
} register_flag_t;

#define TAVO_SUBDEV_MAX 1000            // slots of subList
#define TAVO_SUBDEV_ADD_LIMIT 999       // records the list accepts
#define TAVO_SUBDEV_DATA_SIZE 5120      // the status buffer `data`
#define TAVO_SUBSUBDEV_MAX 3            // devices behind one device
#define TAVO_SUBSUBDEV_EVENT_MAX 20     // events kept per sub-sub-device
#define TAVO_SUBSUBDEV_EVENT_SIZE 5120  // longest event text
#define TAVO_ROOM_MAX 200
#define TAVO_APP_MAC "miniApp"

typedef struct tavo_file_socket_t {
    std::thread::id tcp_thread{};
    int fd = -1;
    struct sockaddr_in ip_addr = {};
} tavo_file_socket_t;

struct tavo_subdev_list;
using tavo_subdev_ptr = std::shared_ptr<tavo_subdev_list>;

// Every field of a sub-device record; copyable as a whole (buffers are copied, children and the
// extension are shared).
struct tavo_subdev_fields {
    char mac[17] = {};  // 12 or 14 characters as a rule; "miniApp" for the app
    char mid[16] = {};
    int32_t macId = -1;  // short id 1..255, -1 = none
    dev_type_t dev_type = DEV_TYPE_NONE;
    dev_socket_t dev_socket{};
    tavo_file_socket_t file_socket{};
    uint32_t MidType = 0;
    uint32_t roomId = 0;
    uint8_t lock = 0;  // child-lock flag
    uint8_t scene = 0;
    uint32_t msgId = 0;
    char hid[40] = {};
    char ver[16] = {};
    char vender[16] = {};
    char key[17] = {};
    char name[128] = {};
    char noteName[128] = {};
    // Latest JSON status: empty until first used, then TAVO_SUBDEV_DATA_SIZE zeroed bytes
    // holding a terminated text.
    std::vector<char> data;
    // Latest binary status block and last binary command; their sizes are the buffers' sizes.
    std::vector<char> binParam;
    std::vector<char> binCmd;
    int RSSI = 0;
    unsigned long hb_ticks = 0;  // (unsigned long)-1 never times out
    uint8_t online = 0;
    // Event queue, present on sub-sub-devices only (newest last).
    std::optional<std::deque<std::string>> event_list;
    std::array<tavo_subdev_ptr, TAVO_SUBSUBDEV_MAX> sub_subdev_list{};
    // The app's extension text (JSON), shared by copies of the record; null when none.
    std::shared_ptr<std::string> devExt;
    register_flag_t f_register = SERVER_UNREGISTER;
    // A LAN binding not completed yet: no heartbeat since, not named by the app's device list.
    // A full list drops the oldest of these for a new record (see product_add_subdev_to_host).
    bool bind_pending = false;
    uint64_t added_seq = 0;  // set by the list: the order in which records were added

    int binParam_size() const { return static_cast<int>(binParam.size()); }
    int binCmd_size() const { return static_cast<int>(binCmd.size()); }
};

struct tavo_subdev_list : tavo_subdev_fields {
    tavo_subdev_list() = default;
    explicit tavo_subdev_list(const tavo_subdev_fields &f) : tavo_subdev_fields(f) {}
    tavo_subdev_list(const tavo_subdev_list &) = delete;
    tavo_subdev_list &operator=(const tavo_subdev_list &) = delete;

    mutable std::mutex mtx;  // guards every field but `mac` (see the rule at the top)
};

// One entry of a linking list.
typedef struct tavo_subdev_info {
    char mac[17] = {};
    int32_t macId = 0;
    char name[128] = {};
    uint32_t roomId = 0;
    char mid[9] = {};
    char hid[40] = {};
    char key[17] = {};
    char ver[16] = {};
    char vender[16] = {};
    uint8_t online = 0;
    dev_type_t dev_type = DEV_TYPE_NONE;
} tavo_subdev_info;

// A bounded, dense list of linking-list entries guarded by its own lock.
struct tavo_subdev_info_list {
    uint32_t subdev_count = 0;
    uint32_t list_size = 0;  // capacity
    std::mutex lock;
    uint32_t synced_index = 0;              // paging position (read and written under `lock`)
    std::vector<tavo_subdev_info> entries;  // slots 0..subdev_count-1
};

typedef struct tavo_room_t {
    uint32_t id = 0;
    uint32_t sId = 0;
    char name[128] = {};
} tavo_room_t;

struct tavo_host_info_t {
    char mac[17] = {};
    char mid[9] = {};
    char ip[16] = {};
    char hid[40] = {};
    char Gnetkey[9] = {};
    uint8_t minipro = 0;  // 1 once the app's record was added (not lowered on removal)
    uint32_t homeId = 0;
    uint32_t devCnt = 0;
    uint32_t lumasetCnt = 0, localCnt = 0, canCnt = 0, d485Cnt = 0, centctrlCnt = 0;
    uint32_t miniproCnt = 0, miniprocurCnt = 0;
    std::array<tavo_room_t, TAVO_ROOM_MAX> roomlist{};
    // Dense, slots 0..devCnt-1. Records are shared and locked as the rule at the top says:
    // hold the list lock to read a slot, take a record's `mtx` to use its fields.
    std::array<tavo_subdev_ptr, TAVO_SUBDEV_MAX> subList{};
    std::unique_ptr<tavo_subdev_info_list> list_can_linking;  // 100 slots
    std::unique_ptr<tavo_subdev_info_list> list_485_linking;  // 200 slots
    std::unique_ptr<tavo_subdev_info_list> subLinkingList;    // 300 slots, every linked device
    char province[64] = {}, city[64] = {}, APIDomain[64] = {}, lng[64] = {}, lat[64] = {};
    uint32_t GnetID = 0;
    dev_type_t t_syncPersistent = DEV_TYPE_NONE;
    char orderID[64] = {};
    char ssid[128] = {}, wifiPsw[128] = {};
};

// ---- the host record and its lock

tavo_host_info_t *product_get_host_list();
// The one lock of the device list and the host record (recursive).
std::unique_lock<std::recursive_mutex> product_devlist_lock();
// The records in list order, taken under the list lock.
std::vector<tavo_subdev_ptr> product_devlist_snapshot();

// ---- device list

// Adds a copy of `subdev`, or updates the stored record with the same MAC (its `bind_pending`
// left as it was); returns the stored record, or null. When the list is full, the oldest
// appliance record whose binding is pending gives way to a new record (W line naming it); the
// app's, bus and lighting records never do.
tavo_subdev_ptr product_add_subdev_to_host(const tavo_subdev_fields *subdev);
// A 12-character MAC also finds a record stored under those 12 characters plus a 2-character
// suffix (an exact match is preferred).
tavo_subdev_ptr product_get_subdev_form_host(const char *mac);
int product_delete_subdev_form_host(const char *mac);
// Index of the first record at or after `start_index` in room `roomId`, its fields copied into
// `output` when given; -1 when none.
int product_get_roomIddev_form_host(int start_index, uint32_t roomId, tavo_subdev_fields *output);
tavo_subdev_ptr product_get_dev_by_type(int kind, int *p_start);
int product_get_roomId_form_rooomlist(uint32_t sId);
int roomId_to_sId(uint32_t roomId);
int product_set_host_info_gnetkey(const char *key);

// ---- short ids

// 1 when a short id was written into dev->macId, 0 when none is free.
int assign_macId(tavo_subdev_list *dev);
// The separate counter of linking-list entries.
int macId_allocate();
void macId_set(int v);

cJSON *product_get_lumaset_Id_List();
cJSON *product_get_BLE_Id_List();

// ---- types

int product_subdev_type_adapter(tavo_subdev_list *subdev);
int product_get_subdev_type_by_config(const char *mid);
int product_dev_type_isPaired(int src_devType, int pair_devType, const char *mid);
const char *product_get_subdev_type_str(int kind);
// Records among the first `size` of `list` (up to the first empty slot) that selector `kind`
// takes in. Takes the list lock.
int product_subDevList_devType_count(const tavo_subdev_ptr *list, int size, int kind);

// ---- devices behind a device

tavo_subdev_ptr product_add_subsubdev_to_host(const tavo_subdev_list *subdev,
                                              const tavo_subdev_fields *subsubdev);
tavo_subdev_ptr product_get_subsubdev_form_host(const char *mac, const char *submac);
int product_subsubdev_event_insert(const tavo_subdev_list *subdev, tavo_subdev_list *subsubdev,
                                   const char *event, bool toPublish);
// The child's queued events, oldest first.
std::vector<std::string> product_subsubdev_events_get(const tavo_subdev_list *subsubdev);

// ---- linking lists

int product_subdev_info_list_init(tavo_subdev_info_list *list, uint32_t size);
// Entries come out as copies: the list moves entries around on removal.
std::optional<tavo_subdev_info> product_subdev_info_list_get(tavo_subdev_info_list *list,
                                                             const char *mac);
int product_subdev_info_list_add(tavo_subdev_info_list *list, const tavo_subdev_info *devinfo);
int product_subdev_info_list_remove(tavo_subdev_info_list *list, const char *mac);
std::vector<tavo_subdev_info> product_subdev_info_list_snapshot(tavo_subdev_info_list *list);

std::optional<tavo_subdev_info> product_linkinglist_dev_get(const char *mac, int kind,
                                                            bool isSumList);
int tavo_linkinglist_dev_add(const tavo_subdev_info *info);
int tavo_linkinglist_dev_remove(const char *mac, int kind);
int product_linkinglist_linedev_online(const char *mac, int kind);
int product_linkinglist_linedev_offline(const char *mac, int kind);
int product_linkinglist_candev_add(const char *mac, const char *mid);
int product_linkinglist_485dev_add(const char *mac, const char *mid);

// ---- JSON arrays for the app ({"mac","macId","name","roomId","mid","hid","key","ver","vender"})

cJSON *product_devList_info_jsonArry_get(tavo_subdev_info_list *list, int start, int max, int kind);
cJSON *product_devList_subdev_jsonArry_get(tavo_host_info_t *host, int start, int max, int kind);

// ---- what the list needs from other modules

// Publications on the event bus, registered by the event-bus modules at start-up. Unset hooks
// publish nothing and succeed. They are called without any lock held.
struct tavo_devlist_hooks {
    std::function<int(tavo_subdev_list *parent, tavo_subdev_list *sub)> subsub_devinfo_publish;
    std::function<int(tavo_subdev_list *dev, tavo_subdev_list *sub)> event_persistent_publish;
    std::function<int(int kind, const char *cols, const char *mac)> status_check_publish;
};
void product_devlist_hooks_set(tavo_devlist_hooks hooks);

// Empties the list, the counters, the rooms and the linking lists (start-up and tests).
void product_devlist_reset();
