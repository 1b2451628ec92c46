#include "net/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/logline.h"
#include "base/syserr.h"
#include "net/syscalls.h"

namespace net {

namespace {

// Unique addresses that tell the listener and the wake-up descriptor apart
// from connections in epoll's data.
char listenerTag;
char wakeTag;

constexpr auto firstBackoff = std::chrono::milliseconds(5);
constexpr auto maxBackoff = std::chrono::seconds(1);

}  // namespace

static_assert(sizeof(Slot) <= Costs{}.slot, "the plan counts a connection's record smaller");

Loop::Loop(Config cfg, Listener ln)
    : cfg_(std::move(cfg)),
      ln_(std::move(ln)),
      readLimits_{.freeBytes = cfg_.plan.freeBytes,
                  .headBytes = http::maxHeadBytes,
                  .bigRead = 64 * 1024,
                  .batchWork = batchWorkBytes},
      budget_(cfg_.plan.pool, cfg_.plan.freeBytes) {
    env_.handler = cfg_.handler;
    env_.shuttingDown = cfg_.shuttingDown;
    env_.smallBuffer = cfg_.plan.freeBytes;
    env_.out.reserve(Conn::maxBatchBytes + 4096);
    feedEvery_ = std::chrono::duration_cast<Clock::duration>(cfg_.feedEvery);
}

void Loop::feedIfDueNow() {
    if (now_ >= feedDue_) {
        cfg_.feed();
        feedDue_ = now_ + feedEvery_;
    }
}

Error Loop::open() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
        return Error("http: event loop: epoll_create1: " + systemText(errno));
    }
    // The shutdown wakes the loop through this descriptor, made now because
    // a full table would refuse it later.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        return Error("http: event loop: eventfd: " + systemText(errno));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listenerTag;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, ln_.fd, &ev) != 0) {
        return Error("http: event loop: epoll_ctl: " + systemText(errno));
    }
    // Accepted sockets take their buffer sizes from the listener. The kernel
    // takes any size, within its own bounds, so there is nothing to fail.
    for (auto [opt, bytes] : {std::pair{SO_SNDBUF, cfg_.plan.sendBuffer},
                              std::pair{SO_RCVBUF, cfg_.plan.receiveBuffer}}) {
        if (bytes > 0) {
            ::setsockopt(ln_.fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
        }
    }
    ev.data.ptr = &wakeTag;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
        return Error("http: event loop: epoll_ctl: " + systemText(errno));
    }
    return {};
}

