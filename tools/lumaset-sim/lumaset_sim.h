// The lighting module as the host sees it on its serial line: acknowledges the host's AT
// commands, decodes the mesh payloads, keeps simulated lights with addresses and state, answers
// status polls with AT+MDATA in each type's layout, and on request reports pairing, panel scenes
// and status. Every frame it sees or sends is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

using lusim_bytes = std::vector<uint8_t>;

struct lusim_light {
    std::string mid;
    lusim_bytes state;  // status bytes after the report kind
};

class lumaset_sim {
  public:
    explicit lumaset_sim(std::function<void(const std::string &)> log) : log_(std::move(log)) {}

    // Bytes the host wrote; returns the frames to send back, in order.
    std::vector<lusim_bytes> from_host(const uint8_t *p, size_t n);
    // One control line ("light 12 46745 on", "mdata 12", "pair", "scene 0x010305", ...); the
    // frames to send, or an empty list (a bad line is logged).
    std::vector<lusim_bytes> control(const std::string &line);

    // AT+MDATA of a light: range byte, address, kind, then the type's status bytes.
    lusim_bytes mdata(uint16_t addr, uint8_t kind) const;
    const std::map<uint16_t, lusim_light> &lights() const { return lights_; }
    void set_mac(const std::string &hex12) { mac_ = hex12; }

  private:
    void frame(const lusim_bytes &f, std::vector<lusim_bytes> &out);
    void ihg(const uint8_t *payload, size_t n, std::vector<lusim_bytes> &out);
    void answer(uint16_t addr, uint8_t kind, std::vector<lusim_bytes> &out);

    std::function<void(const std::string &)> log_;
    std::map<uint16_t, lusim_light> lights_;
    std::string mac_ = "0277656c6c31";
};

// "41 54 2b ..." for the log.
std::string lusim_hex(const uint8_t *p, size_t n);
// Status bytes a type reports after its kind byte.
size_t lusim_status_bytes(const std::string &mid);
