// "cmd"/"jsonCmd", routing by device type, binary commands through the plug-ins, the device
// commands, scenes for one device, batch control and the default scene.
#include "command/tavo_handle_control.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/tavo_event.h"
#include "bus/tavo_event_pub.h"
#include "command/tavo_control_internal.h"
#include "command/tavo_handle_internal.h"
#include "core/tavo_aes.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"
#include "device/json_hex_transfer.h"
#include "link/tavo_cloud.h"
#include "mqtt/local_mqtt_event.h"

using namespace tavo_handle_detail;

namespace {

// Guards g_hooks. control_hooks hands out a copy, so a caller runs a hook without holding this
// lock.
std::mutex g_hooks_mu;
// The control hooks, replaced whole by tavo_control_hooks_set or edited in place by
// tavo_control_hooks_update.
tavo_control_hooks g_hooks;

// The output buffer for a plug-in conversion of a "cmd" sent to a UDP device.
constexpr size_t kConvertedSize = 5120;  // a plug-in's command for "cmd"
// The output buffer for scene and report-frequency conversions.
constexpr size_t kSceneConvertedSize = 1024;

// A copy of the record's fields used here, so that later code reads them without holding the
// record's mutex.
struct fields_view {
    dev_type_t type;
    uint8_t online, scene;
    uint32_t roomId;
    bool has_param;
    std::string mid, ver, key, param;
};

// All fields are copied under d->mtx. binParam is taken up to its first NUL or its size, whichever
// comes first.
fields_view view(tavo_subdev_list *d) {
    std::lock_guard lk(d->mtx);
    return {d->dev_type,
            d->online,
            d->scene,
            d->roomId,
            !d->binParam.empty(),
            text_get(d->mid),
            text_get(d->ver),
            text_get(d->key),
            d->binParam.empty()
                ? std::string()
                : std::string(d->binParam.data(), strnlen(d->binParam.data(), d->binParam.size()))};
}

// A bus command's buffer write and its publication are one step: two threads controlling the
// same device (the request task, the schedule checker) can neither send one command twice nor
// leave the buffer naming a command other than the last one sent.
std::mutex g_bus_ctrl_mu;

// The lock covers both the buffer write and the publication. The bus_ctrl_publish hook takes
// precedence, and even_dev_cmd_publish is used only when no hook is set.
int bus_ctrl_send(tavo_subdev_list *rec, const std::string &text) {
    std::lock_guard lk(g_bus_ctrl_mu);
    bincmd_buffer_write(rec, text, 512);
    if (auto publish = tavo_control_detail::control_hooks().bus_ctrl_publish)
        return publish(rec, text);
    return even_dev_cmd_publish(rec, text);
}

// Seven types go through bus_ctrl_send; every other type is handled by the switch in
// product_subdev_ctrl_handle.
bool is_bus_routed(dev_type_t t) {
    return t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_LUMASET ||
           t == DEV_TYPE_CENTCTRL || t == DEV_TYPE_OPGATEWAY || t == DEV_TYPE_OPDEV ||
           t == DEV_TYPE_MJGATEWAY;
}

}  // namespace

namespace tavo_control_detail {

// Returns a copy taken under the lock.
tavo_control_hooks control_hooks() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

// Logs at info level that the named service is absent.
void absent(const char *what) {
    TAVO_LOGI("%s not present", what);
}

}  // namespace tavo_control_detail

using namespace tavo_control_detail;

// Replaces every hook at once. Hooks left unset in h become unset.
void tavo_control_hooks_set(tavo_control_hooks h) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(h);
}

// Runs edit while g_hooks_mu is held, so edit must not call control_hooks or the other hook
// functions, or it would wait on the same mutex.
void tavo_control_hooks_update(const std::function<void(tavo_control_hooks &)> &edit) {
    std::lock_guard lk(g_hooks_mu);
    edit(g_hooks);
}

// ---------------------------------------------------------------- "cmd" and "jsonCmd"

