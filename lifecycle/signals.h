#pragma once

#include <expected>
#include <functional>
#include <initializer_list>

#include "base/error.h"

namespace lifecycle {

// A one-shot notification that some captured signal has arrived. fd() turns
// readable when it fires and stays readable.
class StopNotification {
public:
    explicit StopNotification(int fd) : fd_(fd) {}

    int fd() const { return fd_; }

    // True once a captured signal has arrived; never blocks.
    bool fired() const;

private:
    int fd_;
};

struct SignalCapture {
    StopNotification ctx;
    // Releases the capture: signals that arrived while it was installed are
    // forgotten, and each signal gets back the action it had before.
    std::function<void()> stop;
};

// Captures sigs for the whole process. Call it before any thread starts:
// from then on none of them ends the process, and the first one fires ctx.
// On failure ("signalfd: too many open files") nothing is captured and every
// signal is left as it was.
std::expected<SignalCapture, Error> captureSignals(std::initializer_list<int> sigs);

}  // namespace lifecycle
