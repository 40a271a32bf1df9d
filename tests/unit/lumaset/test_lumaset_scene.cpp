#include "lumaset_ctrl_fixture.h"

using namespace lutest;

namespace {

constexpr const char *kPanel = "a4c1380f0012";
constexpr const char *kLight = "a4c1380f0020";

class SceneTest : public Ctrl {
  protected:
    void SetUp() override {
        Ctrl::SetUp();
        device(12, kPanel, "47294");
        entry(kPanel, "47294", 12);
        device(32, kLight, "46745");
        entry(kLight, "46745", 32);
    }
    std::string bind(int scene, int keyid, const char *type = "bind", const char *mac = kPanel) {
        return event(R"({"subSceneID":)" + std::to_string(scene) + R"(,"subMac":")" + mac +
                     R"(","keyid":)" + std::to_string(keyid) + R"(,"type":")" + type +
                     R"(","reqId":"q1"})");
    }
    static std::vector<host_lumaset_scene_devcie_info_t> bindings() {
        std::vector<host_lumaset_scene_devcie_info_t> rows;
        lumaset_scene_info_sql_table_select(LU_SCENE_DB, LU_SCENE_TABLE, nullptr, 0, &rows);
        return rows;
    }
    std::string scene_delete(int scene, const std::vector<std::string> &macs) {
        std::string list;
        for (const auto &m : macs) list += (list.empty() ? "\"" : ",\"") + m + "\"";
        return event(R"({"subSceneID":)" + std::to_string(scene) +
                     R"(,"type":"delete","subMac":[)" + list + "]}");
    }
    std::string scene_set(int scene, const std::string &cmd) {
        tavo_cjson_ptr j(cJSON_CreateObject());
        cJSON_AddNumberToObject(j.get(), "subSceneID", scene);
        cJSON_AddStringToObject(j.get(), "cmd", cmd.c_str());
        cJSON_AddStringToObject(j.get(), "reqId", "r7");
        return event(print(j.get()));
    }
};

}  // namespace

// Key 1 of the panel at address 12 is stored under 120 with key number 0 and sent as key 0;
// binding it to another scene updates that row; key ids 0 and 11 are refused.
TEST_F(SceneTest, KeyBindingStoresAddressTimesTenPlusKey) {
    dispatch("scene/bind/x", bind(40, 1));
    auto rows = bindings();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].addrkeynum, 120u);
    EXPECT_EQ(rows[0].keynum, 0);
    EXPECT_EQ(rows[0].sceneid, 40u);
    EXPECT_STREQ(rows[0].mid, "47294");
    auto q = ring(LU_SCENE_BIND_QUEUE);
    ASSERT_EQ(q.size(), 1u);
    kwoble_payload p = payload_of(q[0]);
    EXPECT_EQ(p.opcode, KWOBLE_OP_SCENE_BIND_PANEL);
    EXPECT_EQ(p.key, 0);
    EXPECT_EQ(p.scene, 40u);
    EXPECT_STREQ(q[0].scene_reqId, "q1");

    dispatch("scene/bind/x", bind(41, 1));
    rows = bindings();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sceneid, 41u);

    lumaset_link_reset();
    for (int k : {0, 11}) dispatch("scene/bind/x", bind(42, k));
    EXPECT_EQ(bindings().size(), 1u);
    EXPECT_EQ(lumaset_queue_count(LU_SCENE_BIND_QUEUE), 0);
    EXPECT_EQ(log.count("outside 1..10: refused"), 2);

    // unbinding leaves the table as it is
    dispatch("scene/unbind/x", bind(41, 1, "unbind"));
    auto u = ring(LU_SCENE_BIND_QUEUE);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(payload_of(u[0]).opcode, KWOBLE_OP_SCENE_UNBIND_PANEL);
    EXPECT_EQ(bindings().size(), 1u);
    dispatch("scene/bind/x", bind(43, 2, "bind", "a4c1380f0999"));
    EXPECT_TRUE(log.contains("[lumaset_scene_bind_handle]sublist do not have this mac!"));
}

