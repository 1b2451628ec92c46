// Sends N GET /health requests one after another on one kept-alive connection
// to 127.0.0.1:PORT, each after the reply to the one before, and exits 0 once
// N replies have come. The instruction count of a server that served it, less
// that of a run with fewer requests, is the count per kept-alive reply.
//
// Usage: keepalive PORT N
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view request = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";

// A reply is complete once its head has ended and the 2-byte body "ok" follows.
bool replyDone(std::string_view got) {
    size_t end = got.find("\r\n\r\n");
    return end != std::string_view::npos && got.size() >= end + 4 + 2;
}

int fail(const char* what) {
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: keepalive PORT N\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    long n = std::atol(argv[2]);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return fail("socket");
    }
    // A server under instrumentation is slow, but never this slow.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("connect");
    }
    char buf[4096];
    for (long i = 0; i < n; ++i) {
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            return fail("write");
        }
        size_t have = 0;
        while (!replyDone(std::string_view(buf, have))) {
            ssize_t got = ::read(fd, buf + have, sizeof buf - have);
            if (got <= 0 || have + static_cast<size_t>(got) == sizeof buf) {
                std::fprintf(stderr, "keepalive: reply %ld cut short\n", i + 1);
                return 1;
            }
            have += static_cast<size_t>(got);
        }
    }
    ::close(fd);
    std::printf("replies %ld\n", n);
    return 0;
}
