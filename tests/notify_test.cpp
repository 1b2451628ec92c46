/*
 * Checks how a process finds its service manager and talks to it over a Unix datagram socket. The
 * first two tests pass strings straight to notifyAddress and watchdogInterval, so they need
 * neither a socket nor the environment. The others go through Notifier::open, which takes its
 * settings from environment variables, so each sets or unsets these before the call. Manager plays
 * the receiving end: it binds its socket first, then the Notifier opens, and what it tells is read
 * back.
 */
#include "lifecycle/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using std::chrono::microseconds;

TEST(Notify, ReadsTheAddressOfTheServiceManager) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string path;  // as sun_path holds it, without the zero after a path
        // Empty when the text must be accepted, otherwise the whole message expected.
        std::string err;
    };

    // Leaves room for the zero after a path. With the 108 bytes sun_path has on Linux this is 107
    // letters: "/" and 106 of them just fit as a path, while "@" and all 107 fill the whole array,
    // since an abstract name needs no zero. One more byte in either is refused.
    const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'a');
    const Case cases[] = {
        {"path", "/run/systemd/notify", "/run/systemd/notify", ""},
        {"abstract", "@/org/freedesktop/systemd1/notify/1",
         std::string("\0/org/freedesktop/systemd1/notify/1", 35), ""},
        {"longestPath", "/" + longest.substr(1), "/" + longest.substr(1), ""},
        {"longestAbstract", "@" + longest, std::string(1, '\0') + longest, ""},
        {"relative", "run/notify", "",
         "notify: NOTIFY_SOCKET \"run/notify\" is no absolute path or abstract name"},
        {"vsock", "vsock:2:1234", "",
         "notify: NOTIFY_SOCKET \"vsock:2:1234\" is no absolute path or abstract name"},
        {"pathTooLong", "/" + longest, "",
         "notify: NOTIFY_SOCKET \"/" + longest + "\" is no address of a Unix socket"},
        {"abstractTooLong", "@" + longest + "a", "",
         "notify: NOTIFY_SOCKET \"@" + longest + "a\" is no address of a Unix socket"},
        {"abstractWithoutName", "@", "",
         "notify: NOTIFY_SOCKET \"@\" is no address of a Unix socket"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto a = lifecycle::notifyAddress(tc.text);
        if (!tc.err.empty()) {
            ASSERT_FALSE(a.has_value());
            EXPECT_EQ(a.error().text(), tc.err);
            continue;
        }
        ASSERT_TRUE(a.has_value()) << a.error().text();
        EXPECT_EQ(a->addr.sun_family, AF_UNIX);
        bool abstract = tc.text.starts_with('@');
        // A path's length counts its terminating zero, an abstract name's none.
        EXPECT_EQ(a->len, offsetof(sockaddr_un, sun_path) + tc.path.size() + (abstract ? 0 : 1));
        // Built with an explicit size because an abstract name starts with a zero byte and would
        // come out empty if read as a C string.
        EXPECT_EQ(std::string(a->addr.sun_path, tc.path.size()), tc.path);
        if (!abstract) {
            EXPECT_EQ(a->addr.sun_path[tc.path.size()], '\0');
        }
    }
}

// Zero means there is nothing to feed. The interval counts only as a bare whole number of
// microseconds above zero that fits in 63 bits, and only when the pid is absent or is this
// process's own. Anything over an hour comes back as one hour: 7200000000 gives 3600000000.
TEST(Notify, ReadsTheWatchdogForThisProcessOnly) {
    struct Case {
        std::string_view name;
        // Null stands for a variable that is not set, which differs from one set to "".
        const char* usec;
        const char* pid;
        long long want;
    };

    // This process is 4242.
    const Case cases[] = {
        {"set", "5000000", nullptr, 5000000},
        {"forThisProcess", "5000000", "4242", 5000000},
        {"forAnother", "5000000", "4241", 0},
        {"pidNotANumber", "5000000", "self", 0},
        {"unset", nullptr, nullptr, 0},
        {"unsetForThisProcess", nullptr, "4242", 0},
        {"zero", "0", nullptr, 0},
        {"empty", "", nullptr, 0},
        {"negative", "-1", nullptr, 0},
        {"withUnit", "5s", nullptr, 0},
        {"pastSixtyThreeBits", "9223372036854775808", nullptr, 0},
        // A longer watchdog is fed every half hour all the same.
        {"overAnHour", "7200000000", nullptr, 3600000000},
        {"largest", "9223372036854775807", nullptr, 3600000000},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(lifecycle::watchdogInterval(tc.usec, tc.pid, 4242), microseconds(tc.want));
    }
}

