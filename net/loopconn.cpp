// The loop's work on single connections: reading, writing, the head clock,
// lingering closes, and the shutdown sweep.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/loop.h"
#include "net/syscalls.h"

namespace net {

Loop::Slot* Loop::takeSlot() {
    if (free_.empty()) {
        chunks_.push_back(std::make_unique<Slot[]>(slotsPerChunk));
        free_.reserve(chunks_.size() * slotsPerChunk);
        closed_.reserve(chunks_.size() * slotsPerChunk);
        Slot* chunk = chunks_.back().get();
        for (size_t i = slotsPerChunk; i > 0; --i) {
            free_.push_back(&chunk[i - 1]);
        }
    }
    Slot* s = free_.back();
    free_.pop_back();
    return s;
}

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
    ssize_t k = sendSome(s->fd, s->pending.data(), s->pending.size(), MSG_NOSIGNAL);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (k < 0) {
        closeConn(s);
        return;
    }
    s->pending.erase(0, static_cast<size_t>(k));
    if (!s->pending.empty()) {
        return;
    }
    std::string().swap(s->pending);
    setInterest(s, EPOLLIN);
    proceed(s, s->after);
    account(s);
}

// Sends what the connection produced, then does what it asked for next.
void Loop::proceed(Slot* s, Conn::Next n) {
    while (true) {
        updateClock(s);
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
                s->after = n;
                unlink(s);
                setInterest(s, EPOLLOUT);
                return;
            }
            env_.out.clear();
        }
        switch (n) {
        case Conn::Next::read:
            if (shuttingDown() && s->c.awaitingHead() && !s->c.fresh()) {
                closeConn(s);  // idle during a shutdown
            }
            return;
        case Conn::Next::more:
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
    unlink(s);
    push(lingers_, List::linger, s, now_ + lingerTime);
}

// Closes s at once. A large buffer is given back in endBatch, within the
// batch's work.
void Loop::closeConn(Slot* s) {
    unlink(s);
    waits_.remove(s);
    ::close(s->fd);  // also takes it out of epoll
    s->fd = -1;
    s->lingering = false;
    s->after = Conn::Next::read;
    cfg_.open->fetch_sub(1);
    // What it holds, up to this moment, is counted until it is given back.
    budget_.release(s->acct);
    budget_.hold(s->acct, heldBy(s));
    if (s->acct.held > headReadBytes) {
        waits_.put(Wait::releasing, s);
        return;
    }
    release(s);
    closed_.push_back(s);
}

// The head clock runs from accept until the first head is in, and on a kept
// connection from the moment headClockBytes of the next request have arrived.
void Loop::updateClock(Slot* s) {
    if (s->fd < 0 || s->lingering) {
        return;
    }
    bool want = cfg_.headTimeout > Clock::duration::zero() && s->c.awaitingHead() &&
                s->pending.empty() && (s->c.fresh() || s->c.buffered() >= headClockBytes);
    if (s->list == List::head && (!want || s->clockHeads != s->c.headsDone())) {
        unlink(s);
    }
    if (want && s->list != List::head) {
        s->clockHeads = s->c.headsDone();
        push(heads_, List::head, s, now_ + cfg_.headTimeout);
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
    for (auto& chunk : chunks_) {
        for (size_t i = 0; i < slotsPerChunk; ++i) {
            Slot* s = &chunk[i];
            if (s->fd < 0 || s->lingering || !s->pending.empty() || !s->c.awaitingHead()) {
                continue;
            }
            if (!s->c.fresh() || s->acceptSec < nowSec - freshIdleSeconds) {
                closeConn(s);
            }
        }
    }
}

void Loop::setInterest(Slot* s, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = s;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, s->fd, &ev);
}

void Loop::push(Fifo& f, List which, Slot* s, Clock::time_point due) {
    s->due = due;
    s->list = which;
    s->prev = f.last;
    s->next = nullptr;
    if (f.last != nullptr) {
        f.last->next = s;
    } else {
        f.first = s;
    }
    f.last = s;
}

void Loop::unlink(Slot* s) {
    if (s->list == List::none) {
        return;
    }
    Fifo& f = s->list == List::head ? heads_ : lingers_;
    (s->prev != nullptr ? s->prev->next : f.first) = s->next;
    (s->next != nullptr ? s->next->prev : f.last) = s->prev;
    s->prev = s->next = nullptr;
    s->list = List::none;
}

}  // namespace net
