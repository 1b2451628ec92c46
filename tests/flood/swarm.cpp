#include "tests/flood/swarm.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/flood/net.h"

namespace flood {

namespace {

// Connects in flight at once: fewer than the listen queue takes.
constexpr int maxConnecting = 256;
// What a connection keeps of its replies: more than a whole reply to a probe.
constexpr size_t keepBytes = 1024;
// What one connection sends for one event, so that the others get their turn.
constexpr size_t sendPerEvent = 256 * 1024;

uint64_t key(size_t group, size_t index) {
    return static_cast<uint64_t>(group) << 32 | index;
}

}  // namespace

struct Swarm::Conn {
    const Script* sc = nullptr;  // its group's
    uint64_t key = 0;            // its group and place, as epoll gives it back
    int fd = -1;
    bool started = false;
    bool connecting = false;
    bool made = false;
    bool closed = false;  // by the server, by a failure, or never made
    size_t sent = 0;
    unsigned watched = 0;
    Reply reply = Reply::incomplete;
    Clock::time_point begun, replied;
    std::string got;
    ReplyMatch match;  // for a script that expects a whole reply
};

struct Swarm::Group {
    Script sc;
    std::vector<Conn> conns;
    size_t nextToStart = 0;
};

Swarm::Swarm(int port) : port_(port), ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

Swarm::~Swarm() {
    closeAll();
    ::close(ep_);
}

int Swarm::add(int n, const Script& sc) {
    auto g = std::make_unique<Group>();
    g->sc = sc;
    g->conns.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < g->conns.size(); ++i) {
        g->conns[i].sc = &g->sc;
        g->conns[i].key = key(groups_.size(), i);
        g->conns[i].match = ReplyMatch(sc.expect);
    }
    groups_.push_back(std::move(g));
    startConnects();
    return static_cast<int>(groups_.size() - 1);
}

void Swarm::startConnects() {
    for (size_t gi = 0; gi < groups_.size() && connecting_ < maxConnecting; ++gi) {
        Group& g = *groups_[gi];
        while (g.nextToStart < g.conns.size() && connecting_ < maxConnecting) {
            size_t i = g.nextToStart++;
            Conn& c = g.conns[i];
            std::string failure;
            c.started = true;
            c.begun = Clock::now();
            c.fd = startConnect(port_, g.sc.receiveBuffer, failure);
            if (c.fd < 0) {
                drop(c, failure);
                continue;
            }
            c.connecting = true;
            connecting_++;
            epoll_event ev{};
            ev.events = c.watched = EPOLLOUT | EPOLLRDHUP;
            ev.data.u64 = c.key;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        }
    }
}

