#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "net/listen.h"
#include "net/plan.h"

namespace net {

// The error listenAndServe returns once a shutdown has begun.
inline const Error& errServerClosed = sentinelError("http: Server closed");

class Loop;

// An HTTP/1.x server: one thread runs listenAndServe, which owns the listener
// and every connection; any other thread may call shutdown.
class Server {
public:
    struct Config {
        std::string addr;  // "host:port"; an empty host means every local address
        http::Handler handler;
        // How long a client may take to send a request head; zero for no limit.
        std::chrono::nanoseconds readHeaderTimeout{0};
        // Called on the serving thread once the listener is bound and the
        // loop has made its descriptors, before the first connection is
        // served. An error ends listenAndServe with it.
        std::function<Error()> bound{};
        // How the server spends the box it runs in.
        Plan plan{};
        // A listener to serve on in place of binding addr, such as one that a
        // service manager passed; fd -1 for none.
        Listener listener{};
        // Called on the serving thread from the loop's own turn, every
        // feedEvery at least while the loop turns, so that a loop that hangs
        // stops calling it; zero for never.
        std::chrono::nanoseconds feedEvery{0};
        std::function<void()> feed{};
    };

    explicit Server(Config cfg);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on the configured address and serves until a shutdown or a
    // failure. Always returns an error: errServerClosed after a shutdown.
    Error listenAndServe();

    // Stops accepting, closes idle connections, and waits for the others to
    // finish their requests, until deadline. Returns errDeadlineExceeded if
    // connections remain then.
    Error shutdown(std::chrono::steady_clock::time_point deadline);

    const std::string& addr() const { return cfg_.addr; }

    // The port bound by listenAndServe, waiting up to timeout for it;
    // 0 if it is not listening by then.
    int boundPort(std::chrono::milliseconds timeout) const;

private:
    enum class Stage { idle, listening, acceptEnded };

    // Has the loop close the listener and what is idle, and returns once it
    // has (true) or deadline has passed (false).
    bool sweep(std::chrono::steady_clock::time_point deadline);

    // Records that no connection will be accepted any more.
    void acceptEnded();

    // The loop's report, on its thread, that it has done the sweeps asked for.
    void swept();

    Config cfg_;
    std::atomic<bool> inShutdown_{false};
    std::atomic<int> open_{0};  // connections the loop holds
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Stage stage_ = Stage::idle;
    int port_ = 0;
    Loop* loop_ = nullptr;  // set while the loop runs
    uint64_t sweepsAsked_ = 0;
    uint64_t sweepsDone_ = 0;
};

}  // namespace net
