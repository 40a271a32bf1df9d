/*
 * Exercises the host's sub-device list. Records are shared pointers packed into subList[0..devCnt)
 * and looked up by MAC. A re-add updates the stored record in place, and a removal moves another
 * record into the freed slot. The list also keeps per-type counters, the app record at the end,
 * and the 999-record limit with its eviction rule. Further tests cover short-id allocation, type
 * selectors and names, types read from mid_config.json, child records with event queues, bounded
 * linking lists for bus devices, paged JSON arrays, room lookups and the Gnet key. SetUp resets
 * the list before each test, and the last test runs writers and readers concurrently, then checks
 * the same invariants under the list lock.
 */
#include "device/tavo_devlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "testkit/testkit.h"

namespace {

// Builds registration fields for a test record. strncpy copies at most size-1 bytes, so text
// longer than a field is cut instead of overrunning it.
tavo_subdev_fields dev(const std::string &mac, dev_type_t type = DEV_TYPE_UDP,
                       const std::string &mid = "") {
    tavo_subdev_fields f;
    strncpy(f.mac, mac.c_str(), sizeof f.mac - 1);
    strncpy(f.mid, mid.c_str(), sizeof f.mid - 1);
    f.dev_type = type;
    return f;
}

tavo_subdev_ptr add(const tavo_subdev_fields &f) {
    return product_add_subdev_to_host(&f);
}
// The parent must already be in the host list; ChildrenAndTheirEventQueues shows an unlisted
// parent being refused.
tavo_subdev_ptr add_child(const tavo_subdev_list *parent, const tavo_subdev_fields &f) {
    return product_add_subsubdev_to_host(parent, &f);
}
int list_add(tavo_subdev_info_list *list, const tavo_subdev_info &e) {
    return product_subdev_info_list_add(list, &e);
}

// Returns MACs in the order product_devlist_snapshot gives them, which the tests below compare as
// slot order.
std::vector<std::string> list_macs() {
    std::vector<std::string> out;
    for (const auto &r : product_devlist_snapshot()) out.emplace_back(r->mac);
    return out;
}

// Every slot below devCnt holds a record, every slot above is empty.
void expect_dense() {
    // Holds the list lock for the whole scan so no writer changes devCnt or a slot midway. A
    // failed ASSERT returns from this helper only.
    auto lk = product_devlist_lock();
    auto *h = product_get_host_list();
    for (uint32_t i = 0; i < TAVO_SUBDEV_MAX; ++i)
        ASSERT_EQ(h->subList[i] != nullptr, i < h->devCnt) << "slot " << i;
}

// Takes ownership of j and deletes it in every case; a failed print yields an empty string.
std::string print(cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    cJSON_Delete(j);
    return out;
}

class DevlistTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        // Clears the shared list so that records from one test never reach the next.
        product_devlist_reset();
    }
    testkit::LogCapture log;
};

TEST_F(DevlistTest, ShortMacFindsSuffixedRecordButNotTheReverse) {
    ASSERT_TRUE(add(dev("AABBCCDDEEFF01", DEV_TYPE_LUMASET)));
    ASSERT_TRUE(add(dev("112233445566")));

    // A 12-character query matches a stored MAC that starts with it and carries a suffix, here
    // '01'.
    auto r = product_get_subdev_form_host("AABBCCDDEEFF");
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->mac, "AABBCCDDEEFF01");

    // The reverse does not match: a longer query finds no shorter stored MAC, and neither does a
    // 10-character prefix.
    EXPECT_FALSE(product_get_subdev_form_host("11223344556601"));
    EXPECT_TRUE(log.contains("'11223344556601' does not exist in the list!"));
    EXPECT_FALSE(product_get_subdev_form_host("AABBCCDDEE"));

    // An exact record wins over a suffixed one stored before it.
    ASSERT_TRUE(add(dev("AABBCCDDEEFF")));
    EXPECT_STREQ(product_get_subdev_form_host("AABBCCDDEEFF")->mac, "AABBCCDDEEFF");

    EXPECT_FALSE(product_get_subdev_form_host(nullptr));
    EXPECT_TRUE(log.contains("mac is NULL!"));
}

TEST_F(DevlistTest, AppRecordStaysLastThroughAddsAndRemovals) {
    // The app record is added second, yet it ends up last, with later records placed before it.
    add(dev("A00000000001"));
    add(dev(TAVO_APP_MAC, DEV_TYPE_MINIPRO));
    add(dev("B00000000002"));
    add(dev("C00000000003"));
    EXPECT_EQ(list_macs(), (std::vector<std::string>{"A00000000001", "B00000000002", "C00000000003",
                                                     "miniApp"}));
    EXPECT_TRUE(log.contains("the last device mac is miniApp in the subdev list"));
    // minipro is set once the app record has been added.
    EXPECT_EQ(product_get_host_list()->minipro, 1);

    // Removing the first record: the record before the app fills the hole.
    ASSERT_EQ(product_delete_subdev_form_host("A00000000001"), 0);
    // Trace: [A,B,C,app] loses A, C moves into slot 0 and the app moves down to slot 2, giving
    // [C,B,app].
    EXPECT_EQ(list_macs(), (std::vector<std::string>{"C00000000003", "B00000000002", "miniApp"}));
    ASSERT_EQ(product_delete_subdev_form_host("B00000000002"), 0);
    EXPECT_EQ(list_macs(), (std::vector<std::string>{"C00000000003", "miniApp"}));
    // A new record goes in before the app record.
    add(dev("D00000000004"));
    EXPECT_EQ(list_macs(), (std::vector<std::string>{"C00000000003", "D00000000004", "miniApp"}));

    // The app gone, minipro stays 1 and new records simply append.
    ASSERT_EQ(product_delete_subdev_form_host(TAVO_APP_MAC), 0);
    EXPECT_EQ(product_get_host_list()->minipro, 1);
    add(dev("E00000000005"));
    EXPECT_EQ(list_macs(),
              (std::vector<std::string>{"C00000000003", "D00000000004", "E00000000005"}));
    expect_dense();
}