int request_handle_jsonCmd(cJSON *root, request_data_t *data, tavo_subdev_list *dev) {
    // Handles both "cmd" and "jsonCmd": rebuilds the command, routes it through
    // product_subdev_ctrl_handle and answers with "res".
    TAVO_CHECK_ARG(root);
    TAVO_CHECK_ARG(data);
    const char *t = text_of(member(root, "t"));
    // A "t" that is not "jsonCmd" in any letter case is handled as "cmd".
    const bool json_cmd = t && strcasecmp(t, "jsonCmd") == 0;
    const char *mac = text_of(member(root, "mac"));
    const cJSON *opt = member(root, "opt");
    const cJSON *p = member(root, "p");
    const cJSON *sub = member(root, "sub");
    const cJSON *mid = member(root, "mid");
    // A "jsonCmd" without "mac" gets -1 and no reply.
    if (json_cmd && !mac) {
        TAVO_LOGW("jsonCmd packet have not 'mac' key!");
        return -1;
    }
    tavo_subdev_ptr held;
    // For a "cmd" from any sender other than the app, the target is the sender's own record.
    tavo_subdev_list *target = dev;
    // The app is never what it controls: its "cmd" goes to the device it names, as "jsonCmd" does.
    const char *named = json_cmd ? mac : nullptr;
    // The app's "cmd" is routed by "mac", or failing that by "sub" when it is text. Naming neither
    // clears the target, which leads to the -1 below.
    if (!json_cmd && dev && view(dev).type == DEV_TYPE_MINIPRO) {
        named = mac ? mac : text_of(sub);
        if (!named) target = nullptr;
    }
    // A stack record that lives only for this call. It stands in for the host when the host's own
    // MAC is named.
    tavo_subdev_list host;  // the host itself, when the app's "cmd" names it
    if (named) {
        // held keeps the named record alive until the handler returns.
        held = product_get_subdev_form_host(named);
        target = held.get();
        // Only "cmd" falls back to the host, and only when the name matches either the host's MAC
        // string or its host MAC.
        if (!target && !json_cmd &&
            (safe(product_get_mac_str()) == named || safe(product_get_host_mac_str()) == named)) {
            host.dev_type = DEV_TYPE_HOST;
            host.online = 1;
            std::snprintf(host.mac, sizeof host.mac, "%s", named);
            target = &host;
        }
    }

    // The command is rebuilt from copies of opt, p, sub and mid, so the plug-in never sees the
    // packet's other fields.
    auto cmd = new_object();
    cJSON_AddStringToObject(cmd.get(), "t", "cmd");
    if (opt) cJSON_AddItemToObject(cmd.get(), "opt", cJSON_Duplicate(opt, 1));
    if (p) cJSON_AddItemToObject(cmd.get(), "p", cJSON_Duplicate(p, 1));
    if (sub) cJSON_AddItemToObject(cmd.get(), "sub", cJSON_Duplicate(sub, 1));
    if (mid) cJSON_AddItemToObject(cmd.get(), "mid", cJSON_Duplicate(mid, 1));
    if (mac) {
        cJSON_AddStringToObject(cmd.get(), "mac", mac);
        // Without "sub", the MAC is also sent as "sub".
        if (!sub) cJSON_AddStringToObject(cmd.get(), "sub", mac);
    }

    // The command is built before this check, but it is not sent when no target was found.
    if (!target) {
        TAVO_LOGW("'%s' device is not bound!", named ? named : "");
        return -1;
    }
    fields_view v = view(target);
    // DEV_TYPE_NONE and DEV_TYPE_MAX both lie outside the accepted range.
    if (v.type <= DEV_TYPE_NONE || v.type >= DEV_TYPE_MAX) {
        TAVO_LOGW("device type error!");
        return -1;
    }
    const std::string text = print_unformatted(cmd.get());
    // A command that could not be handed on (a value the plug-in refuses, a type that takes no
    // commands) is answered as the failure it is.
    const bool handed_on = product_subdev_ctrl_handle(target, text.c_str(), text.size()) == 0;

    auto reply = new_object();
    cJSON *r = reply.get();
    cJSON_AddStringToObject(r, "t", "res");
    if (json_cmd) {
        TAVO_LOGI("jsonCmd");
        // "jsonCmd" reports only whether the command was handed on, and names the record's own
        // MAC.
        cJSON_AddNumberToObject(r, "r", handed_on ? 200 : 500);
        cJSON_AddStringToObject(r, "mac", target->mac);
    } else {
        TAVO_LOGI("%s", product_get_subdev_type_str(v.type));
        // An off-line device cannot have been reached: the app is told so.
        cJSON_AddNumberToObject(r, "r", !handed_on ? 500 : v.online ? 200 : 405);
        if (mac)
            cJSON_AddStringToObject(r, "mac", mac);
        else if (sub)
            cJSON_AddItemToObject(r, "sub", cJSON_Duplicate(sub, 1));
        else
            cJSON_AddStringToObject(r, "mac", target->mac);
        if (opt) cJSON_AddItemToObject(r, "opt", cJSON_Duplicate(opt, 1));
        if (p) cJSON_AddItemToObject(r, "p", cJSON_Duplicate(p, 1));
    }
    std::string out = print_unformatted(r);
    TAVO_LOGI("rsp data : %s", out.c_str());
    // The handler returns 0 once a device was found, whatever the reply's outcome.
    request_reply_text(data, out, AES_KEY_TYPE_RANDOM);
    return 0;
}

