// Reference plug-ins for mesh lighting devices, one library per model built from this file with
// LU_MODEL set: 1 colour light ("46745"), 2 three-gang switch panel ("47294"), 3 roller shutter
// ("50219"). They stand in for the closed per-model libraries in tests and the sandbox; a
// command's bytes are laid out as the status it leads to, as the devices of tools/lumaset-sim
// carry them out.
//
// Status (hex_to_json). Input {"t":"bin","mac":..,"atcmd":"AT+MDATA","bin":"<hex>"}, the bin a
// normalised report: "AT+MDATA", address, 0x00, kind, then the type's bytes:
//   colour light  level (0 off, 0x80 on, 1..127 brightness), 0, 0, 0, warm, cold
//                 (a colour temperature when warm + cold = 255, else none reported)
//                 -> {"t":"dat","opt":["Pow","Lum"(,"ColorTemp")],"p":[...]}
//   switch panel  switch bits (bit 0 = Sw1), gang count (1..4)
//                 -> {"t":"dat","opt":["Sw1",..],"p":[0|1,..]}
//   shutter       0, percentage, 0, 0, 0, 0 (, upper limit set, lower limit set)
//                 -> {"t":"dat","opt":["CurPercent"(,"UpLimit","LowLimit")],"p":[...]}
//
// Commands (json_to_hex):
//   {"t":"cmd","opt":[..],"p":[..]}       -> {"atcmd":"AT+CTRL","bin":"<count><bytes>"}
//     colour light: Pow 0|1, Lum 0..100, ColorTemp 2700..5000 (other names ignored, e.g.
//     gradients the host sends itself); switch panel: Sw1..Sw4 0|1; shutter: CurPercent 0..100
//   the same with "lusceneid" (a scene's state) -> {"atcmd":"AT+SCENE","bin":..,"lusceneid":id}
//   instructions with "atcmd" "AT_CTRL"/"AT_SCENE" (rooms, key and device bindings, scene
//   removal) and {"lusceneid","type"} -> the same object without "mac" and "atcmd"
// "bin" starts with its byte count including itself. Longest output: 256 bytes. Results: the
// output length, or -1 for input that is none of these or carries no known name.
#include "tavo_plugin.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef LU_MODEL
#error "LU_MODEL must be 1 (colour light), 2 (switch panel) or 3 (shutter)"
#endif

