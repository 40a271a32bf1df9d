#include <atomic>
#include <thread>

#include "core/tavo_event_loop.h"
#include "core/tavo_timer.h"
#include "lumaset/lumaset_recv.h"
#include "lumaset_ctrl_fixture.h"

using namespace lutest;

namespace {

constexpr const char *kLight = "a4c1380f0112";

std::string cmd(const char *sub, const char *opt, const char *p, const char *t = "cmd") {
    return std::string(R"({"t":")") + t + R"(","sub":")" + sub + R"(","opt":)" + opt + R"(,"p":)" +
           p + "}";
}

class CtrlTest : public Ctrl {
  protected:
    void SetUp() override {
        Ctrl::SetUp();
        device(12, kLight, "46745");
        entry(kLight, "46745", 12, 3);
    }
    std::vector<lumaset_msg_t> all_rings() {
        std::vector<lumaset_msg_t> out;
        for (auto q : {LU_QUEUE, LU_SCENE_BIND_QUEUE, LU_SCENE_QUEUE, LU_RETRY_QUEUE})
            for (auto &m : ring(q)) out.push_back(m);
        return out;
    }
};

}  // namespace

// Which handlers a topic reaches: every row whose key begins the topic, each object of the
// payload on its own; a filter key with "#" covers the topics below it.
TEST_F(CtrlTest, DispatchTableRoutesEachObjectToEveryMatchingRow) {
    struct Case {
        const char *topic;
        std::vector<std::pair<const char *, int>> lines;  // line, times
    } cases[] = {
        {"/jsonRequest/a4c1380f9901/a4c1380f0112", {{"[LUMASET]recive ctrl event", 2}}},
        {"deletedev8app/a4c1380f9901", {{"[LUMASET]recive device delete event", 2}}},
        {"scene/set/a4c1380f9901",
         {{"[LUMASET]recive scene set event", 2}, {"[LUMASET]recive scene delete event", 2}}},
        {"scene/bind/x", {{"[LUMASET]recive scene bind event", 2}}},
        {"lumaset/check", {{"[LUMASET]recive query device cmd event", 2}}},
        {"device/bind", {{"[LUMASET]recive device bind event", 2}}},
        {"/nothing/here", {{"[LUMASET]lumaset topic can't paired", 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic);
        log.clear();
        dispatch(c.topic, R"({"a":1}{"b":{"c":2}})");
        for (const auto &[line, n] : c.lines) EXPECT_EQ(log.count(line), n) << line;
        EXPECT_EQ(log.count("[LUMASET]recive"), c.lines.size() == 2 ? 4
                                                : c.topic[1] == 'n' ? 0
                                                                    : 2);
    }
}

// A control reaches the light as its plug-in's command, and its status is polled six seconds
// later; "jsonCmd" is taken as "cmd"; a response, an unknown target or a wrong key does nothing.
TEST_F(CtrlTest, ControlQueuesThePluginCommandAndAPostControlQuery) {
    dispatch("/jsonRequest/x", request(kLight, cmd(kLight, R"(["Pow"])", "[1]", "jsonCmd")));
    EXPECT_TRUE(log.contains("[LUMASET]t field updated: jsonCmd -> cmd"));
    auto q = ring(LU_QUEUE);
    ASSERT_EQ(q.size(), 2u);  // sent twice
    kwoble_payload p = payload_of(q[0]);
    EXPECT_EQ(p.opcode, KWOBLE_OP_DEVICE_CONTROL);
    EXPECT_EQ(p.addr, 12);
    EXPECT_EQ(data_bytes(p), (Bytes{0x80, 0, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(lumaset_only_status_delay(12), 6);
    EXPECT_TRUE(lumaset_tm_1s_get().Ctrl_Query_Time & LU_TIMER_FIRED);

    lumaset_link_reset();
    const std::string on = cmd(kLight, R"(["Pow"])", "[1]");
    std::string with_r = request(kLight, on);
    with_r.insert(1, R"("r":200,)");
    dispatch("/jsonRequest/x", with_r);
    dispatch("/jsonRequest/x", request("a4c1380f0999", on));
    std::string wrong_key = std::string(R"({"tcid":")") + kLight + R"(","pack":")" +
                            enc("WrongKey12345678", on) + "\"}";
    dispatch("/jsonRequest/x", wrong_key);
    EXPECT_TRUE(all_rings().empty());
}

// Gradients of a colour light take colour and speed from their own positions.
TEST_F(CtrlTest, ColourGradientsTakeEachValueFromItsPosition) {
    struct Case {
        const char *opt, *p;
        bool temp;
        uint8_t time;
        Bytes flags;
    } cases[] = {
        {R"(["Speed","ColorGradient"])", "[3,5]", false, 3, {0x82, 0x01, 0x04, 0x05, 0x06}},
        {R"(["ColorGradient","Speed"])", "[5,3]", false, 3, {0x82, 0x01, 0x04, 0x05, 0x06}},
        {R"(["ColorTempGradient","Speed"])", "[2,4]", true, 4, {0x88, 0x10}},
        {R"(["Speed","ColorTempGradient"])", "[4,2]", true, 4, {0x88, 0x10}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opt);
        lumaset_link_reset();
        dispatch("/jsonRequest/x", request(kLight, cmd(kLight, c.opt, c.p)));
        auto q = ring(LU_SCENE_QUEUE);
        ASSERT_EQ(q.size(), 1u);
        kwoble_payload p = payload_of(q[0]);
        EXPECT_EQ(p.opcode, KWOBLE_OP_COLOR_MODE);
        EXPECT_EQ(p.value, c.time);
        EXPECT_EQ(data_bytes(p), c.flags);
        EXPECT_EQ(lumaset_only_status_delay(12), 6);
    }
}

// A shutter reports its percentage only when both travel limits are set; setting a limit
// reports the limits at once.
TEST_F(CtrlTest, ShutterPercentNeedsBothLimits) {
    const char *shutter = "a4c1380f0150";
    device(50, shutter, "50219");
    entry(shutter, "50219", 50);
    dispatch("/jsonRequest/x", request(shutter, cmd(shutter, R"(["CurPercent"])", "[40]")));
    EXPECT_TRUE(
        log.contains("[LUMASET]The roller shutter control is not equipped with a limit stop!"));
    EXPECT_TRUE(pubs.empty());

    const std::string topic = std::string("/jsonStatus/") + kHomeMac + "/" + shutter;
    dispatch("/jsonRequest/x", request(shutter, cmd(shutter, R"(["Limit"])", "[1]")));
    dispatch("/jsonRequest/x", request(shutter, cmd(shutter, R"(["Limit"])", "[2]")));
    auto limits = on(topic);
    ASSERT_EQ(limits.size(), 2u);
    EXPECT_EQ(print(cJSON_GetObjectItem(open(limits[1]).get(), "dat")), "[0,1,1]");
    pubs.clear();
    dispatch("/jsonRequest/x", request(shutter, cmd(shutter, R"(["CurPercent"])", "[40]")));
    auto st = on(topic);
    ASSERT_EQ(st.size(), 1u);
    auto body = open(st[0]);
    EXPECT_EQ(print(cJSON_GetObjectItem(body.get(), "cols")),
              R"(["CurPercent","UpLimit","LowLimit"])");
    EXPECT_EQ(print(cJSON_GetObjectItem(body.get(), "dat")), "[40,1,1]");
}

// The 100-ms flush of the cloud's reports ticks only while a report waits: started by the first
// one, it sends it from the tick thread and stops again.
TEST_F(CtrlTest, CloudReportFlushTicksOnlyWhileReportsWait) {
    ASSERT_EQ(tavo_timer_init(), 0);
    lumaset_ctrl_hooks_install();
    EXPECT_FALSE(lumaset_cloud_flush_ticking());
    const uint8_t light[17] = {'A', 'T',  '+',  'M', 'D', 'A', 'T',  'A', 12,
                               0,   0x01, 0x80, 0,   0,   0,   0xFF, 0xFF};
    lumaset_host_status_event_send(lumaset_rows_by_mac(kLight)[0], light, sizeof light, 0);
    EXPECT_TRUE(lumaset_cloud_flush_ticking() || lumaset_cloud_status_waiting() == 0);
    EXPECT_TRUE(testkit::eventually(
        [] { return lumaset_cloud_status_waiting() == 0 && !lumaset_cloud_flush_ticking(); }));
    tavo_timer_deinit();
}

// A light's report is converted by its plug-in, kept for the cloud and published under the home
// key; a switch panel's report becomes one message per switch.
TEST_F(CtrlTest, StatusReportsOfLightsAndSwitchPanels) {
    const uint8_t light[17] = {'A', 'T',  '+',  'M', 'D', 'A', 'T',  'A', 12,
                               0,   0x01, 0x80, 0,   0,   0,   0xFF, 0xFF};
    lumaset_host_status_event_send(lumaset_rows_by_mac(kLight)[0], light, sizeof light, 0);
    lumaset_cloud_status_flush();
    auto st = on(std::string("/jsonStatus/") + kHomeMac + "/" + kLight);
    ASSERT_EQ(st.size(), 1u);
    auto body = open(st[0]);
    ASSERT_TRUE(body);
    EXPECT_EQ(
        print(body.get()),
        R"({"t":"dat","cols":["Pow","Lum"],"dat":[1,100],"mid":"46745","mac":"a4c1380f0112","r":200})");
    // the envelope of every device status: from this host, under its own key
    tavo_cjson_ptr env(cJSON_Parse(st[0].text.c_str()));
    EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, 0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "cid")), kHostMac);
    EXPECT_EQ(cloud, std::vector<std::string>{kLight});
    EXPECT_NE(product_get_subdev_form_host(kLight)->data.data(), nullptr);
    EXPECT_STREQ(product_get_subdev_form_host(kLight)->data.data(),
                 R"({"opt":["Pow","Lum"],"p":[1,100],"t":"dat"})");

    const char *panel = "a4c1380f0160";
    device(60, panel, "47294");
    for (const char *g : {"a4c1380f016000", "a4c1380f016001", "a4c1380f016002"})
        entry(g, "47294", 60);
    pubs.clear();
    const uint8_t sw[13] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', 60, 0, 0x01, 0x05, 0x03};
    lumaset_host_status_event_send(lumaset_rows_by_mac(panel)[0], sw, sizeof sw, 0);
    ASSERT_EQ(pubs.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        char id[16];
        snprintf(id, sizeof id, "%s%02d", panel, k);
        EXPECT_EQ(pubs[k].topic, std::string("/jsonStatus/") + kHomeMac + "/" + id);
        auto b = open(pubs[k]);
        EXPECT_EQ(print(cJSON_GetObjectItem(b.get(), "cols")),
                  R"(["Sw1","Sw2","Sw3","num","currentIndex"])");
        EXPECT_EQ(print(cJSON_GetObjectItem(b.get(), "dat")),
                  "[1,0,1,3," + std::to_string(k + 1) + "]");
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(b.get(), "mac")), id);
    }
}

// Group control of the lights of a room: the group bytes, then the room's lights report the
// commanded state; a type that is neither curtains nor lights is refused.
TEST_F(CtrlTest, GroupControlBytesAndSyntheticStatuses) {
    struct Case {
        int pow, devtype, lum, ct;
        Bytes group;
        const char *dat;
    } cases[] = {
        {3, 8, 0, 6500, {0x80, 0, 0, 0, 0x00, 0xFF}, "[1,100,5000]"},
        {3, 8, 0, 2000, {0x80, 0, 0, 0, 0xFF, 0x00}, "[1,100,2700]"},
        {2, 8, 100, 0, {0x7F}, "[1,100]"},
        {2, 8, 50, 0, {0x3F}, "[1,50]"},
        {0, 8, 0, 0, {0x00}, "[0,0]"},
        {1, 8, 0, 0, {0x80}, "[1,100]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dat);
        lumaset_link_reset();
        pubs.clear();
        ASSERT_EQ(lumaset_device_all_ctrl(3, c.pow, c.devtype, c.lum, c.ct, 0), 0);
        auto q = ring(LU_SCENE_QUEUE);
        ASSERT_EQ(q.size(), 1u);
        kwoble_payload p = payload_of(q[0]);
        EXPECT_EQ(p.opcode, KWOBLE_OP_GROUP_CONTROL);
        EXPECT_EQ(p.room, 3);
        EXPECT_EQ(data_bytes(p), c.group);
        ASSERT_EQ(pubs.size(), 1u);
        EXPECT_EQ(print(cJSON_GetObjectItem(open(pubs[0]).get(), "dat")), c.dat);
    }
    lumaset_link_reset();
    pubs.clear();
    EXPECT_EQ(lumaset_device_all_ctrl(4, 1, 8, 0, 0, 0), 0);  // no light in room 4
    EXPECT_TRUE(pubs.empty());
    EXPECT_EQ(lumaset_device_all_ctrl(3, 1, 9, 0, 0, 0), -1);
    EXPECT_TRUE(log.contains("[LUMASET]lumaset_device_all_ctrl DevType is error: 9"));
}

// An instruction's count byte must lie between 1 and the bytes decoded.
TEST_F(CtrlTest, InstructionCountByteIsChecked) {
    const auto dev = lumaset_rows_by_mac(kLight)[0];
    struct Case {
        const char *bin;
        bool queued;
    } cases[] = {
        {"0380ff", true},  {"01", true},   {"00", false}, {"0480ff", false},
        {"0x80ff", false}, {"038", false}, {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bin);
        lumaset_link_reset();
        std::string in = std::string(R"({"atcmd":"AT+CTRL","bin":")") + c.bin + "\"}";
        lumaset_cmd_to_at(in.c_str(), dev);
        EXPECT_EQ(lumaset_queue_count(LU_QUEUE) > 0, c.queued);
    }
    // the other forms
    lumaset_link_reset();
    EXPECT_EQ(lumaset_cmd_to_at(R"({"roomid":4})", dev), 0);
    EXPECT_EQ(lumaset_cmd_to_at(R"({"roomid":4,"keyid":2})", dev), 0);
    EXPECT_EQ(lumaset_cmd_to_at(R"({"type":"delete","lusceneid":9})", dev), 0);
    EXPECT_EQ(
        lumaset_cmd_to_at(R"({"atcmd":"AT+SCENE","bin":"0280","lusceneid":255,"reqId":"r"})", dev),
        -1);
    auto retry = ring(LU_RETRY_QUEUE);
    ASSERT_EQ(retry.size(), 2u);
    EXPECT_EQ(payload_of(retry[0]).opcode, KWOBLE_OP_MODIFY_ROOM);
    EXPECT_EQ(retry[1].atcmd, std::string("AT+CTRL"));
    ASSERT_EQ(ring(LU_SCENE_QUEUE).size(), 1u);
    EXPECT_EQ(payload_of(ring(LU_SCENE_QUEUE)[0]).opcode, KWOBLE_OP_SCENE_REMOVE_DEVICE);
}

// Deleting a light records it, tells it to leave the mesh and removes its row.
TEST_F(CtrlTest, DeletionResetsTheDeviceAndRemovesItsRow) {
    dispatch("deletedev8app/x", event(std::string(R"({"mac":")") + kLight + "\"}"));
    EXPECT_TRUE(lumaset_rows_by_mac(kLight).empty());
    std::vector<host_delete_info_t> gone;
    ASSERT_EQ(
        lumaset_delete_sql_table_select(LU_DELETE_DB, LU_DELETE_TABLE, "DELETEADDR", 12, &gone), 1);
    EXPECT_STREQ(gone[0].mac, kLight);
    auto r = ring(LU_RETRY_QUEUE);
    EXPECT_EQ(r.size(), 10u);  // five resets, each sent twice
    EXPECT_EQ(Bytes(r[0].atdata, r[0].atdata + r[0].atlen), (Bytes{0x04, 0x02, 12, 0x90}));
    EXPECT_EQ(lumaset_device_applet_delete_handle(kLight), -1);
    EXPECT_TRUE(log.contains("[lumaset_device_applet_delete_handle]sublist do not have this mac!"));
}

// Pairing starts from the key, stops on the host's matching state; a reset key event empties the
// four databases.
TEST_F(CtrlTest, KeyAndHostEvents) {
    dispatch("/key", event(R"({"plaintext":{"cols":["key"],"dat":["matching"]}})"));
    ASSERT_FALSE(ring(LU_QUEUE).empty());
    EXPECT_EQ(ring(LU_QUEUE).back().atcmd, std::string("AT+PAIRSTART"));
    auto pair = on("/lumaset/pair");
    ASSERT_EQ(pair.size(), 1u);
    EXPECT_EQ(print(cJSON_GetObjectItem(open(pair[0]).get(), "plaintext")),
              R"({"opt":["pair"],"p":["fail"]})");
    dispatch("/host", event(R"({"plaintext":{"cols":["matching"],"dat":["success"]}})"));
    ASSERT_FALSE(ring(LU_QUEUE).empty());
    EXPECT_EQ(ring(LU_QUEUE).back().atcmd, std::string("AT+PAIRSTOP"));
    dispatch("/key", event(R"({"plaintext":{"cols":["led"],"dat":["reset"]}})"));
    EXPECT_TRUE(log.contains("[lumaset_key_handle]not a key event"));

    ASSERT_EQ(lumaset_rows_by_mac(kLight).size(), 1u);
    dispatch("/key", event(R"({"plaintext":{"cols":["key"],"dat":["reset"]}})"));
    // the store starts over empty, and every table takes writes again without a restart
    EXPECT_TRUE(lumaset_rows_by_mac(kLight).empty());
    host_lumaset_scene_devcie_info_t scene;
    scene.addr = 12;
    scene.keynum = 1;
    scene.addrkeynum = 121;
    scene.sceneid = 7;
    EXPECT_EQ(lumaset_scene_info_sql_table_insert(LU_SCENE_DB, LU_SCENE_TABLE, &scene), 1);
    host_limit_set_info_t lim{12, 1, 1};
    EXPECT_EQ(lumaset_limit_set_sql_table_insert(LU_LIMIT_DB, LU_LIMIT_TABLE, &lim), 1);
    host_delete_info_t gone{33, "aabbccddee33", "46745"};
    EXPECT_EQ(lumaset_delete_sql_table_insert(LU_DELETE_DB, LU_DELETE_TABLE, &gone), 1);
    lumaset_refresh_sublist();  // the full refresh from the device list
    EXPECT_EQ(lumaset_rows_by_mac(kLight).size(), 1u);
}

// The online event lists every gang of a device by the table's online flag.
TEST_F(CtrlTest, OnlineChangeListsEveryEntryOfEachRow) {
    device(20, "a4c1380f0120", "47294", 0);
    entry("a4c1380f012000", "47294", 20);
    entry("a4c1380f012001", "47294", 20);
    lumaset_online_change_check_send();
    auto ev = on("/online");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(
        print(cJSON_GetObjectItem(open(ev[0]).get(), "plaintext")),
        R"({"t":"connect","onlineSub":["a4c1380f0112"],"offlineSub":["a4c1380f012000","a4c1380f012001"]})");
}

// Rooms: a light is moved through its plug-in three times; a key panel's key id comes from its
// MAC; a new device gets its room at once and waits for its first query.
TEST_F(CtrlTest, RoomsAndNewDevices) {
    EXPECT_EQ(lumaset_room_set_handle(kLight, "46745", 5), 0);
    auto r = ring(LU_RETRY_QUEUE);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(payload_of(r[0]).room, 5);
    EXPECT_EQ(lumaset_room_set_handle(kLight, "46_745", 5), -1);
    EXPECT_TRUE(log.contains("[LUMASET]46_745 mid illegal"));
    EXPECT_EQ(lumaset_room_set_handle("a4c1380f0999", "46745", 5), -1);

    lumaset_link_reset();
    EXPECT_EQ(new_online_device_list(kLight), 0);
    ASSERT_EQ(ring(LU_RETRY_QUEUE).size(), 3u);
    EXPECT_EQ(payload_of(ring(LU_RETRY_QUEUE)[0]).room, 3);
    EXPECT_EQ(lumaset_new_device_list_take(), std::vector<std::string>{kLight});
}

// Switch panels follow a room's group power through the pending status list, one message per
// switch and per tick; the whole house turned on includes the key panels.
TEST_F(CtrlTest, SwitchPanelsFollowGroupPowerAndTheWholeHouse) {
    const char *panel = "a4c1380f0160", *keys = "a4c1380f0161";
    device(60, panel, "47294");
    for (const char *g : {"a4c1380f016000", "a4c1380f016001"}) entry(g, "47294", 60, 3);
    device(61, keys, "58854");
    entry("a4c1380f016100", "58854", 61, 5);
    auto published = [&](const char *id) {
        std::vector<std::string> dat;
        for (const auto &p : on(std::string("/jsonStatus/") + kHomeMac + "/" + id))
            dat.push_back(print(cJSON_GetObjectItem(open(p).get(), "dat")));
        return dat;
    };
    ASSERT_EQ(lumaset_device_all_ctrl(3, 1, 8, 0, 0, 0), 0);
    EXPECT_TRUE(published("a4c1380f016000").empty());  // waits in the pending list
    run(1);
    EXPECT_EQ(published("a4c1380f016000"), std::vector<std::string>{"[1,1,2,1]"});
    EXPECT_TRUE(published("a4c1380f016001").empty());
    run(1);
    EXPECT_EQ(published("a4c1380f016001"), std::vector<std::string>{"[1,1,2,2]"});
    EXPECT_TRUE(published("a4c1380f016100").empty());  // another room

    pubs.clear();
    lumaset_false_whole_device_query(0);
    run(5);
    EXPECT_EQ(published("a4c1380f016100"), std::vector<std::string>{"[0,1,1]"});
    EXPECT_EQ(published("a4c1380f016000"), std::vector<std::string>{"[0,0,2,1]"});
}

namespace {
std::atomic<bool> g_loop_held{false};
std::atomic<int> g_loop_handled{0};
int held_handler(uint32_t, void *) {
    while (g_loop_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++g_loop_handled;
    return 0;
}
}  // namespace

// A babbling module: hundreds of reports from three lights while the event loop is busy make
// at most one cloud report per light waiting, and the loop keeps room for other modules' events.
TEST_F(CtrlTest, BabblingLightsAreCoalescedAndLeaveTheEventLoopRoom) {
    const char *macs[] = {kLight, "a4c1380f0113", "a4c1380f0114"};
    for (int a : {13, 14}) {
        device(a, macs[a - 12], "46745");
        entry(macs[a - 12], "46745", a, 3);
    }
    std::vector<std::string> posted;
    lumaset_host_hooks hooks;
    hooks.cloud_status = [&](const std::string &mac) {
        posted.push_back(mac);
        return tavo_event_loop_send(4100, nullptr);
    };
    lumaset_host_hooks_set(hooks);
    g_loop_held = true;
    g_loop_handled = 0;
    ASSERT_EQ(tavo_event_loop_init(held_handler), 0);
    int capacity = 0;
    ASSERT_GT(tavo_event_loop_room(&capacity), 0);
    uint8_t f[17] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', 0, 0, 0x01, 0x80, 0, 0, 0, 0xFF, 0xFF};
    for (int i = 0; i < 3 * capacity; ++i) {
        const auto row = lumaset_rows_by_mac(macs[i % 3])[0];
        f[8] = uint8_t(row.addr);
        lumaset_host_status_event_send(row, f, sizeof f, 0);
        if (i % 3 == 2) lumaset_cloud_status_flush();  // the 100-ms flush, far slower in truth
    }
    EXPECT_LE(lumaset_cloud_status_waiting(), 3u);
    EXPECT_LE(posted.size(), size_t(capacity / 2 + 2));
    // another module's events still fit
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tavo_event_loop_send(4200, nullptr), 0) << i;
    g_loop_held = false;
    EXPECT_TRUE(testkit::eventually([&] { return g_loop_handled >= int(posted.size()) + 10; },
                                    std::chrono::seconds(30)));
    // once the loop has room the waiting lights go out, each once
    for (int i = 0; i < 10; ++i) lumaset_cloud_status_flush();
    EXPECT_EQ(lumaset_cloud_status_waiting(), 0u);
    tavo_event_loop_deinit();
}

// The body sensor's hold time: a report of presence (byte 16 = 0) holds it 30 minutes, counted
// down by the minute report; at its end the sensor is reported clear once. Byte 16 = 1 ends it.
TEST_F(CtrlTest, BodySensorHoldTime) {
    device(40, "a4c1380f0140", "38664");
    auto hold = [] { return lumaset_rows_by_addr(40)[0].rowid; };
    const uint8_t present[17] = {'A', 'T', '+', 'M', 'D', 'A', 'T',  'A', 1,
                                 0,   0,   0,   0,   40,  0,   0x10, 0};
    lumaset_uart_data_check(present, sizeof present);
    EXPECT_EQ(hold(), 30);
    for (int m = 0; m < 30; ++m) body_sensor_long_time_send();
    EXPECT_EQ(hold(), 0);
    body_sensor_long_time_send();  // the hold is over: reported clear, then idle
    EXPECT_EQ(hold(), -1);
    body_sensor_long_time_send();
    EXPECT_EQ(hold(), -1);
    lumaset_uart_data_check(present, sizeof present);
    uint8_t gone[17];
    memcpy(gone, present, sizeof gone);
    gone[16] = 1;
    lumaset_uart_data_check(gone, sizeof gone);
    EXPECT_EQ(hold(), -1);
}

// Curtain group control of a room: the curtain scene for the percentage, the position frame to
// each other make's curtain of the room but the "37665", and their statuses where both limits
// are set; a percentage above 100 is refused.
TEST_F(CtrlTest, CurtainGroupControl) {
    device(50, "a4c1380f0150", "50219");
    entry("a4c1380f0150", "50219", 50, 3);
    device(51, "a4c1380f0151", "37665");
    entry("a4c1380f0151", "37665", 51, 3);
    device(52, "a4c1380f0152", "50219");
    entry("a4c1380f0152", "50219", 52, 4);
    host_limit_set_info_t lim{50, 1, 1};
    ASSERT_EQ(lumaset_limit_set_sql_table_insert(LU_LIMIT_DB, LU_LIMIT_TABLE, &lim), 1);
    ASSERT_EQ(lumaset_device_all_ctrl(3, 0, 7, 0, 0, 40), 0);
    auto q = ring(LU_QUEUE);
    ASSERT_EQ(q.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        kwoble_payload p = payload_of(q[size_t(i)]);
        EXPECT_EQ(p.opcode, KWOBLE_OP_SCENE_CONTROL);
        EXPECT_EQ(p.scene, 0x700u + 40);
    }
    for (int i = 3; i < 5; ++i) {
        EXPECT_STREQ(q[size_t(i)].atcmd, "AT+CTRL");
        EXPECT_EQ(Bytes(q[size_t(i)].atdata, q[size_t(i)].atdata + q[size_t(i)].atlen),
                  (Bytes{0x08, 0x02, 50, 0x00, 40, 0x00, 0x00, 0x00, 0x00}));
    }
    auto st = on(std::string("/jsonStatus/") + kHomeMac + "/a4c1380f0150");
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(print(cJSON_GetObjectItem(open(st[0]).get(), "dat")), "[40,1,1]");
    EXPECT_TRUE(on(std::string("/jsonStatus/") + kHomeMac + "/a4c1380f0152").empty());
    EXPECT_EQ(lumaset_device_all_ctrl(3, 0, 7, 0, 0, 101), -1);
}

// The incremental refresh adds the list's new devices and moves a known one to its new address;
// a table it cannot write is created again and fully refreshed two seconds later.
TEST_F(CtrlTest, IncrementalRefreshAndItsRebuild) {
    entry("a4c1380f0130", "46745", 30, 3);
    lumaset_single_refresh_sublist();
    ASSERT_EQ(lumaset_rows_by_mac("a4c1380f0130").size(), 1u);
    EXPECT_EQ(lumaset_rows_by_mac("a4c1380f0130")[0].addr, 30);
    product_devlist_reset();
    entry(kLight, "46745", 41, 3);
    lumaset_single_refresh_sublist();
    ASSERT_EQ(lumaset_rows_by_mac(kLight).size(), 1u);
    EXPECT_EQ(lumaset_rows_by_mac(kLight)[0].addr, 41);

    // the table file spoiled
    testkit::write_file(sb.path(LU_INFO_DB), "not a database");
    lumaset_tm_1s_edit([](tm_1s_t &t) { t.Sublist_Refresh_Time = 0; });
    lumaset_single_refresh_sublist();
    EXPECT_EQ(lumaset_tm_1s_get().Sublist_Refresh_Time, 0x4002);
    lumaset_refresh_sublist();  // the full refresh that follows
    EXPECT_EQ(lumaset_rows_by_mac(kLight).size(), 1u);
}