// A datagram socket bound where NOTIFY_SOCKET will name it, as the service
// manager's is.
class Manager {
public:
    // A gtest ASSERT returns from its function, which a constructor does not allow, so failure is
    // kept in bound_ for the test to check. The address is read only if the text was accepted.
    explicit Manager(std::string_view where) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = lifecycle::notifyAddress(where);
        bound_ = a && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a->addr), a->len) == 0;
    }

    // This frees an abstract name, but the file of a path socket stays until the test unlinks it.
    ~Manager() { ::close(fd_); }

    bool bound() const { return bound_; }

    // The next datagram, waited for up to 5 s; "" when none came.
    std::string next() {
        pollfd p{fd_, POLLIN, 0};
        char buf[256];
        // poll gives 0 after the timeout and -1 on an error; in both cases recv is skipped, as it
        // could block for good.
        if (::poll(&p, 1, 5000) != 1) {
            return "";
        }
        // One recv takes one datagram, so two messages never run together. Bytes past the buffer's
        // 256 would be lost.
        ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
        return k > 0 ? std::string(buf, static_cast<size_t>(k)) : "";
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(Notify, TellsTheSocketThatNotifySocketNames) {
    // The pid keeps test processes running side by side out of each other's directory.
    std::string dir = testing::TempDir() + "notify-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

    struct Case {
        std::string_view name;
        std::string where;
    };

    const Case cases[] = {
        {"path", dir + "/notify"},
        {"abstract", "@health-notify-test-" + std::to_string(::getpid())},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Must be bound before the Notifier opens, whose connect fails when no socket is at the
        // path.
        Manager m(tc.where);
        ASSERT_TRUE(m.bound());
        ::setenv("NOTIFY_SOCKET", tc.where.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "3000000", 1);
        ::unsetenv("WATCHDOG_PID");
        auto n = lifecycle::Notifier::open();
        ASSERT_TRUE(n.has_value()) << n.error().text();
        EXPECT_EQ(n->watchdog(), std::chrono::seconds(3));
        // Both go out before either is read, so the socket has to queue them and give them back
        // apart and in order.
        n->tell("READY=1");
        n->tell("WATCHDOG=1");
        EXPECT_EQ(m.next(), "READY=1");
        EXPECT_EQ(m.next(), "WATCHDOG=1");
    }
    ::unlink((dir + "/notify").c_str());
    ::rmdir(dir.c_str());
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
}

TEST(Notify, WithoutNotifySocketTellsNobody) {
    ::unsetenv("NOTIFY_SOCKET");
    ::setenv("WATCHDOG_USEC", "3000000", 1);
    auto n = lifecycle::Notifier::open();
    ASSERT_TRUE(n.has_value());
    // With nowhere to send it, there is no watchdog to feed.
    EXPECT_EQ(n->watchdog(), microseconds(0));
    // Nothing can be read back here; the call only has to return.
    n->tell("READY=1");
    ::unsetenv("WATCHDOG_USEC");
}

TEST(Notify, NamesASocketThatCannotBeReached) {
    std::string where = testing::TempDir() + "no-such-notify-" + std::to_string(::getpid());
    ::setenv("NOTIFY_SOCKET", where.c_str(), 1);
    auto n = lifecycle::Notifier::open();
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), "notify: connect " + where + ": no such file or directory");
    ::setenv("NOTIFY_SOCKET", "relative", 1);
    // Refused while the text is read, before any connect, with the same message notifyAddress
    // gives.
    n = lifecycle::Notifier::open();
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(),
              "notify: NOTIFY_SOCKET \"relative\" is no absolute path or abstract name");
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
