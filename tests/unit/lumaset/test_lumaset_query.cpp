#include "lumaset/lumaset_recv.h"
#include "lumaset_ctrl_fixture.h"

using namespace lutest;

namespace {

class QueryTest : public Ctrl {
  protected:
    void SetUp() override {
        Ctrl::SetUp();
        no_refresh();
    }
    // The device-table refresh armed at start would hold the whole-house queries back.
    static void no_refresh() {
        lumaset_tm_1s_edit([](tm_1s_t &t) { t.Sublist_Refresh_Time = 0; });
    }
    void light(int addr, int online = 1) {
        char mac[13];
        snprintf(mac, sizeof mac, "a4c1380f%04x", addr);
        device(addr, mac, "46745", online);
        entry(mac, "46745", addr);
    }
    // Ticks of the link with the handle thread's cycle service before each.
    void cycle(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            lumaset_status_query_cycle_check();
            run(1);
        }
    }
    // Status queries written to the port: the addresses of each, in order.
    std::vector<std::vector<uint16_t>> polls_sent() const {
        std::vector<std::vector<uint16_t>> out;
        for (const auto &s : sent) {
            const Bytes &f = s.frame;
            if (f.size() > 7 && memcmp(f.data(), "AT+IHG", 6) == 0) {
                kwoble_payload p{};
                if (kwoble_payload_decode(f.data() + 7, f[6], &p) == 0 &&
                    p.opcode == KWOBLE_OP_QUERY_STATUS)
                    out.push_back(std::vector<uint16_t>(p.addrs, p.addrs + p.n));
            } else if (f.size() > 14 && memcmp(f.data(), "AT+BYPASS", 9) == 0) {
                std::vector<uint16_t> a;
                for (size_t i = 14; i < f.size(); ++i)
                    for (int b = 0; b < 8; ++b)
                        if (f[i] & (1 << b)) a.push_back(uint16_t(f[13] + (i - 14) * 8 + b));
                out.push_back(a);
            }
        }
        return out;
    }
    static int online_of(int addr) {
        auto r = lumaset_rows_by_addr(addr);
        return r.empty() ? -1 : r[0].online;
    }
};

}  // namespace

// A post-control poll is sent once to a light that answers; a silent one is polled ten times,
// one per answer wait, and then reported offline once.
TEST_F(QueryTest, SilentLightIsPolledTenTimesThenOffline) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        lumaset_link_reset();
        no_refresh();
        lumaset_query_reset();
        sent.clear();
        pubs.clear();
        device(12, "a4c1380f0112", "46745", 1);
        entry("a4c1380f0112", "46745", 12);
        auto row = lumaset_rows_by_addr(12);
        lumaset_part_device_query(row.data(), 1);
        cycle(5);
        ASSERT_EQ(polls_sent().size(), 1u);
        if (answers) lumaset_poll_clear(12);
        cycle(450);  // within the first minute: the offline list is not served yet
        EXPECT_EQ(polls_sent(), std::vector<std::vector<uint16_t>>(answers ? 1 : 10, {12}));
        EXPECT_EQ(online_of(12), answers ? 1 : 0);
        EXPECT_EQ(lumaset_cycle_get().counts, 0);  // the cycle is over
        EXPECT_EQ(lumaset_offline_slot(12).enable, answers ? 0 : 1);
        auto ev = on("/online");
        ASSERT_EQ(ev.size(), answers ? 0u : 1u);
        if (!answers) {
            EXPECT_EQ(print(cJSON_GetObjectItem(open(ev[0]).get(), "plaintext")),
                      R"({"t":"connect","onlineSub":[],"offlineSub":["a4c1380f0112"]})");
        }
        lumaset_info_sql_table_delete(LU_INFO_DB, LU_INFO_TABLE, "ADDR", 12);
        product_devlist_reset();
    }
    // the offline list polls it once a minute, counting down from 255
    lumaset_offline_device_query();
    EXPECT_EQ(lumaset_offline_slot(12).check_time, 254);
    cycle_query_addr_t s = lumaset_cycle_slot(12);
    EXPECT_EQ(s.enable, 1);
    EXPECT_EQ(s.repeat, 1);
    EXPECT_EQ(s.online, 0);
}

