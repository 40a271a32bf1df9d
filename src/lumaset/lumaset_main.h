// The lighting module link: the serial port, the four paced send rings, the AT frames, the
// message builders, the 100-ms tick with its countdown words, the timeout actions, the threads
// and the "lumaset_123" subscription.
//
// Locking: the rings, the countdown words, the sent-scene table and the scene-lock flags are
// shared by the handle, receive, check and tick threads and by callers of the builders; every
// access goes through this module under its one link lock. Hooks are called with no lock held.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "lumaset/lumaset_hooks.h"

inline constexpr const char *LU_UART_PATH = "/dev/ttyS5";
inline constexpr int LU_QUEUE_SIZE = 1024;
inline constexpr int LU_SENT_SCENE_SLOTS = 1024;
inline constexpr size_t LU_STATUS_MSG_MAX = 4096;
inline constexpr size_t LU_STATUS_LIST_MAX = 256;
inline constexpr size_t LU_EVENT_LIST_MAX = 1024;

typedef struct lumaset_msg_t {
    uint16_t addr;
    char atcmd[20];
    uint8_t atdata[50];
    uint8_t atlen;
    uint8_t repeat_times;
    uint8_t scene_set_flag;
    char scene_reqId[128];
    uint8_t scene_bind;
    uint8_t want_result;  // 1: an app request waits for this scene message's result
} lumaset_msg_t;

typedef struct lumaset_msg_queue {
    uint16_t save_count;
    uint16_t save_index;
    uint16_t send_index;
    lumaset_msg_t msg[LU_QUEUE_SIZE];
} lumaset_msg_queue;

// 16-bit countdown: bit 15 fired, bit 14 running, bits 0-13 ticks left; 0 idle.
typedef uint16_t utimer16;
inline constexpr utimer16 LU_TIMER_FIRED = 0x8000;
inline constexpr utimer16 LU_TIMER_RUN = 0x4000;

typedef struct tm_100ms_t {
    utimer16 Msg_Send_Time;
    utimer16 Query_Wait_Time;
    utimer16 Lu_Scene_Send_Time;
    utimer16 Lu_Scene_Bind_Send_Time;
    utimer16 Lu_Retry_Send_Time;
    utimer16 Uart_Check_Time;
} tm_100ms_t;

typedef struct tm_1s_t {
    utimer16 Cycle_Query_Time;
    utimer16 Sublist_Refresh_Time;
    utimer16 Sublist_Single_Refresh_Time;
    utimer16 Sapp_New_Device_Time;
    utimer16 Scene_Query_Time;
    utimer16 Offline_Query_Time;
    utimer16 Timing_Query_Time;
    utimer16 Ctrl_Query_Time;
    utimer16 Scene_Delete_Check_Time;
    utimer16 Scene_Status_Flag_Time;
    utimer16 LongTime_Send_Time;
} tm_1s_t;

enum lumaset_queue_id {
    LU_QUEUE = 0,
    LU_SCENE_BIND_QUEUE = 1,
    LU_SCENE_QUEUE = 2,
    LU_RETRY_QUEUE = 3
};

// ---- serial port

// The port's descriptor; 0 or less while not open.
int lumaset_uart_fd_get();
void lumaset_uart_fd_set(int fd);
// Writes to the port (-1 while it is not open); and closes it when it is still `fd`.
ssize_t lumaset_uart_write(const uint8_t *p, size_t n);
bool lumaset_uart_close(int fd);
// Returns the descriptor or -1.
int uart_open(const char *path, int speed, int data_bits, int stop_bits, int parity);
// 1 on success, 0 on failure.
int uart_speed_set(int fd, int speed);
int uart_parity_set(int fd, int data_bits, int stop_bits, int parity);

// ---- rings

int lumaset_msg_queue_add(const lumaset_msg_t *msg);
int lumaset_scene_msg_queue_add(const lumaset_msg_t *msg);
int lumaset_scene_bind_msg_queue_add(const lumaset_msg_t *msg);
int lumaset_retry_msg_queue_add(const lumaset_msg_t *msg);
// Messages waiting in one ring.
uint16_t lumaset_queue_count(lumaset_queue_id q);
// A copy of one ring taken under the link lock (tests, diagnostics).
lumaset_msg_queue lumaset_queue_snapshot(lumaset_queue_id q);
// Runs `edit` on one ring's head (null when the ring is empty) under the link lock; what the
// receive path does to finish or confirm the message a frame answers.
void lumaset_queue_head_edit(lumaset_queue_id q,
                             const std::function<void(lumaset_msg_t *head)> &edit);
// Finishes the head of `q` when its command is `atcmd` (an acknowledgement), and with
// `clear_gap` lets the next message go at once; both in one step, so the gap of a message sent
// meanwhile is never cut. Whether the head was finished.
bool lumaset_queue_ack(lumaset_queue_id q, const char *atcmd, bool clear_gap);
// Module answers that only mean something after the host asked for them: a joined device
// between AT+PAIRSTART and AT+PAIRSTOP, the module's MAC once after each AT+TYPE.
bool lumaset_pairing_open();
bool lumaset_mac_report_take();
// Empties every ring and resets the countdown words and tables to their start values (tests).
void lumaset_link_reset();

