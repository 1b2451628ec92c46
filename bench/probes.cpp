// Makes N probes one after another against 127.0.0.1:PORT, each on a new
// connection, as an orchestrator does: it connects, sends the probe's request,
// reads the reply until the server closes, and exits 0 once N replies of
// status 200 have come. KIND names the request: "kubelet", a kubelet's httpGet
// probe as its client writes it, or "http10", a load balancer's HTTP/1.0
// check with no Host. Both ask the server to close.
//
// Usage: probes PORT N KIND
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string requestFor(std::string_view kind, int port) {
    if (kind == "kubelet") {
        return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nUser-Agent: kube-probe/1.30\r\nConnection: close\r\nAccept: */*\r\n\r\n";
    }
    if (kind == "http10") {
        return "GET /health HTTP/1.0\r\n\r\n";
    }
    return "";
}

// One probe; returns false with a line on standard error when it fails.
bool probeOnce(int port, const std::string& request, long i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("probes: socket");
        return false;
    }
    // A server under instrumentation is slow, but never this slow.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    char buf[1024];
    ssize_t k = 0;
    while (sent && got.size() < 64 * 1024 && (k = ::read(fd, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(k));
    }
    ::close(fd);
    if (sent && k == 0 && got.size() > 13 && got.substr(8, 5) == " 200 " &&
        got.ends_with("\r\n\r\nok")) {
        return true;
    }
    std::fprintf(stderr, "probes: probe %ld: %s\n", i + 1,
                 !sent ? std::strerror(errno) : "no 200 \"ok\" before the server closed");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string request = argc == 4 ? requestFor(argv[3], std::atoi(argv[1])) : "";
    if (request.empty()) {
        std::fprintf(stderr, "usage: probes PORT N kubelet|http10\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    long n = std::atol(argv[2]);
    for (long i = 0; i < n; ++i) {
        if (!probeOnce(port, request, i)) {
            return 1;
        }
    }
    std::printf("probes %ld\n", n);
    return 0;
}
