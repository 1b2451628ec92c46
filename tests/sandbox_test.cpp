#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/logline.h"
#include "lifecycle/task.h"
#include "sandbox/filter.h"
#include "sandbox/landlock.h"
#include "sandbox/policy.h"
#include "tests/census/bpf.h"

namespace {

using namespace std::chrono_literals;

#if defined(__x86_64__)
// The x86-64 kernel has a plain epoll_wait call; newer architectures such as arm64 offer only
// epoll_pwait, so the number to test differs.
constexpr int waitEvents = __NR_epoll_wait;
#else
constexpr int waitEvents = __NR_epoll_pwait;
#endif

// What became of a call made inside the sandbox.
enum class Outcome { allowed, refused, killed };

// Gives test failures readable text in place of enum numbers.
std::string describe(Outcome o) {
    switch (o) {
    case Outcome::allowed:
        return "allowed";
    case Outcome::refused:
        return "refused with EACCES";
    case Outcome::killed:
        return "killed by SIGSYS";
    }
    return "";
}

struct FilterCase {
    const char* name;
    uint32_t arch;
    int nr;
    unsigned arg;  // the argument set to value; the others are 0
    uint64_t value;
    uint32_t action;
};

// The filter program itself, as an interpreter runs it: the verdicts, by the
// call and the argument a rule reads.
TEST(SandboxFilter, DecidesByCallAndArgument) {
    const uint32_t arch = sandbox::serverPolicy().arch;
    const uint32_t refuse = SECCOMP_RET_ERRNO | EACCES;
    const uint32_t allow = SECCOMP_RET_ALLOW;
    const uint32_t kill = SECCOMP_RET_KILL_PROCESS;
    const pid_t self = 4242;
    const FilterCase cases[] = {
        {"waitForEvents", arch, waitEvents, 0, 0, allow},
        {"read", arch, __NR_read, 0, 0, allow},
        {"send", arch, __NR_sendto, 0, 0, allow},
        {"accept", arch, __NR_accept4, 0, 0, allow},
        {"close", arch, __NR_close, 0, 0, allow},
        {"mapData", arch, __NR_mmap, 2, PROT_READ | PROT_WRITE, allow},
        {"mapCode", arch, __NR_mmap, 2, PROT_READ | PROT_EXEC, kill},
        {"protectCode", arch, __NR_mprotect, 2, PROT_EXEC, kill},
        {"lock", arch, __NR_futex, 1, FUTEX_WAIT_PRIVATE, allow},
        {"conditionWait", arch, __NR_futex, 1, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
         allow},
        {"guardOfAStatic", arch, __NR_futex, 1, FUTEX_WAKE, allow},
        {"priorityLock", arch, __NR_futex, 1, FUTEX_LOCK_PI_PRIVATE, kill},
        {"requeue", arch, __NR_futex, 1, FUTEX_CMP_REQUEUE_PRIVATE, kill},
        {"wakeByOperation", arch, __NR_futex, 1, FUTEX_WAKE_OP_PRIVATE, kill},
        {"givePagesBack", arch, __NR_madvise, 2, MADV_DONTNEED, allow},
        {"hugePages", arch, __NR_madvise, 2, MADV_HUGEPAGE, allow},
        {"pageOut", arch, __NR_madvise, 2, MADV_PAGEOUT, kill},
        {"heapCheckMessage", arch, __NR_writev, 0, STDERR_FILENO, allow},
        {"writevElsewhere", arch, __NR_writev, 0, 5, kill},
        {"raiseInThisProcess", arch, __NR_tgkill, 0, self, allow},
        {"signalAnotherProcess", arch, __NR_tgkill, 0, self + 1, kill},
        {"signalByThreadId", arch, __NR_tkill, 0, self, kill},
        {"threadId", arch, __NR_gettid, 0, 0, allow},
        {"returnFromHandler", arch, __NR_rt_sigreturn, 0, 0, allow},
        {"actionForInterrupt", arch, __NR_rt_sigaction, 0, SIGINT, allow},
        {"handlerForSigsys", arch, __NR_rt_sigaction, 0, SIGSYS, kill},
        {"openFile", arch, __NR_openat, 0, 0, refuse},
        {"exec", arch, __NR_execve, 0, 0, kill},
        {"socket", arch, __NR_socket, 0, 0, kill},
        {"x32Read", arch, 0x40000000 | __NR_read, 0, 0, kill},
        {"otherArch", AUDIT_ARCH_I386, __NR_read, 0, 0, kill},
    };
    std::vector<sock_filter> prog = sandbox::buildFilter(sandbox::serverPolicy(), self, kill);
    RecordProperty("filterInstructions", static_cast<int>(prog.size()));
    for (const FilterCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        seccomp_data d{};
        d.nr = tc.nr;
        d.arch = tc.arch;
        d.args[tc.arg] = tc.value;
        census::Verdict v = census::run(prog, d);
        EXPECT_EQ(v.action, tc.action);
    }
    // Where the kernel has no process-wide kill, a refused call traps.
    prog = sandbox::buildFilter(sandbox::serverPolicy(), self, SECCOMP_RET_TRAP);
    seccomp_data socketCall{};
    socketCall.nr = __NR_socket;
    socketCall.arch = arch;
    EXPECT_EQ(census::run(prog, socketCall).action, SECCOMP_RET_TRAP);
}

// Descriptors made before the sandbox, as a server holds them when it closes.
struct Held {
    int listener = -1;
    int client = -1;  // connected to listener, not yet accepted
    int spare = -1;   // a TCP socket that is not connected
    int pipe[2] = {-1, -1};
    int ep = -1;
    int ev = -1;
    int abstract = -1;          // a Unix listener with an abstract name
    int manager = -1;           // a Unix datagram socket, as a service manager's
    int notify = -1;            // connected to manager before the sandbox, as the server's
    pid_t parent = ::getpid();  // the process that made these, for its child to name
    sockaddr_in addr{};
    sockaddr_un abstractAddr{};

