// Status reports and queries: the commands that store a device's status ("binStatus",
// "statusCheckRes", "dat", "jsonStatus", "binSubStatus", "binSubEvent"), the status queries
// ("status", "subDev", "checksub"), the send builders that carry status and probes ("binStatus",
// "jsonStatus", "jsonStatus_mqtt", "scan", "binCmd", "mulcastTst"), the multi-gang switch sync,
// the hardware-id refresh, the worker that re-uploads every device's status and the host-status
// records with their refresh thread.
//
// tavo_handle_status_init() joins the handlers and builders to the command tables and installs
// the hooks of the event handler that this module serves (4105: device status upload, host
// status publication).
//
// Record buffers: `data` (status JSON), `binParam` (binary status) and `binCmd` (the command the
// "binCmd" builder sends) are read and written under the record's `mtx`.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "command/tavo_handle.h"
#include "device/tavo_devlist.h"

// Joins every handler and builder of this module to the tables and installs its event-handler
// hooks. 0 or -1.
int tavo_handle_status_init();
// Stops the threads of this module and waits for them (orderly shutdown, tests).
void tavo_handle_status_deinit();

// ---- commands
int request_handle_status(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_binStatus(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_statusCheckRes(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_dat(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_jsonStatus(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_subDev(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_checksub(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_binSubStatus(cJSON *root, request_data_t *data, tavo_subdev_list *dev);
int request_handle_binSubEvent(cJSON *root, request_data_t *data, tavo_subdev_list *dev);

// ---- send builders (each fills the answer of a send-only request for one record)
// {"t":"scan","allRange":n} under the default key; n is 1 the first time, 0 afterwards.
int tavo_send_scan(request_data_t *data, tavo_subdev_list *dev);
// The record's `binCmd` text; the default key when it contains "scan", else the record's key.
// -1 with W "'%s' dev_list->binCmd is NULL!" when the record holds no command.
int tavo_send_binCmd(request_data_t *data, tavo_subdev_list *dev);
// No answer; runs the status fan-out for the record.
int tavo_send_jsonStatus(request_data_t *data, tavo_subdev_list *dev);
// The record's `binParam` text.
int tavo_send_binStatus(request_data_t *data, tavo_subdev_list *dev);
// {"cols":[...],"dat":[...],"t":"dat","mac":MAC} from the stored status; a gang of a lumaset
// multi-gang switch shows its own column only.
int tavo_send_jsonStatus_mqtt(request_data_t *data, tavo_subdev_list *dev);
// {"t":"mulcastTst","i":counter}, plaintext; the counter rises by 1 per use.
int tavo_send_multicast_test(request_data_t *data, tavo_subdev_list *dev);

// ---- status processing

// The status fan-out of a record whose `data` changed. 0 or -1.
int tavo_jsonStatus_handle(tavo_subdev_list *dev);
// Copies the status of one gang of a lumaset multi-gang switch to its sibling gangs. 0 or -1.
int multi_switch_status_sync(tavo_subdev_list *dev);
// Takes a changed "hid" from the record's status. 0 or -1.
int update_hid_from_dat(tavo_subdev_list *dev);
// Pairs "opt"[i] with "p"[i] into `out`; the number of names walked, or -1.
int tavo_cjson_array_to_keypair(const cJSON *status, cJSON *out);

// Starts the worker that posts 4107 for every on-line device. 0, or -1 when one is running.
int mqtt_upload_all_devices_status_thread();

// ---- host-status records

// Publishes the host's status record (host identity) / the home host's record. 0 or -1.
int update_host_mqtt_status(int download, bool with_restore_id);
int update_homeHost_mqtt_status();
// The record as published (tests, logs).
std::string tavo_host_status_record(int download, bool with_restore_id, bool home_host);
// Starts the thread that republishes the host record when the host information changes.
int update_host_jsonstatus_timer_pthread();

namespace tavo::status_detail {
// One pass of that thread: until the host status was published once (event 4105) nothing,
// afterwards the host record again when the host information changed. The seconds until the
// next pass (10 before the first publication, 30 after).
int host_status_watch_pass();
void host_status_sent_reset();
}  // namespace tavo::status_detail

// ---- what this module needs from others

// Host information of the host-information service and the state kept by other services.
struct tavo_host_run_info {
    std::string soVer;
    int can = 0;
    int unit = 0;
    int net = 0;
    int systemStatus = 0;
};

// Set once at start-up by the modules that own these services; each is called without a lock
// held. An unset hook is logged as "... not present" and counts as that service's failure.
struct tavo_status_hooks {
    // event-bus publications
    std::function<int(tavo_subdev_list *dev, int kind)> dev_ctrl_publish;  // even_dev_ctrl_publish
    std::function<int(int kind, const char *cols, const char *mac)> status_check_publish;
    std::function<int(tavo_subdev_list *parent, tavo_subdev_list *child)> subsub_status_publish;
    std::function<int(tavo_subdev_list *parent, tavo_subdev_list *child, const char *event)>
        device_event_publish;
    std::function<int(tavo_subdev_list *dev)> http_devinfo_publish;
    // device control: the default scene of a device that reported its status
    std::function<int(tavo_subdev_list *dev)> udpdev_default_scene;
    // host information: rebuild; 1 when it changed since the last rebuild (and rebuilt), else 0;
    // the current values
    std::function<void()> host_run_info_set;
    std::function<int()> host_run_info_compare;
    std::function<tavo_host_run_info()> host_run_info_get;
    // backup and restore: the restore file id
    std::function<std::string()> restore_id;
};
void tavo_status_hooks_set(tavo_status_hooks hooks);
void tavo_status_hooks_update(const std::function<void(tavo_status_hooks &)> &edit);
