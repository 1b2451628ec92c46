// Holds kept-alive connections open: opens N connections to 127.0.0.1:PORT,
// sends GET /health on each and reads its 200 reply, then prints "ready N" and
// keeps them all open and idle until it is sent SIGTERM (or 5 minutes pass).
//
// Usage: conns PORT N
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr auto maxSetup = std::chrono::seconds(60);
constexpr int maxHoldSeconds = 300;

void setTimeouts(int fd) {
    timeval tv{};
    tv.tv_sec = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Opens one connection and gets one reply on it. Returns the descriptor, or
// -1 with the failing step in what.
int openOne(int port, const std::string& request, std::string& what) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        what = "socket";
        return -1;
    }
    setTimeouts(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    char buf[1024];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        what = "connect";
    } else if (::write(fd, request.data(), request.size()) !=
               static_cast<ssize_t>(request.size())) {
        what = "write";
    } else {
        // Every server measured answers with Content-Length: 2 and "ok".
        while (!std::string_view(got).ends_with("\r\n\r\nok")) {
            ssize_t k = ::read(fd, buf, sizeof buf);
            if (k <= 0 || got.size() > 64 * 1024) {
                what = k == 0 ? "read: end of input" : "read";
                break;
            }
            got.append(buf, static_cast<size_t>(k));
        }
        if (what.empty() && got.starts_with("HTTP/1.1 200 ")) {
            return fd;
        }
        if (what.empty()) {
            what = "reply is not 200";
        }
    }
    what += errno != 0 ? std::string(": ") + std::strerror(errno) : "";
    ::close(fd);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: conns PORT N\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    long n = std::atol(argv[2]);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    auto deadline = std::chrono::steady_clock::now() + maxSetup;
    for (long i = 0; i < n; ++i) {
        std::string what;
        errno = 0;
        if (openOne(port, request, what) < 0) {
            std::fprintf(stderr, "conns: connection %ld of %ld: %s\n", i + 1, n, what.c_str());
            return 1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "conns: only %ld of %ld connections within %lld s\n", i + 1, n,
                         static_cast<long long>(maxSetup.count()));
            return 1;
        }
    }
    std::printf("ready %ld\n", n);
    std::fflush(stdout);
    ::alarm(maxHoldSeconds);  // never outlive a forgotten run
    while (true) {
        ::pause();  // SIGTERM or SIGALRM ends the process and its connections
    }
}
