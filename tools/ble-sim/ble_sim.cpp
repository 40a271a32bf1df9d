/*
 * Simulates a BLE controller behind a pseudo-terminal, and a phone that talks to the host through
 * it. The controller's thread reads UART-framed HCI packets from the master end. Commands are
 * recorded and answered with Command Complete or Command Status events. ACL fragments on the
 * current connection are reassembled into L2CAP PDUs and queued. The phone runs on the caller's
 * thread: it connects through the controller, sends ATT requests with send_l2cap and takes answers
 * with take_pdu, keeping notifications apart from responses. mu_ guards the state both threads
 * share, cv_ wakes waiters after each handled packet, and write_mu_ keeps each write to the host
 * whole.
 */
#include "ble_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace simwire;

namespace {

constexpr uint16_t kCidAtt = kAttChannel;

// Four hex digits after 0x; e.g. 4 gives "0x0004".
std::string u16hex(uint16_t v) {
    char s[8];
    snprintf(s, sizeof s, "0x%04x", v);
    return s;
}

// Names an ATT opcode for the transcript; any opcode not listed reads "ATT PDU".
const char *att_name(uint8_t op) {
    switch (op) {
        case 0x01:
            return "Error Response";
        case 0x02:
            return "Exchange MTU Request";
        case 0x03:
            return "Exchange MTU Response";
        case 0x04:
            return "Find Information Request";
        case 0x05:
            return "Find Information Response";
        case 0x08:
            return "Read By Type Request";
        case 0x09:
            return "Read By Type Response";
        case 0x0A:
            return "Read Request";
        case 0x0B:
            return "Read Response";
        case 0x0C:
            return "Read Blob Request";
        case 0x0D:
            return "Read Blob Response";
        case 0x10:
            return "Read By Group Type Request";
        case 0x11:
            return "Read By Group Type Response";
        case 0x12:
            return "Write Request";
        case 0x13:
            return "Write Response";
        case 0x1B:
            return "Handle Value Notification";
    }
    return "ATT PDU";
}

std::string describe(const char *dir, const sim_bytes &pdu) {
    // An empty PDU looks up opcode 0, which falls through to "ATT PDU". Only the first 24 bytes
    // are shown, with "..." when there are more, followed by the full length.
    std::string s = std::string(dir) + " " + att_name(pdu.empty() ? 0 : pdu[0]);
    size_t n = std::min<size_t>(pdu.size(), 24);
    s += " [" + hex(pdu.data(), n) + (pdu.size() > n ? " ...]" : "]");
    s += " (" + std::to_string(pdu.size()) + " bytes)";
    return s;
}

}  // namespace

// ---------------------------------------------------------------- controller

ble_sim_controller::ble_sim_controller(ble_sim_options o) : opt_(o) {}

// Stopping joins the reader thread before the descriptors are closed.
ble_sim_controller::~ble_sim_controller() {
    stop();
}

int ble_sim_controller::open() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // If the pseudo-terminal cannot be set up, open returns -1 with nothing left open and no
    // thread started.
    if (master_ < 0) return -1;
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        close(master_);
        master_ = -1;
        return -1;
    }
    slave_ = ptsname(master_);
    // Raw on both ends: no echo, no line discipline between the host and the controller.
    slave_fd_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ >= 0) {
        struct termios t;
        if (tcgetattr(slave_fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave_fd_, TCSANOW, &t);
        }
    }
    // stop_ is cleared before the thread starts, so open also works after a stop.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return 0;
}

int ble_sim_controller::link(const std::string &path) {
    // Any existing file at path is replaced. The result is symlink's, 0 or -1; slave_ is empty
    // until open has run.
    unlink(path.c_str());
    return symlink(slave_.c_str(), path.c_str());
}

void ble_sim_controller::stop() {
    // The thread checks stop_ at least every 20 ms (its poll timeout), so the join ends quickly.
    // The descriptors are closed only afterwards, so run never reads a closed one. Calling stop
    // again is harmless.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
    if (slave_fd_ >= 0) close(slave_fd_);
    slave_fd_ = -1;
}

bool ble_sim_controller::hold_flow(bool on) {
    // true suspends output on the slave (TCOOFF) and false resumes it; without a slave descriptor
    // it returns false.
    return slave_fd_ >= 0 && tcflow(slave_fd_, on ? TCOOFF : TCOON) == 0;
}

