#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int msLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// How a probe run ended: its wait status (nullopt when it outlived the bound
// and was killed) and everything it wrote to standard error.
struct Outcome {
    std::optional<int> status;
    std::string err;
};

// Runs the probe with PORT set to port, or with an empty environment when
// port is nullopt, and waits at most bound for it to end.
Outcome runProbe(std::optional<std::string> port, milliseconds bound) {
#ifdef PROBE_PATH
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        return {};
    }
    std::string path = wire::probePath();
    std::string portEnv = "PORT=" + port.value_or("");
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {port ? portEnv.data() : nullptr, nullptr};
    auto end = Clock::now() + bound;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], STDERR_FILENO);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    Outcome out;
    char buf[512];
    pollfd p{pipefd[0], POLLIN, 0};
    ssize_t k = 1;
    while (k > 0 && ::poll(&p, 1, msLeft(end)) == 1) {
        k = ::read(pipefd[0], buf, sizeof buf);
        out.err.append(buf, k > 0 ? static_cast<size_t>(k) : 0);
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return out;
        }
        std::this_thread::sleep_for(5ms);
    }
    out.status = status;
    return out;
#else
    (void)port;
    (void)bound;
    return {};
#endif
}

// A stand-in for the server on 127.0.0.1: accepts one connection, reads the
// request head, then answers with reply and closes, or never answers, or
// sends a 200 head one byte every 300 ms. Every wait is bounded.
class FakeServer {
public:
    enum class Mode { reply, silent, drip };

    // Listens on port, or on a free port when port is 0; port() is 0 when
    // that failed.
    FakeServer(Mode mode, std::string reply, int port = 0) : mode_(mode), reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = wire::loopback(port);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeServer() {
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }

    // The request head as received; call once the probe has ended.
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (port_ == 0 || ::poll(&p, 1, 5000) != 1) {
            return;
        }
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            return;
        }
        auto end = Clock::now() + 3s;
        char buf[1024];
        pollfd cp{c, POLLIN, 0};
        while (request_.find("\r\n\r\n") == std::string::npos && ::poll(&cp, 1, msLeft(end)) == 1) {
            ssize_t k = ::recv(c, buf, sizeof buf, 0);
            if (k <= 0) {
                break;
            }
            request_.append(buf, static_cast<size_t>(k));
        }
        answer(c);
        ::close(c);
    }

    void answer(int c) {
        switch (mode_) {
        case Mode::reply:
            wire::sendAll(c, reply_);
            return;
        case Mode::silent:
            // Hold the connection until the probe gives up and closes it.
            wire::readToClose(c, 5s);
            return;
        case Mode::drip:
            for (char ch : std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n")) {
                if (!wire::sendAll(c, std::string_view(&ch, 1)) || !wire::staysQuiet(c, 300ms)) {
                    return;
                }
            }
            return;
        }
    }

    Mode mode_;
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

std::string wantRequest(int port) {
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n";
}

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef PROBE_PATH
        GTEST_SKIP() << "the probe is not part of this build";
#endif
    }
};

TEST_F(Probe, PassesWhileTheServerRunsAndFailsOnceItHasStopped) {
    wire::Proc srv = wire::Proc::startAnyPort();
    int port = srv.port();
    Outcome up = runProbe(std::to_string(port), 10s);
    EXPECT_TRUE(wire::exitedWith(up.status, 0));
    EXPECT_EQ(up.err, "");

    srv.signal(SIGTERM);
    ASSERT_TRUE(wire::exitedWith(srv.wait(10s), 0));
    Outcome down = runProbe(std::to_string(port), 10s);
    EXPECT_TRUE(wire::exitedWith(down.status, 1));
    EXPECT_EQ(down.err,
              "probe: connect 127.0.0.1:" + std::to_string(port) + ": connection refused\n");
}

TEST_F(Probe, JudgesTheAnswer) {
    struct Case {
        std::string_view name, reply;
        int code;
        std::string_view err;
    };

    const Case cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, ""},
        {"okOnHttp10ToClose", "HTTP/1.0 200 OK\r\n\r\nok", 0, ""},
        {"serverError", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nok", 1,
         "probe: status 500\n"},
        {"notFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nok", 1,
         "probe: status 404\n"},
        {"wrongBody", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno", 1, "probe: body \"no\"\n"},
        {"longerBody", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n", 1,
         "probe: body \"ok\\x0a\"\n"},
        {"longerBodyToClose", "HTTP/1.1 200 OK\r\n\r\nokay", 1, "probe: body \"okay\"\n"},
        {"bodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", 1,
         "probe: body cut short at \"ok\"\n"},
        {"notHttp", "SSH-2.0-x\r\n\r\n", 1,
         "probe: malformed reply \"SSH-2.0-x\\x0d\\x0a\\x0d\\x0a\"\n"},
        {"headCutShort", "HTTP/1.1 200 OK\r\n", 1,
         "probe: malformed reply \"HTTP/1.1 200 OK\\x0d\\x0a\"\n"},
        {"closedAtOnce", "", 1, "probe: connection closed without a reply\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeServer fake(FakeServer::Mode::reply, std::string(tc.reply));
        ASSERT_NE(fake.port(), 0);
        Outcome out = runProbe(std::to_string(fake.port()), 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, tc.code));
        EXPECT_EQ(out.err, tc.err);
        EXPECT_EQ(fake.request(), wantRequest(fake.port()));
    }
}

// The 2-second limit covers the whole exchange: a server that sends a byte
// now and then must not keep the probe waiting longer.
TEST_F(Probe, GivesUpAfterTwoSecondsInAll) {
    for (auto mode : {FakeServer::Mode::silent, FakeServer::Mode::drip}) {
        SCOPED_TRACE(mode == FakeServer::Mode::silent ? "silent" : "drip");
        FakeServer fake(mode, "");
        ASSERT_NE(fake.port(), 0);
        Outcome out = runProbe(std::to_string(fake.port()), 3s);
        EXPECT_TRUE(wire::exitedWith(out.status, 1));
        EXPECT_EQ(out.err, "probe: timed out after 2s\n");
    }
}

TEST_F(Probe, ReadsPortAsTheServerDoes) {
    struct Case {
        std::string_view name;
        std::optional<std::string> port;
        std::string_view err;
    };

    const Case cases[] = {
        {"unknownName", "nosuchservice", "probe: unknown port \"nosuchservice\"\n"},
        {"tooLarge", "99999", "probe: invalid port \"99999\"\n"},
        {"zero", "0", "probe: invalid port \"0\"\n"},
        {"hostAndPort", "127.0.0.1:9000", "probe: unknown port \"127.0.0.1:9000\"\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Outcome out = runProbe(tc.port, 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, 1));
        EXPECT_EQ(out.err, tc.err);
    }
}

// Unset and empty PORT both mean 8080, checked with a stand-in there when
// that port is free on this host.
TEST_F(Probe, DefaultsTo8080) {
    for (const char* name : {"unset", "empty"}) {
        SCOPED_TRACE(name);
        FakeServer fake(FakeServer::Mode::reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                        8080);
        if (fake.port() == 0) {
            GTEST_SKIP() << "port 8080 is in use on this host";
        }
        std::optional<std::string> port;
        if (std::string_view(name) == "empty") {
            port = "";
        }
        Outcome out = runProbe(port, 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, 0));
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(fake.request(), wantRequest(8080));
    }
}

}  // namespace
