#include "tests/flood/prober.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/flood/net.h"

namespace flood {

namespace {

constexpr std::string_view request =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
// A reply longer than this is not the one a probe waits for.
constexpr size_t keepBytes = 1024;

double msSince(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The first line of a reply, for a failure's text.
std::string firstLine(const std::string& got) {
    return got.empty() ? "closed with no reply" : "reply: " + got.substr(0, got.find("\r\n"));
}

// One GET /health on a fresh connection, waited for until `by`: true when it
// is answered "200 ok".
bool probeOnce(int port, Clock::time_point by) {
    std::string failure, got;
    int fd = startConnect(port, 0, failure);
    if (fd < 0) {
        return false;
    }
    bool closed = false;
    bool sent = waitFor(fd, POLLOUT, by) && socketError(fd) == 0 &&
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size());
    while (sent && !closed && judgeReply(got, false) == Reply::incomplete &&
           waitFor(fd, POLLIN, by)) {
        if (takeIn(fd, got, keepBytes, closed) != 0) {
            break;
        }
    }
    ::close(fd);
    return judgeReply(got, true) == Reply::ok;
}

}  // namespace

Prober::Prober(int port, milliseconds every, milliseconds timeout)
    : port_(port), every_(every), timeout_(timeout) {}

Prober::~Prober() {
    if (thread_.joinable()) {
        stop();
    }
}

void Prober::start() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

ProbeTimes Prober::stop() {
    stopping_ = true;
    thread_.join();
    ::close(ep_);
    return times_;
}

void Prober::run() {
    epoll_event evs[32];
    Clock::time_point next = first_ = Clock::now();
    while (!stopping_ || !inFlight_.empty()) {
        Clock::time_point now = Clock::now();
        if (!stopping_ && now >= next) {
            launch(now);
            // A probe is due every period; a late one does not make the next early.
            next = std::max(next + every_, now);
        }
        for (Probe& p : inFlight_) {
            if (now - p.started >= timeout_) {
                finish(p, "no answer within " + std::to_string(timeout_.count()) + " ms");
            }
        }
        std::erase_if(inFlight_, [](const Probe& p) { return p.fd < 0; });
        int n = ::epoll_wait(ep_, evs, 32, waitMs(Clock::now(), next));
        for (int i = 0; i < n; ++i) {
            auto p = std::find_if(inFlight_.begin(), inFlight_.end(),
                                  [&](const Probe& q) { return q.fd == evs[i].data.fd; });
            if (p != inFlight_.end()) {
                onEvent(*p, evs[i].events);
            }
        }
        std::erase_if(inFlight_, [](const Probe& p) { return p.fd < 0; });
    }
}

// How long the loop may wait: until the next probe is due or the oldest in
// flight times out, and never so long that a stop goes unseen.
int Prober::waitMs(Clock::time_point now, Clock::time_point next) const {
    Clock::time_point until = stopping_ ? now + every_ : next;
    for (const Probe& p : inFlight_) {
        until = std::min(until, p.started + timeout_);
    }
    auto ms = std::chrono::ceil<milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, every_.count()));
}

void Prober::launch(Clock::time_point now) {
    Probe p;
    p.started = now;
    std::string failure;
    p.fd = startConnect(port_, 0, failure);
    if (p.fd < 0) {
        finish(p, failure);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.fd = p.fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, p.fd, &ev);
    inFlight_.push_back(std::move(p));
}

void Prober::onEvent(Probe& p, unsigned events) {
    if (p.sent < request.size()) {
        if (int err = socketError(p.fd)) {
            finish(p, std::string("connect: ") + std::strerror(err));
            return;
        }
        if ((events & EPOLLOUT) == 0) {
            return;
        }
        ssize_t k = ::send(p.fd, request.data() + p.sent, request.size() - p.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno != EAGAIN && errno != EINTR) {
            finish(p, std::string("send: ") + std::strerror(errno));
            return;
        }
        p.sent += k > 0 ? static_cast<size_t>(k) : 0;
        epoll_event ev{};
        ev.events = (p.sent < request.size() ? EPOLLOUT : 0u) | EPOLLIN | EPOLLRDHUP;
        ev.data.fd = p.fd;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, p.fd, &ev);
    }
    bool closed = false;
    int err = takeIn(p.fd, p.got, keepBytes, closed);
    if (err != 0) {
        finish(p, std::string("recv: ") + std::strerror(err));
        return;
    }
    switch (judgeReply(p.got, closed)) {
    case Reply::incomplete:
        return;
    case Reply::ok:
        times_.answeredMs.push_back(msSince(p.started, Clock::now()));
        times_.startedS.push_back(msSince(first_, p.started) / 1000);
        finish(p, "");
        return;
    case Reply::other:
        finish(p, firstLine(p.got));
        return;
    }
}

// Ends p: a failure when the text says why, an answer when it is empty.
void Prober::finish(Probe& p, const std::string& failure) {
    if (!failure.empty()) {
        times_.failed++;
        if (times_.firstFailure.empty()) {
            char at[32];
            std::snprintf(at, sizeof at, " at %.1f s", msSince(first_, p.started) / 1000);
            times_.firstFailure = failure + at;
        }
    }
    if (p.fd >= 0) {
        ::close(p.fd);  // closing takes it out of the epoll set as well
        p.fd = -1;
    }
}

bool waitForServer(int port, milliseconds wait) {
    for (auto end = Clock::now() + wait; Clock::now() < end;) {
        if (probeOnce(port, std::min(end, Clock::now() + milliseconds(2000)))) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

}  // namespace flood
