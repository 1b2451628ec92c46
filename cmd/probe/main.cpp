// The health probe: asks a health server for GET /health and exits 0 only when
// the answer is status 200 with the body "ok", 1 when the server is unhealthy
// or cannot be reached in time (with one line on standard error saying why),
// and 2 for a command line it cannot use (with its usage line). Every line
// begins with the name it was invoked by.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/probe/args.h"
#include "cmd/probe/reply.h"
#include "sandbox/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int exitUnhealthy = 1;
constexpr int exitUsage = 2;

// One exchange with the server: the socket, whom it asks, and when it gives up.
struct Call {
    int fd = -1;
    const probe::Peer& peer;
    Clock::time_point end;
    Error timedOut;
};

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

// Waits until c's socket is ready for events or its end passes. Returns false
// on time-out.
bool waitFor(const Call& c, short events) {
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(c.end - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{c.fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return true;  // the next call on the socket reports the fault
        }
    }
}

Error dial(const Call& c) {
    const auto* addr = reinterpret_cast<const sockaddr*>(&c.peer.addr);
    if (::connect(c.fd, addr, c.peer.len) != 0 && errno != EINPROGRESS) {
        return Error("connect " + c.peer.text + ": " + errnoText(errno));
    }
    if (!waitFor(c, POLLOUT)) {
        return c.timedOut;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
    }
    if (err != 0) {
        return Error("connect " + c.peer.text + ": " + errnoText(err));
    }
    return {};
}

Error sendAll(const Call& c, std::string_view data) {
    while (!data.empty()) {
        ssize_t k = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (k >= 0) {
            data.remove_prefix(static_cast<size_t>(k));
            continue;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return Error("write " + c.peer.text + ": " + errnoText(errno));
        }
        if (!waitFor(c, POLLOUT)) {
            return c.timedOut;
        }
    }
    return {};
}

// Reads the reply until it is complete, the server closes, or the end passes.
std::expected<std::string, Error> readReply(const Call& c) {
    std::string reply;
    char buf[4096];
    while (!probe::replyComplete(reply) && reply.size() < probe::maxReplyBytes) {
        ssize_t k = ::recv(c.fd, buf, sizeof buf, 0);
        if (k > 0) {
            reply.append(buf, static_cast<size_t>(k));
        } else if (k == 0) {
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            return std::unexpected(Error("read " + c.peer.text + ": " + errnoText(errno)));
        } else if (!waitFor(c, POLLIN)) {
            return std::unexpected(c.timedOut);
        }
    }
    return reply;
}

Error check(const probe::Options& o, Clock::time_point start) {
    Call c{-1, o.peer, start + o.timeout,
           Error("timed out after " + probe::durationText(o.timeout))};
    c.fd = ::socket(o.peer.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
        return Error("socket: " + errnoText(errno));
    }
    std::string req =
        "GET /health HTTP/1.1\r\nHost: " + o.peer.text + "\r\nConnection: close\r\n\r\n";
    Error err = dial(c);
    if (!err) {
        // Connected, the probe needs nothing but to write, read and exit.
        err = sandbox::enter(sandbox::probePolicy());
    }
    if (!err) {
        err = sendAll(c, req);
    }
    if (!err) {
        auto reply = readReply(c);
        err = reply ? probe::checkReply(*reply) : reply.error();
    }
    ::close(c.fd);
    return err;
}

void writeOut(int fd, const std::string& text) {
    if (::write(fd, text.data(), text.size()) < 0) {
        // Nothing is left to tell; the exit status still says it.
    }
}

std::string usageLine(const std::string& name) {
    return "usage: " + name + " " + std::string(probe::usageArgs) + "\n";
}

std::string helpText(const std::string& name) {
    return usageLine(name) +
           "Asks the health server for GET /health. Exits 0 when it answers 200 \"ok\",\n"
           "1 when it is unhealthy or cannot be reached in time, 2 for a usage error.\n"
           "  --host HOST          its IPv4 or IPv6 address (default 127.0.0.1)\n"
           "  --port PORT          its port, a number or a service name\n"
           "                       (default: $PORT, then 8080)\n"
           "  --timeout DURATION   the limit for the whole check, such as 2s or 500ms\n"
           "                       (default 2s, at most 1h)\n"
           "  --help               print this help and exit\n"
           "  --version            print the version and exit\n";
}

// The last part of argv[0], as the command was typed; the installed name
// when there is none.
std::string invokedName(int argc, char** argv) {
    std::string_view path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    return std::string(name.empty() ? "health-probe" : name);
}

}  // namespace

int main(int argc, char** argv) {
    auto start = Clock::now();
    // A reader of standard error that has gone must not end the probe by a
    // signal: the exit status still tells what it found.
    ::signal(SIGPIPE, SIG_IGN);
    std::string name = invokedName(argc, argv);
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto opts = probe::parseArgs(args, std::getenv("PORT"));
    if (!opts) {
        writeOut(STDERR_FILENO, name + ": " + opts.error().text() + "\n" + usageLine(name));
        return exitUsage;
    }
    switch (opts->action) {
    case probe::Options::Action::help:
        writeOut(STDOUT_FILENO, helpText(name));
        return 0;
    case probe::Options::Action::version:
        writeOut(STDOUT_FILENO, name + " (health-server) " PROBE_VERSION "\n");
        return 0;
    case probe::Options::Action::check:
        break;
    }
    if (Error err = check(*opts, start)) {
        writeOut(STDERR_FILENO, name + ": " + err.text() + "\n");
        return exitUnhealthy;
    }
    return 0;
}
