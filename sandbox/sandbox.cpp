#include "sandbox/sandbox.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/syserr.h"
#include "sandbox/filter.h"
#include "sandbox/landlock.h"

namespace sandbox {

namespace {

// Sets no_new_privs on the calling thread; returns errno, 0 on success.
int noNewPrivs() {
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno;
}

// Installs p's filter on every thread of the process.
Error installFilter(const Policy& p, int nnpErr) {
    std::vector<sock_filter> prog = buildFilter(p);
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    long r = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog);
    if (r > 0) {
        return Error("seccomp: thread " + std::to_string(r) + " cannot take the filter");
    }
    if (r == 0) {
        // Without no_new_privs the filter took only by privilege, and a
        // program started now could gain more: stop rather than serve so.
        if (nnpErr != 0) {
            return Error("prctl: no_new_privs: " + systemText(nnpErr));
        }
        return {};
    }
    switch (errno) {
    case ENOSYS:  // no seccomp(2), or an emulator that does not pass it on
    case EINVAL:  // no filter mode or no TSYNC in this kernel
    case EACCES:  // no no_new_privs to stand on, and no privilege instead
    case EPERM:   // a filter around the process (a runtime's) refuses the call
        return {};
    default:
        return Error("seccomp: " + systemText(errno));
    }
}

}  // namespace

Error enter(const Policy& p) {
    if (!built) {
        return {};
    }
    int nnpErr = noNewPrivs();
    confineThread();
    return installFilter(p, nnpErr);
}

std::shared_ptr<Sandbox> Sandbox::prepare() {
    // Log lines need the zone file, which no one may open later; once
    // loaded, localtime_r does not look at it again.
    ::tzset();
    return std::make_shared<Sandbox>();
}

void Sandbox::confineMain() {
    if (built) {
        noNewPrivs();
        confineThread();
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
    return enter(serverPolicy());
}

}  // namespace sandbox