// ---------------------------------------------------------------- routing by type

int product_subdev_ctrl_handle(tavo_subdev_list *subdev, const char *command, size_t cmd_size) {
    // Routes one command text to a device by its type. It returns 0 for an accepted type and -1
    // for a refused command or an unknown type.
    if (!subdev || !command) {
        TAVO_LOGW("subdev or command is null");
        return -1;
    }
    // The text ends at the first NUL or at cmd_size, whichever comes first.
    const std::string text(command, strnlen(command, cmd_size));
    fields_view v = view(subdev);
    // Every type except NONE and HOST gets its binCmd buffer reserved for the whole text before
    // routing.
    if (v.type != DEV_TYPE_NONE && v.type != DEV_TYPE_HOST) {
        int size;
        {
            std::lock_guard lk(subdev->mtx);
            // The buffer size is read under the record's lock, because the reservation below may
            // change it.
            size = subdev->binCmd_size();
        }
        if (size == 0) {
            // A UDP device with no buffer yet and no binParam cannot be converted, so nothing is
            // reserved.
            if (v.type == DEV_TYPE_UDP && !v.has_param) {
                TAVO_LOGW("subdev type is UDP,but binParam is NULL");
                return -1;
            }
            TAVO_LOGI("'%s' applied for memory of binCmd for the first time", subdev->mac);
        } else {
            TAVO_LOGI("subdev->binCmdSize = %d", size);
            // A command at least as long as the buffer is still accepted; bincmd_buffer_reserve
            // below grows the buffer.
            if (text.size() >= static_cast<size_t>(size))
                TAVO_LOGW("command size [%zu] is more than bincmd_size [%d],expanded it",
                          text.size(), size);
        }
        bincmd_buffer_reserve(subdev, text.size(), 512);
    }

    // Bus-routed devices always get 0 here; a failed send is only missing its log line.
    if (is_bus_routed(v.type)) {
        if (bus_ctrl_send(subdev, text) == 0) TAVO_LOGI("even_dev_ctrl_publish  ok.");
        return 0;
    }
    switch (v.type) {
        case DEV_TYPE_UDP: {
            // The text is parsed only to read "t". The original text is what is sent unless a
            // conversion replaces it.
            cjson_ptr j(cJSON_Parse(text.c_str()), cJSON_Delete);
            if (!j) {
                TAVO_LOGW("j_cmd is NULL");
                return -1;
            }
            const char *t = text_of(member(j.get(), "t"));
            std::string out = text;
            // Only a "t" of "cmd" is converted by the device's plug-in; any other "t" is sent
            // unchanged.
            if (t && strcmp(t, "cmd") == 0) {
                std::vector<char> buf(kConvertedSize, '\0');
                // A conversion that succeeds but writes nothing is refused as well.
                if (tavo_json_to_hex_to_buffer(text.c_str(), subdev, buf.data(),
                                               static_cast<int>(buf.size())) != 0 ||
                    buf[0] == '\0') {
                    TAVO_LOGW("It's not binCmd,tavo_json_to_hex_handle failed:mid:%s",
                              v.mid.c_str());
                    return -1;
                }
                out = buf.data();
                TAVO_LOGI("It's not binCmd,buffer : %s", out.c_str());
            }
            // A failed UDP send is not returned. The binRequest publication still runs and the
            // result is still 0.
            if (subdev_udp_bincmd_ctrl(subdev, out.c_str()) == 0)
                TAVO_LOGI("subdev_udp_bincmd_ctrl ok.");
            pub_binReques_event(subdev, out.c_str(), out.size());
            return 0;
        }
        case DEV_TYPE_WIFI:
            // The send's result is ignored; a Wi-Fi device always gets 0.
            subdev_udp_bincmd_ctrl(subdev, text.c_str());
            return 0;
        case DEV_TYPE_HOST:
            if (host_cloud_cmd_handle(text.c_str()) == 0) TAVO_LOGI("host_cloud_cmd_handle  ok.");
            return 0;
        // These types accept a command and do nothing with it.
        case DEV_TYPE_PWRGATEWAY:
        case DEV_TYPE_GATEWAY:
        case DEV_TYPE_BLE:
            return 0;
        // DEV_TYPE_NONE ends here as well.
        default:
            TAVO_LOGW("device type error,type:%s!", product_get_subdev_type_str(v.type));
            return -1;
    }
}

