/*
 * Captures the service manager's notification address and watchdog interval from the environment,
 * and sends state strings to that address as datagrams. tavo_sd_notify_init fills the file-level
 * address, its length and the interval. The other functions only read these values, so init must
 * run first and before threads start. Each tavo_sd_notify call opens a fresh datagram socket,
 * sends once and closes it, restoring errno before it returns.
 */
#include "tavo_sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tavo_log.h"

namespace {

// Filled once before threads start, read-only afterwards (also from signal context).
struct sockaddr_un g_addr {};
socklen_t g_addr_len = 0;
uint64_t g_watchdog_usec = 0;

// Accepts only a whole decimal number. Empty text, trailing characters and overflow are rejected:
// "30000000" gives 30000000, "30s" is refused.
bool parse_u64(const char *text, uint64_t *out) {
    if (!text || !*text) return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull would accept a minus sign and wrap the value, so a leading '-' is refused outright.
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    *out = v;
    return true;
}

}  // namespace

int tavo_sd_notify_init() {
    // Reset so a repeated call reflects only the current environment.
    g_addr = {};
    g_addr_len = 0;
    g_watchdog_usec = 0;
    const char *sock = std::getenv("NOTIFY_SOCKET");
    const char *usec = std::getenv("WATCHDOG_USEC");
    const char *pid = std::getenv("WATCHDOG_PID");
    int rc = 0;
    if (sock && *sock) {
        size_t n = std::strlen(sock);
        // A path needs its terminator inside sun_path; an abstract name is counted by length.
        bool fits = sock[0] == '@' ? n <= sizeof g_addr.sun_path : n < sizeof g_addr.sun_path;
        // A value must start with '/' or '@' and have at least 2 characters. For example, "@x" is
        // accepted and "/" is refused.
        if ((sock[0] != '/' && sock[0] != '@') || n < 2 || !fits) {
            TAVO_LOGW("NOTIFY_SOCKET %s cannot be used", sock);
            rc = -1;
        } else {
            g_addr.sun_family = AF_UNIX;
            std::memcpy(g_addr.sun_path, sock, n);
            // The leading '@' becomes the NUL byte that marks an abstract name.
            if (sock[0] == '@') g_addr.sun_path[0] = '\0';
            // For "/run/n" (6 characters) the length is the path offset plus 7, counting the
            // terminator. For "@abc" it is the offset plus 4.
            g_addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n +
                                                (sock[0] == '/' ? 1 : 0));
            rc = 1;
        }
    }
    uint64_t v = 0, p = 0;
    // The watchdog belongs to this process when WATCHDOG_PID is unset, or when it parses and
    // equals our pid.
    bool ours = !pid || (parse_u64(pid, &p) && p == static_cast<uint64_t>(getpid()));
    // A watchdog is recorded only together with a usable socket.
    if (rc == 1 && ours && parse_u64(usec, &v) && v > 0) g_watchdog_usec = v;
    // The variables are removed whatever the outcome, including an unusable value.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    return rc;
}

bool tavo_sd_notify_enabled() {
    return g_addr_len > 0;
}

bool tavo_sd_watchdog_enabled() {
    return g_watchdog_usec > 0;
}

uint64_t tavo_sd_watchdog_usec() {
    return g_watchdog_usec;
}

int tavo_sd_notify(const char *state, int *err) {
    if (!state || g_addr_len == 0) return 0;
    int saved = errno;
    int rc = -1, why = 0;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = errno;
    } else {
        size_t n = std::strlen(state);
        ssize_t sent = ::sendto(fd, state, n, MSG_NOSIGNAL,
                                reinterpret_cast<const struct sockaddr *>(&g_addr), g_addr_len);
        // A short send counts as a failure and is reported as EMSGSIZE.
        if (sent == static_cast<ssize_t>(n))
            rc = 1;
        else
            why = sent < 0 ? errno : EMSGSIZE;
        ::close(fd);
    }
    if (err) *err = why;
    errno = saved;
    return rc;
}
