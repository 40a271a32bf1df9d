/*
 * Implements the shared test fixtures: a log sink that collects the daemon's log text under a
 * mutex, temporary directories, and a sandbox root that sets TAVO_ROOT and restores TAVO_ROOT and
 * PATH around tavo_platform_init, plus file, shell, JSON and polling helpers. Every LogCapture
 * query goes through text(), so each one works on a copy taken under the lock. Sandbox declares
 * dir_ first, so its TempDir exists before the make-sandbox script fills it. The same TempDir
 * outlives the destructor body, which restores the environment before the files are removed.
 */
#include "testkit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <cjson/cJSON.h>

#include <cstdio>

#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace fs = std::filesystem;

namespace testkit {

LogCapture::LogCapture() {
    // The sink may be called from daemon threads while a test reads, so appends and reads share
    // mu_. The sink captures this, and the destructor clears it before the object goes away.
    tavo_log_set_sink([this](std::string_view s) {
        std::lock_guard lk(mu_);
        buf_.append(s);
    });
}
LogCapture::~LogCapture() {
    tavo_log_set_sink(nullptr);
}

std::string LogCapture::text() const {
    std::lock_guard lk(mu_);
    return buf_;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    // A last line without a trailing newline is still returned; an empty buffer gives no lines.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool LogCapture::contains(const std::string &needle) const {
    return text().find(needle) != std::string::npos;
}

int LogCapture::count(const std::string &needle) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the needle twice counts once.
    for (const auto &l : lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lk(mu_);
    buf_.clear();
}

bool LogCapture::wait_for(const std::string &needle, std::chrono::milliseconds timeout) const {
    return eventually([&] { return contains(needle); }, timeout);
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavo-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the template is kept in a mutable string.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}
TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside a destructor.
    fs::remove_all(path_, ec);
}

Sandbox::Sandbox() : Sandbox(std::string()) {}

Sandbox::Sandbox(const std::string &plugins) {
    const char *r = getenv("TAVO_ROOT");
    had_root_ = r != nullptr;
    if (r) old_root_ = r;
    if (const char *p = getenv("PATH")) old_path_ = p;
    std::string cmd = "'" + source_dir() + "/tools/sandbox/make-sandbox' '" + dir_.path() + "'";
    if (!plugins.empty()) cmd += " '" + plugins + "'";
    cmd += " >/dev/null";
    // The script's output is discarded and only its exit status decides; a non-zero status throws
    // before TAVO_ROOT is touched.
    if (system(cmd.c_str()) != 0) throw std::runtime_error("make-sandbox failed: " + cmd);
    setenv("TAVO_ROOT", dir_.path().c_str(), 1);
    // Re-initialising lets the platform layer pick up the new TAVO_ROOT.
    tavo_platform_init();
}

Sandbox::~Sandbox() {
    // A TAVO_ROOT that was absent before is unset again rather than set to the empty saved string.
    if (had_root_)
        setenv("TAVO_ROOT", old_root_.c_str(), 1);
    else
        unsetenv("TAVO_ROOT");
    setenv("PATH", old_path_.c_str(), 1);
    tavo_platform_init();
}

std::string Sandbox::calls() const {
    return read_file(dir_.path() + "/var/calls.log");
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string &path) {
    return fs::exists(path);
}

std::string source_dir() {
    const char *s = getenv("TAVO_SOURCE_DIR");
    return s ? s : TAVO_SOURCE_DIR_DEFAULT;
}
std::string binary_dir() {
    const char *s = getenv("TAVO_BINARY_DIR");
    return s ? s : TAVO_BINARY_DIR_DEFAULT;
}

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    // Each embedded quote closes the quoting, adds an escaped quote and reopens it; for example,
    // it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string shell_output(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The predicate is tried before the deadline test, so a zero timeout still evaluates it
        // once.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testkit

namespace testkit {

std::string json_text(const std::string &json, const char *name) {
    // Unparsable text gives a null tree, and a missing or non-string member gives a null value, so
    // the result is empty in both cases.
    cJSON *j = cJSON_Parse(json.c_str());
    const char *v = cJSON_GetStringValue(cJSON_GetObjectItem(j, name));
    std::string out = v ? v : "";
    cJSON_Delete(j);
    return out;
}

std::string line_after(const std::string &text, const std::string &prefix) {
    size_t p = text.find(prefix);
    if (p == std::string::npos) return "";
    p += prefix.size();
    // With no newline after the prefix, find returns npos and substr takes the rest of the text.
    return text.substr(p, text.find('\n', p) - p);
}

}  // namespace testkit
