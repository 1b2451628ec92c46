#include "lifecycle/deadline.h"

namespace lifecycle {

Error Deadline::err() const {
    if (std::chrono::steady_clock::now() >= at_) {
        return errDeadlineExceeded;
    }
    return Error();
}

Timeout withTimeout(std::chrono::steady_clock::duration d) {
    // Whoever waits on the deadline computes its own time-out from the point:
    // a timer descriptor made here could be refused by a full table.
    return Timeout{Deadline(std::chrono::steady_clock::now() + d), [] {}};
}

}  // namespace lifecycle