namespace {

constexpr size_t kMaxOutput = 256;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

json_ptr parse(const char *t) {
    return json_ptr(cJSON_Parse(t), cJSON_Delete);
}

int emit(const cJSON *doc, char *output) {
    char *text = cJSON_PrintUnformatted(doc);
    if (!text) return -1;
    size_t n = strlen(text);
    int ret = -1;
    if (n < kMaxOutput) {
        memcpy(output, text, n + 1);
        ret = int(n);
    }
    cJSON_free(text);
    return ret;
}

bool unhex(const char *s, std::vector<uint8_t> &out) {
    size_t n = strlen(s);
    if (n == 0 || n % 2 || n > 200) return false;
    auto nib = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (size_t i = 0; i < n; i += 2) {
        int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

std::string hex(const std::vector<uint8_t> &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

int emit_status(const std::vector<std::pair<const char *, int>> &pairs, char *output) {
    json_ptr doc(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(doc.get(), "t", "dat");
    cJSON *opt = cJSON_AddArrayToObject(doc.get(), "opt");
    cJSON *p = cJSON_AddArrayToObject(doc.get(), "p");
    for (const auto &[name, v] : pairs) {
        cJSON_AddItemToArray(opt, cJSON_CreateString(name));
        cJSON_AddItemToArray(p, cJSON_CreateNumber(v));
    }
    return emit(doc.get(), output);
}

// Status from a normalised report (f[10] the kind, type bytes from f[11]).
int status(const std::vector<uint8_t> &f, char *output) {
    if (f.size() < 11 || memcmp(f.data(), "AT+MDATA", 8) != 0) return -1;
#if LU_MODEL == 1
    if (f.size() < 17) return -1;
    const uint8_t level = f[11];
    std::vector<std::pair<const char *, int>> s = {
        {"Pow", level ? 1 : 0}, {"Lum", level & 0x80 ? 100 : (level * 100 + 63) / 127}};
    if (f[15] + f[16] == 255) s.push_back({"ColorTemp", 2700 + f[16] * 2300 / 255});
    return emit_status(s, output);
#elif LU_MODEL == 2
    if (f.size() < 13) return -1;
    static const char *const kSw[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
    int n = f[12] >= 1 && f[12] <= 4 ? f[12] : 3;
    std::vector<std::pair<const char *, int>> s;
    for (int k = 0; k < n; ++k) s.push_back({kSw[k], (f[11] >> k) & 1});
    return emit_status(s, output);
#else
    if (f.size() < 13) return -1;
    std::vector<std::pair<const char *, int>> s = {{"CurPercent", f[12]}};
    if (f.size() >= 19) {
        s.push_back({"UpLimit", f[17]});
        s.push_back({"LowLimit", f[18]});
    }
    return emit_status(s, output);
#endif
}

bool whole(const cJSON *v, int lo, int hi) {
    return cJSON_IsNumber(v) && v->valuedouble == double(v->valueint) && v->valueint >= lo &&
           v->valueint <= hi;
}

// Command bytes (without their count) from "opt"/"p"; empty when no known name is set.
std::vector<uint8_t> command(const cJSON *opt, const cJSON *p) {
    int n = cJSON_GetArraySize(opt);
    if (n != cJSON_GetArraySize(p)) return {};
    bool any = false;
#if LU_MODEL == 1
    std::vector<uint8_t> b = {0x80, 0, 0, 0, 0xFF, 0xFF};
#elif LU_MODEL == 2
    std::vector<uint8_t> b = {0x00, 0x03};
#else
    std::vector<uint8_t> b = {0x00, 0, 0, 0, 0, 0};
#endif
    for (int i = 0; i < n; ++i) {
        const char *name = cJSON_GetStringValue(cJSON_GetArrayItem(opt, i));
        const cJSON *v = cJSON_GetArrayItem(p, i);
        if (!name) return {};
#if LU_MODEL == 1
        if (strcmp(name, "Pow") == 0 && whole(v, 0, 1)) {
            b[0] = v->valueint ? 0x80 : 0x00;
            any = true;
        } else if (strcmp(name, "Lum") == 0 && whole(v, 0, 100)) {
            b[0] = uint8_t(v->valueint * 127 / 100);
            any = true;
        } else if (strcmp(name, "ColorTemp") == 0 && whole(v, 2700, 5000)) {
            int c = (v->valueint * 255 - 688500) / 2300;
            b[4] = uint8_t(255 - c);
            b[5] = uint8_t(c);
            any = true;
        }
#elif LU_MODEL == 2
        if (strncmp(name, "Sw", 2) == 0 && name[2] >= '1' && name[2] <= '4' && !name[3] &&
            whole(v, 0, 1)) {
            if (v->valueint) b[0] |= uint8_t(1 << (name[2] - '1'));
            any = true;
        }
#else
        if (strcmp(name, "CurPercent") == 0 && whole(v, 0, 100)) {
            b[1] = uint8_t(v->valueint);
            any = true;
        }
#endif
    }
    return any ? b : std::vector<uint8_t>{};
}

}  // namespace

extern "C" TAVO_PLUGIN_EXPORT int hex_to_json(const char *input, char *output) {
    if (!input || !output) return -1;
    json_ptr doc = parse(input);
    const char *bin = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc.get(), "bin"));
    std::vector<uint8_t> f;
    if (!bin || !unhex(bin, f)) return -1;
    return status(f, output);
}

extern "C" TAVO_PLUGIN_EXPORT int json_to_hex(const char *input, char *output) {
    if (!input || !output) return -1;
    json_ptr doc = parse(input);
    if (!cJSON_IsObject(doc.get())) return -1;
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(doc.get(), "opt");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(doc.get(), "p");
    const cJSON *scene = cJSON_GetObjectItemCaseSensitive(doc.get(), "lusceneid");
    json_ptr out(cJSON_CreateObject(), cJSON_Delete);
    if (cJSON_IsArray(opt) && cJSON_IsArray(p)) {
        std::vector<uint8_t> b = command(opt, p);
        if (b.empty()) return -1;
        b.insert(b.begin(), uint8_t(b.size() + 1));
        cJSON_AddStringToObject(out.get(), "atcmd", cJSON_IsNumber(scene) ? "AT+SCENE" : "AT+CTRL");
        cJSON_AddStringToObject(out.get(), "bin", hex(b).c_str());
        if (cJSON_IsNumber(scene)) cJSON_AddNumberToObject(out.get(), "lusceneid", scene->valueint);
        return emit(out.get(), output);
    }
    // instructions: passed on without the device's MAC and the form marker
    const char *atcmd = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc.get(), "atcmd"));
    const bool instruction = (atcmd && (strcmp(atcmd, "AT_CTRL") == 0 ||
                                        strcmp(atcmd, "AT_SCENE") == 0)) ||
                             (cJSON_IsNumber(scene) &&
                              cJSON_IsString(cJSON_GetObjectItemCaseSensitive(doc.get(), "type")));
    if (!instruction) return -1;
    for (const cJSON *it = doc->child; it; it = it->next) {
        if (strcmp(it->string, "mac") == 0 || strcmp(it->string, "atcmd") == 0) continue;
        cJSON_AddItemToObject(out.get(), it->string, cJSON_Duplicate(it, 1));
    }
    return out->child ? emit(out.get(), output) : -1;
}

extern "C" TAVO_PLUGIN_EXPORT int json_to_rawjson(const char *, char *) {
    return -1;
}

extern "C" TAVO_PLUGIN_EXPORT int rawjson_to_json(const char *, char *) {
    return -1;
}
