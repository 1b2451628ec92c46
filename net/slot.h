#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "http/conn.h"
#include "net/budget.h"
#include "net/conntable.h"
#include "net/waitqueues.h"

namespace net {

// A connection and what the loop keeps about it. Its rank, the queue and
// list it is on, what epoll watches, and who closes it, by its state:
//
//   state                     rank       clock  queue     epoll  closed by
//   fresh, no request yet     silent     yes    none      in     head clock, client, sweep
//                                                                after freshIdleSeconds
//   kept, next head not begun idle       no     none      in     client, sweep
//   kept, next head begun     head       yes    none      in     head clock, client, sweep
//   head, waiting its turn    as is      as is  deferred  none   as the state it left
//   head, waiting for a       head       as is  reserving none   as the state it left
//     reservation
//   head with a reservation   reserved   yes    none      in     head clock, client
//   in a request (a body)     body       no     none      in     the Conn's close, client
//   reply waiting to be sent  stalled    no     none      out    send failure; once sent, as
//                                                                after says
//   long reply, its turn      body       no     none      out    as a reply waiting to be
//     passed to a later batch                                    sent
//   lingering                 lingering  no     none      in     its due time, client
//   closed, large buffer      none       no     releasing -      (serveQueues gives it back)
//   closed                    none       no     none      -      (tidy gives it back)
//
// Any open connection may also be closed to make room (the shed policy).
// A next head has begun once the loop's headClockBytes of it are in; without
// a head timeout no connection is on the clock. "Sweep" is the shutdown's
// sweep of idle connections; during a shutdown a connection is also closed as
// soon as its reply leaves it waiting for a request.
//
// A reservation is held from its grant until the head it was granted for
// is answered or fails, or the connection closes.
struct Slot : WaitLink, TableLink {
    using Clock = std::chrono::steady_clock;

    http::Conn c;
    std::string pending;    // reply bytes the socket would not take yet
    Clock::time_point due;  // of the head clock, or of the linger
    Slot* clockPrev = nullptr;
    Slot* clockNext = nullptr;
    Budget::Account acct;  // as reported to the budget
    int fd = -1;
    uint32_t clockHeads = 0;  // headsDone when the head clock was started
    // headsDone when its reservation was granted, while it holds one, or
    // when it was last ranked idle, while it is: it is never both.
    uint32_t markedHeads = 0;
    // When it last moved, in ticks (see tickOf): when bytes it sent were last
    // read, or, while a reply waits for its client, when the socket last took
    // some.
    uint32_t movedTick = 0;
    int32_t acceptSec = 0;  // whole seconds on the steady clock
    bool onClock = false;
    bool lingering = false;
    bool watched = false;  // added to epoll; until then epoll knows nothing of it
    http::Conn::Next after = http::Conn::Next::read;  // once pending is sent
};

// A time on the steady clock in ticks of 2^20 ns, about a millisecond: what
// a connection's progress is judged in. They wrap every 52 days, and only
// their differences are used.
[[gnu::always_inline]] inline uint32_t tickOf(std::chrono::steady_clock::time_point t) {
    return static_cast<uint32_t>(static_cast<uint64_t>(t.time_since_epoch().count()) >> 20);
}

// Where s stands, from its state.
[[gnu::always_inline]] inline Rank rankOf(const Slot* s) {
    if (s->lingering) {
        return Rank::lingering;
    }
    if (!s->pending.empty()) {
        return Rank::stalled;
    }
    if (!s->c.awaitingHead()) {
        return Rank::body;
    }
    if (s->acct.reserved != 0) {
        return Rank::reserved;
    }
    if (s->c.buffered() != 0) {
        return Rank::head;
    }
    return s->c.fresh() ? Rank::silent : Rank::idle;
}

}  // namespace net
