// The loop's side of the shed policy: making room at the cap and in the
// pool by closing the connections the policy names.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "net/loop.h"
#include "net/shedpolicy.h"

namespace net {

bool Loop::shed(bool poolShort) {
    Slot* s = nullptr;
    bool stalledHoldNone = false;
    // A second look, when the first found none: looking may have changed
    // the ranks, or closed a connection, or found that no stalled one holds
    // any of the pool.
    for (int look = 0; look < 2 && s == nullptr; ++look) {
        ShedState st{.open = static_cast<size_t>(cfg_.open->load(std::memory_order_relaxed)),
                     .cap = cfg_.plan.maxConns,
                     .poolShort = poolShort,
                     .stoppedReserved = poolShort ? countStopped() : 0};
        for (size_t r = 0; r < rankCount; ++r) {
            st.ranked[r] = table_.count(static_cast<Rank>(r));
        }
        if (stalledHoldNone) {
            st.ranked[static_cast<size_t>(Rank::stalled)] = 0;
        }
        std::optional<Rank> r = decideShed(st);
        if (!r) {
            return false;
        }
        bool forPool = poolShort && st.open <= st.cap;
        s = victim(*r, forPool);
        stalledHoldNone = s == nullptr && forPool && *r == Rank::stalled;
    }
    if (s == nullptr) {
        return false;
    }
    // A reset frees the socket's buffers at once; a plain close would leave
    // the kernel holding unsent replies for a client that does not read.
    linger now{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    closeConn(s);
    return true;
}

// The oldest connection of rank r, or null. An idle connection that has
// served a request since it was ranked goes to the back instead, once: the
// first idle one left has been idle longest. A silent one is read first, as
// its request may have come since it was accepted: only one still silent
// goes, so that a fresh probe is answered, not closed. For the pool, only a
// connection whose replies hold some of it and whose client has stopped
// taking them, or a reserved head that has stopped sending.
Slot* Loop::victim(Rank r, bool forPool) {
    if (r == Rank::silent) {
        for (size_t n = table_.count(r); n > 0; --n) {
            Slot* s = table_.oldest(r);
            onReadable(s, 0);
            if (s->fd >= 0 && s->rank == Rank::silent) {
                return s;
            }
        }
        return nullptr;
    }
    if (r == Rank::idle) {
        for (size_t n = table_.count(r); n > 0; --n) {
            Slot* s = table_.oldest(r);
            if (s->markedHeads == s->c.headsDone()) {
                return s;
            }
            s->markedHeads = s->c.headsDone();
            table_.rank(s, r, true);
        }
        return table_.oldest(r);
    }
    Slot* s = table_.oldest(r);
    if (r == Rank::reserved) {
        while (forPool && s != nullptr && !stopped(s)) {
            s = ConnTable<Slot>::next(s);
        }
        return s;
    }
    while (forPool && s != nullptr && !stalledForPool(s)) {
        s = ConnTable<Slot>::next(s);
    }
    return s;
}

// The pool lets few heads hold reservations at once: a walk over them is short.
size_t Loop::countStopped() const {
    size_t n = 0;
    for (const Slot* s = table_.oldest(Rank::reserved); s != nullptr;
         s = ConnTable<Slot>::next(s)) {
        n += stopped(s);
    }
    return n;
}

// Of the stalled, the oldest few: those stalled longest are most likely to
// stop first, and a long walk would cost every wait.
Loop::Clock::time_point Loop::nextStop() const {
    Clock::time_point next = Clock::time_point::max();
    if (waits_.empty(Wait::reserving)) {
        return next;
    }
    auto earlier = [&](const Slot* s, bool holds) {
        uint32_t still = stillFor(s);
        if (holds && still < stoppedTicks) {
            auto left = std::chrono::nanoseconds(uint64_t{stoppedTicks - still} << 20);
            next = std::min(next, now_ + left);
        }
    };
    for (const Slot* s = table_.oldest(Rank::reserved); s != nullptr;
         s = ConnTable<Slot>::next(s)) {
        earlier(s, s->wait == Wait::none);
    }
    const Slot* s = table_.oldest(Rank::stalled);
    for (int n = 0; s != nullptr && n < maxEvents; s = ConnTable<Slot>::next(s), ++n) {
        earlier(s, s->acct.held > readLimits_.freeBytes);
    }
    return next;
}

}  // namespace net
