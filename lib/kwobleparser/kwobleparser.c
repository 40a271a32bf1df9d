/*
 * Builds mesh command payloads into caller buffers and parses them back, plus holds a 4-byte
 * network key behind a mutex. Each builder calls start, which writes the opcode byte, then appends
 * big-endian fields through the put helpers and returns finish's result: the payload length, or -1
 * if anything overflowed. kwoble_payload_decode reads the same per-opcode layouts with matching
 * get helpers and accepts a payload only if it consumes every byte exactly.
 */
#include "kwobleparser.h"

#include <pthread.h>
#include <string.h>

/* A bounded writer: any put past `size` marks the payload as not fitting. */
struct writer {
    uint8_t *buf;
    int size;
    int len;
    /* Sticky overflow flag: once a put finds len at size, len stops growing, so every later put
       fails too. */
    int bad;
};

static void put8(struct writer *w, unsigned v) {
    if (w->len >= w->size) {
        w->bad = 1;
        return;
    }
    w->buf[w->len++] = (uint8_t)v;
}

/* Big-endian: put16(0x1234) writes 0x12 then 0x34, since put8 keeps only the low byte of its
   argument. */
static void put16(struct writer *w, unsigned v) {
    put8(w, v >> 8);
    put8(w, v);
}

static void put24(struct writer *w, uint32_t v) {
    put8(w, v >> 16);
    put8(w, v >> 8);
    put8(w, v);
}

/* One count byte, then the bytes; callers pass uint8_t counts, so the prefix holds the full count. */
static void put_bytes(struct writer *w, const uint8_t *p, unsigned n) {
    put8(w, n);
    for (unsigned i = 0; i < n; ++i) put8(w, p[i]);
}

/* Fails on a null buffer or non-positive size without touching w; clamping means a buffer larger
   than KWOBLE_PAYLOAD_MAX still never yields a longer payload. */
static int start(struct writer *w, uint8_t *buf, int size, unsigned op) {
    if (!buf || size <= 0) return -1;
    w->buf = buf;
    w->size = size > KWOBLE_PAYLOAD_MAX ? KWOBLE_PAYLOAD_MAX : size;
    w->len = 0;
    w->bad = 0;
    put8(w, op);
    return 0;
}

/* On overflow buf already holds a truncated prefix up to size, but the caller gets -1. */
static int finish(const struct writer *w) {
    return w->bad ? -1 : w->len;
}

/* Layout is opcode, addr (2), is_long as 0 or 1, len, cmd; a 3-byte cmd gives 8 bytes, so size
   must be at least 8. */
int lumaset_device_control(uint16_t addr, const uint8_t *cmd, uint8_t len, uint8_t *buf, int size,
                           int is_long) {
    struct writer w;
    /* A null cmd is accepted only with len 0. */
    if ((!cmd && len) || start(&w, buf, size, KWOBLE_OP_DEVICE_CONTROL)) return -1;
    put16(&w, addr);
    put8(&w, is_long != 0);
    put_bytes(&w, cmd, len);
    return finish(&w);
}

int lumaset_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t *buf, int size) {
    struct writer w;
    if (start(&w, buf, size, KWOBLE_OP_BACKLIGHT)) return -1;
    put16(&w, addr);
    put8(&w, brightness);
    return finish(&w);
}

int lumaset_group_control(uint8_t roomid, int opcode, const uint8_t *cmd, uint8_t len, uint8_t *buf,
                          int size, int is_long) {
    struct writer w;
    /* Accepts -32768..65535 so a negative opcode encodes as its 16-bit two's complement, e.g. -1
       becomes 0xFFFF. */
    if ((!cmd && len) || opcode < -32768 || opcode > 65535) return -1;
    if (start(&w, buf, size, KWOBLE_OP_GROUP_CONTROL)) return -1;
    put8(&w, roomid);
    put16(&w, (unsigned)opcode & 0xFFFFu);
    put8(&w, is_long != 0);
    put_bytes(&w, cmd, len);
    return finish(&w);
}

int lumaset_device_color_mode(uint16_t addr, uint8_t time, const uint8_t *flags, uint8_t count,
                              uint8_t *buf, int size) {
    struct writer w;
    if ((!flags && count) || start(&w, buf, size, KWOBLE_OP_COLOR_MODE)) return -1;
    put16(&w, addr);
    put8(&w, time);
    put_bytes(&w, flags, count);
    return finish(&w);
}

int lumaset_device_modify_roomId(uint16_t addr, uint8_t roomid, uint8_t *buf, int size) {
    struct writer w;
    if (start(&w, buf, size, KWOBLE_OP_MODIFY_ROOM)) return -1;
    put16(&w, addr);
    put8(&w, roomid);
    return finish(&w);
}

