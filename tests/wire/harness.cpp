#include "tests/wire/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace wire {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever".
int msLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool canConnect(int port) {
    int fd = dial(port, milliseconds(200));
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

// An empty SERVER counts as unset, and the path compiled in is used.
std::string serverPath() {
    const char* p = std::getenv("SERVER");
    return p != nullptr && *p != '\0' ? p : SERVER_PATH;
}

std::string probePath() {
    if (const char* p = std::getenv("PROBE"); p != nullptr && *p != '\0') {
        return p;
    }
#ifdef PROBE_PATH
    return PROBE_PATH;
#else
    return "";
#endif
}

std::string dataPath(std::string_view name) {
    const char* p = std::getenv("TEST_DATA");
    std::string dir = p != nullptr && *p != '\0' ? p : TEST_DATA_DIR;
    return dir + "/" + std::string(name);
}

// In a child about to run the server: standard input and output are open
// (on /dev/null when the test runner closed them) and nothing else is but a
// passed socket at 3, so the server starts with the same descriptors whatever
// the runner left open.
static void keepOnlyStandardDescriptors(int passedFd) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        if (::fcntl(fd, F_GETFD) == -1) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    if (passedFd < 0) {
        ::close_range(3, ~0U, 0);
        return;
    }
    if (passedFd != 3) {
        ::dup2(passedFd, 3);
    }
    ::fcntl(3, F_SETFD, 0);
    ::close_range(4, ~0U, 0);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
}

Proc Proc::start(const std::map<std::string, std::string>& env, int port, milliseconds timeout) {
    return startWithLimit(env, port, 0, timeout);
}

Proc Proc::startWithLimit(const std::map<std::string, std::string>& env, int port, int nofile,
                          milliseconds timeout, const Setup& setup) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        std::abort();
    }
    std::vector<std::string> argv;
    if (const char* w = std::getenv("SERVER_WRAPPER"); w != nullptr && *w != '\0') {
        argv.emplace_back(w);
    }
    argv.push_back(serverPath());
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    rlimit lim{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
    pid_t pid = ::fork();
    if (pid == 0) {
        if (setup.stderrFd == closedStderr) {
            ::close(STDERR_FILENO);
        } else {
            ::dup2(setup.stderrFd >= 0 ? setup.stderrFd : pipefd[1], STDERR_FILENO);
        }
        // What a service manager gives the test runner is not the server's.
        for (const char* name : {"PORT", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
                                 "JOURNAL_STREAM", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
            ::unsetenv(name);
        }
        keepOnlyStandardDescriptors(setup.passedFd);
        for (const auto& [k, v] : env) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        if (nofile > 0 && ::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            ::_exit(126);
        }
        for (auto [resource, value] : setup.limits) {
            rlimit l{value, value};
            if (::setrlimit(static_cast<__rlimit_resource>(resource), &l) != 0) {
                ::_exit(126);
            }
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    Proc p(pid, pipefd[0], port);
    auto end = Clock::now() + timeout;
    while (port != 0 && Clock::now() < end && !canConnect(port)) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    return p;
}

Proc Proc::startAnyPort(const std::map<std::string, std::string>& env, int nofile,
                        milliseconds timeout, const Setup& setup) {
    std::map<std::string, std::string> withPort = env;
    // Replaces any PORT the caller put in env.
    withPort["PORT"] = "0";
    Proc p = startWithLimit(withPort, 0, nofile, timeout, setup);
    auto end = Clock::now() + timeout;
    // The table is read from /proc, which shows an emulated process's own
    // sockets the same way as a native one's.
    while (p.port_ == 0 && Clock::now() < end) {
        for (const TcpSocket& s : tcpSockets(p.pid_)) {
            if (s.listening) {
                p.port_ = s.localPort;
            }
        }
        // wait serves as the pause between looks at the table: it collects standard error
        // meanwhile, and a server that has ended stops the loop early with port_ still 0.
        if (p.port_ == 0 && p.wait(milliseconds(std::min(msLeft(end), 5)))) {
            break;
        }
    }
    return p;
}

Proc::Proc(Proc&& o) noexcept
    : pid_(o.pid_),
      errFd_(o.errFd_),
      port_(o.port_),
      reaped_(o.reaped_),
      status_(o.status_),
      log_(std::move(o.log_)) {
    // With both set to -1 the destructor of the moved-from object neither kills the server nor
    // closes the pipe.
    o.pid_ = -1;
    o.errFd_ = -1;
}

Proc::~Proc() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) {
        ::close(errFd_);
    }
}

void Proc::signal(int sig) const {
    ::kill(pid_, sig);
}

// Waits up to waitMs for the first bytes, then reads until the pipe is empty. The loop ends only
// because startWithLimit made the read end non-blocking; otherwise the last read would hang while
// the server lives.
void Proc::drain(int waitMs) {
    pollfd p{errFd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) {
        return;
    }
    char buf[4096];
    ssize_t k;
    while ((k = ::read(errFd_, buf, sizeof buf)) > 0) {
        log_.append(buf, static_cast<size_t>(k));
    }
}

const std::string& Proc::log() {
    drain(0);
    // This is a reference to log_ itself, so its content can grow with later calls that drain.
    return log_;
}

bool Proc::waitLog(std::string_view text, milliseconds timeout) {
    auto end = Clock::now() + timeout;
    // The log is searched before the clock is checked, so text already written is found even with
    // a zero timeout.
    while (log().find(text) == std::string::npos) {
        if (Clock::now() >= end) {
            return false;
        }
        drain(std::min(msLeft(end), 20));
    }
    return true;
}

// The result is the raw status from waitpid, not the exit code: exit code 3 gives 768 on Linux,
// and exitedWith decodes it. On timeout it is nullopt and the process keeps running.
std::optional<int> Proc::wait(milliseconds timeout) {
    if (reaped_) {
        return status_;
    }
    auto end = Clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            // Picks up the last output, which may still be in the pipe after the process has
            // ended.
            drain(50);
            return status;
        }
        if (Clock::now() >= end) {
            return std::nullopt;
        }
        drain(std::min(msLeft(end), 10));
    }
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// EINPROGRESS is the usual result here and counts as success; the caller learns the outcome later,
// from poll.
int startConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::abort();
    }
    return ntohs(a.sin_port);  // fd stays open, and the port held, until exit
}

