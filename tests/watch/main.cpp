// The watch: a fresh GET /health on 127.0.0.1:PORT every EVERY ms, several in
// flight at once, each given TIMEOUT ms, until SIGINT or SIGTERM; then one
// line on how they went, each probe in one class:
//   answered    200 "ok" within the time-out (the worst time is given)
//   refused     the connect was refused
//   unanswered  no whole answer within the time-out
//   cut         the connection closed or was reset before a whole answer,
//               or the answer was another
//
// Usage: watch [--every MS] [--timeout MS] PORT
// Prints "probes N: answered N, refused N, unanswered N, cut N; worst W ms"
// and, for a probe that was not answered, the first reason. Exits 0 once it
// has reported, 2 when it could not run. A tool of the package check, never
// installed; it runs for 10 minutes at most.
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/flood/verdict.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view request =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr unsigned maxRunSeconds = 600;

struct Probe {
    int fd = -1;
    Clock::time_point started;
    bool sent = false;
    std::string got;
};

struct Tally {
    int answered = 0, refused = 0, unanswered = 0, cut = 0;
    double worstMs = 0;
    std::string firstFault;

    void fault(int& kind, const std::string& why, double atS) {
        ++kind;
        if (firstFault.empty()) {
            char at[32];
            std::snprintf(at, sizeof at, " at %.2f s", atS);
            firstFault = why + at;
        }
    }
};

class Watch {
public:
    Watch(int port, milliseconds every, milliseconds timeout)
        : port_(port), every_(every), timeout_(timeout) {}

    // Probes until a signal of sigs arrives on sigFd, then waits for those in
    // flight.
    bool run(int sigFd);

    const Tally& tally() const { return t_; }

private:
    void launch(Clock::time_point now);
    void onEvent(Probe& p);
    void end(Probe& p, int* kind, const std::string& why);

    double since(Clock::time_point t) const {
        return std::chrono::duration<double>(t - first_).count();
    }

    const int port_;
    const milliseconds every_, timeout_;
    int ep_ = -1;
    std::vector<Probe> inFlight_;
    Tally t_;
    Clock::time_point first_;
};

bool Watch::run(int sigFd) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event sev{};
    sev.events = EPOLLIN;
    sev.data.fd = sigFd;
    if (ep_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, sigFd, &sev) != 0) {
        return false;
    }
    bool stopping = false;
    Clock::time_point next = first_ = Clock::now();
    while (!stopping || !inFlight_.empty()) {
        Clock::time_point now = Clock::now();
        if (!stopping && now >= next) {
            launch(now);
            next = std::max(next + every_, now);  // a late probe does not make the next early
        }
        for (Probe& p : inFlight_) {
            if (p.fd >= 0 && now - p.started >= timeout_) {
                end(p, &t_.unanswered,
                    "no answer within " + std::to_string(timeout_.count()) + " ms");
            }
        }
        std::erase_if(inFlight_, [](const Probe& p) { return p.fd < 0; });
        Clock::time_point until = stopping ? now + every_ : next;
        for (const Probe& p : inFlight_) {
            until = std::min(until, p.started + timeout_);
        }
        auto wait = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
        epoll_event evs[32];
        int n = ::epoll_wait(ep_, evs, 32, static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.fd == sigFd) {
                stopping = true;
                continue;
            }
            for (Probe& p : inFlight_) {
                if (p.fd == evs[i].data.fd) {
                    onEvent(p);
                }
            }
        }
        std::erase_if(inFlight_, [](const Probe& p) { return p.fd < 0; });
    }
    return true;
}

void Watch::launch(Clock::time_point now) {
    Probe p;
    p.started = now;
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) {
        t_.fault(t_.cut, std::string("socket: ") + std::strerror(errno), since(now));
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        int err = errno;
        end(p, err == ECONNREFUSED ? &t_.refused : &t_.cut,
            std::string("connect: ") + std::strerror(err));
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.fd = p.fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, p.fd, &ev);
    inFlight_.push_back(std::move(p));
}

void Watch::onEvent(Probe& p) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (!p.sent && err != 0) {
        end(p, err == ECONNREFUSED ? &t_.refused : &t_.cut,
            std::string("connect: ") + std::strerror(err));
        return;
    }
    if (!p.sent) {
        // A probe's request is far smaller than any socket's buffer.
        if (::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(request.size())) {
            end(p, &t_.cut, std::string("send: ") + std::strerror(errno));
            return;
        }
        p.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = p.fd;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, p.fd, &ev);
    }
    bool closed = false;
    char buf[4096];
    for (int i = 0; i < 16 && !closed; ++i) {
        ssize_t k = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0) {
            p.got.append(buf, static_cast<size_t>(std::min<ssize_t>(k, 4096)));
        } else if (k == 0) {
            closed = true;
        } else if (errno == EAGAIN || errno == EINTR) {
            break;
        } else {
            end(p, &t_.cut, std::string("recv: ") + std::strerror(errno));
            return;
        }
    }
    switch (flood::judgeReply(p.got, closed)) {
    case flood::Reply::incomplete:
        return;
    case flood::Reply::ok:
        t_.worstMs =
            std::max(t_.worstMs,
                     std::chrono::duration<double, std::milli>(Clock::now() - p.started).count());
        end(p, &t_.answered, "");
        return;
    case flood::Reply::other:
        end(p, &t_.cut,
            p.got.empty() ? "closed with no reply" : "reply: " + p.got.substr(0, p.got.find('\r')));
        return;
    }
}

// Ends p in the class kind, with why for any class but answered.
void Watch::end(Probe& p, int* kind, const std::string& why) {
    if (why.empty()) {
        ++*kind;
    } else {
        t_.fault(*kind, why, since(p.started));
    }
    if (p.fd >= 0) {
        ::close(p.fd);
        p.fd = -1;
    }
}

int usage() {
    std::fprintf(stderr, "usage: watch [--every MS] [--timeout MS] PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long every = 20, timeout = 2000;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        std::string_view opt = argv[i];
        long v = std::atol(argv[i + 1]);
        if ((opt != "--every" && opt != "--timeout") || v <= 0) {
            return usage();
        }
        (opt == "--every" ? every : timeout) = v;
    }
    int port = i + 1 == argc ? std::atoi(argv[i]) : 0;
    if (port <= 0 || port > 65535) {
        return usage();
    }
    ::alarm(maxRunSeconds);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &sigs, nullptr);
    int sigFd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
    Watch w(port, milliseconds(every), milliseconds(timeout));
    if (sigFd < 0 || !w.run(sigFd)) {
        std::fprintf(stderr, "watch: cannot wait for events: %s\n", std::strerror(errno));
        return 2;
    }
    const Tally& t = w.tally();
    std::printf("probes %d: answered %d, refused %d, unanswered %d, cut %d; worst %.1f ms\n",
                t.answered + t.refused + t.unanswered + t.cut, t.answered, t.refused, t.unanswered,
                t.cut, t.worstMs);
    if (!t.firstFault.empty()) {
        std::printf("first fault: %s\n", t.firstFault.c_str());
    }
    std::fflush(stdout);
    return 0;
}
