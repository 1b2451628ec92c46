#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pieces of the replies as the server lays them out, Date masked.
const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
const std::string html = "Content-Type: text/html; charset=utf-8\r\n";
const std::string nosniff = "X-Content-Type-Options: nosniff\r\n";
const std::string date = "Date: <date>\r\n";
const std::string closing = "Connection: close\r\n";
const std::string keepAlive = "Connection: keep-alive\r\n";

// conn is either empty or a whole header line with its line end, since it goes in just before the
// blank line. With body false the length stays 2, because a reply to HEAD announces the body it
// leaves out.
std::string ok(const std::string& version, const std::string& conn = "", bool body = true) {
    return version + " 200 OK\r\n" + plain + date + "Content-Length: 2\r\n" + conn + "\r\n" +
           (body ? "ok" : "");
}

// The length 19 is the 18 characters of the text plus its newline, so a change to the text needs a
// new number here.
std::string notFound(const std::string& version, const std::string& conn = "") {
    return version + " 404 Not Found\r\n" + plain + nosniff + date + "Content-Length: 19\r\n" +
           conn + "\r\n404 page not found\n";
}

std::string notAllowed(const std::string& conn = "") {
    return "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n" + plain + nosniff + date +
           "Content-Length: 19\r\n" + conn + "\r\nMethod Not Allowed\n";
}

// These replies carry neither Date nor Content-Length: the close marks the end of the body, so the
// closing field belongs to the expected bytes.
std::string raw(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + plain + closing + "\r\n" + body;
}

std::string rawReason(const std::string& status, const std::string& reason) {
    return raw(status + ": " + reason, status + ": " + reason);
}

// Built during static initialisation, which runs from top to bottom here, so plain and closing
// must stay defined above this line. The same goes for the later constants and for the case table.
const std::string badRequest = raw("400 Bad Request", "400 Bad Request");
const std::string starReply =
    "HTTP/1.1 400 Bad Request\r\n" + date + "Content-Length: 0\r\n" + closing + "\r\n";
// Left without its final blank line so that a case can still add the closing field before it.
const std::string optionsReply = "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n";

