/*
 * Collects helpers for splitting concatenated JSON objects, random keys, directory and file work,
 * MD5 digests and small text parsing. Paths given by callers go through tavo_path before any file
 * or shell access, and values placed in shell commands pass through tavo_shell_quote. Many
 * operations come in two forms: one returning a std::string or optional, and a C-buffer form that
 * wraps it and copies the result out through copy_out. The buffer form fails when the text and its
 * terminator do not fit.
 */
#include "tavo_data_tool.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "core/tavo_command.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"

namespace {

// ---- JSON splitting

struct Span {
    // Offsets into the scanned text; end is inclusive, so the object's length is end - start + 1.
    size_t start, end;  // "{" and its closing "}"
};

// Counts brace depth from the first "{" and returns at the "}" that brings it back to zero. In
// "x{a{b}}y" that gives start 1 and end 6. Without a balancing "}" the result is nullopt.
std::optional<Span> first_object(std::string_view s) {
    size_t start = s.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    size_t depth = 0;
    for (size_t i = start; i < s.size(); ++i) {
        if (s[i] == '{') {
            ++depth;
        } else if (s[i] == '}' && --depth == 0) {
            return Span{start, i};
        }
    }
    return std::nullopt;
}

// ---- files

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// `p` is already mapped.
int make_dir(const std::string &p) {
    if (is_dir(p)) return 0;
    // An EEXIST from mkdir still succeeds when the path is by then a directory, as when another
    // process created it between the check and the call.
    if (mkdir(p.c_str(), 0755) == 0 || (errno == EEXIST && is_dir(p))) return 0;
    tavo_log_plain("Error creating directory: %s\n", strerror(errno ? errno : ENOTDIR));
    return -1;
}

struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};

// Names of the regular files of `dir` (mapped), sorted; nullopt when it cannot be opened.
std::optional<std::vector<std::string>> regular_files(const std::string &dir) {
    // The deleter closes the directory on every return path.
    std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d.get())) {
        bool reg = e->d_type == DT_REG;
        // Some file systems leave d_type unset, so such entries are checked with stat. Entries
        // reported as symbolic links are neither followed nor listed.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            std::string full = dir + "/" + e->d_name;
            reg = stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (reg) names.emplace_back(e->d_name);
    }
    // Sorted so callers see an order that does not depend on how the directory stores its entries.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- digests

const EVP_MD *md5() {
    // The digest is looked up by name; a build without MD5 ends the process instead of returning.
    const EVP_MD *md = EVP_get_digestbyname("MD5");
    if (!md) {
        tavo_log_plain("Unknown message digest MD5\n");
        tavo_fatal_exit();
    }
    return md;
}

// Each byte becomes two digits, high nibble first: 0x3A gives "3A" or "3a".
std::string hex(const unsigned char *d, size_t n, bool upper) {
    static const char kUp[] = "0123456789ABCDEF", kLow[] = "0123456789abcdef";
    const char *digits = upper ? kUp : kLow;
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

std::string md5_hex(std::string_view text, bool upper) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), d, &n, md5(), nullptr) != 1) {
        tavo_log_plain("Unknown message digest MD5\n");
        tavo_fatal_exit();
    }
    return hex(d, n, upper);
}

int copy_out(const std::string &s, char *out, size_t out_size) {
    // Fails unless s plus its terminating NUL fits: a 32-character digest needs an out_size of at
    // least 33.
    if (!out || s.size() >= out_size) return -1;
    memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return 0;
}

// Exactly 32 hex digits, the length of an MD5 written in hex.
bool is_hex_digest(std::string_view s) {
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return isxdigit(c); });
}

// ---- text

// Reads an optionally signed decimal int at `*p` after white space, like scanf's %d.
bool scan_int(const char **p, int *value) {
    const char *s = *p;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
        v = v * 10 + (*s - '0');
        // INT_MAX + 1 is allowed so that "-2147483648" still fits once negated. Longer digit runs
        // stop early instead of overflowing long long.
        if (v > (long long)INT_MAX + 1) return false;
    }
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *value = int(v);
    *p = s;
    return true;
}

}  // namespace

// ---- JSON splitters

