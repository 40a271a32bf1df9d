/*
 * Tests the queue message list API through a fixture that gives each test a freshly initialised
 * list and clears it afterwards. Entries are added at either end as zero-terminated text or as
 * counted bytes, then removed or read by position, by index or by matching text. Most calls return
 * 0 on success and -1 on bad input, and the logged message is checked too. The last test runs four
 * producer threads against one consumer and checks that nothing is lost, repeated or reordered.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/tavo_log.h"
#include "panel/tavo_msglist.h"
#include "testkit/testkit.h"

namespace {

class MsgList : public testing::Test {
  protected:
    // An ASSERT failure here stops the test before any step runs against an uninitialised list.
    void SetUp() override { ASSERT_EQ(queueMsgListInit(&list), 0); }
    // Clearing frees whatever a test leaves behind, including entries left by a failed assertion.
    void TearDown() override { clearQueueMsgList(&list); }

    void push(std::initializer_list<const char *> texts) {
        // ASSERT inside a void helper returns only from the helper, so the caller keeps running
        // after a refused insert.
        for (const char *t : texts) ASSERT_EQ(insertQueMsgNodeToList(&list, t), 0);
    }
    // Everything left, head first, removed with the owned form.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto m = takeTheQueMsgInList(&list)) out.push_back(*m);
        return out;
    }

    queue_msg_list list;
    testkit::LogCapture cap;
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(MsgList, InsertEndsGiveFifoAndNewestFirst) {
    push({"a", "b", "c"});
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 3);
    EXPECT_EQ(drain(), (V{"a", "b", "c"}));

    for (const char *t : {"a", "b", "c"}) insertQueMsgNodeToListHead(&list, t);
    EXPECT_EQ(drain(), (V{"c", "b", "a"}));

    // After these three inserts the list holds "123", "xy" and "tail" from head to tail. Taking
    // two from the tail and one from the head then yields "tail", "xy" and "123".
    insertQueMsgLengToList(&list, "xyz", 2);
    insertQueMsgLengToListHead(&list, "123", 3);
    insertQueMsgLengToList(&list, "tail", 4);
    char buf[16];
    ASSERT_EQ(getTheQueMsgInListTail(&list, buf), 0);
    EXPECT_STREQ(buf, "tail");
    ASSERT_EQ(getTheQueMsgLengInListTail(&list, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "xy");  // two bytes plus the added zero
    ASSERT_EQ(getTheQueMsgInList(&list, buf), 0);
    EXPECT_STREQ(buf, "123");
    // the last removal leaves an empty list that takes new entries normally
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
    push({"again"});
    EXPECT_EQ(drain(), V{"again"});
}

TEST_F(MsgList, BoundedCopies) {
    push({"hello"});
    // The reported length is 6: the five characters plus the stored terminating zero.
    EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&list), 6);
    char buf[8];
    memset(buf, '#', sizeof buf);
    // With deslen 3 only three bytes are copied and no zero is added. The entry is still removed,
    // so the count drops to 0.
    ASSERT_EQ(getTheQueMsgLengInList(&list, buf, 3), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), "hel#####");  // no zero added, nothing past 3
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);

    push({"hello"});
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(getTheQueMsgLengInList(&list, buf, sizeof buf), 0);
    // When deslen exceeds the stored length, the copy stops after the 6 stored bytes. The zero is
    // included and the last two '#' stay untouched.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("hello\0##", 8));

    // binary data keeps its bytes and gets a terminating zero
    const char bin[] = {'a', '\0', 'b'};
    insertQueMsgLengToList(&list, bin, sizeof bin);
    EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&list), 4);
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(getTheQueMsgInList(&list, buf), 0);
    // The zero appended on insert lands after 'b', and the byte past it is untouched.
    EXPECT_EQ(std::string(buf, 5), std::string("a\0b\0#", 5));
}

TEST_F(MsgList, ReadByIndexLeavesTheList) {
    push({"zero", "one", "two"});
    char buf[8];
    // Indexes count from the head starting at 0. With three entries, 3 and -1 are both refused,
    // and reads never change the count.
    ASSERT_EQ(readTheQueMsgLengInList(&list, buf, sizeof buf, 2), 0);
    EXPECT_STREQ(buf, "two");
    ASSERT_EQ(readTheQueMsgLengInList(&list, buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "zero");
    EXPECT_EQ(readTheQueMsgLengInList(&list, buf, sizeof buf, 3), -1);
    EXPECT_TRUE(cap.contains("the index [3] is out of the range [3]!"));
    EXPECT_EQ(readTheQueMsgLengInList(&list, buf, sizeof buf, -1), -1);
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 3);
}

TEST_F(MsgList, MatchOperations) {
    push({"mac=01 on", "mac=02 off", "mac=01 off", "other"});
    char buf[32];
    // The filter matches anywhere in the text, not only at the start: "off" matches "mac=02 off".
    // The get call also removes the entry it copies, and the delete removes every match. That is
    // why only "other" is left to drain.
    ASSERT_EQ(getMatchMsgInList(&list, "mac=01", buf), 0);
    EXPECT_STREQ(buf, "mac=01 on");  // first from the head
    EXPECT_EQ(getMatchMsgInList(&list, "absent", buf), -1);
    ASSERT_EQ(deleteMatchMsgInList(&list, "off"), 0);
    EXPECT_EQ(drain(), V{"other"});

    // every entry matches: empty afterwards, and a tail removal finds nothing left
    push({"x1", "x2", "x3"});
    ASSERT_EQ(deleteMatchMsgInList(&list, "x"), 0);
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
    EXPECT_FALSE(takeTheQueMsgInListTail(&list));
    push({"after"});
    EXPECT_EQ(*takeTheQueMsgInListTail(&list), "after");

    EXPECT_EQ(deleteMatchMsgInList(&list, "x"), 0);  // empty list is success

    // matching sees the text up to its first zero byte
    const char bin[] = {'k', '\0', 'e', 'y'};
    insertQueMsgLengToList(&list, bin, sizeof bin);
    // Matching stops at the first zero byte, so "ey" is never seen. The returned entry still
    // carries all four bytes.
    EXPECT_FALSE(takeMatchMsgInList(&list, "ey"));
    EXPECT_EQ(*takeMatchMsgInList(&list, "k"), std::string(bin, 4));
}

TEST_F(MsgList, BadInputFailsWithoutTouchingAnything) {
    char buf[4] = {'#', '#', '#', '#'};
    struct Case {
        const char *what;
        std::function<long()> call;
        long rc;
        const char *printed;
    } cases[] = {
        {"init null", [] { return queueMsgListInit(nullptr); }, -1, "list is NULL"},
        {"insert null list", [] { return insertQueMsgNodeToList(nullptr, "a"); }, -1,
         "list is NULL"},
        {"insert null text", [&] { return insertQueMsgNodeToListHead(&list, nullptr); }, -1,
         "data is NULL"},
        {"insert len 0", [&] { return insertQueMsgLengToList(&list, "a", 0); }, -1,
         "list or data or dlen is NULL"},
        {"insert null data", [&] { return insertQueMsgLengToListHead(&list, nullptr, 3); }, -1,
         "list or data or dlen is NULL"},
        {"get empty", [&] { return getTheQueMsgInList(&list, buf); }, -1, "list is empty"},
        {"get tail empty", [&] { return getTheQueMsgLengInListTail(&list, buf, 4); }, -1,
         "list is empty"},
        {"head len empty", [&] { return getTheQueMsgNodeHeadDataLeng(&list); }, 0, "list is empty"},
        {"head len null", [] { return getTheQueMsgNodeHeadDataLeng(nullptr); }, -1, "list is NULL"},
        {"num null", [] { return getTheQueMsgNodeNumInList(nullptr); }, -1, "list is NULL"},
        {"get match null", [&] { return getMatchMsgInList(nullptr, "a", buf); }, -1,
         "list is NULL"},
        {"delete null filter", [&] { return deleteMatchMsgInList(&list, nullptr); }, -1,
         "data is NULL"},
        {"clear null", [] { return clearQueueMsgList(nullptr); }, -1, "list is NULL"},
    };
    // The capture is cleared before each call, so the logged text checked belongs to that call
    // alone.
    for (const auto &c : cases) {
        cap.clear();
        EXPECT_EQ(c.call(), c.rc) << c.what;
        EXPECT_TRUE(cap.contains(c.printed)) << c.what << ": " << cap.text();
    }
    // No failing call in the table may write into buf.
    EXPECT_EQ(std::string(buf, 4), "####");

    // a bad destination is refused before anything is removed
    push({"kept"});
    // Both a zero and a negative destination length are refused, by the removing get and by the
    // index read. The single entry survives both rounds.
    for (long deslen : {0L, -5L}) {
        cap.clear();
        EXPECT_EQ(getTheQueMsgLengInList(&list, buf, deslen), -1);
        EXPECT_TRUE(cap.contains("target buffer is error!"));
        EXPECT_EQ(readTheQueMsgLengInList(&list, buf, deslen, 0), -1);
    }
    EXPECT_EQ(getTheQueMsgInList(&list, nullptr), -1);
    EXPECT_EQ(getMatchMsgInList(&list, "kept", nullptr), -1);
    EXPECT_EQ(drain(), V{"kept"});
}

TEST_F(MsgList, OversizedTextIsRefused) {
    tavo_log_level_set(2);
    // One byte over QUEUE_MSG_MAX_LENGTH is refused by both insert forms. Exactly the maximum is
    // accepted and stored as QUEUE_MSG_MAX_LENGTH + 1 bytes, counting the zero.
    std::string big(QUEUE_MSG_MAX_LENGTH + 1, 'x');
    EXPECT_EQ(insertQueMsgNodeToList(&list, big.c_str()), -1);
    EXPECT_EQ(insertQueMsgLengToListHead(&list, big.data(), big.size()), -1);
    EXPECT_EQ(cap.count("refused"), 2);
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
    big.pop_back();
    EXPECT_EQ(insertQueMsgLengToList(&list, big.data(), big.size()), 0);
    EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&list), long(QUEUE_MSG_MAX_LENGTH) + 1);
    tavo_log_level_set(3);
}

TEST_F(MsgList, ClearLeavesAnEmptyUsableList) {
    push({"a", "b"});
    ASSERT_EQ(clearQueueMsgList(&list), 0);
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
    EXPECT_FALSE(takeTheQueMsgInList(&list));
    push({"c"});
    EXPECT_EQ(drain(), V{"c"});
}

// Producers on several threads, one consumer: every message arrives exactly once and each
// producer's messages keep their order. Run under ThreadSanitizer as well.
TEST_F(MsgList, ProducersAndOneConsumer) {
    // 4 producers of 2000 messages each make 8000 messages, every one tagged "producer:index".
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([this, p] {
            for (int i = 0; i < kEach; ++i) {
                std::string m = std::to_string(p) + ":" + std::to_string(i);
                // both insert forms, as the daemon's producers use both
                if (i % 2)
                    insertQueMsgNodeToList(&list, m.c_str());
                else
                    insertQueMsgLengToList(&list, m.data(), m.size());
            }
        });
    // The map's default of 0 matches each producer's first index. Any repeated, skipped or swapped
    // index makes next[p] differ from i and is counted.
    std::map<int, int> next;  // producer -> next index expected
    int received = 0, duplicates_or_gaps = 0;
    // The consumer drains while the producers are still inserting. eventually re-runs the lambda
    // until every message has arrived or 60 s pass. The join comes afterwards, so a lost message
    // fails the test rather than hanging it.
    bool done = testkit::eventually(
        [&] {
            while (auto m = takeTheQueMsgInList(&list)) {
                int p = std::stoi(m->substr(0, m->find(':')));
                int i = std::stoi(m->substr(m->find(':') + 1));
                if (next[p] != i) ++duplicates_or_gaps;
                next[p] = i + 1;
                ++received;
            }
            return received >= kProducers * kEach;
        },
        std::chrono::seconds(60));
    for (auto &t : producers) t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(received, kProducers * kEach);
    EXPECT_EQ(duplicates_or_gaps, 0);
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
}