    Held() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 8);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::pipe2(pipe, O_CLOEXEC | O_NONBLOCK);
        ::write(pipe[1], "x", 1);
        ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, pipe[0], &e);
        ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        abstractAddr.sun_family = AF_UNIX;
        std::string name = "sandbox-test-" + std::to_string(::getpid());
        name.copy(abstractAddr.sun_path + 1, name.size());
        ::bind(abstract, reinterpret_cast<sockaddr*>(&abstractAddr), sizeof abstractAddr);
        ::listen(abstract, 1);
        // An abstract name, which Landlock's scope keeps a confined process
        // from reaching anew: the server's notify socket is connected first.
        manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un managerAddr{};
        managerAddr.sun_family = AF_UNIX;
        std::string managerName = "sandbox-test-manager-" + std::to_string(::getpid());
        managerName.copy(managerAddr.sun_path + 1, managerName.size());
        socklen_t managerLen =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + managerName.size());
        ::bind(manager, reinterpret_cast<sockaddr*>(&managerAddr), managerLen);
        notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::connect(notify, reinterpret_cast<sockaddr*>(&managerAddr), managerLen);
    }

    ~Held() {
        for (int fd :
             {listener, client, spare, pipe[0], pipe[1], ep, ev, abstract, manager, notify}) {
            ::close(fd);
        }
    }
};

// 0 when the call succeeded, else its errno.
int result(long r) {
    // The call has already been made when its result arrives here, so errno still belongs to it.
    // Rows with several calls add up these results, and the sum is 0 only if all of them
    // succeeded.
    return r < 0 ? errno : 0;
}

using Action = std::function<int(Held&)>;

// Runs act in a child process confined by confine (which returns false when it
// could not be), and reports what became of the call.
Outcome runConfined(const std::function<bool()>& confine, const Action& act, int* err) {
    // Opened before the fork because the child, once confined, could not open them itself.
    Held h;
    pid_t pid = ::fork();
    if (pid == 0) {
        // A child that cannot be confined exits with 255, which the rows do not expect as an
        // error, so it is not mistaken for a refusal with EACCES. Leaving through _exit also skips
        // the exit handlers and destructors copied from the test process.
        if (!confine()) {
            ::_exit(255);
        }
        ::_exit(act(h));
    }
    int status = 0;
    auto end = std::chrono::steady_clock::now() + 5s;
    // With WNOHANG the wait returns 0 while the child is still running, so the loop can watch its
    // deadline.
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        // A child stuck for over five seconds is killed and reaped. It is then reported as
        // -SIGKILL, which matches no expected errno.
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    *err = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // Signals are passed on as negative numbers, so they cannot be confused with exit codes.
    // SIGSYS is the signal a seccomp kill delivers; death by another signal comes back as refused
    // with a negative err, which the check on the errno then rejects.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) {
        return Outcome::killed;
    }
    return *err == 0 ? Outcome::allowed : Outcome::refused;
}

