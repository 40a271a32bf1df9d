// The lighting module and the mesh devices behind it, as the host sees them on its serial line.
// A peer written from the module's frame tables and the mesh payload layout alone: its own frame
// cutter and encoder, its own payload decoder, nothing of the host linked.
//
// The module acknowledges each AT command; the devices keep their state as devices do (a light's
// power, level and colour temperature, a panel's switches, a shutter's position, each device's
// room and scene memory), answer polls and report every change with AT+MDATA in their type's
// layout. Modes: normal; silence (nothing answers); babble (the devices report without pause);
// garbage (noise between frames). This class is the logic; pacing the bytes at the line's baud
// rate and cutting them into reads is the program's (main.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using lusim_bytes = std::vector<uint8_t>;

enum class lusim_mode { normal, silence, babble, garbage };

struct lusim_light {
    std::string mid;
    bool on = false;
    uint8_t level = 127;  // 1..127 while on
    bool has_temp = false;
    uint8_t warm = 0, cold = 0;
    uint8_t switches = 0, gangs = 3;  // switch panels
    uint8_t percent = 0;              // shutters
    uint8_t room = 0;
    lusim_bytes raw;                         // other types: the last command bytes
    std::map<uint32_t, lusim_bytes> scenes;  // scene id -> the state it recalls
};

// One mesh payload as the module decodes it (the opcode's arguments; unused ones stay 0).
struct lusim_payload {
    uint8_t op = 0;
    uint32_t scene = 0;
    uint16_t addr = 0;
    uint8_t room = 0, key = 0, value = 0, is_long = 0;
    uint16_t group = 0;
    lusim_bytes data;             // command or flag bytes
    std::vector<uint16_t> addrs;  // status query
};
// false for a payload that is not exactly one well-formed operation.
bool lusim_decode_payload(const uint8_t *p, size_t n, lusim_payload *out);
const char *lusim_op_name(uint8_t op);

class lumaset_sim {
  public:
    explicit lumaset_sim(std::function<void(const std::string &)> log, uint32_t seed = 1)
        : log_(std::move(log)), rng_(seed) {}

    // Bytes the host wrote (one read; a frame may be split across reads); the frames to send
    // back, in order. With `quiet` the line went quiet: what is left is a frame as it stands.
    std::vector<lusim_bytes> from_host(const uint8_t *p, size_t n, bool quiet = true);
    // One control line ("light 12 46745 on", "mdata 12", "pair", "scene 0x010305", "mode
    // babble", ...); the frames to send, or an empty list (a bad line is logged).
    std::vector<lusim_bytes> control(const std::string &line);

    // AT+MDATA of a device: header, address range, address, kind, then its status bytes.
    lusim_bytes mdata(uint16_t addr, uint8_t kind) const;
    // Babble mode: the next device's report (round robin); empty without devices.
    lusim_bytes babble();
    // Garbage mode: a few random bytes that never contain a frame's start.
    lusim_bytes noise();

    const std::map<uint16_t, lusim_light> &lights() const { return lights_; }
    void set_mac(const std::string &hex12) { mac_ = hex12; }
    lusim_mode mode() const { return mode_; }
    void set_mode(lusim_mode m) { mode_ = m; }
    // Babble reports a second ("mode babble N"); 0: as fast as the line carries them.
    unsigned babble_rate() const { return babble_rate_; }

  private:
    void frame(const lusim_bytes &f, std::vector<lusim_bytes> &out);
    void handle(const uint8_t *f, size_t len, std::vector<lusim_bytes> &out);
    void ihg(const uint8_t *payload, size_t n, std::vector<lusim_bytes> &out);
    void ctrl(const uint8_t *d, size_t n, std::vector<lusim_bytes> &out);
    void report(uint16_t addr, uint8_t kind, std::vector<lusim_bytes> &out);
    void apply(lusim_light &l, const lusim_bytes &cmd);
    lusim_bytes state_of(const lusim_light &l) const;

    std::function<void(const std::string &)> log_;
    std::mt19937 rng_;
    std::map<uint16_t, lusim_light> lights_;
    std::string mac_ = "0277656c6c31";
    lusim_mode mode_ = lusim_mode::normal;
    lusim_bytes pending_;  // bytes of a frame whose rest has not arrived
    uint16_t babble_next_ = 0;
    unsigned babble_rate_ = 0;
};

// "41 54 2b ..." for the log.
std::string lusim_hex(const uint8_t *p, size_t n);
// Status bytes a type reports after its kind byte.
size_t lusim_status_bytes(const std::string &mid);
