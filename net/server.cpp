#include "net/server.h"

#include <random>
#include <thread>

#include "net/listen.h"
#include "net/loop.h"

namespace http {

Server::Server(Config cfg) : cfg_(std::move(cfg)) {}

Server::~Server() = default;

Error Server::listenAndServe() {
    {
        std::lock_guard lock(mu_);
        if (inShutdown_) {
            return errServerClosed;
        }
    }
    auto ln = listenTcp(cfg_.addr);
    if (!ln) {
        std::lock_guard lock(mu_);
        stage_ = Stage::acceptEnded;
        cv_.notify_all();
        return ln.error();
    }
    Loop loop(*this, *ln);
    Error err = loop.open();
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
    return err;
}

Error Server::shutdown(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    inShutdown_ = true;
    // The first sweep also closes the listener, and waits for the loop to
    // have stopped accepting.
    if (!sweep(deadline)) {
        return errDeadlineExceeded;
    }
    std::minstd_rand rng(static_cast<unsigned>(steady_clock::now().time_since_epoch().count()));
    auto base = milliseconds(1);
    while (open_.load() > 0) {
        // A random extra in [0, base/10), so that many servers do not look in step.
        auto jitter = microseconds(rng() % (duration_cast<microseconds>(base).count() / 10));
        auto wake = steady_clock::now() + base + jitter;
        if (wake >= deadline) {
            std::this_thread::sleep_until(deadline);
            return errDeadlineExceeded;
        }
        std::this_thread::sleep_until(wake);
        base = base * 2 > milliseconds(500) ? milliseconds(500) : base * 2;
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

void Server::swept() {
    std::lock_guard lock(mu_);
    sweepsDone_ = sweepsAsked_;
    cv_.notify_all();
}

int Server::boundPort(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return stage_ != Stage::idle; });
    return stage_ == Stage::listening ? port_ : 0;
}

}  // namespace http
