#include "tests/wire/abuse.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace abuse;

constexpr size_t headLimit = 1048576 + 4096;

const std::string tooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

// A connection that waits for its head clock, and when the server closed it.
struct Slow {
    int fd = -1;
    bool halfHead = false;
    bool connected = false;
    Clock::time_point opened, ended;
    size_t bytes = 0;  // what the server sent: there should be nothing
};

// Reads every open connection until each has been closed or end passes.
void awaitCloses(std::vector<Slow>& conns, Clock::time_point end) {
    std::vector<pollfd> fds;
    std::vector<Slow*> who;
    while (Clock::now() < end) {
        fds.clear();
        who.clear();
        for (Slow& c : conns) {
            if (c.fd >= 0) {
                fds.push_back({c.fd, POLLIN, 0});
                who.push_back(&c);
            }
        }
        if (fds.empty() || ::poll(fds.data(), fds.size(), 20) < 0) {
            return;
        }
        auto now = Clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            char buf[512];
            ssize_t k = fds[i].revents == 0 ? -1 : ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (k > 0) {
                who[i]->bytes += static_cast<size_t>(k);
            } else if (fds[i].revents != 0) {
                who[i]->ended = now;
                ::close(who[i]->fd);
                who[i]->fd = -1;
            }
        }
    }
}

// The shortest and longest time from connect to close, in milliseconds, of
// the connections with halfHead as given; also counts those outside 5..6.5 s.
void slowFigures(const std::vector<Slow>& conns, bool halfHead, const std::string& name) {
    long long lo = 1 << 30, hi = 0;
    int open = 0, outside = 0, answered = 0;
    for (const Slow& c : conns) {
        if (c.halfHead != halfHead || !c.connected) {
            continue;
        }
        if (c.fd >= 0) {
            open++;
            continue;
        }
        long long ms = millis(c.ended - c.opened);
        lo = std::min(lo, ms);
        hi = std::max(hi, ms);
        outside += ms < 5000 || ms > 6500;
        answered += c.bytes > 0;
    }
    report(name + "MinMs", lo);
    report(name + "MaxMs", hi);
    EXPECT_EQ(open, 0) << name << " connections still open";
    EXPECT_EQ(outside, 0) << name << " connections closed outside 5..6.5 s";
    EXPECT_EQ(answered, 0) << name << " connections got bytes";
}

TEST(Abuse, ClosesSlowClientsOnTheirHeadClock) {
    constexpr int perKind = 1000;
    if (wire::raiseFileLimit(2 * perKind + 256) < 2 * perKind + 256) {
        GTEST_SKIP() << "the descriptor limit is too low for " << 2 * perKind << " clients";
    }
    wire::Proc srv = startServer();
    // Four openers side by side, so that connections arrive in bursts.
    std::vector<Slow> conns(2 * perKind);
    auto open = [&conns, port = srv.port()](size_t first) {
        for (size_t i = first; i < conns.size(); i += 4) {
            Slow& c = conns[i];
            c.halfHead = i % 2 == 1;
            // Taken before the connect, so no delay on this side can
            // shorten the time from the server's accept to its close.
            c.opened = Clock::now();
            c.fd = wire::dial(port);
            c.connected = c.fd >= 0;
            if (c.connected && c.halfHead) {
                wire::sendAll(c.fd, "GET /health HTTP/1.1\r\nHost: x\r\n");
            }
        }
    };
    std::vector<std::thread> openers;
    for (size_t first = 0; first < 4; ++first) {
        openers.emplace_back(open, first);
    }
    for (std::thread& t : openers) {
        t.join();
    }
    EXPECT_EQ(std::count_if(conns.begin(), conns.end(), [](const Slow& c) { return !c.connected; }),
              0)
        << "connections that failed";
    // New clients are served while the slow ones wait.
    std::atomic<bool> waiting = true;
    auto probes = std::async(std::launch::async, [&] {
        std::pair<int, int> tally{0, 0};
        for (int i = 0; i < 40 && waiting; ++i) {
            tally.first++;
            tally.second += healthAnswers(srv.port(), 2s);
            std::this_thread::sleep_for(200ms);
        }
        return tally;
    });
    awaitCloses(conns, Clock::now() + 8s);
    waiting = false;
    auto [tried, answered] = probes.get();
    for (Slow& c : conns) {
        if (c.fd >= 0) {
            ::close(c.fd);
        }
    }
    slowFigures(conns, false, "silent");
    slowFigures(conns, true, "halfHead");
    report("healthProbes", tried);
    report("healthProbesAnswered", answered);
    EXPECT_GE(tried, 1);
    EXPECT_EQ(answered, tried);
    expectStops(srv);
}

// A head of exactly size bytes for GET /health, made of many small fields.
std::string manyFields(size_t size) {
    std::string h = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; h.size() + 64 < size; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "X-%07d: v\r\n", i);
        h += line;
    }
    h += "X-Last: ";
    return h + std::string(size - h.size() - 4, 'v') + "\r\n\r\n";
}

// A head of exactly size bytes for GET /health, with one huge field value.
std::string oneValue(size_t size) {
    std::string h = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: ";
    return h + std::string(size - h.size() - 4, 'v') + "\r\n\r\n";
}

