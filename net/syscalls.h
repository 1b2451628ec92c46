#pragma once

#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// The loop's calls for every request and every probe's connection, made
// straight to the kernel. The C library's wrappers for them are cancellation
// points, and in a program with threads each call pays for that bookkeeping,
// a good part of the user-space work per request; the loop's thread is never
// cancelled. Its generic syscall() costs a call and the shuffling of all six
// arguments, so on the two machines the server is built for the call is made
// in place. Each asks the kernel for the same call the library would, so a
// call filter sees no difference, and each returns -1 with errno set on
// failure, as the wrappers do.
namespace net {

namespace sys {

// A result of the kernel's: -4095 to -1 is an error number, negated.
[[gnu::always_inline]] inline long result(long r) {
    if (static_cast<unsigned long>(r) > -4096UL) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

#if defined(__x86_64__)

[[gnu::always_inline]] inline long call(long n, long a, long b = 0, long c = 0, long d = 0,
                                        long e = 0, long f = 0) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long r;
    __asm__ volatile("syscall"
                     : "=a"(r)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result(r);
}

#elif defined(__aarch64__)

[[gnu::always_inline]] inline long call(long n, long a, long b = 0, long c = 0, long d = 0,
                                        long e = 0, long f = 0) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                     : "memory");
    return result(x0);
}

#else

[[gnu::always_inline]] inline long call(long n, long a, long b = 0, long c = 0, long d = 0,
                                        long e = 0, long f = 0) {
    return ::syscall(n, a, b, c, d, e, f);
}

#endif

inline long word(const void* p) {
    return reinterpret_cast<long>(p);
}

}  // namespace sys

inline ssize_t readSome(int fd, void* buf, size_t n) {
    return sys::call(SYS_read, fd, sys::word(buf), static_cast<long>(n));
}

inline ssize_t sendSome(int fd, const void* buf, size_t n, int flags) {
    return sys::call(SYS_sendto, fd, sys::word(buf), static_cast<long>(n), flags);
}

inline int acceptSome(int fd, int flags) {
    return static_cast<int>(sys::call(SYS_accept4, fd, 0, 0, flags));
}

inline int closeFd(int fd) {
    return static_cast<int>(sys::call(SYS_close, fd));
}

inline int waitEvents(int ep, epoll_event* evs, int max, int millis) {
#ifdef SYS_epoll_wait
    return static_cast<int>(sys::call(SYS_epoll_wait, ep, sys::word(evs), max, millis));
#else
    // Architectures without epoll_wait, such as 64-bit Arm, have only this one.
    return static_cast<int>(
        sys::call(SYS_epoll_pwait, ep, sys::word(evs), max, millis, 0, _NSIG / 8));
#endif
}

}  // namespace net
