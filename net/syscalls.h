#pragma once

#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

// The loop's calls for every request and every probe's connection, made
// straight to the kernel. The C
// library's wrappers for them are cancellation points, and in a program with
// threads each call pays for that bookkeeping, a good part of the user-space
// work per request; the loop's thread is never cancelled. Each asks the
// kernel for the same call the library would, so a call filter sees no
// difference, and each returns -1 with errno set on failure, as the wrappers do.
namespace net {

inline ssize_t readSome(int fd, void* buf, size_t n) {
    return ::syscall(SYS_read, fd, buf, n);
}

inline ssize_t sendSome(int fd, const void* buf, size_t n, int flags) {
    return ::syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
}

inline int acceptSome(int fd, int flags) {
    return static_cast<int>(::syscall(SYS_accept4, fd, nullptr, nullptr, flags));
}

inline int closeFd(int fd) {
    return static_cast<int>(::syscall(SYS_close, fd));
}

inline int waitEvents(int ep, epoll_event* evs, int max, int millis) {
#ifdef SYS_epoll_wait
    return static_cast<int>(::syscall(SYS_epoll_wait, ep, evs, max, millis));
#else
    // Architectures without epoll_wait, such as 64-bit Arm, have only this one.
    return static_cast<int>(::syscall(SYS_epoll_pwait, ep, evs, max, millis, nullptr, _NSIG / 8));
#endif
}

}  // namespace net