bool seccompAvailable() {
    // The call returns 0 only if the kernel supports seccomp and this thread is not filtered yet,
    // so the test is skipped when it already runs under a filter.
    return ::prctl(PR_GET_SECCOMP) == 0 && sandbox::built;
}

struct Row {
    const char* name;
    Action act;
    Outcome want;
};

// The server's sandbox in a child process: what it still may do, and what
// it refuses, quietly for files, by killing the process for the rest.
TEST(Sandbox, RefusesAllButServing) {
    if (!seccompAvailable()) {
        GTEST_SKIP() << "no seccomp filter here (emulator, or a build without the sandbox)";
    }
    static char page[4096] __attribute__((aligned(4096)));
    const Row rows[] = {
        {"openDevNull", [](Held&) { return result(::open("/dev/null", O_RDONLY)); },
         Outcome::refused},
        {"createFile", [](Held&) { return result(::open("/tmp", O_TMPFILE | O_WRONLY, 0600)); },
         Outcome::refused},
        {"statRoot",
         [](Held&) {
             struct stat st;
             return result(::stat("/", &st));
         },
         Outcome::refused},
        {"exec",
         [](Held&) {
             char* argv[] = {nullptr};
             return result(::execve("/bin/true", argv, argv));
         },
         Outcome::killed},
        {"newSocket", [](Held&) { return result(::socket(AF_INET, SOCK_STREAM, 0)); },
         Outcome::killed},
        {"connectLoopback",
         [](Held& h) {
             return result(::connect(h.spare, reinterpret_cast<sockaddr*>(&h.addr), sizeof h.addr));
         },
         Outcome::killed},
        {"bind",
         [](Held& h) {
             sockaddr_in a = h.addr;
             a.sin_port = 0;
             return result(::bind(h.spare, reinterpret_cast<sockaddr*>(&a), sizeof a));
         },
         Outcome::killed},
        {"mapCode",
         [](Held&) {
             void* p =
                 ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return p == MAP_FAILED ? errno : 0;
         },
         Outcome::killed},
        {"protectCode", [](Held&) { return result(::mprotect(page, 4096, PROT_READ | PROT_EXEC)); },
         Outcome::killed},
        {"ptrace", [](Held&) { return result(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); },
         Outcome::killed},
        {"fork", [](Held&) { return result(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); },
         Outcome::killed},
        {"signalParent", [](Held& h) { return result(::kill(h.parent, 0)); }, Outcome::killed},
        {"raiseInParent",
         [](Held& h) { return result(::syscall(SYS_tgkill, h.parent, h.parent, 0)); },
         Outcome::killed},
        {"priorityLock",
         [](Held&) {
             int word = 0;
             return result(::syscall(SYS_futex, &word, FUTEX_LOCK_PI_PRIVATE, 0, nullptr));
         },
         Outcome::killed},
        {"pageOut",
         [](Held&) {
             void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return result(::madvise(p, 4096, MADV_PAGEOUT));
         },
         Outcome::killed},
        {"writevToPipe",
         [](Held& h) {
             iovec v{const_cast<char*>("y"), 1};
             return result(::writev(h.pipe[1], &v, 1));
         },
         Outcome::killed},
        {"handlerForSigsys",
         [](Held&) {
             struct sigaction sa {};
             sa.sa_handler = [](int) {};
             return result(::sigaction(SIGSYS, &sa, nullptr));
         },
         Outcome::killed},
        {"ioUring", [](Held&) { return result(::syscall(__NR_io_uring_setup, 1, nullptr)); },
         Outcome::killed},
        {"bpf", [](Held&) { return result(::syscall(__NR_bpf, 0, nullptr, 0)); }, Outcome::killed},
        {"readWrite",
         [](Held& h) {
             char c;
             return result(::read(h.pipe[0], &c, 1)) + result(::write(h.pipe[1], "y", 1));
         },
         Outcome::allowed},
        {"acceptSendPeekShutdownClose",
         [](Held& h) {
             char c;
             int fd = ::accept4(h.listener, nullptr, nullptr, SOCK_CLOEXEC);
             return result(fd) + result(::send(h.client, "y", 1, MSG_NOSIGNAL)) +
                    result(::recv(fd, &c, 1, MSG_PEEK)) + result(::shutdown(fd, SHUT_WR)) +
                    result(::close(fd));
         },
         Outcome::allowed},
        {"resizeAndReset",
         [](Held& h) {
             int fd = ::accept4(h.listener, nullptr, nullptr, SOCK_CLOEXEC);
             int bytes = 65536;
             linger now{.l_onoff = 1, .l_linger = 0};
             return result(fd) +
                    result(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes)) +
                    result(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now)) +
                    result(::close(fd));
         },
         Outcome::allowed},
        {"tellServiceManager",
         [](Held& h) {
             return result(::send(h.notify, "WATCHDOG=1", 10, MSG_DONTWAIT | MSG_NOSIGNAL));
         },
         Outcome::allowed},
        {"otherSocketOption",
         [](Held& h) {
             int fd = ::accept4(h.listener, nullptr, nullptr, SOCK_CLOEXEC);
             int on = 1;
             return result(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
         },
         Outcome::killed},
        {"allowedNameAtAnotherLevel",
         [](Held& h) {
             // 8 is SO_RCVBUF at SOL_SOCKET, and TCP_WINDOW_CLAMP at IPPROTO_TCP.
             int fd = ::accept4(h.listener, nullptr, nullptr, SOCK_CLOEXEC);
             int bytes = 65536;
             return result(::setsockopt(fd, IPPROTO_TCP, SO_RCVBUF, &bytes, sizeof bytes));
         },
         Outcome::killed},
        {"waitForEvents",
         [](Held& h) {
             epoll_event e[4];
             epoll_event mod{};
             mod.events = EPOLLIN | EPOLLOUT;
             return result(::epoll_wait(h.ep, e, 4, 0)) +
                    result(::epoll_ctl(h.ep, EPOLL_CTL_MOD, h.pipe[0], &mod));
         },
         Outcome::allowed},
        {"wakeAndPoll",
         [](Held& h) {
             uint64_t one = 1;
             pollfd p{h.ev, POLLIN, 0};
             return result(::write(h.ev, &one, sizeof one)) + result(::poll(&p, 1, 0));
         },
         Outcome::allowed},
        {"allocate",
         [](Held&) {
             void* p = ::mmap(nullptr, 1 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (p == MAP_FAILED) {
                 return errno;
             }
             return result(::mprotect(p, 4096, PROT_READ | PROT_WRITE)) +
                    result(::madvise(p, 4096, MADV_DONTNEED)) + result(::munmap(p, 1 << 20)) +
                    result(::syscall(SYS_brk, 0) == 0 ? -1 : 0);
         },
         Outcome::allowed},
        {"clockAndSleep",
         [](Held&) {
             timespec now{};
             timespec pause{0, 1000000};
             return result(::clock_gettime(CLOCK_MONOTONIC, &now)) +
                    result(::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr) == 0 ? 0 : -1);
         },
         Outcome::allowed},
        {"lockAndSignalMask",
         [](Held&) {
             int word = 0;
             sigset_t s;
             sigemptyset(&s);
             return result(::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr)) +
                    result(::sigprocmask(SIG_BLOCK, &s, nullptr)) + result(::getpid());
         },
         Outcome::allowed},
        {"lastWords",
         [](Held&) {
             // What the C library's fatal paths call, short of the end:
             // an empty message, and the signal that only checks.
             iovec v{const_cast<char*>(""), 0};
             struct sigaction sa {};
             sa.sa_handler = SIG_DFL;
             return result(::writev(STDERR_FILENO, &v, 1)) +
                    result(::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0)) +
                    result(::sigaction(SIGINT, &sa, nullptr));
         },
         Outcome::allowed},
    };
    auto confine = [] { return !sandbox::enter(sandbox::serverPolicy()); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int err = 0;
        Outcome got = runConfined(confine, row.act, &err);
        EXPECT_EQ(describe(got), describe(row.want)) << "exit code or signal " << err;
        if (got == Outcome::refused) {
            EXPECT_EQ(err, EACCES);
        }
    }
}