const char *tavo_json_package_get(const char *src, char *dest, size_t dest_size) {
    if (!src || !dest) {
        tavo_log_plain("[%s]parameter illegal\n", __func__);
        return nullptr;
    }
    std::string_view s(src);
    if (s.empty()) {
        tavo_log_plain("[%s]source date length is deficincy\n", __func__);
        return nullptr;
    }
    auto obj = first_object(s);
    if (!obj) {
        tavo_log_plain("[%s]haven't total json package!\n", __func__);
        return nullptr;
    }
    // len counts both braces. It must stay below dest_size so the zeroed tail leaves a terminator.
    size_t len = obj->end - obj->start + 1;
    if (len >= dest_size) {
        tavo_log_plain("[%s]dest buffer is deficincy\n", __func__);
        return nullptr;
    }
    memset(dest, 0, dest_size);
    memcpy(dest, src + obj->start, len);
    // Returns a pointer to the closing "}" itself, not one past it. A later first_object search
    // from there still works, since it looks for the next "{".
    return src + obj->end;
}

int get_json_item_iter_str(std::string_view *cursor, std::string *out) {
    if (!cursor || !out) {
        tavo_log_plain("[%s]parameter illegal\n", __func__);
        return -1;
    }
    auto obj = first_object(*cursor);
    if (!obj) return -1;
    out->assign(cursor->substr(obj->start, obj->end - obj->start + 1));
    // Drops everything up to and including the object's "}". Repeated calls on "{a}{b}" yield
    // "{a}", then "{b}", then -1.
    cursor->remove_prefix(obj->end + 1);
    return 0;
}

int get_json_item_iter_str(const char **cursor, std::string *out) {
    if (!cursor || !*cursor || !out) {
        tavo_log_plain("[%s]parameter illegal\n", __func__);
        return -1;
    }
    std::string_view view(*cursor);
    if (get_json_item_iter_str(&view, out) != 0) return -1;
    *cursor = view.data();
    return 0;
}

// ---- random text

uint32_t tavo_random_32() {
    uint32_t v = 0;
    size_t got = 0;
    auto *p = reinterpret_cast<unsigned char *>(&v);
    // getrandom may return fewer bytes than asked or be interrupted. The loop keeps filling the
    // remaining bytes and retries on EINTR.
    while (got < sizeof v) {
        ssize_t n = getrandom(p + got, sizeof v - got, 0);
        if (n > 0) {
            got += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            // No getrandom (very old kernel): the library's device-backed source.
            static thread_local std::random_device rd;
            return uint32_t(rd());
        }
    }
    return v;
}

// Each character mixes two fresh random words with a seed stepped twice through (seed * 125 + 3) %
// 2796203. The first step's value is shifted left 16 and added to one word, and the second step's
// low 16 bits are added to the other. Their XOR modulo 62 picks from the alphanumeric set.
std::string random_key_generate(size_t n) {
    static constexpr char kSet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr uint32_t kSetLen = sizeof kSet - 1;
    uint32_t seed = 0x100001;
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t a = tavo_random_32();
        seed = (seed * 125 + 3) % 2796203;
        uint32_t t1 = (seed << 16) + a;
        uint32_t c = tavo_random_32();
        seed = (seed * 125 + 3) % 2796203;
        uint32_t t2 = c + (seed & 0xFFFF);
        out += kSet[(t1 ^ t2) % kSetLen];
    }
    return out;
}

void random_key_create(char *out, size_t n) {
    if (!out) return;
    std::string key = random_key_generate(n);
    // Exactly n characters are copied and no terminating NUL is written here, so out needs room
    // for n bytes.
    memcpy(out, key.data(), n);
}

// ---- file helpers

int file_create(const char *path) {
    if (!path) {
        tavo_log_plain("[%s]path is null\n", __func__);
        return -1;
    }
    std::string p = tavo_path(path);
    // Any existing entry, file or directory, counts as success without a shell call.
    if (exists(p)) return 0;
    // The mkdir exit status is not used; success is judged by whether the path exists afterwards.
    tavo_executeCommand_nonret("mkdir -- " + tavo_shell_quote(p));
    if (!exists(p)) {
        tavo_log_plain("[%s]%s create fail!\n", __func__, path);
        return -1;
    }
    return 0;
}