// The location goes into both the header and the link, so the length depends on it: for "/health"
// the body is 42 bytes, the location's 7 and 35 around it.
std::string moved(const std::string& location) {
    std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    return "HTTP/1.1 301 Moved Permanently\r\n" + html + "Location: " + location + "\r\n" + date +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// head must end with the line end of its last field and without the blank line, because
// Content-Length and the blank line are added here.
std::string withBody(const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The size is written in bare hexadecimal, so 300000 bytes start with "493e0", and ext follows it
// directly: "abc" with ";x=y" gives "3;x=y", a line end, "abc" and a line end. The caller must add
// the last chunk, "0" and the trailer's blank line.
std::string chunk(const std::string& data, const std::string& ext = "") {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return size + ext + "\r\n" + data + "\r\n";
}

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

const std::string chunkedPost =
    "POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
// A complete request used as body data. If the server took the body for a request, one more reply
// would show up among the expected ones and the comparison would fail.
const std::string hidden = "GET /secret HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string host = "Host: x\r\n\r\n";

// Sent after every case on the same connection; its answer shows the
// connection was kept and the case's body was consumed.
const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string nextReply = ok("HTTP/1.1", closing);

struct Case {
    std::string name, request, reply;
    bool keep;  // the connection stays open for the next request
};

// Some rows sit around a limit. A body of 262143 bytes is read and the connection kept, while an
// announced 262145 gets the same 404 with a close, although most of that body is never sent. For
// OPTIONS *, 10 bytes keep the connection and 4097 do not. In chunkSizeBad and chunkNoCrlf the
// fault in the body takes the place of the 404 that the path would give, so that reply must not go
// out before the framing is checked.
const std::vector<Case> cases = {
    // Router answers.
    {"health", "GET /health HTTP/1.1\r\n" + host, ok("HTTP/1.1"), true},
    {"healthQuery", "GET /health?verbose=1 HTTP/1.1\r\n" + host, ok("HTTP/1.1"), true},
    {"healthEscaped", "GET /heal%74h HTTP/1.1\r\n" + host, ok("HTTP/1.1"), true},
    {"healthHead", "HEAD /health HTTP/1.1\r\n" + host, ok("HTTP/1.1", "", false), true},
    {"leadingCrlf", "\r\n\r\nGET /health HTTP/1.1\r\n" + host, ok("HTTP/1.1"), true},
    {"trailingSlash", "GET /health/ HTTP/1.1\r\n" + host, notFound("HTTP/1.1"), true},
    {"upperCase", "GET /Health HTTP/1.1\r\n" + host, notFound("HTTP/1.1"), true},
    {"longerName", "GET /healthz HTTP/1.1\r\n" + host, notFound("HTTP/1.1"), true},
    {"root", "GET / HTTP/1.1\r\n" + host, notFound("HTTP/1.1"), true},
    {"post", "POST /health HTTP/1.1\r\n" + host, notAllowed(), true},
    {"put", "PUT /health HTTP/1.1\r\n" + host, notAllowed(), true},
    {"delete", "DELETE /health HTTP/1.1\r\n" + host, notAllowed(), true},
    {"options", "OPTIONS /health HTTP/1.1\r\n" + host, notAllowed(), true},
    {"doubleSlash", "GET //health HTTP/1.1\r\n" + host, moved("/health"), true},
    {"dotDotQuery", "GET /a/../health?x=1 HTTP/1.1\r\n" + host, moved("/health?x=1"), true},
    {"movedHead", "HEAD //health HTTP/1.1\r\n" + host,
     "HTTP/1.1 301 Moved Permanently\r\n" + html + "Location: /health\r\n" + date + "\r\n", true},
    {"movedPost", "POST //health HTTP/1.1\r\n" + host,
     "HTTP/1.1 301 Moved Permanently\r\nLocation: /health\r\n" + date + "Content-Length: 0\r\n\r\n",
     true},
    {"star", "GET * HTTP/1.1\r\n" + host, starReply, false},
    {"starHead", "HEAD * HTTP/1.1\r\n" + host,
     "HTTP/1.1 400 Bad Request\r\n" + date + closing + "\r\n", false},
    {"starHttp10", "GET * HTTP/1.0\r\n\r\n",
     "HTTP/1.0 400 Bad Request\r\n" + date + "Content-Length: 0\r\n\r\n", false},
    {"http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", starReply, false},
    {"http2PrefaceWithField", "PRI * HTTP/2.0\r\n" + host,
     rawReason("505 HTTP Version Not Supported", "unsupported protocol version"), false},
    // The server's own answers.
    {"optionsStar", "OPTIONS * HTTP/1.1\r\n" + host, optionsReply + "\r\n", true},
    {"optionsStarBody", withBody("OPTIONS * HTTP/1.1\r\nHost: x\r\n", "0123456789"),
     optionsReply + "\r\n", true},
    {"optionsStarLongBody", withBody("OPTIONS * HTTP/1.1\r\nHost: x\r\n", std::string(4097, 'a')),
     optionsReply + closing + "\r\n", false},
    {"optionsStarLongBody10",
     withBody("OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n", std::string(4097, 'a')),
     "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 0\r\n" + closing + "\r\n", false},
    {"optionsStarOneByteChunks",
     "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
         times(chunk("x"), 1000) + "0\r\n\r\n",
     optionsReply + "\r\n", true},
    {"expectOther", "GET /health HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
     "HTTP/1.1 417 Expectation Failed\r\n" + date + "Content-Length: 0\r\n" + closing + "\r\n",
     false},
    {"expectEmpty", "GET /health HTTP/1.1\r\nHost: x\r\nExpect:\r\n\r\n", ok("HTTP/1.1"), true},
    {"expectContinueNoBody", "GET /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
     ok("HTTP/1.1"), true},
    {"expectContinueBody",
     "POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n",
     notAllowed(closing), false},
    // Persistence.
    {"http10", "GET /health HTTP/1.0\r\n\r\n", ok("HTTP/1.0"), false},
    {"http10KeepAlive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     ok("HTTP/1.0", keepAlive), true},
    {"http10KeepAliveCase", "GET /health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
     ok("HTTP/1.0", keepAlive), true},
    {"http10HeadKeepAlive", "HEAD /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     ok("HTTP/1.0", keepAlive, false), true},
    {"http10NotFoundKeepAlive", "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     notFound("HTTP/1.0", keepAlive), true},
    {"http10TransferEncoding",
     "GET /health HTTP/1.0\r\nTransfer-Encoding: gzip\r\nConnection: keep-alive\r\n\r\n",
     ok("HTTP/1.0"), false},
    {"http11Close", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
     ok("HTTP/1.1", closing), false},
    // Raw fault replies.
    {"missingHost", "GET /health HTTP/1.1\r\n\r\n",
     rawReason("400 Bad Request", "missing required Host header"), false},
    {"malformedHost", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n",
     rawReason("400 Bad Request", "malformed Host header"), false},
    {"duplicateHost", "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", badRequest, false},
    {"nameAt", "GET /health HTTP/1.1\r\nHost: x\r\nFo@: x\r\n\r\n",
     rawReason("400 Bad Request", "invalid header name"), false},
    {"spaceBeforeColon", "GET /health HTTP/1.1\r\nHost: x\r\nFoo : x\r\n\r\n",
     rawReason("400 Bad Request", "invalid header name"), false},
    {"controlInValue", "GET /health HTTP/1.1\r\nHost: x\r\nFoo: a\x01z\r\n\r\n",
     rawReason("400 Bad Request", "invalid header value"), false},
    {"version2", "GET /health HTTP/2.0\r\n" + host,
     rawReason("505 HTTP Version Not Supported", "unsupported protocol version"), false},
    {"versionShort", "GET /health HTTP/1\r\n" + host, badRequest, false},
    {"bareLf", "GET /health HTTP/1.1\nHost: x\n\n", badRequest, false},
    {"obsFold", "GET /health HTTP/1.1\r\nHost: x\r\nFoo: a\r\n b\r\n\r\n", badRequest, false},
    {"noColon", "GET /health HTTP/1.1\r\nHost: x\r\nFoo\r\n\r\n", badRequest, false},
    {"garbageLine", "HELLO\r\n\r\n", badRequest, false},
    {"teGzip", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     raw("501 Not Implemented", "Unsupported transfer encoding"), false},
    {"lengthAndChunked",
     "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     badRequest, false},
    {"lengthTwice",
     "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", badRequest,
     false},
    {"lengthSign", "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n", badRequest,
     false},
    // Bodies: read and dropped, never taken for a request.
    {"lengthBody", withBody("POST /health HTTP/1.1\r\nHost: x\r\n", hidden), notAllowed(), true},
    {"lengthBodyUnderLimit",
     withBody("POST /nope HTTP/1.1\r\nHost: x\r\n", std::string(262143, 'a')), notFound("HTTP/1.1"),
     true},
    {"lengthBodyOverLimit",
     "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 262145\r\n\r\n" + hidden,
     notFound("HTTP/1.1", closing), false},
    {"chunkedBody", chunkedPost + chunk(hidden) + chunk("abc", ";x=y") + "0\r\nT: v\r\n\r\n",
     notFound("HTTP/1.1"), true},
    {"chunkedCase", "POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
     notFound("HTTP/1.1"), true},
    {"chunkedOverLimit", chunkedPost + chunk(std::string(300000, 'a')) + "0\r\n\r\n",
     notFound("HTTP/1.1", closing), false},
    {"chunkSizeBad", chunkedPost + "zz\r\n" + hidden, badRequest, false},
    {"chunkNoCrlf", chunkedPost + "3\r\nabcX\r\n0\r\n\r\n", badRequest, false},
};

class Http : public wire::SharedServer {};

TEST_F(Http, AnswersEachRequestExactly) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        bool closed = false;
        std::string got = wire::maskDate(wire::exchange(port(), tc.request + next, 5s, &closed));
        // When keep is false, the request sent behind the case must go unanswered. The close is
        // expected either way: a kept connection ends because next itself asks for it.
        EXPECT_EQ(got, tc.keep ? tc.reply + nextReply : tc.reply);
        EXPECT_TRUE(closed);
    }
}

// Six requests need six replies in the same order. The HEAD reply has no body and two requests
// carry hidden as theirs, so a wrong idea of where a message ends shifts all that follows.
TEST_F(Http, AnswersPipelinedRequestsInOrder) {
    std::string batch = "GET /health HTTP/1.1\r\n" + host + "HEAD /health HTTP/1.1\r\n" + host +
                        withBody("POST /health HTTP/1.1\r\nHost: x\r\n", hidden) +
                        "GET /nope HTTP/1.1\r\n" + host + chunkedPost + chunk(hidden) +
                        "0\r\n\r\n" + next;
    std::string want = ok("HTTP/1.1") + ok("HTTP/1.1", "", false) + notAllowed() +
                       notFound("HTTP/1.1") + notFound("HTTP/1.1") + nextReply;
    // Whole, and cut inside the first head and inside a body.
    const size_t inHead = batch.find("Host") + 3, inBody = batch.find("GET /secret") + 5;
    // With the whole batch as the first part, the second send carries an empty string. In the
    // first head "Host" starts at 22, so inHead is 25 and the first part stops after "Hos". inBody
    // stops 5 bytes into the POST body, after "GET /", where the rest of the body must still be
    // awaited.
    for (size_t cut : {batch.size(), inHead, inBody}) {
        SCOPED_TRACE(cut);
        int fd = wire::dial(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wire::sendAll(fd, batch.substr(0, cut)));
        // Nothing is answered until the first request is whole.
        if (cut == inHead) {
            EXPECT_TRUE(wire::staysQuiet(fd, 200ms));
        }
        ASSERT_TRUE(wire::sendAll(fd, batch.substr(cut)));
        bool closed = false;
        EXPECT_EQ(wire::maskDate(wire::readToClose(fd, 5s, &closed)), want);
        EXPECT_TRUE(closed);
        ::close(fd);
    }
}

// A client that sent a faulty line and waits gets its answer then, not when
// the head clock runs out.
TEST_F(Http, AnswersFaultyLineOnceComplete) {
    struct Row {
        std::string name, sent, reply;
    };

    const Row rows[] = {
        {"garbage", "GARBAGE\r\n", badRequest},
        {"badName", "GET /health HTTP/1.1\r\nHost: x\r\nFo@: x\r\n",
         rawReason("400 Bad Request", "invalid header name")},
        {"badValue", "GET /health HTTP/1.1\r\nHost: x\r\nFoo: a\x01z\r\n",
         rawReason("400 Bad Request", "invalid header value")},
        {"bareCr", "GET /health HTTP/1.1\rHost: x", badRequest},
        {"prefaceWithField", "PRI * HTTP/2.0\r\nHost: x\r\n",
         rawReason("505 HTTP Version Not Supported", "unsupported protocol version")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fd = wire::dial(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wire::sendAll(fd, row.sent));
        // Answered and closed within 4 s: before the 5 s head clock ends.
        bool closed = false;
        EXPECT_EQ(wire::readToClose(fd, 4s, &closed), row.reply);
        EXPECT_TRUE(closed);
        ::close(fd);
    }
}

// A head of exactly size bytes for GET /health that asks to close.
std::string headOfSize(size_t size) {
    // The 4 stands for the two line ends that close the head. start is 57 bytes long, so size must
    // be at least 61; below that the unsigned subtraction wraps round to a huge count. A size of
    // 1052671 gives 1052610 letters of padding.
    std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

TEST_F(Http, LimitsHeadSize) {
    // This is 1052672 bytes. The rows test one byte less and one byte more, and leave open what
    // happens at exactly this size.
    constexpr size_t limit = 1048576 + 4096;

    struct Row {
        size_t size;
        std::string reply;
    };

    const Row rows[] = {
        {limit - 1, ok("HTTP/1.1", closing)},
        {limit + 1,
         raw("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        bool closed = false;
        EXPECT_EQ(wire::maskDate(wire::exchange(port(), headOfSize(row.size), 5s, &closed)),
                  row.reply);
        EXPECT_TRUE(closed);
    }
}

// What one connection saw in the head clock test.
struct Seen {
    std::string before;  // the reply to the first request, if one was sent
    bool quiet = false;  // nothing came, and no close, during the idle wait
    std::string after;   // everything from the end of the wait to the close
    bool closed = false;
    double seconds = 0;  // from the start of the wait to the close
};

// Opens a connection, sends first (if any) and reads its reply, then sends
// stall and waits idle (when idle is non-zero) and at last sends rest and
// reads to the close. Waits are bounded; the caller judges the timing.
Seen watch(int port, const std::string& first, const std::string& stall, Clock::duration idle,
           const std::string& rest) {
    Seen s;
    int fd = wire::dial(port);
    if (fd < 0) {
        return s;
    }
    if (!first.empty() && wire::sendAll(fd, first)) {
        s.before = wire::maskDate(wire::readReply(fd, 3s));
    }
    wire::sendAll(fd, stall);
    auto start = Clock::now();
    if (idle != Clock::duration::zero()) {
        s.quiet = wire::staysQuiet(fd, std::chrono::duration_cast<wire::milliseconds>(idle));
        wire::sendAll(fd, rest);
    }
    s.after = wire::maskDate(wire::readToClose(fd, 10s, &s.closed));
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return s;
}

TEST_F(Http, TimesOutHeadsButNotIdleConnections) {
    std::string get = "GET /health HTTP/1.1\r\n" + host;
    // The four connections run side by side to keep the test short.
    auto silent = std::async(std::launch::async, watch, port(), "", "", 0s, "");
    auto stalled = std::async(std::launch::async, watch, port(), get, "GET ", 0s, "");
    auto idle = std::async(std::launch::async, watch, port(), get, "", 6s, next);
    auto threeBytes = std::async(std::launch::async, watch, port(), get, "GET", 6s, next.substr(3));
    for (auto* f : {&silent, &stalled}) {
        Seen s = f->get();
        EXPECT_EQ(s.before, f == &silent ? "" : ok("HTTP/1.1"));
        EXPECT_EQ(s.after, "");
        EXPECT_TRUE(s.closed);
        // Closed by the 5 s head clock: not before it, and not long after
        // it, with room for a loaded machine.
        EXPECT_GE(s.seconds, 4);
        EXPECT_LE(s.seconds, 8);
    }
    for (auto* f : {&idle, &threeBytes}) {
        Seen s = f->get();
        EXPECT_EQ(s.before, ok("HTTP/1.1"));
        EXPECT_TRUE(s.quiet);
        EXPECT_EQ(s.after, nextReply);
        EXPECT_TRUE(s.closed);
    }
}

}  // namespace
