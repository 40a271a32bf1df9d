// Commands addressed to the host itself: group control of a room's devices, the planned restart
// and cloud backup settings, and the app's restore request.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/tavo_event_pub.h"
#include "command/tavo_control_internal.h"
#include "command/tavo_handle_control.h"
#include "command/tavo_handle_internal.h"
#include "core/tavo_data_tool.h"
#include "core/tavo_info.h"
#include "core/tavo_log.h"

using namespace tavo_handle_detail;
using namespace tavo_control_detail;

namespace {

// Upper bound in days for restart_interval; cmd_restart_handle accepts only 1 to this value, after
// the text has first passed decimal_text with a bound of INT32_MAX.
constexpr int kRestartIntervalMaxDays = 366;

// Month 1..12 with a day that month can have (29 February included), hour 0..23, minute 0..59.
bool restart_time_valid(int month, int day, int hour, int minute) {
    // February has 29 so a restart on 29 February is accepted. The month test runs first and
    // short-circuits, so days[month - 1] is only read for months 1..12. Example: month 4, day 31
    // gives days[3] = 30, so the result is false.
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1] && hour >= 0 &&
           hour <= 23 && minute >= 0 && minute <= 59;
}

// A text of decimal digits only, within [0, max].
bool decimal_text(const char *s, unsigned long max, unsigned long *out) {
    // Empty or null text is refused. The digit loop also refuses signs, spaces and "0x", which
    // strtoul would otherwise accept or skip.
    if (!s || !*s) return false;
    for (const char *c = s; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    // errno is cleared so that an ERANGE from strtoul on a too-long number is caught and not
    // confused with an earlier error. *out is written only on success. Example: "0300" with max
    // 366 gives 300.
    errno = 0;
    unsigned long v = strtoul(s, nullptr, 10);
    if (errno != 0 || v > max) return false;
    *out = v;
    return true;
}

// Runs after a restart or backup setting is stored. It reports the host status with the current
// restore-download flag, then republishes the settings. A missing hook is only logged, and the
// other hook still runs.
void settings_changed() {
    auto h = control_hooks();
    if (h.host_mqtt_status)
        h.host_mqtt_status(product_get_restore_download(), 0);
    else
        absent("host mqtt status");
    if (h.cbackup_restart_publish)
        h.cbackup_restart_publish();
    else
        absent("installer settings publication");
}

void webrestore_key_publish() {
    event_type_1_publish("/key", "key", "webRestore", 0, nullptr);
}

}  // namespace

// Accepts a command only when "sub" names one of this host's two MAC strings and "opt" and "p" are
// arrays of equal, nonzero length; p[i] is the value for the name opt[i]. Each of the three name
// groups is checked on its own, so one command can run several handlers. The result is that of the
// last one run. Example: opt ["Pow", "cloud_backup_sw"] runs group control and then backup, and
// returns the backup handler's result.
int host_cloud_cmd_handle(const char *cmd) {
    // The owner frees the parsed tree with cJSON_Delete on every return path.
    cjson_ptr j(cmd ? cJSON_Parse(cmd) : nullptr, cJSON_Delete);
    if (!j) {
        TAVO_LOGW("cmd parse failed:cmd:%s", cmd ? cmd : "");
        return -1;
    }
    const cJSON *sub = member(j.get(), "sub");
    const cJSON *opt = member(j.get(), "opt");
    const cJSON *p = member(j.get(), "p");
    if (!sub || !opt || !p) {
        TAVO_LOGW("jcmd_sub or jcmd_opt or jcmd_p is null");
        return -1;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        TAVO_LOGW("jcmd_opt or jcmd_p isn't array type ");
        return -1;
    }
    const char *target = text_of(sub);
    // Held as std::string so the comparison with target compares text, not pointers.
    const std::string home = safe(product_get_mac_str()), host = safe(product_get_host_mac_str());
    if (!target || (home != target && host != target)) {
        TAVO_LOGW("the target is not this host");
        return -1;
    }
    const int opt_size = cJSON_GetArraySize(opt), p_size = cJSON_GetArraySize(p);
    TAVO_LOGI("opt_size : %d , p_size : %d", opt_size, p_size);
    if (opt_size == 0 || opt_size != p_size) {
        TAVO_LOGW("opt size or p size is invalid");
        return -1;
    }
    // True when opt holds any of the listed names; array_contains_string gives an index, or a
    // negative value when the name is absent.
    auto names = [&](std::initializer_list<const char *> list) {
        for (const char *n : list)
            if (array_contains_string(opt, n) >= 0) return true;
        return false;
    };
    // Stays -1 when opt matches no group, so a command with only unknown names is refused.
    int ret = -1;
    if (names({"RoomID", "Pow", "DevType"})) ret = cmd_group_ctrl_handle(j.get(), opt, p);
    if (names({"restart_timer_sw", "restart_timer_time", "restart_interval"}))
        ret = cmd_restart_handle(opt, p);
    if (names({"cloud_backup_sw", "restore_id"})) ret = cmd_web_backup_restore_handle(opt, p);
    return ret;
}