// Landlock alone, as far as this kernel's ABI reaches: the layer that still
// holds if the filter ever let one of these calls through.
TEST(Sandbox, LandlockRefusesFilesTcpAndOutsideSignals) {
    // Called this way, the kernel creates no ruleset and returns its Landlock ABI version, or a
    // negative value where Landlock is missing.
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1);
    if (abi < 1 || !sandbox::built) {
        GTEST_SKIP() << "no Landlock here";
    }

    // The exact errno is kept instead of an outcome because Landlock answers EACCES for files and
    // TCP but EPERM for signals and abstract sockets.
    struct LandlockRow {
        const char* name;
        long minAbi;
        Action act;
        int wantErr;
    };

    // The last row expects success: rights are checked when a file is opened, so a pipe opened
    // before confinement can still be written.
    const LandlockRow rows[] = {
        {"openDevNull", 1, [](Held&) { return result(::open("/dev/null", O_RDONLY)); }, EACCES},
        {"bindTcp", 4,
         [](Held&) {
             // Landlock does not stop the creation of a socket, so this can happen inside the
             // child, and the error comes from bind.
             int fd = ::socket(AF_INET, SOCK_STREAM, 0);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             return result(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
         },
         EACCES},
        {"connectLoopback", 4,
         [](Held& h) {
             return result(::connect(h.spare, reinterpret_cast<sockaddr*>(&h.addr), sizeof h.addr));
         },
         EACCES},
        {"signalParent", 6, [](Held&) { return result(::kill(::getppid(), 0)); }, EPERM},
        {"connectAbstractUnix", 6,
         [](Held& h) {
             // The listener was created outside the child's Landlock domain, and that is what
             // makes this connection a refused one.
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             return result(::connect(fd, reinterpret_cast<sockaddr*>(&h.abstractAddr),
                                     sizeof h.abstractAddr));
         },
         EPERM},
        {"writeHeldPipe", 1, [](Held& h) { return result(::write(h.pipe[1], "y", 1)); }, 0},
    };
    auto confine = [] {
        // An unprivileged process must give up gaining new privileges before Landlock lets it
        // restrict itself, so the prctl has to come first.
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && sandbox::confineThread() > 0;
    };
    for (const LandlockRow& row : rows) {
        // An older kernel cannot enforce this row's rule, so the call would go through.
        if (row.minAbi > abi) {
            continue;
        }
        SCOPED_TRACE(row.name);
        int err = -1;
        // The returned outcome is ignored since it does not tell EPERM from EACCES; err carries
        // the errno, 255 for a failed setup or a negative signal.
        runConfined(confine, row.act, &err);
        EXPECT_EQ(err, row.wantErr);
    }
}

