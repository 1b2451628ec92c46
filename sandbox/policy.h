#pragma once

#include "sandbox/filter.h"

namespace sandbox {

// The calls the server makes once it serves, on the machine built for: its
// two threads' loop, replies, log lines, allocator, drain, deadline, the
// release of the signal capture and the exit. Nothing opens a file or a
// socket, binds, connects, starts a thread or a program, or maps code.
const Policy& serverPolicy();

// The calls the probe makes once its socket is connected: it reads, writes,
// polls, allocates and exits.
const Policy& probePolicy();

}  // namespace sandbox