void ble_sim_controller::write_locked(const sim_bytes &b) {
    // The lock is held until every byte is out, so events from both threads never interleave.
    // EINTR and EAGAIN are retried; any other error drops the rest.
    std::lock_guard<std::mutex> lk(write_mu_);
    size_t off = 0;
    while (master_ >= 0 && off < b.size()) {
        ssize_t n = ::write(master_, b.data() + off, b.size() - off);
        if (n > 0)
            off += size_t(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return;
    }
}

void ble_sim_controller::run() {
    // The reader lives for the whole loop, so a packet split across reads is still joined.
    uart_reader reader;
    uint8_t buf[1024];
    while (!stop_) {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            // No host on the slave side yet (or it closed it): wait for one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // However many faults one batch of bytes causes, it adds a single fault line.
        unsigned before = reader.faults();
        for (auto &pkt : reader.feed(buf, size_t(n)))
            pkt.indicator == kCommand ? on_command(pkt.body) : on_acl(pkt.body);
        if (reader.faults() != before) {
            std::lock_guard<std::mutex> lk(mu_);
            faults_.push_back("bad packet from the host");
        }
    }
}

void ble_sim_controller::on_command(const sim_bytes &body) {
    // The body is a 16-bit opcode, a length byte and then the parameters, so the parameters start
    // at offset 3. ret starts with status 0x00, and return parameters are appended after it.
    uint16_t op = get16(body.data());
    sim_bytes params(body.begin() + 3, body.end());
    sim_bytes ret{0x00};
    sim_bytes after;  // an event that follows the answer
    bool status_only = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Commands are recorded with their packet indicator in front, as they came over the wire.
        sim_bytes framed{kCommand};
        framed.insert(framed.end(), body.begin(), body.end());
        commands_.push_back(framed);
        switch (op) {
            case kReset:
                // A reset ends advertising and any connection and clears the reassembly. Recorded
                // commands and queued PDUs stay.
                ++resets_;
                advertising_ = false;
                conn_ = 0;
                in_use_ = 0;
                reasm_.clear();
                break;
            case kReadBdAddr:
                // The address goes out reversed, least significant byte first, as HCI orders
                // addresses.
                ret.insert(ret.end(), opt_.bd_addr.rbegin(), opt_.bd_addr.rend());
                break;
            case kLeReadBufferSize:
                put16(ret, opt_.acl_len);
                ret.push_back(opt_.acl_count);
                break;
            case kLeSetRandomAddress:
                if (params.size() == 6)
                    std::reverse_copy(params.begin(), params.end(), random_.begin());
                break;
            case kLeSetAdvParams:
                if (advertising_)
                    ret[0] = 0x0C;  // command disallowed while advertising
                else
                    adv_params_ = params;
                break;
            case kLeSetAdvData:
            case kLeSetScanRspData:
                // Exactly 32 bytes: a length byte and 31 data bytes, of which only the first
                // params[0] are kept. E.g. a length of 3 keeps params[1..3].
                if (params.size() != 32 || params[0] > 31) {
                    ret[0] = 0x12;  // invalid parameters
                    break;
                }
                (op == kLeSetAdvData ? adv_data_ : scan_rsp_)
                    .assign(params.begin() + 1, params.begin() + 1 + params[0]);
                break;
            case kLeSetAdvEnable:
                // Any value but 1 turns advertising off; a wrong size changes nothing yet still
                // answers success.
                if (params.size() == 1) advertising_ = params[0] == 1;
                break;
            case kSetEventMask:
            case kLeSetEventMask:
                break;
            case kDisconnect:
                status_only = true;
                // Only the low 12 bits of the handle are compared. A match answers with Command
                // Status, and the Disconnection Complete event in after is written once the status
                // is out.
                if (params.size() == 3 && (get16(params.data()) & 0x0FFF) == conn_ && conn_) {
                    after = disconnection_complete(conn_, 0x16);
                    conn_ = 0;
                    in_use_ = 0;
                } else {
                    ret[0] = 0x02;  // unknown connection
                }
                break;
            default:
                ret[0] = 0x01;  // unknown command
        }
    }
    // Waiters are woken after the lock is released, and their predicates see the new state. The
    // answer is written outside mu_, under write_mu_ only.
    cv_.notify_all();
    write_locked(status_only ? command_status(op, ret[0]) : command_complete(op, ret));
    if (!after.empty()) write_locked(after);
}