// A policy of made-up calls, each list longer than a test's 8-bit offset
// reaches: the first entries jump past hundreds of instructions, and the
// argument rule's block is longer than a skip over it can reach.
struct LongPolicy {
    static constexpr int count = 300;
    static constexpr int firstAllowed = 1000;
    static constexpr int ruled = 1500;  // allowed when its first argument is below count
    static constexpr int firstQuiet = 2000;

    std::vector<sandbox::Call> allowed;
    std::vector<uint32_t> values;
    std::vector<sandbox::ArgRule> checked;
    std::vector<sandbox::Call> quiet;

    LongPolicy() {
        allowed.push_back({"exit_group", __NR_exit_group});
        for (int i = 0; i < count; ++i) {
            allowed.push_back({"allowed", firstAllowed + i});
            values.push_back(static_cast<uint32_t>(i));
            quiet.push_back({"quiet", firstQuiet + i});
        }
        checked.push_back({{"ruled", ruled}, 0, sandbox::Check::oneOf, values});
    }

    sandbox::Policy policy() const {
        return {sandbox::serverPolicy().arch, allowed, checked, quiet};
    }
};

// Every jump lands where it should, however far: the interpreter follows each
// entry to its verdict, and the kernel takes the program and agrees.
TEST(SandboxFilter, FarJumpsReachTheirTargets) {
    const LongPolicy lp;
    const sandbox::Policy p = lp.policy();
    std::vector<sock_filter> prog = sandbox::buildFilter(p, ::getpid(), SECCOMP_RET_KILL_PROCESS);
    auto verdict = [&](int nr, uint64_t arg0) {
        seccomp_data d{};
        d.nr = nr;
        d.arch = p.arch;
        d.args[0] = arg0;
        return census::run(prog, d).action;
    };
    for (int i = 0; i < LongPolicy::count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(verdict(LongPolicy::firstAllowed + i, 0), SECCOMP_RET_ALLOW);
        EXPECT_EQ(verdict(LongPolicy::ruled, static_cast<uint64_t>(i)), SECCOMP_RET_ALLOW);
        EXPECT_EQ(verdict(LongPolicy::firstQuiet + i, 0), SECCOMP_RET_ERRNO | EACCES);
    }
    EXPECT_EQ(verdict(LongPolicy::ruled, LongPolicy::count), SECCOMP_RET_KILL_PROCESS);
    EXPECT_EQ(verdict(LongPolicy::firstAllowed + LongPolicy::count, 0), SECCOMP_RET_KILL_PROCESS);

    if (!seccompAvailable()) {
        GTEST_SKIP() << "no seccomp filter here (emulator, or a build without the sandbox)";
    }
    auto confine = [&prog] {
        sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
    };
    // Numbers the kernel does not know: let through, they fail with ENOSYS.
    auto act = [](Held&) {
        for (int i = 0; i < LongPolicy::count; ++i) {
            if (::syscall(LongPolicy::firstAllowed + i) != -1 || errno != ENOSYS ||
                ::syscall(LongPolicy::ruled, i) != -1 || errno != ENOSYS ||
                ::syscall(LongPolicy::firstQuiet + i) != -1 || errno != EACCES) {
                return 1;
            }
        }
        return 0;
    };
    int err = 0;
    EXPECT_EQ(describe(runConfined(confine, act, &err)), describe(Outcome::allowed))
        << "exit code or signal " << err;
}

