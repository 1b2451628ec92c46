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
#include <utility>
#include <vector>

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
// and was killed) and what it wrote to standard output and standard error.
struct Outcome {
    std::optional<int> status;
    std::string out, err;
};

// One run of the probe: its arguments after the name, PORT (unset when
// nullopt) as the whole environment, the name it is invoked by, and which of
// its output streams is a pipe whose reader has already gone.
struct Invocation {
    std::vector<std::string> args;
    std::optional<std::string> port;
    std::string argv0 = "health-probe";
    bool goneStdout = false, goneStderr = false;
};

// The probe under test: PROBE from the environment, else the one built here.
std::string probePath() {
    const char* path = std::getenv("PROBE");
#ifdef PROBE_PATH
    return path != nullptr && *path != '\0' ? path : PROBE_PATH;
#else
    return path != nullptr ? path : "";
#endif
}

// Reads both pipes until each ends or end passes.
void collect(int outFd, int errFd, Outcome& o, Clock::time_point end) {
    pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* into[2] = {&o.out, &o.err};
    while ((p[0].fd >= 0 || p[1].fd >= 0) && ::poll(p, 2, msLeft(end)) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) {
                continue;
            }
            char buf[512];
            ssize_t k = ::read(p[i].fd, buf, sizeof buf);
            if (k <= 0) {
                p[i].fd = -1;
            } else {
                into[i]->append(buf, static_cast<size_t>(k));
            }
        }
    }
}

// Runs the probe as r says and waits at most bound for it to end.
Outcome runProbe(const Invocation& r, milliseconds bound) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        return {};
    }
    // A stream whose reader has gone: its read end is closed before the run.
    if (r.goneStdout) {
        ::close(std::exchange(outPipe[0], -1));
    }
    if (r.goneStderr) {
        ::close(std::exchange(errPipe[0], -1));
    }
    std::string path = probePath();
    std::vector<std::string> words = {r.argv0};
    words.insert(words.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::string portEnv = "PORT=" + r.port.value_or("");
    char* envp[] = {r.port ? portEnv.data() : nullptr, nullptr};
    auto end = Clock::now() + bound;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execve(path.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    Outcome out;
    collect(outPipe[0], errPipe[0], out, end);
    for (int fd : {outPipe[0], errPipe[0]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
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
}

// Runs the probe with PORT set to port, or unset when nullopt, and no
// arguments.
Outcome runProbe(std::optional<std::string> port, milliseconds bound) {
    return runProbe(Invocation{{}, std::move(port)}, bound);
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
        if (probePath().empty()) {
            GTEST_SKIP() << "the probe is not part of this build";
        }
    }
};

// s with every "{live}" and "{closed}" replaced by those ports.
std::string fill(std::string_view s, int live, int closed) {
    std::string out(s);
    for (auto [key, port] : {std::pair{"{live}", live}, std::pair{"{closed}", closed}}) {
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key)) {
            out.replace(at, std::string_view(key).size(), std::to_string(port));
        }
    }
    return out;
}

// The usage line of the probe invoked as name.
std::string usageOf(std::string_view name) {
    return "usage: " + std::string(name) +
           " [--host HOST] [--port PORT] [--timeout DURATION] [--help] [--version]\n";
}

const std::string usage = usageOf("health-probe");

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
              "health-probe: connect 127.0.0.1:" + std::to_string(port) + ": connection refused\n");
}