TEST(Abuse, AnswersOrRefusesHeaderFloods) {
    wire::Proc srv = startServer();

    struct Row {
        std::string name, head, reply;
    };

    const Row rows[] = {
        {"manyFieldsUnder", manyFields(headLimit - 1), okClose},
        {"manyFieldsOver", manyFields(headLimit + 1), tooLarge},
        {"oneValueOver", oneValue(headLimit + 1), tooLarge},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool closed = false;
        EXPECT_EQ(wire::maskDate(wire::exchange(srv.port(), row.head, 5s, &closed)), row.reply);
        EXPECT_TRUE(closed);
    }
    long before = wire::statusKiB(srv.pid(), "VmRSS");
    std::vector<std::future<std::string>> floods;
    for (int i = 0; i < 20; ++i) {
        const std::string& head = rows[1 + i % 2].head;
        floods.push_back(std::async(std::launch::async, [&srv, &head] {
            bool closed = false;
            return wire::maskDate(wire::exchange(srv.port(), head, 10s, &closed));
        }));
    }
    int refused = 0;
    for (auto& f : floods) {
        refused += f.get() == tooLarge;
    }
    long after = wire::statusKiB(srv.pid(), "VmRSS");
    report("vmRssBeforeKiB", before);
    report("vmRssAfterFloodKiB", after);
    report("vmHwmKiB", wire::statusKiB(srv.pid(), "VmHWM"));
    EXPECT_EQ(refused, 20);
    EXPECT_GT(after, 0);
    // A sanitizer's allocator keeps freed memory in quarantine, so the bound
    // only means something for the product build.
    if (!wire::sanitized(srv.pid())) {
        EXPECT_LT(after, 64 * 1024);
    }
    EXPECT_TRUE(healthAnswers(srv.port(), 3s));
    expectStops(srv);
}

// The pauses of the accept-error lines in log, in order; other counts the
// lines that are neither those nor the start line.
std::vector<std::string> acceptPauses(const std::string& log, int port, int* other) {
    const std::regex line(
        "http: Accept error: accept tcp (\\[::\\]|0\\.0\\.0\\.0):" + std::to_string(port) +
        ": accept4: too many open files; retrying in (\\d+ms|1s)");
    std::vector<std::string> pauses;
    *other = 0;
    std::string text = wire::messages(log).value_or("<malformed log>\n");
    for (size_t pos = 0, eol; (eol = text.find('\n', pos)) != std::string::npos; pos = eol + 1) {
        std::string msg = text.substr(pos, eol - pos);
        std::smatch m;
        if (std::regex_match(msg, m, line)) {
            pauses.push_back(m[2].str());
        } else if (msg != "listening on :0") {
            ++*other;
        }
    }
    return pauses;
}

TEST(Abuse, BacksOffWhileOutOfDescriptors) {
    wire::Proc srv = wire::Proc::startAnyPort({}, 256);
    int port = srv.port();
    ASSERT_TRUE(srv.waitLog("listening on", 5s)) << srv.log();
    ASSERT_TRUE(wire::lowerFileLimit(srv.pid(), 64));
    // Each flood connection asks once and is kept alive, holding its descriptor.
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i) {
        int fd = wire::dial(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0 && wire::sendAll(fd, health)) {
            flood.push_back(fd);
        }
    }
    // 5 + 10 + ... + 640 ms of pauses come before the first pause of 1 s.
    EXPECT_TRUE(srv.waitLog("; retrying in 1s\n", 5s)) << srv.log();
    int answered = 0;
    for (int fd : flood) {
        answered += !wire::staysQuiet(fd, 0ms);
    }
    report("floodAnswered", answered);
    int other = 0;
    std::vector<std::string> pauses = acceptPauses(srv.log(), port, &other);
    report("acceptErrorLines", static_cast<long long>(pauses.size()));
    // The pause doubles after each failure, capped at 1 s; an accept that
    // succeeds in between (a descriptor came free) starts it at 5 ms again.
    EXPECT_EQ(pauses.empty() ? "<none>" : pauses.front(), "5ms");
    const std::vector<std::string> steps = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                            "160ms", "320ms", "640ms", "1s",   "1s"};
    int restarts = 0;
    for (size_t i = 1; i < pauses.size(); ++i) {
        auto prev = std::find(steps.begin(), steps.end() - 1, pauses[i - 1]);
        restarts += pauses[i] == "5ms";
        EXPECT_TRUE(pauses[i] == "5ms" || (prev != steps.end() - 1 && pauses[i] == *(prev + 1)))
            << pauses[i - 1] << " then " << pauses[i];
    }
    report("backoffRestarts", restarts);
    EXPECT_EQ(other, 0) << srv.log();
    EXPECT_FALSE(srv.wait(0ms).has_value()) << "the server has ended";

    for (int fd : flood) {
        ::close(fd);
    }
    auto freed = Clock::now();
    bool back = false;
    for (int i = 0; i < 3 && !back; ++i) {
        back = healthAnswers(port, 3s);
    }
    report("recoveryMs", millis(Clock::now() - freed));
    EXPECT_TRUE(back);
    expectStops(srv);
}

}  // namespace
