// The server in the box its limits make: more clients than its descriptors
// allow, and a crowd that comes and goes. Each measures a server of its own;
// pick them alone with --gtest_filter='Box.*'.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/abuse.h"
#include "tests/wire/crowd.h"
#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace abuse;

bool okCame(std::string_view got) {
    return got.ends_with("\r\n\r\nok");
}

// The descriptors process pid holds; -1 when they cannot be read.
int descriptors(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        n += e->d_name[0] != '.';
    }
    ::closedir(d);
    return n;
}

// What a prober on fresh connections saw while a crowd came.
struct Probes {
    long long worstMs = 0;
    int rounds = 0, failed = 0;
};

// GET /health on a fresh connection every 100 ms until stop.
Probes probe(int port, const std::atomic<bool>& stop) {
    Probes p;
    for (int i = 0; i < 1000 && !stop; ++i) {
        auto t0 = Clock::now();
        p.failed += !healthAnswers(port, 2s);
        p.worstMs = std::max(p.worstMs, millis(Clock::now() - t0));
        p.rounds++;
        std::this_thread::sleep_for(100ms);
    }
    return p;
}

// What each connection of a crowd sends: `script`, then, when `answered`,
// it waits for the answer; it stays open after.
struct Crowd {
    std::string_view name;
    std::string script;
    bool answered;
};

// Opens n connections in waves, each of which sends c's script, and is
// answered if c asks for it, before the next wave comes; all are kept.
// Returns how many were answered.
int gather(int port, int n, int wave, const Crowd& c, std::vector<crowd::Client>& kept) {
    int answered = 0;
    for (int from = 0; from < n; from += wave) {
        std::vector<crowd::Client> cs =
            crowd::connectAll(port, std::min(wave, n - from), Clock::now() + 10s);
        if (!c.script.empty()) {
            crowd::pump(cs, {c.script, c.script.size(), 0}, c.answered,
                        Clock::now() + (c.answered ? 10s : 100ms), okCame);
        }
        for (crowd::Client& cl : cs) {
            answered += cl.done && wire::maskDate(cl.got) == ok;
            kept.push_back(cl);
        }
    }
    return answered;
}

const Crowd keptAlive{"keptAlive", abuse::health, true};

// A server started with this descriptor limit caps its connections at 32.
constexpr int smallNofile = 48;
constexpr int smallCap = smallNofile - 16;

