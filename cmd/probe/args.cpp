/*
 * Turns the command line into checked Options, or into the first error met. The work has two
 * stages: scan sorts the arguments into option texts without judging them, then parseArgs converts
 * those texts, the port first, then the host, then the timeout. The texts stay views into the
 * caller's arguments until they are converted. Defaults for host and port pass through the same
 * conversion as typed values, while the default timeout is already a number.
 */
#include "cmd/probe/args.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "net/services.h"

namespace probe {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view defaultHost = "127.0.0.1";
constexpr std::string_view defaultPort = "8080";
constexpr milliseconds defaultTimeout{2000};
// At 3600000 ms this fits an int, which the poll call in main.cpp relies on when it casts the time
// left.
constexpr milliseconds maxTimeout{3600 * 1000};
constexpr int maxPort = 65535;

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Fills peer with host and port; host is an address literal, an IPv6 one
// perhaps in brackets.
std::expected<Peer, Error> makePeer(std::string_view host, int port) {
    // Brackets come off only as a pair; a lone one stays in the text and makes the address
    // invalid.
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    // inet_pton needs a terminated string, which a view does not promise.
    std::string text(bare);
    Peer p;
    char shown[INET6_ADDRSTRLEN];
    // Both pointers look at the same storage, so only the branch whose address parsed sets the
    // family and length.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&p.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&p.addr);
    if (bare.size() == host.size() && ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        p.len = sizeof *v4;
        ::inet_ntop(AF_INET, &v4->sin_addr, shown, sizeof shown);
        p.text = std::string(shown) + ":" + std::to_string(port);
        return p;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        p.len = sizeof *v6;
        ::inet_ntop(AF_INET6, &v6->sin6_addr, shown, sizeof shown);
        // The text is rebuilt from the parsed address, so "0:0:0:0:0:0:0:1" with port 8080 shows
        // as "[::1]:8080".
        p.text = "[" + std::string(shown) + "]:" + std::to_string(port);
        return p;
    }
    return std::unexpected(Error("invalid host " + quoted(host) + ": not an IPv4 or IPv6 address"));
}

// The value of the option at args[i], given after "=" in the same argument or
// as the next one, which i then passes.
std::expected<std::string_view, Error> valueOf(std::span<const std::string_view> args, size_t& i,
                                               std::string_view name) {
    std::string_view arg = args[i];
    // name is the part of the argument before "=", so a longer argument must contain one.
    // "--port=" therefore yields an empty value and does not reach for the next argument.
    if (arg.size() > name.size()) {
        return arg.substr(name.size() + 1);
    }
    if (i + 1 == args.size()) {
        return std::unexpected(Error("option " + std::string(name) + " needs a value"));
    }
    // The next argument is taken whatever it looks like: "--host --help" makes "--help" the host
    // text.
    return args[++i];
}

// The values given on the command line, still as text.
struct Given {
    // An absent option differs from an empty one: "--port=" is refused later, not replaced by the
    // default.
    std::optional<std::string_view> host, port, timeout;
    bool help = false, version = false;
};

std::expected<Given, Error> scan(std::span<const std::string_view> args) {
    Given g;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Without "=" find gives npos and the name is the whole argument.
        std::string_view name = arg.substr(0, arg.find('='));
        std::optional<std::string_view>* slot = name == "--host"      ? &g.host
                                                : name == "--port"    ? &g.port
                                                : name == "--timeout" ? &g.timeout
                                                                      : nullptr;
        if (slot != nullptr) {
            // This may advance i past a separate value, so the loop does not read that value as an
            // option.
            auto value = valueOf(args, i, name);
            if (!value) {
                return std::unexpected(value.error());
            }
            *slot = *value;
        } else if (name == "--help" || name == "--version") {
            if (name.size() != arg.size()) {
                return std::unexpected(Error("option " + std::string(name) + " takes no value"));
            }
            (name == "--help" ? g.help : g.version) = true;
        } else if (arg.starts_with("-") && arg != "-") {
            return std::unexpected(Error("unknown option " + quoted(name)));
        } else {
            return std::unexpected(Error("unexpected argument " + quoted(arg)));
        }
    }
    return g;
}

}  // namespace

std::expected<int, Error> parsePort(std::string_view text) {
    if (!allDigits(text)) {
        // Empty text skips the lookup and fails as an invalid port.
        int port = text.empty() ? -1 : net::lookupService(text);
        if (port <= 0) {
            return std::unexpected(
                Error((text.empty() ? "invalid port " : "unknown port ") + quoted(text)));
        }
        return port;
    }
    long n = 0;
    for (char ch : text) {
        // Capping at 65536 in each step keeps any number of digits from overflowing, and the cap
        // itself is out of range: "99999" ends as 65536 and is refused.
        n = std::min<long>(n * 10 + (ch - '0'), maxPort + 1);
    }
    if (n == 0 || n > maxPort) {
        return std::unexpected(Error("invalid port " + quoted(text)));
    }
    return static_cast<int>(n);
}

