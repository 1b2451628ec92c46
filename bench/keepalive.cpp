// Sends GET /health N times, one after another, on one kept-alive connection
// to 127.0.0.1:PORT, reading each 200 reply before the next request. Exits 0
// once all N are answered, 1 on any failure; every read is bounded by 5 s.
//
// Usage: keepalive PORT N
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Reads one reply ending in "ok" into buf; false on a failed read or a reply
// that is not 200.
bool readReply(int fd, std::string& buf) {
    buf.clear();
    char chunk[1024];
    while (!std::string_view(buf).ends_with("\r\n\r\nok")) {
        ssize_t k = ::read(fd, chunk, sizeof chunk);
        if (k <= 0 || buf.size() > 64 * 1024) {
            return false;
        }
        buf.append(chunk, static_cast<size_t>(k));
    }
    return buf.starts_with("HTTP/1.1 200 ");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: keepalive PORT N\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    long n = std::atol(argv[2]);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{};
    tv.tv_sec = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("keepalive: connect");
        return 1;
    }
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string reply;
    for (long i = 0; i < n; ++i) {
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !readReply(fd, reply)) {
            std::fprintf(stderr, "keepalive: request %ld of %ld failed\n", i + 1, n);
            return 1;
        }
    }
    ::close(fd);
    return 0;
}
