// Reference plug-in for model "60001": a simulated LAN fan-coil unit (an air-conditioning
// appliance that connects to the host's TCP server). It stands in for the closed per-model
// libraries in tests and the sandbox.
//
// Status frame, 12 bytes (sent base64-encoded; the host hands it over as
// {"base64Param":"<base64>","originLength":n}):
//   0     0xA5            magic
//   1     0x01            kind: status
//   2     Pow             0 off, 1 on
//   3     Mod             0 auto, 1 cool, 2 dry, 3 fan, 4 heat
//   4     SetTem          set temperature, 16..30 degrees C
//   5     WdSpd           fan speed 0 (auto) .. 5
//   6     Lock            child lock 0/1
//   7..8  TemSen          room temperature, signed 16-bit big-endian, tenths of a degree C
//   9     ReportFreq      status report period, seconds
//   10    Err             fault code, 0 = none
//   11    checksum        sum of bytes 0..10, modulo 256
//
// Command frame, 10 bytes:
//   0     0xA5            magic
//   1     0x02            kind: command
//   2     mask            bit 0 Pow, 1 Mod, 2 SetTem, 3 WdSpd, 4 Lock, 5 ReportFreq
//   3..8  values          Pow, Mod, SetTem, WdSpd, Lock, ReportFreq (0 where the bit is clear)
//   9     checksum        sum of bytes 0..8, modulo 256
//
// JSON shapes:
//   hex_to_json      -> {"t":"dat","opt":["Pow","Mod","SetTem","WdSpd","Lock","TemSen",
//                        "ReportFreq","Err"],"p":[1,1,24,3,0,23.5,60,0]}
//   json_to_hex      <- {"requestParam":"<base64 of {"t":"cmd","opt":[...],"p":[...]}>",
//                        "binParam":"<base64 status>","ver":"..."}, or the "cmd" object itself
//                    -> {"t":"binCmd","binCmd":"<base64 command frame>"}
//   json_to_rawjson  option form ("dat" or "cmd") -> {"pow":1,"mode":1,"set_temp":24,...}
//                    (only the names present; room_temp in tenths)
//   rawjson_to_json  raw object -> option form {"t":"dat","opt":[...],"p":[...]}
//
// Longest output: 512 bytes. Results: output length, or -1 for input that is not one of the
// shapes above, a frame with a wrong magic, kind, length or checksum, an unknown name or a value
// out of range.
#include "tavo_plugin.h"

#include <openssl/evp.h>

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxOutput = 512;
constexpr uint8_t kMagic = 0xA5;
constexpr uint8_t kKindStatus = 0x01;
constexpr uint8_t kKindCommand = 0x02;
constexpr size_t kStatusLen = 12;
constexpr size_t kCommandLen = 10;

struct field {
    const char *name;  // option name
    const char *raw;   // raw register name
    int lo, hi;        // command range
};
// Settable fields, in command-frame order.
constexpr field kSettable[] = {
    {"Pow", "pow", 0, 1},    {"Mod", "mode", 0, 4},  {"SetTem", "set_temp", 16, 30},
    {"WdSpd", "wind", 0, 5}, {"Lock", "lock", 0, 1}, {"ReportFreq", "report_freq", 1, 255},
};
// Read-only fields of the status.
constexpr field kReadOnly[] = {{"TemSen", "room_temp", -32768, 32767}, {"Err", "err", 0, 255}};

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
json_ptr parse(const char *text) {
    return json_ptr(cJSON_Parse(text), cJSON_Delete);
}

uint8_t checksum(const uint8_t *b, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) s += b[i];
    return static_cast<uint8_t>(s);
}

bool b64_decode(const char *text, std::vector<uint8_t> &out) {
    size_t n = strlen(text);
    if (n == 0 || n % 4 != 0 || n > 4096) return false;
    out.resize(n / 4 * 3);
    int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text),
                              static_cast<int>(n));
    if (len < 0) return false;
    size_t pad = (text[n - 1] == '=') + (text[n - 2] == '=');
    out.resize(static_cast<size_t>(len) - pad);
    return true;
}

std::string b64_encode(const uint8_t *b, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), b, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// Prints `doc` unformatted into `output`; its length, or -1 when it is too long.
int emit(const cJSON *doc, char *output) {
    char *text = cJSON_PrintUnformatted(doc);
    if (!text) return -1;
    size_t n = strlen(text);
    int ret = -1;
    if (n < kMaxOutput) {
        memcpy(output, text, n + 1);
        ret = static_cast<int>(n);
    }
    cJSON_free(text);
    return ret;
}