// The command line against a real server ({live}) and a port where nothing
// listens ({closed}): 0 for a healthy answer, 1 when it cannot be had, 2 with
// the usage line for a command line or PORT it cannot use.
TEST_F(Probe, TakesItsOptions) {
    struct Case {
        std::string_view name;
        std::vector<std::string_view> args;
        std::optional<std::string_view> port;
        int code;
        std::string_view err;  // the message after "health-probe: "; for code 2 the usage follows
    };

    const Case cases[] = {
        {"portFromEnvironment", {}, "{live}", 0, ""},
        {"portOptionOverEnvironment", {"--port", "{live}"}, "{closed}", 0, ""},
        {"portOptionWithEquals", {"--port={live}"}, "{closed}", 0, ""},
        {"portOptionToClosed",
         {"--port", "{closed}"},
         "{live}",
         1,
         "connect 127.0.0.1:{closed}: connection refused"},
        {"lastOfRepeatedCounts", {"--port", "{closed}", "--port", "{live}"}, std::nullopt, 0, ""},
        {"badPortUnusedWhenGiven", {"--port", "{live}"}, "abc", 0, ""},
        {"hostIpv4", {"--host", "127.0.0.1", "--port", "{live}"}, std::nullopt, 0, ""},
        {"hostIpv6", {"--host", "::1", "--port", "{live}"}, std::nullopt, 0, ""},
        {"hostIpv6InBrackets", {"--host=[::1]", "--port={live}"}, std::nullopt, 0, ""},
        {"hostIpv6LongForm",
         {"--host", "0:0:0:0:0:0:0:1", "--port", "{closed}"},
         std::nullopt,
         1,
         "connect [::1]:{closed}: connection refused"},
        {"timeoutInMilliseconds", {"--timeout", "500ms"}, "{live}", 0, ""},
        {"timeoutInSecondsBare", {"--timeout=3"}, "{live}", 0, ""},
        {"timeoutFractional", {"--timeout", "0.25s"}, "{live}", 0, ""},
        // Usage errors.
        {"unknownOption", {"--bogus"}, "{live}", 2, "unknown option \"--bogus\""},
        {"unknownOptionWithValue", {"--bogus=1"}, "{live}", 2, "unknown option \"--bogus\""},
        {"shortOption", {"-p", "{live}"}, "{live}", 2, "unknown option \"-p\""},
        {"argument",
         {"--port", "{live}", "/nope"},
         std::nullopt,
         2,
         "unexpected argument \"/nope\""},
        {"valueMissing", {"--port"}, "{live}", 2, "option --port needs a value"},
        {"valueOnHelp", {"--help=yes"}, "{live}", 2, "option --help takes no value"},
        {"portTooLarge", {"--port", "99999"}, "{live}", 2, "invalid port \"99999\""},
        {"portZero", {"--port", "0"}, "{live}", 2, "invalid port \"0\""},
        {"portEmpty", {"--port="}, "{live}", 2, "invalid port \"\""},
        {"portUnknownName",
         {"--port", "nosuchservice"},
         "{live}",
         2,
         "unknown port \"nosuchservice\""},
        {"envPortTooLarge", {}, "99999", 2, "PORT: invalid port \"99999\""},
        {"envPortZero", {}, "0", 2, "PORT: invalid port \"0\""},
        {"envPortUnknownName", {}, "nosuchservice", 2, "PORT: unknown port \"nosuchservice\""},
        {"envHostAndPort", {}, "127.0.0.1:9000", 2, "PORT: unknown port \"127.0.0.1:9000\""},
        {"hostName",
         {"--host", "localhost"},
         "{live}",
         2,
         "invalid host \"localhost\": not an IPv4 or IPv6 address"},
        {"hostWithPort",
         {"--host", "127.0.0.1:{live}"},
         std::nullopt,
         2,
         "invalid host \"127.0.0.1:{live}\": not an IPv4 or IPv6 address"},
        {"hostIpv4InBrackets",
         {"--host", "[127.0.0.1]"},
         "{live}",
         2,
         "invalid host \"[127.0.0.1]\": not an IPv4 or IPv6 address"},
        {"timeoutZero",
         {"--timeout", "0s"},
         "{live}",
         2,
         "invalid duration \"0s\": want whole milliseconds from 1ms to 1h, such as 2s or 500ms"},
        {"timeoutOverAnHour",
         {"--timeout", "3601s"},
         "{live}",
         2,
         "invalid duration \"3601s\": want whole milliseconds from 1ms to 1h, such as 2s or "
         "500ms"},
        {"timeoutPartOfAMillisecond",
         {"--timeout", "1.5ms"},
         "{live}",
         2,
         "invalid duration \"1.5ms\": want whole milliseconds from 1ms to 1h, such as 2s or "
         "500ms"},
        {"timeoutNegative",
         {"--timeout", "-1s"},
         "{live}",
         2,
         "invalid duration \"-1s\": want whole milliseconds from 1ms to 1h, such as 2s or 500ms"},
        {"timeoutUnknownUnit",
         {"--timeout", "2m"},
         "{live}",
         2,
         "invalid duration \"2m\": want whole milliseconds from 1ms to 1h, such as 2s or 500ms"},
    };
    wire::Proc srv = wire::Proc::startAnyPort();
    ASSERT_NE(srv.port(), 0);
    int closed = wire::freePort();
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Invocation r;
        for (std::string_view a : tc.args) {
            r.args.push_back(fill(a, srv.port(), closed));
        }
        if (tc.port) {
            r.port = fill(*tc.port, srv.port(), closed);
        }
        Outcome out = runProbe(r, 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, tc.code));
        std::string want =
            tc.err.empty() ? "" : "health-probe: " + fill(tc.err, srv.port(), closed) + "\n";
        EXPECT_EQ(out.err, tc.code == 2 ? want + usage : want);
        EXPECT_EQ(out.out, "");
    }
}

