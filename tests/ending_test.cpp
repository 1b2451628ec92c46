#include "sandbox/ending.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using sandbox::Ending;

struct Case {
    const char* name;
    int filterErr;  // installing no program in the filter mode with TSYNC
    int killErr;    // asking for SECCOMP_RET_KILL_PROCESS
    Ending want;
};

TEST(SandboxEnding, ChoosesByWhatTheKernelOffers) {
    const Case cases[] = {
        {"kernelWithProcessKill", EFAULT, 0, Ending::killProcess},
        {"kernelBefore414", EFAULT, EINVAL, Ending::trap},
        {"killUnknownToKernel", EFAULT, EOPNOTSUPP, Ending::trap},
        {"questionRefusedByRuntime", EFAULT, EPERM, Ending::trap},
        {"emulatorOrValgrind", ENOSYS, ENOSYS, Ending::none},
        {"noFilterModeOrTsync", EINVAL, 0, Ending::none},
        {"runtimeFilterRefusesSeccomp", EPERM, EPERM, Ending::none},
        // An answer that means neither: the install is tried, and a refusal
        // of it is fatal.
        {"unexpectedAnswer", EACCES, 0, Ending::killProcess},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(sandbox::chooseEnding(tc.filterErr, tc.killErr), tc.want);
    }
}

}  // namespace
