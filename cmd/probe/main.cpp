// The health probe: asks the server on this host for GET /health and exits 0
// only when the answer is status 200 with the body "ok". It reads PORT as the
// server does, takes no options and gives up after 2 seconds in all. Any
// other outcome exits 1 with one line on standard error saying why.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/services.h"
#include "sandbox/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto probeTimeout = std::chrono::seconds(2);
constexpr int maxPort = 65535;
constexpr size_t maxReplyBytes = 64 * 1024;  // far more than a health answer
constexpr size_t maxQuotedBytes = 64;        // of a wrong body in the fault line

const Error errTimedOut{"timed out after 2s"};

// Returns the port from PORT: "8080" when unset or empty, a number, or a
// service name such as "http".
std::expected<int, Error> probePort() {
    const char* p = std::getenv("PORT");
    std::string_view text = p == nullptr || *p == '\0' ? "8080" : p;
    if (text.find_first_not_of("0123456789") != std::string_view::npos) {
        int port = net::lookupService(text);
        if (port < 0) {
            return std::unexpected(Error("unknown port \"" + std::string(text) + "\""));
        }
        return port;
    }
    long n = 0;
    for (char ch : text) {
        n = std::min<long>(n * 10 + (ch - '0'), maxPort + 1);
    }
    if (n == 0 || n > maxPort) {
        return std::unexpected(Error("invalid port \"" + std::string(text) + "\""));
    }
    return static_cast<int>(n);
}

std::string errnoText(int errnum) {
    char buf[128];
    std::string text = strerror_r(errnum, buf, sizeof buf);
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return text;
}

// Waits until fd is ready for events or end passes. Returns false on time-out.
bool waitFor(int fd, short events, Clock::time_point end) {
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return true;  // the next call on fd reports the fault
        }
    }
}

// Connects fd to 127.0.0.1:port by end.
Error dial(int fd, int port, const std::string& peer, Clock::time_point end) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        return Error("connect " + peer + ": " + errnoText(errno));
    }
    if (!waitFor(fd, POLLOUT, end)) {
        return errTimedOut;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
    }
    if (err != 0) {
        return Error("connect " + peer + ": " + errnoText(err));
    }
    return {};
}

Error sendAll(int fd, std::string_view data, const std::string& peer, Clock::time_point end) {
    while (!data.empty()) {
        ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (k >= 0) {
            data.remove_prefix(static_cast<size_t>(k));
            continue;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return Error("write " + peer + ": " + errnoText(errno));
        }
        if (!waitFor(fd, POLLOUT, end)) {
            return errTimedOut;
        }
    }
    return {};
}

// Returns the value of the Content-Length field in head, or -1 without one.
long contentLength(std::string_view head) {
    constexpr std::string_view name = "\r\ncontent-length:";
    for (size_t i = 0; i + name.size() <= head.size(); ++i) {
        if (strncasecmp(head.data() + i, name.data(), name.size()) != 0) {
            continue;
        }
        size_t pos = head.find_first_not_of(" \t", i + name.size());
        long n = 0;
        for (; pos < head.size() && head[pos] >= '0' && head[pos] <= '9'; ++pos) {
            n = std::min<long>(n * 10 + (head[pos] - '0'), maxReplyBytes);
        }
        return n;
    }
    return -1;
}

// True once reply holds a whole head and as much body as its Content-Length
// announces. A reply without a length ends when the server closes.
bool replyComplete(std::string_view reply) {
    size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        return false;
    }
    long n = contentLength(reply.substr(0, headEnd + 2));
    return n >= 0 && reply.size() >= headEnd + 4 + static_cast<size_t>(n);
}

// Reads the reply until it is complete, the server closes, or end passes.
std::expected<std::string, Error> readReply(int fd, const std::string& peer,
                                            Clock::time_point end) {
    std::string reply;
    char buf[4096];
    while (!replyComplete(reply) && reply.size() < maxReplyBytes) {
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k > 0) {
            reply.append(buf, static_cast<size_t>(k));
        } else if (k == 0) {
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            return std::unexpected(Error("read " + peer + ": " + errnoText(errno)));
        } else if (!waitFor(fd, POLLIN, end)) {
            return std::unexpected(errTimedOut);
        }
    }
    return reply;
}

// Puts text in double quotes with C escapes, cut after maxQuotedBytes.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char ch : text.substr(0, maxQuotedBytes)) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += esc;
        }
    }
    out += text.size() > maxQuotedBytes ? "\"..." : "\"";
    return out;
}

// Accepts only "HTTP/1.x 200 ..." with the body "ok".
Error checkReply(std::string_view reply) {
    if (reply.empty()) {
        return Error("connection closed without a reply");
    }
    size_t headEnd = reply.find("\r\n\r\n");
    bool statusLine = reply.size() >= 13 && reply.starts_with("HTTP/1.") && reply[8] == ' ' &&
                      reply.find_first_not_of("0123456789", 9) == 12 &&
                      (reply[12] == ' ' || reply[12] == '\r');
    if (headEnd == std::string_view::npos || !statusLine) {
        return Error("malformed reply " + quote(reply));
    }
    if (std::string_view status = reply.substr(9, 3); status != "200") {
        return Error("status " + std::string(status));
    }
    std::string_view body = reply.substr(headEnd + 4);
    if (long n = contentLength(reply.substr(0, headEnd + 2)); n >= 0) {
        if (body.size() < static_cast<size_t>(n)) {
            return Error("body cut short at " + quote(body));
        }
        body = body.substr(0, static_cast<size_t>(n));
    }
    if (body != "ok") {
        return Error("body " + quote(body));
    }
    return {};
}

Error probe(int port, Clock::time_point end) {
    std::string peer = "127.0.0.1:" + std::to_string(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Error("socket: " + errnoText(errno));
    }
    std::string req = "GET /health HTTP/1.1\r\nHost: " + peer + "\r\nConnection: close\r\n\r\n";
    Error err = dial(fd, port, peer, end);
    if (!err) {
        // Connected, the probe needs nothing but to write, read and exit.
        err = sandbox::enter(sandbox::probePolicy());
    }
    if (!err) {
        err = sendAll(fd, req, peer, end);
    }
    if (!err) {
        auto reply = readReply(fd, peer, end);
        err = reply ? checkReply(*reply) : reply.error();
    }
    ::close(fd);
    return err;
}

[[noreturn]] void fail(const Error& err) {
    std::string line = "probe: " + err.text() + "\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nothing is left to tell; the exit status still says it.
    }
    std::exit(1);
}

}  // namespace

int main() {
    auto end = Clock::now() + probeTimeout;
    auto port = probePort();
    if (!port) {
        fail(port.error());
    }
    if (Error err = probe(*port, end)) {
        fail(err);
    }
    return 0;
}