// A device's state for a scene goes to the scene ring with its request id; without a MAC only
// the end of a large scene (255) does something.
TEST_F(SceneTest, SceneSetAndTheLargeSceneMarker) {
    dispatch("scene/set/x", scene_set(9, std::string(R"({"sub":")") + kLight +
                                             R"(","opt":["Pow"],"p":[1]})"));
    auto q = ring(LU_SCENE_QUEUE);
    ASSERT_EQ(q.size(), 1u);
    kwoble_payload p = payload_of(q[0]);
    EXPECT_EQ(p.opcode, KWOBLE_OP_SCENE_BIND_DEVICE);
    EXPECT_EQ(p.scene, 9u);
    EXPECT_EQ(p.addr, 32);
    EXPECT_EQ(data_bytes(p), (Bytes{0x80, 0, 0, 0, 0xFF, 0xFF}));
    EXPECT_STREQ(q[0].scene_reqId, "r7");

    lumaset_link_reset();
    dispatch("scene/set/x", scene_set(7, R"({"opt":["Pow"],"p":[1]})"));
    EXPECT_EQ(lumaset_queue_count(LU_RETRY_QUEUE), 0);
    dispatch("scene/set/x", scene_set(255, R"({"opt":["Pow"],"p":[1]})"));
    auto r = ring(LU_RETRY_QUEUE);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Bytes(r[0].atdata, r[0].atdata + r[0].atlen), Bytes{0xFF});
}

// A scene deletion removes each known device at once and keeps its item pending until the scene
// is set again for it; the networked scene command gets every listed device-list entry.
TEST_F(SceneTest, SceneDeletionAndItsPendingItems) {
    dispatch("scene/set/x", scene_delete(9, {kLight, "a4c1380f0999"}));
    auto q = ring(LU_SCENE_QUEUE);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(payload_of(q[0]).opcode, KWOBLE_OP_SCENE_REMOVE_DEVICE);
    EXPECT_EQ(payload_of(q[0]).addr, 32);
    EXPECT_EQ(lumaset_scene_delete_pending(9), 2);
    EXPECT_EQ(removed, std::vector<std::string>{std::string(kLight) + ":9"});
    EXPECT_FALSE(log.contains("subSceneID or cmd error!"));  // the set handler kept quiet

    dispatch("scene/set/x", scene_set(9, std::string(R"({"sub":")") + kLight +
                                             R"(","opt":["Pow"],"p":[0]})"));
    EXPECT_TRUE(log.contains("[LUMASET]delete delete_scene_mac:a4c1380f0020,num[1]"));
    EXPECT_EQ(lumaset_scene_delete_pending(9), 1);

    // the end of a large scene sends what is still pending and clears every entry
    lumaset_link_reset();
    dispatch("scene/set/x", scene_set(255, R"({"opt":["Pow"],"p":[1]})"));
    EXPECT_EQ(lumaset_scene_delete_pending(9), 0);
}

// A MAC that does not fit an item, or a full pending table, refuses the deletion.
TEST_F(SceneTest, DeletionRefusals) {
    dispatch("scene/set/x", scene_delete(9, {"a4c1380f00200001x"}));
    EXPECT_EQ(lumaset_scene_delete_pending(9), 0);
    EXPECT_EQ(lumaset_queue_count(LU_SCENE_QUEUE), 0);
    EXPECT_TRUE(log.contains("scene 9 deletion refused: a MAC is not a text"));

    for (int s = 1; s <= LU_SCENE_DELETE_ENTRIES; ++s)
        dispatch("scene/set/x", scene_delete(s, {"a4c1380f0999"}));
    lumaset_link_reset();
    dispatch("scene/set/x", scene_delete(100, {kLight}));
    EXPECT_TRUE(log.contains("scene 100 deletion refused: all 20 pending-deletion entries are taken"));
    EXPECT_EQ(lumaset_queue_count(LU_SCENE_QUEUE), 0);
    // a scene that has its entry already is still served
    dispatch("scene/set/x", scene_delete(3, {kLight}));
    EXPECT_EQ(lumaset_queue_count(LU_SCENE_QUEUE), 1);
}

