// The app's room list against the sandboxed daemon: pushed with `tavo-client` over UDP, answered
// page by page, and the finished table published on the local broker, read with `mosquitto_sub`
// and opened with `tavo-client --decode`.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>
#include <string>

#include "testkit/brokers.h"
#include "testkit/host.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kHomeMac = "001AB60400000042";
constexpr const char *kHomeKey = "hK7pW2qZ9xL4mN8s";

using testkit::shell_output;

class AppLists : public ::testing::Test {
  protected:
    // Each step waits on the one before it: the daemon must log its subscription and its handle
    // creation before the credentials are read from the sandbox parameters. If any of the three
    // values is empty, the assertion prints the parameter file.
    void SetUp() override {
        ASSERT_TRUE(sb.start_services());
        sb.write_home(kHomeMac, kHomeKey);
        daemon = std::make_unique<testkit::Daemon>(testkit::HostSandbox::daemon_program());
        ASSERT_TRUE(daemon->wait_for("clientid [master_control] sub 38 successfully", 40s))
            << daemon->output();
        ASSERT_TRUE(daemon->wait_for("device_handle_create is success!", 10s)) << daemon->output();
        user = sb.param("mqttUser");
        psw = sb.param("mqttPsw");
        key = sb.param("randomkey");
        ASSERT_FALSE(user.empty() || psw.empty() || key.empty())
            << testkit::read_file(sb.path("/data/homeassistant/data/tavo_params.json"));
        sub = testkit::Process({"mosquitto_sub", "-p", std::to_string(sb.mqtt_port()), "-u", user,
                                "-P", psw, "-v", "-t", "roominfo/#", "-t", "probe/#"},
                               sb.path("/var/lists-sub.log"));
        // A freshly started mosquitto_sub may not be subscribed yet, so a probe is published over
        // and over until it shows up in the log. Only after that can later room publications be
        // counted on to be captured.
        ASSERT_TRUE(testkit::eventually(
            [&] {
                shell_output("mosquitto_pub -p " + std::to_string(sb.mqtt_port()) + " -u " +
                             testkit::shell_quote(user) + " -P " + testkit::shell_quote(psw) +
                             " -t probe/x -m x");
                return raw().find("probe/x") != std::string::npos;
            },
            10s));
    }
    void TearDown() override {
        sub.stop();
        daemon.reset();
    }

    // The path is shell-quoted because every use goes through shell_output.
    std::string client() const {
        return testkit::shell_quote(testkit::binary_dir() + "/tools/tavo-client/tavo-client");
    }
    // Reads the whole log file again on each call, so each call sees everything the subscriber has
    // written so far.
    std::string raw() { return testkit::read_file(sb.path("/var/lists-sub.log")); }
    // The app's packets, each waited for, under the home key after its binding.
    std::string app(const std::string &packets) {
        // The packets arrive as already-quoted shell words. stderr is merged into the result so
        // that the assertions' failure messages show the client's errors too.
        return shell_output(client() + " -q --port " + std::to_string(sb.udp_port()) + " --key " +
                            testkit::shell_quote(kHomeKey) + " --tcid " +
                            testkit::shell_quote(kHomeMac) + " " + packets + " 2>&1");
    }
    // The room publications seen so far, opened.
    std::string rooms() {
        std::string lines;
        // The loop bound rereads the growing log, and the body takes its own copy. A trailing line
        // with no newline yet is skipped, since the subscriber may still be writing it.
        for (size_t pos = 0, nl; pos < raw().size(); pos = nl + 1) {
            const std::string all = raw();
            nl = all.find('\n', pos);
            if (nl == std::string::npos) break;
            std::string line = all.substr(pos, nl - pos);
            // rfind with position 0 tests for the prefix, so probe/x lines and any other topics
            // are left out.
            if (line.rfind("roominfo/", 0) == 0) lines += line + "\n";
        }
        // If no room line has arrived yet, the decoder is not run at all.
        if (lines.empty()) return "";
        // The lines go through a file on stdin because the decoder reads them from there, using
        // the randomkey taken from the parameters.
        testkit::write_file(sb.path("/var/lists-lines"), lines);
        return shell_output(client() + " --decode --key " + testkit::shell_quote(key) + " <" +
                            testkit::shell_quote(sb.path("/var/lists-lines")) + " 2>&1");
    }

    testkit::HostSandbox sb;
    std::unique_ptr<testkit::Daemon> daemon;
    testkit::Process sub;
    std::string user, psw, key;
};

}  // namespace

TEST_F(AppLists, RoomListPushIsAnsweredPageByPageAndTheTablePublished) {
    // The bind packet goes first. Two roomListPush pages follow, both with "sum" 3: "i" 0 carries
    // rooms 11 and 12, and "i" 2 carries room 13.
    const std::string out = app(
        testkit::shell_quote(R"(i1 {"t":"UBind","mac":"miniApp","devCnt":0})") + " " +
        testkit::shell_quote(
            R"(i0 {"t":"roomListPush","i":0,"sum":3,"roomList":[{"id":11,"sId":1,"name":"hall"},{"id":12,"sId":2,"name":"kitchen"}]})") +
        " " +
        testkit::shell_quote(
            R"(i0 {"t":"roomListPush","i":2,"sum":3,"roomList":[{"id":13,"sId":3,"name":"study"}]})"));
    // The client's quiet output must contain the daemon's per-page reply, the completion notice
    // and the home MAC.
    EXPECT_NE(out.find("\"roomListPushRes\""), std::string::npos) << out << daemon->output();
    EXPECT_NE(out.find("\"syncRoomListDone\""), std::string::npos) << out << daemon->output();
    EXPECT_NE(out.find(kHomeMac), std::string::npos) << out;
    // The table, retained on "roominfo/<home>" for the local applications.
    EXPECT_TRUE(testkit::eventually(
        [&] {
            // rooms() decodes every room line seen so far on each poll. The check passes once both
            // the first page's second room and the last page's room are in the table.
            const std::string r = rooms();
            // each room with its own id
            return r.find(R"("id":12,"sId":2,"name":"kitchen")") != std::string::npos &&
                   r.find(R"("id":13,"sId":3,"name":"study")") != std::string::npos;
        },
        10s))
        << raw() << rooms() << daemon->output();
}
