/*
 * Connects a datagram socket to the address in NOTIFY_SOCKET and sends state text over it.
 * Notifier::open has notifyAddress turn the text into a socket address, connects, and then takes
 * the watchdog interval from the environment. The descriptor it stores is the one tell sends on;
 * while that is -1, tell does nothing, so callers need not check whether anybody listens.
 */
#include "lifecycle/notify.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/syserr.h"

namespace lifecycle {

namespace {

// The longest interval taken from WATCHDOG_USEC: one hour.
constexpr std::chrono::microseconds maxWatchdog = std::chrono::hours(1);

// The decimal number text spells, or -1 when it is not one or passes max.
long long decimal(const char* text, long long max) {
    long long n = 0;
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        int digit = *p - '0';
        // Tested before n grows, so n * 10 + digit cannot overflow. With max 25 and n 2, digit 5
        // passes as (25 - 5) / 10 is 2, while digit 6 fails as 19 / 10 is 1.
        if (*p < '0' || *p > '9' || n > (max - digit) / 10) {
            return -1;
        }
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace

std::expected<UnixAddress, Error> notifyAddress(std::string_view text) {
    UnixAddress a;
    a.addr.sun_family = AF_UNIX;
    bool abstract = text.starts_with('@');
    if (!abstract && !text.starts_with('/')) {
        return std::unexpected(Error("notify: NOTIFY_SOCKET \"" + std::string(text) +
                                     "\" is no absolute path or abstract name"));
    }
    // A path needs room for its terminating zero; an abstract name has none.
    if (text.size() + (abstract ? 0 : 1) > sizeof a.addr.sun_path || text == "@") {
        return std::unexpected(Error("notify: NOTIFY_SOCKET \"" + std::string(text) +
                                     "\" is no address of a Unix socket"));
    }
    std::memcpy(a.addr.sun_path, text.data(), text.size());
    if (abstract) {
        a.addr.sun_path[0] = '\0';
    }
    // The length tells the kernel where an abstract name ends: "@ab" counts 3 bytes after the
    // offset, the path "/ab" counts 4 with its zero.
    a.len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
    return a;
}

std::chrono::microseconds watchdogInterval(const char* usec, const char* pid, pid_t self) {
    long long n = decimal(usec, INT64_MAX);
    // An unset pid matches any process; a malformed one gives -1, which equals no process id.
    if (n <= 0 || (pid != nullptr && decimal(pid, INT32_MAX) != self)) {
        return std::chrono::microseconds(0);
    }
    // Fed at least as often as a longer watchdog wants, and within the
    // clock's reach.
    return std::min(std::chrono::microseconds(n), std::chrono::microseconds(maxWatchdog));
}

std::expected<Notifier, Error> Notifier::open() {
    Notifier n;
    const char* where = std::getenv("NOTIFY_SOCKET");
    // Returns before the watchdog variables are read, so the interval stays zero too.
    if (where == nullptr || *where == '\0') {
        return n;
    }
    auto a = notifyAddress(where);
    if (!a) {
        return std::unexpected(a.error());
    }
    n.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (n.fd_ < 0) {
        return std::unexpected(Error("notify: socket: " + systemText(errno)));
    }
    int rc;
    do {
        rc = ::connect(n.fd_, reinterpret_cast<const sockaddr*>(&a->addr), a->len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // The text is built before close, which may overwrite errno.
        Error err("notify: connect " + std::string(where) + ": " + systemText(errno));
        ::close(n.fd_);
        return std::unexpected(err);
    }
    n.watchdog_ =
        watchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    return n;
}

void Notifier::tell(std::string_view state) const {
    if (fd_ < 0) {
        return;
    }
    // Only an interrupted send is repeated; a full queue ends the loop at once.
    while (::send(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
           errno == EINTR) {
    }
}

}  // namespace lifecycle
