#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace probe {

// Where the probe asks: a socket address, IPv4 or IPv6, and its text as it
// appears in messages and the Host field ("127.0.0.1:8080", "[::1]:8080").
struct Peer {
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::string text;
};

// What the command line asks for. A probe's peer and time limit are set only
// when the action is check.
struct Options {
    enum class Action { check, help, version };

    Action action = Action::check;
    Peer peer;
    std::chrono::milliseconds timeout{0};
};

// The options the probe takes, for its usage line and help.
inline constexpr std::string_view usageArgs =
    "[--host HOST] [--port PORT] [--timeout DURATION] [--help] [--version]";

// Reads args (the arguments after the program's name) as
//   [--host HOST] [--port PORT] [--timeout DURATION] [--help] [--version]
// each value given as "--name value" or "--name=value", the last of a
// repeated option counting. The host is an IPv4 or IPv6 address (the latter
// with or without brackets), 127.0.0.1 by default. The port is a number from
// 1 to 65535 or a service name; without --port it is portEnv (PORT), and 8080
// when that is null or empty. The duration is a number of hours, seconds or
// milliseconds, such as 1h, 2s, 1.5s, 500ms or 3 (seconds), in whole
// milliseconds from 1ms to 1h; 2s by default. Returns a usage error, naming the argument at fault,
// for anything else. --help or --version, in a command line of known options with their values,
// asks for that alone: no value or PORT is read then.
std::expected<Options, Error> parseArgs(std::span<const std::string_view> args,
                                        const char* portEnv);

// Reads a port as the server does: a number from 1 to 65535, or a service
// name from /etc/services (or the built-in table). Port 0, which the server
// takes as any free port, is no port to ask.
std::expected<int, Error> parsePort(std::string_view text);

// Reads a duration as parseArgs describes.
std::expected<std::chrono::milliseconds, Error> parseDuration(std::string_view text);

// Writes a duration the short way: "2s", "500ms", "1.5s", "1h".
std::string durationText(std::chrono::milliseconds d);

}  // namespace probe
