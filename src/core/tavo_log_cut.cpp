/*
 * Copies the growth of four fixed log files into separate 5120-byte block files in a backup
 * directory, and separately snapshots a few /proc files. log_cut_service starts one detached
 * thread, which prepares the directory and then loops tavo_log_cut, calling tavo_log_cut_once for
 * each file in turn. Each step compares the file's size with the offset kept in g_files, reads
 * every whole block past that offset with pread, and writes each block to a new file named from
 * the log name and the current minute. Every pause goes through pause_for, so a hook set by
 * tavo_log_cut_set_pause can replace the 5-second sleeps.
 */
#include "tavo_log_cut.h"

#include <pthread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tavo_command.h"
#include "tavo_log.h"
#include "tavo_platform.h"

namespace {

// Per log file: the size seen on the last step and the offset up to which blocks were cut.
// Both live only in memory, so after a restart every file is cut again from its start.
struct CutFile {
    const char *name;
    long size;
    long offset;
};

// Held for a whole tavo_log_cut_once step, including any wait for room in the backup directory, so
// a second caller blocks until the first is done.
std::mutex g_cut_mu;  // one cutter at a time over the table
CutFile g_files[TAVO_LOG_CUT_FILES] = {
    {"tavo_hc_demo_tavo.log", 0, 0},
    {"tavo_hc_cmd-linux-arm.log", 0, 0},
    {"tavo_hc_ota.log", 0, 0},
    {"tavo_hc_test.log", 0, 0},
};

// The first log_cut_service call sets this, so only one cutter thread is started; it is cleared
// again when that thread could not be created.
std::atomic<bool> g_service_started{false};

std::mutex g_pause_mu;
std::function<void(int)> g_pause;

// The hook is copied under the lock and called outside it, so a hook that sleeps does not hold
// g_pause_mu, and one that calls tavo_log_cut_set_pause does not deadlock.
void pause_for(int seconds) {
    std::function<void(int)> p;
    {
        std::lock_guard lk(g_pause_mu);
        p = g_pause;
    }
    if (p)
        p(seconds);
    else
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Owns a descriptor and closes it when it leaves scope, which covers every break out of the cut
// loop; copying is deleted so one descriptor is never closed twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Loops until every byte is written and retries on EINTR; a zero-byte write counts as failure so
// the loop cannot spin.
bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

// Reads exactly `len` bytes at `offset`; false when the file ended earlier or a read failed.
bool read_block(int fd, char *buf, size_t len, off_t offset) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, buf + got, len - got, offset + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// Creates "<dir>/<block>.log" without touching an existing file: blocks cut within the same
// minute share a time text, so later ones get "-1", "-2", ... appended.
int create_block(const std::string &dir, const std::string &block, std::string &chosen) {
    // O_EXCL makes open fail with EEXIST when the name is taken, so the loop moves on to "-1"
    // through "-999"; any other error returns -1 at once with errno kept, and after 1000 taken
    // names errno is set to EEXIST.
    for (int k = 0; k < 1000; ++k) {
        chosen = dir + "/" + block + (k ? "-" + std::to_string(k) : std::string()) + ".log";
        int fd = open(chosen.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

void wait_for_room(const std::string &dir) {
    // Sleeps 5 s between checks while the backup directory holds 50 or more regular files, so the
    // cutter stalls until something removes old blocks; an unparsable count comes back as 50 and
    // keeps it waiting.
    while (check_current_path_file_size(TAVO_LOG_BACKUP_DIR) >= TAVO_LOG_BACKUP_MAX) {
        TAVO_LOGW("%s path  file number is more than %d characters", dir.c_str(),
                  TAVO_LOG_BACKUP_MAX);
        pause_for(5);
    }
}

}  // namespace

int tavo_system_env_save() {
    // Each source path goes through tavo_path so a sandbox copies its own files; all three copies
    // run even after one fails, and rc is nonzero when any of them reported failure.
    std::string status = tavo_path("/proc/" + std::to_string(getpid()) + "/status");
    std::string cmd = "cp " + tavo_shell_quote(status) + " " +
                      tavo_shell_quote(tavo_path("/home/root/pid_status"));
    TAVO_LOGI("cmd: %s", cmd.c_str());
    int rc = tavo_executeCommand_nonret(cmd);
    rc |= tavo_executeCommand_nonret("cp " + tavo_shell_quote(tavo_path("/proc/stat")) + "  " +
                                     tavo_shell_quote(tavo_path("/home/root/cpu_stat")));
    rc |= tavo_executeCommand_nonret("cp " + tavo_shell_quote(tavo_path("/proc/meminfo")) + "  " +
                                     tavo_shell_quote(tavo_path("/home/root/mem_stat")));
    return rc == 0 ? 0 : -1;
}

const char *tavo_log_cut_file_name(int index) {
    if (index < 0 || index >= TAVO_LOG_CUT_FILES) return nullptr;
    return g_files[index].name;
}

int tavo_set_log_block_name(const char *logname, std::string &output) {
    output.clear();
    TAVO_CHECK_ARG(logname);
    std::string_view name(logname);
    // the name becomes part of a file name: a plain "<name>.log", no directories
    TAVO_CHECK_ARG(name.size() > 4 && name.ends_with(".log") &&
                   name.find('/') == std::string_view::npos);
    const char *cmd = "date '+%Y-%m-%dT%H-%M-%S'";
    auto out = tavo_executeCommand(cmd);
    if (!out) {
        TAVO_LOGW("data cmd [%s] excute error", cmd);
        return -1;
    }
    // The first 16 characters of the date output are YYYY-MM-DDTHH-MM; dropping the seconds means
    // blocks cut within one minute share a name, and create_block then adds the suffix.
    std::string when = out->substr(0, 16);  // year to minutes
    while (!when.empty() && (when.back() == '\n' || when.back() == '\r' || when.back() == ' '))
        when.pop_back();
    output = std::string(name.substr(0, name.size() - 4)) + "-" + when;
    return 0;
}

int check_current_path_file_size(const char *path) {
    TAVO_CHECK_ARG(path);
    std::string cmd = "ls -l " + tavo_shell_quote(tavo_path(path)) + " | grep '^-' | wc -l";
    auto out = tavo_executeCommand(cmd);
    if (!out) {
        TAVO_LOGW("data cmd [%s] excute error", cmd.c_str());
        return -1;
    }
    std::string text = *out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    TAVO_LOGI("data cmd execute buf is %s", text.c_str());
    char *end = nullptr;
    long n = strtol(text.c_str(), &end, 10);
    // Output that does not start with a number, or a count outside 0..1000000, returns
    // TAVO_LOG_BACKUP_MAX, which wait_for_room treats as a full directory.
    if (end == text.c_str() || n < 0 || n > 1000000) {
        TAVO_LOGW("ls -l cmd buf is null");
        return TAVO_LOG_BACKUP_MAX;
    }
    return static_cast<int>(n);
}

int tavo_log_cut_once(int index) {
    if (index < 0 || index >= TAVO_LOG_CUT_FILES) return -2;
    std::lock_guard lk(g_cut_mu);
    CutFile &f = g_files[index];
    std::string path = tavo_path(std::string(TAVO_LOG_DIR) + "/" + f.name);
    std::string dir = tavo_path(TAVO_LOG_BACKUP_DIR);

    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.get(), &st) != 0) {
        // A missing log is no reason to stop the host; this file is tried again next round.
        TAVO_LOGW("Open [%s] file failed!", path.c_str());
        return -1;
    }
    f.size = static_cast<long>(st.st_size);
    // The file is now shorter than the cut offset, so it was truncated or replaced; cutting starts
    // again from its beginning.
    if (f.size < f.offset) {
        TAVO_LOGI("log file---[%s][%ld] rewriting...", f.name, f.size);
        f.offset = 0;
    } else if (f.size == f.offset) {
        TAVO_LOGW("%s [%ld]size is equal to last size", f.name, f.size);
        return 1;
    }

    long pending = f.size - f.offset;
    // Pending bytes must exceed one block and only whole blocks are cut: with offset 0, exactly
    // 5120 bytes still wait, while 12000 bytes give two blocks (bytes 0..10239) and leave 1760 for
    // a later step.
    if (pending <= TAVO_LOG_CUT_BLOCK) {
        TAVO_LOGW("[%s] is not enough for 5KB;file size is [%ld],last cut size is [%ld]", f.name,
                  f.size, f.offset);
        return 0;
    }

    int blocks = static_cast<int>(pending / TAVO_LOG_CUT_BLOCK);
    TAVO_LOGI(" block_count is %d,[%s] size is [%ld],last size is [%ld]", blocks, f.name, f.size,
              f.offset);
    std::vector<char> buf(TAVO_LOG_CUT_BLOCK);
    int done = 0;
    // Blocks are cut in file order; any failure ends the loop, and the blocks not yet cut stay
    // past the offset for the next step.
    for (int j = 0; j < blocks; ++j) {
        off_t at = off_t(f.offset) + off_t(j) * TAVO_LOG_CUT_BLOCK;
        wait_for_room(dir);
        std::string block;
        if (tavo_set_log_block_name(f.name, block) != 0) break;
        TAVO_LOGI("@@@@@@@@logname is %s; block_filename is %s", f.name, block.c_str());
        // the file may have been rewritten since its size was taken
        if (!read_block(in.get(), buf.data(), buf.size(), at)) {
            TAVO_LOGW("[%s] ended before block %d", f.name, j);
            break;
        }
        std::string out_path;
        Fd out(create_block(dir, block, out_path));
        if (!out) {
            int err = errno;
            TAVO_LOGW("Open [%s] file failed!", out_path.c_str());
            TAVO_LOGW("error is %s", strerror(err));
            break;
        }
        if (!write_all(out.get(), buf.data(), buf.size())) {
            TAVO_LOGW("write [%s] failed: %s", out_path.c_str(), strerror(errno));
            // The partial block file is removed, so those bytes remain only in the log until a
            // later step cuts them again.
            unlink(out_path.c_str());
            break;
        }
        TAVO_LOGI("@@@@@@@@%s file upload completely", out_path.c_str());
        ++done;
    }
    // blocks already copied are not copied again on the next pass
    f.offset += long(done) * TAVO_LOG_CUT_BLOCK;
    return 0;
}

void tavo_log_cut() {
    for (;;) {
        bool paused = false;
        for (int i = 0; i < TAVO_LOG_CUT_FILES; ++i) {
            // Every result other than 1 (looked at, failed to open, bad index) is followed by a
            // 5-second pause before the next file.
            if (tavo_log_cut_once(i) != 1) {
                pause_for(5);
                paused = true;
            }
        }
        // all four unchanged: do not spin over them
        if (!paused) pause_for(5);
    }
}

int tavo_log_cut_prepare() {
    std::string dir = tavo_path(TAVO_LOG_BACKUP_DIR);
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        TAVO_LOGI("backup directory exist --- %s", dir.c_str());
        return 0;
    }
    int err = errno;
    TAVO_LOGW("%s path is not found", dir.c_str());
    TAVO_LOGW("error is %s", strerror(err));
    TAVO_LOGI("Create backup directory %s", dir.c_str());
    // mkdir's result is not checked; the second stat decides, and 1 is returned only when the
    // directory now exists.
    tavo_executeCommand_nonret("mkdir " + tavo_shell_quote(dir));
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 1;
    return -1;
}

void *start_log_cut(void *) {
    pthread_setname_np(pthread_self(), "log_cut");
    if (tavo_log_cut_prepare() == 1) pause_for(1);
    tavo_log_cut();
}

int log_cut_service() {
    // exchange returns the old value, so a concurrent or later call sees true and returns 0
    // without starting a second thread.
    if (g_service_started.exchange(true)) return 0;
    try {
        std::thread(start_log_cut, nullptr).detach();
    } catch (const std::system_error &) {
        g_service_started = false;
        TAVO_LOGW("start_log_cut thread is fail!");
        return -1;
    }
    TAVO_LOGI("start_log_cut thread is success!");
    return 0;
}

// Takes effect at the next pause; an empty function brings back the real sleep.
void tavo_log_cut_set_pause(std::function<void(int seconds)> pause) {
    std::lock_guard lk(g_pause_mu);
    g_pause = std::move(pause);
}