// How a child process ended: its wait status (none when it outlived its
// bound and was killed) and what it wrote to standard error.
struct Ended {
    std::optional<int> status;
    std::string err;
};

std::string describe(const Ended& e) {
    if (!e.status) {
        return "still running";
    }
    if (WIFSIGNALED(*e.status)) {
        return std::string("killed by ") + ::sigabbrev_np(WTERMSIG(*e.status));
    }
    return "exit " + std::to_string(WEXITSTATUS(*e.status));
}

// Reads errFd to its end and reaps pid, both by end; kills pid past it.
Ended collect(pid_t pid, int errFd, std::chrono::steady_clock::time_point end) {
    Ended out;
    char buf[512];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{errFd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        ssize_t k = ::read(errFd, buf, sizeof buf);
        if (k <= 0) {
            break;
        }
        out.err.append(buf, static_cast<size_t>(k));
    }
    ::close(errFd);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) {
        // Its standard error is closed only once it has ended, or when time ran out.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
            return out;
        }
    }
    out.status = status;
    return out;
}

// Runs act in a child process on a thread started before confine, as the
// serving thread is, with the child's main thread waiting as main's does.
// Once confined, the child is sent signal first (0: none), then act runs. The
// child exits 0 when act returns, 3 when confine fails; it leaves no core.
Ended runOnThread(const std::function<bool()>& confine, const std::function<void()>& act,
                  int first) {
    int errPipe[2], ready[2], go[2], done[2];
    for (int* fds : {errPipe, ready, go, done}) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return {};
        }
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], STDERR_FILENO);
        ::prctl(PR_SET_DUMPABLE, 0);
        lifecycle::fatalOnUncaught();
        // The thread makes calls of its own as it starts: it is confined
        // only once it runs.
        Error err = lifecycle::startTask([&] {
            char c;
            ::write(done[1], "s", 1);
            if (::read(go[0], &c, 1) == 1) {
                act();
                ::write(done[1], "d", 1);
            }
        });
        char c;
        if (err || ::read(done[0], &c, 1) != 1 || !confine()) {
            ::_exit(3);
        }
        ::write(ready[1], "r", 1);
        ::read(done[0], &c, 1);
        ::_exit(0);
    }
    for (int fd : {errPipe[1], ready[1], go[0], done[0], done[1]}) {
        ::close(fd);
    }
    auto end = std::chrono::steady_clock::now() + 10s;
    pollfd p{ready[0], POLLIN, 0};
    char c;
    if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1) {
        if (first != 0) {
            ::kill(pid, first);
        }
        ::write(go[1], "g", 1);
    }
    ::close(ready[0]);
    ::close(go[1]);
    return collect(pid, errPipe[0], end);
}

bool enterServerSandbox() {
    return !sandbox::enter(sandbox::serverPolicy());
}

