#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/futex.h>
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
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "sandbox/filter.h"
#include "sandbox/landlock.h"
#include "sandbox/policy.h"
#include "tests/census/bpf.h"

namespace {

using namespace std::chrono_literals;

#if defined(__x86_64__)
constexpr int waitEvents = __NR_epoll_wait;
#else
constexpr int waitEvents = __NR_epoll_pwait;
#endif

// What became of a call made inside the sandbox.
enum class Outcome { allowed, refused, killed };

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
    uint64_t prot;
    uint32_t action;
    int maxSteps;  // 0: any
};

// The filter program itself, as an interpreter runs it: the verdicts, and
// that the calls of every request are decided in a handful of instructions.
TEST(SandboxFilter, DecidesTopToBottom) {
    const uint32_t arch = sandbox::serverPolicy().arch;
    const uint32_t refuse = SECCOMP_RET_ERRNO | EACCES;
    const FilterCase cases[] = {
        {"waitForEvents", arch, waitEvents, 0, SECCOMP_RET_ALLOW, 5},
        {"read", arch, __NR_read, 0, SECCOMP_RET_ALLOW, 6},
        {"send", arch, __NR_sendto, 0, SECCOMP_RET_ALLOW, 7},
        {"accept", arch, __NR_accept4, 0, SECCOMP_RET_ALLOW, 8},
        {"close", arch, __NR_close, 0, SECCOMP_RET_ALLOW, 9},
        {"mapData", arch, __NR_mmap, PROT_READ | PROT_WRITE, SECCOMP_RET_ALLOW, 0},
        {"mapCode", arch, __NR_mmap, PROT_READ | PROT_EXEC, SECCOMP_RET_KILL_PROCESS, 0},
        {"protectCode", arch, __NR_mprotect, PROT_EXEC, SECCOMP_RET_KILL_PROCESS, 0},
        {"openFile", arch, __NR_openat, 0, refuse, 0},
        {"exec", arch, __NR_execve, 0, SECCOMP_RET_KILL_PROCESS, 0},
        {"socket", arch, __NR_socket, 0, SECCOMP_RET_KILL_PROCESS, 0},
        {"x32Read", arch, 0x40000000 | __NR_read, 0, SECCOMP_RET_KILL_PROCESS, 0},
        {"otherArch", AUDIT_ARCH_I386, __NR_read, 0, SECCOMP_RET_KILL_PROCESS, 0},
    };
    std::vector<sock_filter> prog = sandbox::buildFilter(sandbox::serverPolicy());
    RecordProperty("filterInstructions", static_cast<int>(prog.size()));
    for (const FilterCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        seccomp_data d{};
        d.nr = tc.nr;
        d.arch = tc.arch;
        d.args[2] = tc.prot;
        census::Verdict v = census::run(prog, d);
        EXPECT_EQ(v.action, tc.action);
        if (tc.maxSteps > 0) {
            EXPECT_LE(v.steps, tc.maxSteps);
        }
    }
}

// Descriptors made before the sandbox, as a server holds them when it closes.
struct Held {
    int listener = -1;
    int client = -1;  // connected to listener, not yet accepted
    int spare = -1;   // a TCP socket that is not connected
    int pipe[2] = {-1, -1};
    int ep = -1;
    int ev = -1;
    int abstract = -1;  // a Unix listener with an abstract name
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
    }

    ~Held() {
        for (int fd : {listener, client, spare, pipe[0], pipe[1], ep, ev, abstract}) {
            ::close(fd);
        }
    }
};

// 0 when the call succeeded, else its errno.
int result(long r) {
    return r < 0 ? errno : 0;
}

using Action = std::function<int(Held&)>;

// Runs act in a child process confined by confine (which returns false when it
// could not be), and reports what became of the call.
Outcome runConfined(const std::function<bool()>& confine, const Action& act, int* err) {
    Held h;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!confine()) {
            ::_exit(255);
        }
        ::_exit(act(h));
    }
    int status = 0;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    *err = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) {
        return Outcome::killed;
    }
    return *err == 0 ? Outcome::allowed : Outcome::refused;
}

bool seccompAvailable() {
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
        {"signalParent", [](Held&) { return result(::kill(::getppid(), 0)); }, Outcome::killed},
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
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1);
    if (abi < 1 || !sandbox::built) {
        GTEST_SKIP() << "no Landlock here";
    }

    struct LandlockRow {
        const char* name;
        long minAbi;
        Action act;
        int wantErr;
    };

    const LandlockRow rows[] = {
        {"openDevNull", 1, [](Held&) { return result(::open("/dev/null", O_RDONLY)); }, EACCES},
        {"bindTcp", 4,
         [](Held&) {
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
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             return result(::connect(fd, reinterpret_cast<sockaddr*>(&h.abstractAddr),
                                     sizeof h.abstractAddr));
         },
         EPERM},
        {"writeHeldPipe", 1, [](Held& h) { return result(::write(h.pipe[1], "y", 1)); }, 0},
    };
    auto confine = [] {
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && sandbox::confineThread() > 0;
    };
    for (const LandlockRow& row : rows) {
        if (row.minAbi > abi) {
            continue;
        }
        SCOPED_TRACE(row.name);
        int err = -1;
        runConfined(confine, row.act, &err);
        EXPECT_EQ(err, row.wantErr);
    }
}

}  // namespace
