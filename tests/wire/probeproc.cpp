#include "tests/wire/probeproc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "tests/wire/harness.h"

namespace wire::probe {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads both pipes until each ends or end passes.
void collect(int outFd, int errFd, Outcome& o, Clock::time_point end) {
    pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* into[2] = {&o.out, &o.err};
    while ((p[0].fd >= 0 || p[1].fd >= 0) && ::poll(p, 2, msLeft(end)) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) {
                continue;
            }
            char buf[512];
            ssize_t k = ::read(p[i].fd, buf, sizeof buf);
            if (k <= 0) {
                p[i].fd = -1;
            } else {
                into[i]->append(buf, static_cast<size_t>(k));
            }
        }
    }
}

// The argument vector of r, pointing into words, which holds its texts.
std::vector<char*> argvOf(const Invocation& r, std::vector<std::string>& words) {
    words = {r.argv0};
    words.insert(words.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Waits until end for pid to end and returns its wait status; kills it and
// returns nullopt when it is still running then.
std::optional<int> reap(pid_t pid, Clock::time_point end) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status;
}

}  // namespace

std::string path() {
    return probePath();
}

Outcome run(const Invocation& r, milliseconds bound) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        return {};
    }
    // A stream whose reader has gone: its read end is closed before the run.
    if (r.goneStdout) {
        ::close(std::exchange(outPipe[0], -1));
    }
    if (r.goneStderr) {
        ::close(std::exchange(errPipe[0], -1));
    }
    std::string exe = path();
    std::vector<std::string> words;
    std::vector<char*> argv = argvOf(r, words);
    std::string portEnv = "PORT=" + r.port.value_or("");
    char* envp[] = {r.port ? portEnv.data() : nullptr, nullptr};
    auto end = Clock::now() + bound;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execve(exe.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    Outcome out;
    collect(outPipe[0], errPipe[0], out, end);
    for (int fd : {outPipe[0], errPipe[0]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    out.status = reap(pid, end);
    return out;
}

Outcome run(std::optional<std::string> port, milliseconds bound) {
    return run(Invocation{{}, std::move(port)}, bound);
}

FakeServer::FakeServer(Mode mode, std::string reply, int port)
    : mode_(mode), reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = wire::loopback(port);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
    thread_.join();
    ::close(fd_);
}

std::string FakeServer::request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
}

void FakeServer::serve() {
    pollfd p{fd_, POLLIN, 0};
    if (port_ == 0 || ::poll(&p, 1, 5000) != 1) {
        return;
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        return;
    }
    if (mode_ == Mode::reset) {
        wire::resetClose(c);
        return;
    }
    auto end = Clock::now() + 3s;
    char buf[1024];
    pollfd cp{c, POLLIN, 0};
    while (request_.find("\r\n\r\n") == std::string::npos && ::poll(&cp, 1, msLeft(end)) == 1) {
        ssize_t k = ::recv(c, buf, sizeof buf, 0);
        if (k <= 0) {
            break;
        }
        request_.append(buf, static_cast<size_t>(k));
    }
    answer(c);
    ::close(c);
}

void FakeServer::answer(int c) {
    switch (mode_) {
    case Mode::reply:
        wire::sendAll(c, reply_);
        return;
    case Mode::silent:
        // Hold the connection until the probe gives up and closes it.
        wire::readToClose(c, 5s);
        return;
    case Mode::drip:
        for (char ch : std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n")) {
            if (!wire::sendAll(c, std::string_view(&ch, 1)) || !wire::staysQuiet(c, 300ms)) {
                return;
            }
        }
        return;
    case Mode::reset:
        return;
    }
}

}  // namespace wire::probe
