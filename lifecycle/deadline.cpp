#include "lifecycle/deadline.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/logline.h"
#include "base/syserr.h"

namespace lifecycle {

Error Deadline::err() const {
    if (std::chrono::steady_clock::now() >= at_) {
        return errDeadlineExceeded;
    }
    return Error();
}

Timeout withTimeout(std::chrono::steady_clock::duration d) {
    using namespace std::chrono;
    // steady_clock reads CLOCK_MONOTONIC, so the timer is armed for the
    // very point that err() compares against.
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) {
        logFatal(Error(std::string("timerfd_create: ") + systemText(errno)));
    }
    steady_clock::time_point at = steady_clock::now() + d;
    // A zero expiry would disarm the timer instead of firing it.
    nanoseconds ns = std::max(duration_cast<nanoseconds>(at.time_since_epoch()), nanoseconds(1));
    itimerspec expiry{};
    expiry.it_value.tv_sec = static_cast<time_t>(duration_cast<seconds>(ns).count());
    expiry.it_value.tv_nsec = static_cast<long>((ns % seconds(1)).count());
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &expiry, nullptr) != 0) {
        logFatal(Error(std::string("timerfd_settime: ") + systemText(errno)));
    }
    return Timeout{Deadline(at, fd), [fd] { close(fd); }};
}

}  // namespace lifecycle
