/*
 * Simulates the module's side of the serial protocol. from_host buffers the host's bytes and cuts
 * them into frames, at each "AT+" marker or at the frame's known length, and handle acknowledges
 * each recognised command. AT+IHG payloads pass through lusim_decode_payload into ihg, and AT+CTRL
 * and AT+BYPASS bodies go to ctrl and the bit-mask loop; these change lights_ through apply and
 * answer with AT+MDATA frames that mdata builds from state_of. Every outgoing frame passes through
 * frame, which logs it and appends it to the caller's list. control parses text lines that add or
 * remove devices, send frames directly or switch the mode, and babble and noise feed the program's
 * babble and garbage modes.
 */
#include "lumaset_sim.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Copies the characters without the terminating zero, so frames built from a name carry no
// trailing zero byte.
lusim_bytes text(const char *s) {
    return lusim_bytes(s, s + strlen(s));
}

// Takes a by value so the result is built in place and returned, with b appended after it.
lusim_bytes cat(lusim_bytes a, const lusim_bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Compares exactly against each entry in turn; an empty set yields false.
bool one_of(const std::string &mid, std::initializer_list<const char *> set) {
    for (const char *s : set)
        if (mid == s) return true;
    return false;
}

// The three sets do not overlap, so state_of and apply choose at most one layout; a mid in none of
// them takes the raw-bytes branch.
bool is_light(const std::string &mid) {
    return one_of(mid, {"46745", "35477", "52056", "31031"});
}
bool is_panel(const std::string &mid) {
    return one_of(mid, {"58854", "46978", "47294", "50306"});
}
bool is_shutter(const std::string &mid) {
    return one_of(mid, {"50219", "44338", "44682", "37665"});
}

// The host's commands to the module: the name and the frame's length (0: not fixed; AT+IHG
// carries its payload length after the name).
struct HostFrame {
    const char *name;
    size_t len;
};
// handle and from_host both scan this table in order and take the first name that prefixes the
// bytes; no name here is a prefix of another. A fixed length counts the name too: AT+TYPE's 11
// leaves 4 bytes after its 7 characters.
const HostFrame kHostFrames[] = {
    {"AT+TYPE", 11},     {"AT+SETINFO", 17},  {"AT+PAIRSTART", 14},
    {"AT+PAIRSAVE", 11}, {"AT+PAIRSTOP", 11}, {"AT+MONITOR ", 12},
    {"AT+IHG", 0},       {"AT+CTRL", 0},      {"AT+BYPASS", 0},
};
// Upper bound on a frame when no marker or table length cuts it sooner; it applies to names of
// length 0 and to unknown frames.
constexpr size_t kFrameMax = 100;

// Returns the index of the first "AT+" at or after from, or SIZE_MAX if there is none; the i + 3
// bound keeps the compare inside the buffer.
size_t marker(const lusim_bytes &b, size_t from) {
    for (size_t i = from; i + 3 <= b.size(); ++i)
        if (b[i] == 'A' && b[i + 1] == 'T' && b[i + 2] == '+') return i;
    return SIZE_MAX;
}

// A big-endian reader over one payload; any read past its end spoils it.
struct Reader {
    const uint8_t *p;
    size_t n, at = 0;
    bool bad = false;
    // Bytes 01 02 read with bytes = 2 give 0x0102. A failed read leaves at unchanged, so every
    // later get fails too and returns 0.
    uint32_t get(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            if (at >= n) {
                bad = true;
                return 0;
            }
            v = v << 8 | p[at++];
        }
        return v;
    }
    // n - at cannot wrap because at never passes n; take(0) succeeds with an empty vector, even at
    // the end.
    lusim_bytes take(size_t k) {
        if (k > n - at) {
            bad = true;
            return {};
        }
        lusim_bytes b(p + at, p + at + k);
        at += k;
        return b;
    }
};

}  // namespace

// Each byte becomes two lowercase hex digits with single spaces between; b fits " ff" and its
// terminator, and n = 0 gives an empty string.
std::string lusim_hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

// Types not listed report 6 bytes; the table is built once, on the first call.
size_t lusim_status_bytes(const std::string &mid) {
    static const std::map<std::string, size_t> bytes = {
        {"58854", 4}, {"59763", 4}, {"44338", 7},  {"44682", 7}, {"37665", 7}, {"49451", 10},
        {"46745", 6}, {"35477", 6}, {"52056", 6},  {"31031", 6}, {"50219", 6}, {"49644", 6},
        {"57425", 3}, {"52127", 3}, {"41952", 3},  {"40368", 5}, {"48699", 5}, {"46978", 2},
        {"47294", 2}, {"50306", 2}, {"58235", 14}, {"38664", 1}};
    auto it = bytes.find(mid);
    return it == bytes.end() ? 6 : it->second;
}