int file_counters(const char *directory, const char *filter) {
    if (!directory || !filter) {
        TAVO_LOGW("direct or  filter is null");
        return -1;
    }
    // Counts the lines of ls output that contain filter as a fixed string (grep -F). Every kind of
    // entry counts here, unlike count_files_in_directory, which counts regular files only.
    std::string cmd = "ls -- " + tavo_shell_quote(tavo_path(directory)) + " | grep -F -e " +
                      tavo_shell_quote(filter) + " | wc -l";
    auto out = tavo_executeCommand(cmd);
    if (!out) return -1;
    char *end = nullptr;
    long count = strtol(out->c_str(), &end, 10);
    // wc -l prints a count first; output that does not start with a number gives -1.
    if (end == out->c_str() || count < 0 || count > INT_MAX) return -1;
    TAVO_LOGI("cmd:%s,output:%s,count:%d", cmd.c_str(), out->c_str(), int(count));
    return int(count);
}

int count_files_in_directory(const char *directory, const char *filter) {
    TAVO_CHECK_ARG(directory && filter);
    auto names = regular_files(tavo_path(directory));
    if (!names) {
        TAVO_LOGI("Couldn't open directory");
        return -1;
    }
    // Substring match: a filter of ".gz" counts both "a.tar.gz" and "b.gz.bak".
    return int(std::count_if(names->begin(), names->end(), [&](const std::string &n) {
        return n.find(filter) != std::string::npos;
    }));
}

int create_directory(const char *path) {
    TAVO_CHECK_ARG(path && *path);
    return make_dir(tavo_path(path));
}

int create_directories(const char *path) {
    TAVO_CHECK_ARG(path && *path);
    std::string p = tavo_path(path);
    // Creates each prefix that ends before a "/", starting the search at 1 so a leading "/" is not
    // made on its own. "/a/b/c" makes "/a", "/a/b", then "/a/b/c". The second slash of a "//" is
    // skipped, so no prefix ends in "/".
    for (size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
        if (p[pos - 1] == '/') continue;  // "//"
        if (make_dir(p.substr(0, pos)) != 0) return -1;
    }
    // With a trailing "/", the last directory was already made in the loop.
    if (p.back() != '/') return make_dir(p);
    return 0;
}

int fileName_extract_in_direction(const char *directory, std::vector<std::string> *array,
                                  size_t size, const char *feature) {
    if (!directory || !array || !feature || size == 0) {
        TAVO_LOGI("parameter illegal");
        return -1;
    }
    std::string dir = tavo_path(directory);
    auto names = regular_files(dir);
    if (!names) {
        TAVO_LOGW("%s open failed!", directory);
        return -1;
    }
    std::vector<std::string> found;
    for (const auto &name : *names) {
        if (name.find(feature) == std::string::npos) {
            tavo_log_plain("%s file suffix is not .tar.gz\n", name.c_str());
            continue;
        }
        // Stops once size paths are held, so at most size full paths are returned, taken in sorted
        // name order.
        if (found.size() == size) {
            TAVO_LOGW("fileBuffer space is too small !!! breaking out !!!");
            break;
        }
        found.push_back(dir + "/" + name);
    }
    *array = std::move(found);
    return int(array->size());
}

std::string path_extraction(std::string_view full) {
    // Keeps everything through the last "/": "/a/b/c.txt" gives "/a/b/", and a name without "/"
    // gives "./".
    size_t slash = full.rfind('/');
    if (slash == std::string_view::npos) return "./";
    return std::string(full.substr(0, slash + 1));
}

int path_extraction(const char *full, char *out, size_t out_size) {
    if (!full) return -1;
    return copy_out(path_extraction(std::string_view(full)), out, out_size);
}

// ---- digest helpers

std::string md5_to_hex_string(std::string_view text) {
    return md5_hex(text, true);
}
std::string md5_to_hex_string_small(std::string_view text) {
    return md5_hex(text, false);
}

int md5_to_hex_string(const char *text, char *out, size_t out_size) {
    if (!text) return -1;
    return copy_out(md5_hex(text, true), out, out_size);
}

