/*
 * Drives the openssl command-line tool to make a throwaway CA and issue server certificates, and
 * starts the Python HTTP simulator as a Process. The simulator's port, request log and console
 * output are all read back from files in its temporary directory. Commands run through system()
 * with their output discarded, so success shows only in the exit status.
 */
#include "testkit/http_sim.h"

#include <sstream>
#include <stdexcept>

namespace testkit {

namespace {

// Returns system()'s raw status, and callers only compare it with 0.
int run_quiet(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

std::string q(const std::string &s) {
    return "'" + s + "'";
}

// Each key is a new P-256 EC key, and -nodes leaves it unencrypted, so no passphrase prompt can
// stall a silent command.
constexpr const char *kEcKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestCa::TestCa(const std::string &name) {
    cert_ = dir_.file("ca.pem");
    key_ = dir_.file("ca.key");
    // A self-signed certificate valid for 2 days; on failure the exception carries the full
    // command.
    std::string cmd = "openssl req -x509" + std::string(kEcKey) + " -keyout " + q(key_) + " -out " +
                      q(cert_) + " -days 2 -subj " + q("/CN=" + name);
    if (run_quiet(cmd) != 0) throw std::runtime_error("openssl req failed: " + cmd);
}

// Makes a key and CSR, then signs the CSR with the CA, adding the IP and DNS names from the ext
// file. && skips signing when the CSR step fails. Files are named after `name`, so issuing the
// same name again overwrites them.
bool TestCa::issue(const std::string &name, std::string *cert, std::string *key) const {
    std::string csr = dir_.file(name + ".csr"), ext = dir_.file(name + ".ext");
    *cert = dir_.file(name + ".pem");
    *key = dir_.file(name + ".key");
    write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    return run_quiet("openssl req" + std::string(kEcKey) + " -keyout " + q(*key) + " -out " +
                     q(csr) + " -subj " + q("/CN=" + name)) == 0 &&
           run_quiet("openssl x509 -req -in " + q(csr) + " -CA " + q(cert_) + " -CAkey " + q(key_) +
                     " -CAcreateserial -days 2 -out " + q(*cert) + " -extfile " + q(ext)) == 0;
}

HttpSim::HttpSim(const std::string &files_dir, const std::vector<std::string> &extra,
                 const std::string &cert, const std::string &key) {
    std::vector<std::string> argv = {"python3",     source_dir() + "/tools/http-sim/cloud-http-sim",
                                     "--files",     files_dir,
                                     "--log",       dir_.file("requests.log"),
                                     "--port-file", dir_.file("port")};
    // The scheme becomes https only when a cert is given, and the key is passed along as given.
    scheme_ = "http";
    if (!cert.empty()) {
        argv.insert(argv.end(), {"--cert", cert, "--key", key});
        scheme_ = "https";
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = Process(argv, dir_.file("out.log"));
    // The simulator writing its port file is the readiness signal. Without it within 10 s, the
    // constructor throws with the simulator's own output.
    if (!eventually([&] { return file_exists(dir_.file("port")); }, std::chrono::seconds(10)))
        throw std::runtime_error("cloud-http-sim did not start: " + output());
    port_ = std::stoi(read_file(dir_.file("port")));
}

std::string HttpSim::url(const std::string &path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpSim::log_lines() const {
    std::vector<std::string> out;
    // No log file yet means no requests, and blank lines are skipped, so the count equals the
    // number of requests logged.
    if (!file_exists(dir_.file("requests.log"))) return out;
    std::istringstream in(read_file(dir_.file("requests.log")));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

bool HttpSim::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    return eventually([&] { return log_lines().size() >= n; }, timeout);
}

std::string HttpSim::output() const {
    return file_exists(dir_.file("out.log")) ? read_file(dir_.file("out.log")) : "";
}

}  // namespace testkit
