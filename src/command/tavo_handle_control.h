// Device control: the "cmd" and "jsonCmd" commands, the routing of a command by device type,
// the binary commands of networked appliances (through their model plug-in and the command queue
// of tavo_bincmd_retry.h), the device commands (reset, status check, scan, room, report
// frequency), scenes for one device, batch control, the host's own commands (group control,
// planned restart, cloud backup), the restore request, the bus health monitor and the device
// self-check.
//
// Nothing here may be called with a record's `mtx` held.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "command/tavo_bincmd_retry.h"
#include "command/tavo_handle.h"
#include "device/tavo_devlist.h"

// ---- commands of the table ("cmd" and "jsonCmd")
int request_handle_jsonCmd(cJSON *root, request_data_t *data, tavo_subdev_list *dev);

// The single entry point of a command for a device, routed by its type. 0 or -1.
int product_subdev_ctrl_handle(tavo_subdev_list *subdev, const char *command, size_t cmd_size);

// The plug-in's conversion of a JSON command for the device into `buffer` (a terminated text of
// fewer than `bufsize` characters). 0 or -1.
int tavo_json_to_hex_to_buffer(const char *json_cmd, tavo_subdev_list *dev, char *buffer,
                               int bufsize);

// The response step of the command queue. 1 when the device was removed (reset acknowledged),
// 0 otherwise, -1 for bad arguments.
int tavo_udp_respone_handle(const tavo_subdev_ptr &subdev, const char *command,
                            bincmd_res_t result);

// ---- device commands (each queued)
int subdev_udp_reset_command_send(tavo_subdev_list *subdev);
int subdev_udp_statusCheck_send(tavo_subdev_list *subdev);
int subdev_udp_scan_command_send(tavo_subdev_list *subdev);
int tavo_udpdev_set_roomId(tavo_subdev_list *dev, uint32_t roomId);
int tavo_udpdev_set_reportFreq(tavo_subdev_list *dev);
// A scene for one device. `cmd` may be null for operType 2 and the default scene; `reqId` may be
// null. 0 or -1.
int tavo_udpdev_set_scene(tavo_subdev_list *dev, bool if_default, int sceneId, int operType,
                          const char *cmd, const char *reqId);
// The command, encrypted with the device's key, published on "/binRequest/<home>/<device>".
int pub_binReques_event(tavo_subdev_list *subdev, const char *bincmd, size_t bin_len);

// ---- batch control
int subdev_ctrl_batch_by_type(int kind, const char *command);
int subdev_ctrl_batch_by_roomid_devType(uint32_t roomid, int kind, const char *command);
// The default scene of a room (or of the whole home for room 0): commands A and B by type. The
// caller has checked the id (class 0, action 1 or 2).
int tavo_default_scene_ctrl(uint32_t scene_id);

// ---- the host's own commands
int host_cloud_cmd_handle(const char *cmd);
int cmd_group_ctrl_handle(const cJSON *cmd, const cJSON *opt, const cJSON *p);
int cmd_restart_handle(const cJSON *opt, const cJSON *p);
int cmd_web_backup_restore_handle(const cJSON *opt, const cJSON *p);
int tavo_lumaset_scene_broadcast(uint32_t sceneid);
// The app's restore request from the event bus. 0 or -1.
int tavo_cloudbackup_handle(const cJSON *plaintext);

// ---- bus health monitor
enum bus_state_t {
    BUS_STATE_IDLE = 0,
    BUS_STATE_NORMAL = 1,
    BUS_STATE_UNPAIR = 2,
    BUS_STATE_FAULT = 3
};
const char *bus_state_name(int state);
struct local_device_monitor_state {
    int can = -1, bus485 = -1;  // last published, -1 none yet
    bool can_fault_seen = false, fault485_seen = false;
};
// One pass of the monitor: publishes changed states.
void local_device_monitor_pass(local_device_monitor_state &state);
// Starts the thread "local_device_monitor". 0 or the thread error.
int local_device_monitor_thread();
void local_device_monitor_stop();

// ---- device self-check ("DevCheck" from the event bus)
int tavo_dev_checking_handle(const cJSON *devChk);
// The one-shot timer's period for `devices` devices: half of 600 ms each, within 10..30 s.
long dev_checking_delay_ms(int devices);
// The worker's step once the timer fired (tests). The phase: -1 idle, 2 all off, 1 all on.
void dev_checking_phase_run();
int dev_checking_phase();
void dev_checking_stop();

// ---- services of modules that start later; an unset hook logs "... not present" and fails
struct tavo_control_hooks {
    // lighting: the scene broadcast to the module (link-pad scene and flag list, default scene)
    std::function<int(uint32_t sceneid)> lumaset_scene_broadcast;
    // lighting: switch every light of a room and type (pow 0/1, 2 level, 3 colour temperature)
    std::function<int(uint32_t room, int pow, int devType, int lum, int colorTemp, int percent)>
        lumaset_device_all_ctrl;
    // host status record over MQTT (restore-download flag, with restore id)
    std::function<int(int download, int with_restore)> host_mqtt_status;
    // backup and restore: the backup to restore (id, touch flag), and a restore request
    std::function<int(int fileId, int touch)> restore_file_id;
    std::function<int(int fileId, const char *hostMac, const char *env)> cloud_restore;
    // "failDevHttp" publication of the self-check (0 start, 1 result)
    std::function<int(int phase, const char *requestId)> fail_dev_publish;
    // restart and backup settings changed
    std::function<int()> cbackup_restart_publish;
    // a bus device's control command on the event bus (unset: published on the local broker)
    std::function<int(tavo_subdev_list *dev, const std::string &cmd)> bus_ctrl_publish;
};
void tavo_control_hooks_set(tavo_control_hooks hooks);
void tavo_control_hooks_update(const std::function<void(tavo_control_hooks &)> &edit);

// Registers "cmd" and "jsonCmd" and fills the device-control hooks of the command table and the
// event handler.
void tavo_control_hooks_install();
// The same, then starts the command queue's worker. 0 or the thread error.
int tavo_control_start();
