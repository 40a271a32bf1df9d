/*
 * Drives a Bluetooth controller over H4 with one HCI command outstanding at a time. Commands wait
 * in commands_ and go out only when none is in flight and the controller has granted a credit;
 * each completion in on_command_done takes the set-up one step further and sends the next one.
 * Incoming bytes pass through parser_ to on_packet, which sends events to on_event and ACL data
 * through the reassembler to the ATT server. Replies are split into fragments in acl_out_ and
 * written as acl_credits_ allow, and Number of Completed Packets events give those credits back.
 * tick() resets the controller on timeouts, and lost() clears all link and queue state.
 */
#include "ble/ble_host.h"

#include <algorithm>
#include <cstdio>

#include "ble/ble_adv.h"
#include "core/tavo_log.h"

namespace {
// Disconnect reasons: kRemoteUserTerminated is put into the HCI Disconnect commands this file
// sends, and kConnectionTimeout is what lost() reports to on_disconnected for a link that was up.
constexpr uint8_t kRemoteUserTerminated = 0x13;
constexpr uint8_t kConnectionTimeout = 0x08;
}  // namespace

// The ATT server's four callbacks capture this and forward to ev_, so ble_host must stay at one
// address. Each callback checks that its event is set, and an unset hardware_id reads as an empty
// string.
ble_host::ble_host(ble_host_config cfg, ble_host_events ev,
                   std::function<void(const ble_bytes &)> write)
    : cfg_(cfg),
      ev_(std::move(ev)),
      write_(std::move(write)),
      att_({[this](const uint8_t *d, size_t n) {
                if (ev_.on_write) ev_.on_write(d, n);
            },
            [this](bool on) {
                if (ev_.on_notify) ev_.on_notify(on);
            },
            [this](uint16_t mtu) {
                if (ev_.on_mtu) ev_.on_mtu(mtu);
            },
            [this] { return ev_.hardware_id ? ev_.hardware_id() : std::string(); }}) {}

// drop_link runs before the queues are cleared, so on_disconnected still gets the old handle.
void ble_host::lost(int64_t now_ms) {
    now_ = now_ms;
    // Whatever the controller held is gone.
    if (conn_) drop_link(kConnectionTimeout);
    if (advertising_) {
        advertising_ = false;
        if (ev_.on_advertising) ev_.on_advertising(false);
    }
    parser_.clear();
    reasm_.clear();
    commands_.clear();
    acl_out_.clear();
    in_flight_ = 0;
    // Puts back the single credit assumed before any completion, so the reset queued by the next
    // start() can be sent even if the controller had left credits at 0.
    command_credits_ = 1;
    // With ready_ false, advertise() only records the request until the set-up finishes again.
    ready_ = false;
}

// Calls lost() first, so a running link and running advertising are reported ended. Only the reset
// goes out at once; each later set-up command is sent when the one before it completes, and the
// random address completion marks the host ready.
void ble_host::start(int64_t now_ms) {
    lost(now_ms);
    // Cleared so that if Read BD_ADDR fails, ready reports the configured random address instead
    // of a stale one.
    bd_addr_ = {};
    for (const ble_bytes &c :
         {hci_command(HCI_OP_RESET), hci_cmd_set_event_mask(BLE_EVENT_MASK),
          hci_cmd_le_set_event_mask(BLE_LE_EVENT_MASK), hci_command(HCI_OP_READ_BD_ADDR),
          hci_command(HCI_OP_LE_READ_BUFFER_SIZE),
          hci_cmd_le_set_random_address(cfg_.random_address)})
        commands_.push_back(c);
    send_next_command();
}

void ble_host::reset_controller(const std::string &why) {
    TAVO_LOGW("%s: resetting the bluetooth controller", why.c_str());
    // Uses now_, the last time passed in, because callers such as on_event have no clock of their
    // own.
    ++resets_;
    start(now_);
}

// Returns false when 16 commands are already waiting, so callers can report -1. cmd[1..2] is the
// opcode after the one-byte H4 indicator.
bool ble_host::queue_command(const ble_bytes &cmd) {
    if (commands_.size() >= MAX_PENDING_COMMANDS) {
        TAVO_LOGW("HCI command queue full, command 0x%04x dropped", ble_le16(&cmd[1]));
        return false;
    }
    commands_.push_back(cmd);
    send_next_command();
    return true;
}

