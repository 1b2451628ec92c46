#include "sandbox/filter.h"

#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/policy.h"
#include "sandbox/sandbox.h"
#include "tests/census/bpf.h"
#include "tests/support/policylists.h"

namespace {

using namespace std::chrono_literals;

using support::allow;
using support::Listed;
using support::listed;
using support::Lists;
using support::refuse;
using support::x32Bit;

// Every number below this is asked of each filter: each number the kernel
// has today lies below it on both machines, with room to spare.
constexpr uint32_t numbersAsked = 1024;

// The edges of the numbers beyond, around the x32 bit and the top.
constexpr uint32_t farNumbers[] = {x32Bit - 1, x32Bit,     x32Bit + 1, x32Bit | 202,
                                   0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};

constexpr uint32_t oneTwo[] = {1, 2};
constexpr uint32_t one[] = {1};
constexpr uint32_t bitTwo[] = {2};

// Policies whose numbers sit where a search by halves can go wrong: at the
// lowest and the highest number, beside each other with other verdicts,
// in runs that make one range, listed twice, with the x32 bit, and enough of
// them that the jumps outrun a test's offset.
std::vector<Lists> edgePolicies() {
    std::vector<Lists> out;
    out.push_back(Lists("nothing"));
    out.push_back(Lists("lowestAlone").allowing(0));
    out.push_back(Lists("lowestRefused").refusing(0).allowing(1));
    out.push_back(Lists("highestBelowX32").allowing(x32Bit - 1).refusing(x32Bit - 2));
    out.push_back(Lists("topNumber").allowing(-1).refusing(-2));
    Lists runs("runs");
    for (int nr = 10; nr < 20; ++nr) {
        runs.allowing(nr).refusing(nr + 10);
    }
    runs.refusing(9).ruling(30, sandbox::Check::oneOf, oneTwo).allowing(33);
    runs.ruling(31, sandbox::Check::noneOf, one, 5);
    out.push_back(runs);
    Lists neighbours("neighboursOfAllowed");
    neighbours.allowing(100).refusing(101).allowing(102).refusing(103).allowing(104);
    neighbours.ruling(99, sandbox::Check::noBitsOf, bitTwo, 1);
    neighbours.ruling(105, sandbox::Check::ownPid, {});
    out.push_back(neighbours);
    Lists twice("listedTwice");
    twice.allowing(5).refusing(5).refusing(6).refusing(6).ruling(6, sandbox::Check::oneOf, one);
    twice.ruling(7, sandbox::Check::noneOf, one).ruling(7, sandbox::Check::oneOf, one);
    twice.refusing(7).allowing(8).allowing(8).allowing(9);
    out.push_back(twice);
    Lists x32("x32Numbers");
    x32.allowing(x32Bit).refusing(x32Bit + 1).ruling(x32Bit + 2, sandbox::Check::noneOf, one);
    x32.allowing(0).refusing(1).ruling(2, sandbox::Check::noneOf, one);
    out.push_back(x32);
    // Each number its own range, and the allowed and ruled ones listed
    // again as quiet, which their first place overrides.
    Lists dense("everyNumberItsOwnRange");
    for (uint32_t nr = 0; nr < numbersAsked; ++nr) {
        const int n = static_cast<int>(nr);
        if (nr % 4 == 0) {
            dense.allowing(n).refusing(n);
        } else if (nr % 4 == 1) {
            dense.refusing(n);
        } else if (nr % 8 == 2) {
            dense.ruling(n, sandbox::Check::oneOf, oneTwo).refusing(n);
        }
    }
    out.push_back(dense);
    // Where the jumps of the search first outrun a test's offset.
    for (int n = 124; n <= 140; ++n) {
        Lists reach("aroundTheReach" + std::to_string(n));
        for (int i = 0; i < n; ++i) {
            if (i % 3 == 2) {
                reach.refusing(2 * i);
            } else {
                reach.allowing(2 * i);
            }
        }
        out.push_back(reach);
    }
    out.push_back(Lists("sparse").allowing(0).allowing(300).refusing(600).allowing(1023));
    out.push_back(Lists("server", sandbox::serverPolicy()));
    out.push_back(Lists("probe", sandbox::probePolicy()));
    return out;
}

// The numbers to ask of p: every one below numbersAsked, each listed one and
// its neighbours, and the far ones.
std::vector<uint32_t> numbersFor(const sandbox::Policy& p) {
    std::vector<uint32_t> nrs;
    for (uint32_t nr = 0; nr < numbersAsked; ++nr) {
        nrs.push_back(nr);
    }
    auto around = [&nrs](int nr) {
        for (uint32_t d : {0xffffffffu, 0u, 1u}) {
            nrs.push_back(static_cast<uint32_t>(nr) + d);
        }
    };
    for (auto list : {p.allowed, p.quiet}) {
        for (const sandbox::Call& c : list) {
            around(c.nr);
        }
    }
    for (const sandbox::ArgRule& r : p.checked) {
        around(r.call.nr);
    }
    nrs.insert(nrs.end(), std::begin(farNumbers), std::end(farNumbers));
    return nrs;
}

// Each argument of a call asked is the one before it plus this, so that a
// rule that reads the wrong one is found out.
constexpr uint64_t argStep = 0x100;

// The first arguments of the calls of number nr to ask of p: some that no
// rule names, a high half that must not count, and for each rule of nr, each
// value it names and a neighbour, where that rule reads.
std::vector<uint64_t> argumentsFor(const sandbox::Policy& p, uint32_t nr, pid_t self) {
    std::vector<uint64_t> args = {0, 1, 2, 3, 5, 0xffffffff, (uint64_t{1} << 32) | 1};
    for (const sandbox::ArgRule& r : p.checked) {
        if (static_cast<uint32_t>(r.call.nr) != nr) {
            continue;
        }
        auto named = [&](uint64_t v) {
            args.push_back(v - argStep * r.arg);
            args.push_back(v + 1 - argStep * r.arg);
        };
        if (r.check == sandbox::Check::ownPid) {
            named(static_cast<uint32_t>(self));
        }
        for (uint32_t v : r.values) {
            named(v);
        }
    }
    return args;
}

// The most instructions a call of a search over n entries may take, its
// argument rule's tests aside: the architecture, the number, a test for each
// halving of the ranges they make (at most 2n + 1), the verdict. Where a
// jump must go through a step of its own, each halving may take one more.
int pathBound(size_t n, bool farJumps) {
    const int halvings = std::bit_width(2 * n);  // ceil(log2(2n + 1))
    return 4 + (farJumps ? 2 * halvings + 1 : halvings);
}

// Every number of every policy at the edges, with arguments on both sides of
// each rule, decided as the lists say, by a path that halves: the program
// for each as an interpreter runs it.
TEST(SandboxSearch, DecidesEveryNumberAsListed) {
    const pid_t self = 4242;
    for (const Lists& l : edgePolicies()) {
        SCOPED_TRACE(l.name);
        const sandbox::Policy p = l.policy();
        std::vector<sock_filter> prog = sandbox::buildFilter(p, self, SECCOMP_RET_KILL_PROCESS);
        const size_t entries = p.allowed.size() + p.checked.size() + p.quiet.size();
        const int bound = pathBound(entries, prog.size() > 255);
        int wrong = 0;
        for (uint32_t nr : numbersFor(p)) {
            for (uint64_t arg : argumentsFor(p, nr, self)) {
                seccomp_data d{};
                d.arch = p.arch;
                d.nr = static_cast<int>(nr);
                for (unsigned i = 0; i < std::size(d.args); ++i) {
                    d.args[i] = arg + argStep * i;
                }
                census::Verdict v = census::run(prog, d);
                Listed want = listed(p, d, self, SECCOMP_RET_KILL_PROCESS);
                // A rule reads its argument and tests each value.
                int most = bound;
                if (want.rule != nullptr) {
                    most += 1 + static_cast<int>(std::max<size_t>(want.rule->values.size(), 1));
                }
                if ((v.action != want.action || v.steps > most) && ++wrong <= 5) {
                    ADD_FAILURE() << "number " << nr << " argument " << arg << ": action "
                                  << v.action << " in " << v.steps << " instructions, want "
                                  << want.action << " in at most " << most;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// What became of a call in the kernel.
enum class Seen : uint8_t { allowed, refused, killed, notAsked };

Seen seenFor(uint32_t action) {
    switch (action) {
    case allow:
        return Seen::allowed;
    case refuse:
        return Seen::refused;
    default:
        return Seen::killed;
    }
}

// The number of the call that trapped last, as the kernel's SIGSYS names it.
volatile sig_atomic_t trapped = -1;

void onTrap(int, siginfo_t* si, void*) {
    trapped = si->si_syscall;
}

// Calls that only answer, made with every argument 0, on both machines.
constexpr int harmless[] = {__NR_getpid, __NR_getppid, __NR_getuid, __NR_geteuid,
                            __NR_getgid, __NR_getegid, __NR_gettid, __NR_sched_yield};

// What the process that asks needs once confined: a handler's return, its end.
constexpr int needed[] = {__NR_rt_sigreturn, __NR_exit_group};

// Numbers that newer kernels put to no filter at all, made where only a
// probe's own code may make them: x86-64's uretprobe, which then ends the
// process with SIGILL, and uprobe.
#if defined(__x86_64__)
constexpr std::array<int, 2> unfiltered = {335, 336};
#else
constexpr std::array<int, 0> unfiltered = {};
#endif

constexpr uint32_t zero[] = {0};
constexpr uint32_t five[] = {5};

// Policies whose every allowed call is harmless or needed, so that a child
// may make each number below numbersAsked and be told what became of it.
std::vector<Lists> kernelPolicies() {
    std::vector<Lists> out;
    Lists sparse("harmlessAlone");
    for (int nr : harmless) {
        sparse.allowing(nr);
    }
    Lists mixed("mixed");
    Lists runs("quietRuns");
    for (int nr : needed) {
        sparse.allowing(nr);
        mixed.allowing(nr);
        runs.allowing(nr);
    }
    mixed.allowing(__NR_getpid).allowing(__NR_gettid).allowing(__NR_sched_yield);
    mixed.ruling(__NR_getppid, sandbox::Check::oneOf, zero);
    mixed.ruling(__NR_getuid, sandbox::Check::noneOf, zero);
    mixed.ruling(__NR_getgid, sandbox::Check::noBitsOf, one);
    mixed.ruling(__NR_geteuid, sandbox::Check::ownPid, {});
    mixed.ruling(__NR_getegid, sandbox::Check::oneOf, five);
    for (int nr : harmless) {
        runs.allowing(nr);
    }
    for (int nr = 0; nr < static_cast<int>(numbersAsked); ++nr) {
        if (nr % 3 != 1) {
            mixed.refusing(nr);
        }
        if (nr / 32 % 2 == 0) {
            runs.refusing(nr);
        }
    }
    return {sparse, mixed, runs};
}

// The numbers a child makes: all below numbersAsked but those it needs and
// those no filter sees, and the far ones.
std::vector<uint32_t> numbersMade() {
    std::vector<uint32_t> nrs;
    for (int nr = 0; nr < static_cast<int>(numbersAsked); ++nr) {
        if (std::find(std::begin(needed), std::end(needed), nr) == std::end(needed) &&
            std::find(unfiltered.begin(), unfiltered.end(), nr) == unfiltered.end()) {
            nrs.push_back(static_cast<uint32_t>(nr));
        }
    }
    for (uint32_t nr : {x32Bit - 1, x32Bit, x32Bit + 1, x32Bit | __NR_getpid, 0x7fffffffu}) {
        nrs.push_back(nr);
    }
    return nrs;
}

// In a child confined by p's filter, which traps where it would kill, makes
// each of nrs with every argument 0 and writes what became of it to seen.
void makeEach(const sandbox::Policy& p, std::span<const uint32_t> nrs, Seen* seen) {
    struct sigaction sa {};

    sa.sa_sigaction = onTrap;
    sa.sa_flags = SA_SIGINFO;
    std::vector<sock_filter> prog = sandbox::buildFilter(p, ::getpid(), SECCOMP_RET_TRAP);
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (::sigaction(SIGSYS, &sa, nullptr) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
        ::_exit(3);
    }
    for (size_t i = 0; i < nrs.size(); ++i) {
        trapped = -1;
        long r = ::syscall(static_cast<long>(nrs[i]), 0, 0, 0, 0, 0, 0);
        if (trapped == static_cast<int>(nrs[i])) {
            seen[i] = Seen::killed;
        } else {
            seen[i] = r == -1 && errno == EACCES ? Seen::refused : Seen::allowed;
        }
    }
    ::_exit(0);
}

// The exit status of pid, which is killed if it has not ended by its bound.
int reap(pid_t pid) {
    auto end = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    return status;
}

// The kernel runs each filter as the lists say for every number below
// numbersAsked and the far ones, with the calls it lets through unread (its
// cache of the numbers the program allows without an argument) among them.
TEST(SandboxSearch, KernelDecidesEveryNumberAsListed) {
    if (::prctl(PR_GET_SECCOMP) != 0 || !sandbox::built) {
        GTEST_SKIP() << "no seccomp filter here (emulator, or a build without the sandbox)";
    }
    const std::vector<uint32_t> nrs = numbersMade();
    const size_t bytes = nrs.size() * sizeof(Seen);
    void* shared =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* seen = static_cast<Seen*>(shared);
    for (const Lists& l : kernelPolicies()) {
        SCOPED_TRACE(l.name);
        const sandbox::Policy p = l.policy();
        std::fill(seen, seen + nrs.size(), Seen::notAsked);
        pid_t pid = ::fork();
        if (pid == 0) {
            makeEach(p, nrs, seen);
        }
        int status = reap(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        int wrong = 0;
        for (size_t i = 0; i < nrs.size(); ++i) {
            seccomp_data d{};
            d.arch = p.arch;
            d.nr = static_cast<int>(nrs[i]);
            Seen want = seenFor(listed(p, d, pid, SECCOMP_RET_TRAP).action);
            if (seen[i] != want && ++wrong <= 5) {
                ADD_FAILURE() << "number " << nrs[i] << ": " << static_cast<int>(seen[i])
                              << ", want " << static_cast<int>(want);
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    ::munmap(shared, bytes);
}

}  // namespace
