#pragma once

#include <cstddef>
#include <cstdint>

#include "http/head.h"
#include "net/budget.h"
#include "net/limits.h"

namespace net {

// How the server spends the box it runs in. The default is the plan for no
// box at all: today's pool and free part, every connection the descriptors
// allow, and the kernel's own socket buffers.
struct Plan {
    size_t pool = Budget::defaultShared;     // the budget's shared pool
    size_t freeBytes = Budget::defaultFree;  // each connection's free part
    // Connections held at once. At the cap one more is accepted and another
    // is closed to make room for it.
    size_t maxConns = SIZE_MAX;
    // SO_SNDBUF and SO_RCVBUF of every connection; 0 leaves the kernel's.
    int sendBuffer = 0;
    int receiveBuffer = 0;
    // SO_RCVBUF of a connection while its head holds a reservation, so that
    // a big head comes in a few reads, not hundreds; 0 leaves it as it is.
    int reservedReceiveBuffer = 0;

    bool operator==(const Plan&) const = default;
};

// What the server costs, as measured on Linux 6.1 and 6.18 (x86-64): the
// figures and how they were taken are in docs/design.md.
struct Costs {
    // The process without connections: its pages, the binary's pages it may
    // be charged for, its threads and the loop's buffers.
    size_t base = size_t{2} << 20;
    // The loop's record of one connection; the loop checks its own against it.
    size_t slot = 512;
    // The kernel's objects for one connection: socket, inode, file, epoll item.
    size_t socket = 5 << 10;
    // Descriptors the process holds besides its connections, with one spare
    // for the accept that goes past the cap.
    size_t ownDescriptors = 16;
};

// Within a memory limit the plan spends a share of it, shareNum / shareDen,
// leaving the rest to what the box charges beside the server.
inline constexpr uint64_t shareNum = 3;
inline constexpr uint64_t shareDen = 4;

// The socket buffer each connection is given in a box: the kernel queues at
// most twice that in each direction, and charges it to the box.
inline constexpr int boxSocketBuffer = 4 << 10;

// The receive buffer of a connection whose head holds a reservation. The
// pool lets few hold one at a time, so it costs little.
inline constexpr int boxReservedReceiveBuffer = 64 << 10;

// Each connection's free part in a box: a probe's head and its reply take a
// few hundred bytes, and a longer head reserves its room from the pool.
inline constexpr size_t boxFreeBytes = 4 << 10;

// A box too small for this many connections still gets them: it serves, but
// its limit may be passed.
inline constexpr size_t minConns = 16;

// The worst one connection can cost in a box: its record, its free part,
// the kernel's objects and both queues full.
inline constexpr size_t connectionCost(const Costs& c) {
    return c.slot + boxFreeBytes + c.socket + 2 * 2 * static_cast<size_t>(boxSocketBuffer);
}

// The least pool: one head's reservation, and room beside it, so that what
// other connections hold past their free parts for a moment cannot keep the
// reservation from being granted.
inline constexpr size_t minPool = http::maxHeadBytes - boxFreeBytes + (64 << 10);

// What making one reply may hold for a moment beyond the pool: the source
// of a long reply, at most a head long, beside the head it answers until
// that head's buffer goes. The loop makes one reply at a time.
inline constexpr size_t makingCost = http::maxHeadBytes;

// The kernel's queues of the heads that may hold reservations at once,
// beyond what connectionCost counts of them.
inline constexpr size_t reservedQueuesCost(size_t pool) {
    size_t heads = pool / (http::maxHeadBytes - boxFreeBytes);
    return heads * 2 * static_cast<size_t>(boxReservedReceiveBuffer - boxSocketBuffer);
}

// The plan for the box lim. In a box, what the server may hold stays within
// the share:
//
//     base + maxConns * connectionCost + pool + reservedQueuesCost(pool)
//         + makingCost <= limit * shareNum / shareDen
//
// The pool takes a quarter of what the base leaves, at least minPool and at
// most the pool of no box; the connections share the rest. Without a memory
// limit the pool is Budget::defaultShared. Either way the descriptors cap
// the connections too.
Plan planFor(const Limits& lim, const Costs& c = {});

}  // namespace net
