#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

// Why a connection waits out of epoll's sight.
enum class Wait : uint8_t {
    none,
    deferred,   // its turn to read comes in a later batch
    reserving,  // its head needs a reservation the pool cannot give yet
    releasing,  // closed; its large buffers are given back a little later
};

// The links a waiting item carries; an item waits in one queue at most.
struct WaitLink {
    WaitLink* waitPrev = nullptr;
    WaitLink* waitNext = nullptr;
    Wait wait = Wait::none;
};

// First-come-first-served queues, one for each reason to wait, threaded
// through the items themselves so that waiting needs no allocation. T derives
// from WaitLink.
template <class T>
class WaitQueues {
public:
    // The oldest item waiting for which, or null.
    T* first(Wait which) const { return static_cast<T*>(fifo(which).first); }

    bool empty(Wait which) const { return fifo(which).first == nullptr; }

    // True when any item waits, for whichever reason.
    bool any() const { return waiting_ != 0; }

    // Puts t at the back of which, taking it out of the queue it was in; an
    // item already in which keeps its place.
    void put(Wait which, T* t) {
        if (t->wait == which) {
            return;
        }
        remove(t);
        if (which == Wait::none) {
            return;
        }
        Fifo& f = fifo(which);
        t->wait = which;
        t->waitPrev = f.last;
        t->waitNext = nullptr;
        (f.last != nullptr ? f.last->waitNext : f.first) = t;
        f.last = t;
        waiting_++;
    }

    // Takes t out of the queue it is in, if any. Most items are in none.
    [[gnu::always_inline]] void remove(T* t) {
        if (t->wait != Wait::none) {
            unlink(t);
        }
    }

private:
    struct Fifo {
        WaitLink* first = nullptr;
        WaitLink* last = nullptr;
    };

    void unlink(T* t) {
        Fifo& f = fifo(t->wait);
        (t->waitPrev != nullptr ? t->waitPrev->waitNext : f.first) = t->waitNext;
        (t->waitNext != nullptr ? t->waitNext->waitPrev : f.last) = t->waitPrev;
        t->waitPrev = t->waitNext = nullptr;
        t->wait = Wait::none;
        waiting_--;
    }

    // One queue for each reason; the one for none stays empty.
    Fifo& fifo(Wait which) { return fifos_[static_cast<uint8_t>(which)]; }

    const Fifo& fifo(Wait which) const { return fifos_[static_cast<uint8_t>(which)]; }

    Fifo fifos_[4];
    size_t waiting_ = 0;  // in all queues
};

}  // namespace net