// ---------------------------------------------------------------- plug-in conversion

int tavo_json_to_hex_to_buffer(const char *json_cmd, tavo_subdev_list *dev, char *buffer,
                               int bufsize) {
    // Converts a JSON command into the device's own format through the plug-in named by the
    // device's mid. The result is written into buffer as a NUL-terminated string.
    if (!json_cmd || !dev || !buffer || bufsize <= 0) {
        TAVO_LOGW("json_cmd or dev_list or buffer or bufsize is illegal");
        return -1;
    }
    fields_view v = view(dev);
    // The plug-in receives the command base64-encoded, together with the "base64Param" of the
    // device's binParam and its version.
    const std::string request = tavo_base64_encode(json_cmd);
    cjson_ptr param(v.has_param ? cJSON_Parse(v.param.c_str()) : nullptr, cJSON_Delete);
    const char *b64 = param ? text_of(member(param.get(), "base64Param")) : nullptr;
    // A missing binParam, binParam that does not parse, or no "base64Param" text all refuse the
    // conversion.
    if (!b64) {
        TAVO_LOGW("'%s' binParam is NULL, Unable to control!", dev->mac);
        return -1;
    }
    auto input = new_object();
    cJSON_AddStringToObject(input.get(), "requestParam", request.c_str());
    cJSON_AddStringToObject(input.get(), "binParam", b64);
    cJSON_AddStringToObject(input.get(), "ver", v.ver.c_str());
    const std::string in = print_unformatted(input.get());
    TAVO_LOGI("cmdbuf -> %s", in.c_str());
    // The plug-in ABI returns the output's length: any length from 0 up is success, but one
    // that leaves no room for the terminator is refused.
    int ret = json_to_hex(v.mid.c_str(), in.c_str(), buffer, static_cast<size_t>(bufsize));
    // A length from 0 to bufsize - 1 is accepted. For example, with bufsize 1024, a return of 1024
    // is refused because no byte would be left for the terminator.
    if (ret < 0 || ret >= bufsize) {
        TAVO_LOGW("[%d]json_to_hex is fail!", ret);
        return -1;
    }
    buffer[ret] = '\0';
    TAVO_LOGI("[%d]json_to_hex output -> %s", ret, buffer);
    return 0;
}

// ---------------------------------------------------------------- binary request publication

