#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>

#include "base/error.h"
#include "net/listen.h"

// Socket activation: a service manager that holds the listening socket
// passes it to the process as descriptor 3, LISTEN_PID naming the process and
// LISTEN_FDS the number of sockets passed. The socket outlives the process,
// so connections that arrive while it restarts wait in its queue.
namespace net {

// The first descriptor a service manager passes.
inline constexpr int firstPassedFd = 3;

// How many sockets were passed to the process self: LISTEN_FDS when
// LISTEN_PID names self. 0 when either is unset, or when LISTEN_PID names
// another process, for which they were meant. An error for a value that is
// not a decimal number.
std::expected<int, Error> passedCount(const char* listenPid, const char* listenFds, pid_t self);

// Whether PORT as the environment holds it (null when unset) agrees with the
// port of the passed listener: an unset or empty PORT does, and so does one
// that names that port, by number or service name, or port 0, any port.
// Otherwise the error says which port each names.
Error portAgrees(const char* portEnv, int port);

// The listener a service manager passed, made ready to serve (see
// adoptListener); nullopt without socket activation. Errors: other than one
// socket passed, a descriptor that is no listening TCP socket, a PORT that
// names another port. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed
// from the environment, so that nothing started later takes them for its own.
std::expected<std::optional<Listener>, Error> passedListener(const char* portEnv);

}  // namespace net
