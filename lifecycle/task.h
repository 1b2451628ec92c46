#pragma once

#include <functional>

#include "base/error.h"

namespace lifecycle {

// Runs task on a thread of its own, which nobody joins. When the system
// refuses a thread, nothing runs and the error says why, as in
// "pthread_create: resource temporarily unavailable".
Error startTask(std::function<void()> task);

// From now on, an exception that nothing catches, on any thread, ends the
// process with a fatal line and exit status 1 instead of an abort: "cannot
// allocate memory" when memory ran out, otherwise the exception's own text.
// The handler runs where the exception was thrown, before the stack unwinds
// (unless a noexcept function lies between), so no other thread sees an
// object half torn down, such as the loop that main may be draining.
void fatalOnUncaught();

}  // namespace lifecycle