struct LastWords {
    const char* name;
    std::function<void()> act;
    int first;            // a signal sent before act runs
    int endsBy;           // the signal that ends the process; 0: it exits 0
    const char* message;  // what it writes to standard error, in part
};

// The C library's and the run-time's fatal paths end under the server's
// filter as they do without it: their message, then their signal.
TEST(Sandbox, FatalPathsEndAsTheyWouldUnconfined) {
    if (!seccompAvailable()) {
        GTEST_SKIP() << "no seccomp filter here (emulator, or a build without the sandbox)";
    }
    [[maybe_unused]] static volatile bool holds = false;
    const LastWords cases[] = {
        {"abort", [] { std::abort(); }, 0, SIGABRT, ""},
        // The server's terminate handler has no text for it, and aborts.
        {"nonStandardException", [] { throw 42; }, 0, SIGABRT, ""},
        {"doubleFree",
         [] {
             char* volatile p = static_cast<char*>(std::malloc(32));
             std::free(p);
             std::free(p);
         },
         0, SIGABRT, "free(): double free detected in tcache 2\n"},
        // The C library's own handler takes it from another process and returns.
        {"signal33", [] {}, 33, 0, ""},
#ifndef NDEBUG
        {"assertion", [] { assert(holds); }, 0, SIGABRT, "Assertion `holds' failed.\n"},
#endif
    };
    for (const LastWords& tc : cases) {
        SCOPED_TRACE(tc.name);
        Ended unconfined = runOnThread([] { return true; }, tc.act, tc.first);
        Ended confined = runOnThread(enterServerSandbox, tc.act, tc.first);
        std::string want =
            tc.endsBy == 0 ? "exit 0" : std::string("killed by ") + ::sigabbrev_np(tc.endsBy);
        EXPECT_EQ(describe(unconfined), want) << unconfined.err;
        EXPECT_EQ(describe(confined), want) << confined.err;
        EXPECT_EQ(confined.err, unconfined.err);
        EXPECT_TRUE(confined.err.ends_with(tc.message)) << confined.err;
        EXPECT_EQ(confined.err.empty(), *tc.message == '\0') << confined.err;
    }
}

// Where the kernel has no process-wide kill the filter traps: the SIGSYS ends
// every thread, so a serving thread's refused call cannot leave main waiting
// with the listener open, and no handler may be put in its way.
TEST(Sandbox, TrapEndsEveryThread) {
    if (!seccompAvailable()) {
        GTEST_SKIP() << "no seccomp filter here (emulator, or a build without the sandbox)";
    }

    struct Case {
        const char* name;
        std::function<void()> act;
        const char* want;
    };

    const Case cases[] = {
        {"newSocket", [] { ::socket(AF_INET, SOCK_STREAM, 0); }, "killed by SYS"},
        {"handlerForSigsys",
         [] {
             struct sigaction sa {};
             sa.sa_handler = [](int) {};
             ::sigaction(SIGSYS, &sa, nullptr);
         },
         "killed by SYS"},
        {"allowedCall", [] { ::getpid(); }, "exit 0"},
    };
    auto confine = [] {
        std::vector<sock_filter> prog =
            sandbox::buildFilter(sandbox::serverPolicy(), ::getpid(), SECCOMP_RET_TRAP);
        sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) ==
                   0;
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(describe(runOnThread(confine, tc.act, 0)), tc.want);
    }
}

// A filter the kernel refuses is the process's end with a fatal line, not a
// process that goes on unconfined: here a program longer than the kernel takes.
TEST(Sandbox, RefusedFilterIsFatal) {
    if (!seccompAvailable()) {
        GTEST_SKIP() << "no seccomp filter here (emulator, or a build without the sandbox)";
    }
    // Every other number, so that each one and each gap between is a range
    // of its own for the search.
    std::vector<sandbox::Call> many;
    for (int i = 0; i < BPF_MAXINSNS; ++i) {
        many.push_back({"made up", 1000 + 2 * i});
    }
    const sandbox::Policy tooLong{sandbox::serverPolicy().arch, many, {}, {}};
    auto act = [&tooLong] {
        if (Error err = sandbox::enter(tooLong)) {
            logFatal(err);
        }
    };
    Ended e = runOnThread([] { return true; }, act, 0);
    EXPECT_EQ(describe(e), "exit 1");
    EXPECT_TRUE(e.err.ends_with(" seccomp: invalid argument\n")) << e.err;
}

}  // namespace
