#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Helpers for tests that run the built server binary and talk to it over
// loopback. Every wait takes a bound.
namespace wire {

using std::chrono::milliseconds;

// What a test changes in a server process beyond its environment.
struct Setup {
    // Becomes its standard error in place of the collected pipe (log() then
    // stays empty); closedStderr closes it; -1 keeps the pipe.
    int stderrFd = -1;
    // Resource limits, soft and hard, set before it runs.
    std::vector<std::pair<int, rlim_t>> limits;
    // A socket passed as a service manager passes one: as descriptor 3, with
    // LISTEN_FDS=1 and LISTEN_PID naming the server (env may override
    // either); -1 for none.
    int passedFd = -1;
};

inline constexpr int closedStderr = -2;

// A running server process. Its standard error is collected for log checks.
// The destructor kills it if it still runs.
class Proc {
public:
    // Starts the server with env added to the environment (PORT among them);
    // waits until it accepts on port, when port is non-zero.
    static Proc start(const std::map<std::string, std::string>& env, int port,
                      milliseconds timeout = milliseconds(10000));

    // Like start, with the descriptor limit (RLIMIT_NOFILE, soft and hard) of
    // the server process set to nofile before it runs; 0 leaves it as it is.
    static Proc startWithLimit(const std::map<std::string, std::string>& env, int port, int nofile,
                               milliseconds timeout = milliseconds(10000), const Setup& setup = {});

    // Starts the server with PORT=0 beside env and the descriptor limit nofile
    // (0: as it is), and waits until the listening socket shows in its socket
    // table; port() is then the port the system chose. It stays 0 when the
    // server ended or did not listen within timeout.
    static Proc startAnyPort(const std::map<std::string, std::string>& env = {}, int nofile = 0,
                             milliseconds timeout = milliseconds(10000), const Setup& setup = {});

    Proc(Proc&& o) noexcept;
    Proc& operator=(Proc&&) = delete;
    Proc(const Proc&) = delete;
    ~Proc();

    pid_t pid() const { return pid_; }

    int port() const { return port_; }

    void signal(int sig) const;

    // Everything the process has written to standard error so far.
    const std::string& log();

    // Waits until log() contains text.
    bool waitLog(std::string_view text, milliseconds timeout);

    // Waits for the process to end and returns its wait status, the same
    // again once it has ended.
    std::optional<int> wait(milliseconds timeout);

private:
    Proc(pid_t pid, int errFd, int port) : pid_(pid), errFd_(errFd), port_(port) {}

    void drain(int waitMs);

    pid_t pid_ = -1;
    int errFd_ = -1;
    int port_ = 0;
    bool reaped_ = false;
    int status_ = 0;
    std::string log_;
};

// The server binary under test and an optional wrapper (an emulator) to run it with.
std::string serverPath();

// The probe binary under test: PROBE from the environment, else the one this
// build made; empty when there is neither.
std::string probePath();

// The path of file name in the test data folder: under TEST_DATA from the
// environment, else in the source tree's tests/data.
std::string dataPath(std::string_view name);

// A TCP port on loopback that was free a moment ago. Only for a test that
// must name the port before the server starts, and that tries another one
// when a process took it meanwhile; others use startAnyPort.
int freePort();

// A TCP port on which every connect is refused for the rest of the test
// program: a socket of its own is bound there and never listens, so no other
// process can take the port.
int closedPort();

// The address 127.0.0.1:port.
sockaddr_in loopback(int port);

// Starts a non-blocking connect to 127.0.0.1:port; -1 when it fails at once.
int startConnect(int port);

// Connects to 127.0.0.1:port; returns -1 on failure.
int dial(int port, milliseconds timeout = milliseconds(3000));

// Sends all of data; returns false if the connection failed.
bool sendAll(int fd, std::string_view data);

// Reads until the peer closes, or timeout passes. closed says which.
std::string readToClose(int fd, milliseconds timeout, bool* closed = nullptr);

// What exchange returns when it could not connect.
inline constexpr std::string_view noConnection = "<no connection>";

// Sends data on a fresh connection to port and reads until the server closes
// it; wait bounds the connect and the read, and closed says whether the
// server closed. A failed send is no fault, since the server stops reading
// once it has answered. Returns noConnection when no connection was made.
std::string exchange(int port, std::string_view data, milliseconds wait, bool* closed = nullptr);

// Reads one reply: the head, then a Content-Length body or a chunked body
// (kept as sent), or to the close when it has neither. HEAD replies have no
// body: pass head = true.
std::string readReply(int fd, milliseconds timeout, bool head = false);

// True when nothing arrives and the connection stays open for wait.
bool staysQuiet(int fd, milliseconds wait);

// Replaces the value of the Date header with "<date>" after checking it looks
// like "Tue, 15 Dec 2026 08:09:08 GMT", so replies can be compared byte for byte.
std::string maskDate(std::string reply);

// Raises this process's soft descriptor limit (RLIMIT_NOFILE) to want, as far
// as the hard limit allows, or past it where the process may raise that;
// servers started later inherit it. Returns the soft limit now in force.
int raiseFileLimit(int want);

// Sets the descriptor limit of the running process pid, soft and hard, to
// nofile. The server caps its connections below the limit it starts with;
// one lowered afterwards lets clients fill its table all the same.
bool lowerFileLimit(pid_t pid, int nofile);

// A figure in kB from /proc/<pid>/status, such as field "VmRSS"; -1 when the
// process or the field is not there.
long statusKiB(pid_t pid, std::string_view field);

// Closes fd with SO_LINGER set to zero, so the peer gets a reset.
void resetClose(int fd);

// A TCP socket that a process holds, as the kernel lists it under /proc.
struct TcpSocket {
    std::string localAddr;  // hex; all zeros for every local address
    int localPort = 0;
    int remotePort = 0;
    bool listening = false;
    bool v6 = false;
    size_t unread = 0;  // bytes received that the process has not read yet
};

// The TCP sockets, IPv4 and IPv6, that process pid has open now.
std::vector<TcpSocket> tcpSockets(pid_t pid);

// The wait status of a normal exit with code, for comparisons.
bool exitedWith(std::optional<int> status, int code);

// Checks that every line of log has the date and time prefix and removes it.
// Returns the messages of every line, or nullopt if some line is malformed.
std::optional<std::string> messages(const std::string& log);

// True when the process runs with a sanitizer's run-time library loaded.
bool sanitized(pid_t pid);

// True when servers run under a wrapper (SERVER_WRAPPER), such as an emulator.
bool emulated();

// A fixture for suites whose tests share one server: it starts on a port the
// system chooses before the suite's first test and stops with SIGTERM after its last.
class SharedServer : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static int port() { return srv_->port(); }

    static inline std::optional<Proc> srv_;
};

}  // namespace wire
