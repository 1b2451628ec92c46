#include "http/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "http/header.h"

namespace http {

namespace {

constexpr int maxPort = 65535;
// Upper bound asked of the kernel for connections waiting to be accepted; Linux cuts it down to
// net.core.somaxconn if that is lower.
constexpr int listenBacklog = 4096;
// Serves both as the idle time before the first keep-alive probe and as the gap between probes.
constexpr int keepAliveSeconds = 15;

struct Service {
    std::string_view name;
    int port;
};

// Used only when the services file cannot be read.
constexpr Service builtinServices[] = {
    {"ftp", 21},    {"ssh", 22},    {"telnet", 23}, {"smtp", 25},
    {"domain", 53}, {"gopher", 70}, {"finger", 79}, {"http", 80},
    {"www", 80},    {"pop3", 110},  {"imap", 143},  {"ldap", 389},
    {"https", 443}, {"imaps", 993}, {"pop3s", 995}, {"http-alt", 8080},
};

// Where to bind: the socket address and the host as it appears in texts
// ("" for every local address, "127.0.0.1", "[::1]").
struct Target {
    sockaddr_storage sa{};
    socklen_t len = 0;
    std::string host;
    // While set, sa and len stay empty after parseHost; openSocket fills them once it knows the
    // address family.
    bool anyHost = false;
};

// Uses the returned pointer, not buf, since the GNU strerror_r may hand back a static string and
// leave buf untouched. Capitals are lowered so the text reads on after a colon: "Address already
// in use" becomes "address already in use".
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

Error addrError(std::string_view addr, std::string_view what) {
    std::string text = "listen tcp: address ";
    text += addr;
    text += ": ";
    text += what;
    return Error(std::move(text));
}

Error lookupError(std::string_view name, std::string_view what) {
    std::string text = "listen tcp: lookup ";
    text += name;
    text += ": ";
    text += what;
    return Error(std::move(text));
}

// Reads "+80", "-1", "0080" as numbers; anything else is not a number.
// Values past maxPort saturate so that long digit strings cannot overflow.
bool parseNumber(std::string_view text, long& n) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    // n is written only from here on; a text that is empty or just a sign leaves the caller's
    // value alone.
    n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        // "99999" goes 9, 99, 999, 9999, then 99999 is cut to 65536. Further digits cut to 65536
        // again, so the result stays out of range however long the text is.
        n = std::min<long>(n * 10 + (ch - '0'), maxPort + 1);
    }
    if (negative) {
        n = -n;
    }
    return true;
}

// An empty port gives 0, which lets the kernel choose one at bind. Text that is not a number is
// taken as a service name, so "http" can give 80, while "70000" is a number and fails the range
// check instead of being looked up.
std::expected<int, Error> parsePort(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    long n = 0;
    if (!parseNumber(text, n)) {
        int port = lookupService(text);
        if (port < 0) {
            return std::unexpected(lookupError("tcp/" + std::string(text), "unknown port"));
        }
        return port;
    }
    if (n < 0 || n > maxPort) {
        return std::unexpected(addrError(text, "invalid port"));
    }
    return static_cast<int>(n);
}

// Builds the socket address without any name resolution, so "localhost" ends in "no such host". An
// empty host means every local address.
std::expected<Target, Error> parseHost(std::string_view host, int port) {
    Target t;
    if (host.empty()) {
        t.anyHost = true;
        return t;
    }
    // inet_pton needs a terminated string, which a view does not promise.
    std::string text(host);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto* sa6 = reinterpret_cast<sockaddr_in6*>(&t.sa);
        std::string inner(host.substr(1, host.size() - 2));
        if (inet_pton(AF_INET6, inner.c_str(), &sa6->sin6_addr) == 1) {
            sa6->sin6_family = AF_INET6;
            sa6->sin6_port = htons(static_cast<uint16_t>(port));
            t.len = sizeof(sockaddr_in6);
            char buf[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &sa6->sin6_addr, buf, sizeof buf);
            // The host is printed back from the parsed bytes, so "[0:0:0:0:0:0:0:1]" is shown as
            // "[::1]".
            t.host = "[" + std::string(buf) + "]";
            return t;
        }
        text = inner;
    }
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&t.sa);
    if (inet_pton(AF_INET, text.c_str(), &sa4->sin_addr) == 1) {
        sa4->sin_family = AF_INET;
        sa4->sin_port = htons(static_cast<uint16_t>(port));
        t.len = sizeof(sockaddr_in);
        t.host = text;
        return t;
    }
    return std::unexpected(lookupError(text, "no such host"));
}

// Fills t with the wildcard address of family.
void setAny(Target& t, int family, int port) {
    // Clears what an earlier call for the other family wrote, as both layouts share this storage.
    t.sa = {};
    if (family == AF_INET6) {
        auto* sa6 = reinterpret_cast<sockaddr_in6*>(&t.sa);
        sa6->sin6_family = AF_INET6;
        sa6->sin6_addr = in6addr_any;
        sa6->sin6_port = htons(static_cast<uint16_t>(port));
        t.len = sizeof(sockaddr_in6);
        return;
    }
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&t.sa);
    sa4->sin_family = AF_INET;
    sa4->sin_addr.s_addr = htonl(INADDR_ANY);
    sa4->sin_port = htons(static_cast<uint16_t>(port));
    t.len = sizeof(sockaddr_in);
}

// Opens the socket for t; for every local address it prefers one dual-stack
// IPv6 socket and falls back to IPv4 where the host has no IPv6.
int openSocket(Target& t, int port) {
    constexpr int flags = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
    if (!t.anyHost) {
        return socket(t.sa.ss_family, flags, 0);
    }
    setAny(t, AF_INET6, port);
    int fd = socket(AF_INET6, flags, 0);
    // Only a missing address family leads to IPv4; other failures, such as running out of
    // descriptors, are returned with errno intact.
    if (fd >= 0 || errno != EAFNOSUPPORT) {
        return fd;
    }
    setAny(t, AF_INET, port);
    return socket(AF_INET, flags, 0);
}