// RoomID must be a decimal text and DevType a whole number from 0 to 255. The room must map to a
// scene index through roomId_to_sId. After that each of Pow, CurPercent, Lum and ColorTemp that is
// present is applied separately. A bad value for one of these is skipped rather than refusing the
// command.
int cmd_group_ctrl_handle(const cJSON *cmd, const cJSON *opt, const cJSON *p) {
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        TAVO_LOGW("j_opt or j_p is NULL,or type is't jsonArray");
        return -1;
    }
    // An index found in opt is used as the index of the matching value in p.
    const int room_i = array_contains_string(opt, "RoomID");
    const int type_i = array_contains_string(opt, "DevType");
    const int pow_i = array_contains_string(opt, "Pow");
    const int pct_i = array_contains_string(opt, "CurPercent");
    const int lum_i = array_contains_string(opt, "Lum");
    const int ct_i = array_contains_string(opt, "ColorTemp");
    TAVO_LOGI("roomid_index:%d,pow_index:%d,groupid_index:%d", room_i, pow_i, type_i);
    if (room_i < 0 || type_i < 0) {
        TAVO_LOGW("The opt array doesn't have roomid and devtype fields. ");
        return -1;
    }
    const cJSON *room_item = cJSON_GetArrayItem(p, room_i);
    const cJSON *type_item = cJSON_GetArrayItem(p, type_i);
    if (!cJSON_IsString(room_item) || !cJSON_IsNumber(type_item)) {
        TAVO_LOGW("The roomid  type isn't string or the devtype  type isn't number. ");
        return -1;
    }
    unsigned long room;
    // Bounded by UINT32_MAX so the casts to uint32_t in the scene lookup and the group call lose
    // nothing.
    if (!decimal_text(room_item->valuestring, UINT32_MAX, &room)) {
        TAVO_LOGW("room id '%.32s' is not a decimal number, refused", room_item->valuestring);
        return -1;
    }
    // The type is one byte of the scene id: a value outside it would name another group.
    if (!whole_in(type_item, 0, 255)) {
        TAVO_LOGW("DevType %g is out of range, refused", type_item->valuedouble);
        return -1;
    }
    const int devType = type_item->valueint;
    const int sId = roomId_to_sId(static_cast<uint32_t>(room));
    if (sId < 0) {
        TAVO_LOGW("room %lu is not in the room table, refused", room);
        return -1;
    }
    // opt[i] is known to be a string here because array_contains_string matched it by name, so its
    // valuestring is valid for the log.
    auto number_at = [&](int i, int *out) {
        const cJSON *v = cJSON_GetArrayItem(p, i);
        if (!whole_in(v, INT32_MIN, INT32_MAX)) {
            TAVO_LOGW("'%s' value is not a whole number, ignored",
                      cJSON_GetArrayItem(opt, i)->valuestring);
            return false;
        }
        *out = v->valueint;
        return true;
    };

    // The whole command is published before any control is applied, even if every value is later
    // ignored.
    publish_groupCtrl_event(print_unformatted(cmd).c_str());
    auto h = control_hooks();
    // The pow argument carries the Pow value itself for Pow, and the fixed codes 2 (percent, Lum)
    // or 3 (ColorTemp) otherwise.
    auto all_ctrl = [&](int pow, int lum, int ct, int pct) {
        if (!h.lumaset_device_all_ctrl) {
            absent("lumaset group control");
            return;
        }
        h.lumaset_device_all_ctrl(static_cast<uint32_t>(room), pow, devType, lum, ct, pct);
    };

    // DevType 8 also forwards opt and p unchanged to the first opGateway found, addressed by its
    // MAC and mid. A missing gateway is only logged, and the group control below still runs.
    if (devType == 8) {
        int start = 0;
        tavo_subdev_ptr gw = product_get_dev_by_type(DEV_TYPE_OPGATEWAY, &start);
        if (!gw) {
            TAVO_LOGW("opGateway not found!");
        } else {
            auto c = new_object();
            cJSON_AddStringToObject(c.get(), "t", "cmd");
            cJSON_AddItemToObject(c.get(), "opt", cJSON_Duplicate(opt, 1));
            cJSON_AddItemToObject(c.get(), "p", cJSON_Duplicate(p, 1));
            std::string mid;
            {
                // mid is copied under the gateway's own mutex; the message is built only from the
                // copy.
                std::lock_guard lk(gw->mtx);
                mid = text_get(gw->mid);
            }
            cJSON_AddStringToObject(c.get(), "sub", gw->mac);
            cJSON_AddStringToObject(c.get(), "mid", mid.c_str());
            const std::string text = print_unformatted(c.get());
            product_subdev_ctrl_handle(gw.get(), text.c_str(), text.size());
        }
    }
    int value;
    if (pow_i >= 0 && number_at(pow_i, &value)) {
        // Low byte of the scene id: for DevType 7 it is 100 when on and 0 when off; for other
        // types it is 1 when on and 2 when off.
        uint32_t low = devType == 7 ? (value ? 100 : 0) : (value ? 1 : 2);
        // DevType fills bits 8 to 15 and sId bits 16 to 23. The modulos keep each to one byte.
        // Example: DevType 3, sId 5, Pow 1 gives 0x300 + 0x50000 + 1 = 0x050301. An sId of 0x105
        // would be cut to 0x05.
        uint32_t sceneid = ((static_cast<uint32_t>(devType) * 256) % 65536) +
                           ((static_cast<uint32_t>(sId) * 65536) % 16777216) + low;
        tavo_lumaset_scene_broadcast(sceneid);
        all_ctrl(value, 0, 0, 0);
        TAVO_LOGI("sceneid broadcast:0x%x", sceneid);
    }
    if (pct_i >= 0 && number_at(pct_i, &value)) all_ctrl(2, 0, 0, value);
    if (lum_i >= 0 && number_at(lum_i, &value)) all_ctrl(2, value, 0, 0);
    if (ct_i >= 0 && number_at(ct_i, &value)) all_ctrl(3, 0, value, 0);
    // Returns 0 once the room is accepted, even when hooks are absent or values were ignored.
    return 0;
}

