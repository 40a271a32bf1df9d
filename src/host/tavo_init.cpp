#include "tavo_init.h"

#include <cstring>
#include <memory>
#include <string>

#include "bus/tavo_event.h"
#include "bus/tavo_event_dispatch.h"
#include "bus/tavo_event_pub.h"
#include "device/tavo_devlist.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "http/tavo_host_info.h"
#include "http/tavo_so_server.h"
#include "mqtt/local_mqtt_event.h"
#include "link/tavo_cloud.h"
#include "link/tavo_socket.h"
#include "command/tavo_handle.h"
#include "command/tavo_handle_status.h"
#include "command/tavo_handle_control.h"
#include "lumaset/lumaset_ctrl.h"
#include "command/tavo_handle_list.h"
#include "lumaset/lumaset_main.h"
#include "lumaset/lumaset_recv.h"
#include "mqtt/mqtt_main.h"
#include "panel/tavo_key.h"
#include "panel/tavo_leds.h"
#include "tavo_init_panel.h"
#include "mqtt/mqtt_service.h"
#include "core/tavo_event_loop.h"
#include "redis/tavo_redis.h"
#include "wifi/tavo_wifi.h"
#include "ble/ble_config.h"
#include "schedule/tavo_timer_app.h"
#include "backup/tavo_backup.h"
#include "ota/tavo_ota.h"
#include "ota/tavo_sd.h"

