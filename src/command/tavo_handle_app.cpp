// The app's configuration buffer ("configStatus"), the firmware update trigger ("upgrade") and
// the app's pending answer builder ("miniAppRes").
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "command/tavo_handle.h"
#include "command/tavo_handle_internal.h"
#include "core/tavo_flash.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"

using namespace tavo_handle_detail;

namespace {

// Null arguments of the handlers that answer -1 for them.
#define HANDLE_CHECK_NULL(cond)                               \
    do {                                                      \
        if (!(cond)) {                                        \
            TAVO_LOGE("<TAVO_ERR_INVALID_ARG> !(%s)", #cond); \
            return -1;                                        \
        }                                                     \
    } while (0)

}  // namespace

// ---------------------------------------------------------------- configStatus

namespace {

// The buffer file's contents; empty (with the matching W line) when it cannot be read.
std::string config_buffer_read(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            TAVO_LOGW("the file is not existent!");
        else
            TAVO_LOGW("stat get  fail!");
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        TAVO_LOGW("file open fail!");
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int request_handle_configStatus(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    HANDLE_CHECK_NULL(root);
    HANDLE_CHECK_NULL(data);
    const cJSON *t = member(root, "t");
    if (!t) {
        TAVO_LOGW("t_json is NULL\n");
        return -1;
    }
    if (!text_of(t) || strcmp(t->valuestring, "configStatus") != 0) {
        TAVO_LOGW("type isn't configStatus package \n");
        return -1;
    }
    const cJSON *oper = member(root, "oper");
    if (!oper) {
        TAVO_LOGW("oper_json is NULL\n");
        return -1;
    }
    const char *op = text_of(oper);
    if (!op) {
        TAVO_LOGW("oper_json value type  is error\n");
        return -1;
    }

    auto ack = new_object();
    cJSON_AddStringToObject(ack.get(), "t", "configStatusAck");
    if (strcmp(op, "w") == 0) {
        TAVO_LOGI("write operate!");
        const char *text = text_of(member(root, "data"));
        if (!text) {
            TAVO_LOGW("data_json is NULL");
            return -1;
        }
        // save_file writes a temporary file and renames it: a failed write keeps the old buffer.
        // The app is told the write failed rather than left waiting for an answer.
        if (save_file(TAVO_CONFIG_BUFFER_PATH, text) != 0) {
            TAVO_LOGW("open [%s] fail!", tavo_path(TAVO_CONFIG_BUFFER_PATH).c_str());
            cJSON_AddNumberToObject(ack.get(), "r", 500);
            return request_reply_json(data, ack.get(), AES_KEY_TYPE_RANDOM);
        }
        TAVO_LOGI("write ret:%d,data:%s!", static_cast<int>(strlen(text)), text);
    } else if (strcmp(op, "r") == 0) {
        TAVO_LOGI("read operate!");
        std::string text = config_buffer_read(tavo_path(TAVO_CONFIG_BUFFER_PATH));
        TAVO_LOGI("read ret:%d,data:%s!", static_cast<int>(text.size()), text.c_str());
        cJSON_AddStringToObject(ack.get(), "data", text.c_str());
    } else {
        TAVO_LOGW("oper_json value is error,%s", op);
        return -1;
    }
    std::string text = print_unformatted(ack.get());
    if (text.empty()) {
        TAVO_LOGW("ack_str is null");
        return -1;
    }
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

// ---------------------------------------------------------------- upgrade

int request_handle_upgrade(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    (void)dev;
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const char *t = text_of(member(root, "t"));
    const char *mac = text_of(member(root, "mac"));
    const char *url = text_of(member(root, "url"));
    if (!t || !mac || !url) {
        TAVO_LOGW("t_json or mac_json or url_json is null!");
        return -1;
    }
    if (strcmp(t, "upgrade") != 0) {
        TAVO_LOGW("this isn't upgrade!");
        return -1;
    }
    if (safe(product_get_mac_str()) != mac) {
        TAVO_LOGW("the target host isn't this machine");
        return -1;
    }
    if (strlen(url) <= 8) {
        TAVO_LOGW("url is error!");
        return -1;
    }
    TAVO_LOGI("url : %s!", url);
    // The echo tells the peer the update started: without an updater it gets the refusal.
    auto fn = hooks().ota_start;
    if (!fn) {
        TAVO_LOGW("firmware updater not present: '%s' is not fetched", url);
        return -1;
    }
    // A refused update (one already running, a URL the updater cannot use) gets no echo.
    if (fn(url) != 0) return -1;
    std::string echo = print_unformatted(root);
    return request_reply_text(data, echo, AES_KEY_TYPE_RANDOM);
}

// ---------------------------------------------------------------- builders

namespace {

// The app record's prepared text as the answer under its random key; nothing when it has none.
int app_prepared_send(request_data_t *data, tavo_subdev_list *dev) {
    if (!dev || !is_app_mac(dev->mac)) return -1;
    std::string text;
    {
        std::lock_guard lk(dev->mtx);
        if (!dev->data.empty())
            text.assign(dev->data.data(), strnlen(dev->data.data(), dev->data.size()));
    }
    if (text.empty()) return 0;
    return request_reply_text(data, text, AES_KEY_TYPE_RANDOM);
}

}  // namespace

int tavo_send_miniAppRsp(request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(data);
    return app_prepared_send(data, dev);
}

int tavo_send_soLoadState(request_data_t *data, tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(data);
    int r = app_prepared_send(data, dev);
    if (r == 0) TAVO_LOGI("send soLoadState packets@@@@");
    return r;
}
