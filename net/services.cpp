#include "net/services.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.h"

namespace net {

namespace {

struct Service {
    std::string_view name;
    int port;
};

// Used only when the services file cannot be read, so that a binary in an
// empty container image still knows the common names.
constexpr Service builtinServices[] = {
    {"ftp", 21},    {"ssh", 22},    {"telnet", 23}, {"smtp", 25},
    {"domain", 53}, {"gopher", 70}, {"finger", 79}, {"http", 80},
    {"www", 80},    {"pop3", 110},  {"imap", 143},  {"ldap", 389},
    {"https", 443}, {"imaps", 993}, {"pop3s", 995}, {"http-alt", 8080},
};

bool readFile(const char* path, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    ssize_t k;
    while ((k = ::read(fd, buf, sizeof buf)) != 0) {
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0) {
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<size_t>(k));
    }
    ::close(fd);
    return true;
}

// Splits off the next word of line, skipping spaces and tabs.
std::string_view nextWord(std::string_view& line) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    size_t end = line.find_first_of(" \t");
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return word;
}

// The port of "80/tcp", or -1 for another protocol or a malformed entry.
int tcpPort(std::string_view entry) {
    size_t slash = entry.find('/');
    if (slash == std::string_view::npos || slash == 0 || entry.substr(slash + 1) != "tcp") {
        return -1;
    }
    int port = 0;
    for (char ch : entry.substr(0, slash)) {
        if (ch < '0' || ch > '9' || port > 65535) {
            return -1;
        }
        port = port * 10 + (ch - '0');
    }
    return port > 65535 ? -1 : port;
}

// Finds name among the tcp entries of a services file: "name port/proto
// aliases... # comment".
int findService(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        line = line.substr(0, line.find('#'));
        std::string_view word = nextWord(line);
        int port = tcpPort(nextWord(line));
        while (port >= 0 && !word.empty()) {
            if (equalFold(word, name)) {
                return port;
            }
            word = nextWord(line);
        }
    }
    return -1;
}

}  // namespace

int lookupService(std::string_view name, const char* servicesFile) {
    if (name.empty()) {
        return -1;
    }
    std::string text;
    if (readFile(servicesFile, text)) {
        return findService(text, name);
    }
    for (const Service& s : builtinServices) {
        if (equalFold(s.name, name)) {
            return s.port;
        }
    }
    return -1;
}

}  // namespace net