// Indexed by opcode: 0 and anything from 13 up give "?", matching the 0x01..0x0C cases the decoder
// accepts.
const char *lusim_op_name(uint8_t op) {
    static const char *const names[] = {"?",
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
    return op < 13 ? names[op] : "?";
}

// Decodes the opcode byte, then that opcode's big-endian fields in the order noted at each case.
// It succeeds only if every read stays in range and the fields end exactly at n, so trailing bytes
// also fail. For example, 01 00 0c 00 01 80 gives op 1, addr 12, is_long 0 and data {80}. out is
// written only on success.
bool lusim_decode_payload(const uint8_t *p, size_t n, lusim_payload *out) {
    if (!p || !out || n < 1) return false;
    Reader r{p, n};
    lusim_payload d;
    d.op = uint8_t(r.get(1));
    // Reads a one-byte count, then that many command bytes; a count past the end marks the reader
    // bad.
    auto cmd = [&] {
        const size_t k = r.get(1);
        d.data = r.take(k);
    };
    switch (d.op) {
        case 0x01:  // addr long n cmd
            d.addr = uint16_t(r.get(2));
            d.is_long = uint8_t(r.get(1));
            cmd();
            break;
        case 0x02:  // addr brightness
            d.addr = uint16_t(r.get(2));
            d.value = uint8_t(r.get(1));
            break;
        case 0x03:  // room group-opcode long n cmd
            d.room = uint8_t(r.get(1));
            d.group = uint16_t(r.get(2));
            d.is_long = uint8_t(r.get(1));
            cmd();
            break;
        case 0x04:  // addr time n flags
            d.addr = uint16_t(r.get(2));
            d.value = uint8_t(r.get(1));
            cmd();
            break;
        case 0x05:  // addr room
            d.addr = uint16_t(r.get(2));
            d.room = uint8_t(r.get(1));
            break;
        case 0x06: {  // kind n addr*n
            d.value = uint8_t(r.get(1));
            const size_t k = r.get(1);
            // A count larger than the bytes present stops the loop at the first failed read. addr
            // mirrors the first listed address for the log line.
            for (size_t i = 0; i < k && !r.bad; ++i) d.addrs.push_back(uint16_t(r.get(2)));
            if (!d.addrs.empty()) d.addr = d.addrs[0];
            break;
        }
        case 0x07:  // scene addr long n cmd
            // Scene ids are three bytes, so scene never exceeds 0xFFFFFF.
            d.scene = r.get(3);
            d.addr = uint16_t(r.get(2));
            d.is_long = uint8_t(r.get(1));
            cmd();
            break;
        case 0x08:  // scene addr long
            d.scene = r.get(3);
            d.addr = uint16_t(r.get(2));
            d.is_long = uint8_t(r.get(1));
            break;
        case 0x09:
        case 0x0A:
        case 0x0B:  // scene addr key long
            d.scene = r.get(3);
            d.addr = uint16_t(r.get(2));
            d.key = uint8_t(r.get(1));
            d.is_long = uint8_t(r.get(1));
            break;
        case 0x0C:  // scene long
            d.scene = r.get(3);
            d.is_long = uint8_t(r.get(1));
            break;
        default:
            return false;
    }
    // r.at != n rejects leftover bytes, so a payload must hold exactly one operation.
    if (r.bad || r.at != n) return false;
    *out = std::move(d);
    return true;
}

// ---- the devices

lusim_bytes lumaset_sim::state_of(const lusim_light &l) const {
    lusim_bytes s;
    // A light reports its level, three zeros, then warm and cold: on at level 60 with warm 200 and
    // cold 55 gives 3c 00 00 00 c8 37.
    if (is_light(l.mid)) {
        // Off reports 0, and any level of 127 or more reports 0x80.
        const uint8_t level = l.on ? (l.level >= 127 ? 0x80 : l.level) : 0;
        s = {level,
             0,
             0,
             0,
             uint8_t(l.has_temp ? l.warm : 0xFF),
             uint8_t(l.has_temp ? l.cold : 0xFF)};
    } else if (is_panel(l.mid)) {
        // A panel reports its switch bit mask, then its gang count.
        s = {l.switches, l.gangs};
    } else if (is_shutter(l.mid)) {
        // A shutter reports its position in the second of six bytes.
        s = {0, l.percent, 0, 0, 0, 0};
    } else {
        // Other types echo the last bytes applied to them.
        s = l.raw;
    }
    return s;
}

// A command as the device carries it out: the same bytes the status reports.
void lumaset_sim::apply(lusim_light &l, const lusim_bytes &c) {
    if (c.empty()) return;
    if (is_light(l.mid)) {
        // A first byte of 0 switches off and keeps the level. 0x80 switches on at the kept level,
        // and any other value switches on at its low seven bits, so 0x3c sets level 60.
        if (c[0] == 0) {
            l.on = false;
        } else {
            l.on = true;
            if (c[0] != 0x80) l.level = uint8_t(c[0] & 0x7F);
        }
        // Colour temperature is taken only when warm and cold add up to 255, so the FF FF that
        // state_of reports without a temperature leaves has_temp unchanged.
        if (c.size() >= 6 && c[4] + c[5] == 255) {
            l.has_temp = true;
            l.warm = c[4];
            l.cold = c[5];
        }
    } else if (is_panel(l.mid)) {
        l.switches = c[0];
        // Gang counts outside 1..4 are ignored, but the switch mask is always taken.
        if (c.size() >= 2 && c[1] >= 1 && c[1] <= 4) l.gangs = c[1];
    } else if (is_shutter(l.mid)) {
        // The position is clamped to 100.
        if (c.size() >= 2) l.percent = std::min<uint8_t>(c[1], 100);
    } else {
        l.raw = c;
    }
}

lusim_bytes lumaset_sim::mdata(uint16_t addr, uint8_t kind) const {
    lusim_bytes f = text("AT+MDATA");
    f.push_back(0x01);                      // 8
    f.push_back(addr > 255 ? 0xC1 : 0x00);  // 9: address range
    f.insert(f.end(), {0x00, 0x00, 0x00});  // 10-12
    // Only the address's low byte is carried, and byte 9 tells the upper range apart: address 300
    // goes out as C1 and 0x2c.
    f.push_back(uint8_t(addr & 0xFF));      // 13
    f.push_back(0x00);                      // 14
    f.push_back(kind);                      // 15
    auto it = lights_.find(addr);
    // the upper range always carries six bytes, whatever the type
    const size_t n = addr > 255 || it == lights_.end() ? 6 : lusim_status_bytes(it->second.mid);
    // An unknown address reports six zero bytes. A known device's state is padded with zeros or
    // cut to its type's count, so a raw command longer than the count is truncated.
    lusim_bytes s = it == lights_.end() ? lusim_bytes{} : state_of(it->second);
    s.resize(n, 0);
    return cat(f, s);
}

void lumaset_sim::frame(const lusim_bytes &f, std::vector<lusim_bytes> &out) {
    // Every outgoing frame is logged as tx just before it is queued, so the log order is the send
    // order.
    log_("tx " + lusim_hex(f.data(), f.size()));
    out.push_back(f);
}

void lumaset_sim::report(uint16_t addr, uint8_t kind, std::vector<lusim_bytes> &out) {
    // Only known addresses answer; an unknown one gets no frame, just a log line.
    if (lights_.count(addr))
        frame(mdata(addr, kind), out);
    else
        log_("no light at " + std::to_string(addr) + ": no answer");
}

void lumaset_sim::ihg(const uint8_t *payload, size_t n, std::vector<lusim_bytes> &out) {
    // A lone FF payload is only logged; the host already has the AT+ACKIHG that handle sent.
    if (n == 1 && payload[0] == 0xFF) {
        log_("rx AT+IHG large-scene marker");
        return;
    }
    lusim_payload p;
    if (!lusim_decode_payload(payload, n, &p)) {
        log_("rx AT+IHG undecodable payload " + lusim_hex(payload, n));
        return;
    }
    std::ostringstream d;
    d << "rx AT+IHG " << lusim_op_name(p.op) << " addr=" << p.addr << " scene=" << p.scene
      << " key=" << int(p.key) << " room=" << int(p.room) << " value=" << int(p.value)
      << " data=" << lusim_hex(p.data.data(), p.data.size());
    log_(d.str());
    // Looked up once so that each case can skip state changes for unknown addresses, while report
    // still logs the miss.
    auto known = lights_.find(p.addr);
    switch (p.op) {
        case 0x01:  // the device carries the command out and reports its state
            if (known != lights_.end()) apply(known->second, p.data);
            // Opcode 1 reports even when the command left the state unchanged.
            report(p.addr, 0x01, out);
            break;
        case 0x02:
        case 0x04:
            // These opcodes change no state; they only produce a status report.
            report(p.addr, 0x01, out);
            break;
        case 0x03:  // every light of the room (all rooms for 0); those that change report
            for (auto &[addr, l] : lights_) {
                // Only light types take group commands, and room 0 matches every room. A light
                // reports only when its state bytes differ, so a repeated command sends nothing.
                if (!is_light(l.mid) || (p.room != 0 && l.room != p.room)) continue;
                const lusim_bytes before = state_of(l);
                apply(l, p.data);
                if (state_of(l) != before) frame(mdata(addr, 0x01), out);
            }
            break;
        case 0x05:
            // A room change sends no frame.
            if (known != lights_.end()) known->second.room = p.room;
            break;
        case 0x06:
            // One report per listed address, in payload order; unknown addresses are skipped with
            // a log line.
            for (uint16_t a : p.addrs) report(a, 0x01, out);
            break;
        case 0x07:  // scene memory; the device confirms
            // The stored command bytes are what opcode 0x0C later recalls; storing again replaces
            // the scene's earlier entry.
            if (known != lights_.end()) known->second.scenes[p.scene] = p.data;
            report(p.addr, 0x12, out);
            break;
        case 0x08:
            if (known != lights_.end()) known->second.scenes.erase(p.scene);
            report(p.addr, 0x12, out);
            break;
        case 0x09:
        case 0x0A:
        case 0x0B:
            // Panel bindings change no state; the answer uses kind 0x02.
            report(p.addr, 0x02, out);
            break;
        case 0x0C:  // every device that keeps the scene recalls it
            // Each device that holds the scene replays its bytes through apply, so lights, panels,
            // shutters and raw types all follow it; only devices whose state changed report.
            for (auto &[addr, l] : lights_) {
                auto s = l.scenes.find(p.scene);
                if (s == l.scenes.end()) continue;
                const lusim_bytes before = state_of(l);
                apply(l, s->second);
                if (state_of(l) != before) frame(mdata(addr, 0x01), out);
            }
            break;
        default:
            break;
    }
}

void lumaset_sim::ctrl(const uint8_t *d, size_t n, std::vector<lusim_bytes> &out) {
    // Three shapes are recognised by length and leading bytes, with the device address in d[2];
    // anything else gets only the ACK. A reset removes the device without a report, so later polls
    // to it stay unanswered.
    if (n == 4 && d[0] == 0x04 && d[1] == 0x02 && d[3] == 0x90) {
        log_("reset of " + std::to_string(d[2]) + ": it leaves the mesh");
        lights_.erase(d[2]);
    } else if (n == 6 && d[0] == 0x05 && d[1] == 0x02 && d[3] == 0x80) {
        // The room is taken from d[5], with no frame.
        auto it = lights_.find(d[2]);
        if (it != lights_.end()) it->second.room = d[5];
    } else if (n == 9 && d[0] == 0x08 && d[1] == 0x02) {
        auto it = lights_.find(d[2]);
        // A shutter move reports only when d[4] differs from the stored position: 40 on a shutter
        // at 100 stores 40 and sends its AT+MDATA.
        if (it != lights_.end() && is_shutter(it->second.mid) && it->second.percent != d[4]) {
            it->second.percent = std::min<uint8_t>(d[4], 100);
            frame(mdata(d[2], 0x01), out);
        }
    }
}

// ---- frames from the host

void lumaset_sim::handle(const uint8_t *f, size_t len, std::vector<lusim_bytes> &out) {
    std::string name;
    // The command name is matched by prefix. data and dlen are the bytes after it; for an unknown
    // name they cover the whole frame, which matches no branch and gets no reply.
    for (const auto &h : kHostFrames) {
        const size_t l = strlen(h.name);
        if (len >= l && memcmp(f, h.name, l) == 0) {
            name = h.name;
            break;
        }
    }
    log_("rx " + (name.empty() ? std::string("unknown") : name) + " | " + lusim_hex(f, len));
    // Silence mode still logs every received frame but answers nothing.
    if (mode_ == lusim_mode::silence) return;
    const uint8_t *data = f + name.size();
    const size_t dlen = len - name.size();
    if (name == "AT+TYPE") {
        frame(text("AT+ACKTYPE"), out);
        lusim_bytes rspc = text("AT+RSPC");
        rspc.insert(rspc.end(), {0, 0, 0});
        // The six MAC bytes are read from mac_ as hex pairs; a mac_ that is not exactly 12
        // characters long sends six zeros.
        for (size_t i = 0; i < 6; ++i)
            rspc.push_back(
                mac_.size() == 12 ? uint8_t(std::stoul(mac_.substr(2 * i, 2), nullptr, 16)) : 0);
        frame(rspc, out);
    } else if (name == "AT+SETINFO") {
        frame(text("AT+ACKSET"), out);
    } else if (name == "AT+PAIRSTART") {
        frame(text("AT+ACKSTART"), out);
    } else if (name == "AT+PAIRSAVE") {
        frame(text("AT+ACKSAVE"), out);
    } else if (name == "AT+PAIRSTOP") {
        // AT+ACKSTOP carries one trailing zero byte.
        frame(cat(text("AT+ACKSTOP"), {0x00}), out);
    } else if (name == "AT+MONITOR ") {
        frame(text("AT+ACKMON"), out);
    } else if (name == "AT+CTRL") {
        frame(text("AT+ACKCTRL"), out);
        // The ACK is queued before any report the command triggers.
        ctrl(data, dlen, out);
    } else if (name == "AT+BYPASS") {
        frame(text("AT+ACKBYP"), out);
        if (dlen >= 6) {  // 00 40 mask 00 lowest, then one bit per address from the lowest
            // Bit b of mask byte i, counted from byte 5, stands for address low + (i - 5) * 8 + b:
            // low 10 with mask byte 05 polls 10 and 12.
            const uint16_t low = data[4];
            for (size_t i = 5; i < dlen; ++i)
                for (int bit = 0; bit < 8; ++bit)
                    if (data[i] & (1 << bit))
                        report(uint16_t(low + (i - 5) * 8 + size_t(bit)), 0x01, out);
        }
    } else if (name == "AT+IHG") {
        frame(text("AT+ACKIHG"), out);
        // data[0] is the payload's length; a frame shorter than it claims gets only the ACK.
        if (dlen >= 1 && size_t(data[0]) + 1 <= dlen) ihg(data + 1, data[0], out);
    }
}

std::vector<lusim_bytes> lumaset_sim::from_host(const uint8_t *p, size_t n, bool quiet) {
    std::vector<lusim_bytes> out;
    // The new bytes join pending_ and as many whole frames as possible are cut from it. quiet
    // decides whether an incomplete tail waits for more bytes or is taken as it stands.
    if (p && n) pending_.insert(pending_.end(), p, p + n);
    while (!pending_.empty()) {
        const size_t start = marker(pending_, 0);
        if (start == SIZE_MAX) {
            // "A" or "AT" at the end may begin a frame still on the line
            size_t keep = 0;
            // Only a call that is not quiet keeps a trailing A or AT, which the next read may
            // complete into a marker; a quiet call drops the whole tail as noise.
            if (!quiet && pending_.back() == 'A') keep = 1;
            if (!quiet && pending_.size() >= 2 && pending_[pending_.size() - 2] == 'A' &&
                pending_.back() == 'T')
                keep = 2;
            if (pending_.size() > keep)
                log_("rx noise " + lusim_hex(pending_.data(), pending_.size() - keep));
            pending_.erase(pending_.begin(), pending_.end() - long(keep));
            break;
        }
        // Bytes before the first marker are logged as noise and dropped.
        if (start > 0) {
            log_("rx noise " + lusim_hex(pending_.data(), start));
            pending_.erase(pending_.begin(), pending_.begin() + long(start));
        }
        // Searching from 3 skips the frame's own marker, so next is where the following frame
        // starts.
        const size_t next = marker(pending_, 3);
        // The limit is the table's fixed length; for AT+IHG it is the name, its length byte and
        // that many payload bytes, so length 6 gives 6 + 1 + 6 = 13. Names of length 0 and unknown
        // frames keep kFrameMax.
        size_t limit = kFrameMax;
        for (const auto &h : kHostFrames) {
            const size_t l = strlen(h.name);
            if (pending_.size() < l || memcmp(pending_.data(), h.name, l) != 0) continue;
            if (h.len)
                limit = h.len;
            else if (std::string(h.name) == "AT+IHG" && pending_.size() > l)
                limit = l + 1 + pending_[l];
            break;
        }
        size_t len = 0;
        // A next marker within the limit cuts the frame there; otherwise the frame is cut at the
        // limit once that many bytes are buffered. If neither applies, only a quiet call takes
        // everything buffered, and otherwise the loop waits for more bytes.
        if (next != SIZE_MAX && next <= limit)
            len = next;
        else if (pending_.size() >= limit)
            len = limit;
        else if (quiet)
            len = pending_.size();
        if (len == 0) break;
        const lusim_bytes f(pending_.begin(), pending_.begin() + long(len));
        pending_.erase(pending_.begin(), pending_.begin() + long(len));
        handle(f.data(), f.size(), out);
    }
    return out;
}

// ---- modes

lusim_bytes lumaset_sim::babble() {
    if (lights_.empty()) return {};
    // Round robin by address: lower_bound finds the first device at or after babble_next_ and
    // wraps to the lowest, so devices 3 and 7 give 3, 7, 3 and so on. Only the next address is
    // kept, so added or removed devices count from the next call.
    auto it = lights_.lower_bound(babble_next_);
    if (it == lights_.end()) it = lights_.begin();
    babble_next_ = uint16_t(it->first + 1);
    return mdata(it->first, 0x01);
}

lusim_bytes lumaset_sim::noise() {
    // Sends 1 to 8 bytes; with every 'A' replaced, no marker can start inside the noise.
    lusim_bytes b(1 + rng_() % 8);
    for (auto &v : b) {
        v = uint8_t(rng_());
        if (v == 'A') v = 0x00;  // never the start of a frame
    }
    return b;
}

// ---- control lines

std::vector<lusim_bytes> lumaset_sim::control(const std::string &line) {
    std::vector<lusim_bytes> out;
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // Reads the next word with base prefixes honoured (0x for hex, a leading 0 for octal); a
    // missing or unparsable word yields false.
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
    // Adds or replaces a device, which resets its room and scenes. Any state word other than "on"
    // means off. An on panel gets all its gangs switched on (3 gangs give mask 07), an on shutter
    // opens to 100, and an on raw type sets the first of its zeroed status bytes to 1.
    if (cmd == "light" && number(a) && a <= 0xFFFF) {
        std::string mid, state;
        in >> mid >> state;
        if (mid.empty()) mid = "46745";
        lusim_light l;
        l.mid = mid;
        l.on = state == "on";
        if (is_panel(mid) && l.on) l.switches = uint8_t((1 << l.gangs) - 1);
        if (is_shutter(mid) && l.on) l.percent = 100;
        if (!is_light(mid) && !is_panel(mid) && !is_shutter(mid)) {
            l.raw.assign(lusim_status_bytes(mid), 0);
            if (l.on && !l.raw.empty()) l.raw[0] = 1;
        }
        lights_[uint16_t(a)] = l;
        log_("light " + std::to_string(a) + " type " + mid + (l.on ? " on" : " off"));
    } else if (cmd == "remove" && number(a)) {
        // Removing an unknown address changes nothing but is still logged.
        lights_.erase(uint16_t(a));
        log_("light " + std::to_string(a) + " removed");
    } else if (cmd == "mdata" && number(a) && a <= 0xFFFF) {
        // mdata answers even for unknown addresses, with six zero status bytes.
        if (!number(b)) b = 0x01;
        frame(mdata(uint16_t(a), uint8_t(b)), out);
    } else if (cmd == "pair") {
        frame(text("AT+PAIRSUCC"), out);
    } else if (cmd == "scene" && number(a)) {
        // The id goes out as three big-endian bytes after the kind: scene 0x010305 gives 02 01 03
        // 05, and higher bits are dropped.
        if (!number(b)) b = 2;
        frame(cat(text("AT+SCENE"), {uint8_t(b), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}),
              out);
    } else if (cmd == "raw") {
        lusim_bytes f;
        std::string h;
        while (in >> h) f.push_back(uint8_t(std::stoul(h, nullptr, 16)));
        frame(f, out);
    } else if (cmd == "mode") {
        std::string m;
        in >> m;
        static const std::map<std::string, lusim_mode> modes = {{"normal", lusim_mode::normal},
                                                                {"silence", lusim_mode::silence},
                                                                {"babble", lusim_mode::babble},
                                                                {"garbage", lusim_mode::garbage}};
        auto it = modes.find(m);
        if (it == modes.end()) {
            log_("control line not understood: " + line);
        } else {
            mode_ = it->second;
            // A rate after the mode name sets babble_rate_; without one it falls back to 0, the
            // line-rate default.
            babble_rate_ = number(a) ? unsigned(a) : 0;
            log_("mode " + m);
        }
    } else if (!cmd.empty()) {
        log_("control line not understood: " + line);
    }
    return out;
}
