#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"

namespace lifecycle {

// A point in time after which work should give up. It is only a time point:
// making, reading and releasing one needs no descriptor and no allocation, so
// a process that has run out of both can still stop on time.
class Deadline {
public:
    explicit Deadline(std::chrono::steady_clock::time_point at) : at_(at) {}

    std::chrono::steady_clock::time_point at() const { return at_; }

    // errDeadlineExceeded once the point has passed, otherwise empty.
    Error err() const;

private:
    std::chrono::steady_clock::time_point at_;
};

struct Timeout {
    Deadline shutdownCtx;
    // Releases the deadline. It holds nothing, so this cannot fail. Call it once.
    std::function<void()> cancel;
};

// Makes a fresh deadline d from now, tied to nothing else.
Timeout withTimeout(std::chrono::steady_clock::duration d);

}  // namespace lifecycle