int dial(int port, milliseconds timeout) {
    int fd = startConnect(port);
    if (fd < 0) {
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // poll also wakes for a refused connection, so SO_ERROR must tell success from failure. The
    // descriptor is then made blocking again, which lets sendAll wait for buffer space.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test.
        ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (k <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(k));
    }
    return true;
}

// Reads what is there within the time left; returns 0 on close, -1 on timeout.
static ssize_t readSome(int fd, std::string& out, Clock::time_point end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(end)) != 1) {
        return -1;
    }
    char buf[16384];
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k > 0) {
        out.append(buf, static_cast<size_t>(k));
    }
    // A receive error, such as a reset, counts as a close, so that -1 keeps meaning that nothing
    // came in time.
    return k < 0 ? 0 : k;
}

std::string readToClose(int fd, milliseconds timeout, bool* closed) {
    auto end = Clock::now() + timeout;
    std::string out;
    ssize_t k;
    while ((k = readSome(fd, out, end)) > 0) {
    }
    if (closed != nullptr) {
        *closed = k == 0;
    }
    return out;
}

std::string exchange(int port, std::string_view data, milliseconds wait, bool* closed) {
    if (closed != nullptr) {
        *closed = false;
    }
    // The connect and the read each get the whole of wait, so with 500 ms the two together can
    // take about 1 s.
    int fd = dial(port, wait);
    if (fd < 0) {
        return std::string(noConnection);
    }
    sendAll(fd, data);
    std::string got = readToClose(fd, wait, closed);
    ::close(fd);
    return got;
}

