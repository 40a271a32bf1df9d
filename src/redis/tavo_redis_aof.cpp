// The append-only file check of start-up. A power cut can leave the last append-only file cut
// in the middle of a command (redis-check-aof --fix trims it) or the manifest cut short (empty,
// or its last line half written), which redis-check-aof cannot mend and which keeps
// redis-server from starting: that manifest is rebuilt first from its complete lines and the
// files beside it.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/tavo_command.h"
#include "core/tavo_log.h"
#include "core/tavo_platform.h"
#include "tavo_redis.h"

namespace fs = std::filesystem;

namespace {

struct aof_part {
    std::string name;
    unsigned long seq = 0;
    char type = 0;  // 'b' base, 'h' history, 'i' increment
};

const std::regex kLine(R"(file ([A-Za-z0-9._-]+) seq ([0-9]{1,18}) type ([bhi]))");

std::optional<aof_part> parse_line(const std::string &line) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) return std::nullopt;
    return aof_part{m[1], std::stoul(m[2]), m[3].str()[0]};
}

// The parts named by the files of `dir` ("<base>.<seq>.base.rdb|aof", "<base>.<seq>.incr.aof").
std::vector<aof_part> parts_on_disk(const fs::path &dir, const std::string &base) {
    std::vector<aof_part> out;
    const std::regex re(std::regex_replace(base, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"(\.([0-9]{1,18})\.(base\.rdb|base\.aof|incr\.aof))");
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::smatch m;
        const std::string name = e.path().filename().string();
        if (!std::regex_match(name, m, re)) continue;
        out.push_back({name, std::stoul(m[1]), m[2].str()[0] == 'b' ? 'b' : 'i'});
    }
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.seq < b.seq; });
    return out;
}

enum class mend { whole, rebuilt, failed };

// Rebuilds a manifest whose text is not whole.
mend manifest_mend(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const fs::path dir = fs::path(path).parent_path();

    std::vector<aof_part> kept;
    bool whole = !text.empty() && text.back() == '\n';
    std::istringstream lines(text);
    std::string line;
    size_t consumed = 0;
    while (std::getline(lines, line)) {
        consumed += line.size() + 1;
        if (consumed > text.size()) break;  // the last line had no end: cut short
        auto part = parse_line(line);
        std::error_code ec;
        if (!part || !fs::exists(dir / part->name, ec)) {
            whole = false;
            continue;
        }
        kept.push_back(*part);
    }
    if (whole) return mend::whole;

    // "<base>.manifest" names the parts "<base>.<seq>...".
    std::string base = fs::path(path).filename().string();
    base = base.substr(0, base.size() - std::string(".manifest").size());
    const auto disk = parts_on_disk(dir, base);
    unsigned long last_incr = 0;
    bool has_base = false;
    for (const auto &k : kept) {
        if (k.type == 'b') has_base = true;
        if (k.type == 'i') last_incr = std::max(last_incr, k.seq);
    }
    std::vector<aof_part> parts;
    if (!has_base) {
        auto b = std::find_if(disk.rbegin(), disk.rend(), [](const auto &p) { return p.type == 'b'; });
        if (b != disk.rend()) parts.push_back(*b);
    }
    for (const auto &k : kept) parts.push_back(k);
    // Increments written after the last one the manifest still names.
    for (const auto &d : disk)
        if (d.type == 'i' && d.seq > last_incr) parts.push_back(d);

    std::error_code ec;
    if (parts.empty()) {
        TAVO_LOGW("manifest %s names nothing left on disk, removed", path.c_str());
        fs::remove(path, ec);
        return ec ? mend::failed : mend::rebuilt;
    }
    std::string fresh;
    for (const auto &p : parts)
        fresh += "file " + p.name + " seq " + std::to_string(p.seq) + " type " + p.type + "\n";
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << fresh;
        out.flush();
        if (!out) {
            TAVO_LOGW("manifest %s cannot be rewritten", path.c_str());
            return mend::failed;
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        TAVO_LOGW("manifest %s cannot be replaced: %s", path.c_str(), ec.message().c_str());
        return mend::failed;
    }
    TAVO_LOGW("manifest %s was cut short, rebuilt with %zu files", path.c_str(), parts.size());
    return mend::rebuilt;
}

// Redis may have given up on the damaged files before this check ran (it starts first).
void redis_restart() {
    TAVO_LOGI("append-only files repaired, restarting redis");
    tavo_run_argv({"systemctl", "restart", "redis"});
}

bool contains_nocase(const std::string &text, const char *needle) {
    const size_t n = std::strlen(needle);
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, needle, n) == 0) return true;
    return false;
}

}  // namespace

int redis_checking() {
    const std::string manifest = tavo_path(TAVO_REDIS_AOF_MANIFEST);
    std::error_code ec;
    if (!fs::exists(manifest, ec)) return 0;
    const mend m = manifest_mend(manifest);
    if (m == mend::failed) {
        TAVO_LOGW("fix failure");
        return -1;
    }
    if (!fs::exists(manifest, ec)) {
        redis_restart();
        return 0;
    }

    std::string out;
    const int rc = tavo_run_argv({"redis-check-aof", manifest}, &out);
    // redis-check-aof 7 says "is not valid" and exits 1 for a cut file; older ones print "error".
    if (rc == 0 && !contains_nocase(out, "error") && !contains_nocase(out, "not valid")) {
        if (m == mend::rebuilt) redis_restart();
        return 0;
    }
    TAVO_LOGW("redis  aof  file is error!!!");
    const std::string cmd = "redis-check-aof --fix " + manifest;
    TAVO_LOGI("execute %s", cmd.c_str());
    std::string fixed;
    tavo_run_argv({"redis-check-aof", "--fix", manifest}, &fixed, "y\n");
    TAVO_LOGI("execute  result %s", fixed.c_str());
    if (fixed.find("Successfully") != std::string::npos) {
        TAVO_LOGI("fix successful");
        redis_restart();
        return 0;
    }
    TAVO_LOGW("fix failure");
    return -1;
}
