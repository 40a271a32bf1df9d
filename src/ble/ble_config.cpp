#include "ble/ble_config.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ble/ble_adv.h"
#include "ble/ble_config_cp.h"
#include "ble/ble_stack.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_timer.h"
#include "panel/tavo_msglist.h"

namespace {

const char *status_name(bt_status_t s) {
    static const char *names[] = {"BT_DISABLE", "BT_TOIDLE",    "BT_IDLE",      "BT_TOADV",
                                  "BT_ADV",     "BT_CONNECTED", "BT_DISCONNECT"};
    return unsigned(s) < 7 ? names[s] : "?";
}

struct Service {
    std::mutex mu;  // info, ready, notify_on, hooks
    comboInfo_t info{};
    bool ready = false;
    bool notify_on = false;
    // An advertising change asked for while a phone is connected, applied when it leaves: the
    // phone keeps its link (and its answers) until then.
    bt_status_t pending = BT_DISABLE;
    // Advertising was asked for and not yet ended (the matching window): a phone that loses its
    // link can find the host again.
    bool window = false;
    ble_config_hooks hooks;

    queue_msg_list rx_list;  // the phone's writes
    queue_msg_list tx_list;  // texts waiting to be notified

    std::unique_ptr<ble_stack> stack;
    std::thread rx_thread;
    std::condition_variable rx_cv;
    bool rx_stop = false;
    // Why the receive thread must forget an unfinished packet before its next write; null: no.
    const char *rx_reset = nullptr;
    bool rx_holding = false;   // the receiver holds part of a packet
    int rx_quiet = 0;          // status timer expiries since the last write
    ble_cp_receiver receiver;  // the receive thread's alone
    int send_timer = -1, status_timer = -1;
};
Service &svc() {
    static auto *s = new Service;
    return *s;
}

void status_set_locked(bt_status_t s, uint16_t handle = 0) {
    auto &S = svc();
    S.pending = BT_DISABLE;
    if (S.info.bt_status != s) TAVO_LOGI("----------------bluetooth change to %s", status_name(s));
    S.info.bt_status = s;
    S.info.bt_connect_handle = s == BT_CONNECTED ? handle : 0;
}

void post_request(const std::string &text) {
    ble_config_hooks h;
    {
        std::lock_guard lk(svc().mu);
        h = svc().hooks;
    }
    dev_socket_t sock{};
    sock.fd = -1;
    sock.type = SOCKET_CONNECT_TYPE_BLE;
    request_type_t r{};
    r.data_type = DATA_TYPE_NEED_PARSE;
    r.data = const_cast<char *>(text.c_str());
    r.size = uint32_t(text.size());
    r.sockinfo = &sock;
    std::snprintf(r.cid, sizeof r.cid, "%s", product_get_host_mac_str());
    if (!h.request_send) {
        TAVO_LOGW("request queue not present: BLE packet of %zu bytes dropped", text.size());
        return;
    }
    if (h.request_send(&r) != 0) TAVO_LOGW("tavo_request_queue_send is fail!");
}

void rx_task() {
    pthread_setname_np(pthread_self(), "ble_config_rx");
    auto &S = svc();
    for (;;) {
        std::optional<std::string> bytes;
        {
            std::unique_lock lk(S.mu);
            S.rx_cv.wait(lk, [&] { return S.rx_stop || S.rx_reset || S.rx_list.num > 0; });
            if (S.rx_stop) return;
            if (S.rx_reset) {
                if (S.receiver.buffered() || S.receiver.chunks_held())
                    TAVO_LOGW("unfinished BLE packet dropped (%zu bytes, %d chunks): %s",
                              S.receiver.buffered(), S.receiver.chunks_held(), S.rx_reset);
                S.receiver.clear();
                S.rx_reset = nullptr;
                S.rx_holding = false;
            }
            // Taken under the lock, so a reset asked for later is never undone by older bytes.
            bytes = takeTheQueMsgInList(&S.rx_list);
        }
        if (!bytes) continue;
        for (const auto &packet : S.receiver.feed(*bytes)) post_request(packet);
        std::lock_guard lk(S.mu);
        S.rx_holding = S.receiver.buffered() || S.receiver.chunks_held();
    }
}

// A new phone, or none: nothing of the last one's writes or answers may reach the next.
// Caller holds the service's lock.
void session_reset_locked(const char *why) {
    auto &S = svc();
    clearQueueMsgList(&S.rx_list);
    clearQueueMsgList(&S.tx_list);
    S.rx_reset = why;
    S.rx_quiet = 0;
    S.rx_cv.notify_all();
}

// ---- stack events (the stack's thread)

void on_ready(const std::array<uint8_t, 6> &) {
    auto &S = svc();
    std::lock_guard lk(S.mu);
    const uint8_t *mac = product_get_host_mac();
    std::memcpy(S.info.bleMac, mac, 6);
    std::array<uint8_t, 6> m;
    std::memcpy(m.data(), mac, 6);
    std::snprintf(S.info.bleMacStr, sizeof S.info.bleMacStr, "%s", ble_mac_text(m).c_str());
    TAVO_LOGI("blutooth mac is %s", S.info.bleMacStr);
    S.info.wifi_status = 0;  // WIFI_DISABLE
    S.ready = true;
}

void on_write(const uint8_t *data, size_t len) {
    auto &S = svc();
    if (getTheQueMsgNodeNumInList(&S.rx_list) >= int(BLE_RECEIVE_LIST_MAX)) {
        TAVO_LOGW("BLE receive list full (%zu), write of %zu bytes dropped", BLE_RECEIVE_LIST_MAX,
                  len);
        return;
    }
    std::lock_guard lk(S.mu);
    insertQueMsgLengToList(&S.rx_list, data, len);
    S.rx_quiet = 0;
    S.rx_cv.notify_all();
}

ble_host_events stack_events() {
    ble_host_events ev;
    ev.on_ready = on_ready;
    ev.on_connected = [](uint16_t h) {
        std::lock_guard lk(svc().mu);
        session_reset_locked("a new phone connected");
        svc().info.mtu = ATT_DEFAULT_MTU - 3;
        status_set_locked(BT_CONNECTED, h);
    };
    ev.on_disconnected = [](uint16_t, uint8_t) {
        auto &S = svc();
        std::lock_guard lk(S.mu);
        session_reset_locked("the phone left");
        S.notify_on = false;
        S.info.mtu = ATT_DEFAULT_MTU - 3;
        bt_status_t next = S.pending;
        status_set_locked(BT_DISCONNECT);
        if (next == BT_DISABLE && S.window) next = BT_TOADV;
        if (next != BT_DISABLE) status_set_locked(next);
    };
    ev.on_mtu = [](uint16_t mtu) {
        std::lock_guard lk(svc().mu);
        svc().info.mtu = mtu > 3 ? mtu - 3 : 0;
        TAVO_LOGI("mtu is %d", svc().info.mtu);
    };
    ev.on_notify = [](bool on) {
        auto &S = svc();
        uint16_t h = S.stack ? S.stack->connection() : 0;
        std::lock_guard lk(S.mu);
        S.notify_on = on;
        // Already connected: keep a state change asked for meanwhile (it waits for the leave).
        if (on && !(S.info.bt_status == BT_CONNECTED && S.info.bt_connect_handle == h))
            status_set_locked(BT_CONNECTED, h);
    };
    ev.on_write = on_write;
    ev.hardware_id = [] { return std::string(product_get_hid()); };
    return ev;
}

// ---- timers (the tick thread)

// Both run under the service's lock, so the stack cannot be taken away meanwhile; the stack
// never calls back into the service while holding its own lock.
void send_timer_cb() {
    auto &S = svc();
    // An idle hub would otherwise log "list is empty" twice a second for ever.
    if (getTheQueMsgNodeNumInList(&S.tx_list) <= 0) return;
    std::lock_guard lk(S.mu);
    auto text = takeTheQueMsgInList(&S.tx_list);
    if (!text) return;
    if (S.info.bt_status != BT_CONNECTED || !S.info.bt_connect_handle || !S.stack) {
        TAVO_LOGW("bluetooth is disconnect now!");
        return;
    }
    // Cut for this link's payload when queued; one text is one notification.
    if (text->size() > size_t(S.info.mtu)) {
        TAVO_LOGW("BLE text of %zu bytes over the payload of %d, dropped", text->size(),
                  S.info.mtu);
        return;
    }
    // Queued for the stack's thread: the serial line is never waited for here.
    if (S.stack->notify(reinterpret_cast<const uint8_t *>(text->data()), text->size()) != 0)
        TAVO_LOGW("notification of %zu bytes not sent", text->size());
}

void status_timer_cb() {
    auto &S = svc();
    std::lock_guard lk(S.mu);
    if (S.rx_holding && !S.rx_reset && ++S.rx_quiet >= BLE_RX_SILENCE_TICKS) {
        S.rx_reset = "the phone fell silent";
        S.rx_cv.notify_all();
    }
    const bt_status_t s = S.info.bt_status;
    if (s != BT_TOADV && s != BT_TOIDLE) return;
    if (!S.ready || !S.stack) {
        TAVO_LOGW("bluetooth isn't ready!!!!!!");
        return;
    }
    std::array<uint8_t, 6> mac;
    std::memcpy(mac.data(), S.info.bleMac, 6);
    // A refusal (command queue full) is tried again next second.
    if (S.stack->advertise(s == BT_TOADV, mac) != 0) return;
    status_set_locked(s == BT_TOADV ? BT_ADV : BT_IDLE);
}

}  // namespace

