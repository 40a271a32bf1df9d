// The lighting-module simulator (tools/lumaset-sim) on a pty linked at the sandbox's /dev/ttyS5,
// for integration tests: control lines go to its FIFO, its frame log is read back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testkit {

class LumasetSim {
  public:
    // `root`: the sandbox root; `args`: extra options (e.g. "--light", "12:46745").
    explicit LumasetSim(const std::string &root, const std::vector<std::string> &args = {});
    ~LumasetSim();
    LumasetSim(const LumasetSim &) = delete;
    LumasetSim &operator=(const LumasetSim &) = delete;

    // Writes one control line ("mdata 12", "pair", ...).
    void send(const std::string &line);
    std::string log() const;
    bool wait_for(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void stop();

  private:
    pid_t pid_ = -1;
    std::string log_path_, control_;
};

}  // namespace testkit
