// ble-sim: plays the BLE controller behind the host's serial device and a phone in front of it.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ble_provision.h"
#include "ble_sim.h"
#include "option_value.h"
#include "sim_link.h"

namespace {

// Prints the help to standard output; it is also handed to option_value with each option that
// takes a value.
void usage() {
    printf(
        "usage: ble-sim [--link PATH] [--mtu N] [--company ID] [--wait MS] [--timeout MS] "
        "[TEXT...]\n"
        "Plays the BLE controller on a pty linked at PATH (default $TAVO_ROOT/dev/ttyS7; without\n"
        "TAVO_ROOT, --link is needed; only a pty link is ever replaced or removed) and a\n"
        "phone: waits for the host to advertise, checks the advertisement, connects, exchanges\n"
        "the MTU (default 247), discovers the configuration service, turns notifications on,\n"
        "reads the hardware id, writes each TEXT (or each line of standard input) and prints\n"
        "the notifications that follow within --wait ms (default 2000); then disconnects.\n"
        "--timeout: how long to wait for advertising (default 60000 ms).\n"
        "--company: the expected company identifier (default $TAVO_BLE_COMPANY_ID or 0xffff).\n"
        "Exit status: 0 done, 2 the host never advertised, 1 any other failure.\n"
        "--hold-flow: no phone; the controller holds flow control off (the host's writes wait)\n"
        "until SIGTERM or SIGINT.\n"
        "--controller: no phone; the controller alone until SIGTERM or SIGINT. SIGUSR1 holds flow\n"
        "control off, SIGUSR2 lets it go (from the start with --hold-flow); each change of flow\n"
        "and of the host's advertising is printed.\n"
        "\n"
        "ble-sim --provision [--ssid S] [--psw P] [--gnet-key 8HEX] [--gnet-id N] [--dis-host H]\n"
        "        [--home-id N] [--home-mac M --home-key K] [--root DIR] [--drop-after-bind]\n"
        "Provisions a host as the phone app does: bind, the network settings (GnetDev, in CP\n"
        "packets), the wait for bleinfo while the host joins Wi-Fi, homeBind; prints each step\n"
        "and at the end the home MAC and key. In the sandbox DIR (default $TAVO_ROOT) it also\n"
        "plays the access point: once wpa_cli enabled the network, wpa_status says COMPLETED.\n"
        "--drop-after-bind: the link is lost after blekey; the phone reconnects once the host\n"
        "advertises again and goes on.\n");
}

void flush(ble_sim_phone &phone, size_t &shown) {
    auto t = phone.transcript();
    for (; shown < t.size(); ++shown) printf("%s\n", t[shown].c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const char *root = getenv("TAVO_ROOT");
    std::string link;
    uint16_t mtu = 247;
    // The same company identifier the host takes from its environment, unless given.
    const char *company_env = getenv("TAVO_BLE_COMPANY_ID");
    // An empty TAVO_BLE_COMPANY_ID counts as unset. Base 0 accepts a 0x prefix, and the cast keeps
    // only the low 16 bits: "0x1234" gives 0x1234, and 70000 gives 4464.
    uint16_t company =
        company_env && *company_env ? uint16_t(strtoul(company_env, nullptr, 0)) : 0xFFFF;
    int wait_ms = 2000, timeout_ms = 60000;
    std::vector<std::string> texts;
    bool provision = false, hold_flow = false, controller_only = false;
    ble_provision_options po;
    po.default_key = "q7T2mV#9k4P!zR6w";  // the fixed default key (key type 1)
    po.root = root ? root : "";
    // Options are matched in order, and a later repeat overwrites an earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return option_value(argc, argv, i, usage); };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--link") {
            link = value();
        } else if (a == "--mtu") {
            mtu = uint16_t(strtoul(value().c_str(), nullptr, 0));
        } else if (a == "--company") {
            company = uint16_t(strtoul(value().c_str(), nullptr, 0));
        } else if (a == "--wait") {
            wait_ms = atoi(value().c_str());
        } else if (a == "--timeout") {
            timeout_ms = atoi(value().c_str());
        } else if (a == "--provision") {
            provision = true;
        } else if (a == "--hold-flow") {
            hold_flow = true;
        } else if (a == "--controller") {
            controller_only = true;
        } else if (a == "--ssid") {
            po.ssid = value();
        } else if (a == "--psw") {
            po.psw = value();
        } else if (a == "--gnet-key") {
            po.gnet_key = value();
        } else if (a == "--gnet-id") {
            po.gnet_id = uint32_t(strtoul(value().c_str(), nullptr, 0));
        } else if (a == "--dis-host") {
            po.dis_host = value();
        } else if (a == "--home-id") {
            po.home_id = atoi(value().c_str());
        } else if (a == "--home-mac") {
            po.home_mac = value();
        } else if (a == "--home-key") {
            po.home_key = value();
        } else if (a == "--drop-after-bind") {
            po.drop_after_bind = true;
        } else if (a == "--root") {
            po.root = value();
        } else {
            // Any argument that is not a known option, even one starting with a dash, becomes a
            // TEXT to write.
            texts.push_back(a);
        }
    }