int lumaset_query_all_device_status_v2(const uint16_t *addrs, int count, int kind, uint8_t *buf,
                                       int size) {
    struct writer w;
    /* count and kind each travel in one byte, hence the 255 limits. */
    if (!addrs || count < 1 || count > 255 || kind < 0 || kind > 255) return -1;
    if (start(&w, buf, size, KWOBLE_OP_QUERY_STATUS)) return -1;
    put8(&w, (unsigned)kind);
    put8(&w, (unsigned)count);
    /* Stops at the first overflow instead of walking the remaining addresses. */
    for (int i = 0; i < count && !w.bad; ++i) put16(&w, addrs[i]);
    return finish(&w);
}

int lumaset_scene_bind_device(uint32_t sceneid, uint16_t addr, const uint8_t *cmd, uint8_t len,
                              uint8_t *buf, int size, int is_long) {
    struct writer w;
    /* Checked before put24, which would otherwise silently drop bits above 24. */
    if ((!cmd && len) || sceneid > KWOBLE_SCENE_MAX) return -1;
    if (start(&w, buf, size, KWOBLE_OP_SCENE_BIND_DEVICE)) return -1;
    put24(&w, sceneid);
    put16(&w, addr);
    put8(&w, is_long != 0);
    put_bytes(&w, cmd, len);
    return finish(&w);
}

int lumaset_scene_remove_device(uint32_t sceneid, uint16_t addr, uint8_t *buf, int size,
                                int is_long) {
    struct writer w;
    if (sceneid > KWOBLE_SCENE_MAX || start(&w, buf, size, KWOBLE_OP_SCENE_REMOVE_DEVICE))
        return -1;
    put24(&w, sceneid);
    put16(&w, addr);
    put8(&w, is_long != 0);
    return finish(&w);
}

/* Shared by the three panel builders, which differ only in opcode; layout is opcode, scene (3),
   addr (2), keynum, is_long: 8 bytes. */
static int panel_op(unsigned op, uint32_t sceneid, uint16_t addr, uint8_t keynum, uint8_t *buf,
                    int size, int is_long) {
    struct writer w;
    if (sceneid > KWOBLE_SCENE_MAX || start(&w, buf, size, op)) return -1;
    put24(&w, sceneid);
    put16(&w, addr);
    put8(&w, keynum);
    put8(&w, is_long != 0);
    return finish(&w);
}

int lumaset_scene_bind_panel(uint32_t sceneid, uint16_t addr, uint8_t keynum, uint8_t *buf,
                             int size, int is_long) {
    return panel_op(KWOBLE_OP_SCENE_BIND_PANEL, sceneid, addr, keynum, buf, size, is_long);
}

int lumaset_scene_bind_super_panel(uint32_t sceneid, uint16_t addr, uint8_t keynum, uint8_t *buf,
                                   int size, int is_long) {
    return panel_op(KWOBLE_OP_SCENE_BIND_SUPER_PANEL, sceneid, addr, keynum, buf, size, is_long);
}

int lumaset_scene_unbind_panel(uint32_t sceneid, uint16_t addr, uint8_t keynum, uint8_t *buf,
                               int size, int is_long) {
    return panel_op(KWOBLE_OP_SCENE_UNBIND_PANEL, sceneid, addr, keynum, buf, size, is_long);
}

int lumaset_scene_control(uint32_t sceneid, uint8_t *buf, int size, int is_long) {
    struct writer w;
    if (sceneid > KWOBLE_SCENE_MAX || start(&w, buf, size, KWOBLE_OP_SCENE_CONTROL)) return -1;
    put24(&w, sceneid);
    put8(&w, is_long != 0);
    return finish(&w);
}

/* Guards network_key and network_key_set together so a reader never sees a half-copied key. */
static pthread_mutex_t key_lock = PTHREAD_MUTEX_INITIALIZER;
static uint8_t network_key[4];
static int network_key_set;

/* flag is ignored; exactly four bytes are copied from key. */
int lumaset_variable_init(const uint8_t *key, int flag) {
    (void)flag;
    if (!key) return -1;
    pthread_mutex_lock(&key_lock);
    memcpy(network_key, key, sizeof network_key);
    network_key_set = 1;
    pthread_mutex_unlock(&key_lock);
    return 0;
}

/* Returns 0 until lumaset_variable_init has run, in which case out holds the zero-initialized
   static key. */
