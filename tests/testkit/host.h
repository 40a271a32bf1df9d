// The real daemon in a sandbox root with its services (mosquitto, redis-server, the event-bus
// broker) on private loopback ports, for integration tests. Everything stops with the fixture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "testkit/testkit.h"

namespace testkit {

int free_udp_port();

// The first line of a sanitizer report (ThreadSanitizer, AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer) in a program's output, or "" when there is none. Only a report's
// own line counts, not the same words inside a log line that echoes what a peer sent.
std::string sanitizer_report(const std::string &output);

// The daemon as a child process in its own process group, its output collected. It runs until
// stop() (or the destructor) ends it. A sanitizer report in its output fails the running test
// when it ends, so a sanitizer build of the daemon cannot race or corrupt memory unnoticed.
class Daemon {
  public:
    explicit Daemon(const std::string &program);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Asks for an orderly stop (SIGTERM, so the host removes its message queues) and kills the
    // group when it has not ended within 3 s.
    void stop();
    // SIGKILL at once, as a crash: nothing is cleaned up.
    void kill_now();
    // Sends `sig` and waits up to `timeout` for the end: the wait status, or -1 when the daemon
    // did not end in time (it is then killed).
    int terminate(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool running();
    std::string output() const;
    bool wait_for(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::string out_;
    bool checked_ = false;
};

// A sandbox root whose environment (TAVO_ROOT and the TAVO_* ports) is set in this process, so a
// daemon started from here inherits it; start_services() brings up mosquitto, Redis and the
// event-bus broker as tools/sandbox/start-services does for people.
class HostSandbox {
  public:
    // `plugins` as for Sandbox: model plug-ins copied into the library directory.
    explicit HostSandbox(const std::string &plugins = "");
    ~HostSandbox();

    const std::string &root() const { return sb_.root(); }
    std::string path(const std::string &abs) const { return sb_.path(abs); }
    std::string calls() const { return sb_.calls(); }
    // A text member of the host's parameter file (mqttUser, mqttPsw, randomkey, redisPsw...), or
    // "".
    std::string param(const char *name) const;
    // Writes a parameter file that binds the host to home `mac` with `key` (before it starts).
    void write_home(const std::string &mac, const std::string &key) const;
    // Waits until Redis answers under the parameter file's "redisPsw": a first start restarts
    // it with that password beside the start-up.
    bool wait_redis_password(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    int mqtt_port() const { return mqtt_port_; }
    int redis_port() const { return redis_port_; }
    int udp_port() const { return udp_port_; }          // the host's UDP 5000
    int udp_dev_port() const { return udp_dev_port_; }  // appliances' UDP 5001
    int tcp_port() const { return tcp_port_; }          // the sub-device server's 1813

    bool start_services();
    void stop_services();
    // The default daemon program of this build tree.
    static std::string daemon_program();

  private:
    Sandbox sb_;
    int mqtt_port_, redis_port_, udp_port_, udp_dev_port_, tcp_port_;
    bool services_ = false;
};

}  // namespace testkit
