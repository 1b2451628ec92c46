// Times a server from exec to its first 200 answer: forks, pins the child to
// CPU, execs CMD, then connects to 127.0.0.1:PORT and sends GET /health over
// and over until a 200 arrives. Stops the server with SIGTERM, waits for it,
// and does it again. Prints each time and the median in milliseconds.
//
// Usage: firstreply PORT RUNS CPU CMD [ARGS...]
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto maxStart = std::chrono::seconds(5);
constexpr auto maxStop = std::chrono::seconds(10);
constexpr auto retryPause = std::chrono::microseconds(50);

// Waits up to ms for events on fd; true when they came.
bool waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) == 1;
}

// One try: connect, send the request, and read until the status line is in.
// True when the server answered 200.
bool tryOnce(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT, 100)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
    }
    if (r == 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size())) {
        std::string got;
        char buf[512];
        while (got.size() < 12 && waitFor(fd, POLLIN, 1000)) {
            ssize_t k = ::read(fd, buf, sizeof buf);
            if (k <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(k));
        }
        ok = got.starts_with("HTTP/1.1 200");
    }
    ::close(fd);
    return ok;
}

// Ends the child: SIGTERM, then SIGKILL if it has not exited in time.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + maxStop;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Starts argv pinned to cpu and returns the milliseconds to its first 200,
// or a negative value when none came in time.
double timeOne(int port, int cpu, char** argv, const std::string& request) {
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // A timer that is killed takes its server with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        ::execvp(argv[0], argv);
        std::fprintf(stderr, "firstreply: exec %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    double ms = -1;
    while (Clock::now() - t0 < maxStart) {
        if (tryOnce(port, request)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return -1;  // it died before answering
        }
        std::this_thread::sleep_for(retryPause);
    }
    stop(pid);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: firstreply PORT RUNS CPU CMD [ARGS...]\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int runs = std::atoi(argv[2]);
    int cpu = std::atoi(argv[3]);
    std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double ms = timeOne(port, cpu, argv + 4, request);
        if (ms < 0) {
            std::fprintf(stderr, "firstreply: run %d: no 200 within %lld s\n", i + 1,
                         static_cast<long long>(maxStart.count()));
            return 1;
        }
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::printf("times_ms");
    for (double t : times) {
        std::printf(" %.3f", t);
    }
    size_t mid = times.size() / 2;
    double median = times.size() % 2 == 1 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
    std::printf("\nmedian_ms %.3f\n", median);
    return 0;
}