// One function per step, in start order. A subsystem whose service is not part of this build
// says so with one I line; it never claims to run. Each later service replaces its line here
// without moving the order.
namespace {

// The start steps that subscribe through a multi-topic client of their own each wait for its
// connection, and a connection takes a few of the library's cycles: started together here they
// connect side by side, and each step later finds its client up.
const std::vector<std::string> &startup_subscribers() {
    static const std::vector<std::string> ids = {
        "cloud_mqtt", "so_server", TAVO_EVENT_MASTER_CLIENTID, "lumaset_123", "backup_0"};
    return ids;
}

// Redis jobs waiting for the store at most.
constexpr size_t kRedisJobsMax = 16;

int start_local_mqtt() {
    int r = local_mqtt_service();
    local_sub_preconnect(startup_subscribers());
    return r;
}

int start_log_level_watcher() {
    return server_log_module();
}

// The firmware update: "upgrade" starts the network update, the "updateHid" check asks the
// firmware server; the SD card's folders, its monitor and the updates from a card.
int start_sd_card() {
    tavo_handle_hooks_update([](tavo_handle_hooks &h) { h.ota_start = tavo_ota_thread; });
    // A firmware update that was given up is announced on "/host"; the host keeps running.
    tavo_ota_hooks ota = tavo_ota_hooks_get();
    ota.failed = [](const std::string &) { event_host_publish("otaUpgrade", "fail", 0); };
    tavo_ota_hooks_set(std::move(ota));
    tavo_event_dispatch_hooks_update(
        [](tavo_event_dispatch_hooks &h) { h.firmware_version_check = tavo_ota_version_check; });
    // A restore from the card reaches it through the card object.
    tavo_backup_hooks_update([](tavo_backup_hooks &h) {
        h.sd_check = tavo_sd_check;
        h.sd_read = [](const char *name, size_t len, const char *dir) {
            return tavo_sd_object()->read(name, len, dir);
        };
    });
    return tavo_sd_service_init();
}

// The schedule list, its 20-s checker, the timing commands and the "TimerInfo" restore.
int start_schedules() {
    timer_app_service_install();
    return server_timer_app();
}

// The publications that the commands, the event handler and the device list wait for.
void event_pub_hooks_install() {
    tavo_handle_hooks_update([](tavo_handle_hooks &h) {
        h.onlinesub_publish = [] { return event_host_onlinesub_publish(); };
        h.host_publish = event_host_publish;
        h.parameter_publish = event_parameter_publish;
    });
    tavo_cloud_hooks_update([](tavo_cloud_hooks &h) {
        h.devinfo_publish = [](const tavo_subdev_ptr &d, bool newly) {
            return event_sub_devinfo_publish(d.get(), newly);
        };
        h.online_check_publish = [](const tavo_subdev_ptr &d) {
            dev_type_t type;
            {
                std::lock_guard lk(d->mtx);
                type = d->dev_type;
            }
            return uds_subdev_status_check_publish(type, "online", d->mac);
        };
        h.http_devinfo_publish = [](const tavo_subdev_ptr &d, bool newly) {
            return event_pub_http_devinfo_publish(d.get(), newly);
        };
        h.roomlist_publish = [](const std::string &t) {
            return event_roomListInfo_publish(t.c_str());
        };
        h.room_http_publish = [](const std::string &t) {
            return event_roomInfoHttp_publish(t.c_str());
        };
        h.timer_publish = [](bool info, const std::string &t) {
            return even_dev_ctrl_publish(t.c_str(),
                                         info ? UDS_TYPE_TIMERINFO : UDS_TYPE_TIMER_BROACSAST);
        };
        h.host_publish = [](const char *cols, const char *dat) {
            return event_host_publish(cols, dat, 0);
        };
        h.sync_lists_publish = [] {
            int r = event_room_set_delay_publish(nullptr, true);
            return event_subDevList_publish("subDevList", "upgrade", 0) == 0 ? r : -1;
        };
    });
    tavo_status_hooks_update([](tavo_status_hooks &h) {
        h.dev_ctrl_publish = [](tavo_subdev_list *d, int kind) {
            return even_dev_ctrl_publish(d, kind);
        };
        h.status_check_publish = uds_subdev_status_check_publish;
        h.subsub_status_publish = [](tavo_subdev_list *parent, tavo_subdev_list *child) {
            return event_sub_subdev_status_publish(parent, child);
        };
        h.device_event_publish = [](tavo_subdev_list *parent, tavo_subdev_list *child,
                                    const char *event) {
            return event_device_event_publish(parent, child, event);
        };
        h.http_devinfo_publish = [](tavo_subdev_list *d) {
            return event_pub_http_devinfo_publish(d, 0);
        };
    });
    product_devlist_hooks_set({
        .subsub_devinfo_publish =
            [](tavo_subdev_list *parent, tavo_subdev_list *sub) {
                return event_subsub_devinfo_publish(parent, sub);
            },
        .event_persistent_publish =
            [](tavo_subdev_list *dev, tavo_subdev_list *sub) {
                return event_event_persistent_publish(dev, sub);
            },
        .status_check_publish = uds_subdev_status_check_publish,
    });
}

// The host information record: answered on "host/info/request", told the cloud MQTT state by
// the "connect" setting, read by the host status records (rebuilt on 4105, compared every 30 s).
void host_info_hooks_install() {
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &h) {
        h.host_info_publish = hostInfo_response_publish;
        h.net_state_set = set_host_net;
    });
    tavo_status_hooks_update([](tavo_status_hooks &h) {
        h.host_run_info_set = set_host_run_info;
        h.host_run_info_compare = compare_host_run_info;
        h.host_run_info_get = [] {
            tavo_host_run_info r;
            r.soVer = get_host_sover_info();
            r.can = get_host_can_info();
            r.unit = get_host_485_info();
            r.net = get_host_net_info();
            r.systemStatus = get_host_systemStatus_info();
            return r;
        };
    });
}

// The panel's factory reset for the cloud's notice that this host was removed from its home.
void dispatch_panel_hooks_install() {
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &h) {
        h.factory_reset = factory_reset;
        h.reset_done_reboot = [] {
            even_reset_done();
            tavo_reboot_detached();  // asked on the inbound event thread
        };
    });
}

// The Redis store behind the "/notice" room reload and the scene touches. A stalled Redis holds
// its worker, never the inbound event thread: the jobs queue (a reload already waiting is not
// queued twice) and the queue's bound drops the excess with a W line.
tavo_worker &redis_worker() {
    static auto *w = new tavo_worker("redis_work", kRedisJobsMax);
    return *w;
}