// Help and the version go to standard output with status 0, whatever PORT
// holds, and are no check of the server.
TEST_F(Probe, HelpAndVersion) {
    struct Case {
        std::string_view name;
        std::vector<std::string> args;
        std::optional<std::string> port;
        std::string_view outStart;
    };

    const Case cases[] = {
        {"help", {"--help"}, std::nullopt, usage},
        {"helpBesideOptions", {"--port", "99999", "--help"}, "abc", usage},
        {"version", {"--version"}, "abc", "health-probe (health-server) "},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Outcome out = runProbe(Invocation{tc.args, tc.port}, 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, 0));
        EXPECT_TRUE(out.out.starts_with(tc.outStart)) << out.out;
        EXPECT_EQ(out.err, "");
    }
    Outcome help = runProbe(Invocation{{"--help"}, std::nullopt}, 10s);
    for (std::string_view option : {"--host HOST", "--port PORT", "--timeout DURATION"}) {
        EXPECT_NE(help.out.find("\n  " + std::string(option)), std::string::npos) << option;
    }
}

// Its lines begin with the name it was invoked by, as a container's /probe
// or the installed health-probe.
TEST_F(Probe, NamesItselfAsInvoked) {
    struct Case {
        std::string_view argv0, name;
    };

    const Case cases[] = {
        {"/probe", "probe"},
        {"/usr/bin/health-probe", "health-probe"},
        {"./check", "check"},
        {"", "health-probe"},
    };
    int closed = wire::freePort();
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.argv0);
        Outcome out = runProbe(Invocation{{}, std::to_string(closed), std::string(tc.argv0)}, 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, 1));
        EXPECT_EQ(out.err, std::string(tc.name) + ": connect 127.0.0.1:" + std::to_string(closed) +
                               ": connection refused\n");
        Outcome bad = runProbe(Invocation{{"--bogus"}, std::nullopt, std::string(tc.argv0)}, 10s);
        EXPECT_TRUE(wire::exitedWith(bad.status, 2));
        EXPECT_EQ(bad.err,
                  std::string(tc.name) + ": unknown option \"--bogus\"\n" + usageOf(tc.name));
    }
}

// A reader of its output that has gone away does not kill it with SIGPIPE:
// the status still tells what it found.
TEST_F(Probe, OutlivesAReaderThatHasGone) {
    struct Case {
        std::string_view name;
        Invocation run;
        int code;
    };

    int closed = wire::freePort();
    const Case cases[] = {
        {"failureWithStderrGone",
         Invocation{{"--port", std::to_string(closed)}, std::nullopt, "health-probe", false, true},
         1},
        {"usageWithStderrGone", Invocation{{"--bogus"}, std::nullopt, "health-probe", false, true},
         2},
        {"helpWithStdoutGone", Invocation{{"--help"}, std::nullopt, "health-probe", true, false},
         0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Outcome out = runProbe(tc.run, 10s);
        ASSERT_TRUE(out.status.has_value());
        EXPECT_FALSE(WIFSIGNALED(*out.status)) << "killed by signal " << WTERMSIG(*out.status);
        EXPECT_TRUE(wire::exitedWith(out.status, tc.code));
    }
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
         "health-probe: status 500\n"},
        {"notFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nok", 1,
         "health-probe: status 404\n"},
        {"wrongBody", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno", 1,
         "health-probe: body \"no\"\n"},
        {"longerBody", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n", 1,
         "health-probe: body \"ok\\x0a\"\n"},
        {"longerBodyToClose", "HTTP/1.1 200 OK\r\n\r\nokay", 1, "health-probe: body \"okay\"\n"},
        {"bodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", 1,
         "health-probe: body cut short at \"ok\"\n"},
        {"notHttp", "SSH-2.0-x\r\n\r\n", 1,
         "health-probe: malformed reply \"SSH-2.0-x\\x0d\\x0a\\x0d\\x0a\"\n"},
        {"headCutShort", "HTTP/1.1 200 OK\r\n", 1,
         "health-probe: malformed reply \"HTTP/1.1 200 OK\\x0d\\x0a\"\n"},
        {"closedAtOnce", "", 1, "health-probe: connection closed without a reply\n"},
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

// The time limit covers the whole exchange: a server that sends a byte now
// and then must not keep the probe waiting longer. The limit is 2 s unless
// --timeout sets another.
TEST_F(Probe, GivesUpWhenItsTimeIsUp) {
    struct Case {
        std::string_view name;
        FakeServer::Mode mode;
        std::vector<std::string> args;
        milliseconds bound;
        std::string_view err;
    };

    const Case cases[] = {
        {"silent", FakeServer::Mode::silent, {}, 3s, "health-probe: timed out after 2s\n"},
        {"drip", FakeServer::Mode::drip, {}, 3s, "health-probe: timed out after 2s\n"},
        {"silentShort",
         FakeServer::Mode::silent,
         {"--timeout", "500ms"},
         1500ms,
         "health-probe: timed out after 500ms\n"},
        {"dripFractional",
         FakeServer::Mode::drip,
         {"--timeout=1.25s"},
         2250ms,
         "health-probe: timed out after 1.25s\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeServer fake(tc.mode, "");
        ASSERT_NE(fake.port(), 0);
        Outcome out = runProbe(Invocation{tc.args, std::to_string(fake.port())}, tc.bound);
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