// On timeout or early close it returns what has arrived, so a comparison with the expected reply
// fails. Bytes that arrived behind the reply are returned too, since readSome takes whatever is
// there.
std::string readReply(int fd, milliseconds timeout, bool head) {
    auto end = Clock::now() + timeout;
    std::string out;
    size_t headEnd;
    while ((headEnd = out.find("\r\n\r\n")) == std::string::npos) {
        if (readSome(fd, out, end) <= 0) {
            return out;
        }
    }
    headEnd += 4;
    // Header names are matched in lower case; the copy keeps its length, so offsets fit both
    // strings.
    std::string lower = out.substr(0, headEnd);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (head) {
        return out;
    }
    size_t cl = lower.find("\r\ncontent-length: ");
    if (cl != std::string::npos) {
        // 18 is the length of the search text, line break included. A head of 100 bytes with a
        // length of 13 gives want = 113.
        size_t want = headEnd + std::strtoul(lower.c_str() + cl + 18, nullptr, 10);
        while (out.size() < want && readSome(fd, out, end) > 0) {
        }
        return out;
    }
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        // The search starts 2 bytes back so that the line break ending the head can precede the
        // "0" of an empty chunked body.
        while (out.find("\r\n0\r\n\r\n", headEnd - 2) == std::string::npos &&
               readSome(fd, out, end) > 0) {
        }
        return out;
    }
    while (readSome(fd, out, end) > 0) {
    }
    return out;
}

bool staysQuiet(int fd, milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // Only a timeout gives 0; data, a close or an error all wake poll.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

std::string maskDate(std::string reply) {
    static const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    // A reply whose date does not fit the pattern comes back unchanged, so the comparison that
    // follows fails.
    return std::regex_replace(reply, date, "\r\nDate: <date>\r\n");
}

int raiseFileLimit(int want) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return 0;
    }
    if (lim.rlim_cur < static_cast<rlim_t>(want)) {
        // Past the hard limit only for a process allowed to raise it, as root is.
        rlimit raised{static_cast<rlim_t>(want), std::max(lim.rlim_max, static_cast<rlim_t>(want))};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            lim.rlim_cur = std::min(static_cast<rlim_t>(want), lim.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    return static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 30));
}

bool lowerFileLimit(pid_t pid, int nofile) {
    rlimit lim{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
    return ::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

long statusKiB(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon check stops a field from matching a longer name that begins with it.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

void resetClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Inodes of the sockets pid has open.
static std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        char target[256];
        ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
        // readlink adds no terminating zero, so the length comes from n; entries that are not
        // links, such as "..", give an empty view.
        std::string_view t(target, n > 0 ? static_cast<size_t>(n) : 0);
        if (t.starts_with("socket:[") && t.ends_with("]")) {
            // "socket:[12345]" has 14 characters: 8 are skipped and 14 - 9 = 5 kept, giving
            // "12345".
            out.emplace(t.substr(8, t.size() - 9));
        }
    }
    ::closedir(d);
    return out;
}

std::vector<TcpSocket> tcpSockets(pid_t pid) {
    std::set<std::string> inodes = socketInodes(pid);
    std::vector<TcpSocket> out;
    for (std::string table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
            size_t lc = local.find(':');
            size_t rc = remote.find(':');
            if (lc == std::string::npos || rc == std::string::npos || !inodes.contains(inode)) {
                continue;
            }
            size_t qc = queues.find(':');
            size_t unread =
                qc == std::string::npos ? 0 : std::strtoull(queues.c_str() + qc + 1, nullptr, 16);
            out.push_back({local.substr(0, lc), std::stoi(local.substr(lc + 1), nullptr, 16),
                           std::stoi(remote.substr(rc + 1), nullptr, 16), st == "0A",
                           table == "tcp6", unread});
        }
    }
    return out;
}

bool exitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::optional<std::string> messages(const std::string& log) {
    static const std::regex line("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$");
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t eol = log.find('\n', pos);
        // A last line without its newline counts as malformed; an empty log gives an empty string.
        if (eol == std::string::npos) {
            return std::nullopt;
        }
        std::smatch m;
        std::string l = log.substr(pos, eol - pos);
        if (!std::regex_match(l, m, line)) {
            return std::nullopt;
        }
        out += m[1].str() + "\n";
        pos = eol + 1;
    }
    return out;
}

// Needs a live process: once it has ended there is no map to read and the answer is false.
bool sanitized(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libasan") != std::string::npos ||
            line.find("libtsan") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool emulated() {
    const char* w = std::getenv("SERVER_WRAPPER");
    return w != nullptr && *w != '\0';
}

void SharedServer::SetUpTestSuite() {
    srv_.emplace(Proc::startAnyPort());
}

void SharedServer::TearDownTestSuite() {
    srv_->signal(SIGTERM);
    // A server that stops in time is reaped here; one still running after 7 s is killed by the
    // destructor that reset runs.
    srv_->wait(milliseconds(7000));
    srv_.reset();
}

}  // namespace wire
