#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstdint>
#include <span>

namespace census {

// What a seccomp filter returned for one call, and how many of its
// instructions ran to decide it.
struct Verdict {
    uint32_t action;  // SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | errno, ...
    int steps;
};

// Runs a classic BPF program over data as the kernel would, for the
// instructions a seccomp filter may use: absolute word loads, jumps on
// constants, returns of a constant. Anything else, a jump out of the
// program, or a load out of data returns SECCOMP_RET_KILL_PROCESS.
Verdict run(std::span<const sock_filter> prog, const seccomp_data& data);

}  // namespace census
