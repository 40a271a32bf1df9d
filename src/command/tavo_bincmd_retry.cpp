/*
 * Keeps, for each device MAC, a queue of binary commands and sends only the front one, re-sending
 * it on a fixed period until it is answered, dropped or out of sends. subdev_udp_bincmd_ctrl
 * appends commands and bincmd_res_handle records the device's answer on the front command. Both
 * set `g_kick` and notify the worker so it wakes early. Each pass of bincmd_retry_service takes
 * the device list lock and then `g_mu`. It settles answered or ignored commands, writes the
 * current command into the record's `binCmd` buffer and collects actions. Those actions run
 * afterwards, without any lock, through replaceable hooks.
 */
#include "command/tavo_bincmd_retry.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "command/tavo_handle_control.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "link/tavo_cloud.h"

namespace {

using clock_type = std::chrono::steady_clock;

// `flag_res` stays IDLE until an answer, a clean or the queue bound changes it.
struct bincmd_cmd_node {
    std::string cmd;
    bincmd_res_t flag_res = FLAG_RES_IDLE;
};

// One device's queue. The front command is the current one.
struct bincmd_retry_node {
    std::string mac;
    clock_type::time_point deadline = clock_type::time_point::min();  // due at once
    // Sends left for the front command. Trace with 3 sends and a 2 s period: sends at t, t+2 and
    // t+4 take it to 0. At t+6 there is no send, it reaches -1 and a TIMEOUT response is queued.
    int retry_count = TAVO_BINCMD_SENDS;
    std::deque<bincmd_cmd_node> cmd_list;
};

std::mutex g_mu;  // the retry list, its nodes, the records' binCmd buffers
std::list<bincmd_retry_node> g_list;
std::condition_variable g_cv;
bool g_kick = false;  // a command or an answer arrived (under g_mu)
// Atomic so the worker loop can test it without `g_mu`.
std::atomic<bool> g_stop{false};
std::thread g_worker;
// Serialises starting and stopping the worker.
std::mutex g_worker_mu;

std::mutex g_hooks_mu;
bincmd_retry_hooks g_hooks;

// Copied under `g_hooks_mu`, with empty members replaced by defaults, so the hooks run without
// that lock held.
bincmd_retry_hooks hooks() {
    std::lock_guard lk(g_hooks_mu);
    bincmd_retry_hooks h = g_hooks;
    if (!h.send)
        h.send = [](const tavo_subdev_ptr &rec) {
            return tavo_cloud_post_record_event(TAVO_EVENT_BIN_CMD, rec);
        };
    if (!h.respond)
        h.respond = [](const tavo_subdev_ptr &rec, const std::string &cmd, bincmd_res_t r) {
            return tavo_udp_respone_handle(rec, cmd.c_str(), r);
        };
    return h;
}

// Linear search by MAC; caller holds `g_mu`.
bincmd_retry_node *find_locked(const char *mac) {
    for (auto &n : g_list)
        if (n.mac == mac) return &n;
    return nullptr;
}

// Removes the current command; the next one becomes current with a full set of sends.
void remove_current(bincmd_retry_node &n) {
    TAVO_LOGI("delete %s device cmd node ", n.mac.c_str());
    // The queue must not be empty. The deadline is left alone: after a timeout the next command
    // waits for the deadline the pass sets.
    n.cmd_list.pop_front();
    n.retry_count = TAVO_BINCMD_SENDS;
    TAVO_LOGI("delete done,have %d node ", static_cast<int>(n.cmd_list.size()));
}

// Caller holds g_mu.
void buffer_reserve_locked(tavo_subdev_list *rec, size_t len, size_t margin) {
    // Lock order: queue, then record. Sizing example: a 300-byte `binParam` gives 1200 bytes; a
    // 1500-byte command then gives 1756. Because the test is `>=`, a command exactly as long as
    // the buffer also grows it, which keeps room for the terminator.
    std::lock_guard rl(rec->mtx);
    if (rec->binCmd.empty()) {
        size_t size = rec->binParam.empty() ? 1024 : 4 * rec->binParam.size();
        if (len >= size) size = len + 256;
        TAVO_LOGI("%s malloc %zu binCmd buffer", rec->mac, size);
        rec->binCmd.assign(size, '\0');
    } else if (len >= rec->binCmd.size()) {
        TAVO_LOGI("dev_list->binCmd_size %d less than cmd length %zu ,expand to %zu",
                  rec->binCmd_size(), len, len + margin);
        rec->binCmd.assign(len + margin, '\0');
    }
}

void buffer_write_locked(tavo_subdev_list *rec, const std::string &text, size_t margin) {
    // Both steps run under `g_mu`, which guards `binCmd`, so the size reserved still holds when
    // the copy is made.
    buffer_reserve_locked(rec, text.size(), margin);
    std::lock_guard rl(rec->mtx);
    memcpy(rec->binCmd.data(), text.data(), text.size());
    rec->binCmd[text.size()] = '\0';
}

bool is_reset(const std::string &cmd) {
    // True only for a JSON object whose "t" is the string "reset"; text that is not JSON gives
    // false.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(cmd.c_str()), cJSON_Delete);
    const cJSON *t = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "t") : nullptr;
    return cJSON_IsString(t) && strcmp(t->valuestring, "reset") == 0;
}

