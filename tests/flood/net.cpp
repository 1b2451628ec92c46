#include "tests/flood/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace flood {

int startConnect(int port, int receiveBuffer, std::string& failure) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        failure = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int socketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

int takeIn(int fd, std::string& got, size_t keep, bool& closed) {
    char buf[16 * 1024];
    // Bounded, so that one connection that is sent much cannot hold the loop.
    for (int i = 0; i < 64; ++i) {
        ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k == 0) {
            closed = true;
            return 0;
        }
        if (k < 0) {
            return errno == EAGAIN || errno == EINTR ? 0 : errno;
        }
        got.append(buf, std::min(static_cast<size_t>(k), keep - std::min(keep, got.size())));
    }
    return 0;
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point by) {
    while (true) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

long raiseFileLimit(long want) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    rlim_t need = static_cast<rlim_t>(want);
    if (lim.rlim_max < need) {
        rlimit more{need, need};
        if (::setrlimit(RLIMIT_NOFILE, &more) == 0) {
            return want;
        }
    }
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
    return static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 30));
}

}  // namespace flood
