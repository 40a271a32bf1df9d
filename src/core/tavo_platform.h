// The platform seam: every absolute platform path, every shell command and every outgoing
// address of the daemon passes through here, so the whole host can run inside a sandbox root
// (TAVO_ROOT) on an ordinary Linux box without touching that machine.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

// Reads TAVO_ROOT and friends from the environment and, in a sandbox, puts $TAVO_ROOT/bin first
// on PATH so that machine-changing commands resolve to the sandbox stand-ins. Safe to call more
// than once (tests call it again after changing the environment).
void tavo_platform_init();

// The sandbox root, empty in production.
const std::string &tavo_root();
bool tavo_sandboxed();

// Maps an absolute platform path ("/data/homeassistant/...", "/dev/ttyS5", ...) into the sandbox.
// Relative paths, paths already inside the root and paths that are never mapped (/dev/null,
// /proc/<pid>/...) come back unchanged.
std::string tavo_path(std::string_view path);

// A configuration value: the environment variable `name` (for example "TAVO_MQTT_LOCAL_PORT")
// when it is set and non-empty, else `fallback`.
std::string tavo_config(const char *name, std::string_view fallback);
int tavo_config_int(const char *name, int fallback);

// In a sandbox only loopback destinations are allowed; elsewhere everything is.
// Callers log their own W line naming what they refused.
bool tavo_addr_allowed(const struct sockaddr *addr, socklen_t len);
bool tavo_ipv4_allowed(in_addr_t addr_network_order);

// The broadcast address for the LAN scan: 255.255.255.255 in production, a loopback address in a
// sandbox (TAVO_BROADCAST_ADDR overrides both).
std::string tavo_broadcast_addr();

// The command guard. Returns an empty string when `command` may run, otherwise the reason.
// Outside a sandbox everything may run.
std::string tavo_command_refusal(std::string_view command);

// Quotes one value for a POSIX shell (single quotes, embedded quotes escaped).
std::string tavo_shell_quote(std::string_view value);
