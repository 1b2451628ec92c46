#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string getHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

const std::string closingHealthOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
    "Content-Length: 2\r\nConnection: close\r\n\r\nok";

// Owns a client socket.
class Sock {
public:
    explicit Sock(int fd) : fd_(fd) {}

    Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;

    ~Sock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int fd() const { return fd_; }

private:
    int fd_;
};

// The whole log of a server started with PORT=0 that stopped in order, and
// of one whose shutdown ran out of time.
const std::string stoppedLog = "listening on :0\nstopped\n";
const std::string deadlineLog = "listening on :0\ncontext deadline exceeded\n";

// A connection that has had one full reply to request and stays open.
Sock keptAlive(int port, const std::string& request) {
    Sock c(wire::dial(port));
    EXPECT_GE(c.fd(), 0);
    EXPECT_TRUE(wire::sendAll(c.fd(), request));
    std::string reply = wire::readReply(c.fd(), 5s);
    EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
    EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
    return c;
}

// True when process pid holds the far end of the client socket fd: it has
// taken the connection off its listen queue.
bool holdsPeer(pid_t pid, int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    for (const wire::TcpSocket& s : wire::tcpSockets(pid)) {
        if (!s.listening && s.remotePort == ntohs(a.sin_port)) {
            return true;
        }
    }
    return false;
}