int pub_binReques_event(tavo_subdev_list *subdev, const char *bincmd, size_t bin_len) {
    // Publishes a device command over local MQTT, encrypted with the device's own key.
    TAVO_CHECK_ARG(subdev);
    TAVO_CHECK_ARG(bincmd);
    // A MAC refused by event_topic_mac_ok means nothing is published.
    if (!event_topic_mac_ok(subdev->mac, "binRequest")) return -1;
    fields_view v = view(subdev);
    // The command ends at its first NUL or at bin_len, whichever comes first.
    auto wire = tavo_aes_encrypt_str(v.key, std::string_view(bincmd, strnlen(bincmd, bin_len)));
    std::string text;
    if (wire) {
        std::string cid = safe(product_get_host_mac_str());
        text = event_msg_package_aseemble(cid.c_str(), 2, subdev->mac, 0, wire->c_str());
    }
    // A failed encryption and a failed packaging both end here.
    if (text.empty()) {
        TAVO_LOGW("binRequest create failed");
        return -1;
    }
    // The topic holds the home MAC string followed by the device's MAC, for example
    // /binRequest/<home MAC>/<device MAC>.
    std::string topic = "/binRequest/" + safe(product_get_mac_str()) + "/" + subdev->mac;
    TAVO_LOGI("binrequest is %s,topic  --> %s", text.c_str(), topic.c_str());
    return mqtt_event_publish(topic.c_str(), text.c_str(), text.size(), 0);
}

// ---------------------------------------------------------------- device commands

int subdev_udp_reset_command_send(tavo_subdev_list *subdev) {
    // The command buffer is cleaned before the reset is sent. The UDP send's result is returned,
    // not the publication's.
    TAVO_CHECK_ARG(subdev);
    subdev_udp_bincmd_clean(subdev);
    auto j = new_object();
    cJSON_AddStringToObject(j.get(), "t", "reset");
    cJSON_AddStringToObject(j.get(), "mac", subdev->mac);
    cJSON_AddNumberToObject(j.get(), "timestamp", static_cast<double>(time(nullptr)));
    const std::string text = print_unformatted(j.get());
    int r = subdev_udp_bincmd_ctrl(subdev, text.c_str());
    pub_binReques_event(subdev, text.c_str(), text.size());
    return r;
}

// The timestamp is sent as a string here, while the reset command sends it as a number. The
// command is not published as a binRequest.
int subdev_udp_statusCheck_send(tavo_subdev_list *subdev) {
    TAVO_CHECK_ARG(subdev);
    auto j = new_object();
    cJSON_AddStringToObject(j.get(), "t", "statusCheck");
    cJSON_AddStringToObject(j.get(), "timestamp", std::to_string(time(nullptr)).c_str());
    return subdev_udp_bincmd_ctrl(subdev, print_unformatted(j.get()).c_str());
}

// A fixed scan command sent over UDP only.
int subdev_udp_scan_command_send(tavo_subdev_list *subdev) {
    TAVO_CHECK_ARG(subdev);
    return subdev_udp_bincmd_ctrl(subdev, R"({"t":"scan","allRange":1})");
}

// Only UDP devices take a room id; any other type gets -1 before anything is sent.
int tavo_udpdev_set_roomId(tavo_subdev_list *dev, uint32_t roomId) {
    TAVO_CHECK_ARG(dev);
    if (view(dev).type != DEV_TYPE_UDP) return -1;
    auto j = new_object();
    cJSON_AddStringToObject(j.get(), "t", "binCmd");
    cJSON_AddNumberToObject(j.get(), "roomId", roomId);
    const std::string text = print_unformatted(j.get());
    if (text.empty()) {
        TAVO_LOGW("joutbinCmd cjson prarse fail!");
        return -1;
    }
    int r = subdev_udp_bincmd_ctrl(dev, text.c_str());
    pub_binReques_event(dev, text.c_str(), text.size());
    return r;
}

// Converts a fixed request for a report frequency of 60 through the plug-in, then routes the
// converted text like any other command.
int tavo_udpdev_set_reportFreq(tavo_subdev_list *dev) {
    TAVO_CHECK_ARG(dev);
    if (!view(dev).has_param) {
        TAVO_LOGW("binParam is NULL");
        return -1;
    }
    std::vector<char> buf(kSceneConvertedSize, '\0');
    if (tavo_json_to_hex_to_buffer(R"({"t":"cmd","opt":["ReportFreq"],"p":[60]})", dev, buf.data(),
                                   static_cast<int>(buf.size())) != 0) {
        TAVO_LOGW("tavo_json_to_hex_to_buffer fail!");
        return -1;
    }
    // The converted text goes through product_subdev_ctrl_handle, which for a UDP device sends it
    // unchanged unless its "t" is "cmd".
    return product_subdev_ctrl_handle(dev, buf.data(), strlen(buf.data()));
}