// What a pass does once the locks are released, in order.
struct action {
    tavo_subdev_ptr rec;
    bool send;  // else: response step
    std::string cmd;
    bincmd_res_t result = FLAG_RES_IDLE;
};

}  // namespace

// ---------------------------------------------------------------- queue

int subdev_udp_bincmd_ctrl(tavo_subdev_list *subdev, const char *bincmd) {
    if (!subdev) {
        TAVO_LOGW("subdev is null");
        return -1;
    }
    if (!bincmd) {
        TAVO_LOGW("bincmd is null");
        return -1;
    }
    {
        std::lock_guard lk(g_mu);
        bincmd_retry_node *n = find_locked(subdev->mac);
        if (!n) {
            TAVO_LOGI("insert cmd node in %s,it has 0 node now ", subdev->mac);
            n = &g_list.emplace_back();
            n->mac = subdev->mac;
            TAVO_LOGI("insert bincmd[%s] node in new retry list done!", bincmd);
        } else {
            TAVO_LOGI("insert cmd node in %s,it has %d node now ", subdev->mac,
                      static_cast<int>(n->cmd_list.size()));
        }
        // A device with nothing queued gets a full set of sends, due at once, so its command does
        // not wait out an old deadline.
        if (n->cmd_list.empty()) {
            n->retry_count = TAVO_BINCMD_SENDS;
            n->deadline = clock_type::time_point::min();
        }
        n->cmd_list.push_back({bincmd, FLAG_RES_IDLE});
        g_kick = true;
        // The bound: the oldest command goes, sent or not.
        while (n->cmd_list.size() > static_cast<size_t>(TAVO_BINCMD_QUEUE_MAX)) {
            TAVO_LOGW("'%s' has more than %d commands queued, the oldest is dropped: %.128s",
                      subdev->mac, TAVO_BINCMD_QUEUE_MAX, n->cmd_list.front().cmd.c_str());
            // remove_current restores the full send count. bincmd_res_handle then refuses a late
            // answer to a dropped in-flight command until the new front has been sent. Example: an
            // 11th command drops the front and leaves 10.
            remove_current(*n);
        }
    }
    g_cv.notify_all();
    return 0;
}

int subdev_udp_bincmd_clean(tavo_subdev_list *subdev) {
    TAVO_CHECK_ARG(subdev);
    std::lock_guard lk(g_mu);
    // Also overwrites a result already recorded, so that command gets no response step; the worker
    // removes all of them without sending.
    if (bincmd_retry_node *n = find_locked(subdev->mac))
        for (auto &c : n->cmd_list) c.flag_res = FLAG_RES_IGNORE;
    return 0;
}

int bincmd_res_handle(const char *mac, bool isSuccess) {
    if (!mac) {
        TAVO_LOGW("list or mac  is NULL");
        return -1;
    }
    {
        std::lock_guard lk(g_mu);
        bincmd_retry_node *n = find_locked(mac);
        // An answer belongs to a command that was sent: a late answer to a command already
        // timed out must not mark the next one, still unsent, as done.
        if (!n || n->cmd_list.empty() || n->retry_count >= TAVO_BINCMD_SENDS ||
            n->cmd_list.front().flag_res != FLAG_RES_IDLE) {
            TAVO_LOGW("'%s' has no command waiting for an answer", mac);
            return -1;
        }
        // A minimum deadline makes the next pass serve the node, queue the response and send the
        // next command in that same pass.
        n->cmd_list.front().flag_res = isSuccess ? FLAG_RES_SUCCESS : FLAG_RES_FAILURE;
        n->deadline = clock_type::time_point::min();  // served at the next pass
        g_kick = true;
    }
    g_cv.notify_all();
    return 0;
}

void bincmd_buffer_reserve(tavo_subdev_list *rec, size_t len, size_t margin) {
    if (!rec) return;
    std::lock_guard lk(g_mu);
    buffer_reserve_locked(rec, len, margin);
}

void bincmd_buffer_write(tavo_subdev_list *rec, const std::string &text, size_t margin) {
    if (!rec) return;
    std::lock_guard lk(g_mu);
    buffer_write_locked(rec, text, margin);
}

int bincmd_retry_pending(const char *mac) {
    if (!mac) return 0;
    std::lock_guard lk(g_mu);
    const bincmd_retry_node *n = find_locked(mac);
    return n ? static_cast<int>(n->cmd_list.size()) : 0;
}

int bincmd_retry_nodes() {
    std::lock_guard lk(g_mu);
    return static_cast<int>(g_list.size());
}

