// Small fixtures shared by the unit and integration tests.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testkit {

// Takes the daemon's log output for its lifetime.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    std::vector<std::string> lines() const;
    bool contains(const std::string &needle) const;
    // Lines containing `needle`.
    int count(const std::string &needle) const;
    void clear();
    // Waits until `needle` appears or `timeout` passes.
    bool wait_for(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    mutable std::mutex mu_;
    std::string buf_;
};

// A fresh temporary directory, removed with everything in it at the end of its life.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

// A sandbox root made by tools/sandbox/make-sandbox, with TAVO_ROOT pointing at it and the
// platform seam re-initialised; both are undone at the end of its life.
class Sandbox {
  public:
    Sandbox();
    // With the plug-ins of `plugins` (a lib<mid>.so or a directory of them) in its library
    // directory.
    explicit Sandbox(const std::string &plugins);
    ~Sandbox();
    const std::string &root() const { return dir_.path(); }
    std::string path(const std::string &abs) const { return dir_.path() + abs; }
    // The stand-ins' call log: one line per call, "<command> <args...>".
    std::string calls() const;

  private:
    TempDir dir_;
    std::string old_root_, old_path_;
    bool had_root_ = false;
};

std::string read_file(const std::string &path);
// The rest of the first line of `text` after `prefix`; empty when `prefix` is absent.
std::string line_after(const std::string &text, const std::string &prefix);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);
std::string source_dir();
std::string binary_dir();
// `s` in single quotes for a shell command line.
std::string shell_quote(const std::string &s);
// Runs `cmd` with /bin/sh; its standard output.
std::string shell_output(const std::string &cmd);
// The text member `name` of a JSON object text, or "".
std::string json_text(const std::string &json, const char *name);
// Polls `pred` every 10 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()> &pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testkit
