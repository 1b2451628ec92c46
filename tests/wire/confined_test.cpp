#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;

// The ids of pid's threads.
std::vector<std::string> threads(pid_t pid) {
    std::vector<std::string> out;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr) {
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') {
            out.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    return out;
}

// Once it serves, every thread of the server runs under its seccomp filter
// with no_new_privs, and it still answers and stops as before.
TEST(Confined, ServingProcessRunsUnderFilterOnEveryThread) {
    if (wire::emulated()) {
        GTEST_SKIP() << "an emulator has no seccomp for its guest";
    }
    wire::Proc srv = wire::Proc::startAnyPort();
    ASSERT_NE(srv.port(), 0) << srv.log();
    if (wire::sanitized(srv.pid())) {
        GTEST_SKIP() << "the sanitizer builds are made without the sandbox";
    }
    int fd = wire::dial(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wire::sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(wire::readReply(fd, 3s).find("\r\n\r\nok"), std::string::npos);
    ::close(fd);

    // The reply came from the loop, which starts only once the sandbox is closed.
    std::vector<std::string> tids = threads(srv.pid());
    EXPECT_EQ(tids.size(), 2u) << "main's thread and the serving thread";
    for (const std::string& tid : tids) {
        SCOPED_TRACE("thread " + tid);
        // A thread's status file is reachable as /proc/TID/status as well.
        pid_t task = static_cast<pid_t>(std::stoi(tid));
        EXPECT_EQ(wire::statusKiB(task, "Seccomp"), 2);
        EXPECT_EQ(wire::statusKiB(task, "NoNewPrivs"), 1);
    }
    srv.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(srv.wait(3s), 0));
    EXPECT_EQ(wire::messages(srv.log()), "listening on :0\nstopped\n");
}

// True once no signal is pending for the whole of pid, within wait.
bool nonePending(pid_t pid, std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait;
         std::chrono::steady_clock::now() < end;) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("ShdPnd:") &&
                line.find_first_not_of("0\t ", 7) == std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Signal 33 is the C library's own: a program with threads keeps a handler
// for it, which returns at once when another process sends it. The return
// must not end the server under its filter.
TEST(Confined, LibrarysOwnSignalLeavesServerServing) {
    wire::Proc srv = wire::Proc::startAnyPort();
    ASSERT_NE(srv.port(), 0) << srv.log();
    const std::string get = "GET /health HTTP/1.0\r\n\r\n";
    // The first reply comes from the loop, which starts only once the sandbox is closed.
    ASSERT_NE(wire::exchange(srv.port(), get, 3s).find("\r\n\r\nok"), std::string::npos);
    srv.signal(33);
    EXPECT_TRUE(nonePending(srv.pid(), 5s));
    EXPECT_NE(wire::exchange(srv.port(), get, 3s).find("\r\n\r\nok"), std::string::npos);
    srv.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(srv.wait(3s), 0)) << srv.log();
    EXPECT_EQ(wire::messages(srv.log()), "listening on :0\nstopped\n");
}

}  // namespace