void ble_host::send_next_command() {
    // The gate: at most one command is outstanding, and none goes out while the controller's
    // credit count is 0.
    if (in_flight_ || commands_.empty() || command_credits_ == 0) return;
    ble_bytes cmd = std::move(commands_.front());
    commands_.pop_front();
    in_flight_ = ble_le16(&cmd[1]);
    // Starts the clock for COMMAND_TIMEOUT_MS. The value stays after completion and is reused by
    // tick's no-credits check.
    in_flight_since_ = now_;
    // cmd[4] is the first parameter byte (after the indicator, the two opcode bytes and the
    // length), i.e. the enable flag. It is kept so the completion can set advertising_.
    if (in_flight_ == HCI_OP_LE_SET_ADV_ENABLE) adv_enable_sent_ = cmd[4] != 0;
    write_(cmd);
}

void ble_host::on_bytes(const uint8_t *data, size_t len, int64_t now_ms) {
    now_ = now_ms;
    // Feeds the partial-packet timeout in tick().
    if (len) last_byte_ms_ = now_ms;
    size_t used = 0;
    while (used < len) {
        h4_packet p;
        size_t at = used;
        // feed advances used by what it consumed, and a packet split across calls stays inside the
        // parser. at marks where this round began, so the log shows up to 8 bytes of the bad
        // input.
        switch (parser_.feed(data, len, &used, &p)) {
            case h4_parser::status::packet:
                on_packet(p);
                break;
            case h4_parser::status::bad_indicator:
            case h4_parser::status::too_long:
                // While a reset is under way, stray bytes are skipped until a packet starts.
                if (in_flight_ == HCI_OP_RESET) break;
                reset_controller(std::string("bad HCI packet from the controller (") +
                                 ble_hex(data + at, std::min<size_t>(used - at, 8)) + ")");
                // The rest of this input came before the reset was sent: none of it can be the
                // answer, and a stray indicator in it would swallow that answer.
                return;
            case h4_parser::status::need_more:
                break;
        }
    }
}

// Two independent checks. A packet left half-received for more than 500 ms is dropped without a
// reset. A command that goes unanswered resets the controller.
void ble_host::tick(int64_t now_ms) {
    now_ = now_ms;
    if (parser_.partial() && now_ms - last_byte_ms_ > PARTIAL_TIMEOUT_MS) {
        TAVO_LOGW("truncated HCI packet dropped");
        parser_.clear();
    }
    if (in_flight_ && now_ms - in_flight_since_ > COMMAND_TIMEOUT_MS) {
        char why[64];
        snprintf(why, sizeof why, "HCI command 0x%04x unanswered", in_flight_);
        reset_controller(why);
    } else if (!in_flight_ && !commands_.empty() && command_credits_ == 0 &&
               now_ms - in_flight_since_ > COMMAND_TIMEOUT_MS) {
        // The controller took the last command but never allowed another.
        reset_controller("no HCI command credits");
    }
}

int64_t ble_host::next_tick_ms() const {
    int64_t due = INT64_MAX;
    // The +1 matches tick's strict '>': last byte at 1000 gives 1501, and 1501 - 1000 > 500.
    if (parser_.partial()) due = last_byte_ms_ + PARTIAL_TIMEOUT_MS + 1;
    if (in_flight_ || (!commands_.empty() && command_credits_ == 0))
        due = std::min(due, in_flight_since_ + COMMAND_TIMEOUT_MS + 1);
    return due;
}

void ble_host::on_packet(const h4_packet &p) {
    if (p.type == H4_ACL) {
        on_acl(p.body);
        return;
    }
    // Every packet that is not ACL is parsed as an HCI event. One that fails to parse is only
    // logged and does not cause a reset.
    auto ev = hci_event_parse(p.body);
    if (!ev) {
        TAVO_LOGW("malformed HCI event dropped");
        return;
    }
    on_event(*ev);
}

void ble_host::on_event(const hci_event &ev) {
    switch (ev.code) {
        case HCI_EV_COMMAND_COMPLETE:
        // Command Status ends a command just as Command Complete does.
        case HCI_EV_COMMAND_STATUS:
            if (auto d = hci_command_done_parse(ev))
                on_command_done(*d);
            else
                TAVO_LOGW("malformed command completion dropped");
            return;
        case HCI_EV_HARDWARE_ERROR:
            reset_controller("bluetooth controller hardware error");
            return;
        case HCI_EV_DISCONNECTION_COMPLETE:
            // Only a successful disconnection of the current link counts. The completion for a
            // refused second link leaves conn_ alone.
            if (auto d = hci_disconnection_parse(ev); d && d->status == 0 && d->handle == conn_)
                drop_link(d->reason);
            return;
        case HCI_EV_NUMBER_OF_COMPLETED_PACKETS:
            if (auto c = hci_completed_parse(ev)) {
                for (const auto &e : *c)
                    if (e.handle == conn_)
                        acl_credits_ = uint16_t(std::min<int>(acl_total_, acl_credits_ + e.count));
                send_acl();
            }
            return;
        case HCI_EV_LE_META:
            // Only LE connection subevents are acted on. Other meta events, and event codes not
            // listed here, are ignored.
            if (auto c = hci_le_connection_parse(ev)) on_connection(*c);
            return;
    }
}

