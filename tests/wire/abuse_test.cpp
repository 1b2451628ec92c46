#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t headLimit = 1048576 + 4096;

const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string healthClose = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string okHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
    "Content-Length: 2\r\n";
const std::string ok = okHead + "\r\nok";
const std::string okClose = okHead + "Connection: close\r\n\r\nok";
const std::string tooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

// Puts a measured figure in the test's XML record and on the console.
void report(const std::string& key, long long value) {
    testing::Test::RecordProperty(key, std::to_string(value));
    std::printf("[  figure  ] %s = %lld\n", key.c_str(), value);
}

long long millis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

wire::Proc startServer() {
    int port = wire::freePort();
    return wire::Proc::start({{"PORT", std::to_string(port)}}, port);
}

// Stops srv with SIGTERM and expects the orderly end: "stopped", status 0.
void expectStops(wire::Proc& srv) {
    srv.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(srv.wait(7s), 0));
    EXPECT_NE(srv.log().find(" stopped\n"), std::string::npos) << srv.log();
}

// Sends data on a fresh connection and reads to the close; Date masked.
std::string exchange(int port, const std::string& data, bool* closed,
                     wire::milliseconds wait = 5s) {
    *closed = false;
    int fd = wire::dial(port, wait);
    if (fd < 0) {
        return "<no connection>";
    }
    // The server stops reading once it has answered a fault, so a failed
    // send is no fault here.
    wire::sendAll(fd, data);
    std::string got = wire::readToClose(fd, wait, closed);
    ::close(fd);
    return wire::maskDate(got);
}