std::expected<milliseconds, Error> parseDuration(std::string_view text) {
    // The unit and how many milliseconds it is; a bare number is seconds.
    std::string_view num = text;
    long long scale = 1000;
    // "ms" is tested before "s", since "500ms" ends with both and would otherwise leave "500m".
    if (num.ends_with("ms")) {
        num.remove_suffix(2);
        scale = 1;
    } else if (num.ends_with("h")) {
        num.remove_suffix(1);
        scale = 3600 * 1000;
    } else if (num.ends_with("s")) {
        num.remove_suffix(1);
    }
    // A dot needs digits on both sides: ".5s" and "2.s" are both malformed.
    size_t dot = num.find('.');
    std::string_view whole = num.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? "" : num.substr(dot + 1);
    // Seven digits of the whole already pass the bound, and three of the
    // fraction give milliseconds of a second: the sums below cannot overflow.
    bool wellFormed = allDigits(whole) && whole.size() <= 7 &&
                      (dot == std::string_view::npos || allDigits(frac)) && frac.size() <= 3;
    long long ms = 0;
    if (wellFormed) {
        // Despite its name this is ten to the number of fraction digits. For "0.25h" part is 25
        // and tenths 100, so the fraction adds 25 * 3600000 / 100 = 900000 ms.
        long long tenths = 1;
        long long part = 0;
        for (char ch : frac) {
            part = part * 10 + (ch - '0');
            tenths *= 10;
        }
        for (char ch : whole) {
            ms = ms * 10 + (ch - '0');
        }
        // Whole milliseconds only: 1.5ms is none.
        wellFormed = part * scale % tenths == 0;
        ms = ms * scale + part * scale / tenths;
    }
    milliseconds d{ms};
    // Malformed text is caught here together with zero and anything above an hour.
    if (!wellFormed || d < milliseconds(1) || d > maxTimeout) {
        return std::unexpected(Error("invalid duration " + quoted(text) +
                                     ": want whole milliseconds from 1ms to 1h, such as 2s or "
                                     "500ms"));
    }
    return d;
}

std::string durationText(milliseconds d) {
    long long ms = d.count();
    char buf[32];
    // Only exactly one hour is written in hours; 1800000 ms gives "1800s".
    if (ms == maxTimeout.count()) {
        return "1h";
    }
    if (ms < 1000) {
        std::snprintf(buf, sizeof buf, "%lldms", ms);
    } else if (ms % 1000 == 0) {
        std::snprintf(buf, sizeof buf, "%llds", ms / 1000);
    } else {
        // The padding keeps the place of each digit: 1050 ms becomes "1.050", then "1.05s". The
        // remainder is not zero here, so trimming zeros stops before the dot.
        std::snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, ms % 1000);
        std::string text = buf;
        return text.erase(text.find_last_not_of('0') + 1) + "s";
    }
    return buf;
}

std::expected<Options, Error> parseArgs(std::span<const std::string_view> args,
                                        const char* portEnv) {
    auto given = scan(args);
    if (!given) {
        return std::unexpected(given.error());
    }
    // Help and the version need nothing from the values or the environment.
    Options o;
    // scan has already passed the whole line, so an unknown option is an error even beside --help.
    // Help wins when both are given.
    if (given->help || given->version) {
        o.action = given->help ? Options::Action::help : Options::Action::version;
        return o;
    }
    std::expected<int, Error> port = 0;
    if (given->port) {
        port = parsePort(*given->port);
    } else {
        // PORT is looked at only without --port, so a bad value there cannot spoil an explicit
        // port.
        bool unset = portEnv == nullptr || *portEnv == '\0';
        port = parsePort(unset ? defaultPort : portEnv);
        if (!port) {
            port = std::unexpected(Error::wrap("PORT", port.error()));
        }
    }
    if (!port) {
        return std::unexpected(port.error());
    }
    // The port must be settled first because makePeer writes it into both the address and its
    // text.
    auto peer = makePeer(given->host.value_or(defaultHost), *port);
    if (!peer) {
        return std::unexpected(peer.error());
    }
    o.peer = std::move(*peer);
    auto timeout = given->timeout ? parseDuration(*given->timeout) : defaultTimeout;
    if (!timeout) {
        return std::unexpected(timeout.error());
    }
    o.timeout = *timeout;
    return o;
}

}  // namespace probe
