// Real servers for tests: a mosquitto broker with a password file and a redis-server with a
// password, each on a free loopback port, run as background processes and stopped by PID.
// Also thin wrappers around mosquitto_pub and mosquitto_sub for checking traffic from outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace testkit {

// A loopback port no other test process is handed while this one lives (SOCK_STREAM or
// SOCK_DGRAM); free_tcp_port() is the TCP one.
int reserve_port(int type);
int free_tcp_port();
// True when something accepts TCP connections on 127.0.0.1:port.
bool tcp_port_open(int port);

// A child process started with an argument vector, its standard output and error going to
// `log_path`. Stopped (SIGTERM, then SIGKILL) by PID when it goes out of scope. The child is also
// killed when the thread that started it ends, so start servers from a long-lived thread (the
// test's main thread).
class Process {
  public:
    Process() = default;
    Process(const std::vector<std::string> &argv, const std::string &log_path);
    ~Process();
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) noexcept;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // SIGTERM (then SIGKILL after a grace time) and reap.
    void stop();
    // Waits for the end; the exit status, or -1 when it did not exit normally.
    int wait();
    // SIGKILL and reap: an abrupt crash of the server.
    void kill_hard();

  private:
    pid_t pid_ = -1;
};

class MosquittoBroker {
  public:
    // Starts at once on a free port; user and password go into a fresh password file.
    explicit MosquittoBroker(std::string user = "tavo", std::string password = "tavo-secret");
    ~MosquittoBroker();

    int port() const { return port_; }
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    bool running() { return proc_.running(); }
    // The broker's own log (connections, refusals).
    std::string log() const;

    // Ends the broker abruptly (SIGKILL) or politely; start() brings it back on the same port.
    void kill_hard();
    void stop();
    bool start();

    // Adds a user or changes its password in the password file; reload() makes a running broker
    // read it again (SIGHUP).
    bool set_password(const std::string &user, const std::string &password);
    void reload();

    // mosquitto_pub with QoS 2; returns its exit status.
    int publish(const std::string &topic, const std::string &payload, bool retain = false,
                const std::string &user = "", const std::string &password = "") const;

  private:
    TempDir dir_;
    std::string user_, password_;
    int port_ = 0;
    Process proc_;
};

// mosquitto_sub on one broker and a set of filters, printing every message as one line.
class MqttSubscriber {
  public:
    struct Message {
        std::string topic;
        std::string payload;
    };
    // Subscribes as the broker's first user, or as `user` / `password` when given.
    MqttSubscriber(const MosquittoBroker &broker, const std::vector<std::string> &filters,
                   const std::string &user = "", const std::string &password = "");
    ~MqttSubscriber();
    // Waits until the broker has acknowledged the subscription.
    bool wait_subscribed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::vector<Message> messages() const;
    // Waits until at least `n` messages arrived.
    bool wait_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    TempDir dir_;
    Process proc_;
};

class RedisServer {
  public:
    explicit RedisServer(std::string password = "tavo-redis");
    ~RedisServer();
    int port() const { return port_; }
    const std::string &password() const { return password_; }
    bool running() { return proc_.running(); }
    void stop();
    bool start();

  private:
    TempDir dir_;
    std::string password_;
    int port_ = 0;
    Process proc_;
};

}  // namespace testkit
