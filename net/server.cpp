#include "net/server.h"

#include <random>
#include <thread>

#include "net/listen.h"
#include "net/loop.h"

namespace net {

namespace {

// The pauses of a shutdown between looks at the connection count: the base
// starts at firstPause and doubles, up to maxPause. Each pause adds a random
// extra below base / jitterDivisor, so that many servers stopping together do
// not look in step.
constexpr auto firstPause = std::chrono::milliseconds(1);
constexpr auto maxPause = std::chrono::milliseconds(500);
constexpr int jitterDivisor = 10;

}  // namespace

Server::Server(Config cfg) : cfg_(std::move(cfg)) {}

Server::~Server() = default;

Error Server::listenAndServe() {
    {
        std::lock_guard lock(mu_);
        if (inShutdown_) {
            return errServerClosed;
        }
    }
    std::expected<Listener, Error> ln = cfg_.listener;
    if (cfg_.listener.fd < 0) {
        ln = listenTcp(cfg_.addr);
    }
    if (!ln) {
        acceptEnded();
        return ln.error();
    }
    Loop loop(Loop::Config{.handler = &cfg_.handler,
                           .headTimeout = cfg_.readHeaderTimeout,
                           .shuttingDown = &inShutdown_,
                           .open = &open_,
                           .swept = [this] { swept(); },
                           .plan = cfg_.plan,
                           .feedEvery = cfg_.feedEvery,
                           .feed = cfg_.feed},
              *ln);
    Error err = loop.open();
    if (!err && cfg_.bound) {
        err = cfg_.bound();
    }
    {
        std::lock_guard lock(mu_);
        if (err || inShutdown_) {
            stage_ = Stage::acceptEnded;
            cv_.notify_all();
            return err ? err : errServerClosed;  // the loop closes the listener
        }
        port_ = ln->port;
        stage_ = Stage::listening;
        loop_ = &loop;
        cv_.notify_all();
    }
    err = loop.run();
    std::lock_guard lock(mu_);
    loop_ = nullptr;
    stage_ = Stage::acceptEnded;
    sweepsDone_ = sweepsAsked_;
    cv_.notify_all();
    return err ? err : errServerClosed;
}

// A shutdown, in order, and who does each step:
//  1. This thread sets inShutdown_, which marks the busy connections: a reply
//     begun from now on says "Connection: close" on HTTP/1.1, and the loop
//     closes a connection once its reply leaves it waiting for a request.
//  2. This thread asks the loop for a sweep and waits for it, until the
//     deadline at most (sweep).
//  3. The loop, on its thread: closes the listener, so that new connections
//     are refused; closes every idle connection, that is every kept one
//     waiting for a request, and every one that has sent none since an accept
//     more than 5 whole seconds back; then reports swept.
//  4. This thread polls the count of connections, which the loop keeps: at
//     once, then after each pause (firstPause doubling up to maxPause, plus
//     jitter), asking for another sweep each time, since a silent connection
//     may have grown old enough to count as idle. It returns once none is
//     left, or errDeadlineExceeded once the next look would not come before
//     the deadline, leaving busy connections as they are.
//  5. The loop, with the listener closed and no connection left, ends run,
//     and listenAndServe returns errServerClosed.
// When no loop runs there is nothing to sweep or count: listenAndServe sees
// the flag and returns errServerClosed without listening.
Error Server::shutdown(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    inShutdown_ = true;
    if (!sweep(deadline)) {
        return errDeadlineExceeded;
    }
    std::minstd_rand rng(static_cast<unsigned>(steady_clock::now().time_since_epoch().count()));
    microseconds base = firstPause;
    while (open_.load() > 0) {
        auto jitter = microseconds(rng() % (base.count() / jitterDivisor));
        auto wake = steady_clock::now() + base + jitter;
        if (wake >= deadline) {
            std::this_thread::sleep_until(deadline);
            return errDeadlineExceeded;
        }
        std::this_thread::sleep_until(wake);
        base = base * 2 > maxPause ? microseconds(maxPause) : base * 2;
        if (!sweep(deadline)) {
            return errDeadlineExceeded;
        }
    }
    return {};
}

bool Server::sweep(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (loop_ == nullptr) {
        return true;
    }
    uint64_t ticket = ++sweepsAsked_;
    loop_->wake();
    return cv_.wait_until(lock, deadline, [&] { return sweepsDone_ >= ticket; });
}

void Server::acceptEnded() {
    std::lock_guard lock(mu_);
    stage_ = Stage::acceptEnded;
    cv_.notify_all();
}

// The first sweep closed the listener, so accepting has ended too.
void Server::swept() {
    std::lock_guard lock(mu_);
    stage_ = Stage::acceptEnded;
    sweepsDone_ = sweepsAsked_;
    cv_.notify_all();
}

int Server::boundPort(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return stage_ != Stage::idle; });
    return stage_ == Stage::listening ? port_ : 0;
}

}  // namespace net
