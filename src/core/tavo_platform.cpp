#include "tavo_platform.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::mutex g_mu;
// Each root is a snapshot of its own, published whole and never freed: detached service threads
// keep building paths while a new root is set (a test's next sandbox) and until the process is
// gone, including while static destructors run at a normal exit.
std::atomic<const std::string *> g_root{nullptr};
std::vector<std::unique_ptr<const std::string>> *g_roots =
    new std::vector<std::unique_ptr<const std::string>>;
const std::string &the_root() {
    static const auto *none = new std::string;
    const std::string *r = g_root.load(std::memory_order_acquire);
    return r ? *r : *none;
}
std::atomic<bool> g_sandboxed{false};

// Absolute prefixes that belong to the appliance; in a sandbox they live under the root.
constexpr std::array<std::string_view, 13> kPlatformPrefixes = {
    "/data/",      "/home/root",  "/usr/local/etc", "/usr/local/bin", "/etc/",
    "/tmp/queue",  "/tmp/btstack", "/run/",          "/dev/",          "/sys/",
    "/proc/sys/",  "/mnt/",        "/media/",
};

// Paths under a platform prefix that are the same on every Linux box and harmless to use.
constexpr std::array<std::string_view, 6> kSharedPaths = {
    "/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/stdout", "/dev/stderr",
};

// Commands that change or probe the machine; in a sandbox only their stand-ins may run.
constexpr std::array<std::string_view, 27> kMachineCommands = {
    "reboot",   "shutdown", "poweroff", "halt",    "systemctl",     "ifconfig",  "ip",
    "udhcpc",   "killall",  "kill",     "pidof",   "wpa_cli",       "wpa_supplicant",
    "ntpdate",  "timedatectl", "hwclock", "ping",   "mount",        "umount",    "fdisk",
    "top",      "ipcs",     "tavo_hc_ota", "insmod", "rmmod",       "swapon",    "sysctl",
};

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

bool is_platform_path(std::string_view p) {
    for (auto s : kSharedPaths)
        if (p == s) return false;
    for (auto pre : kPlatformPrefixes) {
        if (starts_with(p, pre)) return true;
        // "/home/root" and "/data" themselves, without a trailing part
        if (pre.back() == '/' && p == pre.substr(0, pre.size() - 1)) return true;
    }
    return false;
}

bool inside_root(std::string_view p, const std::string &root) {
    return !root.empty() && starts_with(p, root) &&
           (p.size() == root.size() || p[root.size()] == '/');
}

}  // namespace

void tavo_platform_init() {
    std::lock_guard lk(g_mu);
    const char *r = std::getenv("TAVO_ROOT");
    std::string root = r ? r : "";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    g_roots->push_back(std::make_unique<const std::string>(root));
    g_root.store(g_roots->back().get(), std::memory_order_release);
    g_sandboxed = !root.empty();
    if (g_sandboxed) {
        std::string bin = root + "/bin";
        const char *path = std::getenv("PATH");
        std::string cur = path ? path : "/usr/bin:/bin";
        if (!starts_with(cur, bin + ":")) setenv("PATH", (bin + ":" + cur).c_str(), 1);
    }
}

const std::string &tavo_root() {
    return the_root();
}
bool tavo_sandboxed() {
    return g_sandboxed;
}

std::string tavo_path(std::string_view path) {
    const std::string &root = the_root();
    if (!g_sandboxed || path.empty() || path[0] != '/' || inside_root(path, root) ||
        !is_platform_path(path))
        return std::string(path);
    return root + std::string(path);
}

std::string tavo_config(const char *name, std::string_view fallback) {
    const char *v = std::getenv(name);
    if (v && *v) return v;
    return std::string(fallback);
}

int tavo_config_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end && *end == '\0') ? static_cast<int>(n) : fallback;
}

bool tavo_ipv4_allowed(in_addr_t addr) {
    if (!g_sandboxed) return true;
    return (ntohl(addr) >> 24) == 127;
}

bool tavo_addr_allowed(const struct sockaddr *addr, socklen_t len) {
    if (!g_sandboxed) return true;
    if (!addr) return false;
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in))
        return tavo_ipv4_allowed(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
    if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return a6->sin6_addr.s6_addr[12] == 127;
        return false;
    }
    return addr->sa_family == AF_UNIX;
}

std::string tavo_broadcast_addr() {
    return tavo_config("TAVO_BROADCAST_ADDR", g_sandboxed ? "127.255.255.255" : "255.255.255.255");
}

std::string tavo_shell_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

namespace {

// Splits a shell command into words and marks the words that stand in command position. Quotes
// are honoured well enough for the guard: a quoted platform path is still a platform path.
struct Word {
    std::string text;
    bool command_position;
};

std::vector<Word> shell_words(std::string_view cmd) {
    std::vector<Word> words;
    std::string cur;
    bool have = false, at_command = true;
    char quote = 0;
    auto flush = [&] {
        if (have) {
            // assignments (VAR=x cmd) keep the command position for the next word
            bool assign = at_command && cur.find('=') != std::string::npos && cur[0] != '=' &&
                          cur.find('/') == std::string::npos;
            words.push_back({cur, at_command && !assign});
            if (!assign) at_command = false;
        }
        cur.clear();
        have = false;
    };
    for (size_t i = 0; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            have = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            flush();
            continue;
        }
        if (c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '`') {
            flush();
            at_command = true;
            continue;
        }
        if (c == '$' && i + 1 < cmd.size() && cmd[i + 1] == '(') {
            flush();
            at_command = true;
            ++i;
            continue;
        }
        if (c == '>' || c == '<') {
            flush();  // a redirection target is a path word, not a command
            continue;
        }
        cur += c;
        have = true;
    }
    flush();
    return words;
}

bool is_sandbox_standin(std::string_view name) {
    std::string p = the_root() + "/bin/" + std::string(name);
    return access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string tavo_command_refusal(std::string_view command) {
    if (!g_sandboxed) return {};
    const std::string &root = the_root();
    for (const auto &w : shell_words(command)) {
        // every absolute path inside the word, including "of=/dev/x" and "--dir=/etc/y"
        for (size_t pos = w.text.find('/'); pos != std::string::npos;
             pos = w.text.find('/', pos + 1)) {
            // a path starts the word or follows a separator ("of=/dev/x", "a:/etc", "'x /etc'")
            if (pos > 0) {
                char prev = w.text[pos - 1];
                if (std::isalnum(static_cast<unsigned char>(prev)) ||
                    std::string_view("._-/~$}").find(prev) != std::string_view::npos)
                    continue;
            }
            std::string_view p = std::string_view(w.text).substr(pos);
            if (inside_root(p, root)) {
                pos += root.size();
                continue;
            }
            if (is_platform_path(p)) return "platform path outside the sandbox: " + std::string(p);
        }
        if (w.command_position) {
            std::string_view name = w.text;
            if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
                if (inside_root(name, root)) continue;
                name = name.substr(slash + 1);
                for (auto m : kMachineCommands)
                    if (name == m) return "machine command by absolute path: " + w.text;
                continue;
            }
            for (auto m : kMachineCommands)
                if (name == m && !is_sandbox_standin(name))
                    return "machine command without a sandbox stand-in: " + std::string(name);
        }
    }
    return {};
}
