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
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/abuse.h"
#include "tests/wire/harness.h"

// The abuse suite, continued: load while the server stops, and clients that
// go away with a reset.
namespace {

using namespace std::chrono_literals;
using namespace abuse;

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
    sockaddr_in a = wire::loopback(port);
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
    EXPECT_EQ(wire::messages(srv.log()), "listening on :0\nstopped\n");
}

}  // namespace