void Swarm::run(Clock::time_point until, const std::function<bool()>& done) {
    epoll_event evs[512];
    while (true) {
        startConnects();
        Clock::time_point now = Clock::now();
        if ((done && done()) || now >= until) {
            return;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        int n = ::epoll_wait(ep_, evs, 512, static_cast<int>(std::min<long long>(left, 50)));
        for (int i = 0; i < n; ++i) {
            Group& g = *groups_[evs[i].data.u64 >> 32];
            Conn& c = g.conns[evs[i].data.u64 & 0xffffffff];
            if (c.fd >= 0) {
                onEvent(c, evs[i].events);
            }
        }
    }
}

void Swarm::onEvent(Conn& c, unsigned events) {
    const Script& sc = *c.sc;
    if (c.connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
        return;
    }
    if (c.connecting) {
        connecting_--;
        c.connecting = false;
        int err = socketError(c.fd);
        // A reset came after the handshake: the server took the connection
        // and closed it at once, as it may when it sheds.
        c.made = err == 0 || err == ECONNRESET;
        if (err != 0) {
            drop(c, err == ECONNRESET ? "" : std::string("connect: ") + std::strerror(err));
            return;
        }
    }
    if ((events & EPOLLOUT) != 0 && c.sent < sc.total) {
        sendSome(c);
    }
    if (c.fd >= 0 && sc.read && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        bool closed = false;
        int err = 0;
        if (sc.expect.empty()) {
            err = takeIn(c.fd, c.got, keepBytes, closed);
        } else {
            c.got.clear();
            err = takeIn(c.fd, c.got, SIZE_MAX, closed);
            c.match.take(c.got);
        }
        if (c.reply == Reply::incomplete) {
            c.reply = sc.expect.empty() ? judgeReply(c.got, closed || err != 0)
                                        : c.match.verdict(closed || err != 0);
            c.replied = Clock::now();
        }
        if (closed || err != 0) {
            drop(c, "");
        }
    } else if (c.fd >= 0 && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        drop(c, "");
    }
    if (c.fd >= 0) {
        watch(c);
    }
}

void Swarm::sendSome(Conn& c) {
    const Script& sc = *c.sc;
    for (size_t now = 0; now < sendPerEvent && c.sent < sc.total;) {
        size_t at = c.sent;
        if (at >= sc.data.size()) {
            at = sc.loopFrom + (at - sc.loopFrom) % (sc.data.size() - sc.loopFrom);
        }
        size_t n = std::min({sc.data.size() - at, sc.total - c.sent, sendPerEvent - now});
        ssize_t k = ::send(c.fd, sc.data.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (k < 0) {
            // The server closed it or reset it: that is its right, not a failure here.
            drop(c, "");
            return;
        }
        c.sent += static_cast<size_t>(k);
        now += static_cast<size_t>(k);
    }
}

// Asks epoll for what c waits for now: room to send while its script is not
// all sent, replies when it reads, and the server's close always.
void Swarm::watch(Conn& c) {
    unsigned want =
        (c.sent < c.sc->total ? EPOLLOUT : 0u) | (c.sc->read ? EPOLLIN : 0u) | EPOLLRDHUP;
    if (want == c.watched) {
        return;
    }
    epoll_event ev{};
    ev.events = c.watched = want;
    ev.data.u64 = c.key;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Swarm::drop(Conn& c, const std::string& failure) {
    if (!failure.empty() && firstFailure_.empty()) {
        firstFailure_ = failure;
    }
    if (c.connecting) {
        connecting_--;
        c.connecting = false;
    }
    if (c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
    }
    c.closed = true;
}

bool Swarm::allMade(int group) const {
    const Group& g = *groups_[static_cast<size_t>(group)];
    return std::all_of(g.conns.begin(), g.conns.end(),
                       [](const Conn& c) { return c.started && !c.connecting; });
}

bool Swarm::allTakenIn(int group) const {
    const Group& g = *groups_[static_cast<size_t>(group)];
    return std::all_of(g.conns.begin(), g.conns.end(), [&](const Conn& c) {
        int unacked = 0;
        return c.closed || (c.made && c.sent == g.sc.total &&
                            ::ioctl(c.fd, SIOCOUTQ, &unacked) == 0 && unacked == 0);
    });
}

bool Swarm::allReplied(int group) const {
    const Group& g = *groups_[static_cast<size_t>(group)];
    return std::all_of(g.conns.begin(), g.conns.end(), [](const Conn& c) {
        return c.closed || (c.started && c.reply != Reply::incomplete);
    });
}

GroupCounts Swarm::counts(int group, Clock::duration clock) const {
    GroupCounts n;
    for (const Conn& c : groups_[static_cast<size_t>(group)]->conns) {
        n.made += c.made;
        n.held += c.made && !c.closed;
        n.answered += c.reply == Reply::ok;
        n.answeredLate += c.reply == Reply::ok && c.replied - c.begun > clock;
        n.otherReplies += c.reply == Reply::other && !c.got.empty();
    }
    return n;
}

void Swarm::closeAll() {
    for (const auto& g : groups_) {
        for (Conn& c : g->conns) {
            if (c.fd >= 0) {
                drop(c, "");
            }
        }
    }
}

}  // namespace flood
