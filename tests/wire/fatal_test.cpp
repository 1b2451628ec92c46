// Fatal conditions that used to abort: each ends with its line and status 1.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

}  // namespace
