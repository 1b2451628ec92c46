#include "net/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/syserr.h"
#include "net/services.h"

namespace net {

namespace {

constexpr int maxPort = 65535;
constexpr int listenBacklog = 4096;
constexpr int keepAliveSeconds = 15;

// Where to bind: the socket address and the host as it appears in texts
// ("" for every local address, "127.0.0.1", "[::1]").
struct Target {
    sockaddr_storage sa{};
    socklen_t len = 0;
    std::string host;
    bool anyHost = false;
};

// An address that cannot be resolved: "listen tcp: address 99999: invalid
// port", "listen tcp: lookup tcp/abc: unknown port".
Error resolveError(std::string_view kind, std::string_view subject, std::string_view what) {
    std::string text = "listen tcp: ";
    text.append(kind).append(" ").append(subject).append(": ").append(what);
    return Error(std::move(text));
}

// Reads "+80", "-1", "0080" as numbers; anything else is not a number.
// Values past maxPort saturate so that long digit strings cannot overflow.
bool parseNumber(std::string_view text, long& n) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        // For "700001" n goes 7, 70, 700, 7000, 65536, and the last digit leaves it at 65536,
        // which parsePort refuses.
        n = std::min<long>(n * 10 + (ch - '0'), maxPort + 1);
    }
    if (negative) {
        n = -n;
    }
    return true;
}

std::expected<int, Error> parsePort(std::string_view text) {
    // Port 0 lets the kernel choose a free port, so ":" and ":0" mean the same.
    if (text.empty()) {
        return 0;
    }
    long n = 0;
    // Text such as "80x" also ends up here and is looked up as a service name.
    if (!parseNumber(text, n)) {
        int port = lookupService(text);
        if (port < 0) {
            return std::unexpected(
                resolveError("lookup", "tcp/" + std::string(text), "unknown port"));
        }
        return port;
    }
    // "-1" parses as a number and is refused here, while "-0" passes as 0.
    if (n < 0 || n > maxPort) {
        return std::unexpected(resolveError("address", text, "invalid port"));
    }
    return static_cast<int>(n);
}

// Sets t's socket address to addr, an in_addr or in6_addr of family.
void setAddr(Target& t, int family, const void* addr, int port) {
    // Clearing first matters on the fallback in openSocket, where an IPv6 address is replaced by a
    // shorter IPv4 one.
    t.sa = {};
    t.sa.ss_family = static_cast<sa_family_t>(family);
    auto netPort = htons(static_cast<uint16_t>(port));
    if (family == AF_INET6) {
        auto* sa6 = reinterpret_cast<sockaddr_in6*>(&t.sa);
        memcpy(&sa6->sin6_addr, addr, sizeof sa6->sin6_addr);
        sa6->sin6_port = netPort;
        t.len = sizeof(sockaddr_in6);
        return;
    }
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&t.sa);
    memcpy(&sa4->sin_addr, addr, sizeof sa4->sin_addr);
    sa4->sin_port = netPort;
    t.len = sizeof(sockaddr_in);
}

std::expected<Target, Error> parseHost(std::string_view host, int port) {
    Target t;
    t.anyHost = host.empty();
    // The address stays unset and len 0, since the family is known only once openSocket has tried
    // IPv6.
    if (t.anyHost) {
        return t;
    }
    std::string text(host);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        text = host.substr(1, host.size() - 2);
        in6_addr a6;
        char buf[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
            setAddr(t, AF_INET6, &a6, port);
            // Printing the parsed address back gives its short form: "[0:0:0:0:0:0:0:1]" becomes
            // "[::1]".
            t.host = std::string("[") + inet_ntop(AF_INET6, &a6, buf, sizeof buf) + "]";
            return t;
        }
    }
    in_addr a4;
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        setAddr(t, AF_INET, &a4, port);
        t.host = text;
        return t;
    }
    return std::unexpected(resolveError("lookup", text, "no such host"));
}

// Opens the socket for t; for every local address it prefers one dual-stack
// IPv6 socket and falls back to IPv4 where the host has no IPv6.
int openSocket(Target& t, int port) {
    constexpr int flags = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
    if (!t.anyHost) {
        return socket(t.sa.ss_family, flags, 0);
    }
    setAddr(t, AF_INET6, &in6addr_any, port);
    int fd = socket(AF_INET6, flags, 0);
    // Only a missing address family leads to IPv4. Other errors, such as running out of
    // descriptors, are returned with errno intact for the caller's text.
    if (fd >= 0 || errno != EAFNOSUPPORT) {
        return fd;
    }
    const in_addr any{htonl(INADDR_ANY)};
    // Rewriting t keeps setOptions, bind and localText in step with the family really used.
    setAddr(t, AF_INET, &any, port);
    return socket(AF_INET, flags, 0);
}

