#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/deadline.h"
#include "lifecycle/signals.h"
#include "lifecycle/slot.h"
#include "lifecycle/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr int waitMs = 5000;

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// Reads one byte from a peer, giving up after waitMs.
bool await(int fd, char want) {
    char got = 0;
    return readable(fd, waitMs) && read(fd, &got, 1) == 1 && got == want;
}

void tell(int fd, char what) {
    (void)!send(fd, &what, 1, MSG_NOSIGNAL);
}

// Waits for pid to end, at most 10 s; a child still running then is killed
// and reported as -1.
int reap(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Describes how a child ended: "exit N", "signal N", or "hung".
std::string outcome(int status) {
    if (status == -1) {
        return "hung";
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
}

struct CaptureCase {
    std::string_view name;
    std::vector<int> during;  // sent while the capture is installed
    std::vector<int> after;   // sent after stop
    int ignoredAtStart;       // a signal set to SIG_IGN before the capture, or 0
    int blockedAtStart;       // a signal blocked before the capture, or 0
    int killedBy;             // the signal expected to end the child, or 0 for exit 0
};

const CaptureCase captureCases[] = {
    {"nothingSent", {}, {}, 0, 0, 0},
    {"termFiresAndChildLives", {SIGTERM}, {}, 0, 0, 0},
    {"intFiresAndChildLives", {SIGINT}, {}, 0, 0, 0},
    {"laterSignalsChangeNothing", {SIGTERM, SIGINT, SIGTERM}, {}, 0, 0, 0},
    {"termAfterStopKills", {}, {SIGTERM}, 0, 0, SIGTERM},
    {"termAfterCapturedTermKills", {SIGTERM}, {SIGTERM}, 0, 0, SIGTERM},
    {"intAfterCapturedTermKills", {SIGTERM, SIGINT}, {SIGINT}, 0, 0, SIGINT},
    {"ignoredIntStillFiresAndStaysIgnored", {SIGINT}, {SIGINT}, SIGINT, 0, 0},
    {"termKillsBesideIgnoredInt", {}, {SIGTERM}, SIGINT, 0, SIGTERM},
    {"blockedTermStaysBlocked", {SIGTERM}, {SIGTERM}, 0, SIGTERM, 0},
};

// The child's side: exit status 0 when the capture behaved, another value
// naming the step that went wrong.
int runChild(const CaptureCase& tc, int peer) {
    if (tc.ignoredAtStart != 0) {
        signal(tc.ignoredAtStart, SIG_IGN);
    }
    if (tc.blockedAtStart != 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, tc.blockedAtStart);
        sigprocmask(SIG_BLOCK, &set, nullptr);
    }
    auto capture = lifecycle::captureSignals({SIGINT, SIGTERM});
    if (!capture) {
        return 6;
    }
    lifecycle::SignalCapture& cap = *capture;
    if (cap.ctx.fired()) {
        return 2;
    }
    tell(peer, 'r');
    if (!await(peer, 'g')) {
        return 3;
    }
    // kill() has queued every signal of tc.during before the peer said go.
    bool sent = !tc.during.empty();
    if (cap.ctx.fired() != sent || readable(cap.ctx.fd(), 0) != sent) {
        return 4;
    }
    cap.stop();
    tell(peer, 's');
    if (!await(peer, 'g')) {
        return 5;
    }
    return 0;
}

TEST(CaptureSignals, FiresOnceAndGivesSignalsBack) {
    for (const CaptureCase& tc : captureCases) {
        SCOPED_TRACE(tc.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(sv[0]);
            _exit(runChild(tc, sv[1]));
        }
        close(sv[1]);
        if (await(sv[0], 'r')) {
            for (int sig : tc.during) {
                kill(pid, sig);
            }
            tell(sv[0], 'g');
        }
        if (await(sv[0], 's')) {
            for (int sig : tc.after) {
                kill(pid, sig);
            }
            tell(sv[0], 'g');
        }
        int status = reap(pid);
        close(sv[0]);
        EXPECT_EQ(outcome(status), tc.killedBy != 0 ? "signal " + std::to_string(tc.killedBy)
                                                    : std::string("exit 0"));
    }
}

// A fresh slot; throws, failing the test, when no descriptor could be had.
lifecycle::OneSlot<int> newSlot() {
    return lifecycle::OneSlot<int>::make().value();
}

TEST(OneSlot, HoldsOneValue) {
    lifecycle::OneSlot<int> slot = newSlot();
    EXPECT_FALSE(readable(slot.fd(), 0));
    EXPECT_FALSE(slot.take().has_value());
    EXPECT_TRUE(slot.put(1));
    EXPECT_TRUE(readable(slot.fd(), 0));
    EXPECT_FALSE(slot.put(2));
    EXPECT_EQ(slot.take(), 1);
    EXPECT_FALSE(slot.take().has_value());
}

TEST(OneSlot, CopyOutlivesOwner) {
    auto owner =
        std::make_unique<lifecycle::OneSlot<Error>>(lifecycle::OneSlot<Error>::make().value());
    std::latch ownerGone(1);
    bool put = false;
    std::thread task([errCh = *owner, &ownerGone, &put] {
        ownerGone.wait();
        put = errCh.put(Error("late"));
    });
    owner.reset();
    ownerGone.count_down();
    task.join();
    EXPECT_TRUE(put);
}

TEST(WaitFirst, ReturnsTheReadyDescriptor) {
    lifecycle::OneSlot<int> a = newSlot();
    lifecycle::OneSlot<int> b = newSlot();
    b.put(1);
    EXPECT_EQ(lifecycle::waitFirst({a.fd(), b.fd()}), 1u);
    EXPECT_EQ(lifecycle::waitFirst({b.fd(), a.fd()}), 0u);
}

TEST(WaitFirst, FavoursNeitherWhenBothAreReady) {
    lifecycle::OneSlot<int> a = newSlot();
    lifecycle::OneSlot<int> b = newSlot();
    a.put(1);
    b.put(2);
    bool seen[2] = {false, false};
    // With a fair pick, 200 draws all landing on one side has odds of 2^-199.
    for (int i = 0; i < 200 && !(seen[0] && seen[1]); ++i) {
        auto first = lifecycle::waitFirst({a.fd(), b.fd()});
        ASSERT_TRUE(first) << first.error().text();
        seen[*first] = true;
    }
    EXPECT_TRUE(seen[0]);
    EXPECT_TRUE(seen[1]);
}

// Lowers this process's descriptor limit to limit, or, when limit is 0, to
// the lowest free descriptor number, so that no new descriptor can be made.
bool limitDescriptors(rlim_t limit) {
    if (limit == 0) {
        int lowest = dup(0);
        close(lowest);
        limit = static_cast<rlim_t>(lowest);
    }
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = limit;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Each helper meets a failing system call and hands the failure back; the
// process lives on to report it. A child writes the text it got and exits 0
// when the failure left the process as it was.
TEST(LifecycleFailures, ComeBackAsValues) {
    struct Case {
        std::string_view name;
        int (*run)();
        const char* text;
    };

    const Case cases[] = {
        {"captureWithoutDescriptor",
         [] {
             if (!limitDescriptors(0)) {
                 return 2;
             }
             auto capture = lifecycle::captureSignals({SIGINT, SIGTERM});
             if (capture) {
                 return 3;
             }
             std::fprintf(stderr, "[%s]\n", capture.error().text().c_str());
             // The failed capture gives the mask back: nothing stays blocked.
             sigset_t now;
             pthread_sigmask(SIG_BLOCK, nullptr, &now);
             return sigismember(&now, SIGTERM) == 0 && sigismember(&now, SIGINT) == 0 ? 0 : 4;
         },
         "signalfd: too many open files"},
        {"slotWithoutDescriptor",
         [] {
             if (!limitDescriptors(0)) {
                 return 2;
             }
             auto slot = lifecycle::OneSlot<Error>::make();
             if (slot) {
                 return 3;
             }
             std::fprintf(stderr, "[%s]\n", slot.error().text().c_str());
             return 0;
         },
         "eventfd: too many open files"},
        {"waitOverTheLimit",
         [] {
             auto slot = lifecycle::OneSlot<int>::make();
             // poll refuses a list longer than the descriptor limit.
             if (!slot || !limitDescriptors(1)) {
                 return 2;
             }
             auto first = lifecycle::waitFirst({slot->fd(), slot->fd()});
             if (first) {
                 return 3;
             }
             std::fprintf(stderr, "[%s]\n", first.error().text().c_str());
             return 0;
         },
         "poll: invalid argument"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EXIT(_exit(tc.run()), testing::ExitedWithCode(0),
                    "\\[" + std::string(tc.text) + "\\]");
    }
}

TEST(Deadline, PassesAtItsTimePoint) {
    struct Case {
        std::string_view name;
        std::chrono::milliseconds in;
        bool passedAtOnce;
        bool passedAfter100ms;
    };

    const Case cases[] = {
        {"past", -1000ms, true, true},
        {"soon", 20ms, false, true},
        {"far", 3600s, false, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto before = std::chrono::steady_clock::now();
        lifecycle::Timeout t = lifecycle::withTimeout(tc.in);
        EXPECT_GE(t.shutdownCtx.at(), before + tc.in);
        EXPECT_LE(t.shutdownCtx.at(), std::chrono::steady_clock::now() + tc.in);
        EXPECT_EQ(static_cast<bool>(t.shutdownCtx.err()), tc.passedAtOnce);
        std::this_thread::sleep_for(100ms);
        Error err = t.shutdownCtx.err();
        EXPECT_EQ(static_cast<bool>(err), tc.passedAfter100ms);
        if (err) {
            EXPECT_TRUE(err.is(errDeadlineExceeded));
            EXPECT_EQ(err.text(), "context deadline exceeded");
        }
        t.cancel();
    }
}

// The shutdown deadline is made when the descriptor table may be full.
TEST(Deadline, NeedsNoDescriptor) {
    EXPECT_EXIT(
        {
            // The lowest free descriptor number becomes the limit: no new
            // descriptor can be made from here on.
            int lowest = dup(0);
            close(lowest);
            rlimit lim{};
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = static_cast<rlim_t>(lowest);
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || dup(0) >= 0 || errno != EMFILE) {
                _exit(2);
            }
            lifecycle::Timeout t = lifecycle::withTimeout(5s);
            bool ok = !t.shutdownCtx.err();
            t.cancel();
            _exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
