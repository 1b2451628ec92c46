/*
 * Decides whether the process was handed a listening socket and, if so, adopts it. passedListener
 * drives the rest: passedCount reads how many descriptors are meant for this process,
 * isListeningTcp checks the one accepted, adoptListener takes it over, and portAgrees compares its
 * port with PORT. Each step runs only if the one before it succeeded, and a count of zero ends the
 * work without an error.
 */
#include "net/activation.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace net {

namespace {

const std::string prefix = "socket activation: ";

// The decimal number text spells, or -1 when it is not one or passes max.
long long decimal(std::string_view text, long long max) {
    long long n = 0;
    if (text.empty()) {
        return -1;
    }
    for (char ch : text) {
        int digit = ch - '0';
        if (ch < '0' || ch > '9' || n > (max - digit) / 10) {
            return -1;
        }
        n = n * 10 + digit;
    }
    return n;
}

// The value of the socket option opt of fd, or -1 when it cannot be read.
int option(int fd, int opt) {
    int v = 0;
    socklen_t len = sizeof v;
    // The -1 of a failed read equals none of the values isListeningTcp compares with, so a closed
    // descriptor or one that is no socket is refused there.
    return ::getsockopt(fd, SOL_SOCKET, opt, &v, &len) == 0 ? v : -1;
}

bool isListeningTcp(int fd) {
    int domain = option(fd, SO_DOMAIN);
    return option(fd, SO_TYPE) == SOCK_STREAM && option(fd, SO_ACCEPTCONN) == 1 &&
           (domain == AF_INET || domain == AF_INET6);
}

}  // namespace

std::expected<int, Error> passedCount(const char* listenPid, const char* listenFds, pid_t self) {
    if (listenPid == nullptr || listenFds == nullptr) {
        return 0;
    }
    long long pid = decimal(listenPid, INT32_MAX);
    if (pid < 0) {
        return std::unexpected(Error(prefix + "LISTEN_PID \"" + listenPid + "\" is no process id"));
    }
    // Comes before LISTEN_FDS is parsed, so a malformed count meant for another process is no
    // error here.
    if (pid != self) {
        return 0;
    }
    // The limit keeps firstPassedFd + n within an int.
    long long n = decimal(listenFds, INT32_MAX - firstPassedFd);
    if (n < 0) {
        return std::unexpected(Error(prefix + "LISTEN_FDS \"" + listenFds + "\" is no count"));
    }
    return static_cast<int>(n);
}

Error portAgrees(const char* portEnv, int port) {
    if (portEnv == nullptr || *portEnv == '\0') {
        return {};
    }
    // Port 0 asks for any port, which the passed one is.
    auto named = resolvePort(portEnv);
    // A PORT that resolvePort cannot resolve ends in the same error as one naming another port.
    if (named && (*named == port || *named == 0)) {
        return {};
    }
    return Error(prefix + "PORT is \"" + portEnv + "\", but the socket passed listens on port " +
                 std::to_string(port));
}

std::expected<std::optional<Listener>, Error> passedListener(const char* portEnv) {
    // Counted before the loop, since unsetenv may invalidate what getenv returned; checked after
    // it, so the variables go even on an error. No other thread may use the environment meanwhile.
    auto n = passedCount(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        ::unsetenv(name);
    }
    if (!n) {
        return std::unexpected(n.error());
    }
    if (*n == 0) {
        return std::nullopt;
    }
    if (*n != 1) {
        return std::unexpected(
            Error(prefix + std::to_string(*n) + " sockets passed; the server listens on one"));
    }
    if (!isListeningTcp(firstPassedFd)) {
        return std::unexpected(Error(prefix + "descriptor 3 is no listening TCP socket"));
    }
    auto ln = adoptListener(firstPassedFd);
    if (!ln) {
        return std::unexpected(ln.error());
    }
    // Follows the adoption because ln supplies the port to compare.
    if (Error err = portAgrees(portEnv, ln->port)) {
        return std::unexpected(err);
    }
    return *ln;
}

}  // namespace net
