// A standard error that takes no lines: the server serves and stops as if
// every line had been written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/wire/abuse.h"
#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace abuse;

// The descriptor to give the server as its standard error, and what writing
// to it does.
enum class Sink { closedPipe, full, closed };

// Opens sink for the server; the caller closes it once the server runs.
int openSink(Sink sink) {
    switch (sink) {
    case Sink::closedPipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return -1;
        }
        ::close(fds[0]);  // the reader has gone: a write fails with EPIPE
        return fds[1];
    }
    case Sink::full:
        return ::open("/dev/full", O_WRONLY | O_CLOEXEC);  // ENOSPC
    case Sink::closed:
        return wire::closedStderr;
    }
    return -1;
}

TEST(Lifecycle, ServesAndStopsWhenNoLineCanBeWritten) {
    struct Case {
        std::string name;
        Sink sink;
    };

    const Case cases[] = {
        {"closedPipe", Sink::closedPipe},
        {"devFull", Sink::full},
        {"closed", Sink::closed},
    };
    // Few enough descriptors that a handful of kept connections fill the
    // table: accepting then fails, and each failure writes a line.
    const int nofile = 64;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        int sink = openSink(tc.sink);
        ASSERT_NE(sink, -1);
        wire::Proc srv =
            wire::Proc::startAnyPort({}, 4 * nofile, 10s, {.stderrFd = sink, .limits = {}});
        if (sink >= 0) {
            ::close(sink);
        }
        int port = srv.port();
        ASSERT_NE(port, 0) << "not listening";
        ASSERT_TRUE(wire::lowerFileLimit(srv.pid(), nofile));

        std::vector<int> kept;
        int waiting = -1;
        for (int i = 0; i < nofile && waiting < 0; ++i) {
            int fd = wire::dial(port);
            ASSERT_GE(fd, 0) << "connection " << i;
            ASSERT_TRUE(wire::sendAll(fd, health));
            if (wire::maskDate(wire::readReply(fd, 500ms)) == ok) {
                kept.push_back(fd);
            } else {
                waiting = fd;  // queued: the server has no descriptor for it
            }
        }
        ASSERT_GE(waiting, 0) << "the table never filled";
        ASSERT_FALSE(kept.empty());
        // A freed descriptor lets the waiting connection in after the pause.
        ::close(kept.back());
        kept.pop_back();
        EXPECT_EQ(wire::maskDate(wire::readReply(waiting, 3s)), ok);

        srv.signal(SIGTERM);
        EXPECT_TRUE(wire::exitedWith(srv.wait(7s), 0));
        for (int fd : kept) {
            ::close(fd);
        }
        ::close(waiting);
    }
}

}  // namespace
