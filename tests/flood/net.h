#pragma once

#include <chrono>
#include <string>

// The few socket steps the flood client's connections share.
namespace flood {

// Starts a non-blocking connect to 127.0.0.1:port and returns its descriptor,
// or -1 with the failed step and the system's words in failure. A
// receiveBuffer other than 0 is set before the connect, so that the window
// the client offers stays that small.
int startConnect(int port, int receiveBuffer, std::string& failure);

// The pending error of fd (SO_ERROR): a connect's outcome, 0 when none.
int socketError(int fd);

// Reads what fd has, without waiting, keeping at most keep bytes in got and
// dropping the rest. Sets closed when the peer has closed; returns the errno
// of a failed read, 0 otherwise.
int takeIn(int fd, std::string& got, size_t keep, bool& closed);

// Waits until fd is ready for events (POLLIN, POLLOUT) or `by` passes; true
// when it is ready.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point by);

// Raises the soft descriptor limit to what `want` needs, up to the hard
// limit, and the hard limit too where the process may. Returns the limit in
// force.
long raiseFileLimit(long want);

}  // namespace flood
