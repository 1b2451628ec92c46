#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// A bound, listening TCP socket.
struct Listener {
    int fd = -1;
    int port = 0;       // the port actually bound
    std::string local;  // "[::]:8080" or "127.0.0.1:8080", for error texts
};

// Opens a non-blocking listener on addr, "host:port". An empty host means
// every local address, IPv6 and IPv4 on one socket where the host has IPv6;
// otherwise host must be a numeric IPv4 or bracketed IPv6 address. The port
// is a number or a service name. Accepted sockets inherit TCP no-delay and
// keep-alive (15 s idle, 15 s interval) from the listener. Failures read
// "listen tcp :8080: bind: address already in use",
// "listen tcp: address 99999: invalid port" and the like.
std::expected<Listener, Error> listenTcp(std::string_view addr);

}  // namespace net
