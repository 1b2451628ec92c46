// Stopping a server whose descriptor table is full: the stop must need no
// descriptor it did not have before.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/abuse.h"
#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace abuse;

// The descriptors below limit that process pid has open, which are the ones
// a descriptor limit of limit counts; -1 when they cannot be read. A process
// may have inherited others above it.
int openDescriptors(pid_t pid, int limit) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        n += e->d_name[0] != '.' && std::atoi(e->d_name) < limit;
    }
    ::closedir(d);
    return n;
}

// Waits until pid holds every descriptor below limit; returns the count last seen.
int awaitFull(pid_t pid, int limit, wire::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    int n = openDescriptors(pid, limit);
    while (n != limit && Clock::now() < end) {
        std::this_thread::sleep_for(5ms);
        n = openDescriptors(pid, limit);
    }
    return n;
}

// True when every line of log after the start line is an accept error,
// save the last, which is "stopped".
bool onlyAcceptErrorsThenStopped(const std::string& log) {
    std::string text = wire::messages(log).value_or("");
    std::string first = "listening on :0\n";
    if (!text.starts_with(first) || !text.ends_with("\nstopped\n")) {
        return false;
    }
    size_t pos = first.size();
    size_t last = text.size() - std::string("stopped\n").size();
    for (size_t eol; pos < last; pos = eol + 1) {
        eol = text.find('\n', pos);
        if (!text.substr(pos, eol - pos).starts_with("http: Accept error: ")) {
            return false;
        }
    }
    return true;
}

TEST(Lifecycle, StopsWithTheDescriptorTableFull) {
    struct Case {
        std::string name;
        int nofile;
        int crowd;  // connections left waiting in the accept queue
    };

    const Case cases[] = {
        {"idleKeptAlive", 1024, 0},
        {"crowdWaiting", 64, 100},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        if (wire::raiseFileLimit(tc.nofile + tc.crowd + 64) < tc.nofile + tc.crowd + 64) {
            GTEST_SKIP() << "the descriptor limit is too low for " << tc.nofile << " clients";
        }
        wire::Proc srv = wire::Proc::startAnyPort({}, tc.nofile + 64);
        int port = srv.port();
        ASSERT_TRUE(srv.waitLog("listening on", 5s)) << srv.log();
        ASSERT_TRUE(wire::lowerFileLimit(srv.pid(), tc.nofile));
        ASSERT_TRUE(healthAnswers(port, 2s));
        // Once the start-up probes are gone, what is open is the server's own.
        std::this_thread::sleep_for(50ms);
        int own = openDescriptors(srv.pid(), tc.nofile);
        ASSERT_GT(own, 0);

        std::vector<int> clients;
        for (int i = own; i < tc.nofile; ++i) {
            int fd = wire::dial(port);
            ASSERT_GE(fd, 0) << "connection " << i;
            clients.push_back(fd);
            ASSERT_TRUE(wire::sendAll(fd, health));
            ASSERT_EQ(wire::maskDate(wire::readReply(fd, 2s)), ok) << "connection " << i;
        }
        ASSERT_EQ(awaitFull(srv.pid(), tc.nofile, 1s), tc.nofile);
        for (int i = 0; i < tc.crowd; ++i) {
            int fd = wire::dial(port);
            ASSERT_GE(fd, 0) << "waiting connection " << i;
            clients.push_back(fd);
        }
        if (tc.crowd > 0) {
            ASSERT_TRUE(srv.waitLog("http: Accept error: ", 2s)) << srv.log();
        }

        // The stop takes well under 1 s; a sanitizer's run-time slows the
        // thousand closes and the exit past that, so it gets more.
        auto bound = wire::sanitized(srv.pid()) ? 5s : 1s;
        auto signalled = Clock::now();
        srv.signal(SIGTERM);
        std::optional<int> status = srv.wait(bound);
        report(tc.name + "StopMs", millis(Clock::now() - signalled));
        EXPECT_TRUE(wire::exitedWith(status, 0)) << srv.log();
        // A full table makes accepting fail even with nothing queued, so the
        // accept errors of a full server may come before "stopped".
        EXPECT_TRUE(onlyAcceptErrorsThenStopped(srv.log())) << srv.log();
        int open = 0;
        for (int fd : clients) {
            bool closed = false;
            wire::readToClose(fd, 1s, &closed);
            open += !closed;
            ::close(fd);
        }
        EXPECT_EQ(open, 0) << "connections the stop left open";
    }
}

}  // namespace
