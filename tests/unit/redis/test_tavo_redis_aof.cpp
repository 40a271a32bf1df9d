// The append-only check of start-up on files written by a real redis-server and then damaged as
// a power cut would; afterwards a redis-server that refuses truncated files must start on them.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/tavo_log.h"
#include "redis/tavo_redis.h"
#include "redis_client.h"
#include "testkit/brokers.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char *kPassword = "aof-Pw";

class AofCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        tavo_log_level_set(TAVO_LOG_INFO);
        data = sb.path("/data/homeassistant/data");
        manifest = sb.path(TAVO_REDIS_AOF_MANIFEST);
    }

    // redis-server on the sandbox's data directory with the host's append-only settings.
    testkit::Process server(int port) {
        return testkit::Process({"redis-server", "--port", std::to_string(port), "--bind",
                                 "127.0.0.1", "--requirepass", kPassword, "--save", "",
                                 "--appendonly", "yes", "--appenddirname", "appendonlydir",
                                 "--appendfilename", "host.aof", "--aof-load-truncated", "no",
                                 "--dir", data, "--daemonize", "no"},
                                data + "/redis-" + std::to_string(port) + ".log");
    }
    // Writes room1..room3 through a real server and stops it.
    void write_rooms() {
        int port = testkit::free_tcp_port();
        auto p = server(port);
        ASSERT_TRUE(testkit::eventually([&] { return testkit::tcp_port_open(port); }));
        for (int i = 1; i <= 3; ++i)
            ASSERT_EQ(redis_cmd(port, kPassword,
                                {"SET", "room" + std::to_string(i), "value" + std::to_string(i)}),
                      "OK");
        p.stop();
        ASSERT_TRUE(fs::exists(manifest));
    }
    // Starts a server on the files; its key count, or -1 when it does not come up.
    long keys_after_start() {
        int port = testkit::free_tcp_port();
        auto p = server(port);
        std::string n;
        // The port opens before the files are loaded; DBSIZE answers a number once they are.
        testkit::eventually(
            [&] {
                n = redis_cmd(port, kPassword, {"DBSIZE"});
                return (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0]))) ||
                       !p.running();
            },
            10s);
        if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) return -1;
        return std::stol(n);
    }
    std::string incr() const { return data + "/appendonlydir/host.aof.1.incr.aof"; }
    static void cut(const std::string &path, long by) {
        fs::resize_file(path, fs::file_size(path) - by);
    }

    testkit::Sandbox sb;
    testkit::LogCapture log;
    std::string data, manifest;
};

TEST_F(AofCheck, NoManifestIsNothingToDo) {
    EXPECT_EQ(redis_checking(), 0);
    EXPECT_FALSE(log.contains("error"));
}

TEST_F(AofCheck, IntactFilesAreLeftAlone) {
    write_rooms();
    const auto before = testkit::read_file(manifest) + testkit::read_file(incr());
    EXPECT_EQ(redis_checking(), 0);
    EXPECT_FALSE(log.contains("redis  aof  file is error!!!"));
    EXPECT_EQ(testkit::read_file(manifest) + testkit::read_file(incr()), before);
    EXPECT_EQ(sb.calls().find("systemctl restart redis"), std::string::npos);
    EXPECT_EQ(keys_after_start(), 3);
}

// Damage of a power cut: the repair makes the files loadable again, keeping every whole command.
TEST_F(AofCheck, CutFilesAreRepairedSoRedisStarts) {
    struct Case {
        const char *what;
        long incr_cut;      // bytes cut off the last append-only file
        long manifest_cut;  // bytes cut off the manifest; -1: emptied
        long keys;
    } cases[] = {
        {"append-only file cut inside its last command", 5, 0, 2},
        {"manifest cut inside its last line", 0, 10, 3},
        {"manifest emptied", 0, -1, 3},
        {"both cut", 5, 3, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data + "/appendonlydir");
        write_rooms();
        if (c.incr_cut) cut(incr(), c.incr_cut);
        if (c.manifest_cut > 0) cut(manifest, c.manifest_cut);
        if (c.manifest_cut < 0) fs::resize_file(manifest, 0);
        ASSERT_EQ(keys_after_start(), -1) << "the damage must keep redis-server from starting";
        log.clear();
        testkit::write_file(sb.path("/var/calls.log"), "");
        EXPECT_EQ(redis_checking(), 0) << log.text();
        // Redis, which gave up on the damaged files, is started again on the repaired ones.
        EXPECT_NE(sb.calls().find("systemctl restart redis"), std::string::npos);
        if (c.incr_cut) {
            EXPECT_TRUE(log.contains("redis  aof  file is error!!!"));
            EXPECT_TRUE(log.contains("fix successful"));
        }
        if (c.manifest_cut) {
            EXPECT_TRUE(log.contains("was cut short, rebuilt with 2 files"));
        }
        EXPECT_EQ(keys_after_start(), c.keys);
        EXPECT_EQ(redis_checking(), 0);
    }
}

TEST_F(AofCheck, UnrepairableFilesFail) {
    write_rooms();
    const std::string base = data + "/appendonlydir/host.aof.1.base.rdb";
    testkit::write_file(base, "REDIS0010 this is not a snapshot");
    EXPECT_EQ(redis_checking(), -1);
    EXPECT_TRUE(log.contains("redis  aof  file is error!!!"));
    EXPECT_TRUE(log.contains("fix failure"));
}

}  // namespace