void ble_host::on_connection(const hci_le_connection &c) {
    if (c.status != 0) {
        TAVO_LOGW("LE connection failed, status 0x%02x", c.status);
        return;
    }
    // conn_ 0 means no link, so any non-zero handle already held causes a refusal.
    if (conn_) {
        // One link only.
        TAVO_LOGW("second LE connection 0x%04x refused", c.handle);
        queue_command(hci_cmd_disconnect(c.handle, kRemoteUserTerminated));
        return;
    }
    conn_ = c.handle;
    // A new link starts with fresh ATT state, no partial PDUs, no stale fragments and every ACL
    // credit.
    att_.reset();
    reasm_.clear();
    acl_out_.clear();
    acl_credits_ = acl_total_;
    // The controller stops advertising when a connection is made.
    adv_wanted_ = false;
    bool was = advertising_;
    advertising_ = false;
    TAVO_LOGI("LE connection 0x%04x from %s", conn_, ble_mac_text(c.peer).c_str());
    if (was && ev_.on_advertising) ev_.on_advertising(false);
    if (ev_.on_connected) ev_.on_connected(conn_);
}

void ble_host::drop_link(uint8_t reason) {
    uint16_t h = conn_;
    // Cleared before the event fires, and the fragments queued for the old link are discarded.
    conn_ = 0;
    att_.reset();
    reasm_.clear();
    acl_out_.clear();
    acl_credits_ = acl_total_;
    TAVO_LOGI("LE connection 0x%04x ended, reason 0x%02x", h, reason);
    if (ev_.on_disconnected) ev_.on_disconnected(h, reason);
}

void ble_host::on_command_done(const hci_command_done &d) {
    // Every completion, even an unexpected one, sets the credit count. An opcode of 0 only grants
    // credits and then lets the queue move.
    command_credits_ = d.credits;
    if (d.opcode == 0 || d.opcode != in_flight_) {
        if (d.opcode) TAVO_LOGW("unexpected completion of HCI command 0x%04x", d.opcode);
        send_next_command();
        return;
    }
    in_flight_ = 0;
    bool ok = d.status == 0;
    if (!ok) TAVO_LOGW("HCI command 0x%04x failed, status 0x%02x", d.opcode, d.status);
    switch (d.opcode) {
        case HCI_OP_READ_BD_ADDR:
            // bd_addr_ stays all zero unless the read both succeeded and parsed.
            if (auto a = hci_bd_addr_parse(d.ret); ok && a) bd_addr_ = *a;
            break;
        case HCI_OP_LE_READ_BUFFER_SIZE:
        case HCI_OP_READ_BUFFER_SIZE: {
            auto b = d.opcode == HCI_OP_LE_READ_BUFFER_SIZE ? hci_le_buffer_size_parse(d.ret)
                                                            : hci_buffer_size_parse(d.ret);
            if (ok && b && b->acl_len) {
                // The fragment size is capped at what an H4 ACL packet can carry, and at least one
                // buffer is assumed so sending never stalls at 0 credits.
                acl_len_ = uint16_t(std::min<size_t>(b->acl_len, H4_MAX_ACL_DATA));
                acl_total_ = std::max<uint16_t>(b->acl_count, 1);
            } else if (d.opcode == HCI_OP_LE_READ_BUFFER_SIZE) {
                // No LE buffers of its own: the controller shares the classic ones.
                commands_.push_front(hci_command(HCI_OP_READ_BUFFER_SIZE));
            } else {
                TAVO_LOGW("no ACL buffer size from the controller, using 27 bytes x 1");
                acl_len_ = 27;
                acl_total_ = 1;
            }
            // Every buffer is treated as free after a size read, since no fragments are
            // outstanding during set-up.
            acl_credits_ = acl_total_;
            break;
        }
        case HCI_OP_LE_SET_RANDOM_ADDRESS: {
            ready_ = true;
            // An all-zero BD_ADDR means it was not read, and the configured random address is
            // reported instead.
            bool public_addr = bd_addr_ != std::array<uint8_t, 6>{};
            const auto &addr = public_addr ? bd_addr_ : cfg_.random_address;
            TAVO_LOGI("bluetooth controller ready, address %s, ACL %u bytes x %u",
                      ble_mac_text(addr).c_str(), acl_len_, acl_total_);
            if (ev_.on_ready) ev_.on_ready(addr);
            // Honours an advertise(true) made before the controller was ready, or kept from before
            // a reset.
            if (adv_wanted_) queue_advertising();
            break;
        }
        case HCI_OP_LE_SET_ADV_ENABLE:
            // Follows the value that was sent, only on success, and reports only a real change, so
            // disabling while already off stays silent.
            if (ok && advertising_ != adv_enable_sent_) {
                advertising_ = adv_enable_sent_;
                if (ev_.on_advertising) ev_.on_advertising(advertising_);
            }
            break;
    }
    // Runs on every path out of a matched completion, so the set-up chain and queued commands keep
    // moving.
    send_next_command();
}

