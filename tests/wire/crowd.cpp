/*
 * Drives many non-blocking sockets from the calling thread. connectAll makes the clients, pump
 * moves each one through its script with poll, and closeAll ends them. The state lives in the
 * caller's vector of clients: how far each has sent, what it got, and an fd of -1 once it has no
 * socket. Calls to pump can follow one another on the same vector, since each picks up from the
 * counts the last one left.
 */
#include "tests/wire/crowd.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/wire/harness.h"

namespace crowd {

namespace {

// What a client keeps of the server's bytes: enough for any reply a test checks.
constexpr size_t keepBytes = 4096;
// Connects started at once; the listen queue holds more than this.
constexpr int connectWave = 256;

// Never negative, which poll would take as no time limit, and at most 20, so callers look at the
// clock again soon: 5 s left gives 20, a passed end gives 0.
int msLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 20));
}

// The next bytes c has to send.
std::string_view nextBytes(const Client& c, const Script& sc) {
    size_t at = c.sent;
    if (at >= sc.data.size()) {
        // With 10 bytes of data, loopFrom 4 and 23 sent, this is 4 + 19 % 6 = 5. A script whose
        // total exceeds its data needs loopFrom below the data's size, or the divisor is zero.
        at = sc.loopFrom + (at - sc.loopFrom) % (sc.data.size() - sc.loopFrom);
    }
    return sc.data.substr(at, std::min(sc.data.size() - at, sc.total - c.sent));
}

// Reads what c has been sent; false once the server has closed it.
bool takeIn(Client& c, bool (*done)(std::string_view)) {
    char buf[64 * 1024];
    // At most 16 reads of 64 KiB, so one busy client cannot hold up the others; poll reports what
    // is left on the next turn.
    for (int i = 0; i < 16; ++i) {
        ssize_t k = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
            c.reset = c.reset || (k < 0 && errno == ECONNRESET);
            return false;
        }
        if (k < 0) {
            return true;
        }
        // Bytes past the limit are still read, then dropped, so the server can go on sending: with
        // 4000 kept, only 96 more are added.
        size_t room = keepBytes - std::min(keepBytes, c.got.size());
        c.got.append(buf, std::min(room, static_cast<size_t>(k)));
        c.done = c.done || (done != nullptr && done(c.got));
    }
    return true;
}

// Starts a non-blocking connect with the receive buffer set first.
int connectWithBuffer(int port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = wire::loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::vector<Client> connectAll(int port, int n, Clock::time_point end, int receiveBuffer) {
    std::vector<Client> cs(static_cast<size_t>(n));
    for (size_t from = 0; from < cs.size() && Clock::now() < end; from += connectWave) {
        size_t to = std::min(cs.size(), from + connectWave);
        std::vector<pollfd> fds;
        for (size_t i = from; i < to; ++i) {
            cs[i].fd = receiveBuffer > 0 ? connectWithBuffer(port, receiveBuffer)
                                         : wire::startConnect(port);
            fds.push_back({cs[i].fd, POLLOUT, 0});
        }
        // A wave is done when every connect has finished, one way or the other.
        for (size_t ready = 0; ready < fds.size() && Clock::now() < end;) {
            ::poll(fds.data(), fds.size(), msLeft(end));
            // Counted afresh each time, because poll rewrites revents and reports a finished
            // connect again.
            ready = 0;
            for (pollfd& p : fds) {
                // poll skips a negative fd and leaves its revents 0, so a connect that failed at
                // once is counted by its fd.
                ready += p.fd < 0 || p.revents != 0;
            }
        }
    }
    return cs;
}

size_t pump(std::vector<Client>& cs, const Script& sc, bool read, Clock::time_point end,
            bool (*done)(std::string_view got), PumpStats* stats) {
    std::vector<pollfd> fds;
    std::vector<Client*> who;
    size_t total = 0;
    Clock::time_point turn = Clock::now();
    while (Clock::now() < end) {
        fds.clear();
        who.clear();
        for (Client& c : cs) {
            short ev = static_cast<short>((c.fd >= 0 && c.sent < sc.total ? POLLOUT : 0) |
                                          (c.fd >= 0 && read && !c.done ? POLLIN : 0));
            if (ev != 0) {
                fds.push_back({c.fd, ev, 0});
                // Points into cs, which must not be resized during the loop; who[i] belongs to
                // fds[i].
                who.push_back(&c);
            }
        }
        // Nothing is left to wait for once each open client has sent its total and, when reading,
        // is done.
        if (fds.empty() || ::poll(fds.data(), fds.size(), msLeft(end)) < 0) {
            break;
        }
        Clock::time_point now = Clock::now();
        if (stats != nullptr) {
            stats->longestTurn = std::max(stats->longestTurn, now - turn);
        }
        turn = now;
        for (size_t i = 0; i < fds.size(); ++i) {
            Client& c = *who[i];
            short got = fds[i].revents;
            if ((got & (POLLIN | POLLERR | POLLHUP)) != 0 && read && !takeIn(c, done)) {
                ::close(c.fd);
                c.fd = -1;
                // Reading goes first, so a connection found closed is not sent to.
                continue;
            }
            if ((got & POLLOUT) != 0) {
                std::string_view next = nextBytes(c, sc);
                ssize_t k = ::send(c.fd, next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                // A reset read by send is not read again by recv.
                c.reset = c.reset || (k < 0 && (errno == ECONNRESET || errno == EPIPE));
                c.sent += k > 0 ? static_cast<size_t>(k) : 0;
                total += k > 0 ? static_cast<size_t>(k) : 0;
            }
        }
    }
    return total;
}

void closeAll(std::vector<Client>& cs) {
    for (Client& c : cs) {
        if (c.fd >= 0) {
            ::close(c.fd);
            c.fd = -1;
        }
    }
}

}  // namespace crowd
