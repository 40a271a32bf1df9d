/*
 * Runs the factory test as a small state machine shared by the MQTT callbacks and one monitor
 * thread. A "start" event decrypted from "Factory/event" opens a run, bumps a generation number
 * and clears the answer table. The monitor thread, started by the first run, records NET at once,
 * switches the buses on for five seconds and then off, waits sixty more, marks every interface
 * still silent with -1, and ends the run itself if no "end" came. Each first answer stores the
 * seconds since the start and republishes the whole table. All shared fields sit under one mutex,
 * and every change of running or generation is followed by a notify so waiting code rechecks.
 */
#include "tavo_factory.h"

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/tavo_aes.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_sys.h"
#include "tavo_panel.h"
#include "tavo_test_node.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The interfaces marked -1 when the silent window ends; entries already recorded keep their time
// because record ignores repeats.
const char *const kIfaces[] = {"NET", "CAN", "RS485-1", "BLE"};

struct Factory {
    std::mutex mu;
    std::condition_variable cv;
    // Both stay empty until tavo_FactoryTest_init has the host's MAC, so lumaset answers match
    // nothing before then.
    std::string lumaset_topic, lumaset_filter;
    std::string cid;
    std::map<std::string, long> data;  // interface -> seconds, -1 no answer
    clk::time_point start;
    unsigned generation = 0;  // one per start event
    bool running = false;
    // monitor_started makes the first start event the only one that creates the thread; subscribed
    // marks the one-time subscription to the answer topics, made from that thread.
    bool monitor_started = false;
    bool subscribed = false;
};

Factory &fac() {
    static Factory *f = new Factory;  // the monitor thread lives for the process
    return *f;
}

// Caller must hold mu. Builds {"t":"data","data":[row]} with one number per recorded interface, in
// the map's key order; an empty table gives an empty row object, and a failed print gives an empty
// string.
std::string data_text_locked() {
    cJSON *row = cJSON_CreateObject();
    for (const auto &[k, v] : fac().data) cJSON_AddNumberToObject(row, k.c_str(), double(v));
    cJSON *arr = cJSON_CreateArray();
    cJSON_AddItemToArray(arr, row);
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "t", "data");
    cJSON_AddItemToObject(j, "data", arr);
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    cJSON_Delete(j);
    return out;
}

// Goes through the panel hook; without it the table is only logged as not sent, and nothing
// retries.
void publish_data(const std::string &text) {
    auto h = tavo_panel_hooks_get().plaintext_publish;
    if (h)
        h("Factory/data", text);
    else
        TAVO_LOGI("event publication not present: factory data not sent");
}

// Records the first answer of `iface` (or -1 for none) in the running test and publishes.
void record(const char *iface, bool missing) {
    std::string text;
    {
        Factory &f = fac();
        std::lock_guard lk(f.mu);
        // Only the first answer per interface and run counts, and nothing is recorded outside a
        // run.
        if (!f.running || f.data.count(iface)) return;
        // Whole seconds since the start in panel_second units, truncated: an answer 2.7 s after
        // the start is stored as 2.
        f.data[iface] = missing ? -1 : long((clk::now() - f.start) / panel_second());
        text = data_text_locked();
    }
    // Published after the lock is released, so the hook never runs while mu is held.
    publish_data(text);
}

// Waits `seconds` in one-second steps; false when the test of `gen` ended or was restarted.
bool wait_test(unsigned gen, int seconds) {
    Factory &f = fac();
    std::unique_lock lk(f.mu);
    // wait_for with a predicate returns that predicate's value, so the result is true only when
    // the full time passed with the same run still going.
    return !f.cv.wait_for(lk, panel_second() * seconds,
                          [&] { return !f.running || f.generation != gen; });
}

// The same {"t":"on"} or {"t":"off"} body goes to both bus command topics.
void bus_command(const char *t) {
    std::string body = std::string("{\"t\":\"") + t + "\"}";
    panel_mqtt_publish("Factory/cmd/can", body);
    panel_mqtt_publish("Factory/cmd/485", body);
}

// Called once, from the monitor thread on the first run; every answer comes back through
// tavo_factory_message.
void subscribe_answers() {
    auto cb = [](const char *topic, const char *payload) {
        tavo_factory_message(topic ? topic : "", payload ? payload : "");
    };
    panel_subscribe(FACTORY_CLIENT_ID, fac().lumaset_filter.c_str(), cb);
    panel_subscribe(FACTORY_CLIENT_ID, "Factory/can", cb);
    panel_subscribe(FACTORY_CLIENT_ID, "Factory/485-1", cb);
}

// The test of `gen` had no "end": test mode ends all the same (the data stays published).
void end_without_end_event(unsigned gen) {
    Factory &f = fac();
    {
        std::lock_guard lk(f.mu);
        if (!f.running || f.generation != gen) return;
        f.running = false;
        int running = TEST_NODE_RUNNING;
        // Only moves the flag from running to idle, leaving any other value set meanwhile; the
        // data is kept, unlike after an end event.
        flag_test_node.compare_exchange_strong(running, TEST_NODE_IDLE);
    }
    f.cv.notify_all();
    TAVO_LOGW("factory test: no \"end\" %d s after the results, test mode ended",
              FACTORY_END_WAIT_SECONDS);
}