// ---------------------------------------------------------------- worker

void bincmd_retry_service(clock_type::time_point now) {
    // Actions are gathered in list order and run in that order once the locks are gone.
    std::vector<action> actions;
    {
        auto list_lock = product_devlist_lock();  // lock order: list, queue, record
        std::lock_guard lk(g_mu);
        for (auto it = g_list.begin(); it != g_list.end();) {
            bincmd_retry_node &n = *it;
            if (n.cmd_list.empty()) {  // a node lives while its device has commands
                it = g_list.erase(it);
                continue;
            }
            // Not due yet.
            if (n.deadline > now) {
                ++it;
                continue;
            }
            tavo_subdev_ptr rec = product_get_subdev_form_host(n.mac.c_str());
            // The node goes with all its commands, and no response steps run for them.
            if (!rec || n.mac != rec->mac) {
                TAVO_LOGW("%s haven't this device,clear the retry list node:%p", n.mac.c_str(),
                          static_cast<void *>(&n));
                it = g_list.erase(it);
                continue;
            }
            bool serve = true;
            // Drops ignored commands and queues responses for answered ones, then stops at the
            // first command with no result, which becomes the one to send.
            while (serve && !n.cmd_list.empty()) {
                bincmd_cmd_node &cur = n.cmd_list.front();
                if (cur.flag_res == FLAG_RES_IGNORE) {
                    TAVO_LOGI("this node is ignore.....");
                    remove_current(n);
                    continue;
                }
                if (cur.flag_res == FLAG_RES_SUCCESS || cur.flag_res == FLAG_RES_FAILURE) {
                    TAVO_LOGI("delete at response");
                    const bool leaves = cur.flag_res == FLAG_RES_SUCCESS && is_reset(cur.cmd);
                    actions.push_back({rec, false, cur.cmd, cur.flag_res});
                    remove_current(n);
                    if (leaves) {
                        // The device is removed by the response step; the next pass finds it
                        // gone and drops its node, so nothing more is sent to it.
                        serve = false;
                        break;
                    }
                    continue;
                }
                break;
            }
            if (n.cmd_list.empty()) {
                it = g_list.erase(it);
                continue;
            }
            // After a successful reset the node is kept, and the next pass drops it once the
            // device is gone.
            if (!serve) {
                ++it;
                continue;
            }
            bincmd_cmd_node &cur = n.cmd_list.front();
            TAVO_LOGI("%s device send bincmd is %s", n.mac.c_str(), cur.cmd.c_str());
            // The buffer is rewritten on every due pass, including the last one that no longer
            // sends.
            buffer_write_locked(rec.get(), cur.cmd, 256);
            if (n.retry_count > 0) actions.push_back({rec, true, {}, FLAG_RES_IDLE});
            if (--n.retry_count < 0) {
                TAVO_LOGI("timeout ,delete at retry done");
                actions.push_back({rec, false, cur.cmd, FLAG_RES_TIMEOUT});
                remove_current(n);
            }
            // Also set after a timeout, so the next command waits one full period.
            n.deadline = now + TAVO_BINCMD_PERIOD;
            ++it;
        }
    }
    if (actions.empty()) return;
    // Hooks are read once per pass and run with no lock held, so they may call back into this
    // queue.
    bincmd_retry_hooks h = hooks();
    for (const auto &a : actions) {
        if (a.send) {
            if (h.send(a.rec) != 0) TAVO_LOGW("'%s' binCmd send is fail!", a.rec->mac);
        } else {
            h.respond(a.rec, a.cmd, a.result);
        }
    }
}

// Only one worker exists; after bincmd_retry_stop has joined it, `joinable` is false and a new one
// can start.
int bincmd_retry_thread() {
    std::lock_guard wl(g_worker_mu);
    if (g_worker.joinable()) return 0;
    g_stop = false;
    return tavo_thread_start(g_worker, "bincmd_retry_handler", [] {
        while (!g_stop) {
            bincmd_retry_service(clock_type::now());
            // Waits 1 s while the list is empty and 100 ms otherwise. A `g_kick` already set makes
            // the wait return at once, and clearing it under `g_mu` keeps a later kick from being
            // lost.
            std::unique_lock lk(g_mu);
            // 100 ms is the queue's time resolution; new commands and answers wake it at once.
            g_cv.wait_for(
                lk,
                g_list.empty() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100),
                [] { return g_kick || g_stop; });
            g_kick = false;
        }
    });
}

// Queued commands are discarded without response steps.
void bincmd_retry_stop() {
    {
        std::lock_guard wl(g_worker_mu);
        g_stop = true;
        g_cv.notify_all();
        if (g_worker.joinable()) g_worker.join();
    }
    std::lock_guard lk(g_mu);
    g_list.clear();
}

// Takes effect from the next pass that runs actions.
void bincmd_retry_hooks_set(bincmd_retry_hooks h) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(h);
}
