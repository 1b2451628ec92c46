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
#include "net/conntable.h"
#include "net/listen.h"
#include "net/plan.h"
#include "net/readpolicy.h"
#include "net/slot.h"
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
        // The pool, the free part, the connection cap and the socket buffers.
        Plan plan;
        // Called from the loop's turn every feedEvery at least, waking the
        // loop for it when nothing else does; zero for never, and then an idle
        // loop never wakes.
        std::chrono::nanoseconds feedEvery{0};
        std::function<void()> feed;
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

    static constexpr int maxEvents = 64;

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
    // A head that holds a reservation and has sent nothing for this long has
    // stopped, and so has a client that has taken nothing of a reply that
    // waits for it: when a head waits for the room they hold, they give it up.
    // One whose client is still reading, or sending, keeps it.
    static constexpr uint32_t stoppedTicks = 1'000'000'000 >> 20;  // a second

    void acceptBatch(int most);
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

    // Closes the connection the shed policy names, if any, with a reset;
    // returns whether it closed one.
    bool shed(bool poolShort);
    Slot* victim(Rank r, bool forPool);

    // Ticks since s last moved, as of now_.
    uint32_t stillFor(const Slot* s) const { return tickOf(now_) - s->movedTick; }

    // Whether reserved head s has stopped sending, as of now_.
    bool stopped(const Slot* s) const {
        return s->wait == Wait::none && stillFor(s) >= stoppedTicks;
    }

    // Whether s, whose reply waits for the socket, holds some of the pool
    // and its client has stopped taking it, as of now_.
    bool stalledForPool(const Slot* s) const {
        return s->acct.held > readLimits_.freeBytes && stillFor(s) >= stoppedTicks;
    }

    size_t countStopped() const;
    // When the first holder of the pool that has not stopped yet will have,
    // for a loop whose heads wait for reservations; max when none.
    Clock::time_point nextStop() const;

    // Keeps s in the list of the rank its state gives it.
    [[gnu::always_inline]] void rerank(Slot* s) {
        Rank r = rankOf(s);
        if (r != s->rank) {
            if (r == Rank::idle) {
                s->markedHeads = s->c.headsDone();
            }
            table_.rank(s, r);
        }
    }

    bool shuttingDown() const { return cfg_.shuttingDown->load(); }

    // Seconds since the steady clock's epoch, rounded down.
    static int32_t wholeSeconds(Clock::time_point t) {
        return static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    }

    // Ends what is due of the head clocks, the lingers and the accept pause.
    // Inline while none runs, as between a kept-alive server's requests.
    void expireTimers() {
        if (clockFirst_ != nullptr || table_.oldest(Rank::lingering) != nullptr || acceptPaused_) {
            expireDue();
        }
    }

    void expireDue();
    int waitMillis() const;

    // Feeds whoever watches that the loop turns, once feedEvery has passed.
    // Without a watcher the loop's turn pays one test for it.
    [[gnu::always_inline]] void feedIfDue() {
        if (feedEvery_.count() != 0) [[unlikely]] {
            feedIfDueNow();
        }
    }

    [[gnu::cold, gnu::noinline]] void feedIfDueNow();

    void setInterest(Slot* s, uint32_t events);
    void startClock(Slot* s);

    // Takes s off the head clock, if it is on it; most connections that
    // close are not.
    [[gnu::always_inline]] void stopClock(Slot* s) {
        if (s->onClock) {
            unclock(s);
        }
    }

    void unclock(Slot* s);

    // The loop's steps for every request are forced inline, as a release
    // build made for size would call them otherwise.
    //
    // Reports what s holds now to budget_, when that may have changed. A
    // connection with a reservation was recorded holding more than its free
    // part when it was granted, and stays so until the reservation goes.
    [[gnu::always_inline]] void account(Slot* s) {
        if (s->fd < 0) {
            return;
        }
        if (heldBy(s) != s->acct.held || s->acct.held > readLimits_.freeBytes) {
            recount(s);
        }
        rerank(s);
    }

    [[gnu::always_inline]] static size_t heldBy(const Slot* s) {
        return s->c.heldBytes() + http::heapBytes(s->pending);
    }

    // The pool bytes a head's reservation sets aside: with the free part,
    // room for a whole head at the limit.
    size_t reservationBytes() const { return readLimits_.headBytes - readLimits_.freeBytes; }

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
        st.grantable = st.buffered >= readLimits_.freeBytes && waits_.empty(Wait::reserving) &&
                       budget_.canReserve(s->acct, reservationBytes());
        return st;
    }

    // How many bytes of a head s may read now; 0 once s has been parked or
    // closed instead, as the read policy decides.
    [[gnu::always_inline]] size_t headRead(Slot* s, uint32_t events) {
        if (plainStart(events == EPOLLIN, s->wait != Wait::none, s->c.buffered(), work_,
                       readLimits_)) {
            return readLimits_.freeBytes / 2;
        }
        ReadStep step = decideRead(readState(s, events), readLimits_);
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
    void setReceiveBuffer(Slot* s, int bytes);
    bool wholeHeadWaits(Slot* s);
    void park(Slot* s, Wait which);

    // Finishes one batch of events; most batches leave nothing to do.
    void endBatch() {
        if (table_.retiring() || table_.emptied() || waits_.any() || budget_.trimDue()) {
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
    Clock::duration feedEvery_{0};
    Clock::time_point feedDue_{};  // at the first turn
    std::chrono::milliseconds backoff_{0};
    bool acceptPaused_ = false;
    // The last wait filled the batch: connections are waiting behind each
    // other, so new ones are accepted and read without waiting their turn.
    bool loaded_ = false;
    // now_ is the time the loop woke, and no event has been served since.
    bool nowFresh_ = false;
    // Bytes read and written, and buffer bytes grown or given back, in this batch.
    size_t work_ = 0;
    Error acceptErr_;
    Slot* clockFirst_ = nullptr;  // the head clocks, in the order they end
    Slot* clockLast_ = nullptr;
    // Out of epoll's sight, oldest first: connections waiting for a later
    // batch, for a reservation, and closed ones whose buffers wait.
    WaitQueues<Slot> waits_;
    ReadLimits readLimits_;
    Budget budget_;
    ConnTable<Slot> table_;
    ConnEnv env_;
    // One read per connection and wake-up takes at most this.
    char buf_[64 * 1024];
};

}  // namespace net
