#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/conn.h"
#include "http/handler.h"
#include "net/budget.h"
#include "net/listen.h"
#include "net/readpolicy.h"
#include "net/waitqueues.h"

namespace net {

// The loop drives the protocol's connection state machine.
using http::Conn;
using http::ConnEnv;
using http::Handler;

// The event loop of one server: it owns the listener and every connection,
// reads, writes and keeps the head clocks. Only wake() may be called from
// another thread. Everything a shutdown needs is made by open().
class Loop {
public:
    // All the loop knows of whoever runs it. The pointers must outlive the loop.
    struct Config {
        const Handler* handler = nullptr;
        // How long a client may take to send a request head; zero for no limit.
        std::chrono::nanoseconds headTimeout{0};
        // Set by another thread once a shutdown has begun; the loop only reads it.
        const std::atomic<bool>* shuttingDown = nullptr;
        // The loop keeps here the number of connections it holds, so that a
        // shutdown can poll it from another thread. Zero once the loop is gone.
        std::atomic<int>* open = nullptr;
        // Called on the loop's thread when a wake-up during a shutdown has
        // closed the listener and every idle connection.
        std::function<void()> swept;
    };

    Loop(Config cfg, Listener ln);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Makes the loop's descriptors and starts watching the listener. A
    // failure names its call: "http: event loop: epoll_create1: ...".
    Error open();

    // Serves until a shutdown has closed the listener and every connection
    // (no error) or accepting fails for good (that error). Call it after open().
    Error run();

    // Asks the loop to look at the shutting-down flag: once it is set, the
    // loop closes the listener and the idle connections, then calls swept.
    void wake();

private:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t slotsPerChunk = 256;
    static constexpr int maxEvents = 64;

    // A connection's free part of the budget: ordinary heads come whole
    // within it, and a closed connection holding more gives it back in turn.
    static constexpr size_t headReadBytes = Budget::defaultFree;

    // Reading heads, writing replies, and growing and giving back buffers is
    // the costly part of a flood. Once a batch of events has done this much of it,
    // connections that go on with a head wait their turn for a later batch,
    // those that start one are read only when one whole head waits alone (a
    // probe, not a pipeline), and closed connections keep their buffers a
    // little longer. Whoever is behind them, such as a probe, is reached soon.
    static constexpr size_t batchWorkBytes = 64 * 1024;

    // The head clock and idle rules, for connections the loop holds.
    //
    // On a kept connection the head clock starts only once this many bytes of
    // the next request are in, so that it may wait between requests unlimited.
    static constexpr size_t headClockBytes = 4;
    // A connection that has sent no request yet counts as idle for a shutdown
    // once its accept lies more than this many seconds back on the
    // whole-second clock; until then it may be a request on its way.
    static constexpr int32_t freshIdleSeconds = 5;
    // How long a connection that has shut its sending side goes on reading
    // and dropping what the client sends, so that a reset does not destroy the
    // reply before the client has read it.
    static constexpr auto lingerTime = std::chrono::milliseconds(500);

    enum class List : uint8_t { none, head, linger };

    // A connection and what the loop keeps about it. Which list and queue it
    // is on, what epoll watches, and who closes it, by its state:
    //
    //   state                     list    queue     epoll   closed by
    //   fresh, no request yet     head    none      in      head clock, client, sweep after
    //                                                       freshIdleSeconds
    //   kept, next head not begun none    none      in      client, sweep
    //   kept, next head begun     head    none      in      head clock, client, sweep
    //   head, waiting its turn    as is   deferred  none    as the state it left
    //   head, waiting for a       as is   reserving none    as the state it left
    //     reservation
    //   in a request (a body)     none    none      in      the Conn's close, client
    //   reply waiting to be sent  none    none      out     send failure; once sent, as
    //                                                       after says
    //   lingering                 linger  none      in      lingerTime, client
    //   closed, large buffer      none    releasing -       (serveQueues frees the slot)
    //   closed                    none    none      -       (tidy frees the slot)
    //
    // A next head has begun once headClockBytes of it are in; without a head
    // timeout no slot is on heads_. "Sweep" is sweepIdle, run when a shutdown
    // wakes the loop; during a shutdown, proceed also closes a connection as
    // soon as its reply leaves it waiting for a request.
    //
    // A reservation is held from its grant until the head it was granted for
    // is answered or fails, or the connection closes.
    struct Slot : WaitLink {
        Conn c;
        std::string pending;  // reply bytes the socket would not take yet
        Clock::time_point due;
        Slot* prev = nullptr;  // in heads_ or lingers_
        Slot* next = nullptr;
        Budget::Account acct;  // as reported to budget_
        int fd = -1;
        uint32_t clockHeads = 0;     // headsDone when the head clock was started
        uint32_t reservedHeads = 0;  // headsDone when the reservation was granted
        int32_t acceptSec = 0;       // whole seconds on the steady clock
        List list = List::none;
        bool lingering = false;
        Conn::Next after = Conn::Next::read;  // once pending is sent
    };

    struct Fifo {
        Slot* first = nullptr;
        Slot* last = nullptr;
    };

    void acceptBatch();
    void admit(int fd);
    void backOff(int err);
    void onReadable(Slot* s, uint32_t events);
    void onWritable(Slot* s);
    void proceed(Slot* s, Conn::Next n);
    void startLinger(Slot* s);
    void closeConn(Slot* s);
    void release(Slot* s);
    void updateClock(Slot* s);
    void onWake();
    void sweepIdle();

