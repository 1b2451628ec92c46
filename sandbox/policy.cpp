#include "sandbox/policy.h"

#include <linux/audit.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace sandbox {

namespace {

#define CALL(name)         \
    Call {                 \
#name, __NR_##name \
    }

#if defined(__x86_64__)
constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox knows the system calls of x86-64 and aarch64 only"
#endif

// In the order a kept-alive request meets them, then the rest of serving.
constexpr Call serverAllowed[] = {
#if defined(__x86_64__)
    CALL(epoll_wait),
#else
    CALL(epoll_pwait),
#endif
    CALL(read),
    CALL(sendto),
    CALL(accept4),
    CALL(close),
    CALL(epoll_ctl),
    CALL(recvfrom),  // a peek at a head that waits for budget
    CALL(shutdown),  // the sending side, before a lingering close
    CALL(write),     // log lines, and the wake-ups of the loop and of main
#if defined(__x86_64__)
    CALL(poll),  // main's wait for the first event
#else
    CALL(ppoll),
#endif
    CALL(clock_gettime),  // where the vDSO cannot read the clock
#if defined(__x86_64__)
    CALL(gettimeofday),
    CALL(time),
#endif
    CALL(clock_nanosleep),  // the drain's pauses
    CALL(nanosleep),
    CALL(getpid),  // a seed for main's fair pick of ready events; abort's raise
    CALL(brk),     // the allocator, with the calls checked below
    CALL(munmap),
    CALL(mremap),
    CALL(rt_sigprocmask),   // the release of the signal capture; abort unblocks SIGABRT
    CALL(rt_sigreturn),     // the end of a handler the C library keeps for itself (signal 33)
    CALL(gettid),           // abort's raise, which signals the calling thread
    CALL(restart_syscall),  // a wait resumed after the process was stopped and continued
    CALL(exit),             // the serving thread's end
    CALL(exit_group),
};

// The operations of the C library's locks, condition waits and thread join,
// and of the C++ run-time's guard of a static's first use. None requeues,
// wakes by an operation or takes a priority-inheriting lock.
constexpr uint32_t futexOps[] = {
    FUTEX_WAIT_PRIVATE,
    FUTEX_WAKE_PRIVATE,
    FUTEX_WAIT_BITSET_PRIVATE,
    FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
    FUTEX_WAKE_BITSET_PRIVATE,
    FUTEX_WAIT,
    FUTEX_WAKE,
    FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME,
};

// The allocator hands freed pages back, and backs its heaps with huge pages
// when its tunable asks for them.
constexpr uint32_t adviceGiven[] = {MADV_DONTNEED, MADV_HUGEPAGE};

// A reset for a connection closed to make room (SO_LINGER), and a big head's
// receive buffer (SO_RCVBUF), both at SOL_SOCKET.
constexpr uint32_t socketOptions[] = {SO_LINGER, SO_RCVBUF};

constexpr uint32_t execBit[] = {PROT_EXEC};
constexpr uint32_t standardError[] = {STDERR_FILENO};
// A handler for it would let code that runs here survive a refused call
// where the filter traps instead of killing.
constexpr uint32_t trapSignal[] = {SIGSYS};

// The allocator maps and grows its heaps, never with PROT_EXEC. The C
// library's fatal paths keep their last words: the message of a heap check
// (writev) on standard error, then SIGABRT raised on the calling thread of
// this process (tgkill).
constexpr ArgRule serverChecked[] = {
    {CALL(futex), 1, Check::oneOf, futexOps},  // the server's lock, between main and the loop
    {CALL(mmap), 2, Check::noBitsOf, execBit},
    {CALL(mprotect), 2, Check::noBitsOf, execBit},
    {CALL(madvise), 2, Check::oneOf, adviceGiven},
    {CALL(rt_sigaction), 0, Check::noneOf, trapSignal},  // the release of the signal capture
    {CALL(writev), 0, Check::oneOf, standardError},
    // The names are those of SOL_SOCKET: at another level the same numbers
    // are other options.
    {CALL(setsockopt), 2, Check::oneOf, socketOptions, {true, 1, SOL_SOCKET}},
    {CALL(tgkill), 0, Check::ownPid, {}},
};

// The C library opens and stats files on its own now and then (the
// overcommit setting when a thread's heap shrinks, the processor count when
// an allocation looks for another arena); it copes with a refusal, so these
// fail quietly.
constexpr Call quiet[] = {
#if defined(__x86_64__)
    CALL(open),   CALL(stat),       CALL(lstat),
#endif
    CALL(openat), CALL(newfstatat), CALL(statx),
};

// Connected, the probe sends, receives, polls, allocates, closes and exits.
constexpr Call probeAllowed[] = {
    CALL(recvfrom),      CALL(sendto),
#if defined(__x86_64__)
    CALL(poll),
#else
    CALL(ppoll),
#endif
    CALL(write),  // its one line on standard error
    CALL(clock_gettime),
#if defined(__x86_64__)
    CALL(gettimeofday),  CALL(time),
#endif
    CALL(close),         CALL(brk),    CALL(munmap),         CALL(exit_group),
    CALL(getpid),        CALL(gettid), CALL(rt_sigprocmask),  // abort, as for the server
};

constexpr ArgRule probeChecked[] = {
    {CALL(mmap), 2, Check::noBitsOf, execBit},
    {CALL(writev), 0, Check::oneOf, standardError},
    {CALL(tgkill), 0, Check::ownPid, {}},
};

#undef CALL

}  // namespace

const Policy& serverPolicy() {
    static const Policy p{arch, serverAllowed, serverChecked, quiet};
    return p;
}

const Policy& probePolicy() {
    static const Policy p{arch, probeAllowed, probeChecked, quiet};
    return p;
}

}  // namespace sandbox
