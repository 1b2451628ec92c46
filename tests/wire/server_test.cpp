// The server object in this process, with handlers of the test's own, so that
// a request can be kept in progress while a shutdown runs.
#include "net/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a server with handler on a free loopback port in a thread of its own.
class Running {
public:
    explicit Running(http::Handler handler, std::chrono::nanoseconds headTimeout = 5s)
        : srv_(net::Server::Config{.addr = "127.0.0.1:0",
                                   .handler = std::move(handler),
                                   .readHeaderTimeout = headTimeout}),
          serving_([this] { result_ = srv_.listenAndServe(); }) {
        port_ = srv_.boundPort(5s);
    }

    ~Running() {
        if (serving_.joinable()) {
            srv_.shutdown(Clock::now());
            serving_.join();
        }
    }

    net::Server& srv() { return srv_; }

    int port() const { return port_; }

    // Waits for listenAndServe to return and gives its error.
    Error result() {
        serving_.join();
        return result_;
    }

private:
    net::Server srv_;
    Error result_;
    std::thread serving_;
    int port_ = 0;
};

bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds bound) {
    auto end = Clock::now() + bound;
    while (!flag && Clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    return flag;
}

const char* const slowGet = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Server, ShutdownLetsARequestInProgressFinishWithConnectionClose) {
    std::atomic<bool> entered{false};
    Running r([&](http::ResponseWriter& w, const http::Request&) {
        entered = true;
        std::this_thread::sleep_for(300ms);
        w.write("done");
    });
    ASSERT_GT(r.port(), 0);
    int fd = wire::dial(r.port());
    ASSERT_TRUE(wire::sendAll(fd, slowGet));
    ASSERT_TRUE(waitFor(entered, 3s));

    EXPECT_FALSE(r.srv().shutdown(Clock::now() + 5s));
    bool closed = false;
    EXPECT_EQ(
        wire::maskDate(wire::readToClose(fd, 3s, &closed)),
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(r.result().is(net::errServerClosed));
    EXPECT_LT(wire::dial(r.port(), 500ms), 0) << "the listener is closed";
    ::close(fd);
}

TEST(Server, ShutdownGivesUpAtTheDeadline) {
    std::atomic<bool> entered{false};
    Running r([&](http::ResponseWriter& w, const http::Request&) {
        entered = true;
        std::this_thread::sleep_for(800ms);
        w.write("late");
    });
    int fd = wire::dial(r.port());
    ASSERT_TRUE(wire::sendAll(fd, slowGet));
    ASSERT_TRUE(waitFor(entered, 3s));
    Error err = r.srv().shutdown(Clock::now() + 100ms);
    EXPECT_TRUE(err.is(errDeadlineExceeded));
    EXPECT_EQ(err.text(), "context deadline exceeded");
    ::close(fd);
}

TEST(Server, ShutdownClosesIdleConnectionsAtOnce) {
    Running r([](http::ResponseWriter& w, const http::Request&) { w.write("ok"); });
    int fd = wire::dial(r.port());
    ASSERT_TRUE(wire::sendAll(fd, slowGet));
    EXPECT_NE(wire::readReply(fd, 3s).find("\r\n\r\nok"), std::string::npos);

    EXPECT_FALSE(r.srv().shutdown(Clock::now() + 5s));
    bool closed = false;
    EXPECT_EQ(wire::readToClose(fd, 2s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(r.result().is(net::errServerClosed));
    ::close(fd);
}

// With no head clock, only the shutdown's own rule ends a connection that
// never sends a request: it counts as busy until its accept lies more than 5
// whole seconds back, while a kept-alive one is closed at once.
TEST(Server, ShutdownClosesASilentConnectionOnlyAfterFiveWholeSeconds) {
    Running r([](http::ResponseWriter& w, const http::Request&) { w.write("ok"); }, 0s);
    ASSERT_GT(r.port(), 0);
    int silent = wire::dial(r.port());
    auto dialed = Clock::now();
    // Connections are accepted in order: a reply on a later one means the
    // silent one is in the loop, not left behind in the listener's queue.
    int kept = wire::dial(r.port());
    ASSERT_TRUE(wire::sendAll(kept, slowGet));
    EXPECT_NE(wire::readReply(kept, 3s).find("\r\n\r\nok"), std::string::npos);

    EXPECT_FALSE(r.srv().shutdown(Clock::now() + 12s));
    auto took = Clock::now() - dialed;
    // Its age counts in whole seconds: more than 5 and at most 6, with room
    // for a loaded machine after that.
    EXPECT_GT(took, 4900ms) << "closed before it was 5 whole seconds old";
    EXPECT_LT(took, 8500ms) << "left open well past 6 seconds";
    bool closed = false;
    EXPECT_EQ(wire::readToClose(kept, 100ms, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(wire::readToClose(silent, 2s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(r.result().is(net::errServerClosed));
    ::close(kept);
    ::close(silent);
}

TEST(Server, ListenAndServeAfterShutdownReturnsServerClosed) {
    net::Server srv(net::Server::Config{.addr = "127.0.0.1:0", .handler = {}});
    EXPECT_FALSE(srv.shutdown(Clock::now() + 1s));
    EXPECT_TRUE(srv.listenAndServe().is(net::errServerClosed));
    EXPECT_TRUE(srv.listenAndServe().is(net::errServerClosed));
}

TEST(Server, ServerClosedIsRecognisedThroughWrapping) {
    Error wrapped = Error::wrap("serve", Error::wrap("loop", net::errServerClosed));
    EXPECT_TRUE(wrapped.is(net::errServerClosed));
    EXPECT_EQ(wrapped.text(), "serve: loop: http: Server closed");
    EXPECT_FALSE(Error("http: Server closed").is(net::errServerClosed))
        << "the same text is not the same error";
}

}  // namespace