// True once cond holds, looked at every 10 ms for up to wait.
bool until(wire::milliseconds wait, const std::function<bool()>& cond) {
    for (auto end = Clock::now() + wait; Clock::now() < end;) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// The connections the server process holds, by their client's port, with
// what each has received and not read.
std::map<int, size_t> serverConns(pid_t pid) {
    std::map<int, size_t> conns;
    for (const wire::TcpSocket& s : wire::tcpSockets(pid)) {
        if (!s.listening) {
            conns[s.remotePort] = s.unread;
        }
    }
    return conns;
}

// The local port of a client's socket: the server sees it as the remote one.
int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// True when the server holds each of fds and has taken in every byte they
// sent. One look at the socket tables, which are long on a busy machine.
bool takenIn(pid_t pid, std::span<const int> fds) {
    std::map<int, size_t> conns = serverConns(pid);
    return std::all_of(fds.begin(), fds.end(), [&](int fd) {
        auto it = conns.find(portOf(fd));
        return it != conns.end() && it->second == 0;
    });
}

// True when the server reset fd, within wait.
bool wasReset(int fd, wire::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
        return false;
    }
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

void closeFds(std::vector<int>& fds) {
    for (int fd : fds) {
        ::close(fd);
    }
    fds.clear();
}

// A client holds four times as many connections as the server has
// descriptors, of each kind in turn: connections make room for the newer,
// the descriptors never run out, and a fresh probe is answered throughout.
TEST(Box, CrowdsBeyondTheDescriptorsLeaveProbesAnswered) {
    constexpr int nofile = 256;
    constexpr int attempted = 1000;
    const Crowd crowds[] = {
        keptAlive,
        {"silent", "", false},
        {"unfinishedHeads", "GET /health HTTP/1.1\r\nHost: x\r\nX: " + std::string(60000, 'a'),
         false},
    };
    if (wire::raiseFileLimit(attempted + 256) < attempted + 256) {
        GTEST_SKIP() << "the descriptor limit is too low for " << attempted << " clients";
    }
    for (const Crowd& c : crowds) {
        SCOPED_TRACE(c.name);
        wire::Proc srv = wire::Proc::startAnyPort({}, nofile);
        ASSERT_TRUE(srv.waitLog("listening on", 5s)) << srv.log();
        ASSERT_TRUE(healthAnswers(srv.port(), 2s));

        std::atomic<bool> stop = false;
        auto prober = std::async(std::launch::async, probe, srv.port(), std::cref(stop));
        std::vector<crowd::Client> kept;
        int answered = gather(srv.port(), attempted, 100, c, kept);
        std::this_thread::sleep_for(1s);
        int held = descriptors(srv.pid());
        stop = true;
        Probes p = prober.get();
        crowd::closeAll(kept);

        report(std::string(c.name) + "Answered", answered);
        report(std::string(c.name) + "ServerDescriptors", held);
        report(std::string(c.name) + "ProbeRounds", p.rounds);
        report(std::string(c.name) + "WorstFreshProbeMs", p.worstMs);
        EXPECT_EQ(answered, c.answered ? attempted : 0);
        EXPECT_GT(held, 0);
        EXPECT_LT(held, nofile);
        // Every probe made while the crowd came was answered within its 2 s;
        // how many fit in the window is a figure of the machine's speed.
        EXPECT_GE(p.rounds, 1);
        EXPECT_EQ(p.failed, 0);
        EXPECT_EQ(wire::messages(srv.log()), "listening on :0\n") << "no accept error";
        expectStops(srv);
    }
}

// A crowd of 20,000 comes, is answered, stays a while and goes, as many at
// once as the descriptors allow: what the server took for it is given back,
// its records of the connections among it.
TEST(Box, MemoryComesBackAfterACrowd) {
    constexpr int crowdSize = 20000;
    constexpr long slackKiB = 8 * 1024;
    if (wire::emulated()) {
        GTEST_SKIP() << "the crowd measures the memory of a native server";
    }
    int atOnce = std::min(crowdSize, wire::raiseFileLimit(crowdSize + 256) - 256);
    if (atOnce < crowdSize / 2) {
        GTEST_SKIP() << "the descriptor limit is too low for " << crowdSize / 2 << " clients";
    }
    wire::Proc srv = wire::Proc::startAnyPort({}, atOnce + 256);
    ASSERT_TRUE(healthAnswers(srv.port(), 2s)) << srv.log();
    long baseline = wire::statusKiB(srv.pid(), "VmRSS");

    int answered = 0;
    long peak = 0;
    for (int left = crowdSize; left > 0; left -= atOnce) {
        std::vector<crowd::Client> cs;
        answered += gather(srv.port(), std::min(left, atOnce), 1000, keptAlive, cs);
        peak = std::max(peak, wire::statusKiB(srv.pid(), "VmRSS"));
        crowd::closeAll(cs);
    }
    // The loop gives memory back once it has nothing left to do.
    long after = peak;
    for (auto end = Clock::now() + 5s; Clock::now() < end && after > baseline + slackKiB / 4;) {
        std::this_thread::sleep_for(100ms);
        after = wire::statusKiB(srv.pid(), "VmRSS");
    }

    report("heldAtOnce", atOnce);
    report("answered", answered);
    report("vmRssBaselineKiB", baseline);
    report("vmRssWithTheCrowdKiB", peak);
    report("vmRssAfterKiB", after);
    EXPECT_EQ(answered, crowdSize);
    if (!wire::sanitized(srv.pid())) {
        EXPECT_LE(after, baseline + slackKiB);
        // The crowd's records come to less than the promise: most of what
        // it added must go, not just the buffers.
        EXPECT_LE(after, baseline + std::max(1024L, (peak - baseline) / 4));
    }
    expectStops(srv);
}

// At the cap a connection makes room by closing one that has sent nothing;
// one whose request has come but is not read yet is no such one: it is
// answered, and another goes. The server is stopped while its oldest
// connection's request and a newcomer arrive, newcomer first, so that the
// newcomer is taken in before that request is read.
TEST(Box, AtTheCapARequestThatHasComeIsAnsweredNotReset) {
    wire::Proc srv = wire::Proc::startAnyPort({}, smallNofile);
    ASSERT_TRUE(healthAnswers(srv.port(), 2s)) << srv.log();
    std::vector<int> fds;
    for (int i = 0; i < smallCap; ++i) {
        fds.push_back(wire::dial(srv.port()));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(until(10s, [&] { return serverConns(srv.pid()).size() == smallCap; }));

    srv.signal(SIGSTOP);
    fds.push_back(wire::dial(srv.port()));  // the kernel takes it into the listen queue
    bool sent = wire::sendAll(fds[0], healthClose);
    bool arrived = until(10s, [&] {
        std::map<int, size_t> conns = serverConns(srv.pid());
        auto it = conns.find(portOf(fds[0]));
        return it != conns.end() && it->second == healthClose.size();
    });
    srv.signal(SIGCONT);
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(sent && arrived);

    EXPECT_EQ(wire::maskDate(wire::readToClose(fds[0], 10s)), okClose);
    EXPECT_TRUE(wasReset(fds[1], 10s)) << "the oldest that had sent nothing made the room";
    EXPECT_EQ(wire::messages(srv.log()), "listening on :0\n") << "no accept error";
    closeFds(fds);
    expectStops(srv);
}

// A head that holds a reservation is the last to go, but it goes: with
// every connection at the cap holding one, a newcomer makes room by
// resetting the oldest, and the server holds no more than its cap. It all
// happens well within the first heads' 5 s clocks.
TEST(Box, OverItsCapItClosesHeadsThatHoldReservations) {
    // Past the free part of a server without a box: each takes a reservation.
    const std::string part =
        "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20 * 1024, 'a');
    wire::Proc srv = wire::Proc::startAnyPort({}, smallNofile);
    ASSERT_TRUE(healthAnswers(srv.port(), 2s)) << srv.log();
    std::vector<int> fds;
    auto comeIn = [&](int n) {
        size_t from = fds.size();
        for (int i = 0; i < n; ++i) {
            fds.push_back(wire::dial(srv.port()));
            if (fds.back() < 0 || !wire::sendAll(fds.back(), part)) {
                return false;
            }
        }
        return until(10s, [&] { return takenIn(srv.pid(), std::span(fds).subspan(from)); });
    };
    ASSERT_TRUE(comeIn(smallCap)) << "every head of the cap took its reservation";
    ASSERT_TRUE(comeIn(1)) << "the newcomer";
    size_t held = serverConns(srv.pid()).size();

    report("connectionsHeld", static_cast<long long>(held));
    EXPECT_LE(held, static_cast<size_t>(smallCap));
    EXPECT_TRUE(wasReset(fds[0], 10s)) << "the oldest made the room";
    closeFds(fds);
    expectStops(srv);
}

}  // namespace