void redis_hooks_install() {
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &h) {
        h.room_list_reload = [] {
            return redis_worker().post(
                       "room list reload", [] { get_roomlist_from_reids(); }, "rooms")
                       ? 0
                       : -1;
        };
        h.scene_touch_push = [](const cJSON *doc) {
            std::shared_ptr<cJSON> copy(cJSON_Duplicate(doc, 1), cJSON_Delete);
            if (!copy) return -1;
            return redis_worker().post("scene touch",
                                       [copy] { scene_touch_status_push_handle(copy.get()); })
                       ? 0
                       : -1;
        };
    });
}

int start_event_bus() {
    int r = tavo_uds_init();
    event_pub_hooks_install();
    tavo_event_dispatch_init();
    dispatch_panel_hooks_install();
    host_info_hooks_install();
    redis_hooks_install();
    tavo_socket_uds_sender_set(event_answer_send);
    return server_event_brocker() == 0 ? r : -1;
}

// The key thread, its input thread and the "key_server" subscription.
int start_key() {
    panel_hooks_install();
    return server_key();
}

// The LED thread, the start-up states and the "leds_server" subscription.
int start_leds() {
    return server_leds();
}

// Device control: "cmd"/"jsonCmd", its hooks for the commands, the event handler and the
// inbound events, and the command queue's worker.
int start_command_retry() {
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &h) {
        h.dev_check = tavo_dev_checking_handle;
        h.cloud_restore_request = tavo_cloudbackup_handle;
        h.udp_room_set = [](const tavo_subdev_ptr &dev, uint32_t room) {
            return tavo_udpdev_set_roomId(dev.get(), room);
        };
        // operType 1 sets a device's scene, 2 deletes it.
        h.udp_scene_set = [](const tavo_subdev_ptr &dev, uint32_t id, const char *cmd,
                             const char *req) {
            return tavo_udpdev_set_scene(dev.get(), false, static_cast<int>(id), 1, cmd, req);
        };
        h.udp_scene_delete = [](const tavo_subdev_ptr &dev, uint32_t id) {
            return tavo_udpdev_set_scene(dev.get(), false, static_cast<int>(id), 2, nullptr,
                                         nullptr);
        };
    });
    tavo_status_hooks_update([](tavo_status_hooks &h) {
        h.udpdev_default_scene = [](tavo_subdev_list *dev) {
            bool wanted;
            {
                std::lock_guard lk(dev->mtx);
                wanted = dev->scene == 1;
            }
            return wanted ? tavo_udpdev_set_scene(dev, true, 1, 1, nullptr, nullptr) : 0;
        };
    });
    tavo_control_hooks_update([](tavo_control_hooks &h) {
        h.host_mqtt_status = [](int download, int with_restore) {
            return update_host_mqtt_status(download, with_restore != 0);
        };
        h.fail_dev_publish = event_failDevHttp_publish;
        h.cbackup_restart_publish = publish_cbackup_restart_event;
    });
    return tavo_control_start();
}

int start_udp_receive() {
    int r = tavo_socket_handle();
    if (r == 0) TAVO_LOGI("tavo_socket_handle is success!");
    return r;
}

// The device-list, room and scene commands: the services they reach, and their answers from
// the event bus and the cloud link's scene-tag extras.
void list_hooks_install() {
    tavo_list_hooks_update([](tavo_list_hooks &h) {
        h.device_room_set = [](const char *mac, uint32_t room) {
            return event_room_set_apply(nullptr, mac, room);
        };
        h.room_command = [](const tavo_subdev_ptr &dev, uint32_t room) {
            return tavo_udpdev_set_roomId(dev.get(), room);
        };
        // On a thread of its own: the command runs on the request task, which never waits
        // on the broker.
        h.scene_subscribe = [](const char *topic, local_mqtt_cb cb) {
            std::string t = topic;
            return tavo_pthread_create_detach(
                       nullptr, nullptr,
                       [t, cb = std::move(cb)] { local_sub_topic_2("demo_1", t.c_str(), cb); },
                       "scene_sub") == 0
                       ? 0
                       : -1;
        };
        h.scene_reply = [](const std::string &text) { tavo_socket_scene_reply_put(text); };
        h.lumaset_new_online = [](const char *mac) {
            int r = new_online_device_list(mac);
            lumaset_refresh_list();
            return r;
        };
    });
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &h) {
        h.persistent_sync = tavo_syncPersistent_handle;
        h.scene_bind_resp = [](const cJSON *doc, bool bind) {
            return bind ? magic_bind_resp_payload_handle(doc)
                        : magic_unbind_resp_payload_handle(doc);
        };
    });
    tavo_cloud_hooks_update([](tavo_cloud_hooks &h) { h.scene_extras = tavo_sceneTag_extras_res; });
}