int emit_option_form(const std::vector<std::pair<const char *, double>> &pairs, char *output) {
    json_ptr doc(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(doc.get(), "t", "dat");
    cJSON *opt = cJSON_AddArrayToObject(doc.get(), "opt");
    cJSON *p = cJSON_AddArrayToObject(doc.get(), "p");
    for (const auto &[name, value] : pairs) {
        cJSON_AddItemToArray(opt, cJSON_CreateString(name));
        cJSON_AddItemToArray(p, cJSON_CreateNumber(value));
    }
#ifdef TAVO_PLUGIN_BUILD
    // a later build of the same model (update tests): its output names the build
    cJSON_AddNumberToObject(doc.get(), "build", TAVO_PLUGIN_BUILD);
#endif
    return emit(doc.get(), output);
}

const field *find_field(const char *name, bool raw, bool settable_only) {
    for (const auto &f : kSettable)
        if (strcmp(raw ? f.raw : f.name, name) == 0) return &f;
    if (!settable_only)
        for (const auto &f : kReadOnly)
            if (strcmp(raw ? f.raw : f.name, name) == 0) return &f;
    return nullptr;
}

// The "opt"/"p" pairs of an option-form object; false when they are missing or malformed.
bool option_pairs(const cJSON *doc, std::vector<std::pair<const cJSON *, const cJSON *>> &out) {
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(doc, "opt");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(doc, "p");
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) return false;
    int n = cJSON_GetArraySize(opt);
    if (n == 0 || n != cJSON_GetArraySize(p)) return false;
    for (int i = 0; i < n; ++i) {
        const cJSON *name = cJSON_GetArrayItem(opt, i);
        const cJSON *value = cJSON_GetArrayItem(p, i);
        if (!cJSON_IsString(name) || !cJSON_IsNumber(value)) return false;
        out.emplace_back(name, value);
    }
    return true;
}

bool integral_in(const cJSON *v, int lo, int hi) {
    double d = v->valuedouble;
    return d == static_cast<double>(static_cast<long long>(d)) && d >= lo && d <= hi;
}

}  // namespace

extern "C" TAVO_PLUGIN_EXPORT int hex_to_json(const char *input, char *output) {
    if (!input || !output) return -1;
    json_ptr doc = parse(input);
    const cJSON *b64 = cJSON_GetObjectItemCaseSensitive(doc.get(), "base64Param");
    if (!cJSON_IsString(b64)) return -1;
    std::vector<uint8_t> f;
    if (!b64_decode(b64->valuestring, f) || f.size() != kStatusLen) return -1;
    if (f[0] != kMagic || f[1] != kKindStatus || f[11] != checksum(f.data(), 11)) return -1;
    int16_t room = static_cast<int16_t>((f[7] << 8) | f[8]);
    return emit_option_form({{"Pow", f[2]},
                             {"Mod", f[3]},
                             {"SetTem", f[4]},
                             {"WdSpd", f[5]},
                             {"Lock", f[6]},
                             {"TemSen", room / 10.0},
                             {"ReportFreq", f[9]},
                             {"Err", f[10]}},
                            output);
}

extern "C" TAVO_PLUGIN_EXPORT int json_to_hex(const char *input, char *output) {
    if (!input || !output) return -1;
    json_ptr doc = parse(input);
    if (!doc) return -1;
    json_ptr cmd(nullptr, cJSON_Delete);
    const cJSON *req = cJSON_GetObjectItemCaseSensitive(doc.get(), "requestParam");
    if (cJSON_IsString(req)) {
        std::vector<uint8_t> text;
        if (!b64_decode(req->valuestring, text)) return -1;
        text.push_back('\0');
        cmd = parse(reinterpret_cast<const char *>(text.data()));
    } else {
        cmd = json_ptr(cJSON_Duplicate(doc.get(), true), cJSON_Delete);
    }
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(cmd.get(), "t");
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "cmd") != 0) return -1;
    std::vector<std::pair<const cJSON *, const cJSON *>> pairs;
    if (!option_pairs(cmd.get(), pairs)) return -1;

    uint8_t frame[kCommandLen] = {kMagic, kKindCommand};
    for (const auto &[name, value] : pairs) {
        const field *f = find_field(name->valuestring, false, true);
        if (!f || !integral_in(value, f->lo, f->hi)) return -1;
        size_t bit = static_cast<size_t>(f - kSettable);
        frame[2] |= static_cast<uint8_t>(1u << bit);
        frame[3 + bit] = static_cast<uint8_t>(value->valuedouble);
    }
    frame[9] = checksum(frame, 9);

    json_ptr out(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(out.get(), "t", "binCmd");
    cJSON_AddStringToObject(out.get(), "binCmd", b64_encode(frame, sizeof frame).c_str());
    return emit(out.get(), output);
}

extern "C" TAVO_PLUGIN_EXPORT int json_to_rawjson(const char *input, char *output) {
    if (!input || !output) return -1;
    json_ptr doc = parse(input);
    std::vector<std::pair<const cJSON *, const cJSON *>> pairs;
    if (!doc || !option_pairs(doc.get(), pairs)) return -1;
    json_ptr out(cJSON_CreateObject(), cJSON_Delete);
    for (const auto &[name, value] : pairs) {
        const field *f = find_field(name->valuestring, false, false);
        if (!f) return -1;
        double v = value->valuedouble;
        if (strcmp(f->name, "TemSen") == 0) v = static_cast<double>(static_cast<long>(v * 10));
        cJSON_AddNumberToObject(out.get(), f->raw, v);
    }
    return emit(out.get(), output);
}

extern "C" TAVO_PLUGIN_EXPORT int rawjson_to_json(const char *input, char *output) {
    if (!input || !output) return -1;
    json_ptr doc = parse(input);
    if (!cJSON_IsObject(doc.get()) || !doc->child) return -1;
    std::vector<std::pair<const char *, double>> pairs;
    for (const cJSON *item = doc->child; item; item = item->next) {
        const field *f = find_field(item->string, true, false);
        if (!f || !cJSON_IsNumber(item)) return -1;
        double v = item->valuedouble;
        if (strcmp(f->name, "TemSen") == 0) v /= 10.0;
        pairs.emplace_back(f->name, v);
    }
    return emit_option_form(pairs, output);
}
