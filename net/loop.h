#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/budget.h"
#include "http/conn.h"
#include "net/listen.h"

namespace http {

class Server;

// The event loop of one server: it owns the listener and every connection,
// reads, writes and keeps the head clocks. Only wake() may be called from
// another thread. Everything a shutdown needs is made by open().
class Loop {
public:
    Loop(Server& srv, Listener ln);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Makes the loop's descriptors and starts watching the listener. A
    // failure names its call: "http: event loop: epoll_create1: ...".
    Error open();

    // Serves until a shutdown has closed every connection (errServerClosed)
    // or accepting fails for good (that error). Call it after open().
    Error run();

    // Asks the loop to look at the server's shutdown state.
    void wake();

private:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t slotsPerChunk = 256;
    static constexpr int maxEvents = 64;

    // A connection reading a head takes at most headReadBytes per wake-up,
    // the free part of the budget: ordinary heads come whole.
    static constexpr size_t headReadBytes = Budget::defaultFree;

    // Reading heads and growing and giving back their buffers is the costly
    // part of a flood. Once a batch of events has done this much of it,
    // connections that go on with a head wait in deferred_ for a later
    // batch, those that start one are read only when a whole head waits,
    // and closed connections keep their buffers in releases_ a little
    // longer. Whoever is behind them, such as a probe, is reached soon.
    static constexpr size_t batchWorkBytes = 64 * 1024;

    enum class List : uint8_t { none, head, linger };
    enum class Queue : uint8_t { none, deferred, stalled, release };

    // A connection and what the loop keeps about it.
    struct Slot {
        Conn c;
        std::string pending;  // reply bytes the socket would not take yet
        Clock::time_point due;
        Slot* prev = nullptr;  // in heads_ or lingers_
        Slot* next = nullptr;
        Slot* qPrev = nullptr;  // in deferred_, stalls_ or releases_
        Slot* qNext = nullptr;
        size_t held = 0;  // buffer bytes as reported to budget_
        int fd = -1;
        uint32_t clockHeads = 0;  // headsDone when the head clock was started
        int32_t acceptSec = 0;    // whole seconds on the steady clock
        List list = List::none;
        Queue queue = Queue::none;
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
    void expireTimers();
    int waitMillis() const;
    void setInterest(Slot* s, uint32_t events);
    void push(Fifo& f, List which, Slot* s, Clock::time_point due);
    void unlink(Slot* s);
    Slot* takeSlot();

    // Reports what s holds now to budget_, when that may have changed.
    void account(Slot* s) {
        if (s->fd >= 0 && (heldBy(s) != s->held || s->held > headReadBytes)) {
            recount(s);
        }
    }

    static size_t heldBy(const Slot* s) { return s->c.heldBytes() + s->pending.capacity(); }

    void recount(Slot* s);
    size_t headAllowance(Slot* s, uint32_t events);
    bool wholeHeadWaits(Slot* s);
    void park(Slot* s, Queue which);
    void enqueue(Queue which, Slot* s);
    void dequeue(Slot* s);
    Fifo& queue(Queue which);

    // Finishes one batch of events; most batches leave nothing to do.
    void endBatch() {
        if (!closed_.empty() || releases_.first != nullptr || stalls_.first != nullptr ||
            deferred_.first != nullptr || budget_.trimDue()) {
            tidy();
        }
    }

    void tidy();
    void serveQueues();

    Server& srv_;
    Listener ln_;
    int ep_ = -1;
    int wakeFd_ = -1;
    Clock::duration headTimeout_;
    Clock::time_point now_;
    Clock::time_point acceptResume_{};
    std::chrono::milliseconds backoff_{0};
    bool acceptPaused_ = false;
    // The last wait filled the batch: connections are waiting behind each
    // other, so new ones are accepted and read without waiting their turn.
    bool loaded_ = false;
    size_t work_ = 0;  // bytes read, and buffer bytes grown or given back, in this batch
    Error acceptErr_;
    Fifo heads_;
    Fifo lingers_;
    // Out of epoll's sight, oldest first: connections waiting for a later
    // batch, for budget to be freed, and closed ones whose buffers wait.
    Fifo deferred_;
    Fifo stalls_;
    Fifo releases_;
    Budget budget_;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    // Both have room for every slot, so that closing needs no allocation.
    std::vector<Slot*> free_;
    std::vector<Slot*> closed_;  // freed after the current batch of events
    ConnEnv env_;
    // One read per connection and wake-up takes at most this.
    char buf_[64 * 1024];
};

}  // namespace http