// Request queue, request task, event loop with the host's event handler, "hb_timeout" timer.
int start_request_dispatch() {
    if (tavo_handle_status_init() != 0) TAVO_LOGW("status commands are not all registered");
    if (tavo_handle_list_init() != 0) TAVO_LOGW("device-list commands are not all registered");
    list_hooks_install();
    tavo_request_dispatcher_set({request_handle_parsed, request_handle});
    int r = device_handle_create();
    if (r == 0) update_host_jsonstatus_timer_pthread();
    if (r == 0) TAVO_LOGI("device_handle_create is success!");
    return r;
}

// The cloud link: what it needs from the request queue, the event bus, the device list and the
// event loop, then the service thread and the local status bridge (waits until subscribed).
int start_cloud_mqtt() {
    cloud_mqtt_hooks h;
    h.request_post = tavo_request_queue_send;
    h.envelope = [](const char *cid, int i, const char *tcid, const char *inner) {
        return event_msg_package_aseemble(cid, i, tcid, 0, inner);
    };
    h.parameter_publish = [](const char *col, const char *value) {
        return event_parameter_publish(col, value, 0);
    };
    h.device_lookup = [](const std::string &mac) -> std::optional<cloud_mqtt_hooks::device> {
        tavo_subdev_ptr d = product_get_subdev_form_host(mac.c_str());
        if (!d) return std::nullopt;
        std::lock_guard lk(d->mtx);
        if (d->f_register != SERVER_REGISTERED) return std::nullopt;
        return cloud_mqtt_hooks::device{d->dev_type == DEV_TYPE_UDP, d->key};
    };
    h.link_state = [](int mode) {
        auto m = std::make_unique<int>(mode);
        if (tavo_event_loop_send(TAVO_EVENT_MQTT_CHANGE, m.get()) != 0) return -1;
        (void)m.release();
        return 0;
    };
    cloud_mqtt_hooks_set(std::move(h));
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &d) {
        // "reset" arrives on the inbound event thread; the disconnect may wait seconds.
        d.cloud_mqtt_disconnect = [] {
            return tavo_pthread_create_detach(
                       nullptr, nullptr, [] { cloud_mqtt_disconnect(); }, "cloud_disconnect") == 0
                       ? 0
                       : -1;
        };
    });
    return service_mqtt();
}

// Plug-in updates: announcements subscribed as "so_server" on the local broker and in the cloud
// (whose firmware messages the cloud service republishes locally).
int start_plugin_refresh() {
    so_server_hooks h;
    h.local_subscribe = [](const std::vector<std::string> &topics) {
        return local_sub_topic_3("so_server", topics, local_so_env_receiver) >= 0 ? 0 : -1;
    };
    h.cloud_subscribe = [](const std::vector<std::string> &topics) {
        std::vector<const char *> p;
        for (const auto &t : topics) p.push_back(t.c_str());
        return cloud_sub_topic(p.data(), static_cast<int>(p.size()));
    };
    // a plug-in update that was given up is answered like its acknowledgement, with a failure
    h.failed = [](const std::string &) { event_soUpdateRes_publish(500); };
    so_server_hooks_set(std::move(h));
    // Every model that registers is watched for library updates, not only the host's own.
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &d) {
        d.plugin_subscribe_add = [](const char *mid) { return so_mqtt_sub_list_add(mid, nullptr); };
    });
    return tavo_so_refresh_server();
}

// Waits until "master_control" is registered.
int start_master_control_subscription() {
    return tavo_local_mqtt_sub();
}

