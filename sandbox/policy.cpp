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
    CALL(futex),     // the server's lock, between main and the loop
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
    CALL(getpid),  // a seed for main's fair pick of ready events
    CALL(brk),     // the allocator, with mmap and mprotect below
    CALL(munmap),
    CALL(madvise),
    CALL(mremap),
    CALL(setsockopt),      // a reset, for a connection closed to make room
    CALL(rt_sigprocmask),  // the release of the signal capture
    CALL(rt_sigaction),
    CALL(restart_syscall),  // a wait resumed after the process was stopped and continued
    CALL(exit),             // the serving thread's end
    CALL(exit_group),
};

// The allocator maps and grows its heaps with these, never with PROT_EXEC.
constexpr Call noExec[] = {CALL(mmap), CALL(mprotect)};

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
    CALL(close),         CALL(brk),    CALL(munmap), CALL(exit_group),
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
