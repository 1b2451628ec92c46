// The shared buffer budget under crowds: big heads all at once, pipelining
// clients that never read, and requests whose bodies never come. Each
// measures a server of its own; pick them alone with --gtest_filter='Memory.*'.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/abuse.h"
#include "tests/wire/crowd.h"
#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace abuse;

constexpr long poolKiB = 64 * 1024;
constexpr long freeKiB = 16;
constexpr long slackKiB = 8 * 1024;

// A GET /health head of exactly n bytes, padded with one long field.
std::string bigHead(size_t n, std::string_view extra = "") {
    std::string start = "GET /health HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "X-Pad: ";
    return start + std::string(n - start.size() - 4, 'a') + "\r\n\r\n";
}

bool okCame(std::string_view got) {
    return got.ends_with("\r\n\r\nok");
}

// The server's memory in KiB: VmRSS before, the peak, and VmRSS after.
struct Memory {
    long baseline = 0, peak = 0, after = 0;
};

// Closes the clients, waits 2 s and takes the figures after.
void closeAndSettle(std::vector<crowd::Client>& cs, const wire::Proc& srv, Memory& mem) {
    mem.peak = wire::statusKiB(srv.pid(), "VmHWM");
    crowd::closeAll(cs);
    std::this_thread::sleep_for(2s);
    mem.after = wire::statusKiB(srv.pid(), "VmRSS");
    mem.peak = std::max(mem.peak, wire::statusKiB(srv.pid(), "VmHWM"));
}

// Checks the peak against the budget's bound for n connections and the
// memory after against the baseline; sanitizers' allocators keep freed
// memory, so only the product build is held to them.
void expectWithinBound(const wire::Proc& srv, const Memory& mem, int n) {
    report("vmRssBaselineKiB", mem.baseline);
    report("vmHwmKiB", mem.peak);
    report("vmRss2sAfterCloseKiB", mem.after);
    if (!wire::sanitized(srv.pid())) {
        EXPECT_LE(mem.peak, poolKiB + n * freeKiB + slackKiB);
        EXPECT_LE(mem.after, mem.baseline + slackKiB);
    }
}

wire::Proc startFor(int conns) {
    wire::Proc srv = wire::Proc::startAnyPort({}, conns + 256);
    EXPECT_TRUE(healthAnswers(srv.port(), 2s)) << srv.log();
    return srv;
}

