#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// Many loopback clients driven from one thread with poll: each sends its
// bytes as fast as the server takes them and collects what comes back.
namespace crowd {

using Clock = std::chrono::steady_clock;

struct Client {
    int fd = -1;
    size_t sent = 0;
    std::string got;     // the first bytes of what the server sent, up to keepBytes
    bool done = false;   // the reply the test waits for has come
    bool reset = false;  // the server reset the connection
};

// Opens n connections to 127.0.0.1:port, in waves that the listen queue can
// take, each finished before the next starts. A failed connect leaves fd -1.
// A receive buffer size other than 0 is set on each before it connects, so
// that what the server sends backs up into it sooner.
std::vector<Client> connectAll(int port, int n, Clock::time_point end, int receiveBuffer = 0);

// What each client sends: `data` from offset 0 up to `total` bytes, repeating
// `data` past its end from `loopFrom` on.
struct Script {
    std::string_view data;
    size_t total = 0;
    size_t loopFrom = 0;
};

// What a pump saw of its own pace: the longest time between two of its
// turns over the clients. A client sends nothing in between, so a server
// may take one that paused so long for a client that stopped.
struct PumpStats {
    Clock::duration longestTurn{};
};

// Sends the script on every open client and, when `read` is true, reads
// what comes back, until end passes or, with stopWhenDone, until every
// client is done: `done(reply)` says a reply is complete. Clients the
// server closes get fd -1. Returns the bytes sent; stats, when given, says
// how the pump kept up.
size_t pump(std::vector<Client>& cs, const Script& sc, bool read, Clock::time_point end,
            bool (*done)(std::string_view got) = nullptr, PumpStats* stats = nullptr);

// Closes every client.
void closeAll(std::vector<Client>& cs);

}  // namespace crowd
