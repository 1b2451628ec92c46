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

// The port a port text names, as listenTcp reads it: a number from 0 to
// 65535 or a service name ("http" is 80). Failures read "listen tcp: address
// 99999: invalid port" and "listen tcp: lookup tcp/abc: unknown port".
std::expected<int, Error> resolvePort(std::string_view text);

// Gives a listening socket that this process did not make, such as one passed
// by a service manager, what listenTcp gives its own: non-blocking and closed
// on exec, with the options accepted sockets inherit. Returns it as a
// Listener with the port it is bound to; failures name the call, "listen tcp
// [::]:8080: setsockopt: bad file descriptor".
std::expected<Listener, Error> adoptListener(int fd);

}  // namespace net