// Waits until the server has read every byte its clients sent.
bool allRead(const wire::Proc& srv, wire::milliseconds wait) {
    for (auto end = Clock::now() + wait; Clock::now() < end;) {
        size_t unread = 0;
        for (const wire::TcpSocket& s : wire::tcpSockets(srv.pid())) {
            unread += s.unread;
        }
        if (unread == 0) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool skipped(int conns) {
    return wire::emulated() || wire::raiseFileLimit(conns + 256) < conns + 256;
}

// Every one of n clients sends a whole head just under the limit at once;
// the budget lets them in turn by turn, and each must get its answer well
// within its 5 s head clock. While the pool is short, a head whose client
// sends nothing for a second gives its room up, reset; one driven by a pump
// that never paused that long must be answered. On a machine so busy that
// the pump did pause, every client is answered or reset, none dropped.
TEST(Memory, BurstsOfWholeBigHeadsAreAllAnswered) {
    const std::string head = bigHead(1040000);
    for (int n : {70, 200, 1000}) {
        SCOPED_TRACE(n);
        if (skipped(n)) {
            GTEST_SKIP() << "emulated, or too few descriptors for " << n << " clients";
        }
        wire::Proc srv = startFor(n);
        if (n > 200 && wire::sanitized(srv.pid())) {
            // A sanitizer's run-time reads a gigabyte too slowly for the 5 s clock.
            expectStops(srv);
            continue;
        }
        Memory mem;
        mem.baseline = wire::statusKiB(srv.pid(), "VmRSS");
        auto begun = Clock::now();
        std::vector<crowd::Client> cs = crowd::connectAll(srv.port(), n, begun + 2s);
        crowd::PumpStats pumped;
        crowd::pump(cs, {head, head.size(), 0}, true, begun + 4500ms, okCame, &pumped);
        auto took = Clock::now() - begun;
        int answered = 0;
        int reset = 0;
        int closed = 0;
        for (const crowd::Client& c : cs) {
            bool good = c.done && wire::maskDate(c.got) == ok;
            answered += good;
            reset += !good && c.reset;
            closed += !good && !c.reset && c.fd < 0;
        }
        std::string name = "clients" + std::to_string(n);
        report(name + "AnsweredMs", millis(took));
        report(name + "LongestPumpTurnMs", millis(pumped.longestTurn));
        if (answered != n) {
            report(name + "Reset", reset);
            report(name + "ClosedOtherwise", closed);
        }
        if (pumped.longestTurn < 900ms) {
            EXPECT_EQ(answered, n);
        } else {
            EXPECT_EQ(answered + reset, n);
        }
        closeAndSettle(cs, srv, mem);
        expectWithinBound(srv, mem, n);
        expectStops(srv);
    }
}

// What the clients that never read cannot push the server past, while a
// prober on a fresh connection is answered every 50 ms.
struct Probes {
    long long worstMs = 0;
    int rounds = 0, failed = 0;
};

Probes probe(int port, const std::atomic<bool>& stop) {
    Probes p;
    for (int i = 0; i < 1000 && !stop; ++i) {
        auto t0 = Clock::now();
        p.failed += !healthAnswers(port, 2s);
        p.worstMs = std::max(p.worstMs, millis(Clock::now() - t0));
        p.rounds++;
        std::this_thread::sleep_for(50ms);
    }
    return p;
}

// The count can be changed by hand, as in PIPELINERS=2000.
int pipeliners() {
    const char* v = std::getenv("PIPELINERS");
    return v != nullptr ? std::clamp(std::atoi(v), 1, 100000) : 10000;
}

TEST(Memory, PipelinersThatNeverReadStayWithinTheBudget) {
    const int n = pipeliners();
    if (skipped(n)) {
        GTEST_SKIP() << "emulated, or too few descriptors for " << n << " clients";
    }
    std::string requests;
    while (requests.size() < 60000) {
        requests += health;
    }
    wire::Proc srv = startFor(n);
    Memory mem;
    mem.baseline = wire::statusKiB(srv.pid(), "VmRSS");
    std::atomic<bool> stop = false;
    auto prober = std::async(std::launch::async, probe, srv.port(), std::cref(stop));
    auto begun = Clock::now();
    // Small receive buffers make the replies back up into the server at once.
    std::vector<crowd::Client> cs = crowd::connectAll(srv.port(), n, begun + 10s, 4096);
    size_t offered = crowd::pump(cs, {requests, 1000000, 0}, false, Clock::now() + 3s);
    int open = 0;
    for (const crowd::Client& c : cs) {
        open += c.fd >= 0;
    }
    closeAndSettle(cs, srv, mem);
    stop = true;
    Probes p = prober.get();
    report("pipelinersOfferedMiB", static_cast<long long>(offered >> 20));
    report("probeRounds", p.rounds);
    report("worstFreshProbeMs", p.worstMs);
    EXPECT_EQ(open, n) << "clients that failed before the close";
    EXPECT_GE(p.rounds, 1);
    // A probe fails when it is not answered within its 2 s. How many fit in
    // the flood's window and how fast each is answered are figures here; the
    // time is judged against 250 ms by scripts/check-box, where nothing else
    // loads the machine.
    EXPECT_EQ(p.failed, 0);
    expectWithinBound(srv, mem, n);
    expectStops(srv);
}

// A request whose body is being discarded keeps only what its reply needs,
// not its head: 64 heads of 1 MiB, each announcing a body that does not
// come, leave the pool free for the next big head.
TEST(Memory, DiscardedBodiesDoNotHoldTheirHeads) {
    constexpr int n = 64;
    if (skipped(n)) {
        GTEST_SKIP() << "emulated, or too few descriptors";
    }
    const std::string head = bigHead(1 << 20, "Content-Length: 200000\r\n");
    wire::Proc srv = startFor(n);
    long baseline = wire::statusKiB(srv.pid(), "VmRSS");
    std::vector<crowd::Client> cs = crowd::connectAll(srv.port(), n, Clock::now() + 2s);
    crowd::pump(cs, {head, head.size(), 0}, false, Clock::now() + 3s);
    int sent = 0;
    for (const crowd::Client& c : cs) {
        sent += c.fd >= 0 && c.sent == head.size();
    }
    EXPECT_EQ(sent, n);
    EXPECT_TRUE(allRead(srv, 5s)) << "the server has not taken in every head";

    const std::string last = bigHead(1 << 20);
    std::vector<crowd::Client> one = crowd::connectAll(srv.port(), 1, Clock::now() + 2s);
    auto t0 = Clock::now();
    // Within its own head clock: a pool held by the bodies would keep it
    // waiting for a reservation until a shed or its clock ended it.
    crowd::pump(one, {last, last.size(), 0}, true, t0 + 4s, okCame);
    long long lastMs = millis(Clock::now() - t0);
    EXPECT_EQ(wire::maskDate(one[0].got), ok);
    crowd::closeAll(one);
    std::this_thread::sleep_for(300ms);
    long grown = wire::statusKiB(srv.pid(), "VmRSS") - baseline;
    report("lastBigHeadMs", lastMs);
    report("vmRssGrowthKiB", grown);
    if (!wire::sanitized(srv.pid())) {
        EXPECT_LT(grown, 4 * 1024);
    }

    // The bodies come at last: every request is answered as it should be.
    const std::string body(200000, 'b');
    for (crowd::Client& c : cs) {
        c.sent = 0;
    }
    crowd::pump(cs, {body, body.size(), 0}, true, Clock::now() + 3s, okCame);
    int answered = 0;
    for (const crowd::Client& c : cs) {
        answered += wire::maskDate(c.got) == ok;
    }
    EXPECT_EQ(answered, n);
    crowd::closeAll(cs);
    expectStops(srv);
}

// Heads that have stopped sending hold every reservation the pool can give,
// and one more waits for one: no connection can give room back, as none
// holds replies. The loop must not look for one without end: it goes on
// serving, and a probe is answered.
TEST(Memory, AShortPoolThatNothingCanRefillLeavesProbesAnswered) {
    constexpr int n = 70;  // more heads than the 64 MiB pool has reservations for
    constexpr size_t unreadWhileWaiting = 4096;
    if (skipped(n)) {
        GTEST_SKIP() << "emulated, or too few descriptors";
    }
    // A head past the free part, which stops: one read of the free part
    // without a reservation, the rest only with one.
    std::string part = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    part += std::string(freeKiB * 1024 + unreadWhileWaiting - part.size(), 'a');
    wire::Proc srv = startFor(n);
    std::vector<crowd::Client> cs = crowd::connectAll(srv.port(), n, Clock::now() + 10s);
    crowd::pump(cs, {part, part.size(), 0}, false, Clock::now() + 10s);
    // Each has its reservation and is read to its last byte, or waits for
    // one with the rest unread.
    int waiting = 0;
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        int held = 0;
        waiting = 0;
        for (const wire::TcpSocket& s : wire::tcpSockets(srv.pid())) {
            held += !s.listening && (s.unread == 0 || s.unread == unreadWhileWaiting);
            waiting += !s.listening && s.unread == unreadWhileWaiting;
        }
        if (held == n && waiting > 0) {
            break;
        }
    }
    report("headsWaitingForTheirReservation", waiting);
    EXPECT_GT(waiting, 0) << "the pool did not run short";
    EXPECT_TRUE(healthAnswers(srv.port(), 5s));
    crowd::closeAll(cs);
    expectStops(srv);
}

// Heads that stopped sending hold every reservation, and a whole big head
// comes: the stopped ones give their room up, reset, once they have sent
// nothing for a while, and the head on its way is answered, well before the
// stopped heads' clocks would have made room.
TEST(Memory, HeadsThatStoppedGiveTheirRoomToAHeadOnItsWay) {
    constexpr int n = 70;
    if (skipped(n + 1)) {
        GTEST_SKIP() << "emulated, or too few descriptors";
    }
    std::string part = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    part += std::string(freeKiB * 1024 + 4096 - part.size(), 'a');
    const std::string head = bigHead(1040000);
    wire::Proc srv = startFor(n + 1);
    std::vector<crowd::Client> cs = crowd::connectAll(srv.port(), n, Clock::now() + 10s);
    crowd::pump(cs, {part, part.size(), 0}, false, Clock::now() + 10s);
    // The holders: their heads are read to the last byte sent.
    std::set<int> holders;
    for (auto end = Clock::now() + 10s; Clock::now() < end && holders.empty();) {
        std::this_thread::sleep_for(20ms);
        std::map<int, size_t> unread;
        for (const wire::TcpSocket& t : wire::tcpSockets(srv.pid())) {
            if (!t.listening) {
                unread[t.remotePort] = t.unread;
            }
        }
        size_t waiting = 0;
        for (const auto& [port, bytes] : unread) {
            waiting += bytes != 0;
        }
        for (const auto& [port, bytes] : unread) {
            if (unread.size() == n && waiting > 0 && bytes == 0) {
                holders.insert(port);
            }
        }
    }
    ASSERT_FALSE(holders.empty()) << "the pool did not run short";

    std::vector<crowd::Client> big = crowd::connectAll(srv.port(), 1, Clock::now() + 10s);
    crowd::pump(big, {head, head.size(), 0}, true, Clock::now() + 10s, okCame);
    EXPECT_EQ(wire::maskDate(big[0].got), ok);
    int reset = 0;
    for (crowd::Client& c : cs) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&a), &len);
        char b;
        reset += holders.contains(ntohs(a.sin_port)) && ::recv(c.fd, &b, 1, MSG_DONTWAIT) < 0 &&
                 errno == ECONNRESET;
    }
    report("stoppedHeadsReset", reset);
    EXPECT_GT(reset, 0) << "no stopped head gave its reservation up";
    crowd::closeAll(cs);
    crowd::closeAll(big);
    expectStops(srv);
}

}  // namespace