TEST_F(DevlistTest, RemovalMovesLastRecordIntoFreedSlot) {
    for (auto m : {"A00000000001", "B00000000002", "C00000000003"}) add(dev(m));
    auto held = product_get_subdev_form_host("A00000000001");

    ASSERT_EQ(product_delete_subdev_form_host("A00000000001"), 0);
    // Slot 0, freed by A, receives C, the last record, so [A,B,C] becomes [C,B].
    EXPECT_EQ(list_macs(), (std::vector<std::string>{"C00000000003", "B00000000002"}));
    EXPECT_EQ(product_get_host_list()->devCnt, 2u);
    expect_dense();
    // A holder keeps a removed record alive and intact.
    EXPECT_STREQ(held->mac, "A00000000001");
    // a device that never reported holds no status storage
    EXPECT_TRUE(held->data.empty());

    // A second removal of the same MAC returns -1, and so does a null MAC.
    EXPECT_EQ(product_delete_subdev_form_host("A00000000001"), -1);
    EXPECT_EQ(product_delete_subdev_form_host(nullptr), -1);
    // Removal needs the exact MAC.
    add(dev("D0000000000401"));
    EXPECT_EQ(product_delete_subdev_form_host("D00000000004"), -1);
}

TEST_F(DevlistTest, CountersFollowTypes) {
    struct {
        dev_type_t type;
        // Points to the counter this type should move; the loop reads it through h->*counter.
        uint32_t tavo_host_info_t::*counter;
        bool local;
    } cases[] = {
        {DEV_TYPE_CAN, &tavo_host_info_t::canCnt, true},
        {DEV_TYPE_485, &tavo_host_info_t::d485Cnt, true},
        {DEV_TYPE_MJGATEWAY, &tavo_host_info_t::d485Cnt, true},
        {DEV_TYPE_LUMASET, &tavo_host_info_t::lumasetCnt, false},
        {DEV_TYPE_CENTCTRL, &tavo_host_info_t::centctrlCnt, false},
    };
    auto *h = product_get_host_list();
    for (const auto &c : cases) {
        SCOPED_TRACE(product_get_subdev_type_str(c.type));
        // Each case measures the change from the current counts; localCnt grows for CAN, 485 and
        // MJGATEWAY records, and MJGATEWAY shares d485Cnt with 485.
        uint32_t before = h->*c.counter, local = h->localCnt;
        add(dev("0000000000AA", c.type));
        EXPECT_EQ(h->*c.counter, before + 1);
        EXPECT_EQ(h->localCnt, local + (c.local ? 1 : 0));
        ASSERT_EQ(product_delete_subdev_form_host("0000000000AA"), 0);
        EXPECT_EQ(h->*c.counter, before);
        EXPECT_EQ(h->localCnt, local + (c.local ? 1 : 0));  // never lowered
    }
    EXPECT_EQ(h->devCnt, 0u);
}

TEST_F(DevlistTest, ListTakes999RecordsAtMost) {
    for (int i = 0; i < TAVO_SUBDEV_ADD_LIMIT; ++i) {
        char mac[17];
        // %012d gives distinct twelve-digit MACs, 000000000000 up to 000000000998.
        snprintf(mac, sizeof mac, "%012d", i);
        ASSERT_TRUE(add(dev(mac))) << i;
    }
    // The next distinct MAC is refused and the count stays at 999.
    EXPECT_FALSE(add(dev("FFFFFFFFFFFF")));
    EXPECT_TRUE(log.contains("the devices number is 999,the devices list is full,add failed"));
    EXPECT_EQ(product_get_host_list()->devCnt, 999u);
    // A known record can still be updated.
    auto upd = dev("000000000005");
    strcpy(upd.name, "lamp");
    // Re-adding a stored MAC needs no free slot, and the name set here is copied into the record.
    auto r = product_add_subdev_to_host(&upd);
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->name, "lamp");
    expect_dense();
}