Loop::~Loop() {
    table_.forEach([](Slot* s) {
        if (s->fd >= 0) {
            ::close(s->fd);
        }
    });
    for (int fd : {ln_.fd, wakeFd_, ep_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    *cfg_.open = 0;
}

void Loop::wake() {
    uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

Error Loop::run() {
    epoll_event evs[maxEvents];
    while (!(shuttingDown() && ln_.fd < 0 && cfg_.open->load() == 0)) {
        int wait = waitMillis();
        if (wait != 0) {
            trimIfDue(true);  // nothing is waiting to be done: a good moment
        }
        int n = waitEvents(ep_, evs, maxEvents, wait);
        if (n < 0 && errno != EINTR) {
            return Error("http: epoll_wait: " + systemText(errno));
        }
        now_ = Clock::now();
        feedIfDue();
        loaded_ = n == maxEvents;
        work_ = 0;
        for (int i = 0; i < n && !acceptErr_; ++i) {
            // The clock read on waking is the time of the first event only.
            nowFresh_ = i == 0;
            void* tag = evs[i].data.ptr;
            if (tag == &listenerTag) {
                // One at a time while the loop keeps up: the listener stays
                // readable while more wait, and the next wait says so, where
                // accepting until the queue is empty costs every probe an
                // accept4 that finds none.
                acceptBatch(loaded_ ? maxEvents : 1);
                continue;
            }
            if (tag == &wakeTag) {
                onWake();
                continue;
            }
            auto* s = static_cast<Slot*>(tag);
            if (s->fd >= 0 && (evs[i].events & EPOLLOUT) != 0) {
                onWritable(s);
            }
            if (s->fd >= 0 && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 &&
                s->pending.empty()) {
                onReadable(s, evs[i].events);
            }
        }
        nowFresh_ = false;
        if (loaded_ && !acceptErr_) {
            acceptBatch(maxEvents);  // the listener may be far back among the ready descriptors
        }
        if (acceptErr_) {
            return acceptErr_;
        }
        expireTimers();
        endBatch();
    }
    return {};
}

// Milliseconds until the earliest timer, rounded up; 0 while deferred work
// waits; -1 when there is nothing, so that an idle server sleeps until
// something arrives.
int Loop::waitMillis() const {
    if (waits_.any() && (!waits_.empty(Wait::deferred) || !waits_.empty(Wait::releasing))) {
        return 0;
    }
    Clock::time_point next = Clock::time_point::max();
    if (clockFirst_ != nullptr) {
        next = clockFirst_->due;
    }
    const Slot* linger = table_.oldest(Rank::lingering);
    if (linger != nullptr && linger->due < next) {
        next = linger->due;
    }
    if (acceptPaused_ && acceptResume_ < next) {
        next = acceptResume_;
    }
    if (feedEvery_.count() != 0 && feedDue_ < next) {
        next = feedDue_;
    }
    if (!waits_.empty(Wait::reserving)) {
        next = std::min(next, nextStop());  // a head that stops gives its room up then
    }
    if (next == Clock::time_point::max()) {
        return -1;
    }
    auto left = next - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Closes at most a batch of connections whose time is up; waitMillis makes
// the next wait return at once while more are due.
void Loop::expireDue() {
    int n = 0;
    while (clockFirst_ != nullptr && clockFirst_->due <= now_ && n++ < maxEvents) {
        closeConn(clockFirst_);  // the head took too long: no reply
    }
    for (Slot* s;
         (s = table_.oldest(Rank::lingering)) != nullptr && s->due <= now_ && n++ < maxEvents;) {
        closeConn(s);
    }
    if (acceptPaused_ && acceptResume_ <= now_ && ln_.fd >= 0) {
        acceptPaused_ = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &listenerTag;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, ln_.fd, &ev);
        acceptBatch(maxEvents);
    }
}

// Accepts up to most waiting connections; the listener stays readable while
// more wait, so a crowd cannot hold the loop in here.
void Loop::acceptBatch(int most) {
    for (int i = 0; i < most && ln_.fd >= 0 && !acceptPaused_; ++i) {
        int fd = acceptSome(ln_.fd, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
            case EAGAIN:
                return;
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case EPERM:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
                continue;  // that client's trouble, not ours
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                backOff(errno);
                return;
            default:
                acceptErr_ = Error("accept tcp " + ln_.local + ": accept4: " + systemText(errno));
                return;
            }
        }
        backoff_ = std::chrono::milliseconds(0);
        admit(fd);
    }
}

// Puts an accepted socket in the loop and reads it at once: a probe's request
// has most likely arrived with the connection, and is answered before it
// queues behind every busy connection, or before newer ones push it out. Only
// a connection that stays open is added to epoll; one that epoll refuses is
// closed at once, as a connection that is never polled would be counted for
// ever.
void Loop::admit(int fd) {
    Slot* s = table_.take();
    // A burst of accepts takes a while: each head clock starts at its own
    // accept, which the clock read on waking tells only for the first event.
    if (!nowFresh_) {
        now_ = Clock::now();
    }
    nowFresh_ = false;
    s->fd = fd;
    s->acceptSec = wholeSeconds(now_);
    // Past the cap another connection makes room, before s is ranked; below
    // it the shed policy has nothing to say to an admission.
    if (static_cast<size_t>(cfg_.open->fetch_add(1) + 1) > cfg_.plan.maxConns) {
        shed(false);
    }
    // Read before it is ranked or on the clock: a probe answered and closed
    // on this read is never either. Nothing in the read looks at the ranks,
    // and the clock it starts, if it stays open, starts at the accept.
    onReadable(s, EPOLLIN);
    if (s->fd < 0) {
        return;
    }
    updateClock(s);
    rerank(s);
    if (!s->watched && s->wait == Wait::none) {
        setInterest(s, s->pending.empty() ? EPOLLIN : EPOLLOUT);
        if (!s->watched) {
            closeConn(s);
        }
    }
}

// A temporary accept failure, such as running out of descriptors: pause
// accepting, longer each time it happens again.
void Loop::backOff(int err) {
    backoff_ = backoff_.count() == 0 ? firstBackoff : backoff_ * 2;
    if (backoff_ > maxBackoff) {
        backoff_ = maxBackoff;
    }
    std::string pause = backoff_ >= std::chrono::seconds(1)
                            ? std::to_string(backoff_.count() / 1000) + "s"
                            : std::to_string(backoff_.count()) + "ms";
    logLine("http: Accept error: accept tcp %s: accept4: %s; retrying in %s", ln_.local.c_str(),
            systemText(err).c_str(), pause.c_str());
    acceptPaused_ = true;
    acceptResume_ = now_ + backoff_;
    epoll_event ev{};
    ev.events = 0;
    ev.data.ptr = &listenerTag;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, ln_.fd, &ev);
}

}  // namespace net
