/*
 * Tests the System V message queue wrapper inside a sandbox: the key directory under
 * TAVO_QUEUE_PATH, keys from ftok with a project id, replacement of queues left by earlier runs,
 * size checks on send and receive, and the diagnostics left on failure. The fixture records every
 * id that create returns and removes those queues with IPC_RMID afterwards. This matters because
 * kernel message queues outlive the process that made them.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/tavo_log.h"
#include "core/tavo_queue.h"
#include "testkit/testkit.h"

namespace {

class Queue : public ::testing::Test {
  protected:
    void SetUp() override { tavo_log_level_set(3); }
    // Negative ids come from failed creates and are skipped, since there is nothing to remove.
    void TearDown() override {
        for (int q : made)
            if (q >= 0) msgctl(q, IPC_RMID, nullptr);
    }
    // The id is recorded even when creation fails, so TearDown sees every attempt.
    int create(int project) {
        int q = tavo_queue_create(TAVO_QUEUE_PATH, project);
        made.push_back(q);
        return q;
    }
    std::string dir() const { return sb.path(TAVO_QUEUE_PATH); }

    testkit::Sandbox sb;  // its own key directory: parallel tests never share a key
    testkit::LogCapture log;
    std::vector<int> made;
};

// The message is value-initialised, so a shorter text stays NUL-terminated. A text as long as the
// body or longer is cut to sizeof body, with no terminator.
tavo_queue_msg_t message(long type, const std::string &text) {
    tavo_queue_msg_t m{};
    m.type = type;
    memcpy(m.body, text.data(), std::min(text.size(), sizeof m.body));
    return m;
}

}  // namespace

// The key directory outlives a run, so the next run's keys are the same and the queues a killed
// run left behind are found and replaced instead of piling up.
TEST_F(Queue, InitKeepsTheKeyDirectorySoAnEarlierRunsQueuesAreReplaced) {
    tavo_queue_init();
    int earlier = create(TAVO_QUEUE_REQUEST_ID);
    ASSERT_GE(earlier, 0);
    // The extra file shows whether a later init wipes the directory.
    testkit::write_file(dir() + "/leftover", "x");

    // A second init keeps the directory and its contents. It also writes 163840 into the mapped
    // msgmnb and logs the echo command it used.
    tavo_queue_init();
    EXPECT_TRUE(testkit::file_exists(dir() + "/leftover"));
    EXPECT_EQ(testkit::read_file(sb.path("/proc/sys/kernel/msgmnb")), "163840\n");
    EXPECT_TRUE(log.contains("echo 163840 > " + sb.path("/proc/sys/kernel/msgmnb") + " \n"));
    // The same directory and project id give the same key, so create finds the earlier queue, logs
    // it as stale and removes it; IPC_STAT on the old id then fails.
    int q = create(TAVO_QUEUE_REQUEST_ID);
    ASSERT_GE(q, 0);
    EXPECT_TRUE(log.contains("stale queue " + std::to_string(earlier)));
    struct msqid_ds ds {};
    EXPECT_EQ(msgctl(earlier, IPC_STAT, &ds), -1);

    // something that is not a directory at the key path is cleared away
    msgctl(q, IPC_RMID, nullptr);
    // A regular file now sits where the directory should be; init must clear it so that create can
    // make a real directory.
    std::filesystem::remove_all(dir());
    testkit::write_file(dir(), "not a directory");
    tavo_queue_init();
    EXPECT_GE(create(TAVO_QUEUE_EVENT_ID), 0);
    struct stat st {};
    ASSERT_EQ(stat(dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Queue, DeleteAllRemovesTheQueuesThisProcessStillHas) {
    int a = create(TAVO_QUEUE_REQUEST_ID), b = create(TAVO_QUEUE_EVENT_ID);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(tavo_queue_delete(a), 0);
    // Only queues still tracked are counted: a was already deleted, so one remains, and a second
    // call finds none.
    EXPECT_EQ(tavo_queue_delete_all(), 1);
    struct msqid_ds ds {};
    EXPECT_EQ(msgctl(b, IPC_STAT, &ds), -1);
    EXPECT_EQ(tavo_queue_delete_all(), 0);
    EXPECT_FALSE(log.contains("queue delete is fail!"));
}

TEST_F(Queue, CreateMakesAMissingKeyDirectoryPrivate) {
    // With the directory gone, create logs that it is missing and makes it with mode 0700; each
    // queue gets mode 0600.
    std::filesystem::remove_all(dir());
    int q = create(TAVO_QUEUE_REQUEST_ID);
    ASSERT_GE(q, 0);
    EXPECT_TRUE(log.contains("'" + dir() + "' is not exist!"));
    EXPECT_TRUE(log.contains(dir() + " queue is success! queue_id : " + std::to_string(q)));
    struct stat st {};
    ASSERT_EQ(stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // the two project ids give two queues; only this process may use them
    int e = create(TAVO_QUEUE_EVENT_ID);
    ASSERT_GE(e, 0);
    // Different project ids give different ftok keys, hence distinct queues.
    EXPECT_NE(e, q);
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
}

TEST_F(Queue, CreateFailsWhenTheDirectoryCannotBeMade) {
    std::string bad = sb.path("/no/such/parent");
    // The parent is missing, so making the directory fails with -1, while a null path gives -2.
    EXPECT_EQ(tavo_queue_create(bad.c_str(), 10), -1);
    EXPECT_TRUE(log.contains("create '" + bad + "' path is fail!"));
    EXPECT_EQ(tavo_queue_create(nullptr, 10), -2);
}

TEST_F(Queue, BodiesAndAddressesSurviveTheRoundTripInOrder) {
    int q = create(TAVO_QUEUE_REQUEST_ID);
    ASSERT_GE(q, 0);

    // a full 64-bit address at the end of the body and text at its start
    tavo_queue_msg_t out = message(1, "{\"type\":1}");
    const uint64_t addr = 0xfedcba9876543210ull;
    // The address fills the last 8 bytes of the body, so any truncation or offset error would
    // change it.
    memcpy(out.body + TAVO_QUEUE_BODY_SIZE - sizeof addr, &addr, sizeof addr);
    // The size is the body length only; the type field is not counted, as msgsnd expects.
    ASSERT_EQ(tavo_queue_send(q, &out, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT), 0);
    // a message of another type is taken too, in order
    tavo_queue_msg_t second = message(7, "second");
    ASSERT_EQ(tavo_queue_send(q, &second, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT), 0);

    tavo_queue_msg_t in{};
    // A receive type of 0 takes the oldest message of any type, so type 1 comes back before type
    // 7.
    ASSERT_EQ(tavo_queue_recv(q, &in, TAVO_QUEUE_BODY_SIZE, 0), (ssize_t)TAVO_QUEUE_BODY_SIZE);
    EXPECT_EQ(in.type, 1);
    EXPECT_EQ(memcmp(in.body, out.body, TAVO_QUEUE_BODY_SIZE), 0);
    uint64_t back = 0;
    memcpy(&back, in.body + TAVO_QUEUE_BODY_SIZE - sizeof back, sizeof back);
    EXPECT_EQ(back, addr);

    ASSERT_EQ(tavo_queue_recv(q, &in, TAVO_QUEUE_BODY_SIZE, 0), (ssize_t)TAVO_QUEUE_BODY_SIZE);
    EXPECT_EQ(in.type, 7);
    EXPECT_STREQ(in.body, "second");
}

TEST_F(Queue, TextBodiesMustLeaveRoomForTheTerminator) {
    int q = create(TAVO_QUEUE_REQUEST_ID);
    ASSERT_GE(q, 0);
    // 127 characters plus the terminator fill the 128-byte body exactly; one more character gives
    // 128 bytes of text, which is refused with -1.
    std::string fits(TAVO_QUEUE_BODY_SIZE - 1, 'a');
    EXPECT_EQ(tavo_queue_send_text(q, fits), 0);
    EXPECT_EQ(tavo_queue_send_text(q, fits + "b"), -1);
    EXPECT_TRUE(log.contains("queue body of 128 bytes does not fit in 128"));

    tavo_queue_msg_t in{};
    ASSERT_EQ(tavo_queue_recv(q, &in, TAVO_QUEUE_BODY_SIZE, 0), (ssize_t)TAVO_QUEUE_BODY_SIZE);
    // send_text queues its messages as type 1.
    EXPECT_EQ(in.type, 1);
    EXPECT_EQ(std::string(in.body), fits);
    // nothing else was queued
    EXPECT_EQ(tavo_queue_recv(q, &in, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT), -1);
}

TEST_F(Queue, OversizedBuffersAreRefused) {
    int q = create(TAVO_QUEUE_REQUEST_ID);
    tavo_queue_msg_t m = message(1, "x");
    // -2 marks a bad length or a null buffer, as opposed to -1 for a failed queue call.
    EXPECT_EQ(tavo_queue_send(q, &m, TAVO_QUEUE_BODY_SIZE + 1, IPC_NOWAIT), -2);
    EXPECT_EQ(tavo_queue_send(q, nullptr, 1, IPC_NOWAIT), -2);
    EXPECT_EQ(tavo_queue_recv(q, &m, TAVO_QUEUE_BODY_SIZE + 1, 0), -2);
    EXPECT_EQ(tavo_queue_recv(q, nullptr, 1, 0), -2);
}

TEST_F(Queue, AQueueLeftByAnEarlierRunIsReplacedWithItsMessages) {
    // an earlier process left a queue under the same key, holding an address into itself
    ASSERT_EQ(mkdir(dir().c_str(), 0700) == 0 || errno == EEXIST, true);
    // The same ftok call as create reproduces the key that create will look up.
    key_t key = ftok(dir().c_str(), TAVO_QUEUE_REQUEST_ID);
    ASSERT_NE(key, -1);
    int stale = msgget(key, IPC_CREAT | 0666);
    ASSERT_GE(stale, 0);
    made.push_back(stale);
    tavo_queue_msg_t old = message(1, "{\"ptr\":140737488289792}");
    ASSERT_EQ(msgsnd(stale, &old, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT), 0);

    // Create removes the stale queue and makes a new, empty one, so the old message is gone rather
    // than delivered.
    int q = create(TAVO_QUEUE_REQUEST_ID);
    ASSERT_GE(q, 0);
    EXPECT_TRUE(log.contains("stale queue " + std::to_string(stale)));
    struct msqid_ds ds {};
    EXPECT_EQ(msgctl(stale, IPC_STAT, &ds), -1);  // the old queue is gone
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u);  // and its message with it
    tavo_queue_msg_t in{};
    EXPECT_EQ(tavo_queue_recv(q, &in, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT), -1);
}

TEST_F(Queue, AFullQueueRefusesWithoutBlockingOrRetrying) {
    int q = create(TAVO_QUEUE_REQUEST_ID);
    ASSERT_GE(q, 0);
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    // The capacity is counted in whole bodies: if msg_qbytes were 163840, room would be 163840 /
    // 128 = 1280.
    size_t room = ds.msg_qbytes / TAVO_QUEUE_BODY_SIZE;
    tavo_queue_msg_t m = message(1, "x");
    for (size_t i = 0; i < room; ++i)
        ASSERT_EQ(tavo_queue_send(q, &m, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT), 0) << i;
    EXPECT_FALSE(log.contains("queue send is fail!"));
    // The next send with IPC_NOWAIT fails with -1 straight away, logs the full-queue hint, and
    // leaves the count at room.
    EXPECT_EQ(tavo_queue_send(q, &m, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT), -1);
    EXPECT_TRUE(log.contains("id " + std::to_string(q) +
                             " queue send is fail! The possible cause is that the queue is full"));
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, room);
}

TEST_F(Queue, ReceiveFailuresLeaveDiagnostics) {
    tavo_queue_msg_t in{};
    // Id -1 is caught up front with a hint about initialisation, and no diagnostic commands are
    // run.
    EXPECT_EQ(tavo_queue_recv(-1, &in, TAVO_QUEUE_BODY_SIZE, 0), -1);
    EXPECT_TRUE(
        log.contains("tavo master control queue id is -1,maybe initialization is not complete"));
    EXPECT_EQ(sb.calls(), "");  // not a receive failure: no diagnostics

    // an empty queue polled without waiting is not a failure either
    int q = create(TAVO_QUEUE_REQUEST_ID);
    ASSERT_GE(q, 0);
    // An empty queue polled without waiting is not logged as a failure.
    EXPECT_EQ(tavo_queue_recv(q, &in, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT), -1);
    EXPECT_FALSE(log.contains("queue recv is fail!"));

    // a queue removed under the receiver is
    ASSERT_EQ(tavo_queue_delete(q), 0);
    // Receiving on a removed queue fails with EINVAL (22). It logs the error, runs top and ipcs
    // through the sandbox, and writes top.log, error.log and mem_stat.
    EXPECT_EQ(tavo_queue_recv(q, &in, TAVO_QUEUE_BODY_SIZE, 0), -1);
    EXPECT_TRUE(log.contains("id " + std::to_string(q) + " queue recv is fail!"));
    EXPECT_TRUE(log.contains("Error type: " + std::string(strerror(EINVAL)) + " , code:22"));
    EXPECT_TRUE(log.contains("tavo_queue_recv failed,maybe the queue is error."));
    std::string calls = sb.calls();
    EXPECT_NE(calls.find("top -b -n 1"), std::string::npos) << calls;
    EXPECT_NE(calls.find("ipcs -q"), std::string::npos) << calls;
    EXPECT_NE(testkit::read_file(sb.path("/data/homeassistant/logs/top.log")), "");
    EXPECT_NE(testkit::read_file(sb.path("/data/homeassistant/data/error.log"))
                  .find("]Error type: " + std::string(strerror(EINVAL)) + " , code:22\n"),
              std::string::npos);
    EXPECT_TRUE(testkit::file_exists(sb.path("/home/root/mem_stat")));

    // with flags the closing hint is left out
    log.clear();
    // With non-zero flags the failure is still logged, but the closing hint is left out.
    EXPECT_EQ(tavo_queue_recv(q, &in, TAVO_QUEUE_BODY_SIZE, MSG_NOERROR), -1);
    EXPECT_TRUE(log.contains("queue recv is fail!"));
    EXPECT_FALSE(log.contains("maybe the queue is error"));
}

TEST_F(Queue, DeleteReportsAQueueThatIsAlreadyGone) {
    int q = create(TAVO_QUEUE_EVENT_ID);
    ASSERT_GE(q, 0);
    EXPECT_EQ(tavo_queue_delete(q), 0);
    // The second delete finds no queue, returns -1 and logs the id.
    EXPECT_EQ(tavo_queue_delete(q), -1);
    EXPECT_TRUE(log.contains("if " + std::to_string(q) + " queue delete is fail!"));
}