int md5_to_hex_string_small(const char *text, char *out, size_t out_size) {
    if (!text) return -1;
    return copy_out(md5_hex(text, false), out, out_size);
}

std::optional<std::string> md5_compute_file_string(const char *path) {
    if (!path) {
        tavo_log_plain("parameters illegal\n");
        return std::nullopt;
    }
    std::string p = tavo_path(path);
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        tavo_log_plain("Error: Failed to open file '%s' (%s)\n", path, strerror(errno));
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md5(), nullptr) != 1) {
        tavo_log_plain("md5_compute_string failed!\n");
        return std::nullopt;
    }
    // The whole content, zero bytes included: archives and libraries are binary.
    std::vector<char> buf(64 * 1024);
    long total = 0;
    // A final short read sets failbit while gcount still holds its bytes, so those bytes are
    // hashed before the loop ends. bad() afterwards tells a read error apart from end of file.
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        std::streamsize n = in.gcount();
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n)) != 1) {
            tavo_log_plain("md5_compute_string failed!\n");
            return std::nullopt;
        }
        total += long(n);
    }
    if (in.bad()) {
        tavo_log_plain("read error,read bytes:%ld ,file sizee:%ld \n", total, total);
        return std::nullopt;
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), d, &n) != 1) {
        tavo_log_plain("md5_compute_string failed!\n");
        return std::nullopt;
    }
    // Upper-case hex, like md5_to_hex_string.
    return hex(d, n, true);
}

std::optional<std::string> file_md5sum_get(const char *path) {
    if (!path) {
        TAVO_LOGW("file is not exist!");
        return std::nullopt;
    }
    std::string p = tavo_path(path);
    if (!exists(p)) {
        TAVO_LOGW("file is not exist!");
        return std::nullopt;
    }
    // awk keeps only the first field of md5sum's line, which is the digest.
    auto out = tavo_executeCommand("md5sum -- " + tavo_shell_quote(p) + " | awk '{print $1}'");
    if (!out) return std::nullopt;
    std::string_view sum(*out);
    // md5sum puts a backslash before the digest when the file name contains a backslash or a
    // newline.
    if (!sum.empty() && sum[0] == '\\') sum.remove_prefix(1);  // md5sum's mark for odd names
    // Keeping the first 32 characters drops awk's trailing newline before the hex check.
    sum = sum.substr(0, 32);
    if (!is_hex_digest(sum)) return std::nullopt;
    TAVO_LOGI("result:%.*s , len:%d", int(sum.size()), sum.data(), int(sum.size()));
    return std::string(sum);
}

int file_md5sum_get(const char *path, char *out, size_t out_size) {
    // 33 leaves room for the 32 hex digits and the terminator.
    if (!out || out_size < 33) return -1;
    auto sum = file_md5sum_get(path);
    if (!sum) return -1;
    return copy_out(*sum, out, out_size);
}