void ble_sim_controller::on_acl(const sim_bytes &body) {
    auto h = parse_acl(body);
    sim_bytes credit;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Every fragment is counted, even a malformed one.
        ++host_fragments_;
        if (!h) {
            faults_.push_back("malformed ACL packet");
            return;
        }
        if (h->data.size() > opt_.acl_len) faults_.push_back("ACL fragment longer than the buffer");
        // Fragments for any handle but the current connection are dropped here, after the length
        // check.
        if (h->handle != conn_) return;  // flushed with a link that is gone
        // Each accepted fragment takes a credit. Going over acl_count records a fault, but the
        // fragment is still processed.
        if (++in_use_ > opt_.acl_count) faults_.push_back("ACL credits overdrawn");
        unsigned before = reasm_.faults();
        if (auto f = reasm_.feed(*h)) pdus_.emplace_back(f->channel, std::move(f->payload));
        if (reasm_.faults() != before) faults_.push_back("ACL fragments out of order");
        // With auto_credits, each credit is handed back at once with a Number of Completed Packets
        // event; without it, credits return only through grant_credits.
        if (opt_.auto_credits) {
            --in_use_;
            credit = completed_packets(conn_, 1);
        }
    }
    cv_.notify_all();
    if (!credit.empty()) write_locked(credit);
}

bool ble_sim_controller::wait(const std::function<bool()> &pred, int ms) {
    // pred runs under mu_, so it may read the fields directly. On timeout the result is pred's
    // last value.
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), pred);
}

// The function's return type is a value, so the copy is made while lk_ still holds mu_.
#define LOCKED(expr)                          \
    do {                                      \
        std::lock_guard<std::mutex> lk_(mu_); \
        return expr;                          \
    } while (0)

std::vector<uint16_t> ble_sim_controller::opcodes() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<uint16_t> ops;
    // Bytes 1 and 2 of each recorded command, just after the indicator, hold its opcode.
    for (const auto &c : commands_) ops.push_back(get16(&c[1]));
    return ops;
}
std::vector<sim_bytes> ble_sim_controller::commands() {
    LOCKED(commands_);
}
bool ble_sim_controller::advertising() {
    LOCKED(advertising_);
}
sim_bytes ble_sim_controller::adv_data() {
    LOCKED(adv_data_);
}
sim_bytes ble_sim_controller::scan_response() {
    LOCKED(scan_rsp_);
}
sim_bytes ble_sim_controller::adv_params() {
    LOCKED(adv_params_);
}
std::array<uint8_t, 6> ble_sim_controller::random_address() {
    LOCKED(random_);
}
unsigned ble_sim_controller::resets() {
    LOCKED(resets_);
}
std::vector<std::string> ble_sim_controller::faults() {
    LOCKED(faults_);
}
size_t ble_sim_controller::host_fragments() {
    LOCKED(host_fragments_);
}
uint16_t ble_sim_controller::connection() {
    LOCKED(conn_);
}
uint16_t ble_sim_controller::credits_in_use() {
    LOCKED(in_use_);
}

bool ble_sim_controller::connect(const std::array<uint8_t, 6> &peer, uint16_t handle) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // A connection needs advertising on and no existing connection. It clears the credits, the
        // reassembly and any queued PDUs before LE Connection Complete goes out.
        if (!advertising_ || conn_) return false;
        advertising_ = false;  // a connection ends advertising
        conn_ = handle;
        in_use_ = 0;
        reasm_.clear();
        pdus_.clear();
    }
    write_locked(le_connection_complete(handle, peer));
    return true;
}

void ble_sim_controller::drop(uint8_t reason) {
    // A drop with no connection sends nothing. Advertising is not turned back on here; only the
    // host's commands do that.
    uint16_t h;
    {
        std::lock_guard<std::mutex> lk(mu_);
        h = conn_;
        conn_ = 0;
        in_use_ = 0;
    }
    if (h) write_locked(disconnection_complete(h, reason));
}

