#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/flood/verdict.h"

namespace flood {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sends GET /health on a fresh connection to 127.0.0.1:port every `every`, on
// a thread of its own so that the flood's work cannot delay it, and times
// each probe from its connect to the last byte of its answer. A probe not
// answered "200 ok" within `timeout` fails; several may be in flight at once.
class Prober {
public:
    Prober(int port, milliseconds every, milliseconds timeout);
    ~Prober();
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;

    void start();

    // Sends no more, waits for the probes in flight to end, and returns the
    // times of all of them.
    ProbeTimes stop();

private:
    struct Probe {
        int fd = -1;
        Clock::time_point started;
        size_t sent = 0;
        std::string got;
    };

    void run();
    void launch(Clock::time_point now);
    void onEvent(Probe& p, unsigned events);
    void finish(Probe& p, const std::string& failure);
    int waitMs(Clock::time_point now, Clock::time_point next) const;

    const int port_;
    const milliseconds every_;
    const milliseconds timeout_;
    int ep_ = -1;
    std::vector<Probe> inFlight_;
    ProbeTimes times_;
    Clock::time_point first_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// Probes until one is answered or wait passes; true once one was.
bool waitForServer(int port, milliseconds wait);

}  // namespace flood
