/* Mesh payload builder of the lighting module link (C ABI).
 *
 * The host never looks inside a payload: it asks one of the thirteen operations below for the
 * bytes, appends them to an AT frame and writes the frame to the module. Every builder writes at
 * most `size` bytes (the host passes 50) into `buf` and returns the payload length, or -1 when an
 * argument is missing or out of range or the payload does not fit.
 *
 * Payload format (what a module, or the simulator, decodes). Byte 0 is the opcode; the arguments
 * follow in the order of the call, multi-byte numbers big-endian:
 *
 *   op    operation                            argument bytes after the opcode
 *   0x01  lumaset_device_control               addr(2) long(1) n(1) cmd(n)
 *   0x02  lumaset_device_backlight_control_v2  addr(2) brightness(1)
 *   0x03  lumaset_group_control                room(1) opcode(2, the 16-bit group opcode)
 *                                              long(1) n(1) cmd(n)
 *   0x04  lumaset_device_color_mode            addr(2) time(1) n(1) flags(n)
 *   0x05  lumaset_device_modify_roomId         addr(2) room(1)
 *   0x06  lumaset_query_all_device_status_v2   kind(1) n(1) addr(2) x n
 *   0x07  lumaset_scene_bind_device            scene(3) addr(2) long(1) n(1) cmd(n)
 *   0x08  lumaset_scene_remove_device          scene(3) addr(2) long(1)
 *   0x09  lumaset_scene_bind_panel             scene(3) addr(2) key(1) long(1)
 *   0x0A  lumaset_scene_bind_super_panel       scene(3) addr(2) key(1) long(1)
 *   0x0B  lumaset_scene_unbind_panel           scene(3) addr(2) key(1) long(1)
 *   0x0C  lumaset_scene_control                scene(3) long(1)
 *
 * Scene ids are 24 bits wide (0..0xFFFFFF); a larger id is refused. `long` is 0 or 1 (1 when the
 * target address is above 255); any non-zero value is sent as 1. lumaset_variable_init keeps the
 * 4-byte network key for the library (no payload); it returns 0, or -1 for a missing key.
 */
#ifndef KWOBLEPARSER_H
#define KWOBLEPARSER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KWOBLE_PAYLOAD_MAX 50
#define KWOBLE_SCENE_MAX 0xFFFFFFu

enum kwoble_opcode {
    KWOBLE_OP_DEVICE_CONTROL = 0x01,
    KWOBLE_OP_BACKLIGHT = 0x02,
    KWOBLE_OP_GROUP_CONTROL = 0x03,
    KWOBLE_OP_COLOR_MODE = 0x04,
    KWOBLE_OP_MODIFY_ROOM = 0x05,
    KWOBLE_OP_QUERY_STATUS = 0x06,
    KWOBLE_OP_SCENE_BIND_DEVICE = 0x07,
    KWOBLE_OP_SCENE_REMOVE_DEVICE = 0x08,
    KWOBLE_OP_SCENE_BIND_PANEL = 0x09,
    KWOBLE_OP_SCENE_BIND_SUPER_PANEL = 0x0A,
    KWOBLE_OP_SCENE_UNBIND_PANEL = 0x0B,
    KWOBLE_OP_SCENE_CONTROL = 0x0C,
};

int lumaset_device_control(uint16_t addr, const uint8_t *cmd, uint8_t len, uint8_t *buf, int size,
                           int is_long);
int lumaset_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t *buf, int size);
int lumaset_group_control(uint8_t roomid, int opcode, const uint8_t *cmd, uint8_t len, uint8_t *buf,
                          int size, int is_long);
int lumaset_device_color_mode(uint16_t addr, uint8_t time, const uint8_t *flags, uint8_t count,
                              uint8_t *buf, int size);
int lumaset_device_modify_roomId(uint16_t addr, uint8_t roomid, uint8_t *buf, int size);
int lumaset_query_all_device_status_v2(const uint16_t *addrs, int count, int kind, uint8_t *buf,
                                       int size);
int lumaset_scene_bind_device(uint32_t sceneid, uint16_t addr, const uint8_t *cmd, uint8_t len,
                              uint8_t *buf, int size, int is_long);
int lumaset_scene_remove_device(uint32_t sceneid, uint16_t addr, uint8_t *buf, int size,
                                int is_long);
int lumaset_scene_bind_panel(uint32_t sceneid, uint16_t addr, uint8_t keynum, uint8_t *buf,
                             int size, int is_long);
int lumaset_scene_bind_super_panel(uint32_t sceneid, uint16_t addr, uint8_t keynum, uint8_t *buf,
                                   int size, int is_long);
int lumaset_scene_unbind_panel(uint32_t sceneid, uint16_t addr, uint8_t keynum, uint8_t *buf,
                               int size, int is_long);
int lumaset_scene_control(uint32_t sceneid, uint8_t *buf, int size, int is_long);
int lumaset_variable_init(const uint8_t *key, int flag);

/* Not part of the module ABI: a decoded payload, for the simulator and tests. */
struct kwoble_payload {
    uint8_t opcode;
    uint32_t scene; /* scene ops */
    uint16_t addr;  /* addressed ops; the first address of a status query */
    uint8_t room;   /* group control, room change */
    uint16_t group_opcode;
    uint8_t key;   /* panel key number */
    uint8_t value; /* brightness, transition time, query kind */
    uint8_t is_long;
    uint8_t n; /* bytes in data[] (command or flag bytes) or addresses in addrs[] */
    uint8_t data[KWOBLE_PAYLOAD_MAX];
    uint16_t addrs[KWOBLE_PAYLOAD_MAX / 2];
};
/* 0 when `p` holds exactly one well-formed payload, else -1. */
int kwoble_payload_decode(const uint8_t *p, int len, struct kwoble_payload *out);
/* The network key given to lumaset_variable_init (zero until then) and whether it was given. */
int kwoble_network_key(uint8_t out[4]);

#ifdef __cplusplus
}
#endif

#endif