// True when GET /health on a fresh connection gets the exact answer.
bool healthAnswers(int port, wire::milliseconds wait) {
    bool closed = false;
    return exchange(port, healthClose, &closed, wait) == okClose && closed;
}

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
    EXPECT_GE(tried, 10);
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
        EXPECT_EQ(exchange(srv.port(), row.head, &closed), row.reply);
        EXPECT_TRUE(closed);
    }
    long before = wire::statusKiB(srv.pid(), "VmRSS");
    std::vector<std::future<std::string>> floods;
    for (int i = 0; i < 20; ++i) {
        const std::string& head = rows[1 + i % 2].head;
        floods.push_back(std::async(std::launch::async, [&srv, &head] {
            bool closed = false;
            return exchange(srv.port(), head, &closed, 10s);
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
        } else if (msg != "listening on :" + std::to_string(port)) {
            ++*other;
        }
    }
    return pauses;
}

TEST(Abuse, BacksOffWhileOutOfDescriptors) {
    int port = wire::freePort();
    wire::Proc srv = wire::Proc::startWithLimit({{"PORT", std::to_string(port)}}, port, 64);
    ASSERT_TRUE(srv.waitLog("listening on", 5s)) << srv.log();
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

// How a read of one reply ended.
enum class ReadEnd { reply, closed, timeout };

// Takes one reply with a Content-Length body from the front of buf, reading
// from fd as needed until end. closed covers both a close and a reset.
ReadEnd readOne(int fd, std::string& buf, std::string& reply, Clock::time_point end) {
    while (true) {
        size_t headEnd = buf.find("\r\n\r\n");
        size_t cl = buf.find("\r\nContent-Length: ");
        if (headEnd != std::string::npos && cl != std::string::npos && cl < headEnd) {
            size_t want = headEnd + 4 + std::strtoul(buf.c_str() + cl + 18, nullptr, 10);
            if (buf.size() >= want) {
                reply = wire::maskDate(buf.substr(0, want));
                buf.erase(0, want);
                return ReadEnd::reply;
            }
        }
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(std::max<long long>(0, millis(end - Clock::now())));
        if (::poll(&p, 1, left) != 1) {
            return ReadEnd::timeout;
        }
        char chunk[4096];
        ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
        if (k <= 0) {
            return ReadEnd::closed;
        }
        buf.append(chunk, static_cast<size_t>(k));
    }
}

// What one keep-alive client of the load saw.
struct Client {
    bool pipelined = false;  // sends batches and reads them slowly
    std::vector<std::string> replies;
    std::vector<Clock::time_point> asked;  // when the request of each reply was sent
    std::string tail;                      // bytes of a reply cut short
    ReadEnd end = ReadEnd::timeout;
};

// Sends GET /health on one connection, one at a time or in batches of 100,
// until the server closes it or end passes.
void runClient(int port, Client& cl, std::atomic<int>& started, Clock::time_point end) {
    int fd = wire::dial(port);
    if (fd < 0) {
        return;
    }
    const int batch = cl.pipelined ? 100 : 1;
    std::string requests;
    for (int i = 0; i < batch; ++i) {
        requests += health;
    }
    if (cl.pipelined) {
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    std::string buf, reply;
    cl.end = ReadEnd::reply;
    while (cl.end == ReadEnd::reply && Clock::now() < end) {
        auto asked = Clock::now();
        wire::sendAll(fd, requests);  // a failure shows as a close below
        for (int i = 0; i < batch; ++i) {
            if (cl.pipelined) {
                std::this_thread::sleep_for(100us);
            }
            cl.end = readOne(fd, buf, reply, end);
            if (cl.end != ReadEnd::reply) {
                break;
            }
            cl.replies.push_back(reply);
            cl.asked.push_back(asked);
        }
        if (cl.replies.size() == static_cast<size_t>(batch)) {
            started++;
        }
    }
    cl.tail = buf;
    ::close(fd);
}

// True when a connect to port on loopback is refused.
bool refused(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool no =
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return no;
}

// Checks one client's replies: whole, plain until the last, which alone may
// carry "Connection: close", and closing for every request sent once the
// listener was gone. Adds to the counts in n.
void checkClient(const Client& cl, Clock::time_point signalled, Clock::time_point listenerGone,
                 long long n[3]) {
    EXPECT_EQ(cl.end, ReadEnd::closed) << "the connection did not end";
    EXPECT_EQ(cl.tail, "") << "a reply was cut short";
    for (size_t j = 0; j < cl.replies.size(); ++j) {
        bool last = j + 1 == cl.replies.size();
        if (cl.asked[j] >= listenerGone) {
            EXPECT_EQ(cl.replies[j], okClose) << "reply " << j << " after the listener closed";
        } else if (!last || cl.replies[j] != okClose) {
            EXPECT_EQ(cl.replies[j], ok) << "reply " << j;
        }
        n[0]++;
        n[1] += cl.asked[j] >= signalled;
        n[2] += cl.replies[j] == okClose;
    }
}

TEST(Abuse, DrainsKeepAliveLoadOnSigterm) {
    wire::Proc srv = startServer();
    std::vector<Client> clients(120);
    std::atomic<int> started = 0;
    std::vector<std::thread> threads;
    auto end = Clock::now() + 20s;
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].pipelined = i % 10 == 0;
        threads.emplace_back(runClient, srv.port(), std::ref(clients[i]), std::ref(started), end);
    }
    for (int i = 0; i < 500 && started < static_cast<int>(clients.size()); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(started, static_cast<int>(clients.size()));
    std::this_thread::sleep_for(300ms);

    srv.signal(SIGTERM);
    auto signalled = Clock::now();
    auto listenerGone = Clock::time_point::max();
    while (Clock::now() < signalled + 3s && listenerGone == Clock::time_point::max()) {
        if (refused(srv.port())) {
            listenerGone = Clock::now();
        }
    }
    auto status =
        srv.wait(std::chrono::duration_cast<wire::milliseconds>(signalled + 6s - Clock::now()));
    report("exitAfterSignalMs", millis(Clock::now() - signalled));
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_NE(listenerGone, Clock::time_point::max()) << "connects still accepted";
    EXPECT_TRUE(wire::exitedWith(status, 0));
    EXPECT_NE(srv.log().find(" stopped\n"), std::string::npos) << srv.log();
    long long n[3] = {0, 0, 0};
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        checkClient(clients[i], signalled, listenerGone, n);
    }
    report("replies", n[0]);
    report("repliesAskedAfterSignal", n[1]);
    report("repliesWithConnectionClose", n[2]);
}

// Ways a client goes away with a reset in the middle of an exchange.
enum class Fault { midHead, midBody, midReply };

// Opens a connection, leaves it in the state f names, and resets it.
void resetDuring(int port, Fault f) {
    int fd = wire::dial(port);
    ASSERT_GE(fd, 0);
    switch (f) {
    case Fault::midHead:
        wire::sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: abc");
        wire::staysQuiet(fd, 20ms);
        break;
    case Fault::midBody:
        wire::sendAll(fd, "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                              std::string(1000, 'a'));
        wire::staysQuiet(fd, 20ms);
        break;
    case Fault::midReply: {
        // Many pipelined requests, so that replies back up behind a reader
        // that takes only a few bytes.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string batch;
        for (int i = 0; i < 1000; ++i) {
            batch += health;
        }
        for (int i = 0;
             i < 30 && ::send(fd, batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
             ++i) {
        }
        char buf[100];
        EXPECT_FALSE(wire::staysQuiet(fd, 2s));
        EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
        break;
    }
    }
    wire::resetClose(fd);
}

TEST(Abuse, OutlivesClientResets) {
    wire::Proc srv = startServer();
    int keep = wire::dial(srv.port());
    ASSERT_GE(keep, 0);
    const Fault faults[] = {Fault::midHead, Fault::midBody, Fault::midReply};
    int kept = 0;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        resetDuring(srv.port(), faults[i % 3]);
        // The connection beside them goes on as if nothing happened.
        EXPECT_TRUE(wire::sendAll(keep, health));
        std::string got = wire::maskDate(wire::readReply(keep, 3s));
        EXPECT_EQ(got, ok);
        kept += got == ok;
    }
    report("keptAliveAnswers", kept);
    EXPECT_TRUE(healthAnswers(srv.port(), 3s));
    EXPECT_FALSE(srv.wait(0ms).has_value()) << "the server has ended";
    ::close(keep);
    expectStops(srv);
    EXPECT_EQ(wire::messages(srv.log()),
              "listening on :" + std::to_string(srv.port()) + "\nstopped\n");
}

}  // namespace