void ble_host::queue_advertising() {
    // Four commands go in together or not at all.
    if (commands_.size() + 4 > MAX_PENDING_COMMANDS) {
        TAVO_LOGW("HCI command queue full, advertising not started");
        return;
    }
    // Parameters cannot change while advertising; the payloads and the enable can.
    if (!advertising_) queue_command(hci_cmd_le_set_adv_params(0x0030, 0x0030));
    queue_command(
        hci_cmd_le_set_adv_data(HCI_OP_LE_SET_ADV_DATA, ble_adv_data(cfg_.company_id, adv_mac_)));
    queue_command(
        hci_cmd_le_set_adv_data(HCI_OP_LE_SET_SCAN_RSP_DATA, ble_scan_response(adv_mac_)));
    queue_command(hci_cmd_le_set_adv_enable(true));
}

// mac and the wish are stored even when the controller is not ready, and on_command_done starts
// advertising once it is.
int ble_host::advertise(bool on, const std::array<uint8_t, 6> &mac) {
    adv_wanted_ = on;
    adv_mac_ = mac;
    if (!ready_) return 0;  // started once the controller is up
    if (!on) return queue_command(hci_cmd_le_set_adv_enable(false)) ? 0 : -1;
    size_t before = commands_.size();
    queue_advertising();
    // queue_command may send the first command at once, so the result is judged from the queue
    // having grown or a command being in flight.
    return commands_.size() > before || in_flight_ ? 0 : -1;
}

int ble_host::disconnect() {
    if (!conn_) return -1;
    // conn_ stays set until the Disconnection Complete event arrives.
    return queue_command(hci_cmd_disconnect(conn_, kRemoteUserTerminated)) ? 0 : -1;
}

void ble_host::on_acl(const ble_bytes &body) {
    const uint8_t *data = nullptr;
    auto h = acl_parse(body, &data);
    if (!h) {
        TAVO_LOGW("malformed ACL packet dropped");
        return;
    }
    // Traffic for any other handle, or any traffic after the link ended, is dropped without a log
    // line.
    if (!conn_ || h->handle != conn_) return;  // a link that is not (or no longer) ours
    uint16_t cid = 0;
    ble_bytes payload;
    // The reassembler is bounded by ATT_SERVER_MTU. Only a complete PDU is routed; fragments still
    // in progress return here with nothing to do.
    auto r = reasm_.feed(*h, data, &cid, &payload);
    if (unsigned lost = reasm_.take_lost())
        TAVO_LOGW("%u unfinished L2CAP PDU(s) dropped by a new start", lost);
    if (r == acl_reassembler::result::dropped) {
        TAVO_LOGW("ACL fragment dropped (no start, or longer than %u bytes)", ATT_SERVER_MTU);
        return;
    }
    if (r != acl_reassembler::result::pdu) return;
    // l2cap_route gives the reply PDU, or nothing when there is none to send.
    ble_bytes out = l2cap_route(att_, cid, payload);
    if (!out.empty()) queue_pdu(out);
}

bool ble_host::queue_pdu(const ble_bytes &l2cap) {
    // The whole PDU is queued or none of it, so the peer never receives a PDU with its tail
    // missing.
    auto frags = acl_fragment(conn_, l2cap, acl_len_, ACL_PB_FIRST_NONFLUSH);
    if (acl_out_.size() + frags.size() > MAX_ACL_QUEUE) {
        TAVO_LOGW("ACL queue full, %zu-byte PDU dropped", l2cap.size());
        return false;
    }
    for (auto &f : frags) acl_out_.push_back(std::move(f));
    send_acl();
    return true;
}

void ble_host::send_acl() {
    // Each fragment uses one controller buffer. What is left waits for Number of Completed
    // Packets.
    while (acl_credits_ && !acl_out_.empty()) {
        write_(acl_out_.front());
        acl_out_.pop_front();
        --acl_credits_;
    }
}

int ble_host::notify(const uint8_t *data, size_t len) {
    if (!conn_) return -1;
    // An empty result covers notifications being off and a text too long for the MTU.
    ble_bytes n = att_.notification(data, len);
    if (n.empty()) return -1;
    return queue_pdu(l2cap_pdu(L2CAP_CID_ATT, n)) ? 0 : -1;
}
