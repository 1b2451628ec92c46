// The heavy flood: thousands of connections each try to send a head of about
// 1 MiB that never ends. Pick it alone with --gtest_filter='Flood.*'.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/abuse.h"
#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace abuse;

constexpr int floodConns = 2000;
constexpr size_t floodHeadBytes = 1 << 20;
constexpr long peakLimitKiB = 160 * 1024;
constexpr long afterSlackKiB = 8 * 1024;

// One flooding connection and how far its head has got.
struct Sender {
    int fd = -1;
    size_t sent = 0;
};

// Sends the unfinished head on every connection, as fast as each will take
// it, until each has sent floodHeadBytes or end passes. Returns the bytes sent.
size_t pushHeads(std::vector<Sender>& conns, Clock::time_point end) {
    const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    std::string chunk = start + std::string(64 * 1024 - start.size(), 'a');
    std::vector<pollfd> fds;
    std::vector<Sender*> who;
    size_t total = 0;
    while (Clock::now() < end) {
        fds.clear();
        who.clear();
        for (Sender& s : conns) {
            if (s.fd >= 0 && s.sent < floodHeadBytes) {
                fds.push_back({s.fd, POLLOUT, 0});
                who.push_back(&s);
            }
        }
        if (fds.empty() || ::poll(fds.data(), fds.size(), 20) < 0) {
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            Sender& s = *who[i];
            if ((fds[i].revents & (POLLERR | POLLHUP)) != 0) {
                ::close(s.fd);
                s.fd = -1;
                continue;
            }
            // Past the request line and Host the head goes on with filler only.
            size_t filler = chunk.size() - start.size();
            size_t at =
                s.sent < start.size() ? s.sent : start.size() + (s.sent - start.size()) % filler;
            size_t n = std::min(chunk.size() - at, floodHeadBytes - s.sent);
            ssize_t k = (fds[i].revents & POLLOUT) == 0
                            ? 0
                            : ::send(s.fd, chunk.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k > 0) {
                s.sent += static_cast<size_t>(k);
                total += static_cast<size_t>(k);
            }
        }
    }
    return total;
}

// What the prober saw: the worst time to an answer on a fresh connection and
// on a kept-alive one, and the probes that failed.
struct Probes {
    long long worstFreshMs = 0;
    long long worstKeptMs = 0;
    int rounds = 0;
    int failed = 0;
};

// Every 50 ms until stop: GET /health on a fresh connection and on the
// kept-alive connection kept.
Probes probe(int port, int kept, const std::atomic<bool>& stop) {
    Probes p;
    for (int i = 0; i < 1000 && !stop; ++i) {
        auto t0 = Clock::now();
        bool fresh = healthAnswers(port, 2s);
        auto t1 = Clock::now();
        bool keptOk =
            wire::sendAll(kept, health) && wire::maskDate(wire::readReply(kept, 2s)) == ok;
        auto t2 = Clock::now();
        p.worstFreshMs = std::max(p.worstFreshMs, millis(t1 - t0));
        p.worstKeptMs = std::max(p.worstKeptMs, millis(t2 - t1));
        p.failed += !fresh + !keptOk;
        p.rounds++;
        std::this_thread::sleep_for(50ms);
    }
    return p;
}

// The server's memory over a flood, in KiB.
struct Memory {
    long baseline = 0;  // VmRSS before
    long peak = 0;      // VmHWM
    long after = 0;     // VmRSS 2 s after the flood's connections closed
};

// Floods srv from floodConns connections for 4 s, within the head clock of
// the first, closes them all and waits 2 s. Returns the connections still
// open at the close and how much the flood offered.
std::pair<int, size_t> flood(const wire::Proc& srv, Memory& mem) {
    std::vector<Sender> conns(floodConns);
    auto begun = Clock::now();
    for (Sender& s : conns) {
        s.fd = wire::startConnect(srv.port());
    }
    size_t offered = pushHeads(conns, begun + 4s);
    // VmHWM lags behind while pages are still being touched: take both.
    mem.peak = wire::statusKiB(srv.pid(), "VmHWM");
    int open = 0;
    for (Sender& s : conns) {
        open += s.fd >= 0;
        if (s.fd >= 0) {
            ::close(s.fd);
        }
    }
    std::this_thread::sleep_for(2s);
    mem.after = wire::statusKiB(srv.pid(), "VmRSS");
    mem.peak = std::max(mem.peak, wire::statusKiB(srv.pid(), "VmHWM"));
    return {open, offered};
}

TEST(Flood, UnfinishedHeadsKeepMemoryBoundedAndProbesAnswered) {
    if (wire::emulated()) {
        GTEST_SKIP() << "the flood measures time and memory of a native server";
    }
    if (wire::raiseFileLimit(floodConns + 256) < floodConns + 256) {
        GTEST_SKIP() << "the descriptor limit is too low for " << floodConns << " clients";
    }
    wire::Proc srv = wire::Proc::startAnyPort({}, floodConns + 256);
    int port = srv.port();
    int kept = wire::dial(port);
    ASSERT_GE(kept, 0) << srv.log();
    ASSERT_TRUE(wire::sendAll(kept, health));
    ASSERT_EQ(wire::maskDate(wire::readReply(kept, 2s)), ok);
    Memory mem;
    mem.baseline = wire::statusKiB(srv.pid(), "VmRSS");

    std::atomic<bool> stop = false;
    auto prober = std::async(std::launch::async, probe, port, kept, std::cref(stop));
    auto [open, offered] = flood(srv, mem);
    stop = true;
    Probes p = prober.get();
    ::close(kept);

    report("floodOfferedMiB", static_cast<long long>(offered >> 20));
    report("vmRssBaselineKiB", mem.baseline);
    report("vmHwmKiB", mem.peak);
    report("vmRss2sAfterCloseKiB", mem.after);
    report("probeRounds", p.rounds);
    report("worstFreshProbeMs", p.worstFreshMs);
    report("worstKeptProbeMs", p.worstKeptMs);
    EXPECT_EQ(open, floodConns) << "flood connections that failed before the close";
    EXPECT_GE(p.rounds, 1);
    // A probe fails when it is not answered within its 2 s. How many fit in
    // the flood's window and how fast each is answered are figures here; the
    // time is judged against 250 ms by scripts/check-box, where nothing else
    // loads the machine.
    EXPECT_EQ(p.failed, 0);
    // A sanitizer's allocator keeps freed memory in quarantine, so the bounds
    // only mean something for the product build.
    if (!wire::sanitized(srv.pid())) {
        EXPECT_LE(mem.peak, peakLimitKiB);
        EXPECT_LE(mem.after, mem.baseline + afterSlackKiB);
    }
    expectStops(srv);
}

}  // namespace
