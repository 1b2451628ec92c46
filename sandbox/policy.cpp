#include "sandbox/policy.h"

#include <linux/audit.h>
#include <sys/syscall.h>

namespace sandbox {

namespace {

#define CALL(name)         \
    Call {                 \
#name, __NR_##name \
    }

#if defined(__x86_64__)
constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#define WAIT_EVENTS CALL(epoll_wait)
#define POLL CALL(poll)
// Where the vDSO cannot read the clock, time() and gettimeofday() fall back
// to system calls of their own.
#define CLOCK_FALLBACKS CALL(time), CALL(gettimeofday),
#define OPEN_FILE CALL(open), CALL(openat)
#define STAT_FILE CALL(stat), CALL(lstat), CALL(newfstatat), CALL(statx)
#elif defined(__aarch64__)
constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#define WAIT_EVENTS CALL(epoll_pwait)
#define POLL CALL(ppoll)
#define CLOCK_FALLBACKS
#define OPEN_FILE CALL(openat)
#define STAT_FILE CALL(newfstatat), CALL(statx)
#else
#error "the sandbox knows the system calls of x86-64 and aarch64 only"
#endif

// In the order a kept-alive request meets them, then the rest of serving.
constexpr Call serverAllowed[] = {
    WAIT_EVENTS,
    CALL(read),
    CALL(sendto),
    CALL(accept4),
    CALL(close),
    CALL(epoll_ctl),
    CALL(recvfrom),  // a peek at a head that waits for budget
    CALL(shutdown),  // the sending side, before a lingering close
    CALL(write),     // log lines, and the wake-ups of the loop and of main
    CALL(futex),     // the server's lock, between main and the loop
    POLL,            // main's wait for the first event
    CALL(clock_gettime),
    CLOCK_FALLBACKS CALL(clock_nanosleep),  // the drain's pauses
    CALL(nanosleep),
    CALL(getpid),  // a seed for main's fair pick of ready events
    CALL(brk),
    CALL(munmap),
    CALL(madvise),
    CALL(mremap),  // the allocator, with mmap below
    CALL(rt_sigprocmask),
    CALL(rt_sigaction),     // the release of the signal capture
    CALL(restart_syscall),  // a wait resumed after the process was stopped and continued
    CALL(exit),             // the serving thread's end
    CALL(exit_group),
};

// The allocator grows its heaps with these, never with PROT_EXEC.
constexpr Call noExec[] = {CALL(mmap), CALL(mprotect)};

// The C library opens and stats files on its own now and then (the
// overcommit setting when a thread's heap shrinks, the processor count when
// memory runs short); it copes with a refusal, so these fail quietly.
constexpr Call quiet[] = {OPEN_FILE, STAT_FILE};

constexpr Call probeAllowed[] = {
    CALL(recvfrom),
    CALL(sendto),
    POLL,
    CALL(read),
    CALL(write),
    CALL(clock_gettime),
    CLOCK_FALLBACKS CALL(close),
    CALL(brk),
    CALL(munmap),
    CALL(exit_group),
};

constexpr Call probeNoExec[] = {CALL(mmap)};

#undef CALL

}  // namespace

const Policy& serverPolicy() {
    static const Policy p{arch, serverAllowed, noExec, quiet};
    return p;
}

const Policy& probePolicy() {
    static const Policy p{arch, probeAllowed, probeNoExec, quiet};
    return p;
}

}  // namespace sandbox
