/*
 * Forks and execs the lumaset-sim tool with link, control and log paths under the sandbox root.
 * The constructor waits until the link exists and the control path can be written. send writes
 * whole lines to the control path, log and wait_for read its log file, and stop ends the child
 * with SIGTERM and then SIGKILL.
 */
#include "testkit/lumaset_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "testkit/testkit.h"

namespace testkit {

LumasetSim::LumasetSim(const std::string &root, const std::vector<std::string> &args)
    : log_path_(root + "/var/lumaset-sim.log"), control_(root + "/run/lumaset-sim.ctl") {
    const std::string program = binary_dir() + "/tools/lumaset-sim/lumaset-sim";
    const std::string link = root + "/dev/ttyS5";
    // mkdir errors are ignored, so directories that already exist are fine.
    for (const char *dir : {"/var", "/run", "/dev"}) mkdir((root + dir).c_str(), 0755);
    std::vector<std::string> argv = {program,  "--link", link,     "--control",
                                     control_, "--log",  log_path_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        std::vector<char *> av;
        // av points into the strings of argv, which stay alive in this scope until execv.
        for (auto &a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        execv(program.c_str(), av.data());
        _exit(127);
    }
    struct stat st {};
    // lstat accepts the link even before its target is usable.
    if (!eventually(
            [&] { return lstat(link.c_str(), &st) == 0 && access(control_.c_str(), W_OK) == 0; },
            std::chrono::seconds(10)))
        throw std::runtime_error("lumaset-sim did not come up");
}

LumasetSim::~LumasetSim() {
    stop();
}

void LumasetSim::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Gives 3 s after SIGTERM before SIGKILL and reaps in either case. Setting pid_ to -1 makes a
    // later stop do nothing.
    if (!eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                    std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

void LumasetSim::send(const std::string &line) {
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of blocking, so
    // send throws rather than hangs.
    int fd = open(control_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("lumaset-sim control");
    std::string l = line + "\n";
    ssize_t n = write(fd, l.data(), l.size());
    close(fd);
    // A short write counts as failure, because a partial control line would be cut off.
    if (n != ssize_t(l.size())) throw std::runtime_error("lumaset-sim control write");
}

std::string LumasetSim::log() const {
    return file_exists(log_path_) ? read_file(log_path_) : "";
}

bool LumasetSim::wait_for(const std::string &needle, std::chrono::milliseconds timeout) const {
    return eventually([&] { return log().find(needle) != std::string::npos; }, timeout);
}

}  // namespace testkit
