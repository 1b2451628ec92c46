/*
 * Runs real HTTP clients against the shared test server and compares what they print with exact
 * expected text. The curl and Python tests first look for their tool on PATH and skip without it,
 * then start it through run, which forks, captures the output through a pipe and reaps the child
 * within one deadline. The last test speaks to the server over a plain socket instead. Replies
 * that include a head go through wire::maskDate, which is why okHead carries a placeholder date.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts after the HTTP version so that each test can put its own in front; the length 2 counts
// the body "ok", which HEAD leaves out.
const std::string okHead =
    "200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\nContent-Length: "
    "2\r\n\r\n";

// True when name is an executable file in one of the PATH directories.
bool hasTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t pos = 0;
    // With "/bin:/usr/bin" (13 characters) pos goes 0, 5, 14 and the loop ends. An unset PATH
    // gives one empty entry, which the end > pos test skips.
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string file = dirs.substr(pos, end - pos) + "/" + name;
        if (end > pos && ::access(file.c_str(), X_OK) == 0) {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// Never negative, because poll takes a negative timeout as waiting without limit.
int msLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<wire::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

struct Ran {
    bool exited0 = false;
    std::string out;
};

// Runs argv without a shell, collecting its standard output (and standard
// error when withErr). A run that passes timeout is killed.
Ran run(const std::vector<std::string>& argv, bool withErr, wire::milliseconds timeout = 10s) {
    // Pointers into argv's own strings, so argv must stay unchanged until the exec. Building the
    // list before fork leaves the child no allocation to do.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    int p[2];
    // Close-on-exec keeps the pipe's own descriptors out of the tool; the copies dup2 makes do not
    // inherit the flag and stay open.
    if (::pipe2(p, O_CLOEXEC) != 0) {
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], STDOUT_FILENO);
        ::dup2(withErr ? p[1] : ::open("/dev/null", O_WRONLY), STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(p[1]);
    Ran r;
    auto end = Clock::now() + timeout;
    pollfd pf{p[0], POLLIN, 0};
    char buf[4096];
    // Ends at end of file, which can come only because the parent has closed its own write end, or
    // at the deadline.
    while (Clock::now() < end && ::poll(&pf, 1, msLeft(end)) == 1) {
        ssize_t k = ::read(p[0], buf, sizeof buf);
        if (k <= 0) {
            break;
        }
        r.out.append(buf, static_cast<size_t>(k));
    }
    ::close(p[0]);
    int status = 0;
    // A tool can close its output and keep running, so reaping is held to the same deadline. A
    // killed child, or one whose exec failed and left with 127, yields exited0 false.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
        }
        ::usleep(10000);
    }
    r.exited0 = wire::exitedWith(status, 0);
    return r;
}

class Clients : public wire::SharedServer {
protected:
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(srv_->port()) + path;
    }
};

// -q works only as the first argument and keeps a user's curlrc out; --noproxy does the same for
// proxy variables. The 5 second limit lies below run's 10, so curl reports its own timeout before
// it would be killed.
std::vector<std::string> curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-q", "-sS", "--noproxy", "*", "--max-time", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST_F(Clients, CurlGetsHealth) {
    if (!hasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }

    struct Case {
        std::string name, version, mode, want;
    };

    const Case cases[] = {
        {"http10", "--http1.0", "-i", "HTTP/1.0 " + okHead + "ok"},
        {"http11", "--http1.1", "-i", "HTTP/1.1 " + okHead + "ok"},
        {"head", "--http1.1", "-I", "HTTP/1.1 " + okHead},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Standard error stays out, since the output must equal the expected reply byte for byte.
        Ran r = run(curl({tc.version, tc.mode, url("/health")}), false);
        EXPECT_TRUE(r.exited0);
        EXPECT_EQ(wire::maskDate(r.out), tc.want);
    }
}

TEST_F(Clients, CurlReusesOneConnection) {
    if (!hasTool("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    // Both URLs go to one curl process, as a connection is reused only within a run. The -v notes
    // checked below arrive on standard error, hence true.
    Ran r = run(curl({"-v", "--http1.1", url("/health"), url("/nope")}), true);
    EXPECT_TRUE(r.exited0);
    EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
    size_t first = r.out.find("Connected to");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Connected to", first + 1), std::string::npos) << r.out;
    // Searching for the 404 body from here on also proves the order of the two answers.
    size_t ok = r.out.find("\nok");
    EXPECT_NE(ok, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("404 page not found\n", ok), std::string::npos) << r.out;
}

// Three requests on one HTTPConnection; prints each answer and whether the
// same local socket carried all of them.
const char* pythonScript = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=5)
ports = []
for method, path in (('GET', '/health'), ('HEAD', '/health'), ('GET', '/nope')):
    c.request(method, path)
    r = c.getresponse()
    print(r.version, r.status, r.getheader('Content-Length'), r.read())
    ports.append(c.sock.getsockname()[1] if c.sock else None)
print('one connection', ports[0] is not None and len(set(ports)) == 1)
)";

TEST_F(Clients, PythonKeepsConnectionAlive) {
    if (!hasTool("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    Ran r = run({"python3", "-c", pythonScript, std::to_string(srv_->port())}, true);
    EXPECT_TRUE(r.exited0);
    // http.client reports HTTP/1.1 as 11. HEAD still announces length 2 but has no body, and 19
    // counts the 404 text with its newline.
    EXPECT_EQ(r.out,
              "11 200 2 b'ok'\n"
              "11 200 2 b''\n"
              "11 404 19 b'404 page not found\\n'\n"
              "one connection True\n");
}

TEST_F(Clients, AnswersLoadBalancerCheckWithoutHost) {
    int fd = wire::dial(srv_->port());
    ASSERT_GE(fd, 0);
    // HTTP/1.0 does not require a Host header, and without a keep-alive request the server is
    // expected to close after replying.
    ASSERT_TRUE(wire::sendAll(fd, "GET /health HTTP/1.0\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(wire::maskDate(wire::readToClose(fd, 3s, &closed)), "HTTP/1.0 " + okHead + "ok");
    EXPECT_TRUE(closed);
    ::close(fd);
}

}  // namespace