// Builds a scene command for a UDP or central-control device. Three kinds exist: operType 2
// removes, if_default sets the default scene, and the rest carry cmd.
int tavo_udpdev_set_scene(tavo_subdev_list *dev, bool if_default, int sceneId, int operType,
                          const char *cmd, const char *reqId) {
    TAVO_CHECK_ARG(dev);
    fields_view v = view(dev);
    const bool no_param = v.type == DEV_TYPE_UDP && !v.has_param;
    // There are three refusals here. A default scene is refused unless the record's scene flag is
    // 1. A UDP device without binParam is refused and gets a status check. A command is refused
    // with no text unless operType is 2 or it is a default scene.
    if ((if_default && v.scene != 1) || no_param || (!cmd && operType != 2 && !if_default)) {
        TAVO_LOGW("dev_list->scene: %d,binParam:%d", v.scene, v.has_param ? 1 : 0);
        if (no_param) subdev_udp_statusCheck_send(dev);
        return -1;
    }
    if (v.type != DEV_TYPE_UDP && v.type != DEV_TYPE_CENTCTRL) {
        TAVO_LOGW("dev type:%s", product_get_subdev_type_str(v.type));
        return -1;
    }
    cjson_ptr j(nullptr, cJSON_Delete);
    // operType 2 carries no command body: only "t", plus the scene fields added below.
    if (operType == 2) {
        j.reset(cJSON_CreateObject());
        cJSON_AddStringToObject(j.get(), "t", v.type == DEV_TYPE_UDP ? "binCmd" : "cmd");
    } else if (v.type == DEV_TYPE_CENTCTRL) {
        // A central controller takes cmd without conversion. A null cmd parses as an empty string
        // and fails the object check.
        j.reset(cJSON_Parse(cmd ? cmd : ""));
    } else {
        std::vector<char> buf(kSceneConvertedSize, '\0');
        // The default scene converts a fixed power-on command in place of cmd.
        const char *source = if_default ? R"({"t":"cmd","opt":["Pow"],"p":[1]})" : cmd;
        if (tavo_json_to_hex_to_buffer(source, dev, buf.data(), static_cast<int>(buf.size())) !=
            0) {
            TAVO_LOGW("tavo_json_to_hex_to_buffer fail!");
            return -1;
        }
        j.reset(cJSON_Parse(buf.data()));
    }
    if (!cJSON_IsObject(j.get())) {
        TAVO_LOGW("joutbinCmd cjson prarse fail!");
        return -1;
    }
    // The packet's own scene fields are deleted first, so each one appears exactly once.
    cJSON_DeleteItemFromObjectCaseSensitive(j.get(), "sceneId");
    cJSON_DeleteItemFromObjectCaseSensitive(j.get(), "operType");
    // A default scene always uses scene 1 and operType 1, and never carries a reqId.
    cJSON_AddNumberToObject(j.get(), "sceneId", if_default ? 1 : sceneId);
    cJSON_AddNumberToObject(j.get(), "operType", if_default ? 1 : operType);
    if (reqId && !if_default) cJSON_AddStringToObject(j.get(), "reqId", reqId);
    cJSON_AddNumberToObject(j.get(), "roomId", v.roomId);
    const std::string text = print_unformatted(j.get());
    // The routing result is ignored. The function returns 0 once the command was built.
    product_subdev_ctrl_handle(dev, text.c_str(), text.size());
    // Setting the default scene on a UDP device also sets its report frequency.
    if (if_default && v.type == DEV_TYPE_UDP) tavo_udpdev_set_reportFreq(dev);
    {
        std::lock_guard lk(dev->mtx);
        // Clearing the flag makes a later default-scene call refuse until the flag is 1 again.
        dev->scene = 0;
    }
    return 0;
}

