#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/filter.h"
#include "sandbox/policy.h"

// A filter's policy read as the lists it is, to hold a program against.
namespace support {

inline constexpr uint32_t x32Bit = 0x40000000;
inline constexpr uint32_t allow = SECCOMP_RET_ALLOW;
inline constexpr uint32_t refuse = SECCOMP_RET_ERRNO | EACCES;

// What the policy says of a call, read as the lists it is: the first place
// that names the number decides, allowed first; an x32 number not allowed by
// name is killed, and so is an unlisted number. A filter must give the same
// verdict however it finds it.
struct Listed {
    uint32_t action;
    const sandbox::ArgRule* rule = nullptr;  // the rule that decides, if one does
};

// What p says of the call d made by the process self.
inline Listed listed(const sandbox::Policy& p, const seccomp_data& d, pid_t self, uint32_t kill) {
    const auto nr = static_cast<uint32_t>(d.nr);
    for (const sandbox::Call& c : p.allowed) {
        if (static_cast<uint32_t>(c.nr) == nr) {
            return {allow};
        }
    }
    if ((nr & x32Bit) != 0) {
        return {kill};
    }
    for (const sandbox::ArgRule& r : p.checked) {
        if (static_cast<uint32_t>(r.call.nr) != nr) {
            continue;
        }
        if (r.fixed.set && static_cast<uint32_t>(d.args[r.fixed.arg]) != r.fixed.value) {
            return {kill, &r};  // the rule's values mean something else there
        }
        const auto low = static_cast<uint32_t>(d.args[r.arg]);
        bool hit = false;
        for (uint32_t v : r.values) {
            hit = hit || (r.check == sandbox::Check::noBitsOf ? (low & v) != 0 : low == v);
        }
        switch (r.check) {
        case sandbox::Check::oneOf:
            return {hit ? allow : kill, &r};
        case sandbox::Check::noneOf:
        case sandbox::Check::noBitsOf:
            return {hit ? kill : allow, &r};
        case sandbox::Check::ownPid:
            return {low == static_cast<uint32_t>(self) ? allow : kill, &r};
        }
    }
    for (const sandbox::Call& c : p.quiet) {
        if (static_cast<uint32_t>(c.nr) == nr) {
            return {refuse};
        }
    }
    return {kill};
}

// A policy that holds its own lists.
struct Lists {
    explicit Lists(std::string n) : name(std::move(n)) {}

    Lists(std::string n, const sandbox::Policy& p)
        : name(std::move(n)),
          allowed(p.allowed.begin(), p.allowed.end()),
          checked(p.checked.begin(), p.checked.end()),
          quiet(p.quiet.begin(), p.quiet.end()) {}

    std::string name;
    std::vector<sandbox::Call> allowed;
    std::vector<sandbox::ArgRule> checked;
    std::vector<sandbox::Call> quiet;

    Lists& allowing(int nr) {
        allowed.push_back({"allowed", nr});
        return *this;
    }

    Lists& refusing(int nr) {
        quiet.push_back({"quiet", nr});
        return *this;
    }

    // values must outlive the lists.
    Lists& ruling(int nr, sandbox::Check check, std::span<const uint32_t> values,
                  unsigned arg = 0) {
        checked.push_back({{"ruled", nr}, arg, check, values});
        return *this;
    }

    sandbox::Policy policy() const {
        return {sandbox::serverPolicy().arch, allowed, checked, quiet};
    }
};

}  // namespace support
