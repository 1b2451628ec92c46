// The floor: the least an HTTP/1.1 health answer can cost on one core. One
// thread, one level-triggered epoll loop, one read per readable event. It
// finds the blank lines that end request heads and answers each with one fixed
// reply; it parses nothing else. It closes on end of input, after a head that
// contains "Connection: close" (the first letter in either case), whose reply
// says so, and after an HTTP/1.0 request line, whose reply is HTTP/1.0. Each
// search is the C++ library's over the head, the least a server that decides
// when to close can do.
//
// Of a connection it does what every server of this kind must: TCP no-delay
// and keep-alive (first probe after 15 s idle, then every 15 s), set once on
// the listener, whose accepted sockets take them. It accepts one connection
// per wake-up and reads it at once, as the request has usually come with it;
// only a connection that stays open, or whose request has not come, is added
// to epoll.
//
// PORT names the port on 127.0.0.1 (default 8080).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view reply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view closingReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
    "Connection: close\r\n\r\nok";
constexpr std::string_view oldReply =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view headEnd = "\r\n\r\n";
constexpr std::string_view closeToken = "onnection: close";
constexpr std::string_view oldVersion = " HTTP/1.0\r";

// What the floor keeps about one connection, indexed by its descriptor.
struct Peer {
    std::string partial;   // a head that a read ended in the middle of
    bool open = false;     // accepted and not closed
    bool watched = false;  // added to epoll
    std::string pending;   // reply bytes the socket would not take yet
};

std::vector<Peer> peers;
char inBuf[64 * 1024];
std::string outBuf;

// The reply to one whole head, and whether the connection closes after it.
std::string_view replyTo(std::string_view head, bool& closeAfter) {
    std::string_view line = head.substr(0, head.find('\n') + 1);
    if (line.size() > oldVersion.size() && line.ends_with('\n') &&
        line.substr(line.size() - 1 - oldVersion.size(), oldVersion.size()) == oldVersion) {
        closeAfter = true;
        return oldReply;
    }
    closeAfter = head.find(closeToken) != std::string_view::npos;
    return closeAfter ? closingReply : reply;
}

void closePeer(int fd) {
    ::close(fd);  // also takes it out of epoll
    peers[fd] = Peer{};
}

void watch(int ep, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(ep, peers[fd].watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    peers[fd].watched = true;
}

// Sends outBuf in one write. Returns false when the connection is gone.
bool send(int ep, int fd, Peer& p) {
    ssize_t k = ::write(fd, outBuf.data(), outBuf.size());
    if (k < 0 && errno != EAGAIN) {
        return false;
    }
    size_t sent = k < 0 ? 0 : static_cast<size_t>(k);
    if (sent < outBuf.size()) {
        p.pending.assign(outBuf, sent);
        watch(ep, fd, EPOLLOUT);
    }
    return true;
}

void onReadable(int ep, int fd) {
    Peer& p = peers[fd];
    ssize_t k = ::read(fd, inBuf, sizeof inBuf);
    if (k < 0 && errno == EAGAIN) {
        return;
    }
    if (k <= 0) {
        closePeer(fd);
        return;
    }
    std::string_view in(inBuf, static_cast<size_t>(k));
    if (!p.partial.empty()) {
        p.partial.append(in);
        in = p.partial;
    }
    outBuf.clear();
    bool closeAfter = false;
    size_t start = 0;
    while (!closeAfter) {
        size_t end = in.find(headEnd, start);
        if (end == std::string_view::npos) {
            break;
        }
        size_t next = end + headEnd.size();
        outBuf.append(replyTo(in.substr(start, next - start), closeAfter));
        start = next;
    }
    if (in.data() == p.partial.data()) {
        p.partial.erase(0, start);
    } else if (start < in.size()) {
        p.partial.assign(in.substr(start));
    }
    if (outBuf.empty()) {
        return;
    }
    if (!send(ep, fd, p) || closeAfter) {
        closePeer(fd);
    }
}

void onWritable(int ep, int fd) {
    Peer& p = peers[fd];
    ssize_t k = ::write(fd, p.pending.data(), p.pending.size());
    if (k < 0 && errno == EAGAIN) {
        return;
    }
    if (k < 0) {
        closePeer(fd);
        return;
    }
    p.pending.erase(0, static_cast<size_t>(k));
    if (p.pending.empty()) {
        watch(ep, fd, EPOLLIN);
    }
}

// Accepts one connection; the listener stays readable while more wait.
void acceptOne(int ep, int ln) {
    int fd = ::accept4(ln, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;  // a client that left: the next event retries
    }
    if (static_cast<size_t>(fd) >= peers.size()) {
        peers.resize(static_cast<size_t>(fd) * 2);
    }
    peers[fd].open = true;
    onReadable(ep, fd);
    Peer& p = peers[fd];
    if (p.open && !p.watched) {
        watch(ep, fd, EPOLLIN);
    }
}

int listenOn(int port) {
    int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    int keep = 15;
    ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(ln, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(ln, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(ln, IPPROTO_TCP, TCP_KEEPIDLE, &keep, sizeof keep);
    ::setsockopt(ln, IPPROTO_TCP, TCP_KEEPINTVL, &keep, sizeof keep);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(ln, SOMAXCONN) != 0) {
        std::fprintf(stderr, "floor: listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        std::exit(1);
    }
    return ln;
}

}  // namespace

int main() {
    const char* portText = std::getenv("PORT");
    int port = portText != nullptr && *portText != '\0' ? std::atoi(portText) : 8080;
    std::signal(SIGPIPE, SIG_IGN);  // a write to a client that left fails instead
    int ln = listenOn(port);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    peers.resize(1024);
    outBuf.reserve(64 * 1024);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = ln;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ln, &ev);

    epoll_event evs[64];
    while (true) {
        int n = ::epoll_wait(ep, evs, 64, -1);
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == ln) {
                acceptOne(ep, ln);
            } else if ((evs[i].events & EPOLLOUT) != 0) {
                onWritable(ep, fd);
            } else {
                onReadable(ep, fd);
            }
        }
    }
}
