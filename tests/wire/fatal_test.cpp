// Fatal conditions that used to abort: each ends with its line and status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/wire/abuse.h"
#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace abuse;

// A sanitizer's run-time reserves far more address space than the limits
// below allow, and an emulator maps the guest's on top.
bool limitsApply() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return !wire::emulated();
#endif
}

TEST(Lifecycle, FatalLineWhenNoThreadCanBeMade) {
    if (!limitsApply()) {
        GTEST_SKIP() << "address-space limits do not apply under a sanitizer or an emulator";
    }
    // A thread's stack is as large as the stack limit, which here exceeds
    // the address space the process may have: creating the serving task
    // fails as it would under a pids limit, with EAGAIN.
    const rlim_t gib = rlim_t{1} << 30;
    wire::Proc srv = wire::Proc::startWithLimit(
        {{"PORT", "0"}}, 0, 0, 10s,
        {.stderrFd = -1, .limits = {{RLIMIT_STACK, gib}, {RLIMIT_AS, gib / 2}}});
    EXPECT_TRUE(wire::exitedWith(srv.wait(5s), 1)) << srv.log();
    EXPECT_EQ(wire::messages(srv.log()), "pthread_create: resource temporarily unavailable\n")
        << srv.log();
}

TEST(Lifecycle, FatalLineWhenServingRunsOutOfMemory) {
    if (!limitsApply()) {
        GTEST_SKIP() << "memory limits do not apply under a sanitizer or an emulator";
    }
    wire::Proc srv = wire::Proc::startAnyPort();
    ASSERT_TRUE(srv.waitLog("listening on", 5s)) << srv.log();
    ASSERT_TRUE(healthAnswers(srv.port(), 2s));
    // From now on the server may not grow its writable memory, and a head of
    // most of a MiB must grow a buffer.
    long dataKiB = wire::statusKiB(srv.pid(), "VmData");
    ASSERT_GT(dataKiB, 0);
    rlimit lim{static_cast<rlim_t>(dataKiB) * 1024, static_cast<rlim_t>(dataKiB) * 1024};
    ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_DATA, &lim, nullptr), 0);
    std::string big =
        "GET /health HTTP/1.1\r\nHost: x\r\nX: " + std::string(900 << 10, 'a') + "\r\n\r\n";
    wire::exchange(srv.port(), big, 3s);
    EXPECT_TRUE(wire::exitedWith(srv.wait(5s), 1)) << srv.log();
    EXPECT_EQ(wire::messages(srv.log()), "listening on :0\ncannot allocate memory\n") << srv.log();
}

// Where standard error is the journal's stream, a fatal line begins with the
// journal's priority for an error, which the journal takes off: the line a
// reader sees is the same, and it is found among the errors. Everywhere else
// every byte stays as it was, and no other line ever has the prefix.
TEST(Lifecycle, FatalLineCarriesTheJournalsPriorityOnlyOnItsStream) {
    struct Case {
        std::string_view name;
        bool named;  // JOURNAL_STREAM names the server's standard error
        std::string stream;
        std::string_view prefix;
    };

    const Case cases[] = {
        {"itsStream", true, "", "<3>"},
        {"anotherFile", false, "1:1", ""},
        {"malformed", false, "journal", ""},
        {"unset", false, "", ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);

        struct stat st {};

        ASSERT_EQ(::fstat(fds[1], &st), 0);
        std::map<std::string, std::string> env{{"PORT", "abc"}};
        if (tc.named) {
            env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        } else if (!tc.stream.empty()) {
            env["JOURNAL_STREAM"] = tc.stream;
        }
        wire::Proc srv = wire::Proc::startWithLimit(
            env, 0, 0, 10s, {.stderrFd = fds[1], .limits = {}, .passedFd = -1});
        ::close(fds[1]);
        if (!wire::exitedWith(srv.wait(10s), 1)) {
            ::close(fds[0]);
            FAIL() << "no exit with status 1";
        }
        // The server has ended: its lines are all in the pipe.
        std::string log;
        char buf[512];
        for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) {
            log.append(buf, static_cast<size_t>(k));
        }
        ::close(fds[0]);
        const std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
        EXPECT_TRUE(std::regex_match(
            log, std::regex(stamp + "listening on :abc\n" + std::string(tc.prefix) + stamp +
                            "listen tcp: lookup tcp/abc: unknown port\n")))
            << log;
    }
}

}  // namespace