// The Wi-Fi manager serves the network monitor and the BLE configuration commands; its join
// confirmation answers the phone with "bleinfo" over BLE.
void wifi_hooks_install() {
    auto join = [](const char *ssid, const char *psw) {
        if (tavo_wifi_on() != 0) return -1;
        return wifi_connect(ssid, psw);
    };
    tavo_cloud_hooks_update([join](tavo_cloud_hooks &h) {
        h.wifi_switch = [](bool on) { return on ? tavo_wifi_on() : tavo_wifi_off(); };
        h.wifi_join = join;
        h.wifi_state = wifi_get_connection_state;
        h.wifi_connect_confirm = wifi_connect_confirm;
    });
    tavo_handle_hooks_update([join](tavo_handle_hooks &h) {
        h.wifi_join = join;
        h.wifi_connect_confirm = tavo_wifi_connect_confirm;
    });
    wifi_confirm_hooks_set(
        {[](int state) { return tavo_send_packet("bleinfo", SOCKET_CONNECT_TYPE_BLE, &state); }});
}

int start_net_monitor() {
    wifi_hooks_install();
    return net_monitor_server();
}

// The lighting module link: its hooks for the commands and the event handler, then its threads
// and the "lumaset_123" subscription (waits until subscribed).
int start_lumaset() {
    tavo_handle_hooks_update([](tavo_handle_hooks &h) {
        h.lumaset_mac = [] { return lumaset_get_lumaset_mac(); };
        h.lumaset_setinfo = [] { return at_setinfo_msg_add_queue(); };
    });
    tavo_cloud_hooks_update([](tavo_cloud_hooks &h) {
        h.lumaset_list_refresh = [] {
            lumaset_all_refresh_list();
            return 0;
        };
    });
    lumaset_ctrl_hooks_install();
    lumaset_hooks_update([](lumaset_hooks &h) {
        h.default_scene = [](uint32_t id) { tavo_send_default_scene(id); };
    });
    lumaset_host_hooks_set(
        {.cloud_status =
             [](const std::string &mac) {
                 tavo_subdev_ptr rec = product_get_subdev_form_host(mac.c_str());
                 return rec ? tavo_cloud_post_record_event(TAVO_EVENT_JSON_STATUS, rec) : -1;
             },
         .scene_remove =
             [](const std::string &mac, uint32_t scene) {
                 tavo_subdev_ptr rec = product_get_subdev_form_host(mac.c_str());
                 return rec ? tavo_udpdev_set_scene(rec.get(), false, int(scene), 2, nullptr,
                                                    nullptr)
                            : -1;
             }});
    tavo_control_hooks_update([](tavo_control_hooks &h) {
        h.lumaset_scene_broadcast = lumaset_scene_broadcast;
        h.lumaset_device_all_ctrl = lumaset_device_all_ctrl;
    });
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &h) {
        h.lumaset_delete = lumaset_device_applet_delete_handle;
        h.lumaset_room_move = [](const char *mac, uint32_t room) {
            tavo_subdev_ptr rec = product_get_subdev_form_host(mac);
            std::string mid;
            if (rec) {
                std::lock_guard lk(rec->mtx);
                mid.assign(rec->mid, strnlen(rec->mid, sizeof rec->mid));
            }
            return lumaset_room_set_handle(mac, mid.c_str(), room);
        };
        h.lumaset_online_add = [](const char *mac) {
            int r = new_online_device_list(mac);
            lumaset_refresh_list();
            return r;
        };
    });
    return lumaset_thread_main_init() == 1 ? 0 : -1;
}

int start_local_device_monitor() {
    return local_device_monitor_thread();
}

// The weekly backup slot's minute thread "http_service_all".
int start_http_service() {
    return http_so_and_host_pthread();
}