    bool shuttingDown() const { return cfg_.shuttingDown->load(); }

    // Seconds since the steady clock's epoch, rounded down.
    static int32_t wholeSeconds(Clock::time_point t) {
        return static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    }

    void expireTimers();
    int waitMillis() const;
    void setInterest(Slot* s, uint32_t events);
    void push(Fifo& f, List which, Slot* s, Clock::time_point due);
    void unlink(Slot* s);
    Slot* takeSlot();

    // The loop's steps for every request are forced inline, as a release
    // build made for size would call them otherwise.
    //
    // Reports what s holds now to budget_, when that may have changed. A
    // connection with a reservation was recorded holding more than its free
    // part when it was granted, and stays so until the reservation goes.
    [[gnu::always_inline]] void account(Slot* s) {
        if (s->fd >= 0 && (heldBy(s) != s->acct.held || s->acct.held > headReadBytes)) {
            recount(s);
        }
    }

    [[gnu::always_inline]] static size_t heldBy(const Slot* s) {
        return s->c.heldBytes() + s->pending.capacity();
    }

    // The pool bytes a head's reservation sets aside: with the free part,
    // room for a whole head at the limit.
    static constexpr size_t reservationBytes = http::maxHeadBytes - headReadBytes;

    static constexpr ReadLimits readLimits{.freeBytes = headReadBytes,
                                           .headBytes = http::maxHeadBytes,
                                           .bigRead = 64 * 1024,
                                           .batchWork = batchWorkBytes};

    // How many reply bytes s may write before it stops parsing requests,
    // once it has read `n` more bytes. While heads wait for reservations the
    // pool's room is left to them.
    [[gnu::always_inline]] size_t replyRoom(const Slot* s, size_t n) const {
        bool poolOpen = waits_.empty(Wait::reserving);
        if (poolOpen && budget_.room() >= Conn::maxBatchBytes) {
            return Conn::maxBatchBytes;  // the usual case: no need to weigh
        }
        return weighReplyRoom(s, n, poolOpen);
    }

    [[gnu::cold]] size_t weighReplyRoom(const Slot* s, size_t n, bool poolOpen) const;

    // What the read policy sees of s, given the events epoll reported.
    [[gnu::always_inline]] ReadState readState(const Slot* s, uint32_t events) const {
        ReadState st;
        st.hangup = (events & (EPOLLHUP | EPOLLERR)) != 0;
        st.turn = s->wait == Wait::deferred;
        st.othersDeferred = !waits_.empty(Wait::deferred);
        st.reserved = s->acct.reserved != 0;
        st.work = work_;
        st.buffered = s->c.buffered();
        st.grantable = st.buffered >= headReadBytes && waits_.empty(Wait::reserving) &&
                       budget_.canReserve(s->acct, reservationBytes);
        return st;
    }

    // How many bytes of a head s may read now; 0 once s has been parked or
    // closed instead, as the read policy decides.
    [[gnu::always_inline]] size_t headRead(Slot* s, uint32_t events) {
        if (plainStart(events == EPOLLIN, s->wait != Wait::none, s->c.buffered(), work_,
                       readLimits)) {
            return readLimits.freeBytes / 2;
        }
        ReadStep step = decideRead(readState(s, events), readLimits);
        return step.action == ReadAction::read ? step.bytes : actOn(s, step, events);
    }

    size_t actOn(Slot* s, ReadStep step, uint32_t events);

    [[gnu::always_inline]] void trimIfDue(bool idle) {
        if (budget_.trimDue(idle)) {
            trim();
        }
    }

    void trim();

    void recount(Slot* s);
    void grant(Slot* s);
    bool wholeHeadWaits(Slot* s);
    void park(Slot* s, Wait which);

    // Finishes one batch of events; most batches leave nothing to do.
    void endBatch() {
        if (!closed_.empty() || !waits_.empty(Wait::releasing) || !waits_.empty(Wait::reserving) ||
            !waits_.empty(Wait::deferred) || budget_.trimDue()) {
            tidy();
        }
    }

    void tidy();
    void serveQueues();

    Config cfg_;
    Listener ln_;
    int ep_ = -1;
    int wakeFd_ = -1;
    Clock::time_point now_;
    Clock::time_point acceptResume_{};
    std::chrono::milliseconds backoff_{0};
    bool acceptPaused_ = false;
    // The last wait filled the batch: connections are waiting behind each
    // other, so new ones are accepted and read without waiting their turn.
    bool loaded_ = false;
    size_t work_ =
        0;  // bytes read and written, and buffer bytes grown or given back, in this batch
    Error acceptErr_;
    Fifo heads_;
    Fifo lingers_;
    // Out of epoll's sight, oldest first: connections waiting for a later
    // batch, for a reservation, and closed ones whose buffers wait.
    WaitQueues<Slot> waits_;
    Budget budget_;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    // Both have room for every slot, so that closing needs no allocation.
    std::vector<Slot*> free_;
    std::vector<Slot*> closed_;  // freed after the current batch of events
    ConnEnv env_;
    // One read per connection and wake-up takes at most this.
    char buf_[64 * 1024];
};

}  // namespace net