// Removal by binding: ordinary panels unbind the key, the rest is removed from address 0 thrice.
TEST_F(SceneTest, RemovalByBinding) {
    dispatch("scene/bind/x", bind(40, 3));
    lumaset_link_reset();
    dispatch("scene/deleteb/x",
             event(R"({"subSceneID":40,"mac":"a4c1380f0012","type":"deleteb","reqId":"q9"})"));
    auto b = ring(LU_SCENE_BIND_QUEUE);
    ASSERT_EQ(b.size(), 1u);
    kwoble_payload p = payload_of(b[0]);
    EXPECT_EQ(p.opcode, KWOBLE_OP_SCENE_UNBIND_PANEL);
    EXPECT_EQ(p.key, 2);
    auto s = ring(LU_SCENE_QUEUE);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(payload_of(s[0]).opcode, KWOBLE_OP_SCENE_REMOVE_DEVICE);
    EXPECT_EQ(payload_of(s[0]).addr, 0);
    EXPECT_EQ(bindings().size(), 1u);
}

// Firing a scene: three copies on the mesh and the panel-scene event.
TEST_F(SceneTest, FiringAScene) {
    dispatch("scene/broadcast", event(R"({"subSceneID":515})"));
    auto q = ring(LU_QUEUE);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(payload_of(q[0]).opcode, KWOBLE_OP_SCENE_CONTROL);
    EXPECT_EQ(payload_of(q[0]).scene, 515u);
    EXPECT_EQ(send_scene_id_compare(515), 1);
    EXPECT_EQ(lumaset_panel_scene_get(), 515u);
    auto ev = on("/linkpad2/scenebroadcast");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(print(cJSON_GetObjectItem(open(ev[0]).get(), "plaintext")), R"({"linksceneid":515})");
}

// The release is published only when both locks are down and it was not published already.
TEST_F(SceneTest, SceneLockRelease) {
    dispatch("/parameter", event(R"({"plaintext":{"cols":["scenelock"],"dat":[1]}})"));
    dispatch("/scene/lock2", event("0"));
    EXPECT_TRUE(on("/parameter").empty());
    EXPECT_EQ(lumaset_scene_lock_get(1), 1);
    // the retry ring drains
    ASSERT_EQ(at_bigscene_msg_add_queue(255), 0);
    run(5);
    auto rel = on("/parameter");
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(print(cJSON_GetObjectItem(open(rel[0]).get(), "plaintext")),
              R"({"cols":["scenelock"],"dat":[0]})");
    ASSERT_EQ(at_bigscene_msg_add_queue(255), 0);
    run(5);
    EXPECT_EQ(on("/parameter").size(), 1u);
    // the marker raised the large-scene lock once per send
    EXPECT_EQ(on("/scene/lock3").size(), 2u);
}

// Results name the device and carry the request id; a cube's bind report has none.
TEST_F(SceneTest, ResultEvents) {
    lumaset_scene_result_send(LU_SCENE_BIND, "q5", 200, 12);
    lumaset_scene_result_send(LU_SCENE_SET, "q6", 500, 32);
    lumaset_scene_result_send(LU_SCENE_BIND, "", 300, 12);
    auto b = on("scene/bind/resp");
    ASSERT_EQ(b.size(), 2u);
    auto doc = open(b[0]);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc.get(), "sub")), kPanel);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc.get(), "mid")), "47294");
    EXPECT_EQ(print(cJSON_GetObjectItem(doc.get(), "plaintext")), R"({"reqId":"q5","r":200})");
    EXPECT_EQ(print(cJSON_GetObjectItem(open(b[1]).get(), "plaintext")), R"({"r":300})");
    auto s = on("scene/resp");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(print(cJSON_GetObjectItem(open(s[0]).get(), "plaintext")), R"({"reqId":"q6","r":500})");
}
