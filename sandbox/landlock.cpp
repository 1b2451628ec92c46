#include "sandbox/landlock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace sandbox {

namespace {

// The kernel's ruleset attribute as of ABI 6; an older kernel is given only
// the fields it knows.
struct RulesetAttr {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

constexpr unsigned versionFlag = 1;  // LANDLOCK_CREATE_RULESET_VERSION

// File-system rights by the ABI that brought them: EXECUTE up to MAKE_SYM,
// then REFER, TRUNCATE, and IOCTL_DEV.
uint64_t fsRights(long abi) {
    uint64_t rights = (uint64_t{1} << 13) - 1;
    if (abi >= 2) {
        rights |= uint64_t{1} << 13;
    }
    if (abi >= 3) {
        rights |= uint64_t{1} << 14;
    }
    if (abi >= 5) {
        rights |= uint64_t{1} << 15;
    }
    return rights;
}

constexpr uint64_t netBindConnectTcp = 0x3;       // BIND_TCP | CONNECT_TCP, ABI 4
constexpr uint64_t scopeAbstractAndSignal = 0x3;  // ABSTRACT_UNIX_SOCKET | SIGNAL, ABI 6

}  // namespace

Ruleset makeRuleset() {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, versionFlag);
    if (abi < 1) {
        return {};
    }
    RulesetAttr attr{fsRights(abi), 0, 0};
    size_t size = sizeof attr.handledAccessFs;
    if (abi >= 4) {
        attr.handledAccessNet = netBindConnectTcp;
        size = offsetof(RulesetAttr, scoped);
    }
    if (abi >= 6) {
        attr.scoped = scopeAbstractAndSignal;
        size = sizeof attr;
    }
    // A ruleset with no rule: whatever it handles is refused.
    long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) {
        return {};
    }
    return {static_cast<int>(fd), static_cast<int>(abi)};
}

int restrictThread(const Ruleset& r) {
    if (r.fd < 0 || ::syscall(SYS_landlock_restrict_self, r.fd, 0) != 0) {
        return 0;
    }
    return r.abi;
}

int confineThread() {
    Ruleset r = makeRuleset();
    int abi = restrictThread(r);
    if (r.fd >= 0) {
        ::close(r.fd);
    }
    return abi;
}

}  // namespace sandbox
