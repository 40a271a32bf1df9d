#include "tavo_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "tavo_command.h"
#include "tavo_log.h"
#include "tavo_log_cut.h"
#include "tavo_platform.h"

namespace fs = std::filesystem;

namespace {

// Only this process reads and writes the queues; bodies carry addresses into it, so no other
// user may post to them.
constexpr int kQueueMode = 0600;

// Bodies carry pointers to objects the sender filled in. The kernel queue orders the send before
// the receive, but the thread sanitiser cannot see through it: every send publishes through this
// counter (release) and every receive reads it (acquire), which states that order in the
// language's own terms.
std::atomic<unsigned long> g_handoff{0};

// Queues this process created and has not deleted yet, for the orderly stop.
std::mutex g_made_mu;
std::set<int> g_made;

// Appends the output of `command` to the platform log file `log`.
void append_to_log(const char *command, const char *log) {
    std::string cmd = std::string(command) + " >> " + tavo_shell_quote(tavo_path(log));
    tavo_executeCommand_nonret(cmd);
}

}  // namespace

void tavo_queue_init() {
    // The directory is kept: ftok keys follow its inode, so a new directory would give new keys
    // and the queues of an earlier run would never be found and removed. Only something that is
    // not a plain directory (a file, a symbolic link) is cleared away.
    std::string dir = tavo_path(TAVO_QUEUE_PATH);
    std::error_code ec;
    auto st = fs::symlink_status(dir, ec);
    if (fs::exists(st) && !fs::is_directory(st)) fs::remove_all(dir, ec);

    std::string limit = tavo_path("/proc/sys/kernel/msgmnb");
    std::string value = std::to_string(TAVO_QUEUE_MAX_BYTES);
    tavo_log_plain("echo %s > %s \n", value.c_str(), limit.c_str());
    tavo_executeCommand_nonret("echo " + value + " > " + tavo_shell_quote(limit));
}

int tavo_queue_create(const char *path, int id) {
    TAVO_CHECK_ARG(path);
    std::string dir = tavo_path(path);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        TAVO_LOGW("'%s' is not exist!", dir.c_str());
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            TAVO_LOGW("create '%s' path is fail!", dir.c_str());
            return -1;
        }
    } else if (access(dir.c_str(), R_OK | W_OK) != 0) {
        TAVO_LOGW("'%s' has insufficient permissions!", dir.c_str());
        return -1;
    }

    key_t key = ftok(dir.c_str(), id);
    if (key == -1) {
        TAVO_LOGW("%s queue is fail! key %d is existing", dir.c_str(), key);
        return -1;
    }
    int qid = -1;
    // A queue under this key is a leftover of an earlier run (this process creates each queue
    // once): drop it with whatever it still holds, then create ours exclusively.
    for (int attempt = 0; attempt < 3 && qid < 0; ++attempt) {
        int old = msgget(key, 0);
        if (old >= 0) {
            TAVO_LOGW("stale queue %d of key %d removed", old, key);
            msgctl(old, IPC_RMID, nullptr);
        }
        qid = msgget(key, IPC_CREAT | IPC_EXCL | kQueueMode);
        if (qid < 0 && errno != EEXIST) break;
    }
    if (qid < 0) {
        TAVO_LOGW("%s queue is fail! key %d is existing", dir.c_str(), key);
        return qid;
    }
    struct msqid_ds ds {};
    msgctl(qid, IPC_STAT, &ds);
    {
        std::lock_guard lk(g_made_mu);
        g_made.insert(qid);
    }
    TAVO_LOGI("%s queue is success! queue_id : %d", dir.c_str(), qid);
    return qid;
}

int tavo_queue_send(int id, const tavo_queue_msg_t *message, size_t bytes, int flags) {
    TAVO_CHECK_ARG(message);
    TAVO_CHECK_ARG(bytes <= TAVO_QUEUE_BODY_SIZE);
    g_handoff.fetch_add(1, std::memory_order_acq_rel);
    int r = msgsnd(id, message, bytes, flags);
    if (r != 0) {
        TAVO_LOGW("id %d queue send is fail! The possible cause is that the queue is full", id);
        return -1;
    }
    return 0;
}

int tavo_queue_send_text(int id, std::string_view text) {
    if (text.size() >= TAVO_QUEUE_BODY_SIZE) {
        TAVO_LOGW("queue body of %zu bytes does not fit in %zu", text.size(), TAVO_QUEUE_BODY_SIZE);
        return -1;
    }
    tavo_queue_msg_t msg{};
    msg.type = 1;
    memcpy(msg.body, text.data(), text.size());
    return tavo_queue_send(id, &msg, TAVO_QUEUE_BODY_SIZE, IPC_NOWAIT);
}

namespace tavo::queue_detail {

ssize_t recv_raw(int id, tavo_queue_msg_t *buffer, size_t bytes, int flags, int &err) {
    ssize_t n = msgrcv(id, buffer, bytes, 0, flags);
    err = n < 0 ? errno : 0;
    if (n >= 0) g_handoff.load(std::memory_order_acquire);
    return n < 0 ? -1 : n;
}

void report_recv_failure(int id, int err, int flags) {
    append_to_log("date", "/data/homeassistant/logs/top.log");
    append_to_log("top -b -n 1", "/data/homeassistant/logs/top.log");
    append_to_log("date", "/data/homeassistant/logs/ipcs.log");
    append_to_log("ipcs -q", "/data/homeassistant/logs/ipcs.log");
    TAVO_LOGW("id %d queue recv is fail!", id);
    TAVO_LOGW("Error type: %s , code:%d", strerror(err), err);
    char record[128];
    int len = snprintf(record, sizeof record, "Error type: %s , code:%d", strerror(err), err);
    tavo_record_log(tavo_path("/data/homeassistant/data/error.log").c_str(), record,
                    static_cast<size_t>(len));
    tavo_system_env_save();
    if (flags == 0) TAVO_LOGW("tavo_queue_recv failed,maybe the queue is error.");
}

}  // namespace tavo::queue_detail

ssize_t tavo_queue_recv(int id, tavo_queue_msg_t *buffer, size_t bytes, int flags) {
    if (id == -1) {
        TAVO_LOGI("tavo master control queue id is -1,maybe initialization is not complete");
        return -1;
    }
    TAVO_CHECK_ARG(buffer);
    TAVO_CHECK_ARG(bytes <= TAVO_QUEUE_BODY_SIZE);
    int err = 0;
    ssize_t n = tavo::queue_detail::recv_raw(id, buffer, bytes, flags, err);
    if (n >= 0) return n;
    // an empty queue polled without waiting is not a fault
    if ((flags & IPC_NOWAIT) && err == ENOMSG) return -1;
    tavo::queue_detail::report_recv_failure(id, err, flags);
    return -1;
}

int tavo_queue_delete(int id) {
    {
        std::lock_guard lk(g_made_mu);
        g_made.erase(id);
    }
    int r = msgctl(id, IPC_RMID, nullptr);
    if (r != 0) TAVO_LOGW("if %d queue delete is fail!", id);
    return r;
}

int tavo_queue_delete_all() {
    std::set<int> ids;
    {
        std::lock_guard lk(g_made_mu);
        ids.swap(g_made);
    }
    for (int id : ids)
        if (msgctl(id, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
            TAVO_LOGW("if %d queue delete is fail!", id);
    return static_cast<int>(ids.size());
}