void ble_sim_controller::send_l2cap(uint16_t cid, const sim_bytes &payload) {
    // The handle is read once for all fragments; with no connection it is 0. Payloads are cut into
    // fragments by opt_.fragment.
    uint16_t h = connection();
    for (const auto &f : acl_packets(h, cid, payload, opt_.fragment)) write_locked(f);
}

void ble_sim_controller::send_raw(const sim_bytes &bytes) {
    write_locked(bytes);
}

void ble_sim_controller::grant_credits(uint16_t n) {
    uint16_t h;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The grant is capped at the credits in use: with 2 in use, a grant of 5 returns 2.
        // Nothing is sent when none are in use or there is no connection.
        n = std::min(n, in_use_);
        in_use_ = uint16_t(in_use_ - n);
        h = conn_;
    }
    if (n && h) write_locked(completed_packets(h, n));
}

std::optional<std::pair<uint16_t, sim_bytes>> ble_sim_controller::take_pdu(int ms) {
    // Waits up to ms for a PDU; PDUs come out in arrival order.
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !pdus_.empty(); }))
        return std::nullopt;
    auto p = std::move(pdus_.front());
    pdus_.pop_front();
    return p;
}

// ---------------------------------------------------------------- phone

void ble_sim_phone::note(const std::string &line) {
    // The phone's own mu_ guards the transcript.
    std::lock_guard<std::mutex> lk(mu_);
    transcript_.push_back(line);
}

std::vector<std::string> ble_sim_phone::transcript() {
    std::lock_guard<std::mutex> lk(mu_);
    return transcript_;
}

std::string ble_sim_phone::check_advertising(const std::array<uint8_t, 6> &mac, uint16_t company) {
    sim_bytes adv = c_.adv_data();
    sim_bytes sr = c_.scan_response();
    note("scan: advertising [" + hex(adv) + "]");
    note("scan: scan response [" + hex(sr) + "]");
    // The advertising must be 22 bytes: flags 02 01 06, then an 18-byte (0x12) record of type FF.
    // That record holds the company (read with get16), 00 00 01, the six MAC bytes in the order
    // random_address gives them, 0x10 and five zero bytes.
    if (adv.size() != 22) return "advertising data is " + std::to_string(adv.size()) + " bytes";
    if (!std::equal(adv.begin(), adv.begin() + 3, sim_bytes{0x02, 0x01, 0x06}.begin()))
        return "no flags 06";
    if (adv[3] != 0x12 || adv[4] != 0xFF) return "no manufacturer data";
    if (get16(&adv[5]) != company) return "company " + u16hex(get16(&adv[5]));
    if (adv[7] != 0 || adv[8] != 0 || adv[9] != 1) return "manufacturer prefix not 00 00 01";
    if (!std::equal(mac.begin(), mac.end(), adv.begin() + 10)) return "MAC not in the data";
    if (adv[16] != 0x10 || std::any_of(adv.begin() + 17, adv.end(), [](uint8_t b) { return b; }))
        return "manufacturer tail not 10 00 00 00 00 00";
    // The scan response must be 29 bytes: the length 0x1C, type 09 and a 27-byte name.
    if (sr.size() != 29 || sr[0] != 0x1C || sr[1] != 0x09) return "no complete local name";
    std::string name(sr.begin() + 2, sr.end());
    char tail[5];
    // Lowercase hex of the last two MAC bytes; MAC bytes ending AB CD give "abcd" just before
    // "_FC".
    snprintf(tail, sizeof tail, "%02x%02x", mac[4], mac[5]);
    std::string want = std::string("KX-HCenter_47553_10_") + tail + "_FC";
    if (name != want) return "name " + name + ", expected " + want;
    note("scan: found \"" + name + "\"");
    return "";
}

