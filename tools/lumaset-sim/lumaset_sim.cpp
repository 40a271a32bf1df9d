#include "lumaset_sim.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "kwobleparser.h"

namespace {

lusim_bytes text(const char *s) {
    return lusim_bytes(s, s + strlen(s));
}

lusim_bytes cat(lusim_bytes a, const lusim_bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char *const kOps[] = {"?",
                            "device_control",
                            "backlight",
                            "group_control",
                            "color_mode",
                            "modify_roomId",
                            "query_status",
                            "scene_bind_device",
                            "scene_remove_device",
                            "scene_bind_panel",
                            "scene_bind_super_panel",
                            "scene_unbind_panel",
                            "scene_control"};

}  // namespace

std::string lusim_hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

size_t lusim_status_bytes(const std::string &mid) {
    static const std::map<std::string, size_t> bytes = {
        {"58854", 4}, {"59763", 4}, {"44338", 7},  {"44682", 7}, {"37665", 7}, {"49451", 10},
        {"46745", 6}, {"35477", 6}, {"52056", 6},  {"31031", 6}, {"50219", 6}, {"49644", 6},
        {"57425", 3}, {"52127", 3}, {"41952", 3},  {"40368", 5}, {"48699", 5}, {"46978", 2},
        {"47294", 2}, {"50306", 2}, {"58235", 14}, {"38664", 1}};
    auto it = bytes.find(mid);
    return it == bytes.end() ? 6 : it->second;
}

lusim_bytes lumaset_sim::mdata(uint16_t addr, uint8_t kind) const {
    lusim_bytes f = text("AT+MDATA");
    f.push_back(0x01);                      // 8
    f.push_back(addr > 255 ? 0xC1 : 0x00);  // 9: address range
    f.insert(f.end(), {0x00, 0x00, 0x00});  // 10-12
    f.push_back(uint8_t(addr & 0xFF));      // 13
    f.push_back(0x00);                      // 14
    f.push_back(kind);                      // 15
    auto it = lights_.find(addr);
    size_t n = it == lights_.end() ? 6 : lusim_status_bytes(it->second.mid);
    for (size_t i = 0; i < n; ++i)
        f.push_back(it != lights_.end() && i < it->second.state.size() ? it->second.state[i] : 0);
    return f;
}

void lumaset_sim::frame(const lusim_bytes &f, std::vector<lusim_bytes> &out) {
    log_("tx " + lusim_hex(f.data(), f.size()));
    out.push_back(f);
}

void lumaset_sim::answer(uint16_t addr, uint8_t kind, std::vector<lusim_bytes> &out) {
    if (lights_.count(addr))
        frame(mdata(addr, kind), out);
    else
        log_("no light at " + std::to_string(addr) + ": no answer");
}

void lumaset_sim::ihg(const uint8_t *payload, size_t n, std::vector<lusim_bytes> &out) {
    if (n == 1 && payload[0] == 0xFF) {
        log_("rx AT+IHG large-scene marker");
        return;
    }
    kwoble_payload p;
    if (kwoble_payload_decode(payload, int(n), &p) != 0) {
        log_("rx AT+IHG undecodable payload " + lusim_hex(payload, n));
        return;
    }
    std::ostringstream d;
    d << "rx AT+IHG " << (p.opcode < 13 ? kOps[p.opcode] : "?") << " addr=" << p.addr
      << " scene=" << p.scene << " key=" << int(p.key) << " room=" << int(p.room)
      << " value=" << int(p.value) << " data=" << lusim_hex(p.data, p.n);
    log_(d.str());
    switch (p.opcode) {
        case KWOBLE_OP_DEVICE_CONTROL:
            if (lights_.count(p.addr)) lights_[p.addr].state.assign(p.data, p.data + p.n);
            answer(p.addr, 0x01, out);
            break;
        case KWOBLE_OP_BACKLIGHT:
        case KWOBLE_OP_COLOR_MODE:
            answer(p.addr, 0x01, out);
            break;
        case KWOBLE_OP_QUERY_STATUS:
            for (int i = 0; i < p.n; ++i) answer(p.addrs[i], 0x01, out);
            break;
        case KWOBLE_OP_SCENE_BIND_DEVICE:
        case KWOBLE_OP_SCENE_REMOVE_DEVICE:
            answer(p.addr, 0x12, out);  // the light confirms its scene
            break;
        case KWOBLE_OP_SCENE_BIND_PANEL:
        case KWOBLE_OP_SCENE_BIND_SUPER_PANEL:
        case KWOBLE_OP_SCENE_UNBIND_PANEL:
            answer(p.addr, 0x02, out);
            break;
        default:
            break;
    }
}

std::vector<lusim_bytes> lumaset_sim::from_host(const uint8_t *p, size_t n) {
    std::vector<lusim_bytes> out;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= n; ++i)
        if (memcmp(p + i, "AT+", 3) == 0) starts.push_back(i);
    if (starts.empty() || starts[0] != 0)
        log_("rx noise " + lusim_hex(p, starts.empty() ? n : starts[0]));
    for (size_t k = 0; k < starts.size(); ++k) {
        const uint8_t *f = p + starts[k];
        size_t len = (k + 1 < starts.size() ? starts[k + 1] : n) - starts[k];
        std::string name;
        static const char *const kNames[] = {"AT+SETINFO",  "AT+PAIRSTART", "AT+PAIRSAVE",
                                             "AT+PAIRSTOP", "AT+MONITOR ",  "AT+BYPASS",
                                             "AT+TYPE",     "AT+CTRL",      "AT+IHG"};
        for (const char *c : kNames)
            if (len >= strlen(c) && memcmp(f, c, strlen(c)) == 0) {
                name = c;
                break;
            }
        log_("rx " + (name.empty() ? std::string("unknown") : name) + " | " + lusim_hex(f, len));
        const uint8_t *data = f + name.size();
        size_t dlen = len - name.size();
        if (name == "AT+TYPE") {
            frame(text("AT+ACKTYPE"), out);
            uint8_t mac[6] = {};
            for (int i = 0; i < 6 && mac_.size() == 12; ++i)
                mac[i] = uint8_t(std::stoul(mac_.substr(size_t(2 * i), 2), nullptr, 16));
            frame(cat(text("AT+RSPC"),
                      lusim_bytes{0, 0, 0, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}),
                  out);
        } else if (name == "AT+SETINFO") {
            frame(text("AT+ACKSET"), out);
        } else if (name == "AT+PAIRSTART") {
            frame(text("AT+ACKSTART"), out);
        } else if (name == "AT+PAIRSAVE") {
            frame(text("AT+ACKSAVE"), out);
        } else if (name == "AT+PAIRSTOP") {
            frame(cat(text("AT+ACKSTOP"), {0x00}), out);
        } else if (name == "AT+MONITOR ") {
            frame(text("AT+ACKMON"), out);
        } else if (name == "AT+CTRL") {
            frame(text("AT+ACKCTRL"), out);
            if (dlen == 4 && data[0] == 0x04 && data[1] == 0x02 && data[3] == 0x90) {
                log_("reset of " + std::to_string(data[2]) + ": it leaves the mesh");
                lights_.erase(data[2]);
            }
        } else if (name == "AT+BYPASS") {
            frame(text("AT+ACKBYP"), out);
            if (dlen >= 6) {
                uint16_t low = data[4];
                for (size_t i = 5; i < dlen; ++i)
                    for (int bit = 0; bit < 8; ++bit)
                        if (data[i] & (1 << bit))
                            answer(uint16_t(low + (i - 5) * 8 + size_t(bit)), 0x01, out);
            }
        } else if (name == "AT+IHG") {
            frame(text("AT+ACKIHG"), out);
            if (dlen >= 1 && size_t(data[0]) + 1 <= dlen) ihg(data + 1, data[0], out);
        }
    }
    return out;
}

