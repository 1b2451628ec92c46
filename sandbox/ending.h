#pragma once

#include <cerrno>
#include <cstdint>

namespace sandbox {

// How the filter ends a process that makes a call it refuses.
enum class Ending : uint8_t {
    none,         // no filter can be had here: the process goes on unconfined
    killProcess,  // SECCOMP_RET_KILL_PROCESS
    // SECCOMP_RET_TRAP: the kernel sends SIGSYS, whose default action ends
    // every thread as a kill would. Kernels before 4.14 have no process-wide
    // kill, and their kill of the calling thread alone could leave a process
    // whose other thread holds the listener open.
    trap,
};

// Chooses from the kernel's answers to two questions: filterErr, the errno
// of installing no program at all in the filter mode with TSYNC (EFAULT when
// that mode is there, as the empty address is read only after the mode and its
// flags are known), and killErr, the errno of SECCOMP_GET_ACTION_AVAIL for
// SECCOMP_RET_KILL_PROCESS (0 when it is there; EINVAL from kernels that do
// not know the question). Once a filter can be had, any refusal of it is the
// process's end, so only the answers that mean it cannot be had lead to none.
inline Ending chooseEnding(int filterErr, int killErr) {
    switch (filterErr) {
    case ENOSYS:  // no seccomp(2), or an emulator or valgrind that does not pass it on
    case EINVAL:  // no filter mode, or no TSYNC
    case EPERM:   // a filter around the process (a runtime's) refuses the call
        return Ending::none;
    default:
        return killErr == 0 ? Ending::killProcess : Ending::trap;
    }
}

}  // namespace sandbox
