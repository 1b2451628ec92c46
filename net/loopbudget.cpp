// The loop's side of the shared buffer budget: what each connection holds,
// the read policy's verdicts, the connections that wait out of epoll's
// sight, and giving buffers back.
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/loop.h"

namespace net {

// Reports what s holds now. A reservation whose head has been answered or
// has failed is given back. A buffer left far larger than its contents, as
// after a large head, is shrunk first, so that it does not keep budget.
void Loop::recount(Slot* s) {
    if (s->acct.reserved != 0 && (s->c.headsDone() != s->markedHeads || !s->c.awaitingHead())) {
        budget_.release(s->acct);
        setReceiveBuffer(s, cfg_.plan.receiveBuffer);
    }
    if (s->acct.reserved == 0) {
        s->c.trimBuffers();
    }
    size_t held = heldBy(s);
    if (held != s->acct.held) {
        work_ += held > s->acct.held ? held - s->acct.held : s->acct.held - held;
        budget_.hold(s->acct, held);
    }
}

// replyRoom when the pool is low or heads wait for it: what s may still hold
// once it has taken n more bytes in, with the pool's room only if poolOpen.
size_t Loop::weighReplyRoom(const Slot* s, size_t n, bool poolOpen) const {
    Budget::Account now{heldBy(s), s->acct.reserved};
    size_t room = budget_.allowance(now, s->c.inputGrowth(n, env_), poolOpen ? SIZE_MAX : 0);
    return std::min(Conn::maxBatchBytes, room);
}

// Carries out what the read policy decided for s, when that is not a plain
// read. Returns how many bytes s may read now: 0 once it has been parked or
// closed instead.
size_t Loop::actOn(Slot* s, ReadStep step, uint32_t events) {
    switch (step.action) {
    case ReadAction::read:
        return step.bytes;
    case ReadAction::peek: {
        ReadState st = readState(s, events);
        st.peek = wholeHeadWaits(s) ? ReadState::Peek::wholeHead : ReadState::Peek::partHead;
        ReadStep next = decideRead(st, readLimits_);
        return next.action == ReadAction::peek ? 0 : actOn(s, next, events);
    }
    case ReadAction::defer:
        park(s, Wait::deferred);
        return 0;
    case ReadAction::reserve:
        grant(s);
        return step.bytes;
    case ReadAction::wait:
        park(s, Wait::reserving);
        return 0;
    case ReadAction::close:
        closeConn(s);  // reset or shut both ways: no reply could reach the client
        return 0;
    }
    return 0;
}

// Gives s the reservation for its head and the buffer space it stands for.
void Loop::grant(Slot* s) {
    budget_.reserve(s->acct, reservationBytes());
    setReceiveBuffer(s, cfg_.plan.reservedReceiveBuffer);
    s->markedHeads = s->c.headsDone();
    s->c.reserveInput(readLimits_.headBytes);
    budget_.hold(s->acct, heldBy(s));
    rerank(s);
}

// True when what s has sent, up to its free part, is one whole head and
// nothing behind it, or nothing can be read: the read then finds out what
// happened. A client that sends more, such as requests in a pipeline, waits
// its turn like a head in progress. A plain search, as it runs for every
// waiting connection while the batch's work is spent.
bool Loop::wholeHeadWaits(Slot* s) {
    ssize_t k = ::recv(s->fd, buf_, readLimits_.freeBytes, MSG_PEEK);
    if (k <= 0) {
        return true;
    }
    size_t end = std::string_view(buf_, static_cast<size_t>(k)).find("\r\n\r\n");
    return end != std::string_view::npos && end + 4 == static_cast<size_t>(k);
}

// Sets the receive buffer of s, when the plan sets one.
void Loop::setReceiveBuffer(Slot* s, int bytes) {
    if (bytes > 0) {
        ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

// Gives back what closed connection s holds; its slot may then be reused.
void Loop::release(Slot* s) {
    s->c.renew();
    http::freeString(s->pending);
    budget_.release(s->acct);
    budget_.hold(s->acct, 0);
}

// Stops reading s until it leaves the queue which. TCP then holds the client
// back; its head clock keeps running.
void Loop::park(Slot* s, Wait which) {
    if (s->wait == Wait::none && s->watched) {
        setInterest(s, 0);
    }
    waits_.put(which, s);
}

// Slots closed in this batch become free, the queues get their turn, and
// freed memory goes back to the system once enough has come free, chunks of
// slots no connection uses among it.
void Loop::tidy() {
    table_.giveRetired();
    if (waits_.any()) {
        serveQueues();
    }
    budget_.freedElsewhere(table_.shrink());
    trimIfDue(false);
}

// Gives freed memory back to the system.
void Loop::trim() {
    budget_.trimmed();
    ::malloc_trim(0);
}

// Buffers of closed connections are given back, all of them: a flood closes
// as fast as it connects, and what a closed connection holds lies outside
// the cap. Then reservations are granted in the order they were asked for
// while the pool has room, and deferred connections go on (at least one a
// batch, then more while the batch has work to spare).
void Loop::serveQueues() {
    while (Slot* s = waits_.first(Wait::releasing)) {
        waits_.remove(s);
        work_ += s->acct.held;
        release(s);
        table_.give(s);
    }
    while (Slot* s = waits_.first(Wait::reserving)) {
        if (!budget_.canReserve(s->acct, reservationBytes())) {
            // Room that replies nobody reads hold is taken back; once it is
            // on its way, the head waits for it.
            if (waits_.empty(Wait::releasing) && shed(true)) {
                continue;
            }
            break;
        }
        grant(s);
        waits_.put(Wait::deferred, s);
    }
    // Each turn takes the first out of the deferred queue: it reads, waits
    // for a reservation or is closed.
    if (!waits_.empty(Wait::deferred)) {
        do {
            onReadable(waits_.first(Wait::deferred), 0);
        } while (!waits_.empty(Wait::deferred) && work_ < batchWorkBytes);
    }
}

}  // namespace net
