// The lighting module link of the real daemon through a real pty: the simulator behind the
// sandbox's /dev/ttyS5.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lumaset/lumaset_db.h"
#include "testkit/host.h"
#include "testkit/lumaset_sim.h"

using namespace std::chrono_literals;

namespace {

std::string shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

}  // namespace

TEST(LumasetLink, StartupHandshakeAndStatusReportOverThePty) {
    testkit::HostSandbox sb;
    ASSERT_TRUE(sb.start_services());
    // a light the host knows but believes offline
    lumaset_sql_tables_create();
    host_lumaset_devcie_info_t light;
    light.addr = 12;
    snprintf(light.mac, sizeof light.mac, "a4c1380f0112");
    snprintf(light.mid, sizeof light.mid, "46745");
    light.online = 0;
    snprintf(light.status, sizeof light.status, "0");
    light.rowid = -1;
    ASSERT_EQ(lumaset_info_sql_table_insert(LU_INFO_DB, LU_INFO_TABLE, &light), 1);
    const std::string db = sb.path(LU_INFO_DB);
    const std::string online = "sqlite3 '" + db + "' 'select ONLINE from lu_table where ADDR=12'";
    ASSERT_EQ(shell(online), "0\n");

    testkit::LumasetSim sim(sb.root(), {"--light", "12:46745:on", "--mac", "0277656c6c31"});
    testkit::Daemon d(testkit::HostSandbox::daemon_program());
    ASSERT_TRUE(d.wait_for("[LUMASET]open /dev/ttyO2 success!", 30s)) << d.output();
    // start-up: AT+TYPE, the module's AT+ACKTYPE, then AT+MONITOR
    ASSERT_TRUE(sim.wait_for("rx AT+TYPE | 41 54 2b 54 59 50 45 2f ad 2f ad", 10s)) << sim.log();
    ASSERT_TRUE(sim.wait_for("tx 41 54 2b 41 43 4b 54 59 50 45\n", 10s)) << sim.log();
    ASSERT_TRUE(sim.wait_for("rx AT+MONITOR  | 41 54 2b 4d 4f 4e 49 54 4f 52 20 33", 10s))
        << sim.log() << d.output();

    sim.send("mdata 12");
    EXPECT_TRUE(testkit::eventually([&] { return shell(online) == "1\n"; }, 10s))
        << sim.log() << d.output();
    EXPECT_TRUE(d.wait_for("mdata_recv is not more than 256", 5s));

    // the module's MAC from its AT+RSPC answers the app's binding
    const std::string client = testkit::binary_dir() + "/tools/tavo-client/tavo-client";
    EXPECT_NE(shell("'" + client + "' '{\"t\":\"UBind\",\"devCnt\":0}' 2>/dev/null")
                  .find("\"lumasetMac\":\t\"0277656c6c31\""),
              std::string::npos)
        << d.output();
}