std::vector<lusim_bytes> lumaset_sim::control(const std::string &line) {
    std::vector<lusim_bytes> out;
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    auto number = [&](unsigned long &v) {
        std::string s;
        if (!(in >> s)) return false;
        try {
            v = std::stoul(s, nullptr, 0);
        } catch (...) {
            return false;
        }
        return true;
    };
    unsigned long a = 0, b = 0;
    if (cmd == "light" && number(a) && a <= 0xFFFF) {
        std::string mid, state;
        in >> mid >> state;
        if (mid.empty()) mid = "46745";
        lusim_light l{mid, lusim_bytes(lusim_status_bytes(mid), 0)};
        if (!l.state.empty()) l.state[0] = state == "on" ? 1 : 0;
        lights_[uint16_t(a)] = l;
        log_("light " + std::to_string(a) + " type " + mid + (state == "on" ? " on" : " off"));
    } else if (cmd == "remove" && number(a)) {
        lights_.erase(uint16_t(a));
        log_("light " + std::to_string(a) + " removed");
    } else if (cmd == "mdata" && number(a) && a <= 0xFFFF) {
        if (!number(b)) b = 0x01;
        frame(mdata(uint16_t(a), uint8_t(b)), out);
    } else if (cmd == "pair") {
        frame(text("AT+PAIRSUCC"), out);
    } else if (cmd == "scene" && number(a)) {
        if (!number(b)) b = 2;
        frame(cat(text("AT+SCENE"), {uint8_t(b), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}),
              out);
    } else if (cmd == "raw") {
        lusim_bytes f;
        std::string h;
        while (in >> h) f.push_back(uint8_t(std::stoul(h, nullptr, 16)));
        frame(f, out);
    } else if (!cmd.empty()) {
        log_("control line not understood: " + line);
    }
    return out;
}