// A full list makes room for a new record by dropping the appliance record whose binding has
// been pending longest (by age, not by slot). Completed records, the app's, bus and lighting
// records and a record with a device behind it stay; with no candidate left the list refuses.
TEST_F(DevlistTest, FullListDropsTheOldestPendingBindingOnly) {
    auto pending = [](const char *mac, dev_type_t type = DEV_TYPE_UDP) {
        auto f = dev(mac, type);
        f.bind_pending = true;
        return f;
    };
    // The mutable counter makes each call yield the next MAC, starting with F00000000000.
    auto filler = [n = 0]() mutable {
        char mac[17];
        snprintf(mac, sizeof mac, "F%011d", n++);
        return dev(mac);
    };
    ASSERT_TRUE(add(filler()));  // slot 0, removed below
    // A is the older pending record; B is added only after the fillers.
    ASSERT_TRUE(add(pending("A00000000001")));
    const std::vector<std::string> kept_pending = {TAVO_APP_MAC, "C00000000001", "D00000000001",
                                                   "L00000000001", "P00000000001"};
    ASSERT_TRUE(add(pending(TAVO_APP_MAC, DEV_TYPE_MINIPRO)));
    ASSERT_TRUE(add(pending("C00000000001", DEV_TYPE_CAN)));
    ASSERT_TRUE(add(pending("D00000000001", DEV_TYPE_485)));
    ASSERT_TRUE(add(pending("L00000000001", DEV_TYPE_LUMASET)));
    // P gets a child just below, so it counts as having a device behind it.
    auto parent = add(pending("P00000000001"));
    ASSERT_TRUE(add_child(parent.get(), dev("S1", DEV_TYPE_NONE, "m")));
    while (product_get_host_list()->devCnt < TAVO_SUBDEV_ADD_LIMIT - 1) ASSERT_TRUE(add(filler()));
    ASSERT_TRUE(add(pending("B00000000002")));  // the younger one
    // The freed first slot goes to the younger pending record (the app's stays last).
    ASSERT_EQ(product_delete_subdev_form_host("F00000000000"), 0);
    // B now sits in slot 0, before A in slot 1, so dropping A first below shows that the choice
    // goes by age.
    ASSERT_EQ(list_macs().front(), "B00000000002");
    // Refills the list to exactly 999 records.
    ASSERT_TRUE(add(filler()));
    ASSERT_EQ(product_get_host_list()->devCnt, uint32_t(TAVO_SUBDEV_ADD_LIMIT));

    // N1 takes the room freed by dropping A, the oldest pending record.
    ASSERT_TRUE(add(dev("N00000000001")));
    EXPECT_FALSE(product_get_subdev_form_host("A00000000001"));
    EXPECT_TRUE(log.contains(
        "the devices list is full: 'A00000000001' never completed its binding, removed for "
        "'N00000000001'"));
    // N2 drops B, the only remaining pending record that may be dropped.
    ASSERT_TRUE(add(dev("N00000000002")));
    EXPECT_FALSE(product_get_subdev_form_host("B00000000002"));

    // No candidate is left, so this add fails like an ordinary full list.
    EXPECT_FALSE(add(dev("N00000000003")));
    EXPECT_TRUE(log.contains("the devices number is 999,the devices list is full,add failed"));
    for (const auto &mac : kept_pending)
        EXPECT_TRUE(product_get_subdev_form_host(mac.c_str())) << mac;
    EXPECT_EQ(product_get_host_list()->devCnt, uint32_t(TAVO_SUBDEV_ADD_LIMIT));
    EXPECT_EQ(list_macs().back(), TAVO_APP_MAC);
    // canCnt still counts C00000000001, since the bus record was kept.
    EXPECT_EQ(product_get_host_list()->canCnt, 1u);
    expect_dense();
}

TEST_F(DevlistTest, ReAddingUpdatesStoredRecordByKind) {
    // First registration: mid 60001, hid 'old', room 3 and hb_ticks 77.
    auto first = dev("A00000000001", DEV_TYPE_UDP, "60001");
    strcpy(first.hid, "old");
    first.roomId = 3;
    first.hb_ticks = 77;
    auto stored = product_add_subdev_to_host(&first);
    ASSERT_TRUE(stored);

    // Without a name only hid and scene change.
    auto partial = dev("A00000000001", DEV_TYPE_UDP, "99999");
    strcpy(partial.hid, "new");
    partial.scene = 1;
    partial.roomId = 9;
    // Re-adding returns the stored record itself, not a new one.
    EXPECT_EQ(product_add_subdev_to_host(&partial), stored);
    EXPECT_TRUE(log.contains("'A00000000001' dev is already exists in subList!"));
    EXPECT_STREQ(stored->hid, "new");
    EXPECT_EQ(stored->scene, 1);
    // roomId and mid keep their registered values because this update carried no name.
    EXPECT_EQ(stored->roomId, 3u);
    EXPECT_STREQ(stored->mid, "60001");

    // A full registration copies the registration fields; a zero hb_ticks keeps the stored one.
    auto full = dev("A00000000001", DEV_TYPE_UDP, "60002");
    strcpy(full.name, "fan coil");
    strcpy(full.key, "0123456789abcdef");
    full.roomId = 9;
    full.f_register = SERVER_REGISTERED;
    auto ext = std::make_shared<std::string>(R"({"ir":5})");
    full.devExt = ext;
    EXPECT_EQ(product_add_subdev_to_host(&full), stored);
    EXPECT_STREQ(stored->mid, "60002");
    EXPECT_STREQ(stored->key, "0123456789abcdef");
    EXPECT_EQ(stored->roomId, 9u);
    EXPECT_EQ(stored->hb_ticks, 77u);
    EXPECT_EQ(stored->f_register, SERVER_REGISTERED);
    // devExt is a shared pointer, and the record now holds the same object as ext.
    EXPECT_EQ(stored->devExt, ext);

    // A bus device without a name gets the bus firmware id.
    add(dev("C00000000001", DEV_TYPE_CAN));
    auto bus = add(dev("C00000000001", DEV_TYPE_CAN));
    EXPECT_STREQ(bus->hid, "480215093316+QXR20K7V1.109.img");
    // The second CAN add was an update, so only A and C are counted.
    EXPECT_EQ(product_get_host_list()->devCnt, 2u);
}

TEST_F(DevlistTest, RefusesMacsThatDoNotFitAndTheHostItself) {
    testkit::Sandbox sb;
    // The host's own MAC becomes a value that sub-device records may not use.
    product_set_mac_str("HOMEMAC00001");
    ASSERT_STREQ(product_get_mac_str(), "HOMEMAC00001");
    EXPECT_FALSE(add(dev("HOMEMAC00001")));
    EXPECT_TRUE(log.contains("'HOMEMAC00001' is host,so it doesn't need to add to subdev!"));

    // An empty MAC is refused as well, but it does not produce the 'does not fit' line counted
    // below.
    EXPECT_FALSE(add(dev("")));
    auto longmac = dev("x");
    memset(longmac.mac, 'A', sizeof longmac.mac);  // no terminator inside the field
    // A MAC filling its whole field has no terminator, and it is refused rather than read past.
    EXPECT_FALSE(product_add_subdev_to_host(&longmac));
    auto longmid = dev("A00000000001");
    memset(longmid.mid, '7', sizeof longmid.mid);
    EXPECT_FALSE(product_add_subdev_to_host(&longmid));
    // Exactly the two unterminated fields log the 'does not fit' line.
    EXPECT_EQ(log.count("does not fit its field, refused"), 2);
    EXPECT_EQ(product_get_host_list()->devCnt, 0u);
}

