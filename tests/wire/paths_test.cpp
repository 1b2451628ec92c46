#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;

const std::string host = "Host: x\r\n\r\n";

// Any status without a case of its own gets the 404 line, so a new status in the table needs a
// case here and in reply().
std::string statusLine(int status) {
    switch (status) {
    case 200:
        return "HTTP/1.1 200 OK\r\n";
    case 301:
        return "HTTP/1.1 301 Moved Permanently\r\n";
    case 400:
        return "HTTP/1.1 400 Bad Request\r\n";
    default:
        return "HTTP/1.1 404 Not Found\r\n";
    }
}

// The whole reply to a GET for a status and, for 301, a Location; Date masked.
std::string reply(int status, const std::string& location) {
    const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
    const std::string date = "Date: <date>\r\n";
    switch (status) {
    case 200:
        return statusLine(200) + plain + date + "Content-Length: 2\r\n\r\nok";
    case 301: {
        // The length is counted from the finished body because it changes with the location: "/"
        // gives 36 bytes and "/health" gives 42.
        std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
        return statusLine(301) + "Content-Type: text/html; charset=utf-8\r\nLocation: " + location +
               "\r\n" + date + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    case 400:
        return statusLine(400) + plain + "Connection: close\r\n\r\n400 Bad Request";
    default:
        return statusLine(404) + plain + "X-Content-Type-Options: nosniff\r\n" + date +
               "Content-Length: 19\r\n\r\n404 page not found\n";
    }
}

struct Case {
    std::string name, target;
    int status;
    std::string location;  // for a 301
    // Read only when status is 301; the other rows hold 0 here.
    int after;             // the status of a GET for the Location
};

// Cleaning works on the path as sent: an escape is text of its segment.
const std::vector<Case> cases = {
    {"escapedLetter", "/heal%74h", 200, "", 0},
    {"escapedDotDot", "/%2e%2e/health", 404, "", 0},
    {"escapedDot", "/%2E/health", 404, "", 0},
    {"escapedSlash", "/%2Fhealth", 404, "", 0},
    {"escapedSlashAfterDots", "/x/..%2Fhealth", 404, "", 0},
    {"badEscape", "/%zz", 400, "", 0},
    {"emptyPath", "http://example.com", 301, "/", 404},
    {"emptyPathQuery", "http://example.com?a=1", 301, "/?a=1", 404},
    {"absoluteDotDot", "http://example.com/a/../health", 301, "/health", 200},
    {"escapedLetterUnclean", "//heal%74h", 301, "/heal%74h", 200},
    {"escapedDotsAfterDotDot", "/a/../%2e%2e/x", 301, "/%2e%2e/x", 404},
    {"escapedSlashThenDotDot", "/%2F/../health?v=1", 301, "/health?v=1", 200},
    {"escapedNul", "/a/../%00", 301, "/%00", 404},
    {"backslash", "//\\evil.example", 301, "/%5Cevil.example", 404},
};

class Paths : public wire::SharedServer {};

TEST_F(Paths, CleansThePathAsSentAndRedirectsOnce) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each row dials anew, since the reply to badEscape closes its connection and would leave
        // later rows without one.
        int fd = wire::dial(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wire::sendAll(fd, "GET " + tc.target + " HTTP/1.1\r\n" + host));
        EXPECT_EQ(wire::maskDate(wire::readReply(fd, 3s)), reply(tc.status, tc.location));
        if (tc.status == 301) {
            // Following the Location on the same connection ends the redirects.
            ASSERT_TRUE(wire::sendAll(fd, "GET " + tc.location + " HTTP/1.1\r\n" + host));
            // The empty location is enough because after is 200 or 404 in the 301 rows, and
            // neither of those replies uses it.
            EXPECT_EQ(wire::maskDate(wire::readReply(fd, 3s)), reply(tc.after, ""));
        }
        ::close(fd);
    }
}

// The empty path becomes "/" and the query is kept, giving "/?a=1". The expected head has the
// Content-Type of the GET reply but no Content-Length.
TEST_F(Paths, HeadForAnEmptyPathGetsTheRedirectWithoutBody) {
    bool closed = false;
    std::string got = wire::exchange(
        port(), "HEAD http://example.com?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3s,
        &closed);
    EXPECT_EQ(wire::maskDate(got),
              statusLine(301) +
                  "Content-Type: text/html; charset=utf-8\r\nLocation: /?a=1\r\n"
                  "Date: <date>\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(closed);
}

// The longest reply a head can ask for: a path to clean, a query of a
// megabyte of quotes, repeated in the Location and, each quote escaped, in
// the link. It is made as the socket drains: a client that sends its head in
// pieces and reads a little at a time, with pauses, gets every byte.
TEST_F(Paths, TheLongestRedirectComesWholeToASlowReader) {
    const std::string quotes(1040000, '"');
    const std::string head =
        "GET //?" + quotes + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string link = "<a href=\"/?";
    for (size_t i = 0; i < quotes.size(); ++i) {
        link += "&#34;";
    }
    link += "\">Moved Permanently</a>.\n\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx", link.size());
    const std::string want = statusLine(301) +
                             "Content-Type: text/html; charset=utf-8\r\nLocation: /?" + quotes +
                             "\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n"
                             "Connection: close\r\n\r\n" +
                             size + "\r\n" + link + "\r\n0\r\n\r\n";

    int fd = wire::dial(port());
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < head.size(); at += 300000) {
        ASSERT_TRUE(wire::sendAll(fd, std::string_view(head).substr(at, 300000)));
        std::this_thread::sleep_for(10ms);
    }
    std::string got;
    char buf[4096];
    for (int reads = 0; reads < 100000; ++reads) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            break;
        }
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(k));
        if (reads % 64 == 0) {
            std::this_thread::sleep_for(1ms);  // a slow reader: the server's queue fills
        }
    }
    ::close(fd);
    got = wire::maskDate(got);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << got.substr(0, 300);
}

}  // namespace