// ---------------------------------------------------------------- response step

int tavo_udp_respone_handle(const tavo_subdev_ptr &subdev, const char *command,
                            bincmd_res_t result) {
    // Acts on a device's answer to one command. It returns 1 only when a reset succeeded and the
    // record was deleted, and 0 or -1 otherwise.
    if (!subdev || !command) {
        TAVO_LOGW("parameters error!");
        return -1;
    }
    cjson_ptr j(cJSON_Parse(command), cJSON_Delete);
    if (!j) {
        TAVO_LOGW("j_cmd is NULL!");
        return -1;
    }
    const bool success = result == FLAG_RES_SUCCESS;
    // Any command that carries "reqId" is a scene command. Its result is published whatever the
    // command's "t" is.
    if (member(j.get(), "reqId")) {
        // The scene result names the request of this command, whatever the buffer holds now.
        tavo_subdev_fields copy;
        {
            std::lock_guard lk(subdev->mtx);
            copy = *subdev;
        }
        tavo_subdev_list snapshot(copy);
        // The copy's buffer holds this command, including its terminator, for
        // event_scene_rsp_publish to read.
        snapshot.binCmd.assign(command, command + strlen(command) + 1);
        event_scene_rsp_publish(&snapshot, !success);
        return 0;
    }
    const char *t = text_of(member(j.get(), "t"));
    if (!t) return 0;
    if (strcmp(t, "reset") == 0 && success) {
        // The MAC is copied before the record is deleted, because the event below needs it
        // afterwards.
        const std::string mac = subdev->mac;
        product_delete_subdev_form_host(mac.c_str());
        post_event(TAVO_EVENT_HTTP_DELDEVINFO, std::make_unique<std::string>(mac));
        return 1;
    }
    // A status check that timed out is followed by a scan. A failed status check, or one that
    // succeeded, does nothing more.
    if (strcmp(t, "statusCheck") == 0 && result == FLAG_RES_TIMEOUT)
        subdev_udp_scan_command_send(subdev.get());
    return 0;
}

// ---------------------------------------------------------------- batch control, default scene

int subdev_ctrl_batch_by_type(int kind, const char *command) {
    // Sends the command to every device of one type. It returns the last device's result, or -1
    // when no device has that type.
    if (kind < DEV_TYPE_CAN || kind >= DEV_TYPE_MAX || !command) {
        TAVO_LOGW("type or command or host is error;");
        return -1;
    }
    int ret = -1;
    for (const auto &rec : product_devlist_snapshot()) {
        if (!rec) continue;
        dev_type_t t;
        {
            std::lock_guard lk(rec->mtx);
            t = rec->dev_type;
        }
        if (t != kind) continue;
        ret = product_subdev_ctrl_handle(rec.get(), command, strlen(command));
        // An OPGATEWAY type is sent only to its first device.
        if (kind == DEV_TYPE_OPGATEWAY) break;
    }
    return ret;
}

// Sends the command to every device of one type in one room. Room 0 is refused, and the routing
// results are not returned.
int subdev_ctrl_batch_by_roomid_devType(uint32_t roomid, int kind, const char *command) {
    if (roomid == 0 || kind < DEV_TYPE_CAN || kind >= DEV_TYPE_MAX || !command) {
        TAVO_LOGW("oomid or command or host is error;");
        return -1;
    }
    for (const auto &rec : product_devlist_snapshot()) {
        if (!rec) continue;
        bool match;
        {
            std::lock_guard lk(rec->mtx);
            match = rec->dev_type == kind && rec->roomId == roomid;
        }
        if (match) product_subdev_ctrl_handle(rec.get(), command, strlen(command));
    }
    return 0;
}