// Connects to port and waits until the server process has accepted it.
Sock dialAccepted(const wire::Proc& srv, int port) {
    Sock c(wire::dial(port));
    auto end = Clock::now() + 5s;
    while (c.fd() >= 0 && !holdsPeer(srv.pid(), c.fd())) {
        if (Clock::now() >= end) {
            ADD_FAILURE() << "the server did not accept the connection";
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return c;
}

// True when a connect to port is refused outright.
bool refused(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = wire::loopback(port);
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = errno;
    }
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        socklen_t len = sizeof err;
        err = ::poll(&p, 1, 1000) == 1 ? 0 : ETIMEDOUT;
        if (err == 0) {
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
    }
    ::close(fd);
    return err == ECONNREFUSED;
}

// Waits until connects to port are refused.
bool waitRefused(int port, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (!refused(port)) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The most a socket's send queue may hold: tcp_wmem's last field.
size_t sendQueueMax() {
    std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, most = 4 << 20;
    f >> least >> initial >> most;
    return most;
}

// A connection that pipelines GET /health without ever reading a reply, until
// its replies fill every buffer between the two ends and the server cannot
// finish writing them. Each reply is over three times its request, so once
// the requests sent would make more than the server's send queue and ours can
// hold, the server cannot have written all it answered; a second without
// progress after that means it has stopped taking requests. A busy machine
// may pause the server for longer before that point, which is no sign.
Sock backedUp(int port) {
    Sock c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "connect: " << errno;
        return c;
    }
    ::fcntl(c.fd(), F_SETFL, O_NONBLOCK);
    std::string batch;
    for (int i = 0; i < 256; ++i) {
        batch += getHealth;
    }
    constexpr size_t maxBytes = 64 << 20;
    const size_t enough = sendQueueMax() / 3 + (64 << 10);
    size_t off = 0;
    size_t sent = 0;
    auto end = Clock::now() + 30s;
    auto progress = Clock::now();
    while (sent < maxBytes && Clock::now() < end &&
           (sent < enough || Clock::now() - progress < 1s)) {
        pollfd p{c.fd(), POLLOUT, 0};
        ::poll(&p, 1, 10);
        ssize_t k = ::send(c.fd(), batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
        if (k > 0) {
            off = (off + static_cast<size_t>(k)) % batch.size();
            sent += static_cast<size_t>(k);
            progress = Clock::now();
        } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "send: " << errno;
            break;
        }
    }
    if (sent < enough) {
        ADD_FAILURE() << "the server took only " << sent << " bytes of requests in 30 s";
    }
    return c;
}

struct SignalCase {
    std::string_view name;
    int sig;
};

const SignalCase stopSignals[] = {{"sigterm", SIGTERM}, {"sigint", SIGINT}};

TEST(Lifecycle, ClosesIdleKeptAliveConnectionsAndStops) {
    for (const SignalCase& tc : stopSignals) {
        SCOPED_TRACE(tc.name);
        wire::Proc srv = wire::Proc::startAnyPort();
        int port = srv.port();
        Sock a = keptAlive(port, getHealth);
        Sock b = keptAlive(port, "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_GE(a.fd(), 0) << srv.log();
        ASSERT_GE(b.fd(), 0) << srv.log();

        srv.signal(tc.sig);
        for (const Sock* c : {&a, &b}) {
            bool closed = false;
            EXPECT_EQ(wire::readToClose(c->fd(), 2s, &closed), "");
            EXPECT_TRUE(closed);
        }
        EXPECT_TRUE(wire::exitedWith(srv.wait(2s), 0)) << srv.log();
        EXPECT_EQ(wire::messages(srv.log()), stoppedLog);
    }
}

// A request whose head is half sent when the signal comes keeps the process
// alive; new connects are refused meanwhile, a second signal changes nothing,
// and the request, once complete, gets its full reply on a closing connection.
TEST(Lifecycle, FinishesRequestInProgress) {
    struct Case {
        std::string_view name;
        int first;
        int second;  // 0: none
    };

    const Case cases[] = {
        {"sigterm", SIGTERM, 0},
        {"sigint", SIGINT, 0},
        {"sigtermTwice", SIGTERM, SIGTERM},
        {"sigintThenSigterm", SIGINT, SIGTERM},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        wire::Proc srv = wire::Proc::startAnyPort();
        int port = srv.port();
        Sock c = dialAccepted(srv, port);
        ASSERT_GE(c.fd(), 0) << srv.log();
        ASSERT_TRUE(wire::sendAll(c.fd(), "GET /health HTTP/1.1\r\nHo"));

        srv.signal(tc.first);
        EXPECT_TRUE(waitRefused(port, 3s));
        if (tc.second != 0) {
            srv.signal(tc.second);
        }
        std::this_thread::sleep_for(300ms);
        std::optional<int> early = srv.wait(0ms);
        ASSERT_FALSE(early) << "ended before the request completed, status " << *early << "\n"
                            << srv.log();
        EXPECT_TRUE(refused(port));

        ASSERT_TRUE(wire::sendAll(c.fd(), "st: x\r\n\r\n"));
        EXPECT_EQ(wire::maskDate(wire::readReply(c.fd(), 3s)), closingHealthOk);
        bool closed = false;
        EXPECT_EQ(wire::readToClose(c.fd(), 3s, &closed), "");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(wire::exitedWith(srv.wait(3s), 0)) << srv.log();
        EXPECT_EQ(wire::messages(srv.log()), stoppedLog);
    }
}

TEST(Lifecycle, ExceedsDeadlineWhenReplyCannotBeDelivered) {
    wire::Proc srv = wire::Proc::startAnyPort();
    int port = srv.port();
    Sock c = backedUp(port);
    ASSERT_FALSE(testing::Test::HasFailure()) << srv.log();

    srv.signal(SIGTERM);
    std::optional<int> status = srv.wait(8s);
    EXPECT_TRUE(wire::exitedWith(status, 1)) << srv.log();
    EXPECT_EQ(wire::messages(srv.log()), deadlineLog);
}

// A connection that sends nothing holds the shutdown until its head clock
// closes it, which may land before or after the deadline.
TEST(Lifecycle, SilentConnectionEndsEitherWay) {
    wire::Proc srv = wire::Proc::startAnyPort();
    int port = srv.port();
    Sock c = dialAccepted(srv, port);
    ASSERT_GE(c.fd(), 0) << srv.log();

    srv.signal(SIGTERM);
    std::optional<int> status = srv.wait(8s);
    ASSERT_TRUE(status) << "still running 8 s after the signal";
    std::string log = wire::messages(srv.log()).value_or("malformed: " + srv.log());
    bool stopped = wire::exitedWith(status, 0) && log == stoppedLog;
    bool deadline = wire::exitedWith(status, 1) && log == deadlineLog;
    EXPECT_TRUE(stopped || deadline) << "status " << *status << ", log:\n" << log;
    bool closed = false;
    EXPECT_EQ(wire::readToClose(c.fd(), 2s, &closed), "");
    EXPECT_TRUE(closed);
}

// Early enough, the signal meets the default action and kills the process
// before it writes anything; any later, it must lead to an orderly stop.
TEST(Lifecycle, SignalDuringStartUpNeverHangs) {
    struct Case {
        std::chrono::microseconds delay;
        int sig;
    };

    const Case cases[] = {
        {0us, SIGTERM},   {200us, SIGTERM},   {1000us, SIGTERM},
        {3000us, SIGINT}, {10000us, SIGTERM}, {30000us, SIGINT},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.delay.count() << "us signal " << tc.sig);
        wire::Proc srv = wire::Proc::start({{"PORT", "0"}}, 0);
        std::this_thread::sleep_for(tc.delay);
        srv.signal(tc.sig);
        std::optional<int> status = srv.wait(8s);
        ASSERT_TRUE(status) << "still running 8 s after the signal";
        bool killed = WIFSIGNALED(*status) && WTERMSIG(*status) == tc.sig && srv.log().empty();
        bool stopped = wire::exitedWith(status, 0) && wire::messages(srv.log()) == stoppedLog;
        EXPECT_TRUE(killed || stopped) << "status " << *status << ", log:\n" << srv.log();
    }
}

}  // namespace
