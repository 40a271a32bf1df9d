// The cloud HTTP(S) simulator (tools/http-sim/cloud-http-sim) for tests, and a test CA made with
// the openssl tool that issues server certificates for 127.0.0.1 and localhost.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testkit/brokers.h"
#include "testkit/testkit.h"

namespace testkit {

// A fresh CA ("ca.pem", "ca.key") in its own directory.
class TestCa {
  public:
    explicit TestCa(const std::string &name = "tavo-test-ca");
    const std::string &cert() const { return cert_; }
    // Issues a certificate for 127.0.0.1 and localhost: fills cert and key paths. False on error.
    bool issue(const std::string &name, std::string *cert, std::string *key) const;

  private:
    TempDir dir_;
    std::string cert_, key_;
};

class HttpSim {
  public:
    // Serves `files_dir` over HTTP, or HTTPS with `cert`/`key`; `extra` are more options (fault
    // switches). Waits until it listens (throws otherwise).
    HttpSim(const std::string &files_dir, const std::vector<std::string> &extra = {},
            const std::string &cert = "", const std::string &key = "");
    int port() const { return port_; }
    // "<scheme>://127.0.0.1:<port><path>"
    std::string url(const std::string &path) const;
    // One JSON text per request served so far.
    std::vector<std::string> log_lines() const;
    // Waits until at least `n` requests are logged (a request is logged once its answer is out).
    bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::string output() const;

  private:
    TempDir dir_;
    std::string scheme_;
    int port_ = 0;
    Process proc_;
};

}  // namespace testkit
