// A BLE controller on a pty and a phone on the air side of it, for testing the host's BLE layer
// end to end on a machine without a radio. The controller half answers the host's HCI commands,
// advertises what it is told to, connects only while advertising, hands out ACL credits and cuts
// what it delivers into 27-byte fragments. The phone half scans, connects, exchanges the MTU,
// discovers, switches notifications on, writes and reads, and keeps a transcript. Every layout
// (UART framing, events, ACL, L2CAP, ATT, CP packets) is the simulator's own: it links nothing of
// the host.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_cp.h"
#include "sim_wire.h"

using sim_bytes = simwire::bytes;

struct ble_sim_options {
    uint16_t acl_len = 27;             // the controller's LE ACL buffer: host fragments must fit
    uint8_t acl_count = 4;             // credits the host may use at once
    std::array<uint8_t, 6> bd_addr{};  // zero: no public address
    bool auto_credits = true;          // completes each host fragment at once
    size_t fragment = 27;              // fragment size towards the host
};

class ble_sim_controller {
  public:
    explicit ble_sim_controller(ble_sim_options o = {});
    ~ble_sim_controller();
    ble_sim_controller(const ble_sim_controller &) = delete;
    ble_sim_controller &operator=(const ble_sim_controller &) = delete;

    // Opens the pty and starts answering. 0, or -1 with errno.
    int open();
    // Makes `path` a symbolic link to the pty's slave (replacing what is there).
    int link(const std::string &path);
    const std::string &slave() const { return slave_; }
    void stop();

    // What the host did.
    std::vector<uint16_t> opcodes();
    std::vector<sim_bytes> commands();  // H4 framed
    bool advertising();
    sim_bytes adv_data();       // significant part
    sim_bytes scan_response();  // significant part
    sim_bytes adv_params();
    std::array<uint8_t, 6> random_address();
    unsigned resets();
    // Protocol faults seen in what the host sent (fragment too long, credits overdrawn, bad
    // indicator), as text.
    std::vector<std::string> faults();
    size_t host_fragments();
    // Waits until `pred` (called under the controller's lock) holds.
    bool wait(const std::function<bool()> &pred, int ms = 3000);

    // The air side.
    bool connect(const std::array<uint8_t, 6> &peer, uint16_t handle = 0x0040);
    void drop(uint8_t reason = 0x13);  // the phone leaves
    uint16_t connection();
    void send_l2cap(uint16_t cid, const sim_bytes &payload);
    void send_raw(const sim_bytes &bytes);
    void grant_credits(uint16_t n);
    uint16_t credits_in_use();
    // Holds the line's flow control off (the host's writes wait) or lets it go again.
    bool hold_flow(bool on);
    // The next L2CAP PDU from the host: channel and payload.
    std::optional<std::pair<uint16_t, sim_bytes>> take_pdu(int ms);

  private:
    void run();
    void on_command(const sim_bytes &body);
    void on_acl(const sim_bytes &body);
    void write_locked(const sim_bytes &b);

    ble_sim_options opt_;
    int master_ = -1;
    std::string slave_;
    int slave_fd_ = -1;  // kept open for flow control
    std::thread thread_;
    std::atomic<bool> stop_{false};

    std::mutex mu_;
    std::condition_variable cv_;
    std::mutex write_mu_;
    std::vector<sim_bytes> commands_;
    std::vector<std::string> faults_;
    bool advertising_ = false;
    sim_bytes adv_data_, scan_rsp_, adv_params_;
    std::array<uint8_t, 6> random_{};
    unsigned resets_ = 0;
    uint16_t conn_ = 0;
    uint16_t in_use_ = 0;  // host fragments not yet completed
    size_t host_fragments_ = 0;
    simwire::l2cap_joiner reasm_;
    std::deque<std::pair<uint16_t, sim_bytes>> pdus_;
};

// The phone. Requests wait for their response (2 s); notifications are kept aside.
class ble_sim_phone {
  public:
    explicit ble_sim_phone(ble_sim_controller &c) : c_(c) {}

    // "" when the advertisement carries the flags, the manufacturer data with `company` and
    // `mac`, and the local name with the MAC's tail; otherwise what is wrong.
    std::string check_advertising(const std::array<uint8_t, 6> &mac, uint16_t company);
    bool connect();
    // The MTU in use after the exchange, 0 when it failed.
    uint16_t exchange_mtu(uint16_t mtu);
    uint16_t mtu() const { return mtu_; }

    struct characteristic {
        uint16_t decl = 0, value = 0, cccd = 0;
        uint8_t props = 0;
        sim_bytes uuid;
    };
    struct service {
        uint16_t start = 0, end = 0;
        sim_bytes uuid;
        std::vector<characteristic> chars;
    };
    // Primary services, their characteristics and client configuration descriptors.
    std::vector<service> discover();
    // Write Request; false on an error response (kept in last_error()) or no response.
    bool write(uint16_t handle, const sim_bytes &value);
    // Read, then Read Blob until a short part.
    std::optional<sim_bytes> read_long(uint16_t handle);
    std::optional<sim_bytes> wait_notification(int ms = 3000);
    // The next whole text from the host's notifications (CP packets joined), or none within `ms`.
    std::optional<std::string> wait_text(int ms = 3000);
    // Notifications that were not one JSON text, malformed CP packets.
    std::vector<std::string> text_faults() const { return joiner_.faults(); }
    void disconnect();
    uint8_t last_error() const { return last_error_; }
    std::vector<std::string> transcript();
    void note(const std::string &line);

  private:
    std::optional<sim_bytes> request(const sim_bytes &pdu, uint8_t response);
    void pump(int ms);

    ble_sim_controller &c_;
    uint16_t mtu_ = 23;
    uint8_t last_error_ = 0;
    std::deque<sim_bytes> notifications_;
    std::deque<sim_bytes> responses_;
    simcp::joiner joiner_;
    std::deque<std::string> texts_;
    std::mutex mu_;
    std::vector<std::string> transcript_;
};
