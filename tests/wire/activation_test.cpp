// A server started as a service manager starts it: with its listener passed
// (LISTEN_FDS), told where to report (NOTIFY_SOCKET) and watched
// (WATCHDOG_USEC).
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

const std::string get = "GET /health HTTP/1.0\r\n\r\n";

bool answersOk(const std::string& reply) {
    return reply.starts_with("HTTP/1.0 200 OK\r\n") && reply.ends_with("\r\n\r\nok");
}

// A TCP socket on 127.0.0.1 at a port the system chooses, listening when
// listen is true, as a service manager would hold it; its port in *port.
int loopbackSocket(bool listen, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = wire::loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listen && ::listen(fd, 128) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The ports pid listens on.
std::vector<int> listeningPorts(pid_t pid) {
    std::vector<int> out;
    for (const wire::TcpSocket& s : wire::tcpSockets(pid)) {
        if (s.listening) {
            out.push_back(s.localPort);
        }
    }
    return out;
}

// Starts the server on the passed socket fd and waits for its start line.
wire::Proc startPassed(int fd, int port, const Env& env = {}) {
    wire::Proc srv =
        wire::Proc::startWithLimit(env, 0, 0, 10s, {.stderrFd = -1, .limits = {}, .passedFd = fd});
    EXPECT_TRUE(srv.waitLog("listening on :" + std::to_string(port) + "\n", 10s)) << srv.log();
    return srv;
}

// The listener outlives the server, as the service manager's copy does: the
// server answers on it, makes no listener of its own, and names its port.
TEST(Activation, ServesOnThePassedSocketAndBindsNothing) {
    int port = 0;
    int ln = loopbackSocket(true, &port);
    ASSERT_GE(ln, 0);
    wire::Proc srv = startPassed(ln, port, {{"PORT", std::to_string(port)}});
    EXPECT_TRUE(answersOk(wire::exchange(port, get, 5s)));
    EXPECT_EQ(listeningPorts(srv.pid()), std::vector<int>{port});
    srv.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(srv.wait(10s), 0)) << srv.log();
    EXPECT_EQ(wire::messages(srv.log()), "listening on :" + std::to_string(port) + "\nstopped\n");
    ::close(ln);
}

// However the server ends, a client that connects before the next one starts
// waits in the listener's queue and is answered by it: no connection is
// refused through a restart, an upgrade or a crash.
TEST(Activation, ClientsBetweenTwoServersAreAnsweredByTheSecond) {
    struct Case {
        std::string_view name;
        int sig;
    };

    const Case cases[] = {
        {"stopped", SIGTERM},
        {"killed", SIGKILL},
        {"hungUp", SIGHUP},
    };
    int port = 0;
    int ln = loopbackSocket(true, &port);
    ASSERT_GE(ln, 0);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        wire::Proc first = startPassed(ln, port);
        ASSERT_TRUE(answersOk(wire::exchange(port, get, 5s)));
        first.signal(tc.sig);
        ASSERT_TRUE(first.wait(10s).has_value()) << first.log();
        int c = wire::dial(port, 3s);
        ASSERT_GE(c, 0) << "refused while no server ran";
        ASSERT_TRUE(wire::sendAll(c, get));
        wire::Proc second = startPassed(ln, port);
        EXPECT_TRUE(answersOk(wire::readToClose(c, 10s)));
        ::close(c);
        second.signal(SIGTERM);
        EXPECT_TRUE(wire::exitedWith(second.wait(10s), 0)) << second.log();
    }
    ::close(ln);
}

// What the server cannot serve on ends it with a line that says why, before
// it would serve on something else.
TEST(Activation, RefusesWhatItCannotServeOn) {
    struct Case {
        std::string_view name;
        bool listening;
        Env env;
        std::string err;  // "{port}" stands for the passed socket's port
    };

    const Case cases[] = {
        {"twoSockets",
         true,
         {{"LISTEN_FDS", "2"}},
         "socket activation: 2 sockets passed; the server listens on one"},
        {"countNotANumber",
         true,
         {{"LISTEN_FDS", "one"}},
         "socket activation: LISTEN_FDS \"one\" is no count"},
        {"notListening", false, {}, "socket activation: descriptor 3 is no listening TCP socket"},
        {"portOfAnother",
         true,
         {{"PORT", "1"}},
         "socket activation: PORT is \"1\", but the socket passed listens on port {port}"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        int port = 0;
        int fd = loopbackSocket(tc.listening, &port);
        ASSERT_GE(fd, 0);
        wire::Proc srv = wire::Proc::startWithLimit(tc.env, 0, 0, 10s,
                                                    {.stderrFd = -1, .limits = {}, .passedFd = fd});
        EXPECT_TRUE(wire::exitedWith(srv.wait(10s), 1)) << srv.log();
        std::string err = tc.err;
        if (size_t at = err.find("{port}"); at != std::string::npos) {
            err.replace(at, 6, std::to_string(port));
        }
        EXPECT_EQ(wire::messages(srv.log()), err + "\n");
        ::close(fd);
    }
}

// Variables left for another process, which started this one, pass nothing:
// the server binds as it does without them.
TEST(Activation, SocketsPassedToAnotherProcessAreNotTaken) {
    int passed = 0;
    int ln = loopbackSocket(true, &passed);
    ASSERT_GE(ln, 0);
    wire::Proc srv = wire::Proc::startWithLimit({{"PORT", "0"}, {"LISTEN_PID", "1"}}, 0, 0, 10s,
                                                {.stderrFd = -1, .limits = {}, .passedFd = ln});
    ASSERT_TRUE(srv.waitLog("listening on :0\n", 10s)) << srv.log();
    int own = 0;
    for (auto end = Clock::now() + 10s; own == 0 && Clock::now() < end;) {
        for (int p : listeningPorts(srv.pid())) {
            own = p != passed ? p : own;
        }
    }
    ASSERT_NE(own, 0) << "no listener of its own";
    EXPECT_TRUE(answersOk(wire::exchange(own, get, 5s)));
    srv.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(srv.wait(10s), 0)) << srv.log();
    ::close(ln);
}