TEST_F(DevlistTest, ShortIdsSkipTakenRanges) {
    // Ids 2 to 99 are taken by records whose MACs carry the id, such as ID0000000002.
    for (int id = 2; id <= 99; ++id) {
        char mac[17];
        snprintf(mac, sizeof mac, "ID%010d", id);
        auto f = dev(mac);
        f.macId = id;
        product_add_subdev_to_host(&f);
    }
    tavo_subdev_list plain, ble;
    ble.dev_type = DEV_TYPE_BLE;
    // With 2-99 taken, a non-BLE record is given 145 and a BLE record 100; assign_macId returns 1
    // when it assigns an id.
    EXPECT_EQ(assign_macId(&plain), 1);
    EXPECT_EQ(plain.macId, 145);
    EXPECT_EQ(assign_macId(&ble), 1);
    EXPECT_EQ(ble.macId, 100);

    // A record does not block its own id.
    auto own = product_get_subdev_form_host("ID0000000002");
    EXPECT_EQ(assign_macId(own.get()), 1);
    EXPECT_EQ(own->macId, 2);

    // Filling 145 to 255 leaves no id for a non-BLE record.
    for (int id = 145; id <= 255; ++id) {
        char mac[17];
        snprintf(mac, sizeof mac, "ID%010d", id);
        auto f = dev(mac);
        f.macId = id;
        product_add_subdev_to_host(&f);
    }
    tavo_subdev_list none;
    none.macId = 7;
    // With no id free it returns 0 and leaves the existing macId 7 in place.
    EXPECT_EQ(assign_macId(&none), 0);
    EXPECT_EQ(none.macId, 7);

    // After the reset, macId_allocate counts up from 1.
    EXPECT_EQ(macId_allocate(), 1);
    EXPECT_EQ(macId_allocate(), 2);
    // Setting 1, below ids already handed out, does not repeat an id; setting 40 makes 40 the next
    // one.
    macId_set(1);
    EXPECT_EQ(macId_allocate(), 3);
    macId_set(40);
    EXPECT_EQ(macId_allocate(), 40);
}

TEST_F(DevlistTest, IdArraysForTheApp) {
    struct {
        const char *mac;
        dev_type_t type;
        int id;
    } recs[] = {{"L00000000001", DEV_TYPE_LUMASET, 5},  {"U00000000001", DEV_TYPE_UDP, 7},
                {"U00000000002", DEV_TYPE_UDP, -1},     {"U00000000003", DEV_TYPE_UDP, 0},
                {"K00000000001", DEV_TYPE_CENTCTRL, 9}, {"B00000000001", DEV_TYPE_BLE, 100}};
    for (const auto &r : recs) {
        auto f = dev(r.mac, r.type);
        f.macId = r.id;
        product_add_subdev_to_host(&f);
    }
    std::string gnet = std::to_string(product_get_GnetID());
    // The lumaset array starts with the Gnet id and then holds the LUMASET and CENTCTRL ids, 5 and
    // 9.
    EXPECT_EQ(print(product_get_lumaset_Id_List()), "[" + gnet + ",5,9]");
    // The BLE array takes the UDP records' ids 7 and -1; it leaves out the UDP record's id 0 and
    // the BLE-type record's 100.
    EXPECT_EQ(print(product_get_BLE_Id_List()), "[7,-1]");
}

TEST_F(DevlistTest, SelectorsAndTypeNames) {
    struct {
        int src, pair;
        const char *mid;
        int want;
    } cases[] = {
        {DEV_TYPE_CAN, 0, "", 0},
        {DEV_TYPE_485, 0, "", 0},
        {DEV_TYPE_MJGATEWAY, 0, "", -1},
        {DEV_TYPE_UDP, 0, "", -1},
        {DEV_TYPE_NONE, 0, "", -1},
        {DEV_TYPE_WIFI, 11, "", 0},
        {DEV_TYPE_UDP, 4, "", -1},
        {DEV_TYPE_UDP, 50, "", 0},
        {DEV_TYPE_CENTCTRL, 50, "", 0},
        {DEV_TYPE_GATEWAY, 50, "", -1},
        {DEV_TYPE_GATEWAY, 52, "", 0},
        {DEV_TYPE_CAN, 51, "", -1},
        {DEV_TYPE_485, 51, "", -1},
        {DEV_TYPE_LUMASET, 70, "44338", 0},
        {DEV_TYPE_LUMASET, 70, "46745", -1},
        {DEV_TYPE_UDP, 70, "44338", -1},
        {DEV_TYPE_UDP, 15, "", -1},
        {DEV_TYPE_UDP, 69, "", -1},
        {DEV_TYPE_UDP, 99, "", -1},
        {71, 3, "", -1},
    };
    // isPaired returns 0 when src belongs to the pair selector and -1 otherwise. For example,
    // selector 0 takes CAN and 485, 50 takes UDP and CENTCTRL, 52 takes GATEWAY, and 70 takes
    // LUMASET only with mid 44338.
    for (const auto &c : cases)
        EXPECT_EQ(product_dev_type_isPaired(c.src, c.pair, c.mid), c.want)
            << c.src << " in " << c.pair;
    // src 71 lies outside the type range and is logged as illegal.
    EXPECT_TRUE(log.contains("parameters illegal: 71 3"));

    for (auto t : {DEV_TYPE_CAN, DEV_TYPE_485, DEV_TYPE_UDP, DEV_TYPE_CENTCTRL, DEV_TYPE_GATEWAY})
        add(dev("T0000000000" + std::to_string(int(t)), t));
    auto *h = product_get_host_list();
    EXPECT_EQ(product_subDevList_devType_count(h->subList.data(), h->devCnt, 51), 0);
    // Selector 52 counts 3 of the five records, but limiting the count to the first two slots,
    // holding CAN and 485, gives 0.
    EXPECT_EQ(product_subDevList_devType_count(h->subList.data(), h->devCnt, 52), 3);
    EXPECT_EQ(product_subDevList_devType_count(h->subList.data(), 2, 52), 0);
    // Selector 0 counts nothing here and logs a type error.
    EXPECT_EQ(product_subDevList_devType_count(h->subList.data(), h->devCnt, 0), 0);
    EXPECT_TRUE(log.contains("type error!"));

    EXPECT_STREQ(product_get_subdev_type_str(3), "UDP");
    EXPECT_STREQ(product_get_subdev_type_str(11), "WIFI");
    EXPECT_STREQ(product_get_subdev_type_str(14), "MJGATEWAY");
    // Values outside the known types are named NONE.
    for (int k : {0, -1, 15, 70}) EXPECT_STREQ(product_get_subdev_type_str(k), "NONE") << k;
}