// The options every accepted socket inherits from the listener.
int setOptions(int fd, int family) {
    const int on = 1;
    const int off = 0;
    const int keep = keepAliveSeconds;
    // Must precede bind. With it off, a socket on the IPv6 wildcard takes IPv4 clients too,
    // whatever the system default is.
    if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        return -1;
    }
    // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
    // TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep, sizeof keep) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep, sizeof keep) != 0) {
        return -1;
    }
    return 0;
}

// Repeats a call interrupted by a signal; call must return a negative value and set errno on
// failure.
template <class F>
int retryEintr(F call) {
    int rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Asks the kernel for the port, which is how a request for port 0 learns its real number. Returns
// -1 with errno set on failure.
int boundPort(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return -1;
    }
    if (sa.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

std::string localText(const Target& t, int port) {
    std::string host = t.host;
    if (t.anyHost) {
        host = t.sa.ss_family == AF_INET6 ? "[::]" : "0.0.0.0";
    }
    return host + ":" + std::to_string(port);
}

// Makes fd a listener for t; returns the name of the system call that
// failed, with errno set, or nullptr.
const char* prepare(int fd, const Target& t) {
    if (setOptions(fd, t.sa.ss_family) != 0) {
        return "setsockopt";
    }
    auto* sa = reinterpret_cast<const sockaddr*>(&t.sa);
    if (retryEintr([&] { return bind(fd, sa, t.len); }) != 0) {
        return "bind";
    }
    if (retryEintr([&] { return listen(fd, listenBacklog); }) != 0) {
        return "listen";
    }
    return nullptr;
}

// Shows the address as requested, so a wildcard has an empty host: "listen tcp :8080: bind:
// address already in use".
Error sysError(const Target& t, int port, const char* call, int errnum) {
    std::string text = "listen tcp " + t.host + ":" + std::to_string(port) + ": " + call + ": ";
    return Error(text + errnoText(errnum));
}

// On success the open descriptor passes to the Listener; on failure it is closed here.
std::expected<Listener, Error> openListener(Target& t, int port) {
    int fd = openSocket(t, port);
    if (fd < 0) {
        return std::unexpected(sysError(t, port, "socket", errno));
    }
    const char* call = prepare(fd, t);
    int bound = call == nullptr ? boundPort(fd) : -1;
    if (call == nullptr && bound < 0) {
        call = "getsockname";
    }
    if (call != nullptr) {
        // Saved before close, which may overwrite errno.
        int errnum = errno;
        close(fd);
        return std::unexpected(sysError(t, port, call, errnum));
    }
    return Listener{fd, bound, localText(t, bound)};
}

// Splits a line into its words, separated by blanks.
std::vector<std::string_view> splitWords(std::string_view rest) {
    std::vector<std::string_view> words;
    while (true) {
        size_t start = rest.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) {
            return words;
        }
        rest.remove_prefix(start);
        // The last word has no blank after it; min turns npos into the remaining length.
        size_t end = std::min(rest.find_first_of(" \t\r"), rest.size());
        words.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
}

// Finds name among the tcp entries of an open services file: "name
// port/proto aliases... # comment".
int findService(std::istream& in, std::string_view name) {
    std::string line;
    while (std::getline(in, line)) {
        std::string_view text(line);
        // The words are views into line, valid until the next getline. Without a '#', find gives
        // npos and substr keeps the whole line.
        std::vector<std::string_view> words = splitWords(text.substr(0, text.find('#')));
        if (words.size() < 2) {
            continue;
        }
        std::string_view entry = words[1];
        size_t slash = entry.find('/');
        long port = 0;
        if (slash == std::string_view::npos || entry.substr(slash + 1) != "tcp" ||
            !parseNumber(entry.substr(0, slash), port) || port < 0 || port > maxPort) {
            continue;
        }
        for (size_t i = 0; i < words.size(); ++i) {
            // Word 1 is the port entry, so it is not compared. In "http 80/tcp www", both "http"
            // and "www" give 80; the first matching line wins.
            if (i != 1 && equalFold(words[i], name)) {
                return static_cast<int>(port);
            }
        }
    }
    return -1;
}

}  // namespace

// Returns -1 for an unknown name. A services file that opens has the last word: a name it lacks is
// not sought in the built-in table.
int lookupService(std::string_view name, const char* servicesFile) {
    if (name.empty()) {
        return -1;
    }
    std::ifstream in(servicesFile);
    if (in.is_open()) {
        return findService(in, name);
    }
    for (const Service& s : builtinServices) {
        if (equalFold(s.name, name)) {
            return s.port;
        }
    }
    return -1;
}

std::expected<Listener, Error> listenTcp(std::string_view addr) {
    // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80".
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(addrError(addr, "missing port in address"));
    }
    std::string_view host = addr.substr(0, colon);
    std::string_view portText = addr.substr(colon + 1);
    bool bracketed = !host.empty() && host.front() == '[' && host.back() == ']';
    // An IPv6 host needs brackets, as "::1:80" would be ambiguous. "[::1]" with no port also ends
    // here: it splits into "[:" and "1]", and the host is not closed by a bracket.
    if (host.find(':') != std::string_view::npos && !bracketed) {
        return std::unexpected(addrError(addr, "too many colons in address"));
    }
    auto port = parsePort(portText);
    if (!port) {
        return std::unexpected(port.error());
    }
    auto target = parseHost(host, *port);
    if (!target) {
        return std::unexpected(target.error());
    }
    return openListener(*target, *port);
}

}  // namespace http