    // An empty result means no usable path could be formed, and the program exits with status 1.
    link = sim_path("ble-sim", link, "/dev/ttyS7", "--link");
    if (link.empty()) return 1;
    // Provisioning plays the access point inside a sandbox directory, so it refuses to run without
    // one.
    if (provision && po.root.empty()) {
        fprintf(stderr,
                "ble-sim: --provision plays the access point in a sandbox: set TAVO_ROOT "
                "or give --root DIR\n");
        return 1;
    }
    // Default options: a 27-byte ACL buffer, 4 credits, each host fragment completed at once, and
    // 27-byte fragments towards the host.
    ble_sim_controller ctl;
    // The EEXIST hint tells the user that something other than a simulator's pty link already sits
    // at the path.
    if (ctl.open() != 0 || sim_link_make(ctl.slave(), link) != 0) {
        fprintf(stderr, "ble-sim: cannot make the pty at %s: %s%s\n", link.c_str(), strerror(errno),
                errno == EEXIST ? " (not a simulator's link: left alone)" : "");
        return 1;
    }
    // The link goes with the controller, while it is still ours.
    struct Unlink {
        std::string slave, path;
        ~Unlink() { sim_link_remove(slave, path); }
    } unlink_at_exit{ctl.slave(), link};
    if (hold_flow || controller_only) {
        // No phone: the controller answers the host, and its flow control is held off (every
        // byte the host writes waits) for as long as asked.
        sigset_t set;
        // The signals are blocked so that they queue up for sigtimedwait instead of taking their
        // default action. Otherwise SIGTERM would end the process without running Unlink's
        // destructor.
        sigemptyset(&set);
        for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        // Reports errno and returns false when the controller cannot change flow control; the
        // callers then exit with status 1.
        auto flow = [&](bool hold) {
            if (!ctl.hold_flow(hold)) {
                fprintf(stderr, "ble-sim: cannot %s flow control: %s\n", hold ? "hold" : "release",
                        strerror(errno));
                return false;
            }
            printf("%s\n", hold ? "flow control held off" : "flow control let go");
            fflush(stdout);
            return true;
        };
        if (hold_flow && !flow(true)) return 1;
        printf("controller on %s -> %s%s\n", link.c_str(), ctl.slave().c_str(),
               hold_flow ? "; holding flow control off until stopped" : "");
        fflush(stdout);
        bool advertising = false;
        // The 50 ms timeout lets the loop notice advertising changes about 20 times a second, even
        // when no signal arrives.
        const timespec tick{0, 50 * 1000 * 1000};
        for (;;) {
            // On timeout sigtimedwait returns -1, which matches no branch, so only the advertising
            // check runs.
            const int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGTERM || sig == SIGINT) return 0;
            if ((sig == SIGUSR1 || sig == SIGUSR2) && !flow(sig == SIGUSR1)) return 1;
            // Only changes are printed: the local flag follows the controller's state one
            // transition at a time.
            if (ctl.advertising() != advertising) {
                advertising = !advertising;
                printf("host %s\n", advertising ? "advertising" : "stopped advertising");
                fflush(stdout);
            }
        }
    }
    printf("controller on %s -> %s; waiting for advertising\n", link.c_str(), ctl.slave().c_str());
    fflush(stdout);
    ble_sim_phone phone(ctl);
    // The provisioning run takes the shared MTU, company and timeout settings, and its return
    // value is the exit status.
    if (provision) {
        po.mtu = mtu;
        po.company = company;
        po.timeout_ms = timeout_ms;
        ble_provision_result result;
        int rc = ble_provision_run(ctl, phone, po, &result, [](const std::string &line) {
            printf("%s\n", line.c_str());
            fflush(stdout);
        });
        return rc;
    }
    size_t shown = 0;
    auto advertising = [&] { return ctl.advertising(); };
    // Polls every 50 ms until the deadline, so the real wait can run up to one tick longer than
    // --timeout.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!advertising() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!advertising()) {
        fprintf(stderr, "ble-sim: the host did not advertise\n");
        return 2;
    }
    // The advertisement is checked against the random address the host gave the controller, and
    // the transcript is flushed before any failure is reported.
    std::string bad = phone.check_advertising(ctl.random_address(), company);
    flush(phone, shown);
    if (!bad.empty()) {
        fprintf(stderr, "ble-sim: advertisement: %s\n", bad.c_str());
        return 1;
    }
    // exchange_mtu returns 0 on failure. The comma expression flushes the transcript first and
    // then returns 1.
    if (!phone.connect() || !phone.exchange_mtu(mtu)) return flush(phone, shown), 1;
    auto services = phone.discover();
    // Each handle stays 0 unless a characteristic with the matching two-byte UUID is found. ATT
    // handles start at 1, so 0 means not found.
    uint16_t command = 0, cccd = 0, hardware = 0;
    for (const auto &s : services)
        for (const auto &c : s.chars) {
            if (c.uuid == sim_bytes{0x03, 0xFD}) command = c.value;
            if (c.uuid == sim_bytes{0x04, 0xFD}) cccd = c.cccd;
            if (c.uuid == sim_bytes{0x06, 0xFD}) hardware = c.value;
        }
    flush(phone, shown);
    if (!command || !cccd || !hardware) {
        fprintf(stderr, "ble-sim: configuration service not found\n");
        return 1;
    }
    // Writing 0x0001, little-endian, to the client configuration descriptor switches notifications
    // on. The host's replies to the commands arrive as notifications.
    if (!phone.write(cccd, {0x01, 0x00})) return flush(phone, shown), 1;
    // read_long goes on with Read Blob, so a hardware id longer than one read still arrives whole.
    // A failed read is just left out of the transcript.
    if (auto id = phone.read_long(hardware))
        phone.note("hardware id: \"" + std::string(id->begin(), id->end()) + "\"");
    flush(phone, shown);

    auto send = [&](const std::string &text) {
        // A write carries at most MTU - 3 bytes; longer texts go in parts.
        size_t part = size_t(phone.mtu() - 3);
        for (size_t off = 0; off < text.size(); off += part) {
            std::string p = text.substr(off, part);
            if (!phone.write(command, sim_bytes(p.begin(), p.end()))) return false;
        }
        // Collects notifications until none arrives within wait_ms. The first 3 bytes of each, the
        // opcode and the handle, are skipped when it is shown.
        while (auto n = phone.wait_notification(wait_ms))
            phone.note("notification: \"" + std::string(n->begin() + 3, n->end()) + "\"");
        flush(phone, shown);
        return true;
    };
    bool ok = true;
    if (!texts.empty()) {
        // send(t) comes first so that each text is still sent after an earlier one failed; with ok
        // first, short-circuiting would skip the rest.
        for (const auto &t : texts) ok = send(t) && ok;
    } else {
        std::string line;
        // Empty lines on standard input are skipped rather than sent as empty writes.
        while (std::getline(std::cin, line))
            if (!line.empty()) ok = send(line) && ok;
    }
    // The last flush shows whatever the disconnect added to the transcript before the exit status
    // is chosen.
    phone.disconnect();
    flush(phone, shown);
    return ok ? 0 : 1;
}