TEST_F(DevlistTest, TypeFromModelConfiguration) {
    testkit::Sandbox sb;
    // The entries cover a valid number, a missing key, a string, two out-of-range numbers and type
    // 14.
    testkit::write_file(sb.path("/data/homeassistant/data/mid_config.json"), R"({
        "60001": {"type_value": 3}, "70000": {"name": "x"}, "70001": {"type_value": "3"},
        "70002": {"type_value": 15}, "70003": {"type_value": -1}, "70004": {"type_value": 14}})");
    ASSERT_EQ(tavo_mid_config_init(), 0);
    // Puts C00000000001 into the CAN linking list with mid 80001, which the config does not
    // contain.
    product_linkinglist_candev_add("C00000000001", "80001");

    struct {
        const char *mac, *mid;
        int ret, type;
        const char *line;
    } cases[] = {
        {"A00000000001", "60001", 0, DEV_TYPE_UDP, "mid 60001 is adpted to type 3"},
        {"A00000000002", "70004", 0, DEV_TYPE_MJGATEWAY, "mid 70004 is adpted to type 14"},
        {"A00000000003", "70000", -1, DEV_TYPE_NONE, "mid 70000 haven't type value"},
        {"A00000000004", "70001", -1, DEV_TYPE_NONE, "Is't number type"},
        {"A00000000005", "70002", -1, DEV_TYPE_NONE, "type value is illegal:15"},
        {"A00000000006", "70003", -1, DEV_TYPE_NONE, "type value is illegal:-1"},
        {"A00000000007", "", -1, DEV_TYPE_NONE, "A00000000007 device mid is null"},
        {"A00000000008", "80001", -1, DEV_TYPE_NONE, "mid 80001 isn't existed in mid config"},
        {"C00000000001", "80001", 0, DEV_TYPE_CAN, "mid 80001 isn't existed in mid config"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mac);
        log.clear();
        // Each case uses a fresh record; a refusal leaves dev_type at DEV_TYPE_NONE.
        tavo_subdev_list r;
        strcpy(r.mac, c.mac);
        strcpy(r.mid, c.mid);
        // A mid missing from the config still resolves for a MAC found in the CAN linking list,
        // giving DEV_TYPE_CAN.
        EXPECT_EQ(product_subdev_type_adapter(&r), c.ret);
        EXPECT_EQ(r.dev_type, c.type);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    EXPECT_EQ(product_get_subdev_type_by_config("60001"), DEV_TYPE_UDP);
    // The config lookup returns 0 both for an illegal value and for an unknown mid.
    EXPECT_EQ(product_get_subdev_type_by_config("70002"), 0);
    EXPECT_EQ(product_get_subdev_type_by_config("nope"), 0);

    // The 485 entry takes its type from the configuration, 485 when unknown.
    ASSERT_EQ(product_linkinglist_485dev_add("M00000000001", "70004"), 0);
    ASSERT_EQ(product_linkinglist_485dev_add("R00000000001", "80002"), 0);
    EXPECT_EQ(product_linkinglist_dev_get("M00000000001", DEV_TYPE_485, false)->dev_type,
              DEV_TYPE_MJGATEWAY);
    EXPECT_EQ(product_linkinglist_dev_get("R00000000001", DEV_TYPE_485, false)->dev_type,
              DEV_TYPE_485);
}

