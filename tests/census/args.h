#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace census {

// The text of argument i of the call whose name begins at pos in a logged
// line ("futex(0x4fc418, FUTEX_WAKE_PRIVATE, 1" or qemu's
// "futex(0x4fc418,FUTEX_PRIVATE_FLAG|FUTEX_WAKE,1"), trimmed; nothing when
// the line ends first. The arguments before i must be plain words, as
// addresses, numbers and flags are.
std::optional<std::string_view> argText(std::string_view line, size_t pos, unsigned i);

// Reads into *v the value of an argument as strace or qemu print it: a number
// (decimal or 0x hex), NULL, or names joined by '|' from the families an
// argument rule reads (PROT_*, FUTEX_*, MADV_*, SO_*, socket levels, signals). False for any
// other text.
bool argValue(std::string_view text, uint64_t* v);

}  // namespace census
