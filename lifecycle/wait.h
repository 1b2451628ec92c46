#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>

#include "base/error.h"

namespace lifecycle {

// Waits until at least one of fds is readable and returns its position in
// the list. When several are ready, any of them may be chosen. Fails as
// "poll: ..." when the wait itself cannot be made.
std::expected<size_t, Error> waitFirst(std::initializer_list<int> fds);

}  // namespace lifecycle
