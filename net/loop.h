#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/conn.h"
#include "net/listen.h"

namespace http {

class Server;

// The event loop of one server: it owns the listener and every connection,
// reads, writes and keeps the head clocks. Only wake() may be called from
// another thread.
class Loop {
public:
    Loop(Server& srv, Listener ln);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Serves until a shutdown has closed every connection (errServerClosed)
    // or accepting fails for good (that error).
    Error run();

    // Asks the loop to look at the server's shutdown state.
    void wake();

private:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t slotsPerChunk = 256;

    enum class List : uint8_t { none, head, linger };

    // A connection and what the loop keeps about it.
    struct Slot {
        Conn c;
        std::string pending;  // reply bytes the socket would not take yet
        Clock::time_point due;
        Slot* prev = nullptr;
        Slot* next = nullptr;
        int fd = -1;
        uint32_t clockHeads = 0;  // headsDone when the head clock was started
        int32_t acceptSec = 0;    // whole seconds on the steady clock
        List list = List::none;
        bool lingering = false;
        Conn::Next after = Conn::Next::read;  // once pending is sent
    };

    struct Fifo {
        Slot* first = nullptr;
        Slot* last = nullptr;
    };

    void acceptAll();
    void backOff(int err);
    void onReadable(Slot* s);
    void onWritable(Slot* s);
    void proceed(Slot* s, Conn::Next n);
    void startLinger(Slot* s);
    void closeConn(Slot* s);
    void updateClock(Slot* s);
    void onWake();
    void sweepIdle();
    void expireTimers();
    int waitMillis() const;
    void setInterest(Slot* s, uint32_t events);
    void push(Fifo& f, List which, Slot* s, Clock::time_point due);
    void unlink(Slot* s);
    Slot* takeSlot();

    Server& srv_;
    Listener ln_;
    int ep_ = -1;
    int wakeFd_ = -1;
    Clock::duration headTimeout_;
    Clock::time_point now_;
    Clock::time_point acceptResume_{};
    std::chrono::milliseconds backoff_{0};
    bool acceptPaused_ = false;
    Error acceptErr_;
    Fifo heads_;
    Fifo lingers_;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::vector<Slot*> free_;
    std::vector<Slot*> closed_;  // freed after the current batch of events
    ConnEnv env_;
    char buf_[64 * 1024];
};

}  // namespace http
