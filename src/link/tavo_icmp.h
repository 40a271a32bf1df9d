// Reachability probe without the ping program: the network monitor sends one every 10 s, and
// an idle hub should not fork for it.
#pragma once

#include <functional>

enum tavo_icmp_result {
    TAVO_ICMP_ANSWERED = 1,
    TAVO_ICMP_LOST = 0,
    TAVO_ICMP_NO_SOCKET = -1,  // neither an ICMP datagram nor a raw socket may be opened here
};

// ICMP echo requests to an IPv4 host (a dotted address or a name), one a second as ping sends
// them, until one is answered or `deadline_ms` passes; `stop` (may be empty) is asked between
// waits of at most 100 ms. An unprivileged ICMP datagram socket is tried first (the kernel
// picks the identifier and hands back only this socket's replies), then a raw socket.
tavo_icmp_result tavo_icmp_echo(const char *host, int deadline_ms,
                                const std::function<bool()> &stop = {});