// ---- builders (0 when queued, -1 when refused or dropped)

int at_type_msg_add_queue();
int at_setinfo_msg_add_queue();
int at_pairstart_msg_add_queue();
int at_pairsave_msg_add_queue();
int at_pairstop_msg_add_queue();
int at_monitor_msg_add_queue();
int at_ctrl_msg_add_queue(uint16_t addr, const uint8_t *data, uint8_t len);
int at_three_parties_curtain_group_ctrl_msg_add_queue(uint16_t addr, uint8_t percent, int flag);
int at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness);
int at_lumaset_all_ctrl_msg_add_queue(uint8_t roomid, const uint8_t *data, uint8_t len);
int at_ctrl_reset_msg_add_queue(uint16_t addr);
int at_led_color_ctrl_msg_add_queue(uint16_t addr, int color, uint8_t time);
int at_led_temp_ctrl_msg_add_queue(uint16_t addr, int color, uint8_t time);
int at_roomset_msg_add_queue(int roomid, int keyid, uint16_t addr);
int at_other_roomset_msg_add_queue(uint8_t roomid, uint16_t addr);
int at_bypass_msg_add_queue(uint16_t addr);
int at_bypass_list_msg_add_queue(const uint16_t *list, int n);
int at_scene_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t *data, uint8_t len,
                           const char *reqId);
int at_retry_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t *data, uint8_t len);
int at_bigscene_msg_add_queue(uint32_t scene);
int at_scene_msg_delete_queue(uint32_t scene, uint16_t addr);
int at_retry_msg_delete_queue(uint32_t scene, uint16_t addr);
int at_scene_msg_bind_queue(uint32_t scene, int keyid, uint16_t addr, const char *reqId);
int at_blswitch_scene_msg_bind_queue(uint32_t scene, int keyid, uint16_t addr, const char *reqId);
int at_scene_msg_unbind_queue(uint32_t scene, int keyid, uint16_t addr, const char *reqId);
int at_cube_reset_msg_queue(uint32_t scene, int keyid, uint16_t addr);
int at_scene_switch_reset_msg_queue(uint32_t scene, int keyid, uint16_t addr);
int at_device_msg_bind_queue(int keyid, uint16_t addr, int deviceaddr, int kind);
int at_device_msg_unbind_queue(int keyid, uint16_t addr, int deviceaddr, int kind);
int at_scene_ctrl_msg_add_queue(uint32_t scene);
int at_scene_test_ctrl_msg_add_queue(uint32_t scene);

// ---- scene echo suppression

void send_scene_id_add(uint32_t sceneid);
int send_scene_id_compare(uint32_t sceneid);

// ---- hex texts

int HexToString(const uint8_t *src, int srclen, char *des, int deslen);
int StringToHex(const char *src, int srclen, uint8_t *des, int deslen);

// ---- pacing

// One service call of the handle thread: sends at most one frame.
void lumaset_msg_queue_check();
// The 100-ms tick.
void lumaset_timer_cb();
// The check thread's timeout actions.
void lumaset_event_timeout_handle();
// Countdown words, read and written under the link lock.
tm_100ms_t lumaset_tm_100ms_get();
tm_1s_t lumaset_tm_1s_get();
void lumaset_tm_100ms_edit(const std::function<void(tm_100ms_t &)> &edit);
void lumaset_tm_1s_edit(const std::function<void(tm_1s_t &)> &edit);
// The local time the tick compares with 09:00:00 and 22:00:00 (the host's UTC+8 clock unless a
// test replaces it; nullptr restores it).
void lumaset_clock_set(std::function<struct tm()> clock);

// Scene-lock flags shared with the control part.
int lumaset_scene_lock_get(int which);
void lumaset_scene_lock_set(int which, int value);
// The remembered panel scene (0 = none) and the default scene id.
uint32_t lumaset_panel_scene_get();
void lumaset_panel_scene_set(uint32_t id);

// ---- pending synthetic statuses: published one per tick on "/jsonStatus/<home>/<id>", the id
// given or else the text's "cid"

int lumaset_status_msg_add(const std::string &text, const std::string &id = "");

// ---- device table refresh

void lumaset_refresh_sublist();
void lumaset_single_refresh_sublist();
void lumaset_all_refresh_list();
void lumaset_refresh_list();
// The online-changed flag; the online-change event is sent when it is up.
void lumaset_online_flag_raise();
void lumaset_online_change_send();

// ---- start and threads

// The receive thread saw the port `fd` hang up: it is closed, and opened again once it appears.
void lumaset_port_lost(int fd);

// Starts the subsystem's main thread, then subscribes "lumaset_123" in a thread of its own and
// waits for it. 1, or 0 when the main thread cannot start.
int lumaset_thread_main_init();
// The incoming-event list of the subscription (bounded; a W line when it drops).
int lumaset_event_list_add(const char *topic, const char *payload);
size_t lumaset_event_list_size();
// The 13 topic filters, in order.
const std::vector<std::string> &lumaset_topics();
