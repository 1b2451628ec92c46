#include "lifecycle/task.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "base/logline.h"
#include "base/syserr.h"

namespace lifecycle {

namespace {

// Made at start-up, so that the line of a failed allocation needs none.
const Error& errNoMemory = sentinelError("cannot allocate memory");

// No frame below this one catches: an exception that leaves the task finds no
// handler, and the runtime calls the terminate handler where it was thrown,
// before any destructor runs. (A noexcept here would unwind to this frame
// first.)
void* runTask(void* arg) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(arg));
    (*task)();
    return nullptr;
}

// Writes the fatal line of the exception in flight; aborts as before when
// there is none, since terminate was then called by a fault in the program.
[[noreturn]] void onTerminate() {
    if (std::current_exception()) {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            logFatal(errNoMemory);
        } catch (const std::exception& e) {
            logFatal(e.what());
        } catch (...) {
        }
    }
    std::abort();
}

}  // namespace

Error startTask(std::function<void()> task) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto arg = std::make_unique<std::function<void()>>(std::move(task));
    pthread_t t;
    int rc = pthread_create(&t, &attr, runTask, arg.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return Error("pthread_create: " + systemText(rc));
    }
    arg.release();  // the task's thread owns it now
    return {};
}

void fatalOnUncaught() {
    std::set_terminate(onTerminate);
}

}  // namespace lifecycle

// The library's own default terminate handler prints the exception's type
// through a demangler, which would make up about 50 KiB of the static server.
// Defining it here keeps that out, and makes the default the same handler
// that fatalOnUncaught installs.
namespace __gnu_cxx {

void __verbose_terminate_handler() {
    lifecycle::onTerminate();
}

}  // namespace __gnu_cxx
