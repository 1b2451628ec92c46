/*
 * Runs the server as a child process under different PORT and TZ settings and checks its sockets,
 * replies, log and exit status. The serving tests poll the process's own listening sockets, then
 * make real connections and compare whole replies, and a SIGTERM must lead to exit status 0. A
 * port can be lost to another process between a probe and the server's bind, so tests that need a
 * certain port turn that outcome into a skip or a retry.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

// Compared with the whole reply, so header order counts too; wire::maskDate puts <date> where the
// changing value stood.
const std::string healthOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
    "Content-Length: 2\r\n\r\nok";

// The listening TCP sockets pid holds.
std::vector<wire::TcpSocket> listeners(pid_t pid) {
    std::vector<wire::TcpSocket> out;
    for (const wire::TcpSocket& s : wire::tcpSockets(pid)) {
        if (s.listening) {
            out.push_back(s);
        }
    }
    return out;
}

// Waits until srv listens. Returns its listeners, or none when it ended (its
// status then in *status) or the time ran out.
std::vector<wire::TcpSocket> waitListening(wire::Proc& srv, std::optional<int>* status) {
    auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        if (std::vector<wire::TcpSocket> ls = listeners(srv.pid()); !ls.empty()) {
            return ls;
        }
        // The wait doubles as the pause between polls, 20ms a round, and notices an early exit.
        // After a timeout *status is still empty, which tells the two failures apart.
        if ((*status = srv.wait(20ms))) {
            break;
        }
    }
    return {};
}

// A socket listening on 0.0.0.0:port (0: any), or -1 if that cannot be bound.
int listenAny(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the bind succeed while old connections on the port linger in TIME_WAIT; a
    // live listener still makes it fail.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds and lets go at once, so the answer holds for that moment alone. Any bind error counts as
// not free, including missing privilege.
bool portFree(int port) {
    int fd = listenAny(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Recovers the port the kernel picked when listenAny was given 0.
int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// True when this host can use IPv6 loopback.
bool hasIpv6() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Port 0 cannot collide with one in use, so a failed bind points at IPv6 itself.
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// Connects to [::1]:port; -1 on failure. Loopback connects finish at once.
int dialV6(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes over fd and closes it after the exchange. A failed dial arrives as -1 and stops at the
// assertion, which returns from this helper but not from its caller.
void expectHealth(int fd) {
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(wire::sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(wire::maskDate(wire::readReply(fd, 5s)), healthOk);
    ::close(fd);
}

// Starts the server with env and checks the start line for portText, a
// listener on every local address at wantPort (any port when 0) that answers
// over IPv4 and IPv6, and an orderly stop. Sets *taken instead when the bind
// failed because another process holds the port.
void expectServes(const Env& env, const std::string& portText, int wantPort, bool* taken) {
    wire::Proc srv = wire::Proc::start(env, 0);
    std::optional<int> status;
    std::vector<wire::TcpSocket> ls = waitListening(srv, &status);
    *taken = ls.empty() && wire::exitedWith(status, 1) &&
             srv.log().find("bind: address already in use") != std::string::npos;
    // Exit status 1 together with the bind message is the one failure excused. A timeout or
    // another error leaves *taken false and fails the next assertion.
    if (*taken) {
        return;
    }
    ASSERT_FALSE(ls.empty()) << srv.log();
    int port = ls[0].localPort;
    bool v6 = false;
    for (const wire::TcpSocket& l : ls) {
        // An address written with nothing but zeros is the wildcard; no length is assumed, so the
        // check fits both families.
        EXPECT_EQ(l.localAddr.find_first_not_of('0'), std::string::npos)
            << "bound to " << l.localAddr;
        EXPECT_EQ(l.localPort, port);
        v6 = v6 || l.v6;
    }
    EXPECT_NE(port, 0);
    if (wantPort != 0) {
        EXPECT_EQ(port, wantPort);
    }
    expectHealth(wire::dial(port));
    if (hasIpv6()) {
        EXPECT_TRUE(v6);
        expectHealth(dialV6(port));
    }
    // The log is compared after the exit, because its last line belongs to the stop.
    srv.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(srv.wait(5s), 0)) << srv.log();
    // The start line repeats the configured text, not the bound port: PORT=0 gives "listening on
    // :0" whatever the kernel picks.
    EXPECT_EQ(wire::messages(srv.log()), "listening on :" + portText + "\nstopped\n");
}

TEST(Startup, DefaultsToPort8080) {
    const Env cases[] = {{}, {{"PORT", ""}}};
    for (const Env& env : cases) {
        SCOPED_TRACE(env.empty() ? "unset" : "empty");
        // A skip leaves the whole test, so a busy port in the first case drops the second as well.
        if (!portFree(8080)) {
            GTEST_SKIP() << "port 8080 is in use on this host";
        }
        bool taken = false;
        expectServes(env, "8080", 8080, &taken);
        if (taken) {
            GTEST_SKIP() << "port 8080 was taken by another process";
        }
    }
}

TEST(Startup, ServesOnConfiguredPort) {
    struct Case {
        std::string name, portText;
        int want;
    };

    // A want of -1 means a fresh free port on each try. With 0 the kernel chooses, and
    // expectServes leaves out its comparison with wantPort.
    const Case cases[] = {
        {"freePort", "", -1},
        {"systemChosen", "0", 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A port chosen here may be taken by another process before the
        // server binds it; then another is tried.
        bool taken = true;
        // taken starts true so that the first round runs. A round that fails for another reason
        // leaves it false, so real failures are not retried.
        for (int tries = 0; taken && tries < 5; ++tries) {
            int want = tc.want < 0 ? wire::freePort() : tc.want;
            std::string text = tc.want < 0 ? std::to_string(want) : tc.portText;
            expectServes({{"PORT", text}}, text, want, &taken);
        }
        EXPECT_FALSE(taken);
    }
}

TEST(Startup, ServiceNameResolvesToItsPort) {
    // Must come before portFree, which would report a lack of privilege as a port in use.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "binding port 80 needs root";
    }
    if (!portFree(80)) {
        GTEST_SKIP() << "port 80 is in use on this host";
    }
    wire::Proc srv = wire::Proc::start({{"PORT", "http"}}, 0);
    std::optional<int> status;
    std::vector<wire::TcpSocket> ls = waitListening(srv, &status);
    if (ls.empty() && srv.log().find("address already in use") != std::string::npos) {
        GTEST_SKIP() << "port 80 was taken by another process";
    }
    ASSERT_FALSE(ls.empty()) << srv.log();
    EXPECT_EQ(ls[0].localPort, 80);
    expectHealth(wire::dial(80));

    // While this one holds port 80, a second server names it in its failure.
    wire::Proc second = wire::Proc::start({{"PORT", "http"}}, 0);
    EXPECT_TRUE(wire::exitedWith(second.wait(5s), 1)) << second.log();
    // The start line keeps the name as configured, while the bind error shows the number it
    // resolved to.
    EXPECT_EQ(wire::messages(second.log()),
              "listening on :http\nlisten tcp :80: bind: address already in use\n");

    srv.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(srv.wait(5s), 0)) << srv.log();
    EXPECT_EQ(wire::messages(srv.log()), "listening on :http\nstopped\n");
}

TEST(Startup, ListenFailureIsFatal) {
    struct Case {
        std::string name, portText, fatal;
    };

    // held and first stay open through the loop, so the last two cases meet a port in use: one
    // held by a plain IPv4 socket, one by another server.
    int held = listenAny(0);
    ASSERT_GE(held, 0);
    std::string heldPort = std::to_string(boundPort(held));
    wire::Proc first = wire::Proc::startAnyPort();
    ASSERT_NE(first.port(), 0) << first.log();
    std::string other = std::to_string(first.port());

    const Case cases[] = {
        {"unknownService", "abc", "listen tcp: lookup tcp/abc: unknown port"},
        {"portTooLarge", "99999", "listen tcp: address 99999: invalid port"},
        {"hostAndPort", "127.0.0.1:9000",
         "listen tcp: address :127.0.0.1:9000: too many colons in address"},
        {"heldBySocket", heldPort, "listen tcp :" + heldPort + ": bind: address already in use"},
        {"heldByServer", other, "listen tcp :" + other + ": bind: address already in use"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        wire::Proc srv = wire::Proc::start({{"PORT", tc.portText}}, 0);
        EXPECT_TRUE(wire::exitedWith(srv.wait(5s), 1)) << srv.log();
        // The start line is expected even here, where the server never gets to listen.
        EXPECT_EQ(wire::messages(srv.log()),
                  "listening on :" + tc.portText + "\n" + tc.fatal + "\n");
    }
    ::close(held);
    first.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(first.wait(5s), 0)) << first.log();
}

// Reads the "YYYY/MM/DD HH:MM:SS" prefix of line as seconds since the epoch,
// taking the fields as UTC; -1 if it has none.
time_t prefixTime(const std::string& line) {
    tm t{};
    // sscanf returns the number of fields converted, so anything but 6 means an incomplete prefix.
    if (std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec) != 6) {
        return -1;
    }
    // tm counts years from 1900 and months from 0: 2024/03 becomes 124 and 2. timegm applies no
    // zone, which leaves the offset to the caller.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return ::timegm(&t);
}

TEST(Startup, LogLinesCarryLocalTime) {
    struct Case {
        std::string name;
        Env env;
        long offset;  // seconds east of UTC
    };

    time_t now = std::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    // POSIX TZ strings count westward as positive, so XST-5:45 lies east of UTC: 18000 + 2700 =
    // 20700 seconds.
    const Case cases[] = {
        {"hostZone", {}, local.tm_gmtoff},
        {"fixedZone", {{"TZ", "XST-5:45"}}, 5 * 3600 + 45 * 60},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        time_t before = std::time(nullptr);
        wire::Proc srv = wire::Proc::startAnyPort(tc.env);
        srv.signal(SIGTERM);
        EXPECT_TRUE(wire::exitedWith(srv.wait(5s), 0)) << srv.log();
        time_t after = std::time(nullptr);
        std::string log = srv.log();
        ASSERT_TRUE(wire::messages(log)) << log;
        std::istringstream lines(log);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            // In the fixed zone a stamp of 12:00:00 is first read as 12:00 UTC; taking off 20700
            // gives the true 06:15 UTC. A line without a prefix yields -1 and misses the lower
            // bound.
            time_t at = prefixTime(line) - tc.offset;
            // Loose bounds: this checks the clock and the zone, not speed.
            EXPECT_GE(at, before - 5) << line;
            EXPECT_LE(at, after + 5) << line;
            ++count;
        }
        // One line for the start and one for the stop. Without the count, an empty log would pass
        // unchecked.
        EXPECT_EQ(count, 2) << log;
    }
}

}  // namespace