// A datagram socket bound where NOTIFY_SOCKET names it, as the service
// manager's is, in a folder of the test's own.
class Manager {
public:
    Manager() {
        dir_ = testing::TempDir() + "manager-" + std::to_string(::getpid()) + "-" +
               std::to_string(++made_);
        ::mkdir(dir_.c_str(), 0700);
        path_ = dir_ + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path_.copy(a.sun_path, sizeof a.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    ~Manager() {
        ::close(fd_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    bool bound() const { return bound_; }

    const std::string& path() const { return path_; }

    // The next datagram within wait; "" when none came.
    std::string next(std::chrono::milliseconds wait = 10s) {
        pollfd p{fd_, POLLIN, 0};
        char buf[256];
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
            return "";
        }
        ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
        return k > 0 ? std::string(buf, static_cast<size_t>(k)) : "";
    }

    // The next datagram other than skip within wait; "" when none came.
    std::string nextBut(std::string_view skip, std::chrono::milliseconds wait = 10s) {
        for (auto end = Clock::now() + wait; Clock::now() < end;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            std::string m = next(left);
            if (m != skip) {
                return m;
            }
        }
        return "";
    }

private:
    static inline int made_ = 0;
    std::string dir_, path_;
    int fd_ = -1;
    bool bound_ = false;
};

// The voluntary context switches of every thread of pid: how often it slept.
long sleeps(pid_t pid) {
    long n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
        if (e->d_name[0] != '.') {
            n += wire::statusKiB(static_cast<pid_t>(std::stoi(e->d_name)),
                                 "voluntary_ctxt_switches");
        }
    }
    if (d != nullptr) {
        ::closedir(d);
    }
    return n;
}

// Under a service manager: READY=1 once it serves, WATCHDOG=1 from the
// loop's turn while it idles, STOPPING=1 when the drain starts, and the
// sandbox closed on both threads with the notify socket open.
TEST(Notify, TellsReadyFeedsTheWatchdogAndTellsStopping) {
    Manager m;
    ASSERT_TRUE(m.bound());
    int port = 0;
    int ln = loopbackSocket(true, &port);
    ASSERT_GE(ln, 0);
    wire::Proc srv =
        startPassed(ln, port, {{"NOTIFY_SOCKET", m.path()}, {"WATCHDOG_USEC", "200000"}});
    ASSERT_EQ(m.next(), "READY=1");
    EXPECT_TRUE(answersOk(wire::exchange(port, get, 5s)));
    // Idle, it is fed every 100 ms or so; three in a row show it goes on.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.next(), "WATCHDOG=1");
    }
    if (!wire::emulated() && !wire::sanitized(srv.pid())) {
        EXPECT_EQ(wire::statusKiB(srv.pid(), "Seccomp"), 2) << "the sandbox is closed";
    }
    srv.signal(SIGTERM);
    EXPECT_EQ(m.nextBut("WATCHDOG=1"), "STOPPING=1");
    EXPECT_TRUE(wire::exitedWith(srv.wait(10s), 0)) << srv.log();
    EXPECT_EQ(wire::messages(srv.log()), "listening on :" + std::to_string(port) + "\nstopped\n");
    ::close(ln);
}

// Without a watchdog for it, an idle server sleeps until something arrives:
// no datagram, no wake-up.
TEST(Notify, WithoutAWatchdogAnIdleServerNeverWakes) {
    struct Case {
        std::string_view name;
        Env env;
    };

    const Case cases[] = {
        {"none", {}},
        {"forAnotherProcess", {{"WATCHDOG_USEC", "100000"}, {"WATCHDOG_PID", "1"}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Manager m;
        ASSERT_TRUE(m.bound());
        Env env = tc.env;
        env["NOTIFY_SOCKET"] = m.path();
        env["PORT"] = "0";
        wire::Proc srv = wire::Proc::startWithLimit(env, 0, 0, 10s);
        ASSERT_EQ(m.next(), "READY=1");
        ASSERT_TRUE(srv.waitLog("listening on :0\n", 10s));
        bool counted = !wire::emulated() && !wire::sanitized(srv.pid());
        // Both threads go to sleep soon after the start line; one second in
        // which neither wakes shows they stay asleep.
        bool quiet = false;
        for (int i = 0; i < 5 && !quiet; ++i) {
            long before = sleeps(srv.pid());
            EXPECT_EQ(m.next(1s), "");
            quiet = !counted || sleeps(srv.pid()) == before;
        }
        EXPECT_TRUE(quiet) << "woke in every second";
        srv.signal(SIGTERM);
        EXPECT_EQ(m.next(), "STOPPING=1");
        EXPECT_TRUE(wire::exitedWith(srv.wait(10s), 0)) << srv.log();
    }
}

}  // namespace