// Returns the hook's result, or -1 when no broadcast hook is installed.
int tavo_lumaset_scene_broadcast(uint32_t sceneid) {
    auto fn = control_hooks().lumaset_scene_broadcast;
    if (!fn) {
        absent("lumaset scene broadcast");
        return -1;
    }
    return fn(sceneid);
}

// Every value is checked before anything is stored. The switch is stored whenever it is given.
// Time and interval are stored only when both are in this command and the stored switch is then 1.
// Example: sw "1" with a time but no interval stores the switch alone. Returns 0 without any
// change or publication when none of the three names is present.
int cmd_restart_handle(const cJSON *opt, const cJSON *p) {
    TAVO_CHECK_ARG(opt);
    TAVO_CHECK_ARG(p);
    const int sw_i = array_contains_string(opt, "restart_timer_sw");
    const int time_i = array_contains_string(opt, "restart_timer_time");
    const int int_i = array_contains_string(opt, "restart_interval");
    TAVO_LOGI("timerSW:%d,time:%d,interval:%d", sw_i, time_i, int_i);
    if (sw_i < 0 && time_i < 0 && int_i < 0) return 0;
    // Every value is a text; a number or null here would be read as a missing text.
    for (int i : {sw_i, time_i, int_i}) {
        if (i >= 0 && !cJSON_IsString(cJSON_GetArrayItem(p, i))) {
            TAVO_LOGW("restart value of '%s' is not a text, refused",
                      cJSON_GetArrayItem(opt, i)->valuestring);
            return -1;
        }
    }
    unsigned long sw = 0, interval = 0;
    // A bound of 1 allows "0" and "1" and also "01" or "000", which read as 1 and 0.
    if (sw_i >= 0 && !decimal_text(cJSON_GetArrayItem(p, sw_i)->valuestring, 1, &sw)) {
        TAVO_LOGW("restart switch is not 0 or 1, refused");
        return -1;
    }
    // The text is parsed against INT32_MAX here; the 1 to kRestartIntervalMaxDays range is
    // enforced only after the time check.
    if (int_i >= 0 &&
        !decimal_text(cJSON_GetArrayItem(p, int_i)->valuestring, INT32_MAX, &interval)) {
        TAVO_LOGW("restart interval is not a decimal number, refused");
        return -1;
    }
    // The time is checked before anything is stored: a restart that can never come due is
    // refused, not kept as a setting that silently never fires.
    int month = 0, day = 0, hour = 0, minute = 0;
    if (time_i >= 0) {
        const char *t = cJSON_GetArrayItem(p, time_i)->valuestring;
        if (extract_time_info(t, &month, &day, &hour, &minute) != 4) {
            TAVO_LOGW("restart time '%.64s' is not month, day, hour and minutes, refused", t);
            return -1;
        }
        if (!restart_time_valid(month, day, hour, minute)) {
            TAVO_LOGW("restart time '%.64s' names no moment of a year, refused", t);
            return -1;
        }
    }
    if (int_i >= 0 && (interval < 1 || interval > kRestartIntervalMaxDays)) {
        TAVO_LOGW("restart interval %lu is not 1 to %d days, refused", interval,
                  kRestartIntervalMaxDays);
        return -1;
    }
    if (sw_i >= 0) product_set_restart_sw(static_cast<int32_t>(sw));
    // Reads back the stored switch, so a switch already on lets a command without restart_timer_sw
    // store a new time.
    if (product_get_restart_sw() == 1 && time_i >= 0 && int_i >= 0) {
        product_set_restart_interval(static_cast<int32_t>(interval));
        product_set_restart_time("month", month);
        product_set_restart_time("day", day);
        product_set_restart_time("hour", hour);
        product_set_restart_time("minutes", minute);
        TAVO_LOGI("host restart time is %d-%d-%d-%d", month, day, hour, minute);
    }
    // Publishes on every accepted command, including one that changed only the switch or stored
    // nothing new.
    settings_changed();
    TAVO_LOGI("host restart function ---> %d", product_get_restart_sw());
    return 0;
}