void monitor_thread() {
    Factory &f = fac();
    unsigned seen = 0;
    for (;;) {
        unsigned gen;
        bool first;
        {
            std::unique_lock lk(f.mu);
            // Sleeps until a run with a generation not yet handled exists; a restart during a wait
            // makes wait_test return false, and the loop picks the new generation up here.
            f.cv.wait(lk, [&] { return f.running && f.generation != seen; });
            gen = seen = f.generation;
            first = !f.subscribed;
            f.subscribed = true;
        }
        if (first) subscribe_answers();
        // NET counts as answered when the thread gets here, so its entry is normally 0.
        record("NET", false);
        bus_command("on");
        if (!wait_test(gen, 5)) continue;
        bus_command("off");
        // Five seconds with the buses on, then sixty after "off", before the silent interfaces are
        // marked.
        if (!wait_test(gen, 60)) continue;
        for (const char *i : kIfaces) record(i, true);
        if (!wait_test(gen, FACTORY_END_WAIT_SECONDS)) continue;
        end_without_end_event(gen);
    }
}

// The plaintext's "t" of a start or end event, opened with the random key.
std::string event_t(const cJSON *env) {
    // A missing pack, failed decryption or unparsable text leaves t empty, which on_event treats
    // as neither start nor end; t is read from a nested "plaintext" object when there is one, else
    // from the top level.
    const char *pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(env, "pack"));
    auto plain = pack ? tavo_aes_decrypt_str(product_get_random_key(), pack) : std::nullopt;
    cJSON *j = plain ? cJSON_Parse(plain->c_str()) : nullptr;
    const cJSON *inner = cJSON_GetObjectItemCaseSensitive(j, "plaintext");
    const char *t = cJSON_GetStringValue(
        cJSON_GetObjectItemCaseSensitive(cJSON_IsObject(inner) ? inner : j, "t"));
    std::string out = t ? t : "";
    cJSON_Delete(j);
    return out;
}

void on_event(const std::string &payload) {
    cJSON *env = cJSON_Parse(payload.c_str());
    if (!env) {
        TAVO_LOGW("factory event is not JSON");
        return;
    }
    Factory &f = fac();
    const char *cid = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(env, "cid"));
    // cid is optional; when present it must be at most FACTORY_CID_MAX characters, or the whole
    // event is dropped.
    if (cid && std::strlen(cid) > FACTORY_CID_MAX) {
        TAVO_LOGW("factory event cid of %zu characters refused (at most %zu)", std::strlen(cid),
                  FACTORY_CID_MAX);
        cJSON_Delete(env);
        return;
    }
    const std::string t = event_t(env);
    bool start_monitor = false;
    {
        std::lock_guard lk(f.mu);
        // The cid is kept from any accepted event, even one whose t is neither start nor end.
        if (cid) f.cid = cid;
        // A second start during a run is ignored, and so is an end with no run.
        if (t == "start" && !f.running) {
            f.running = true;
            ++f.generation;
            f.data.clear();
            f.start = clk::now();
            flag_test_node = TEST_NODE_RUNNING;
            start_monitor = !f.monitor_started;
            f.monitor_started = true;
        } else if (t == "end" && f.running) {
            f.running = false;
            f.data.clear();
            flag_test_node = TEST_NODE_IDLE;
        }
    }
    cJSON_Delete(env);
    // Notified after the lock is released; wakes both the monitor's first wait and any wait_test
    // of the old run.
    f.cv.notify_all();
    // Created outside the lock; the thread keeps serving later runs, so no second one is made.
    if (start_monitor) tavo_pthread_create_detach(nullptr, nullptr, monitor_thread, "factory_mon");
}

}  // namespace

void tavo_factory_message(const std::string &topic, const std::string &payload) {
    if (topic == "Factory/request") {
        test_node_start_led();
        panel_mqtt_publish("Factory/request/resp", "{\"t\":\"factory\"}");
    } else if (topic == "Factory/event") {
        on_event(payload);
    } else if (topic == "Factory/can") {
        record("CAN", false);
    } else if (topic == "Factory/485-1") {
        record("RS485-1", false);
    } else {
        std::string lumaset;
        {
            std::lock_guard lk(fac().mu);
            lumaset = fac().lumaset_topic;
        }
        // Any topic under "/jsonRequest/<mac>/" counts as the BLE answer; rfind at position 0 is a
        // prefix test.
        if (!lumaset.empty() && topic.rfind(lumaset, 0) == 0) record("BLE", false);
    }
}

std::string tavo_factory_data_text() {
    std::lock_guard lk(fac().mu);
    return data_text_locked();
}

std::string tavo_factory_cid() {
    std::lock_guard lk(fac().mu);
    return fac().cid;
}

std::string tavo_factory_lumaset_topic() {
    std::lock_guard lk(fac().mu);
    return fac().lumaset_topic;
}

int tavo_FactoryTest_init() {
    auto cb = [](const char *topic, const char *payload) {
        tavo_factory_message(topic ? topic : "", payload ? payload : "");
    };
    panel_subscribe(FACTORY_CLIENT_ID, "Factory/request", cb);
    panel_subscribe(FACTORY_CLIENT_ID, "Factory/event", cb);
    // The random key is made at start-up before this runs; wait a little for it all the same.
    const auto end = clk::now() + 10s;
    // Polls every 100 ms for up to 10 s until the key is 16 characters long.
    while (std::strlen(product_get_random_key()) != 16) {
        if (clk::now() > end) {
            TAVO_LOGW("factory test: the random key is not readable");
            return -1;
        }
        std::this_thread::sleep_for(100ms);
    }
    Factory &f = fac();
    std::lock_guard lk(f.mu);
    // Set last and under mu; on the -1 path they stay empty, which keeps BLE answers unmatched.
    f.lumaset_topic = std::string("/jsonRequest/") + product_get_host_mac_str() + "/";
    f.lumaset_filter = f.lumaset_topic + "#";
    return 0;
}
