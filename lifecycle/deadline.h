#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"

namespace lifecycle {

// A point in time after which work should give up. fd() turns readable when
// the point has passed.
class Deadline {
public:
    Deadline(std::chrono::steady_clock::time_point at, int fd) : at_(at), fd_(fd) {}

    std::chrono::steady_clock::time_point at() const { return at_; }

    int fd() const { return fd_; }

    // errDeadlineExceeded once the point has passed, otherwise empty.
    Error err() const;

private:
    std::chrono::steady_clock::time_point at_;
    int fd_;
};

struct Timeout {
    Deadline shutdownCtx;
    // Releases the deadline's timer. Call it once.
    std::function<void()> cancel;
};

// Makes a fresh deadline d from now, tied to nothing else.
Timeout withTimeout(std::chrono::steady_clock::duration d);

}  // namespace lifecycle