TEST_F(DevlistTest, ChildrenAndTheirEventQueues) {
    int devinfo_pubs = 0, persist_pubs = 0, persist_ret = 0;
    tavo_devlist_hooks hooks;
    // Called once for each new child, which already has its event list by then.
    hooks.subsub_devinfo_publish = [&](tavo_subdev_list *p, tavo_subdev_list *c) {
        EXPECT_STREQ(p->mac, "P00000000001");
        EXPECT_TRUE(c->event_list.has_value());
        return ++devinfo_pubs, 0;
    };
    // Called on a persistent insert after the event is queued and the queue trimmed, so it sees 20
    // events. persist_ret lets the test make it fail.
    hooks.event_persistent_publish = [&](tavo_subdev_list *, tavo_subdev_list *c) {
        EXPECT_EQ(product_subsubdev_events_get(c).size(), 20u);
        return ++persist_pubs, persist_ret;
    };
    product_devlist_hooks_set(hooks);

    auto outsider = dev("X00000000001");
    tavo_subdev_list not_listed;
    strcpy(not_listed.mac, "Q00000000001");
    // An unlisted parent record is refused.
    EXPECT_FALSE(product_add_subsubdev_to_host(&not_listed, &outsider));
    EXPECT_TRUE(log.contains("the host subdev list haven't this subdev"));

    auto parent = add(dev("P00000000001"));
    std::vector<tavo_subdev_ptr> kids;
    for (auto m : {"S1", "S2", "S3"}) {
        kids.push_back(add_child(parent.get(), dev(m, DEV_TYPE_NONE, "m")));
        ASSERT_TRUE(kids.back());
        EXPECT_TRUE(kids.back()->data.empty());
    }
    // A duplicate child MAC returns the existing child and publishes nothing, so the count stays
    // at 3.
    EXPECT_EQ(add_child(parent.get(), dev("S2")), kids[1]);
    EXPECT_TRUE(log.contains("the sub_sub device is exitst"));
    // A fourth child is refused.
    EXPECT_FALSE(add_child(parent.get(), dev("S4")));
    EXPECT_TRUE(log.contains("The sub_sub device nodes have reached the maximum of 3."));
    EXPECT_EQ(devinfo_pubs, 3);
    EXPECT_EQ(product_get_subsubdev_form_host("P00000000001", "S3"), kids[2]);
    EXPECT_FALSE(product_get_subsubdev_form_host("P00000000001", "S4"));

    for (int i = 1; i <= 21; ++i) {
        std::string ev = "event" + std::to_string(i);
        // Makes 21 inserts into a queue of 20, so event1 is dropped; only the last insert is
        // persistent.
        ASSERT_EQ(product_subsubdev_event_insert(parent.get(), kids[0].get(), ev.c_str(), i == 21),
                  0);
    }
    auto events = product_subsubdev_events_get(kids[0].get());
    ASSERT_EQ(events.size(), 20u);
    EXPECT_EQ(events.front(), "event2");
    EXPECT_EQ(events.back(), "event21");
    EXPECT_EQ(persist_pubs, 1);

    persist_ret = -1;
    // A failing persistent publish makes the insert return -1, yet event22 stays queued, as
    // checked below.
    EXPECT_EQ(product_subsubdev_event_insert(parent.get(), kids[0].get(), "event22", true), -1);
    EXPECT_TRUE(log.contains("event_event_persistent_publish failed!"));

    EXPECT_EQ(product_subsubdev_event_insert(parent.get(), parent.get(), "e", false), -1);
    EXPECT_TRUE(log.contains("P00000000001 device isn't sub-sub device"));
    // An event of TAVO_SUBSUBDEV_EVENT_SIZE characters leaves no room for the terminator, so it is
    // refused.
    std::string huge(TAVO_SUBSUBDEV_EVENT_SIZE, 'e');
    EXPECT_EQ(product_subsubdev_event_insert(parent.get(), kids[0].get(), huge.c_str(), false), -1);
    EXPECT_TRUE(log.contains("event insert failed!"));
    EXPECT_EQ(product_subsubdev_events_get(kids[0].get()).back(), "event22");

    // Removing the parent leaves held children usable.
    ASSERT_EQ(product_delete_subdev_form_host("P00000000001"), 0);
    // Children held in kids keep their 20 events after the parent is removed.
    EXPECT_EQ(product_subsubdev_events_get(kids[0].get()).size(), 20u);
}

TEST_F(DevlistTest, LinkingListsStayDenseAndBounded) {
    tavo_subdev_info_list list;
    // Creates a linking list with room for three entries.
    product_subdev_info_list_init(&list, 3);
    auto entry = [](const char *mac) {
        tavo_subdev_info e;
        strcpy(e.mac, mac);
        e.dev_type = DEV_TYPE_CAN;
        return e;
    };
    // Removing from an empty list returns 0 with a log line, not -1.
    EXPECT_EQ(product_subdev_info_list_remove(&list, "A"), 0);
    EXPECT_TRUE(log.contains("list is empty!"));
    for (auto m : {"A", "B", "C"}) EXPECT_GE(list_add(&list, entry(m)), 0);
    auto d = entry("D");
    EXPECT_EQ(product_subdev_info_list_add(&list, &d), -1);
    EXPECT_TRUE(log.contains("list is full!"));
    ASSERT_EQ(product_subdev_info_list_remove(&list, "A"), 0);
    // Removing A moved the last entry, C, into slot 0.
    auto snap = product_subdev_info_list_snapshot(&list);
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_STREQ(snap[0].mac, "C");
    EXPECT_EQ(list.subdev_count, 2u);
    EXPECT_EQ(list_add(&list, entry("B")), -1);
    EXPECT_TRUE(log.contains("B device is existing"));
    EXPECT_EQ(product_subdev_info_list_remove(&list, "Z"), -1);
    EXPECT_TRUE(log.contains("target isn't exist!"));
    // D now fits and gets index 2.
    EXPECT_EQ(product_subdev_info_list_add(&list, &d), 2);
    ASSERT_TRUE(product_subdev_info_list_get(&list, "D"));
    EXPECT_FALSE(product_subdev_info_list_get(&list, "A"));
}

