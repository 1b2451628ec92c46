// The loop's side of the shared buffer budget: what each connection holds,
// the connections that wait out of epoll's sight, and giving buffers back.
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/loop.h"

namespace net {

// Reports what s holds now. A buffer left far larger than its contents, as
// after a large head, is shrunk first, so that it does not keep budget.
void Loop::recount(Slot* s) {
    s->c.trimBuffers();
    size_t held = heldBy(s);
    if (held != s->held) {
        budget_.held(s->held, held);
        work_ += held > s->held ? held - s->held : s->held - held;
        s->held = held;
    }
}

// How many bytes of a head s may read now; 0 once s has been parked or
// closed instead. Connections that go on with a head take turns in
// deferred_, which serveQueues serves. Once a batch has done its work, a
// connection that starts a head is read only if what waits is a whole head,
// which is answered from the read buffer and costs nothing to hold.
size_t Loop::headAllowance(Slot* s, uint32_t events) {
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        closeConn(s);  // reset or shut both ways: no reply could reach the client
        return 0;
    }
    size_t have = s->c.buffered();
    bool turn = s->queue == Queue::deferred;  // serveQueues has picked it
    bool spent = !turn && work_ >= batchWorkBytes;
    if (have > 0 && !turn && (spent || deferred_.first != nullptr)) {
        park(s, Queue::deferred);
        return 0;
    }
    if (have == 0 && spent && !wholeHeadWaits(s)) {
        park(s, Queue::deferred);
        return 0;
    }
    size_t want = budget_.allowance(have, headReadBytes);
    if (want == 0) {
        park(s, Queue::stalled);
    }
    return want;
}

// True when the first headReadBytes that s has sent hold the blank line that
// ends a head, or nothing can be read: the read then finds out what
// happened. A plain search, as it runs for every waiting connection while
// the budget is spent.
bool Loop::wholeHeadWaits(Slot* s) {
    ssize_t k = ::recv(s->fd, buf_, headReadBytes, MSG_PEEK);
    return k <= 0 || std::string_view(buf_, static_cast<size_t>(k)).find("\r\n\r\n") !=
                         std::string_view::npos;
}

// Gives back what closed connection s holds; its slot may then be reused.
void Loop::release(Slot* s) {
    // Move-assigning a string keeps its capacity: free the buffers first.
    s->c.releaseBuffers();
    s->c = Conn{};
    std::string().swap(s->pending);
    budget_.held(s->held, 0);
    s->held = 0;
}

// Stops reading s until it leaves the queue which. TCP then holds the client
// back; its head clock keeps running.
void Loop::park(Slot* s, Queue which) {
    if (s->queue == which) {
        return;
    }
    if (s->queue == Queue::none) {
        setInterest(s, 0);
    } else {
        dequeue(s);
    }
    enqueue(which, s);
}

Loop::Fifo& Loop::queue(Queue which) {
    switch (which) {
    case Queue::deferred:
        return deferred_;
    case Queue::stalled:
        return stalls_;
    case Queue::release:
    case Queue::none:
        break;
    }
    return releases_;
}

void Loop::enqueue(Queue which, Slot* s) {
    Fifo& f = queue(which);
    s->queue = which;
    s->qPrev = f.last;
    s->qNext = nullptr;
    (f.last != nullptr ? f.last->qNext : f.first) = s;
    f.last = s;
}

void Loop::dequeue(Slot* s) {
    Fifo& f = queue(s->queue);
    (s->qPrev != nullptr ? s->qPrev->qNext : f.first) = s->qNext;
    (s->qNext != nullptr ? s->qNext->qPrev : f.last) = s->qPrev;
    s->qPrev = s->qNext = nullptr;
    s->queue = Queue::none;
}

// Slots closed in this batch become free, the queues get their turn, and
// freed memory goes back to the system once enough has come free.
void Loop::tidy() {
    for (Slot* s : closed_) {
        free_.push_back(s);
    }
    closed_.clear();
    if (releases_.first != nullptr || stalls_.first != nullptr || deferred_.first != nullptr) {
        serveQueues();
    }
    if (budget_.trimDue()) {
        budget_.trimmed();
        ::malloc_trim(0);
    }
}

// Buffers of closed connections are given back (at least one a batch),
// connections waiting for budget get the room that was freed, and deferred
// ones go on (at least one a batch, then more while the batch has work to
// spare).
void Loop::serveQueues() {
    while (releases_.first != nullptr) {
        Slot* s = releases_.first;
        dequeue(s);
        work_ += s->held;
        release(s);
        free_.push_back(s);
        if (work_ >= batchWorkBytes) {
            break;
        }
    }
    size_t resume = std::max<size_t>(1, budget_.room() / headReadBytes);
    while (stalls_.first != nullptr && budget_.room() > 0 && resume-- > 0) {
        Slot* s = stalls_.first;
        dequeue(s);
        enqueue(Queue::deferred, s);
    }
    // Each turn takes the first out of deferred_: it reads, or waits for budget.
    if (deferred_.first != nullptr) {
        do {
            onReadable(deferred_.first, 0);
        } while (deferred_.first != nullptr && work_ < batchWorkBytes);
    }
}

}  // namespace net