// Runs the default scene: a power command, to one room or to the whole home.
int tavo_default_scene_ctrl(uint32_t scene_id) {
    // The event handler has checked the class byte and the action (1 on, 2 off).
    const uint32_t action = scene_id & 0xFF;
    // Bits 16 to 23 give the room. For example, scene_id 0x00030001 has action 1, so power is 1,
    // and room 3.
    const uint32_t room = (scene_id >> 16) & 0xFF;
    // Any action other than 1 sends power 0.
    const int pow = action == 1 ? 1 : 0;  // 2: off
    // The command sets Pow only, or with three set also WPow and FPow, all to the same power
    // value.
    auto build = [&](bool three) {
        auto j = new_object();
        cJSON_AddStringToObject(j.get(), "t", "cmd");
        // sceneId is added only for the whole home.
        if (room == 0) cJSON_AddNumberToObject(j.get(), "sceneId", scene_id);
        cJSON *opt = cJSON_AddArrayToObject(j.get(), "opt");
        cJSON *p = cJSON_AddArrayToObject(j.get(), "p");
        for (const char *name : {"Pow", "WPow", "FPow"}) {
            cJSON_AddItemToArray(opt, cJSON_CreateString(name));
            cJSON_AddItemToArray(p, cJSON_CreateNumber(pow));
            if (!three) break;
        }
        return print_unformatted(j.get());
    };
    const std::string a = build(false), b = build(true);
    // In a room, the 485, Wi-Fi, OPDEV and MJGATEWAY devices get the Pow-only command, and CAN
    // devices get the three-switch command.
    if (room != 0) {
        for (int kind : {DEV_TYPE_485, DEV_TYPE_WIFI, DEV_TYPE_OPDEV, DEV_TYPE_MJGATEWAY})
            subdev_ctrl_batch_by_roomid_devType(room, kind, a.c_str());
        TAVO_LOGI("send to DEV_TYPE_OPDEV");
        subdev_ctrl_batch_by_roomid_devType(room, DEV_TYPE_CAN, b.c_str());
        return 0;
    }
    // The whole home: each bus gets the command once, through its first device; the bus
    // service runs the scene for all of its devices.
    auto bus_publish = [](dev_type_t type, const std::string &text) {
        int start = 0;
        // Only the first device of the type is used; start is the search position that
        // product_get_dev_by_type is given.
        tavo_subdev_ptr rec = product_get_dev_by_type(type, &start);
        if (!rec) return -1;
        return bus_ctrl_send(rec.get(), text);
    };
    if (bus_publish(DEV_TYPE_CAN, b) == 0) TAVO_LOGI("even_dev_ctrl_publish CAN is ok.");
    if (bus_publish(DEV_TYPE_485, a) == 0) TAVO_LOGI("even_dev_ctrl_publish 485 ok.");
    // Wi-Fi and MJGATEWAY devices get the command one by one, while the OPGATEWAY batch stops at
    // its first device.
    subdev_ctrl_batch_by_type(DEV_TYPE_WIFI, a.c_str());
    TAVO_LOGI("send to DEV_TYPE_OPGATEWAY");
    subdev_ctrl_batch_by_type(DEV_TYPE_OPGATEWAY, a.c_str());
    subdev_ctrl_batch_by_type(DEV_TYPE_MJGATEWAY, a.c_str());
    return 0;
}

// ---------------------------------------------------------------- start

void tavo_control_hooks_install() {
    // "cmd" and "jsonCmd" share one handler, which tells them apart by the packet's "t".
    request_handle_register("cmd", request_handle_jsonCmd);
    request_handle_register("jsonCmd", request_handle_jsonCmd);
    tavo_handle_hooks_update([](tavo_handle_hooks &h) {
        h.reset_command_send = subdev_udp_reset_command_send;
        h.status_check_send = subdev_udp_statusCheck_send;
        h.bincmd_res = bincmd_res_handle;
    });
    tavo_cloud_hooks_update([](tavo_cloud_hooks &h) {
        h.default_scene = tavo_default_scene_ctrl;
        // A plaintext that does not parse reaches tavo_dev_checking_handle as null.
        h.dev_checking = [](const std::string &plaintext) {
            cjson_ptr j(cJSON_Parse(plaintext.c_str()), cJSON_Delete);
            return tavo_dev_checking_handle(j.get());
        };
    });
}

// The hooks are installed before the retry thread starts, and the thread's start result is what is
// returned.
int tavo_control_start() {
    tavo_control_hooks_install();
    return bincmd_retry_thread();
}
