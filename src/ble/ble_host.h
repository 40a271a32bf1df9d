// The BLE host: brings the controller up with one HCI command at a time, advertises on request,
// keeps one peripheral link, moves ATT traffic between the link and the ATT server against the
// controller's ACL credits, and resets the controller when the byte stream cannot be trusted.
// Single-threaded and clock-free: bytes and the time come in as arguments, bytes go out through
// `write`; ble_stack puts it on a serial device and a thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "ble/ble_adv.h"
#include "ble/ble_att.h"
#include "ble/ble_hci.h"

struct ble_host_config {
    std::array<uint8_t, 6> random_address{};       // the host's MAC, text order
    uint16_t company_id = BLE_DEFAULT_COMPANY_ID;  // manufacturer data of the advertisement
};

// What the host reports upward. Called on the host's thread; they must not call back into the
// host synchronously (ble_stack defers them until its lock is released, except hardware_id).
struct ble_host_events {
    std::function<void(const std::array<uint8_t, 6> &address)> on_ready;  // controller working
    std::function<void(bool on)> on_advertising;
    std::function<void(uint16_t handle)> on_connected;
    std::function<void(uint16_t handle, uint8_t reason)> on_disconnected;
    std::function<void(uint16_t mtu)> on_mtu;  // the exchanged MTU
    std::function<void(bool on)> on_notify;    // the phone switched notifications
    std::function<void(const uint8_t *data, size_t len)> on_write;  // the command characteristic
    std::function<std::string()> hardware_id;  // read of the hardware id characteristic
};

class ble_host {
  public:
    // A command unanswered for this long, or a packet left half-received for this long, means the
    // controller or the line is lost.
    static constexpr int64_t COMMAND_TIMEOUT_MS = 2000;
    static constexpr int64_t PARTIAL_TIMEOUT_MS = 500;
    // Bounds of the outgoing queues; overflow is dropped with a W line.
    static constexpr size_t MAX_PENDING_COMMANDS = 16;
    static constexpr size_t MAX_ACL_QUEUE = 64;

    ble_host(ble_host_config cfg, ble_host_events ev, std::function<void(const ble_bytes &)> write);
    // The ATT server's callbacks point into this object.
    ble_host(const ble_host &) = delete;
    ble_host &operator=(const ble_host &) = delete;

    // Starts (or restarts) the controller: HCI Reset and the set-up sequence.
    void start(int64_t now_ms);
    // The line to the controller is gone: the link and advertising are reported lost and
    // nothing is sent until start().
    void lost(int64_t now_ms);
    // Bytes from the controller.
    void on_bytes(const uint8_t *data, size_t len, int64_t now_ms);
    // Timeouts: call by next_tick_ms() at the latest, and before a call that may send.
    void tick(int64_t now_ms);
    // When tick() has something to check next (a half-received packet, an unanswered command),
    // or INT64_MAX when nothing waits on the clock.
    int64_t next_tick_ms() const;

    // Advertising with the payloads built from `mac`; kept wanted across controller resets until
    // switched off. 0, or -1 when the command queue is full.
    int advertise(bool on, const std::array<uint8_t, 6> &mac);
    // One notification of the answer characteristic. 0 when queued; -1 when not connected,
    // notifications are off, the text does not fit the MTU or the queue is full.
    int notify(const uint8_t *data, size_t len);
    // Ends the link (HCI Disconnect, remote user terminated). -1 when there is none.
    int disconnect();

    bool ready() const { return ready_; }
    bool advertising() const { return advertising_; }
    uint16_t connection() const { return conn_; }  // 0 = none
    uint16_t mtu() const { return att_.mtu(); }
    bool notify_on() const { return att_.notify_on(); }
    unsigned resets() const { return resets_; }

  private:
    void reset_controller(const std::string &why);
    bool queue_command(const ble_bytes &cmd);
    void send_next_command();
    void on_packet(const h4_packet &p);
    void on_event(const hci_event &ev);
    void on_command_done(const hci_command_done &d);
    void on_connection(const hci_le_connection &c);
    void on_acl(const ble_bytes &body);
    bool queue_pdu(const ble_bytes &l2cap);
    void send_acl();
    void drop_link(uint8_t reason);
    void queue_advertising();

    ble_host_config cfg_;
    ble_host_events ev_;
    std::function<void(const ble_bytes &)> write_;
    h4_parser parser_;
    acl_reassembler reasm_{ATT_SERVER_MTU};
    att_server att_;

    std::deque<ble_bytes> commands_;  // H4 framed, waiting to be sent
    uint16_t in_flight_ = 0;          // opcode awaiting its completion, 0 = none
    int64_t in_flight_since_ = 0;
    uint8_t command_credits_ = 1;
    bool ready_ = false;
    unsigned resets_ = 0;
    int64_t last_byte_ms_ = 0;
    int64_t now_ = 0;

    std::array<uint8_t, 6> adv_mac_{};
    bool adv_wanted_ = false;
    bool advertising_ = false;
    bool adv_enable_sent_ = false;  // the value of the enable command in flight

    uint16_t conn_ = 0;
    uint16_t acl_len_ = 27;
    uint16_t acl_total_ = 1;
    uint16_t acl_credits_ = 1;
    std::deque<ble_bytes> acl_out_;  // H4 framed fragments waiting for credits
    std::array<uint8_t, 6> bd_addr_{};
};
