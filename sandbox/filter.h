#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

namespace sandbox {

// A system call by name and by its number on the architecture built for.
struct Call {
    const char* name;
    int nr;
};

// How an argument rule judges the argument it reads.
enum class Check : uint8_t {
    oneOf,     // allowed when the argument is one of the values, killed otherwise
    noneOf,    // killed when the argument is one of the values, allowed otherwise
    noBitsOf,  // killed when the argument has a bit of one of the values, allowed otherwise
    ownPid,    // allowed when the argument is the id of the process that built the filter
};

// An argument that must hold one value before a rule judges its own: the
// call is killed when it holds another. Where a call's meaning of one
// argument depends on another, as a socket option's name on its level.
struct ArgFixed {
    bool set = false;
    unsigned arg = 0;  // 0 to 5
    uint32_t value = 0;
};

// A call let through by one of its arguments. Only the argument's low 32 bits
// are read: every argument checked is an int, or flags the kernel takes from
// that half, so the high half cannot change what the call does.
struct ArgRule {
    Call call;
    unsigned arg;  // 0 to 5
    Check check;
    std::span<const uint32_t> values;  // unused by ownPid
    ArgFixed fixed{};                  // checked first, when set
};

// What a seccomp filter lets through. Every call not listed is refused by
// ending the process. A call listed twice takes the verdict of its first
// place, in the order of the lists below and of each list.
struct Policy {
    uint32_t arch;  // AUDIT_ARCH_*: a call made under any other is refused
    std::span<const Call> allowed;
    // Allowed or ended by an argument.
    std::span<const ArgRule> checked;
    // Refused with EACCES instead: what the C library may try on its own.
    std::span<const Call> quiet;
};

// Returns the filter program for p, for the process self, ending a refused
// call with the action kill (SECCOMP_RET_KILL_PROCESS, or SECCOMP_RET_TRAP
// where the kernel lacks it). It tests the architecture, then finds the
// call's number by halving the ranges of numbers that share an outcome, a
// test on the lowest number of the upper half each time, so that any call is
// decided in about log2 of twice the table's length tests: the kernel runs the
// program for every number when it takes it, and on every call it cannot let
// through unread. A number with an argument rule goes on to that rule's
// tests. x32 numbers are refused outright, and every unlisted number ends the
// process. Every jump reaches its target whatever the length: one too far for
// the 8-bit offset of a test goes through a return or a jump of its own.
std::vector<sock_filter> buildFilter(const Policy& p, pid_t self, uint32_t kill);

}  // namespace sandbox
