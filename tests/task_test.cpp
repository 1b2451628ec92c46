#include "lifecycle/task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Starts throwing on a task of its own and waits, at most 10 s, for the
// process to end.
void throwInTask(const std::function<void()>& throwing) {
    lifecycle::fatalOnUncaught();
    if (Error err = lifecycle::startTask(throwing)) {
        std::fprintf(stderr, "%s\n", err.text().c_str());
        ::_exit(2);
    }
    std::this_thread::sleep_for(10s);
    ::_exit(3);
}

TEST(TaskDeathTest, UncaughtExceptionEndsWithItsFatalLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    struct Case {
        std::string name;
        std::function<void()> throwing;
        std::string line;  // the message of the one line, after date and time
    };

    const Case cases[] = {
        {"outOfMemory", [] { throw std::bad_alloc(); }, "cannot allocate memory"},
        {"otherError", [] { throw std::runtime_error("queue: broken"); }, "queue: broken"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EXIT(throwInTask(tc.throwing), testing::ExitedWithCode(1),
                    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + tc.line + "\n$");
    }
}

}  // namespace
