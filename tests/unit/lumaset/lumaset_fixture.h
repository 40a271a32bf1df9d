// The module link driven by hand: a socket pair stands in for the serial port, the tests run the
// 100-ms tick, the timeout actions and the ring service themselves, and the hooks record what
// the link reports.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "lumaset/lumaset_db.h"
#include "lumaset/lumaset_main.h"
#include "testkit/testkit.h"

namespace lutest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Sent {
    int tick;
    Bytes frame;
};

struct Result {
    lumaset_scene_result_t kind;
    std::string reqId;
    int code;
    bool operator==(const Result &o) const {
        return kind == o.kind && reqId == o.reqId && code == o.code;
    }
};

class Link : public testing::Test {
  protected:
    // sp[0] goes to the link as its serial fd and sp[1] stays with the test; sp[1] is made
    // non-blocking so that written() can drain it without waiting.
    void SetUp() override {
        ASSERT_EQ(tavo_flash_init(), 0);
        lumaset_link_reset();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        fcntl(sp[1], F_SETFL, O_NONBLOCK);
        lumaset_uart_fd_set(sp[0]);
        lumaset_sql_tables_create();
        // The whole hook set is reset first, so any hook not recorded here is empty for every
        // test.
        lumaset_hooks_update([this](lumaset_hooks &h) {
            h = {};
            // The trailing uint16_t argument is dropped, so Result comparisons ignore it.
            h.scene_result = [this](lumaset_scene_result_t k, const std::string &r, int c, uint16_t) {
                results.push_back({k, r, c});
            };
            h.whole_query = [this] { ++whole; };
            h.offline_query = [this] { ++offline; };
            h.body_sensor_send = [this] { ++body; };
            h.status_event = [this](const host_lumaset_devcie_info_t &d, const uint8_t *f, int n,
                                    int) {
                statuses.push_back(Bytes(f, f + n));
                status_addrs.push_back(d.addr);
            };
            h.pair_send = [this](int v) { pairs.push_back(v); };
            h.linkpad_sceneid_send = [this](uint32_t id) { panel1.push_back(id); };
            h.linkpad2_sceneid_send = [this](uint32_t id) { panel2.push_back(id); };
            h.default_scene = [this](uint32_t id) { defaults.push_back(id); };
            h.poll_clear = [this](uint16_t a) { polls.push_back(a); };
        });
    }
    void TearDown() override {
        // The link is detached from the fd and its hooks are cleared before both ends are closed.
        lumaset_uart_fd_set(-1);
        lumaset_hooks_update([](lumaset_hooks &h) { h = {}; });
        close(sp[0]);
        close(sp[1]);
    }

    // What the link wrote since the last call.
    Bytes written() {
        // The loop reads until read() returns 0 or fails, and with O_NONBLOCK an empty pipe fails
        // at once, ending the drain.
        Bytes out;
        uint8_t buf[512];
        ssize_t n;
        while ((n = read(sp[1], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }
    // `n` ticks of 100 ms, each followed by the check thread's and the handle thread's work.
    void run(int n) {
        // Each pass runs timer, timeout handling and ring service, then advances `now`, so frames
        // from the first pass are stamped 1; for example, run(2) from now=0 stamps its frames 1
        // and 2.
        for (int i = 0; i < n; ++i) {
            lumaset_timer_cb();
            lumaset_event_timeout_handle();
            lumaset_msg_queue_check();
            ++now;
            Bytes f = written();
            if (!f.empty()) sent.push_back({now, f});
        }
    }
    // serve() is one ring-service pass without a tick, so `now` stays put and its frames share the
    // last tick's stamp.
    void serve() {
        lumaset_msg_queue_check();
        Bytes f = written();
        if (!f.empty()) sent.push_back({now, f});
    }
    // The row is inserted with status "0" and rowid -1, and the insert must report exactly one row
    // written.
    void device(int addr, const char *mac, const char *mid, int online = 1) {
        host_lumaset_devcie_info_t d;
        d.addr = addr;
        snprintf(d.mac, sizeof d.mac, "%s", mac);
        snprintf(d.mid, sizeof d.mid, "%s", mid);
        d.online = uint8_t(online);
        snprintf(d.status, sizeof d.status, "0");
        d.rowid = -1;
        ASSERT_EQ(lumaset_info_sql_table_insert(LU_INFO_DB, LU_INFO_TABLE, &d), 1);
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    int sp[2] = {-1, -1};
    int now = 0;
    std::vector<Sent> sent;
    std::vector<Result> results;
    // statuses and status_addrs grow together, one entry each per status_event, so equal indexes
    // describe the same report.
    std::vector<Bytes> statuses;
    std::vector<int> status_addrs, pairs;
    std::vector<uint16_t> polls;
    std::vector<uint32_t> panel1, panel2, defaults;
    // These count calls of the whole, offline and body-sensor hooks since SetUp.
    int whole = 0, offline = 0, body = 0;
};

}  // namespace lutest
