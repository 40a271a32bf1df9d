// The factory test node: a TCP server (port 9010) that a production-line test station connects
// to once the host is in factory mode. The station starts and stops the test with encrypted
// lines; the host answers with one encrypted status line per interface that answered (CAN,
// RS-485, lumaset BLE, SD card).
//
// Messages in both directions are lines: Base64 of the identity-key cipher, then "\n". The test
// ends on "stop" or "end", a factory exit, 60 passes (a pass is one wait of up to 3 s for the
// station), or the station closing the connection; every loop that reports stops with it.
#pragma once

#include <atomic>
#include <string>

inline constexpr int TEST_NODE_PORT = 9010;
inline constexpr const char *TEST_NODE_SD_CARD = "/dev/mmcblk0p1";
// A station line longer than this without its end is dropped.
inline constexpr size_t TEST_NODE_LINE_MAX = 4096;

// Correspondence flags: the interface answered during the test.
extern std::atomic<bool> flag_can_corre;
extern std::atomic<bool> flag_485_corre;
extern std::atomic<bool> flag_blue_core;
extern std::atomic<bool> flag_tf_core;

// Starts the test-node thread (when factory mode is entered); nothing while one runs. 0 or -1.
int test_node_init();
// The factory-test LED pattern.
void test_node_start_led();
// The port: 9010 unless TAVO_FACTORY_PORT says otherwise.
int test_node_port();
// True while the test-node thread runs.
bool test_node_running();

// One status line for the station: {"t":"status","opt":<opt>,"p":<p>} under the identity key,
// Base64, "\n". Empty when it cannot be encrypted ("test_node encrypt failed").
std::string test_node_report_line(const char *opt, int p);
// One station line: the `t` it carries ("start", "stop", "end"), or empty when it does not
// decrypt to JSON ("cjson_rev_data is null").
std::string test_node_request_of(const std::string &line);