TEST_F(DevlistTest, BusDevicesComeAndGo) {
    std::vector<std::string> checks;
    tavo_devlist_hooks hooks;
    hooks.status_check_publish = [&](int kind, const char *cols, const char *mac) {
        checks.push_back(std::to_string(kind) + cols + mac);
        return 0;
    };
    product_devlist_hooks_set(hooks);

    ASSERT_EQ(product_linkinglist_candev_add("C00000000001", "31001"), 0);
    auto e = product_linkinglist_dev_get("C00000000001", DEV_TYPE_CAN, false);
    ASSERT_TRUE(e);
    // A CAN entry gets fixed hid, ver and vender values, is marked online, and carries the home
    // key.
    EXPECT_STREQ(e->hid, "5803714092651+QXR20K7V1.0.bin");
    EXPECT_STREQ(e->ver, "V3.2.MF");
    EXPECT_STREQ(e->vender, "1");
    EXPECT_EQ(e->online, 1);
    EXPECT_STREQ(e->key, product_get_home_key());
    // The same entry is also found through the list of all linked devices.
    EXPECT_TRUE(product_linkinglist_dev_get("C00000000001", DEV_TYPE_NONE, true));
    // UDP has no linking list, so this lookup is refused.
    EXPECT_FALSE(product_linkinglist_dev_get("C00000000001", DEV_TYPE_UDP, false));
    EXPECT_TRUE(log.contains("UDP list_p is NULL!"));

    EXPECT_EQ(product_linkinglist_candev_add("C00000000002", "123456789"), -1);  // mid > 8
    // A 19-character MAC is refused.
    EXPECT_EQ(product_linkinglist_candev_add("C000000000000000003", "31001"), -1);
    EXPECT_EQ(product_linkinglist_candev_add(nullptr, "31001"), -1);
    EXPECT_TRUE(log.contains("mac or mid is NULL!"));
    tavo_subdev_info udp;
    strcpy(udp.mac, "U00000000001");
    udp.dev_type = DEV_TYPE_UDP;
    EXPECT_EQ(tavo_linkinglist_dev_add(&udp), -1);
    EXPECT_TRUE(log.contains("list_p is NULL!"));

    // On line: a check only for a device without an entry.
    EXPECT_EQ(product_linkinglist_linedev_online("C00000000001", DEV_TYPE_CAN), 0);
    EXPECT_EQ(product_linkinglist_linedev_online("R00000000001", DEV_TYPE_485), 0);
    EXPECT_EQ(checks, std::vector<std::string>{"2statusR00000000001"});

    // Off line removes from the type list and the list of all linked devices.
    EXPECT_EQ(product_linkinglist_linedev_offline("C00000000001", DEV_TYPE_CAN), 0);
    EXPECT_FALSE(product_linkinglist_dev_get("C00000000001", DEV_TYPE_CAN, false));
    EXPECT_FALSE(product_linkinglist_dev_get("C00000000001", DEV_TYPE_NONE, true));
    // Going offline for a type without a list still returns 0.
    EXPECT_EQ(product_linkinglist_linedev_offline("U00000000001", DEV_TYPE_UDP), 0);
}

TEST_F(DevlistTest, JsonArraysPageThroughMatches) {
    // All four entries get macId 4 and go into the list of all linked devices.
    for (auto [m, t] : {std::pair{"C1", DEV_TYPE_CAN},
                        {"R1", DEV_TYPE_485},
                        {"C2", DEV_TYPE_CAN},
                        {"M1", DEV_TYPE_MJGATEWAY}}) {
        tavo_subdev_info e;
        strcpy(e.mac, m);
        e.dev_type = t;
        e.macId = 4;
        ASSERT_EQ(tavo_linkinglist_dev_add(&e), 0);
    }
    auto *h = product_get_host_list();
    // The arguments are start, count and type selector; selector 0 takes the CAN and 485 entries,
    // so M1 is left out.
    std::string all = print(product_devList_info_jsonArry_get(h->subLinkingList.get(), 0, 10, 0));
    EXPECT_NE(all.find(R"({"mac":"C1","macId":4,"name":"","roomId":0,"mid":"","hid":"","key":"",)"
                       R"("ver":"","vender":""})"),
              std::string::npos);
    EXPECT_EQ(all.find("M1"), std::string::npos);
    // Start 1 with count 1 skips C1 and returns R1 alone.
    std::string page = print(product_devList_info_jsonArry_get(h->subLinkingList.get(), 1, 1, 0));
    EXPECT_NE(page.find("R1"), std::string::npos);
    EXPECT_EQ(page.find("C2"), std::string::npos);
    // Selector 14 takes the MJGATEWAY entry M1.
    EXPECT_NE(
        print(product_devList_info_jsonArry_get(h->subLinkingList.get(), 0, 10, 14)).find("M1"),
        std::string::npos);
    // Starting past the three matches gives nullptr.
    EXPECT_EQ(product_devList_info_jsonArry_get(h->subLinkingList.get(), 4, 10, 0), nullptr);
    EXPECT_TRUE(log.contains("get done!"));

    for (auto [m, t] : {std::pair{"U1", DEV_TYPE_UDP},
                        {"L1", DEV_TYPE_LUMASET},
                        {"K1", DEV_TYPE_CENTCTRL},
                        {"U2", DEV_TYPE_UDP}})
        add(dev(m, t));
    auto macs = [](cJSON *arr) {
        std::string out;
        cJSON *item;
        cJSON_ArrayForEach(item, arr) out += cJSON_GetObjectItem(item, "mac")->valuestring;
        cJSON_Delete(arr);
        return out;
    };
    // Selector 50 picks U1, K1 and U2 from the host list and skips L1.
    EXPECT_EQ(macs(product_devList_subdev_jsonArry_get(h, 0, 10, 50)), "U1K1U2");
    EXPECT_EQ(macs(product_devList_subdev_jsonArry_get(h, 1, 1, 50)), "K1");
    // With selector 0 every record counts, so start 2 is K1 and U2 follows.
    EXPECT_EQ(macs(product_devList_subdev_jsonArry_get(h, 2, 5, 0)), "K1U2");
    EXPECT_EQ(product_devList_subdev_jsonArry_get(h, 3, 5, 50), nullptr);
    // Selector 51 matches none of these records and gives nullptr.
    EXPECT_EQ(product_devList_subdev_jsonArry_get(h, 0, 5, 51), nullptr);
}

