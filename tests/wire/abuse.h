#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/wire/harness.h"

// What the abuse and fault tests share: each starts a server of its own,
// checks it with GET /health and puts its measured figures in the record.
namespace abuse {

using Clock = std::chrono::steady_clock;

inline const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
inline const std::string healthClose =
    "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
inline const std::string okHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
    "Content-Length: 2\r\n";
inline const std::string ok = okHead + "\r\nok";
inline const std::string okClose = okHead + "Connection: close\r\n\r\nok";

// Puts a measured figure in the test's XML record and on the console.
inline void report(const std::string& key, long long value) {
    testing::Test::RecordProperty(key, std::to_string(value));
    std::printf("[  figure  ] %s = %lld\n", key.c_str(), value);
}

inline long long millis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

inline wire::Proc startServer() {
    return wire::Proc::startAnyPort();
}

// Stops srv with SIGTERM and expects the orderly end: "stopped", status 0.
inline void expectStops(wire::Proc& srv) {
    using namespace std::chrono_literals;
    srv.signal(SIGTERM);
    EXPECT_TRUE(wire::exitedWith(srv.wait(7s), 0));
    EXPECT_NE(srv.log().find(" stopped\n"), std::string::npos) << srv.log();
}

// True when GET /health on a fresh connection gets the exact answer.
inline bool healthAnswers(int port, wire::milliseconds wait) {
    bool closed = false;
    return wire::maskDate(wire::exchange(port, healthClose, wait, &closed)) == okClose && closed;
}

}  // namespace abuse
