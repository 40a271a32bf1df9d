/*
 * Tests for the file channel that the miniApp file TCP thread serves, driven over loopback through
 * App, which sends raw bytes and splits the replies into whole JSON objects. The fixture exports a
 * free port through TAVO_FILE_PORT and sets a 5000 ms idle limit. It then starts the server and
 * waits for its startup log line before any test connects. A SoUpdate header switches the
 * connection to counting raw archive bytes into the sandbox, after which parsing packets resumes.
 * The tests also cover refused names, idle or dropped transfers, configStatus files and scene
 * pushes handed to a registered publisher.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/tavo_log.h"
#include "core/tavo_data_tool.h"
#include "link/tavo_socket.h"
#include "test_tavo_socket_util.h"
#include "testkit/testkit.h"

using namespace socktest;
namespace fs = std::filesystem;

namespace {

const std::string kArchive = "47553.tar.gz";

// The app's side of one connection: its answers are JSON objects back to back.
class App {
  public:
    explicit App(int port) : fd_(tcp_connect(port)) {}
    int fd() const { return fd_.get(); }
    bool send(const std::string &s) { return send_all(fd_.get(), s); }
    // Returns the next whole object, reading more only when the buffer holds none. A timeout or a
    // closed peer yields an empty string. Example: with buf_ holding {"a":1}{"b" it returns
    // {"a":1} and keeps {"b" for the next call.
    std::string next(int ms = 5000) {
        for (;;) {
            std::string_view cur(buf_);
            std::string obj;
            if (get_json_item_iter_str(&cur, &obj) == 0) {
                // The parse leaves cur on the unread tail, so the size difference is the count of
                // bytes consumed from the front.
                buf_.erase(0, buf_.size() - cur.size());
                return obj;
            }
            std::string more = recv_some(fd_.get(), ms);
            if (more.empty()) return "";
            buf_ += more;
        }
    }

  private:
    Fd fd_;
    std::string buf_;
};

// The header has no trailing separator, so bytes appended in the same send are taken as the start
// of the archive body.
std::string so_update(size_t size, const std::string &name = kArchive) {
    return "{\"t\":\"SoUpdate\",\"filename\":\"" + name +
           "\",\"filesize\":" + std::to_string(size) + "}";
}

std::string payload(size_t n) {
    std::string p;
    // Cycles through six characters that include braces, a newline and a NUL, so the body only
    // comes out intact if the server counts bytes instead of parsing them. Example: payload(7) is
    // "{}\n\0ab{".
    for (size_t i = 0; i < n; ++i) p += char("{}\n\0ab"[i % 6]);
    return p;
}

class FileChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(4);
        port = free_port(SOCK_STREAM);
        set_env_port("TAVO_FILE_PORT", port);
        // A generous default, so the ordinary transfers below finish well inside the limit; the
        // idle and scene tests lower it.
        tavo::socket_detail::file_idle_ms_set(5000);
        ASSERT_EQ(miniApp_file_tcp_thread_create(), 0);
        // Connecting before this line appears could race the server's listen.
        ASSERT_TRUE(log.wait_for("miniApp file tcp server ["));
    }
    void TearDown() override {
        miniApp_file_tcp_thread_stop();
        // Drops any publisher lambda that captures a finished test's locals.
        tavo_socket_scene_publisher_set(nullptr);
    }
    std::string archive() const { return sb.path("/data/homeassistant/data/so_file/") + kArchive; }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    int port = 0;
};

}  // namespace

TEST_F(FileChannel, AnArchiveIsStoredOnceAllItsBytesArrived) {
    const std::string data = payload(3000);
    const std::string finish = "{\"t\":\"finish\",\"filename\":\"47553.tar.gz\",\"finish\":1}";
    struct Case {
        const char *name;
        std::vector<std::string> segments;  // after the header
        bool header_carries_bytes;
    };
    // In the first case 3000 bytes follow the header in two sends of 1000 and 2000. In the second
    // the header carries the first 700 bytes and 2300 follow after the reply.
    const Case cases[] = {
        {"header, then the bytes in pieces", {data.substr(0, 1000), data.substr(1000)}, false},
        {"header and the first bytes together", {data.substr(700)}, true},
    };
    for (const auto &c : cases) {
        App app(port);
        ASSERT_GE(app.fd(), 0);
        ASSERT_TRUE(
            app.send(so_update(data.size()) + (c.header_carries_bytes ? data.substr(0, 700) : "")));
        EXPECT_EQ(app.next(), "{\"t\":\"SoUpdateRet\",\"ret\":200}") << c.name;
        for (const auto &s : c.segments) ASSERT_TRUE(app.send(s));
        // finish 1 comes only once all 3000 bytes are in, and the stored file must match them
        // exactly.
        EXPECT_EQ(app.next(), finish) << c.name;
        EXPECT_EQ(testkit::read_file(archive()), data) << c.name;
    }

    // Bytes after the archive in the same segment are the next packet.
    App app(port);
    // A 5-byte archive and a configStatus packet share one send, so the server has to stop after
    // exactly 5 bytes and parse the rest as a packet.
    ASSERT_TRUE(app.send(so_update(5) +
                         "12345{\"t\":\"configStatus\",\"oper\":\"r\",\"orderID\":\"7\"}\n"));
    EXPECT_EQ(app.next(), "{\"t\":\"SoUpdateRet\",\"ret\":200}");
    EXPECT_EQ(app.next(), finish);
    EXPECT_EQ(app.next(), "{\"t\":\"configStatusAck\",\"data\":\"\"}");
    EXPECT_EQ(testkit::read_file(archive()), "12345");
}

TEST_F(FileChannel, OnlyTheArchiveNameIsAccepted) {
    App app(port);
    // Two names that climb out of the directory and one that differs from the expected name; each
    // gets 406 and a refusal log line.
    for (const std::string name :
         {"../../../tmp/evil.tar.gz", "47553.tar.gz/../x", "other.tar.gz"}) {
        ASSERT_TRUE(app.send(so_update(4, name)));
        EXPECT_EQ(app.next(), "{\"t\":\"SoUpdateRet\",\"ret\":406}") << name;
        EXPECT_TRUE(log.contains("so file name " + name + " refused")) << name;
    }
    // The right name with size 0 is refused too.
    ASSERT_TRUE(app.send(so_update(0)));
    EXPECT_EQ(app.next(), "{\"t\":\"SoUpdateRet\",\"ret\":406}");
    // Refused headers start no transfer: the next bytes are read as packets again.
    ASSERT_TRUE(app.send("{\"t\":\"configStatus\",\"oper\":\"r\",\"orderID\":\"1\"}"));
    EXPECT_EQ(app.next(), "{\"t\":\"configStatusAck\",\"data\":\"\"}");
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(FileChannel, AnIdleTransferRemovesThePartialFile) {
    // Lowers the limit to 300 ms, so the transfer stalls after 100 of 1000 bytes. The server then
    // reports finish 0, closes the connection and removes the partial file.
    tavo::socket_detail::file_idle_ms_set(300);
    App app(port);
    ASSERT_TRUE(app.send(so_update(1000) + payload(100)));
    EXPECT_EQ(app.next(), "{\"t\":\"SoUpdateRet\",\"ret\":200}");
    EXPECT_EQ(app.next(), "{\"t\":\"finish\",\"filename\":\"47553.tar.gz\",\"finish\":0}");
    EXPECT_TRUE(closed_by_peer(app.fd()));
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(FileChannel, AConnectionLostMidTransferLeavesNoPartialFile) {
    {
        App app(port);
        ASSERT_TRUE(app.send(so_update(1000) + payload(100)));
        EXPECT_EQ(app.next(), "{\"t\":\"SoUpdateRet\",\"ret\":200}");
    }
    EXPECT_TRUE(log.wait_for("closed during a file transfer"));
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(FileChannel, ConfigStatusIsWrittenUnderItsOrderIdAndReadBack) {
    const std::string dir = sb.path("/data/homeassistant/data/");
    // The test expects a write to remove configStatus files left under other order ids.
    testkit::write_file(dir + "configStatus_old", "stale");
    App app(port);
    ASSERT_TRUE(app.send(
        "{\"t\":\"configStatus\",\"oper\":\"w\",\"data\":\"hello\",\"orderID\":\"A-1\"}\n"));
    EXPECT_EQ(app.next(), "{\"t\":\"configStatusAck\"}");
    EXPECT_EQ(testkit::read_file(dir + "configStatus_A-1"), "hello");
    EXPECT_FALSE(fs::exists(dir + "configStatus_old"));

    ASSERT_TRUE(app.send("{\"t\":\"configStatus\",\"oper\":\"r\",\"orderID\":\"A-1\"}\n"));
    EXPECT_EQ(app.next(), "{\"t\":\"configStatusAck\",\"data\":\"hello\"}");

    // Order ids with a path separator, a parent step or no text at all get 406. The stored file
    // stays as it was and nothing is written above the directory.
    for (const std::string bad : {"../../x", "a/b", ""}) {
        ASSERT_TRUE(
            app.send("{\"t\":\"configStatus\",\"oper\":\"w\",\"data\":\"x\",\"orderID\":\"" + bad +
                     "\"}\n"));
        EXPECT_EQ(app.next(), "{\"t\":\"configStatusAck\",\"ret\":406}") << bad;
    }
    EXPECT_EQ(testkit::read_file(dir + "configStatus_A-1"), "hello");
    EXPECT_FALSE(fs::exists(sb.path("/data/x")));
}

TEST_F(FileChannel, ASceneIsPublishedAndItsReplyForwarded) {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> published;
    bool reply = true;
    // Runs on the server's thread, so the recorded list and the reply flag sit behind mu. While
    // reply is set, the answer is put from inside the publish call itself.
    tavo_socket_scene_publisher_set([&](const char *topic, const char *text) {
        std::lock_guard lk(mu);
        published.emplace_back(topic, text);
        if (reply) tavo_socket_scene_reply_put("{\"t\":\"sceneSingleSetRes\",\"res\":200}");
        return 0;
    });
    struct Case {
        int oper, type;
        const char *topic;
    };
    // oper selects create or delete and type selects interactive or scene in the topic.
    const Case cases[] = {{0, 0, "scene/create/interactive"},
                          {0, 1, "scene/create/scene"},
                          {1, 0, "scene/delete/interactive"},
                          {1, 1, "scene/delete/scene"}};
    App app(port);
    for (const auto &c : cases) {
        // A scene of more than 1500 bytes arrives in two sends, 900 bytes and then the rest, after
        // its length header.
        const std::string scene = "{\"oper\":" + std::to_string(c.oper) +
                                  ",\"type\":" + std::to_string(c.type) + ",\"scene\":{\"n\":\"" +
                                  std::string(1500, 's') + "\"}}";
        ASSERT_TRUE(app.send("{\"t\":\"sceneSinglepushLen\",\"size\":" +
                             std::to_string(scene.size()) + ",\"requestId\":\"r1\"}"));
        EXPECT_EQ(app.next(), "{\"t\":\"sceneSinglepushLenRet\",\"ret\":200,\"requestId\":\"r1\"}");
        ASSERT_TRUE(app.send(scene.substr(0, 900)));
        ASSERT_TRUE(app.send(scene.substr(900)));
        EXPECT_EQ(app.next(), "{\"t\":\"sceneSingleSetRes\",\"res\":200}") << c.topic;
        std::lock_guard lk(mu);
        ASSERT_FALSE(published.empty());
        EXPECT_EQ(published.back(), std::make_pair(std::string(c.topic), scene));
    }

    // No reply within the idle limit: the app is told the scene failed.
    tavo::socket_detail::file_idle_ms_set(1000);
    {
        std::lock_guard lk(mu);
        reply = false;
    }
    const std::string scene = "{\"oper\":1,\"type\":1,\"sceneid\":5}";
    ASSERT_TRUE(app.send("{\"t\":\"sceneSinglepushLen\",\"size\":" + std::to_string(scene.size()) +
                         ",\"requestId\":7}" + scene));
    EXPECT_EQ(app.next(), "{\"t\":\"sceneSinglepushLenRet\",\"ret\":200,\"requestId\":7}");
    EXPECT_EQ(app.next(),
              "{\"t\":\"sceneSingleSetRes\",\"oper\":1,\"sceneid\":-1,\"res\":500,"
              "\"lumasetId\":-1,\"requestId\":7}");
    EXPECT_TRUE(log.contains("scene reply did not arrive"));
}

// TearDown cleared any publisher, so this push has nowhere to go and gets the 500 failure answer.
TEST_F(FileChannel, WithoutAScenePublisherTheSceneFails) {
    App app(port);
    const std::string scene = "{\"oper\":0,\"type\":0,\"scene\":{}}";
    ASSERT_TRUE(app.send("{\"t\":\"sceneSinglepushLen\",\"size\":" + std::to_string(scene.size()) +
                         ",\"requestId\":\"q\"}" + scene));
    EXPECT_EQ(app.next(), "{\"t\":\"sceneSinglepushLenRet\",\"ret\":200,\"requestId\":\"q\"}");
    EXPECT_EQ(app.next(),
              "{\"t\":\"sceneSingleSetRes\",\"oper\":0,\"sceneid\":-1,\"res\":500,"
              "\"lumasetId\":-1,\"requestId\":\"q\"}");
    EXPECT_TRUE(
        log.contains("no scene publisher registered, scene/create/interactive not published"));
}