// Backup and restore: the key and restore events, the cloud's restore requests, the restore id
// of the host status record; then the "/host" subscription and the catch-up thread.
void backup_hooks_install() {
    tavo_backup_hooks_update([](tavo_backup_hooks &h) {
        h.host_mqtt_status = [](int download, int with_restore) {
            return update_host_mqtt_status(download, with_restore != 0);
        };
    });
    tavo_event_dispatch_hooks_update([](tavo_event_dispatch_hooks &h) {
        h.backup_start = tavo_backup_nblocking;
        // A restore asked for by the "webRestore" key event answers whoever named its file.
        h.restore_start = [](int type, bool restore_touch) {
            return tavo_sd_restore_nblocking(type, restore_touch ? get_restore_touch_flag() : 0);
        };
    });
    tavo_control_hooks_update([](tavo_control_hooks &h) {
        h.restore_file_id = [](int id, int touch) {
            if (tavo_backup_job_running()) {
                TAVO_LOGW("restore busy");
                return -1;
            }
            set_restore_file_id(id);
            return set_restore_touch_flag(touch);
        };
        h.cloud_restore = [](int id, const char *mac, const char *env) {
            if (tavo_backup_job_running()) {
                TAVO_LOGW("restore busy");
                return -1;
            }
            set_restore_file_id(id);
            set_restore_file_mac(mac);
            set_restore_file_download_flag(env);  // a word too long counts as production
            return set_restore_touch_flag(1);
        };
    });
    tavo_status_hooks_update([](tavo_status_hooks &h) {
        h.restore_id = [] { return std::to_string(get_restore_file_id()); };
    });
}

int start_backup() {
    backup_hooks_install();
    return backup_service_func();
}

// The host information watcher publishes the record again when a watched field changes.
// Also the planned restart and the host start record (the host-status timer thread runs from
// step 10).
int start_app_info() {
    int r = host_info_service_start();
    app_info_hooks h;
    h.host_run_time_set = [](time_t start) { set_host_run_time(start, true); };
    h.homeHost_status_publish = update_homeHost_mqtt_status;
    h.backup_slot_set = backup_slot_set;
    h.backup_busy = tavo_backup_job_running;
    app_info_hooks_set(std::move(h));
    return app_info_server() == 0 ? r : -1;
}

int start_false_status_push() {
    return false_status_push_thread();
}

// The BLE configuration service: its requests go to the request queue, its answers come back
// through the BLE sender of the answer path, and the matching handlers and the "bleinfo" timer
// ask it to advertise or stop. Its start is what tavo_init returns.
int start_ble_config() {
    TAVO_LOGI("combo server running....");
    ble_config_hooks_set({tavo_request_queue_send});
    tavo_socket_ble_sender_set([](const char *data, size_t size, const dev_socket_t &) {
        return tavo_bt_data_send(data, size);
    });
    auto state = [](int s) { tavo_bt_status_set(static_cast<bt_status_t>(s)); };
    tavo_handle_hooks_update([state](tavo_handle_hooks &h) { h.ble_state_set = state; });
    tavo_event_dispatch_hooks_update(
        [state](tavo_event_dispatch_hooks &h) { h.ble_state_set = state; });
    return tavo_combo_server();
}

}  // namespace

const std::vector<tavo_init_step> &tavo_init_steps() {
    static const std::vector<tavo_init_step> steps = {
        {1, "local mqtt client and publish pool", start_local_mqtt},
        {2, "log-level watcher", start_log_level_watcher},
        {3, "sd card service", start_sd_card},
        {4, "schedules", start_schedules},
        {5, "inbound events and event-bus publisher", start_event_bus},
        {6, "key", start_key},
        {7, "leds", start_leds},
        {8, "command retry", start_command_retry},
        {9, "udp receive", start_udp_receive},
        {10, "request dispatch and event loop", start_request_dispatch},
        {11, "cloud mqtt", start_cloud_mqtt},
        {12, "plugin refresh", start_plugin_refresh},
        {13, "master_control subscription", start_master_control_subscription},
        {14, "network monitor", start_net_monitor},
        {15, "lumaset", start_lumaset},
        {16, "local device monitor", start_local_device_monitor},
        {17, "http service", start_http_service},
        {18, "backup", start_backup},
        {19, "app information", start_app_info},
        {20, "false status push", start_false_status_push},
        {21, "ble configuration", start_ble_config},
    };
    return steps;
}

int tavo_init_run(const std::vector<tavo_init_step> &steps) {
    int result = 0;
    for (const auto &step : steps) result = step.start();
    return result;
}

int tavo_init() {
    return tavo_init_run(tavo_init_steps());
}