// The options every accepted socket inherits from the listener.
int inheritedOptions(int fd) {
    const int on = 1;
    const int keep = keepAliveSeconds;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep, sizeof keep) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep, sizeof keep) != 0) {
        return -1;
    }
    return 0;
}

// The options of a socket this process binds: one socket for both families
// where it is IPv6, a port that a previous server's closing connections do
// not hold, and those inherited.
int setOptions(int fd, int family) {
    const int on = 1;
    const int off = 0;
    if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return -1;
    }
    return inheritedOptions(fd);
}

template <class F>
int retryEintr(F call) {
    int rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Asks the kernel, since a requested port of 0 says nothing about the one it picked. Returns -1
// with errno set on failure.
int boundPort(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return -1;
    }
    if (sa.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// The address fd is bound to as texts show it: "[::]:8080", "127.0.0.1:80".
std::string boundText(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    char host[INET6_ADDRSTRLEN] = "?";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return "?";
    }
    if (sa.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6->sin6_port));
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
}

// Named after the family that openSocket settled on, with the bound port rather than the requested
// one.
std::string localText(const Target& t, int port) {
    std::string host = t.host;
    if (t.anyHost) {
        host = t.sa.ss_family == AF_INET6 ? "[::]" : "0.0.0.0";
    }
    return host + ":" + std::to_string(port);
}

// Makes fd a listener for t and stores the port it got in bound; returns
// the name of the system call that failed, with errno set, or nullptr.
const char* prepare(int fd, const Target& t, int& bound) {
    if (setOptions(fd, t.sa.ss_family) != 0) {
        return "setsockopt";
    }
    auto* sa = reinterpret_cast<const sockaddr*>(&t.sa);
    if (retryEintr([&] { return bind(fd, sa, t.len); }) != 0) {
        return "bind";
    }
    if (retryEintr([&] { return listen(fd, listenBacklog); }) != 0) {
        return "listen";
    }
    bound = boundPort(fd);
    return bound < 0 ? "getsockname" : nullptr;
}

std::expected<Listener, Error> openListener(Target& t, int port) {
    const char* call = "socket";
    int bound = -1;
    int fd = openSocket(t, port);
    // When no socket was made, call keeps "socket"; otherwise prepare replaces it with the call
    // that failed, or with nullptr on success.
    if (fd >= 0 && (call = prepare(fd, t, bound)) == nullptr) {
        return Listener{fd, bound, localText(t, bound)};
    }
    // Saved before close, which may overwrite errno.
    int errnum = errno;
    if (fd >= 0) {
        close(fd);
    }
    // Uses the host and port as requested, so a failure for every local address reads "listen tcp
    // :8080: ...".
    std::string text = "listen tcp " + t.host + ":" + std::to_string(port) + ": " + call + ": ";
    return std::unexpected(Error(text + systemText(errnum)));
}

}  // namespace

std::expected<int, Error> resolvePort(std::string_view text) {
    return parsePort(text);
}

std::expected<Listener, Error> adoptListener(int fd) {
    const char* call = nullptr;
    int flags = fcntl(fd, F_GETFL);
    int port = -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        call = "fcntl";
    } else if (inheritedOptions(fd) != 0) {
        call = "setsockopt";
    } else if ((port = boundPort(fd)) < 0) {
        call = "getsockname";
    }
    if (call != nullptr) {
        int errnum = errno;
        return std::unexpected(
            Error("listen tcp " + boundText(fd) + ": " + call + ": " + systemText(errnum)));
    }
    return Listener{fd, port, boundText(fd)};
}

std::expected<Listener, Error> listenTcp(std::string_view addr) {
    // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:80" splits
    // into "[::1]" and "80".
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(resolveError("address", addr, "missing port in address"));
    }
    std::string_view host = addr.substr(0, colon);
    std::string_view portText = addr.substr(colon + 1);
    bool bracketed = !host.empty() && host.front() == '[' && host.back() == ']';
    // Without brackets "::1:80" would be ambiguous, so its host part "::1" is refused.
    if (host.find(':') != std::string_view::npos && !bracketed) {
        return std::unexpected(resolveError("address", addr, "too many colons in address"));
    }
    // The port is checked before the host, so when both are bad the error names the port.
    auto port = parsePort(portText);
    if (!port) {
        return std::unexpected(port.error());
    }
    auto target = parseHost(host, *port);
    if (!target) {
        return std::unexpected(target.error());
    }
    return openListener(*target, *port);
}

}  // namespace net