// A whole-house query batches eight lights in one frame; the ninth goes with the next one.
TEST_F(QueryTest, NineLightsArePolledEightThenOne) {
    for (int a = 1; a <= 9; ++a) light(a);
    lumaset_whole_device_query(1);
    cycle(1);
    auto polls = polls_sent();
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0], (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    for (int a = 1; a <= 8; ++a) lumaset_poll_clear(uint16_t(a));
    cycle(60);
    polls = polls_sent();
    ASSERT_GE(polls.size(), 2u);
    EXPECT_EQ(polls[1], std::vector<uint16_t>{9});
}

// Addresses outside the 8-bit batch are polled alone under their own address; one outside the
// poll table is skipped, never folded onto another light.
TEST_F(QueryTest, HighAddressesArePolledAloneAndOutOfRangeSkipped) {
    light(5);
    light(300);
    lumaset_whole_device_query(1);
    cycle(1);
    lumaset_poll_clear(5);
    cycle(40);
    EXPECT_EQ(polls_sent(), (std::vector<std::vector<uint16_t>>{{5}, {300}}));

    lumaset_query_reset();
    host_lumaset_devcie_info_t far;
    far.addr = 65535;
    snprintf(far.mid, sizeof far.mid, "46745");
    lumaset_part_device_query(&far, 1);
    EXPECT_EQ(lumaset_cycle_get().counts, 0);
    EXPECT_TRUE(log.contains("address 65535 outside the poll table: not polled"));
    EXPECT_EQ(lumaset_cycle_slot(65535 % 256).enable, 0);
}

// "lumaset/check" "0" starts the whole offline query at most once per five minutes; a MAC polls
// that device alone.
TEST_F(QueryTest, CheckRequestsStartOneOfflineQueryPerFiveMinutes) {
    light(7, 0);
    light(8, 1);
    const std::string all =
        event(R"({"mac":"x","sub":"0","plaintext":{"cols":["status"],"dat":[1]}})");
    dispatch("lumaset/check", all);
    EXPECT_EQ(lumaset_cycle_slot(7).enable, 1);
    EXPECT_EQ(lumaset_cycle_slot(8).enable, 0);  // online
    lumaset_query_reset();
    dispatch("lumaset/check", all);
    EXPECT_EQ(lumaset_cycle_get().counts, 0);
    run(3001);
    no_refresh();
    dispatch("lumaset/check", all);
    EXPECT_EQ(lumaset_cycle_slot(7).enable, 1);

    lumaset_query_reset();
    dispatch("lumaset/check", event(R"({"sub":"a4c1380f0008"})"));
    cycle_query_addr_t s = lumaset_cycle_slot(8);
    EXPECT_EQ(s.enable, 1);
    EXPECT_EQ(s.single, 1);
    EXPECT_EQ(s.repeat, 10);
}

// A control's poll follows about six seconds later, then the countdown goes idle.
TEST_F(QueryTest, PostControlQueryAfterSixSeconds) {
    light(12);
    lumaset_only_status_add(lumaset_rows_by_addr(12)[0]);
    for (int s = 0; s < 5; ++s) timer_1s_handle();
    EXPECT_EQ(lumaset_only_status_delay(12), 1);
    EXPECT_EQ(lumaset_cycle_slot(12).enable, 0);
    EXPECT_NE(lumaset_tm_1s_get().Ctrl_Query_Time, 0);
    timer_1s_handle();
    EXPECT_EQ(lumaset_only_status_delay(12), 0);
    EXPECT_EQ(lumaset_cycle_slot(12).enable, 1);
    EXPECT_EQ(lumaset_cycle_slot(12).repeat, 10);
    EXPECT_EQ(lumaset_tm_1s_get().Ctrl_Query_Time, 0);
}

// New devices: a shutter (never polled) reports its default status with its limits at once; a
// light waits for its poll.
TEST_F(QueryTest, NewDevicesGetDefaultStatusOrFirstPoll) {
    device(50, "a4c1380f0150", "50219");
    entry("a4c1380f0150", "50219", 50);
    host_limit_set_info_t lim;
    lim.addr = 50;
    lim.uplimitsetting = 1;
    lim.lowlimitsetting = 1;
    ASSERT_EQ(lumaset_limit_set_sql_table_insert(LU_LIMIT_DB, LU_LIMIT_TABLE, &lim), 1);
    light(12);
    new_online_device_list("a4c1380f0150");
    new_online_device_list("a4c1380f000c");
    EXPECT_EQ(lumaset_new_device_query(), 2);
    auto st = on(std::string("/jsonStatus/") + kHomeMac + "/a4c1380f0150");
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(print(cJSON_GetObjectItem(open(st[0]).get(), "dat")), "[100,1,1]");
    EXPECT_EQ(lumaset_cycle_slot(50).enable, 0);
    EXPECT_EQ(lumaset_cycle_slot(12).enable, 1);
    EXPECT_EQ(lumaset_new_device_query(), 0);  // the list was emptied
}