int tavo_file_md5_verify(const char *md5_path) {
    if (!md5_path) {
        TAVO_LOGW("md5_path is NULL");
        return -1;
    }
    auto out = tavo_executeCommand("md5sum -c -- " + tavo_shell_quote(tavo_path(md5_path)));
    if (!out) {
        TAVO_LOGW("md5sum -c failed");
        return -1;
    }
    // Every checked line must say OK; a file named "OK..." must not pass a failed check.
    bool pass = false;
    size_t start = 0;
    while (start < out->size()) {
        size_t end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        std::string_view line(out->data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (line.size() < 4 || line.substr(line.size() - 4) != ": OK") {
            pass = false;
            break;
        }
        pass = true;
    }
    if (!pass) {
        TAVO_LOGW("%s modify failed", md5_path);
        return -1;
    }
    TAVO_LOGI("%s modify pass", md5_path);
    return 0;
}

// ---- text helpers

std::string string_char_filter(std::string_view src, char c) {
    std::string out;
    out.reserve(src.size());
    for (char ch : src)
        if (ch != c) out += ch;
    return out;
}

int string_char_filter(const char *src, char *dest, size_t dest_size, char c) {
    if (!src || !dest) return -1;
    std::string s = string_char_filter(std::string_view(src), c);
    // The size check keeps one byte of dest spare. No terminating NUL is written; the returned
    // length marks where the filtered text ends.
    if (s.size() >= dest_size) {
        TAVO_LOGW("filtered text of %zu characters does not fit in %zu", s.size(), dest_size);
        return -1;
    }
    memcpy(dest, s.data(), s.size());
    return int(s.size());
}

std::optional<std::string> version_extract_in_string(std::string_view text,
                                                     std::string_view suffix) {
    std::string shown(text);
    // Both searches take the first occurrence, and the version is the text strictly between the
    // first "V" and the first suffix. For "fw_V1.2.3.tar.gz" with suffix ".tar.gz", v is 3, s is 9
    // and the result is "1.2.3".
    size_t v = text.find('V');
    size_t s = text.find(suffix);
    if (v == std::string_view::npos || s == std::string_view::npos || suffix.empty()) {
        TAVO_LOGW("Have not V or suffix,source:%s", shown.c_str());
        return std::nullopt;
    }
    // At least one character must lie between V and the suffix; a suffix found before the V also
    // fails here.
    if (s < v + 2) {
        TAVO_LOGW("version extract fail ,source:%s", shown.c_str());
        return std::nullopt;
    }
    std::string ver(text.substr(v + 1, s - v - 1));
    TAVO_LOGI("version extract is %s", ver.c_str());
    return ver;
}

int version_extract_in_string(const char *text, char *out, size_t out_size, const char *suffix) {
    if (!text || !out || !suffix) {
        TAVO_LOGW("parameter illegal!!");
        return -1;
    }
    auto ver = version_extract_in_string(std::string_view(text), std::string_view(suffix));
    if (!ver) return -1;
    if (copy_out(*ver, out, out_size) != 0) {
        TAVO_LOGW("version extract fail ,source:%s", text);
        return -1;
    }
    return 0;
}

int extract_time_info(const char *text, int *month, int *day, int *hour, int *minute) {
    TAVO_CHECK_ARG(text && month && day && hour && minute);
    int *fields[] = {month, day, hour, minute};
    const char *marks[] = {"月", "日", "时", "分"};
    const char *p = text;
    int read = 0;
    // Reads a number, then requires its UTF-8 mark before going on, stopping at the first missing
    // number or mark. "12月25日8时30分" fills all four fields and returns 4. "3月5日" returns 2 and
    // leaves hour and minute untouched.
    for (int i = 0; i < 4; ++i) {
        int v;
        if (!scan_int(&p, &v)) break;
        *fields[i] = v;
        ++read;
        size_t n = strlen(marks[i]);
        if (strncmp(p, marks[i], n) != 0) break;
        p += n;
    }
    return read;
}

std::string print_unformatted(const cJSON *j) {
    // cJSON_PrintUnformatted allocates, and the unique_ptr frees the text through cJSON_free after
    // the copy. A null item or a failed print gives an empty string.
    std::unique_ptr<char, decltype(&cJSON_free)> p(j ? cJSON_PrintUnformatted(j) : nullptr,
                                                   cJSON_free);
    return p ? std::string(p.get()) : std::string();
}

bool json_uint32(const cJSON *item, uint32_t *out) {
    if (!cJSON_IsNumber(item) || !out) return false;
    const double v = item->valuedouble;
    // The negated range test also rejects NaN. Fractions such as 3.5 and values of 4294967296 and
    // up return false.
    if (!(v >= 0 && v <= 4294967295.0) || v != std::floor(v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

int array_contains_string(const cJSON *array, const char *text) {
    if (!array || !text || !cJSON_IsArray(array)) return -1;
    int index = 0;
    // The index counts every element, strings or not, so it is the array position of the first
    // equal string.
    for (const cJSON *item = array->child; item; item = item->next, ++index)
        if (cJSON_IsString(item) && item->valuestring && strcmp(item->valuestring, text) == 0)
            return index;
    return -1;
}

int compare_numeric_strings(const char *a, const char *b) {
    TAVO_CHECK_ARG(a && b);
    // Compared as numbers, so "10" is greater than "9"; text without leading digits reads as 0.
    long long x = strtoll(a, nullptr, 10);
    long long y = strtoll(b, nullptr, 10);
    return x < y ? -1 : (x > y ? 1 : 0);
}