// The backup switch is handled first and stored at once. If the restore id is then refused, the
// switch change stays. Returns 0 when neither name is present.
int cmd_web_backup_restore_handle(const cJSON *opt, const cJSON *p) {
    TAVO_CHECK_ARG(opt);
    TAVO_CHECK_ARG(p);
    const int sw_i = array_contains_string(opt, "cloud_backup_sw");
    const int id_i = array_contains_string(opt, "restore_id");
    TAVO_LOGI("backupSW:%d,restore_id:%d", sw_i, id_i);
    if (sw_i >= 0) {
        const cJSON *v = cJSON_GetArrayItem(p, sw_i);
        if (!whole_in(v, 0, 1)) {
            TAVO_LOGW("cloud_backup_sw is not 0 or 1, refused");
            return -1;
        }
        product_set_cloud_backup_sw(v->valueint);
        settings_changed();
    }
    if (id_i >= 0) {
        const cJSON *v = cJSON_GetArrayItem(p, id_i);
        if (!whole_in(v, 0, INT32_MAX)) {
            TAVO_LOGW("restore_id is not a number, refused");
            return -1;
        }
        auto h = control_hooks();
        if (!h.restore_file_id) {
            absent("cloud restore");
            return -1;
        }
        // The file id is passed with the fixed argument 2.
        h.restore_file_id(v->valueint, 2);
        webrestore_key_publish();
        // Unlike settings_changed, a missing status hook is skipped here without a log.
        if (h.host_mqtt_status) h.host_mqtt_status(1, 1);
        // The flag is set after the restore call; settings_changed later reports it via
        // product_get_restore_download.
        product_set_restore_download(1);
    }
    return 0;
}

// fileId must be a whole number from 0 to INT32_MAX, and hostMac and env must be strings. The
// webRestore key is published only when the restore hook returns 0. Unlike the app's restore_id,
// this path leaves the restore-download flag unchanged.
int tavo_cloudbackup_handle(const cJSON *plaintext) {
    const cJSON *id = member(plaintext, "fileId");
    const cJSON *mac = member(plaintext, "hostMac");
    const cJSON *env = member(plaintext, "env");
    if (!id || !mac || !env) {
        TAVO_LOGW("json_id or json_mac or json_env is null");
        return -1;
    }
    if (!whole_in(id, 0, INT32_MAX)) {
        TAVO_LOGW("id type is error");
        return -1;
    }
    if (!cJSON_IsString(mac) || !cJSON_IsString(env)) {
        TAVO_LOGW("hostMac type is error");
        return -1;
    }
    auto fn = control_hooks().cloud_restore;
    if (!fn) {
        absent("cloud restore");
        return -1;
    }
    if (fn(id->valueint, mac->valuestring, env->valuestring) != 0) return -1;
    webrestore_key_publish();
    return 0;
}
