#pragma once

#include "sandbox/filter.h"

namespace sandbox {

// The calls the server makes once it serves, on the machine built for: its
// two threads' loop, replies, log lines, allocator, drain, deadline, the
// release of the signal capture and the exit, and the C library's fatal
// paths, which end with their message and SIGABRT. Nothing opens a file or a
// socket, binds, connects, starts a thread or a program, maps code, or
// signals another process.
const Policy& serverPolicy();

// The calls the probe makes once its socket is connected: it reads, writes,
// polls, allocates and exits, by the same fatal paths too.
const Policy& probePolicy();

}  // namespace sandbox