TEST_F(DevlistTest, RoomsLookupsAndGnetkey) {
    auto *h = product_get_host_list();
    {
        // roomlist is written under the list lock.
        auto lk = product_devlist_lock();
        h->roomlist[0] = {10, 257, "hall"};
        h->roomlist[1] = {11, 2, "kitchen"};
        h->roomlist[3] = {13, 3, "after the end"};
    }
    // Entry 0's second field, 257, is compared as one byte (257 & 0xFF = 1), so sId 1 finds room
    // 10.
    EXPECT_EQ(product_get_roomId_form_rooomlist(1), 10);  // one-byte compare
    // Slot 2 is left empty, so neither lookup finds entry 3.
    EXPECT_EQ(product_get_roomId_form_rooomlist(3), -1);
    EXPECT_EQ(roomId_to_sId(11), 2);
    EXPECT_EQ(roomId_to_sId(13), -1);

    auto a = dev("A00000000001");
    a.roomId = 11;
    strcpy(a.name, "x");
    add(dev("B00000000001", DEV_TYPE_LUMASET));
    product_add_subdev_to_host(&a);
    add(dev("C00000000001", DEV_TYPE_LUMASET));
    tavo_subdev_fields out;
    // Searching from index 0 for room 11 finds A in slot 1 and copies its fields into out.
    EXPECT_EQ(product_get_roomIddev_form_host(0, 11, &out), 1);
    EXPECT_STREQ(out.name, "x");
    // From index 2 only C remains, and C has no room.
    EXPECT_EQ(product_get_roomIddev_form_host(2, 11, nullptr), -1);

    int pos = 0;
    std::string found;
    while (auto r = product_get_dev_by_type(DEV_TYPE_LUMASET, &pos)) found += r->mac;
    EXPECT_EQ(found, "B00000000001C00000000001");

    EXPECT_EQ(product_set_host_info_gnetkey("12345678"), 0);
    EXPECT_STREQ(h->Gnetkey, "12345678");
    // A nine-character key is refused and the stored key is kept.
    EXPECT_EQ(product_set_host_info_gnetkey("123456789"), -1);
    EXPECT_TRUE(log.contains("setting gnetkey is too biggrt"));
    EXPECT_STREQ(h->Gnetkey, "12345678");
}

// Writers add, update and remove while readers look records up, walk the list and use what
// they hold; sanitizer builds turn any unguarded access or use after free into a failure.
TEST_F(DevlistTest, ConcurrentWritersAndReadersKeepListConsistent) {
    constexpr int kWriters = 3, kRounds = 3000, kMacs = 40;
    std::atomic<bool> stop{false};
    auto mac_of = [](int i) {
        char m[17];
        snprintf(m, sizeof m, "5A%010d", i);
        return std::string(m);
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int n = 0; n < kRounds; ++n) {
                // Writers step through the 40 MACs at different offsets, so threads keep meeting
                // on the same records.
                int i = (n * 7 + w * 13) % kMacs;
                // Alternating CAN and UDP makes a MAC change type between adds, and every fifth
                // add carries a name.
                auto f = dev(mac_of(i), n % 2 ? DEV_TYPE_CAN : DEV_TYPE_UDP);
                if (n % 5 == 0) strcpy(f.name, "named");
                if (auto r = product_add_subdev_to_host(&f)) {
                    // Record fields are written under the record's own mutex, and the status
                    // storage is sized on first use.
                    std::lock_guard lk(r->mtx);
                    r->online = 1;
                    if (r->data.empty()) r->data.assign(TAVO_SUBDEV_DATA_SIZE, '\0');
                    snprintf(r->data.data(), r->data.size(), "{\"n\":%d}", n);
                }
                // Every third round removes the next MAC, which another thread may be holding.
                if (n % 3 == 0) product_delete_subdev_form_host(mac_of((i + 1) % kMacs).c_str());
                if (n % 11 == 0) {
                    tavo_subdev_list probe;
                    assign_macId(&probe);
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            for (int i = 0; i < kMacs; i += 3) {
                // The reader holds the returned pointer, so a concurrent removal does not free the
                // record it is using.
                auto r = product_get_subdev_form_host(mac_of(i).c_str());
                if (!r) continue;
                std::lock_guard lk(r->mtx);
                EXPECT_EQ(std::string(r->mac), mac_of(i));
                EXPECT_TRUE(r->data.empty() || r->data.size() == TAVO_SUBDEV_DATA_SIZE);
            }
            for (const auto &r : product_devlist_snapshot()) {
                std::lock_guard lk(r->mtx);
                EXPECT_TRUE(r->data.empty() || r->data.size() == TAVO_SUBDEV_DATA_SIZE);
            }
            // JSON paging and the type cursor also walk the list while writers run.
            cJSON_Delete(product_devList_subdev_jsonArry_get(product_get_host_list(), 0, 50, 0));
            int pos = 0;
            while (product_get_dev_by_type(DEV_TYPE_CAN, &pos)) {
            }
        }
    });
    // Writers finish first, and only then is the reader stopped.
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    stop = true;
    threads.back().join();

    expect_dense();
    auto *h = product_get_host_list();
    // The final scan holds the list lock and reads subList directly.
    auto lk = product_devlist_lock();
    uint32_t can = 0;
    std::vector<std::string> seen;
    for (uint32_t i = 0; i < h->devCnt; ++i) {
        std::string m = h->subList[i]->mac;
        // Each MAC may appear only once.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), m), 0) << "duplicate " << m;
        seen.push_back(m);
        if (h->subList[i]->dev_type == DEV_TYPE_CAN) ++can;
    }
    // canCnt must equal the CAN records actually stored, even after MACs changed type on re-add.
    EXPECT_EQ(h->canCnt, can);
}

}  // namespace
