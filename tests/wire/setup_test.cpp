// Start-up with too few descriptors: each step that needs one fails with a
// fatal line that names its own call.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;

// The last message of log, without its newline; empty when there is none.
std::string lastMessage(const std::string& log) {
    std::string text = wire::messages(log).value_or("");
    if (text.empty()) {
        return "";
    }
    text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

// True when srv's loop runs: a connection to it gets its 200, or its accept
// is retried for want of a descriptor. False when it ends first, as it does
// when the loop cannot be made after the listener was bound.
bool serving(wire::Proc& srv) {
    int fd = wire::dial(srv.port(), 2s);
    if (fd >= 0) {
        wire::sendAll(fd, "GET /health HTTP/1.0\r\n\r\n");
    }
    bool ok = false;
    for (int i = 0; i < 100 && !ok && !srv.wait(50ms); ++i) {
        ok = srv.log().find("http: Accept error") != std::string::npos ||
             (fd >= 0 && !wire::staysQuiet(fd, 0ms) &&
              wire::readReply(fd, 1s).starts_with("HTTP/1.0 200 OK\r\n"));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

TEST(Startup, FailedSetUpCallsAreFatalByName) {
    if (wire::emulated()) {
        GTEST_SKIP() << "an emulator needs descriptors of its own";
    }
    {
        wire::Proc probe = wire::Proc::start({{"PORT", "0"}}, 0);
        bool sanitized = probe.waitLog("listening on", 5s) && wire::sanitized(probe.pid());
        probe.signal(SIGTERM);
        probe.wait(5s);
        if (sanitized) {
            GTEST_SKIP() << "a sanitizer's run-time needs descriptors of its own";
        }
    }
    // Every call that makes a descriptor before serving, as its fatal line reads.
    const std::set<std::string> known = {
        "signalfd: too many open files",
        "eventfd: too many open files",
        "listen tcp :0: socket: too many open files",
        "http: event loop: epoll_create1: too many open files",
        "http: event loop: eventfd: too many open files",
    };
    // A time zone given as a rule needs no file, which the first log line
    // would otherwise open while the serving thread makes its descriptors.
    const std::map<std::string, std::string> env = {{"PORT", "0"}, {"TZ", "UTC0"}};
    std::set<std::string> seen;
    bool served = false;
    for (int nofile = 3; nofile <= 32 && !served; ++nofile) {
        SCOPED_TRACE(testing::Message() << "descriptor limit " << nofile);
        // Neither its age nor a listening socket tells whether it serves: the
        // listener is bound before the loop's descriptors are made, and a
        // start may be slow under load.
        wire::Proc srv = wire::Proc::startAnyPort(env, nofile, 5s);
        if (srv.port() != 0 && serving(srv)) {
            served = true;  // enough descriptors: it runs and stops as usual
            srv.signal(SIGTERM);
            EXPECT_TRUE(wire::exitedWith(srv.wait(5s), 0)) << srv.log();
            continue;
        }
        std::optional<int> status = srv.wait(5s);
        ASSERT_TRUE(status) << "neither served nor ended: " << srv.log();
        if (wire::exitedWith(status, 127) || !wire::messages(srv.log())) {
            continue;  // a dynamic loader that could not open a library
        }
        std::string fatal = lastMessage(srv.log());
        EXPECT_TRUE(wire::exitedWith(status, 1)) << srv.log();
        EXPECT_TRUE(known.contains(fatal)) << srv.log();
        seen.insert(fatal);
    }
    EXPECT_TRUE(served);
    EXPECT_TRUE(seen.contains("http: event loop: epoll_create1: too many open files"));
    EXPECT_TRUE(seen.contains("http: event loop: eventfd: too many open files"));
}

}  // namespace