int kwoble_network_key(uint8_t out[4]) {
    pthread_mutex_lock(&key_lock);
    memcpy(out, network_key, sizeof network_key);
    int set = network_key_set;
    pthread_mutex_unlock(&key_lock);
    return set;
}

/* ---- decoding */

struct reader {
    const uint8_t *p;
    int len;
    int pos;
    int bad;
};

/* Past the end it yields 0 and sets bad, so decoding runs on and the failure is reported once at
   the end. */
static unsigned get8(struct reader *r) {
    if (r->pos >= r->len) {
        r->bad = 1;
        return 0;
    }
    return r->p[r->pos++];
}

static unsigned get16(struct reader *r) {
    unsigned hi = get8(r);
    return (hi << 8) | get8(r);
}

static uint32_t get24(struct reader *r) {
    uint32_t hi = get16(r);
    return (hi << 8) | get8(r);
}

/* The count is checked against the bytes still unread, so a count larger than what follows fails
   instead of reading past the input. */
static void get_bytes(struct reader *r, struct kwoble_payload *out) {
    out->n = (uint8_t)get8(r);
    if (r->bad || out->n > r->len - r->pos) {
        r->bad = 1;
        return;
    }
    memcpy(out->data, r->p + r->pos, out->n);
    r->pos += out->n;
}

int kwoble_payload_decode(const uint8_t *p, int len, struct kwoble_payload *out) {
    /* Inputs longer than any builder can produce are rejected up front. */
    if (!p || !out || len < 1 || len > KWOBLE_PAYLOAD_MAX) return -1;
    struct reader r = {p, len, 0, 0};
    /* Cleared first so fields outside the opcode's layout read as zero. */
    memset(out, 0, sizeof *out);
    out->opcode = (uint8_t)get8(&r);
    switch (out->opcode) {
        case KWOBLE_OP_DEVICE_CONTROL:
            out->addr = (uint16_t)get16(&r);
            out->is_long = (uint8_t)get8(&r);
            get_bytes(&r, out);
            break;
        case KWOBLE_OP_BACKLIGHT:
            out->addr = (uint16_t)get16(&r);
            out->value = (uint8_t)get8(&r);
            break;
        case KWOBLE_OP_GROUP_CONTROL:
            out->room = (uint8_t)get8(&r);
            out->group_opcode = (uint16_t)get16(&r);
            out->is_long = (uint8_t)get8(&r);
            get_bytes(&r, out);
            break;
        case KWOBLE_OP_COLOR_MODE:
            out->addr = (uint16_t)get16(&r);
            out->value = (uint8_t)get8(&r);
            get_bytes(&r, out);
            break;
        case KWOBLE_OP_MODIFY_ROOM:
            out->addr = (uint16_t)get16(&r);
            out->room = (uint8_t)get8(&r);
            break;
        case KWOBLE_OP_QUERY_STATUS:
            out->value = (uint8_t)get8(&r);
            out->n = (uint8_t)get8(&r);
            /* Each address takes two bytes, so more than half the payload maximum cannot fit; this
               returns before any address is read. */
            if (out->n < 1 || out->n > KWOBLE_PAYLOAD_MAX / 2) return -1;
            for (int i = 0; i < out->n; ++i) out->addrs[i] = (uint16_t)get16(&r);
            /* addr mirrors the first listed address so callers can read it as for single-device
               opcodes. */
            out->addr = out->addrs[0];
            break;
        case KWOBLE_OP_SCENE_BIND_DEVICE:
            out->scene = get24(&r);
            out->addr = (uint16_t)get16(&r);
            out->is_long = (uint8_t)get8(&r);
            get_bytes(&r, out);
            break;
        case KWOBLE_OP_SCENE_REMOVE_DEVICE:
            out->scene = get24(&r);
            out->addr = (uint16_t)get16(&r);
            out->is_long = (uint8_t)get8(&r);
            break;
        case KWOBLE_OP_SCENE_BIND_PANEL:
        case KWOBLE_OP_SCENE_BIND_SUPER_PANEL:
        case KWOBLE_OP_SCENE_UNBIND_PANEL:
            out->scene = get24(&r);
            out->addr = (uint16_t)get16(&r);
            out->key = (uint8_t)get8(&r);
            out->is_long = (uint8_t)get8(&r);
            break;
        case KWOBLE_OP_SCENE_CONTROL:
            out->scene = get24(&r);
            out->is_long = (uint8_t)get8(&r);
            break;
        default:
            return -1;
    }
    /* Trailing bytes fail as well as short input: a device control whose count byte says 2 but has
       3 bytes after it ends with pos short of len. */
    return r.bad || r.pos != len ? -1 : 0;
}
