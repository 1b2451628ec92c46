// The loop's work on single connections: reading, writing, the head clock,
// lingering closes, and the shutdown sweep.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/loop.h"
#include "net/syscalls.h"

namespace net {

// Reads what s sent, within the budget and this batch's work; events are
// what epoll reported, or 0 when s is taken from a queue.
void Loop::onReadable(Slot* s, uint32_t events) {
    size_t want = sizeof buf_;
    if (!s->lingering && s->c.awaitingHead()) {
        // Only a head grows the buffers; a body or a closing client's bytes
        // are dropped.
        want = headRead(s, events);
        if (want == 0) {
            return;
        }
    }
    if (s->wait != Wait::none) {
        waits_.remove(s);
        setInterest(s, EPOLLIN);
    }
    ssize_t k = readSome(s->fd, buf_, want);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (k <= 0) {
        closeConn(s);  // the client has gone, or sent its last byte
        return;
    }
    s->movedTick = tickOf(now_);
    if (s->lingering) {
        return;  // what a closing client still sends is dropped
    }
    size_t n = static_cast<size_t>(k);
    work_ += n;
    env_.outLimit = replyRoom(s, n);
    proceed(s, s->c.onBytes({buf_, n}, env_));
    account(s);
}

void Loop::onWritable(Slot* s) {
    if (!s->pending.empty()) {
        ssize_t k = sendSome(s->fd, s->pending.data(), s->pending.size(), MSG_NOSIGNAL);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (k < 0) {
            closeConn(s);
            return;
        }
        s->pending.erase(0, static_cast<size_t>(k));
        s->movedTick = tickOf(now_);
        if (!s->pending.empty()) {
            return;
        }
    }
    std::string().swap(s->pending);
    setInterest(s, EPOLLIN);
    proceed(s, s->after);
    account(s);
}

// Sends what the connection produced, then does what it asked for next.
void Loop::proceed(Slot* s, Conn::Next n) {
    while (true) {
        if (!env_.out.empty()) {
            work_ += env_.out.size();  // replies cost like the requests they answer
            ssize_t k = sendSome(s->fd, env_.out.data(), env_.out.size(), MSG_NOSIGNAL);
            if (k < 0 && errno != EAGAIN && errno != EINTR) {
                env_.out.clear();
                closeConn(s);
                return;
            }
            size_t sent = k < 0 ? 0 : static_cast<size_t>(k);
            if (sent < env_.out.size()) {
                // The client reads slower than we write: hold the rest and
                // stop reading until it is gone.
                s->pending.assign(env_.out, sent);
                env_.out.clear();
                s->movedTick = tickOf(now_);
                s->after = n;
                stopClock(s);
                setInterest(s, EPOLLOUT);
                return;
            }
            env_.out.clear();
        }
        // A connection that closes leaves the clock as it goes; one that
        // stays may now wait for a head, or have begun the next one.
        switch (n) {
        case Conn::Next::read:
            if (shuttingDown() && s->c.awaitingHead() && !s->c.fresh()) {
                closeConn(s);  // idle during a shutdown
                return;
            }
            updateClock(s);
            return;
        case Conn::Next::more:
            updateClock(s);
            if (work_ >= batchWorkBytes && s->c.streaming()) {
                // A long reply takes its turn like a head: the rest is made
                // once the socket is found writable again, in a later batch.
                s->after = n;
                setInterest(s, EPOLLOUT);
                return;
            }
            env_.outLimit = replyRoom(s, 0);
            n = s->c.resume(env_);
            break;
        case Conn::Next::close:
            closeConn(s);
            return;
        case Conn::Next::linger:
            startLinger(s);
            return;
        }
    }
}

// Closes the sending side and drops what the client still sends for a short
// while, so that the reply is not lost to a reset before the client reads it.
void Loop::startLinger(Slot* s) {
    ::shutdown(s->fd, SHUT_WR);
    s->lingering = true;
    s->c.releaseBuffers();
    stopClock(s);
    // The lingering rank is the lingers' timer queue: all wait the same time.
    s->due = now_ + lingerTime;
    table_.rank(s, Rank::lingering);
}

// Closes s at once. A large buffer is given back in endBatch, within the
// batch's work.
void Loop::closeConn(Slot* s) {
    stopClock(s);
    table_.rank(s, Rank::none);
    waits_.remove(s);
    closeFd(s->fd);  // also takes it out of epoll
    bool watched = s->watched;
    s->fd = -1;
    s->watched = false;
    s->lingering = false;
    s->after = Conn::Next::read;
    cfg_.open->fetch_sub(1);
    // What it holds, up to this moment, is counted until it is given back.
    budget_.release(s->acct);
    budget_.hold(s->acct, heldBy(s));
    if (s->acct.held > readLimits_.freeBytes) {
        waits_.put(Wait::releasing, s);
        return;
    }
    release(s);
    // Events of this batch may still name a connection epoll watched; one it
    // never saw can be taken again at once.
    if (watched) {
        table_.retire(s);
    } else {
        table_.give(s);
    }
}

// The head clock runs from accept until the first head is in, and on a kept
// connection from the moment headClockBytes of the next request have arrived.
void Loop::updateClock(Slot* s) {
    if (s->fd < 0 || s->lingering) {
        return;
    }
    bool want = cfg_.headTimeout > Clock::duration::zero() && s->c.awaitingHead() &&
                s->pending.empty() && (s->c.fresh() || s->c.buffered() >= headClockBytes);
    if (s->onClock && (!want || s->clockHeads != s->c.headsDone())) {
        stopClock(s);
    }
    if (want && !s->onClock) {
        s->clockHeads = s->c.headsDone();
        startClock(s);
    }
}

// During a shutdown: the listener first, so that no connection comes in
// behind the sweep, then every idle connection. The server is told once both
// are done.
void Loop::onWake() {
    uint64_t n = 0;
    while (::read(wakeFd_, &n, sizeof n) < 0 && errno == EINTR) {
    }
    if (!shuttingDown()) {
        return;
    }
    if (ln_.fd >= 0) {
        ::close(ln_.fd);
        ln_.fd = -1;
        acceptPaused_ = false;
    }
    sweepIdle();
    cfg_.swept();
}

// Closes every connection that waits for a request, and those that have sent
// none and were accepted more than freshIdleSeconds whole seconds ago.
void Loop::sweepIdle() {
    int32_t nowSec = wholeSeconds(now_);
    table_.forEach([&](Slot* s) {
        if (s->fd < 0 || s->lingering || !s->pending.empty() || !s->c.awaitingHead()) {
            return;
        }
        if (!s->c.fresh() || s->acceptSec < nowSec - freshIdleSeconds) {
            closeConn(s);
        }
    });
}

// Watches s for events, adding it to epoll the first time; s->watched stays
// false when epoll refuses it.
void Loop::setInterest(Slot* s, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = s;
    if (s->watched) {
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, s->fd, &ev);
        return;
    }
    s->watched = ::epoll_ctl(ep_, EPOLL_CTL_ADD, s->fd, &ev) == 0;
}

// Every head clock runs for the same time, so the clocks end in the order
// they were started: a list serves as their timer queue.
void Loop::startClock(Slot* s) {
    s->due = now_ + cfg_.headTimeout;
    s->onClock = true;
    s->clockPrev = clockLast_;
    s->clockNext = nullptr;
    (clockLast_ != nullptr ? clockLast_->clockNext : clockFirst_) = s;
    clockLast_ = s;
}

void Loop::unclock(Slot* s) {
    (s->clockPrev != nullptr ? s->clockPrev->clockNext : clockFirst_) = s->clockNext;
    (s->clockNext != nullptr ? s->clockNext->clockPrev : clockLast_) = s->clockPrev;
    s->clockPrev = s->clockNext = nullptr;
    s->onClock = false;
}

}  // namespace net