bool ble_sim_phone::connect() {
    static const std::array<uint8_t, 6> kPhone{0x5A, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The phone uses one fixed address for every connection. The MTU, queues and text joiner are
    // reset even when the connection fails, so nothing carries over from an earlier link.
    bool ok = c_.connect(kPhone);
    note(ok ? "connect: LE connection complete" : "connect: not advertising, no connection");
    mtu_ = 23;
    notifications_.clear();
    responses_.clear();
    joiner_ = simcp::joiner();
    texts_.clear();
    return ok;
}

void ble_sim_phone::disconnect() {
    note("disconnect: remote user terminated");
    // Gives reason 0x13 to drop, which sends nothing when no connection is up.
    c_.drop(0x13);
}

void ble_sim_phone::pump(int ms) {
    // Handles at most one PDU per call. Non-ATT channels are only logged, and opcode 0x1B goes to
    // notifications while everything else goes to responses.
    auto pdu = c_.take_pdu(ms);
    if (!pdu) return;
    if (pdu->first != kCidAtt) {
        note("<- L2CAP channel " + u16hex(pdu->first) + " [" + hex(pdu->second) + "]");
        return;
    }
    note(describe("<-", pdu->second));
    if (!pdu->second.empty() && pdu->second[0] == 0x1B)
        notifications_.push_back(pdu->second);
    else
        responses_.push_back(pdu->second);
}

std::optional<sim_bytes> ble_sim_phone::request(const sim_bytes &pdu, uint8_t response) {
    note(describe("->", pdu));
    last_error_ = 0;
    // Old responses are cleared before sending, so a stale one can't answer this request.
    // Notifications that arrive meanwhile are kept for wait_notification.
    responses_.clear();
    c_.send_l2cap(kCidAtt, pdu);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (responses_.empty() && std::chrono::steady_clock::now() < end) pump(50);
    if (responses_.empty()) {
        note("   no response");
        return std::nullopt;
    }
    sim_bytes r = std::move(responses_.front());
    responses_.pop_front();
    // A 5-byte Error Response naming this request's opcode stores its error code in last_error_.
    // An error or any unexpected opcode gives nullopt.
    if (r.size() == 5 && r[0] == 0x01 && r[1] == pdu[0]) {
        last_error_ = r[4];
        return std::nullopt;
    }
    if (r.empty() || r[0] != response) return std::nullopt;
    return r;
}

uint16_t ble_sim_phone::exchange_mtu(uint16_t mtu) {
    // The MTU goes out low byte first. The result is the smaller of the asked and offered values,
    // but never below 23: asking 247 against 185 gives 185. On failure it returns 0 and mtu_ stays
    // 23.
    auto r = request({0x02, uint8_t(mtu), uint8_t(mtu >> 8)}, 0x03);
    if (!r || r->size() != 3) return 0;
    mtu_ = std::max<uint16_t>(23, std::min(mtu, get16(&(*r)[1])));
    return mtu_;
}

std::vector<ble_sim_phone::service> ble_sim_phone::discover() {
    std::vector<service> out;
    // Primary services.
    for (uint16_t start = 1; start;) {
        // Read By Group Type for the primary service type, from start up to FFFF.
        auto r = request({0x10, uint8_t(start), uint8_t(start >> 8), 0xFF, 0xFF, 0x00, 0x28}, 0x11);
        // Entries are len bytes: 2 for the start, 2 for the end and the rest UUID, so len is at
        // least 6.
        if (!r || r->size() < 2 || (*r)[1] < 6) break;
        size_t len = (*r)[1];
        uint16_t last = 0;
        for (size_t off = 2; off + len <= r->size(); off += len) {
            service s;
            s.start = get16(&(*r)[off]);
            s.end = get16(&(*r)[off + 2]);
            s.uuid.assign(r->begin() + off + 4, r->begin() + off + len);
            out.push_back(s);
            last = s.end;
        }
        // The next request starts after the last end. FFFF, or an answer without entries, ends the
        // loop.
        start = last == 0xFFFF || last == 0 ? 0 : uint16_t(last + 1);
    }
    // Characteristics of each service.
    for (auto &s : out) {
        for (uint16_t start = s.start; start && start <= s.end;) {
            // Read By Type for characteristic declarations within the service. Each entry holds a
            // declaration handle, a property byte, the value handle and the UUID, so len is at
            // least 7.
            auto r = request({0x08, uint8_t(start), uint8_t(start >> 8), uint8_t(s.end),
                              uint8_t(s.end >> 8), 0x03, 0x28},
                             0x09);
            if (!r || r->size() < 2 || (*r)[1] < 7) break;
            size_t len = (*r)[1];
            uint16_t last = 0;
            for (size_t off = 2; off + len <= r->size(); off += len) {
                characteristic c;
                c.decl = get16(&(*r)[off]);
                c.props = (*r)[off + 2];
                c.value = get16(&(*r)[off + 3]);
                c.uuid.assign(r->begin() + off + 5, r->begin() + off + len);
                s.chars.push_back(c);
                last = c.decl;
            }
            // Starts again after the last declaration; a last of FFFF wraps to 0, which ends the
            // loop.
            start = uint16_t(last + 1);
        }
        // Descriptors between a characteristic's value and the next declaration.
        for (size_t i = 0; i < s.chars.size(); ++i) {
            auto &c = s.chars[i];
            // Descriptors lie between the value handle and the next declaration, or the service's
            // end for the last characteristic.
            uint16_t end = i + 1 < s.chars.size() ? uint16_t(s.chars[i + 1].decl - 1) : s.end;
            if (c.value >= end) continue;
            uint16_t from = uint16_t(c.value + 1);
            auto r = request(
                {0x04, uint8_t(from), uint8_t(from >> 8), uint8_t(end), uint8_t(end >> 8)}, 0x05);
            // Only format 1 (16-bit UUIDs) is read, in 4-byte handle and UUID entries. A UUID of
            // 0x2902 gives the CCCD handle.
            if (!r || r->size() < 6 || (*r)[1] != 1) continue;
            for (size_t off = 2; off + 4 <= r->size(); off += 4)
                if (get16(&(*r)[off + 2]) == 0x2902) c.cccd = get16(&(*r)[off]);
        }
    }
    for (const auto &s : out) {
        std::string line = "discovered service " + hex(s.uuid) + " handles " +
                           std::to_string(s.start) + "-" + std::to_string(s.end);
        for (const auto &c : s.chars)
            line += "; char " + hex(c.uuid) + " value " + std::to_string(c.value) +
                    (c.cccd ? " cccd " + std::to_string(c.cccd) : "");
        note(line);
    }
    return out;
}

bool ble_sim_phone::write(uint16_t handle, const sim_bytes &value) {
    // A Write Request: opcode, handle low byte first, then the value. It succeeds only on a Write
    // Response.
    sim_bytes pdu;
    pdu.reserve(3 + value.size());
    pdu.push_back(0x12);
    put16(pdu, handle);
    pdu.insert(pdu.end(), value.begin(), value.end());
    return request(pdu, 0x13).has_value();
}

std::optional<sim_bytes> ble_sim_phone::read_long(uint16_t handle) {
    auto r = request({0x0A, uint8_t(handle), uint8_t(handle >> 8)}, 0x0B);
    if (!r) return std::nullopt;
    sim_bytes value(r->begin() + 1, r->end());
    // part excludes the response opcode byte.
    size_t part = r->size() - 1;
    // A full part may have more behind it.
    while (part == size_t(mtu_ - 1)) {
        uint16_t off = uint16_t(value.size());
        auto b = request(
            {0x0C, uint8_t(handle), uint8_t(handle >> 8), uint8_t(off), uint8_t(off >> 8)}, 0x0D);
        if (!b) return std::nullopt;
        part = b->size() - 1;
        value.insert(value.end(), b->begin() + 1, b->end());
    }
    return value;
}

std::optional<sim_bytes> ble_sim_phone::wait_notification(int ms) {
    // Pumps in 50 ms steps until a notification is queued or the time runs out.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (notifications_.empty() && std::chrono::steady_clock::now() < end) pump(50);
    if (notifications_.empty()) return std::nullopt;
    sim_bytes n = std::move(notifications_.front());
    notifications_.pop_front();
    return n;
}

std::optional<std::string> ble_sim_phone::wait_text(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The time left is worked out again on each pass, never below 1 ms.
    while (texts_.empty() && std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        auto n = wait_notification(int(std::max<long>(1, long(left.count()))));
        // The 3-byte notification header (opcode and handle) is stripped; shorter notifications
        // are ignored. The joiner may return zero or more whole texts per notification.
        if (!n || n->size() < 3) continue;
        for (auto &t : joiner_.feed(std::string(n->begin() + 3, n->end()))) texts_.push_back(t);
    }
    if (texts_.empty()) return std::nullopt;
    std::string t = std::move(texts_.front());
    texts_.pop_front();
    return t;
}
