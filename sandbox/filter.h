#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <vector>

namespace sandbox {

// A system call by name and by its number on the architecture built for.
struct Call {
    const char* name;
    int nr;
};

// What a seccomp filter lets through. Every call not listed is refused by
// killing the process.
struct Policy {
    uint32_t arch;  // AUDIT_ARCH_*: a call made under any other is refused
    // Allowed, tested in this order: the calls of every request come first.
    std::span<const Call> allowed;
    // Allowed unless the protection (the third argument) asks for PROT_EXEC.
    std::span<const Call> noExec;
    // Refused with EACCES instead: what the C library may try on its own.
    std::span<const Call> quiet;
};

// Returns the filter program for p. It reads top to bottom: the
// architecture, then each allowed call, then the calls checked for
// PROT_EXEC, then the quiet refusals; anything else is killed.
std::vector<sock_filter> buildFilter(const Policy& p);

}  // namespace sandbox
