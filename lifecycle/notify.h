#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <string_view>

#include "base/error.h"

// Telling a service manager how the process is: a datagram of "NAME=value"
// lines ("READY=1", "STOPPING=1", "WATCHDOG=1") to the Unix socket that
// NOTIFY_SOCKET names. Without NOTIFY_SOCKET nobody listens, and nothing is sent.
namespace lifecycle {

// A Unix socket address: a path, or an abstract name.
struct UnixAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// The address NOTIFY_SOCKET's text names: an absolute path, or "@name" for
// the abstract name "name". An error for any other text, or one too long.
std::expected<UnixAddress, Error> notifyAddress(std::string_view text);

// How often the service manager wants to hear from the process self, from
// WATCHDOG_USEC (microseconds) and WATCHDOG_PID, an hour at most: zero when
// WATCHDOG_USEC is unset, not a positive number, or WATCHDOG_PID names
// another process.
std::chrono::microseconds watchdogInterval(const char* usec, const char* pid, pid_t self);

class Notifier {
public:
    // A notifier that tells nobody.
    Notifier() = default;

    // Opens a socket to the address NOTIFY_SOCKET names and connects it there,
    // so that telling later needs no look-up, which the sandbox refuses; a
    // notifier that tells nobody without NOTIFY_SOCKET. Reads the watchdog's
    // interval too. Failures read "notify: connect /run/systemd/notify: no
    // such file or directory".
    static std::expected<Notifier, Error> open();

    // Sends state, such as "READY=1", without waiting. A datagram that cannot
    // go now is lost: the service manager is told nothing else.
    void tell(std::string_view state) const;

    // How often the service manager's watchdog wants "WATCHDOG=1"; zero for
    // no watchdog.
    std::chrono::microseconds watchdog() const { return watchdog_; }

private:
    int fd_ = -1;
    std::chrono::microseconds watchdog_{0};
};

}  // namespace lifecycle
