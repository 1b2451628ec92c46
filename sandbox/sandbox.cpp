#include "sandbox/sandbox.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

#include "base/syserr.h"
#include "sandbox/ending.h"
#include "sandbox/filter.h"
#include "sandbox/landlock.h"

namespace sandbox {

namespace {

// Sets no_new_privs on the calling thread; returns errno, 0 on success.
int noNewPrivs() {
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno;
}

// The errno of seccomp(op, flags, arg), 0 when it succeeded.
int seccompErr(unsigned op, unsigned flags, const void* arg) {
    return ::syscall(SYS_seccomp, op, flags, arg) == 0 ? 0 : errno;
}

// How this kernel lets the filter end the process, if it has a filter at all.
Ending askKernel() {
    const uint32_t killProcess = SECCOMP_RET_KILL_PROCESS;
    return chooseEnding(seccompErr(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, nullptr),
                        seccompErr(SECCOMP_GET_ACTION_AVAIL, 0, &killProcess));
}

// Installs prog on every thread of the process. Any refusal is an error: the
// kernel has the filter mode, so a refused program means a fault to stop on.
Error installFilter(std::vector<sock_filter> prog, int nnpErr) {
    if (prog.size() > USHRT_MAX) {
        // The kernel takes the length in 16 bits and refuses far less anyway.
        return Error("seccomp: " + systemText(EINVAL));
    }
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    long r = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog);
    if (r > 0) {
        return Error("seccomp: thread " + std::to_string(r) + " cannot take the filter");
    }
    if (r < 0) {
        return Error("seccomp: " + systemText(errno));
    }
    // Without no_new_privs the filter took only by privilege, and a program
    // started now could gain more: stop rather than serve so.
    if (nnpErr != 0) {
        return Error("prctl: no_new_privs: " + systemText(nnpErr));
    }
    return {};
}

// Installs p's filter where the kernel has one; see enter.
Error closeFilter(const Policy& p, int nnpErr) {
    Ending ending = askKernel();
    if (ending == Ending::none) {
        return {};
    }
    uint32_t kill = ending == Ending::trap ? SECCOMP_RET_TRAP : SECCOMP_RET_KILL_PROCESS;
    return installFilter(buildFilter(p, ::getpid(), kill), nnpErr);
}

}  // namespace

Error enter(const Policy& p) {
    if (!built) {
        return {};
    }
    int nnpErr = noNewPrivs();
    confineThread();
    return closeFilter(p, nnpErr);
}

std::shared_ptr<Sandbox> Sandbox::prepare() {
    // Log lines need the zone file, which no one may open later; once
    // loaded, localtime_r does not look at it again.
    ::tzset();
    auto box = std::make_shared<Sandbox>();
    // Made before any other thread runs, the one ruleset both threads take
    // costs no descriptor while the serving thread makes its own: which of
    // its calls meets a descriptor limit first does not hang on timing.
    if (built) {
        box->ruleset_ = makeRuleset();
    }
    return box;
}

void Sandbox::confineMain() {
    if (built) {
        noNewPrivs();
        restrictThread(ruleset_);
    }
    std::lock_guard lock(mu_);
    mainConfined_ = true;
    cv_.notify_all();
}

Error Sandbox::seal() {
    // Once the filter is in, main's thread could no longer make the calls
    // that confine it.
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return mainConfined_; });
    }
    if (!built) {
        return {};
    }
    int nnpErr = noNewPrivs();
    restrictThread(ruleset_);
    if (ruleset_.fd >= 0) {
        ::close(ruleset_.fd);
        ruleset_.fd = -1;
    }
    return closeFilter(serverPolicy(), nnpErr);
}

}  // namespace sandbox
