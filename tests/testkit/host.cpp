/*
 * Implements the integration-test host harness: a scanner for sanitizer reports, a Daemon that
 * forks a program into its own process group and gathers its stdout and stderr through a pipe
 * drained by a background thread, and a HostSandbox that picks distinct loopback ports, exports
 * them as TAVO_* environment variables and runs the sandbox service scripts. For a live child,
 * Daemon's stop and terminate both end in kill_now, which reaps the child, joins the reader,
 * closes the pipe and then checks the finished output once. The sandbox sets the environment in
 * its constructor, so a daemon has to be started after it to inherit the ports.
 */
#include "testkit/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "testkit/brokers.h"

namespace testkit {

int free_udp_port() {
    return reserve_port(SOCK_DGRAM);
}

// Each line is matched on its own, so the ^ anchor means a report counts only at a line start:
// "==12==ERROR: LeakSanitizer: x" matches, while "peer sent WARNING: ThreadSanitizer: " does not.
std::string sanitizer_report(const std::string &output) {
    // "WARNING: ThreadSanitizer: data race (pid=..)", "==12==ERROR: AddressSanitizer: ...",
    // "==12==ERROR: LeakSanitizer: ...", "src/x.cpp:10:5: runtime error: ..."
    static const std::regex report(
        R"(^(WARNING: ThreadSanitizer: |==[0-9]+==ERROR: (Address|Leak)Sanitizer: |[^ :]+:[0-9]+:[0-9]+: runtime error: ))");
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, report)) return line;
    return "";
}

Daemon::Daemon(const std::string &program) {
    // The child's dup2 copies onto stdout and stderr survive exec, while the cloexec originals
    // close. Once the parent closes its write end, read() returns 0 only after every process
    // holding those descriptors has ended.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // A fresh process group lets kill(-pid_) also reach anything the daemon starts.
        setpgid(0, 0);
        dup2(p[1], STDOUT_FILENO);
        dup2(p[1], STDERR_FILENO);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    fd_ = p[0];
    // Appends under mu_ until end of file or error, so output() can copy the text while the daemon
    // is still writing.
    reader_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            std::lock_guard lk(mu_);
            out_.append(buf, size_t(n));
        }
    });
}

Daemon::~Daemon() {
    stop();
}

void Daemon::stop() {
    if (pid_ > 0) terminate(SIGTERM, std::chrono::seconds(3));
    kill_now();
}

// The order matters: signal and reap first, because the join below waits for end of file on the
// pipe. checked_ limits the sanitizer check to one pass, even though the destructor calls stop
// again.
void Daemon::kill_now() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (checked_) return;
    checked_ = true;  // the output is complete now
    std::string out = output();
    std::string report = sanitizer_report(out);
    if (!report.empty()) {
        // Prints up to 6000 characters from the first place the report text occurs.
        size_t at = out.find(report);
        ADD_FAILURE() << "sanitizer report in the daemon's output:\n" << out.substr(at, 6000);
    }
}

int Daemon::terminate(int sig, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = -1;
    // Polls with WNOHANG so the timeout holds, and keeps the raw wait status, not a decoded exit
    // code.
    bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) {
        kill_now();
        return -1;
    }
    kill(-pid_, SIGKILL);  // anything it left in its group would hold the output pipe open
    // The child is already reaped here, so kill_now skips signalling and waiting, and only drains
    // the pipe and runs the check.
    pid_ = -1;
    kill_now();  // collects the output to its end
    return status;
}

bool Daemon::running() {
    // waitpid returns 0 while the child lives; once it has exited, this call reaps it.
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string Daemon::output() const {
    std::lock_guard lk(mu_);
    return out_;
}

bool Daemon::wait_for(const std::string &needle, std::chrono::milliseconds timeout) const {
    return eventually([&] { return output().find(needle) != std::string::npos; }, timeout);
}

HostSandbox::HostSandbox(const std::string &plugins)
    : sb_(plugins),
      mqtt_port_(free_tcp_port()),
      redis_port_(free_tcp_port()),
      udp_port_(free_udp_port()),
      udp_dev_port_(free_udp_port()),
      tcp_port_(free_tcp_port()) {
    // two look-ups in a row can return the same free port
    while (redis_port_ == mqtt_port_) redis_port_ = free_tcp_port();
    while (tcp_port_ == mqtt_port_ || tcp_port_ == redis_port_) tcp_port_ = free_tcp_port();
    while (udp_dev_port_ == udp_port_) udp_dev_port_ = free_udp_port();
    // The overwrite flag 1 means the latest sandbox in the process replaces any earlier values.
    auto set = [](const char *name, int v) { setenv(name, std::to_string(v).c_str(), 1); };
    setenv("TAVO_MQTT_HOST", "127.0.0.1", 1);
    setenv("TAVO_REDIS_HOST", "127.0.0.1", 1);
    set("TAVO_MQTT_PORT", mqtt_port_);
    set("TAVO_REDIS_PORT", redis_port_);
    set("TAVO_UDP_PORT", udp_port_);
    set("TAVO_UDP_DEV_PORT", udp_dev_port_);
    set("TAVO_TCP_PORT", tcp_port_);
    setenv("TAVO_EVENTBUS_BROKER",
           (binary_dir() + "/tools/eventbus-broker/tavo-eventbus-broker").c_str(), 1);
}

HostSandbox::~HostSandbox() {
    stop_services();
}

bool HostSandbox::start_services() {
    // The script path and the root are each single-quoted as one shell argument.
    std::string cmd = "'" + source_dir() + "/tools/sandbox/start-services' '" + root() + "'";
    services_ = true;  // a start that fails half way is stopped whole: nothing outlives the test
    if (system(cmd.c_str()) == 0) return true;
    stop_services();
    return false;
}

void HostSandbox::stop_services() {
    if (!services_) return;
    std::string cmd = "'" + source_dir() + "/tools/sandbox/stop-services' '" + root() + "'";
    if (system(cmd.c_str()) != 0) {
    }
    // Cleared whatever the script returned, so the destructor does not run it a second time.
    services_ = false;
}

std::string HostSandbox::daemon_program() {
    return binary_dir() + "/src/host/tavo_hc_demo_tavo";
}

std::string HostSandbox::param(const char *name) const {
    return json_text(read_file(path("/data/homeassistant/data/tavo_params.json")), name);
}

bool HostSandbox::wait_redis_password(std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
            // The file is read again on every poll, since the daemon writes it later. An empty
            // password counts as not ready, and the PING output must be exactly "PONG\n".
            const std::string psw = param("redisPsw");
            return !psw.empty() &&
                   shell_output("redis-cli -p " + std::to_string(redis_port_) + " -a " +
                                shell_quote(psw) + " --no-auth-warning PING 2>&1") == "PONG\n";
        },
        timeout);
}

// Replaces the whole file: mac "aa:bb" and key "k" give {"homeMac":"aa:bb","homeKey":"k"}.
void HostSandbox::write_home(const std::string &mac, const std::string &key) const {
    write_file(path("/data/homeassistant/data/tavo_params.json"),
               R"({"homeMac":")" + mac + R"(","homeKey":")" + key + "\"}");
}

}  // namespace testkit