void ble_config_hooks_set(ble_config_hooks hooks) {
    std::lock_guard lk(svc().mu);
    svc().hooks = std::move(hooks);
}

int tavo_combo_server(const std::string &device) {
    auto &S = svc();
    if (S.stack) {
        TAVO_LOGW("combo server already runs");
        return -1;
    }
    queueMsgListInit(&S.rx_list);
    queueMsgListInit(&S.tx_list);
    {
        std::lock_guard lk(S.mu);
        S.info = {};
        S.info.mtu = ATT_DEFAULT_MTU - 3;
        S.info.bt_status = BT_DISABLE;
        S.ready = S.notify_on = S.rx_stop = S.rx_holding = S.window = false;
        S.rx_reset = nullptr;
        S.rx_quiet = 0;
        S.pending = BT_DISABLE;
    }
    S.receiver.clear();
    const uint8_t *mac = product_get_host_mac();
    ble_host_config cfg;
    std::memcpy(cfg.random_address.data(), mac, 6);
    cfg.company_id = ble_company_id();
    S.stack = std::make_unique<ble_stack>(cfg, stack_events());
    try {
        S.rx_thread = std::thread(rx_task);
    } catch (const std::system_error &) {
        TAVO_LOGE("create tavo_combo_thread thread failed!!!");
        S.stack.reset();
        return -1;
    }
    if (S.stack->start(device) != 0) {
        TAVO_LOGE("create tavo_combo_thread thread failed!!!");
        tavo_combo_server_stop();
        return -1;
    }
    S.send_timer =
        tavo_timer_create("ble_send_timer", send_timer_cb, BLE_SEND_PERIOD_MS, TAVO_TIMER_PERIODIC);
    S.status_timer = tavo_timer_create("ble_status_timer", status_timer_cb, BLE_STATUS_PERIOD_MS,
                                       TAVO_TIMER_PERIODIC);
    if (S.send_timer < 0 || S.status_timer < 0) {
        TAVO_LOGE("bluetooth timers not created");
        tavo_combo_server_stop();
        return -1;
    }
    return 0;
}

