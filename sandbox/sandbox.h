#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "sandbox/landlock.h"
#include "sandbox/policy.h"

namespace sandbox {

// False in a build made without the sandbox (the sanitizer builds, whose
// run-times make calls of their own): then nothing here confines anything.
#ifdef SANDBOX_OFF
inline constexpr bool built = false;
#else
inline constexpr bool built = true;
#endif

// Confines the whole process to p from now on: no_new_privs and Landlock on
// the calling thread (confineThread), then the seccomp filter of p on every
// thread. Where no seccomp filter can be had (no filter mode, an emulator or
// valgrind that hides it, a runtime's filter that refuses it) it confines what
// it can and returns no error. Where one can, any refusal of the filter, or a
// filter that took while no_new_privs did not, is an error: the process must
// then stop.
Error enter(const Policy& p);

// The sandbox of a process whose main thread waits while one serving thread
// binds and serves. Landlock confines a thread and those it starts later, so
// main's thread confines itself once the serving thread has started; the
// serving thread confines itself after its bind, waits for main's thread,
// and then closes the filter on both.
class Sandbox {
public:
    // Call on main's thread before any other thread starts. It loads what the
    // sandbox will keep the process from reading, the local time zone, and
    // makes the Landlock ruleset both threads take.
    static std::shared_ptr<Sandbox> prepare();

    // On main's thread, once the serving thread has started.
    void confineMain();

    // On the serving thread, once its listener is bound and before it serves.
    Error seal();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool mainConfined_ = false;
    Ruleset ruleset_;  // closed by seal
};

}  // namespace sandbox
