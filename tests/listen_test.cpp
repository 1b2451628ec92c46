/*
 * Runs net::listenTcp on real sockets and net::lookupService on a services file written for each
 * test. The listening tests check exact error texts, a second bind to a port in use, the flags of
 * the listening socket and the options of an accepted connection. A successful listenTcp hands
 * over a bare descriptor, which a Closer closes at the end of its scope, also when an ASSERT
 * returns early. Where a bind has to succeed the address asks for port 0, so the kernel picks a
 * free port.
 */
#include "net/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "net/services.h"

namespace {

struct ErrorCase {
    std::string_view name, addr, text;
};

// A number out of range and an unknown name fail differently: 65536, one past the largest port, is
// an invalid port, while 80a is no number and is looked up as a service. A sign alone, as in :+,
// counts as a name too, but -1 counts as a number.
const ErrorCase errorCases[] = {
    {"portTooLarge", ":99999", "listen tcp: address 99999: invalid port"},
    {"portJustTooLarge", ":65536", "listen tcp: address 65536: invalid port"},
    {"negativePort", ":-1", "listen tcp: address -1: invalid port"},
    {"overflowingPort", ":99999999999999999999",
     "listen tcp: address 99999999999999999999: invalid port"},
    {"unknownService", ":abc", "listen tcp: lookup tcp/abc: unknown port"},
    {"signWithoutDigits", ":+", "listen tcp: lookup tcp/+: unknown port"},
    {"digitsThenLetters", ":80a", "listen tcp: lookup tcp/80a: unknown port"},
    {"tooManyColons", ":127.0.0.1:9000",
     "listen tcp: address :127.0.0.1:9000: too many colons in address"},
    {"unbracketedIPv6", "::1:80", "listen tcp: address ::1:80: too many colons in address"},
    {"hostName", "localhost:0", "listen tcp: lookup localhost: no such host"},
    {"missingPort", "8080", "listen tcp: address 8080: missing port in address"},
};

TEST(ListenTcp, RejectsBadAddresses) {
    for (const ErrorCase& tc : errorCases) {
        SCOPED_TRACE(tc.name);
        auto l = net::listenTcp(tc.addr);
        ASSERT_FALSE(l.has_value());
        EXPECT_EQ(l.error().text(), tc.text);
    }
}

// Closes the listener of a successful result when the test ends.
struct Closer {
    // A negative value means there is nothing to close. A copy would close the same descriptor
    // twice, so pass a Closer by reference.
    int fd;