void tavo_combo_server_stop() {
    auto &S = svc();
    tavo_timer_delete(&S.send_timer);
    tavo_timer_delete(&S.status_timer);
    {
        std::lock_guard lk(S.mu);
        S.rx_stop = true;
        S.rx_cv.notify_all();
    }
    if (S.rx_thread.joinable()) S.rx_thread.join();
    if (S.stack) S.stack->stop();  // its events take the service's lock: not held here
    {
        std::lock_guard lk(S.mu);
        S.stack.reset();
    }
    clearQueueMsgList(&S.rx_list);
    clearQueueMsgList(&S.tx_list);
    std::lock_guard lk(S.mu);
    S.info = {};
    S.ready = S.notify_on = S.window = false;
    S.pending = BT_DISABLE;
}

int tavo_bt_status_set(bt_status_t status) {
    if (unsigned(status) > BT_DISCONNECT) {
        TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", "status");
        return -2;
    }
    std::lock_guard lk(svc().mu);
    auto &info = svc().info;
    if (status == BT_TOADV)
        svc().window = true;
    else if (status == BT_TOIDLE || status == BT_IDLE || status == BT_DISABLE)
        svc().window = false;
    if (info.bt_status == BT_CONNECTED && info.bt_connect_handle &&
        (status == BT_TOADV || status == BT_TOIDLE)) {
        TAVO_LOGI("bluetooth connected: %s applies when the phone leaves", status_name(status));
        svc().pending = status;
        return 0;
    }
    status_set_locked(status, info.bt_connect_handle);
    return 0;
}