// While a scene-set message waits, no poll is sent.
TEST_F(QueryTest, NoPollWhileSceneTrafficIsQueued) {
    light(12);
    lumaset_part_device_query(lumaset_rows_by_addr(12).data(), 1);
    const uint8_t cmd[] = {0x80};
    ASSERT_EQ(at_scene_msg_add_queue(9, 12, cmd, 1, "r1"), 0);
    lumaset_status_query_cycle_check();
    EXPECT_EQ(lumaset_queue_count(LU_QUEUE), 0);
    EXPECT_EQ(lumaset_cycle_slot(12).repeat, 10);
}

// A light that went offline is polled from the offline list until a report of its own arrives;
// the report takes it off the list.
TEST_F(QueryTest, ReportTakesALightOffTheOfflineList) {
    light(12);
    lumaset_part_device_query(lumaset_rows_by_addr(12).data(), 1);
    cycle(450);  // ten unanswered polls
    ASSERT_EQ(online_of(12), 0);
    ASSERT_EQ(lumaset_offline_slot(12).enable, 1);
    const uint8_t report[22] = {'A', 'T', '+', 'M', 'D',  'A',  'T', 'A', 1, 0,    0,
                                0,   0,   12,  0,   0x01, 0x80, 0,   0,   0, 0xFF, 0xFF};
    lumaset_uart_data_check(report, sizeof report);
    EXPECT_EQ(online_of(12), 1);
    EXPECT_EQ(lumaset_offline_slot(12).enable, 0);
    sent.clear();
    lumaset_offline_device_query();  // the next minute's offline poll has nobody to poll
    cycle(40);
    EXPECT_TRUE(polls_sent().empty());
}

// A control registered just as the 1-s handler finds nothing left to count down keeps the
// countdown running: its poll follows.
TEST_F(QueryTest, ControlRegisteredAsTheCountdownGoesIdleIsPolled) {
    light(13);
    static bool added;
    added = false;
    lumaset_ctrl_scan_seam_set([] {
        if (added) return;
        added = true;
        lumaset_only_status_add(lumaset_rows_by_addr(13)[0]);
    });
    lumaset_tm_1s_edit([](tm_1s_t &t) { t.Ctrl_Query_Time = 0x4001; });  // as the check thread
    timer_1s_handle();  // nothing pending when it looks
    lumaset_ctrl_scan_seam_set(nullptr);
    ASSERT_TRUE(added);
    EXPECT_NE(lumaset_tm_1s_get().Ctrl_Query_Time, 0);
    for (int s = 0; s < 6; ++s) timer_1s_handle();
    EXPECT_EQ(lumaset_cycle_slot(13).enable, 1);
}

// Controls of two lights in the same second: the lower address is polled first and the other
// one second later; addresses far apart share the one countdown.
TEST_F(QueryTest, PostControlQueriesGoInAddressOrderOnePerSecond) {
    light(40000);
    light(7);
    lumaset_only_status_add(lumaset_rows_by_addr(40000)[0]);
    lumaset_only_status_add(lumaset_rows_by_addr(7)[0]);
    for (int s = 0; s < 6; ++s) timer_1s_handle();
    EXPECT_EQ(lumaset_cycle_slot(7).enable, 1);
    EXPECT_EQ(lumaset_cycle_slot(40000).enable, 0);
    EXPECT_EQ(lumaset_only_status_delay(40000), 1);
    timer_1s_handle();
    EXPECT_EQ(lumaset_cycle_slot(40000).enable, 1);
    EXPECT_EQ(lumaset_cycle_slot(40000).single, 1);
    EXPECT_EQ(lumaset_only_status_delay(40000), 0);
    EXPECT_EQ(lumaset_tm_1s_get().Ctrl_Query_Time, 0);
}
