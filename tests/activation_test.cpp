/*
 * Checks how a process takes over sockets announced through LISTEN_PID and LISTEN_FDS. The first
 * two tests pass plain strings and numbers to net::passedCount and net::portAgrees, so they need
 * no real sockets. The last one works on the process itself: it sets the variables, puts a socket
 * at net::firstPassedFd and calls net::passedListener. It therefore saves what stood at that
 * descriptor and puts it back at the end of a case.
 */
#include "net/activation.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace {

// A missing variable or another process's id means zero sockets, not an error. The id is judged
// before the count: "1" with count "x" gives 0, while "4242" with "one" is an error. 2147483647
// fits an int, but descriptors counted up from 3 would run past the largest one, so it is refused
// as well.
TEST(Activation, CountsTheSocketsPassedToThisProcess) {
    struct Case {
        std::string_view name;
        const char* pid;
        const char* fds;
        int want;  // when err is empty
        std::string err;
    };

    // This process is 4242.
    const Case cases[] = {
        {"one", "4242", "1", 1, ""},
        {"two", "4242", "2", 2, ""},
        {"none", "4242", "0", 0, ""},
        {"noPid", nullptr, "1", 0, ""},
        {"noCount", "4242", nullptr, 0, ""},
        {"neither", nullptr, nullptr, 0, ""},
        // The variables were left for a parent, which passed them on.
        {"anotherProcess", "4241", "1", 0, ""},
        {"anotherProcessWithBadCount", "1", "x", 0, ""},
        {"badPid", "42x", "1", 0, "socket activation: LISTEN_PID \"42x\" is no process id"},
        {"emptyPid", "", "1", 0, "socket activation: LISTEN_PID \"\" is no process id"},
        {"negativePid", "-4242", "1", 0,
         "socket activation: LISTEN_PID \"-4242\" is no process id"},
        {"hugePid", "99999999999", "1", 0,
         "socket activation: LISTEN_PID \"99999999999\" is no process id"},
        {"badCount", "4242", "one", 0, "socket activation: LISTEN_FDS \"one\" is no count"},
        {"emptyCount", "4242", "", 0, "socket activation: LISTEN_FDS \"\" is no count"},
        {"negativeCount", "4242", "-1", 0, "socket activation: LISTEN_FDS \"-1\" is no count"},
        {"countPastDescriptors", "4242", "2147483647", 0,
         "socket activation: LISTEN_FDS \"2147483647\" is no count"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto n = net::passedCount(tc.pid, tc.fds, 4242);
        if (tc.err.empty()) {
            // The dereference below needs a value, so a failure has to end the test here.
            ASSERT_TRUE(n.has_value()) << n.error().text();
            EXPECT_EQ(*n, tc.want);
        } else {
            ASSERT_FALSE(n.has_value());
            EXPECT_EQ(n.error().text(), tc.err);
        }
    }
}

TEST(Activation, PortMustNameThePassedSocketsPort) {
    struct Case {
        std::string_view name;
        const char* port;
        int passed;
        bool agrees;
    };

    // An unset, empty or "0" port agrees with whatever was passed. Numbers compare by value, so
    // "09090" is 9090, and a service name stands for its port: "http" agrees with 80 but not with
    // 8080. A value that yields no port agrees with nothing.
    const Case cases[] = {
        {"unset", nullptr, 9090, true},      {"empty", "", 9090, true},
        {"same", "9090", 9090, true},        {"sameWithZeros", "09090", 9090, true},
        {"serviceName", "http", 80, true},   {"anyPort", "0", 9090, true},
        {"other", "8080", 9090, false},      {"otherServiceName", "http", 8080, false},
        {"unknownName", "abc", 8080, false}, {"outOfRange", "99999", 8080, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Error err = net::portAgrees(tc.port, tc.passed);
        // An Error tests true when it holds an error, so !err means that the ports agree.
        EXPECT_EQ(!err, tc.agrees) << err.text();
    }
    EXPECT_EQ(net::portAgrees("8080", 9090).text(),
              "socket activation: PORT is \"8080\", but the socket passed listens on port 9090");
}

// The passed descriptor must be a listening TCP socket; anything else is
// refused by name before the server would take it for one.
TEST(Activation, TakesOnlyAListeningTcpSocket) {
    struct Case {
        std::string_view name;
        int domain, type;
        bool listen;
        std::string err;
    };

    // Each refused case fails for one reason: the state, the type or the family. The udp case must
    // not ask for listen, which a datagram socket rejects.
    const Case cases[] = {
        {"tcpListening", AF_INET, SOCK_STREAM, true, ""},
        {"tcp6Listening", AF_INET6, SOCK_STREAM, true, ""},
        {"tcpNotListening", AF_INET, SOCK_STREAM, false,
         "socket activation: descriptor 3 is no listening TCP socket"},
        {"udp", AF_INET, SOCK_DGRAM, false,
         "socket activation: descriptor 3 is no listening TCP socket"},
        {"unixListening", AF_UNIX, SOCK_STREAM, true,
         "socket activation: descriptor 3 is no listening TCP socket"},
    };
    // The variables must name this very process, since a count meant for another id is taken as no
    // sockets.
    std::string self = std::to_string(::getpid());
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        int fd = ::socket(tc.domain, tc.type, 0);
        ASSERT_GE(fd, 0);
        if (tc.domain == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            // The port is left 0, so the kernel picks a free one. The AF_INET sockets need no
            // bind, as listen gives an unbound one a port too.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                continue;  // a host without IPv6
            }
        }
        if (tc.domain == AF_UNIX) {
            sa_family_t family = AF_UNIX;  // an address of the kernel's choosing
            // Unlike TCP, a Unix socket must be bound before it can listen. Given only the family,
            // Linux picks an abstract name, which leaves no file behind to remove.
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&family), sizeof family), 0);
        }
        if (tc.listen) {
            ASSERT_EQ(::listen(fd, 4), 0);
        }
        // Descriptor 3 may be taken by the test runner: keep what is there.
        int saved = ::dup(net::firstPassedFd);
        // dup2 closes whatever held the number before, hence the copy in saved. If fd already is
        // that number, dup2 changes nothing and still returns it.
        ASSERT_EQ(::dup2(fd, net::firstPassedFd), net::firstPassedFd);
        ::setenv("LISTEN_PID", self.c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
        auto ln = net::passedListener(nullptr);
        // Both variables must be gone after a refusal as well as after a success, so these checks
        // stand before the split on tc.err.
        EXPECT_EQ(::getenv("LISTEN_PID"), nullptr);
        EXPECT_EQ(::getenv("LISTEN_FDS"), nullptr);
        if (tc.err.empty()) {
            ASSERT_TRUE(ln.has_value()) << ln.error().text();
            // The outer value says that nothing went wrong, the inner one that a socket was passed
            // at all.
            ASSERT_TRUE(ln->has_value());
            EXPECT_EQ((*ln)->fd, net::firstPassedFd);
            EXPECT_GT((*ln)->port, 0);
        } else {
            ASSERT_FALSE(ln.has_value());
            EXPECT_EQ(ln.error().text(), tc.err);
        }
        // A negative saved means the number was free before, so it is closed again rather than
        // restored.
        if (saved >= 0) {
            ::dup2(saved, net::firstPassedFd);
            ::close(saved);
        } else {
            ::close(net::firstPassedFd);
        }
        ::close(fd);
    }
}

}  // namespace