bt_status_t tavo_bt_status_get() {
    std::lock_guard lk(svc().mu);
    return svc().info.bt_status;
}

int tavo_bt_data_send(const char *data, size_t len) {
    TAVO_CHECK_ARG(data);
    auto &S = svc();
    const int payload = tavo_bt_mtu_get();
    auto texts = ble_cp_outgoing(std::string_view(data, len), size_t(std::max(payload, 0)));
    if (texts.empty()) {
        TAVO_LOGW("answer of %zu bytes does not fit notifications of %d bytes, dropped", len,
                  payload);
        return -1;
    }
    if (size_t(getTheQueMsgNodeNumInList(&S.tx_list)) + texts.size() > BLE_SEND_LIST_MAX) {
        TAVO_LOGW("BLE send list full (%zu), answer of %zu bytes dropped", BLE_SEND_LIST_MAX, len);
        return -1;
    }
    for (const auto &t : texts) insertQueMsgLengToList(&S.tx_list, t.data(), t.size());
    return 0;
}

const uint8_t *tavo_bt_mac_get() {
    return svc().info.bleMac;
}

int tavo_bt_mtu_get() {
    std::lock_guard lk(svc().mu);
    return svc().info.mtu;
}

uint16_t tavo_bt_conHandle_get() {
    std::lock_guard lk(svc().mu);
    return svc().info.bt_connect_handle;
}

bool tavo_bt_ready() {
    std::lock_guard lk(svc().mu);
    return svc().ready;
}

namespace {
template <size_t N>
int bounded_copy(char (&dst)[N], const char *src, const char *what) {
    std::lock_guard lk(svc().mu);
    if (strnlen(src, N) >= N) {
        TAVO_LOGW("%s longer than %zu characters refused", what, N - 1);
        return -1;
    }
    std::snprintf(dst, N, "%s", src);
    return 0;
}
}  // namespace

int tavo_wifi_ssid_set(const char *ssid) {
    TAVO_CHECK_ARG(ssid);
    return bounded_copy(svc().info.ssid, ssid, "ssid");
}

int tavo_wifi_psw_set(const char *psw) {
    TAVO_CHECK_ARG(psw);
    return bounded_copy(svc().info.password, psw, "wifi password");
}

comboInfo_t tavo_combo_info_get() {
    std::lock_guard lk(svc().mu);
    return svc().info;
}