    ~Closer() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

TEST(ListenTcp, ReportsPortInUse) {
    struct Case {
        std::string_view name, first, second;
    };

    const Case cases[] = {
        {"sameLoopback", "127.0.0.1:0", "127.0.0.1:"},
        {"everyAddressAfterLoopback", "127.0.0.1:0", ":"},
        {"everyAddressTwice", ":0", ":"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto first = net::listenTcp(tc.first);
        ASSERT_TRUE(first.has_value()) << first.error().text();
        // The first listener has to stay open while the second is tried, or the port would be free
        // again.
        Closer keep{first->fd};
        std::string addr = std::string(tc.second) + std::to_string(first->port);
        auto second = net::listenTcp(addr);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().text(), "listen tcp " + addr + ": bind: address already in use");
    }
}

TEST(ListenTcp, ResolvesServiceNameBeforeBinding) {
    // Port 80 binds as root and is refused otherwise; either way the
    // name must have become 80.
    auto l = net::listenTcp(":http");
    if (l) {
        Closer keep{l->fd};
        EXPECT_EQ(l->port, 80);
    } else {
        // rfind from position 0 can match only at the start, so this tests a prefix; the reason
        // after it depends on the machine.
        EXPECT_EQ(l.error().text().rfind("listen tcp :80: bind: ", 0), 0u) << l.error().text();
    }
}

int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

// Connects from 127.0.0.1 and returns the accepted socket, or -1.
int acceptOne(int listenFd, int port, Closer& client) {
    // The socket goes into the caller's Closer, so it is closed after a failing return as well,
    // and stays open while the caller examines the accepted side.
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return -1;
    }
    // The listener does not block, so accept4 could find nothing queued yet; poll gives the
    // connection up to 5 s to arrive.
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) {
        return -1;
    }
    return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(ListenTcp, AcceptedSocketsCarryOptions) {
    struct Case {
        std::string_view addr, localPrefix, localPrefixV4Only;
    };

    const Case cases[] = {
        {":0", "[::]:", "0.0.0.0:"},
        {"127.0.0.1:0", "127.0.0.1:", "127.0.0.1:"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.addr);
        auto l = net::listenTcp(tc.addr);
        ASSERT_TRUE(l.has_value()) << l.error().text();
        Closer keep{l->fd};
        ASSERT_GT(l->port, 0);
        std::string port = std::to_string(l->port);
        EXPECT_TRUE(l->local == std::string(tc.localPrefix) + port ||
                    l->local == std::string(tc.localPrefixV4Only) + port)
            << l->local;
        // Status flags and descriptor flags are kept apart, so O_NONBLOCK is read with F_GETFL and
        // FD_CLOEXEC with F_GETFD.
        EXPECT_NE(fcntl(l->fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(l->fd, F_GETFD) & FD_CLOEXEC, 0);

        Closer client{-1};
        // The client connects over IPv4, so in the :0 row a listener bound to [::] must accept
        // IPv4 as well.
        Closer conn{acceptOne(l->fd, l->port, client)};
        ASSERT_GE(conn.fd, 0);
        EXPECT_NE(intOption(conn.fd, IPPROTO_TCP, TCP_NODELAY), 0);
        EXPECT_NE(intOption(conn.fd, SOL_SOCKET, SO_KEEPALIVE), 0);
        // Both times are in seconds: probes start after 15 s of silence and follow 15 s apart.
        EXPECT_EQ(intOption(conn.fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
        EXPECT_EQ(intOption(conn.fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    }
}

TEST(ListenTcp, BindsIPv6Loopback) {
    auto l = net::listenTcp("[::1]:0");
    // Only this error means that ::1 is absent and skips the test; another failure reaches the
    // ASSERT below.
    if (!l && l.error().text().find("cannot assign requested address") != std::string::npos) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(l.has_value()) << l.error().text();
    Closer keep{l->fd};
    EXPECT_EQ(l->local, "[::1]:" + std::to_string(l->port));
}

class LookupService : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so it needs a writable string.
        std::string tmpl = testing::TempDir() + "services.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/services";
        std::ofstream out(file_);
        // Besides good entries there are a line without a port, a port that is no number, 70000,
        // which is above 65535, an entry behind a #, and myname, which stands in a comment and so
        // is no alias. The stream is destroyed when SetUp returns, which writes the file out
        // before a test reads it.
        out << "# Network services\n"
               "\n"
               "http\t\t80/tcp\t\twww\t\t# WorldWideWeb HTTP\n"
               "http\t\t80/udp\n"
               "onlyudp   7001/udp   # no tcp entry\n"
               "x11  6000/tcp  x11-0 Display-Zero\n"
               "broken\n"
               "badport  notaport/tcp\n"
               "toobig  70000/tcp\n"
               "# commented 7002/tcp\n"
               "local 7003/tcp # myname\n";
    }

    void TearDown() override {
        // rmdir removes only an empty directory, so the file goes first.
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_, file_;
};

TEST_F(LookupService, ReadsTcpEntriesOfTheFile) {
    struct Case {
        std::string_view name;
        int port;
    };

    // Names and aliases match in any letter case, and -1 means not found. The -1 for https shows
    // that the built-in table, which knows it as 443, is not consulted when the file can be read.
    const Case cases[] = {
        {"http", 80},
        {"HTTP", 80},
        {"www", 80},
        {"WwW", 80},
        {"x11", 6000},
        {"x11-0", 6000},
        {"display-zero", 6000},
        {"local", 7003},
        {"onlyudp", -1},
        {"broken", -1},
        {"badport", -1},
        {"toobig", -1},
        {"commented", -1},
        {"myname", -1},
        {"https", -1},
        {"tcp", -1},
        {"", -1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(net::lookupService(tc.name, file_.c_str()), tc.port);
    }
}

TEST_F(LookupService, FallsBackToBuiltInTableWithoutFile) {
    std::string missing = dir_ + "/missing";

    struct Case {
        std::string_view name;
        int port;
    };

    // x11 is 6000 in the fixture's file but -1 here, so these answers come from the table alone.
    const Case cases[] = {
        {"http", 80},   {"HTTPS", 443},     {"ssh", 22},    {"www", 80},
        {"pop3s", 995}, {"http-alt", 8080}, {"nosuch", -1}, {"x11", -1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(net::lookupService(tc.name, missing.c_str()), tc.port);
    }
}

}  // namespace
