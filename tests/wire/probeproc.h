#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Helpers for tests that run the probe binary: a run with its arguments,
// environment and output streams, and a stand-in server that answers it as
// told. Every wait takes a bound.
namespace wire::probe {

using std::chrono::milliseconds;

// How a probe run ended: its wait status (nullopt when it outlived the bound
// and was killed) and what it wrote to standard output and standard error.
struct Outcome {
    std::optional<int> status;
    std::string out, err;
};

// One run of the probe: its arguments after the name, PORT (unset when
// nullopt) as the whole environment, the name it is invoked by, and which of
// its output streams is a pipe whose reader has already gone.
struct Invocation {
    std::vector<std::string> args;
    std::optional<std::string> port;
    std::string argv0 = "health-probe";
    bool goneStdout = false, goneStderr = false;
};

// The probe under test: PROBE from the environment, else the one built here;
// empty when there is none.
std::string path();

// Runs the probe as r says and waits at most bound for it to end.
Outcome run(const Invocation& r, milliseconds bound);

// Runs the probe with PORT set to port, or unset when nullopt, and no
// arguments.
Outcome run(std::optional<std::string> port, milliseconds bound);

// A stand-in for the server on 127.0.0.1: accepts one connection, reads the
// request head, then answers with reply and closes, or never answers, or
// sends a 200 head one byte every 300 ms; or resets the connection as soon as
// it has accepted it.
class FakeServer {
public:
    enum class Mode { reply, silent, drip, reset };

    // Listens on port, or on a free port when port is 0; port() is 0 when
    // that failed.
    FakeServer(Mode mode, std::string reply, int port = 0);
    ~FakeServer();

    int port() const { return port_; }

    // The request head as received; call once the probe has ended.
    std::string request();

private:
    void serve();
    void answer(int c);

    Mode mode_;
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

}  // namespace wire::probe
