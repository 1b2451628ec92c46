/*
 * Sends malformed or ambiguously framed POST requests to a server and checks that each gets one
 * exact error reply and then a close. The table holds the requests with their expected replies,
 * both built from the string constants above it. The test loops over the table, appends the canary
 * to each request and compares everything received byte for byte, so an additional reply fails the
 * comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/wire/harness.h"

namespace {

using namespace std::chrono_literals;

// Builds the whole expected reply. It has neither Date nor Content-Length, so the body ends where
// the connection closes, and replies can be compared without masking a date.
std::string raw(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// The reason appears twice, in the status line and again as the body.
std::string badReason(const std::string& reason) {
    return raw("400 Bad Request: " + reason, "400 Bad Request: " + reason);
}

const std::string badRequest = raw("400 Bad Request", "400 Bad Request");
const std::string badName = badReason("invalid header name");
const std::string badValue = badReason("invalid header value");
// Unlike the 400 replies, the body here differs from the status text.
const std::string unsupported = raw("501 Not Implemented", "Unsupported transfer encoding");

// Sent right behind every case on the same connection. A server that took
// part of a case for a body, or a body for a request, answers it too.
const std::string canary = "GET /canary HTTP/1.1\r\nHost: x\r\n\r\n";

// Leaves the head open: a case adds its own fields and the blank line.
const std::string post = "POST /health HTTP/1.1\r\nHost: x\r\n";
// Already ends the head, so whatever a case appends is read as chunked body.
const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";

struct Case {
    std::string name, request, reply;
};

// Must stay below the strings it uses, since globals in one file are initialised from top to
// bottom. In lengthThenChunked the body 0\r\n\r\n is exactly 5 bytes, so both framings end at the
// same place and the request must still be refused. The 2p64 cases hold 2 to the 64th, which would
// wrap to 0 in a 64-bit counter.
const std::vector<Case> cases = {
    // Framing by both length and chunks, or by a length that is not one number.
    {"lengthThenChunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     badRequest},
    {"chunkedThenLength", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
     badRequest},
    {"lengthTwiceEqual", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", badRequest},
    {"lengthTwiceDiffer", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
     badRequest},
    {"lengthList", post + "Content-Length: 5, 5\r\n\r\nhello", badRequest},
    {"lengthEmpty", post + "Content-Length: \r\n\r\n", badRequest},
    {"lengthWord", post + "Content-Length: abc\r\n\r\n", badRequest},
    {"lengthPlus", post + "Content-Length: +5\r\n\r\nhello", badRequest},
    {"lengthMinus", post + "Content-Length: -5\r\n\r\nhello", badRequest},
    {"lengthSpaced", post + "Content-Length:  5 5\r\n\r\nhello", badRequest},
    {"lengthHex", post + "Content-Length: 0x5\r\n\r\nhello", badRequest},
    {"lengthOverflow", post + "Content-Length: 99999999999999999999\r\n\r\nhello", badRequest},
    {"lengthOverflow2p64", post + "Content-Length: 18446744073709551616\r\n\r\n", badRequest},
    // Transfer codings other than one chunked.
    {"chunkedTwice",
     post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     unsupported},
    {"chunkedListed", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", unsupported},
    {"chunkedMisspelt", post + "Transfer-Encoding: chunk\r\n\r\n0\r\n\r\n", unsupported},
    // Line and field syntax.
    {"obsFold", post + "X-A: a\r\n b\r\nContent-Length: 5\r\n\r\nhello", badRequest},
    {"obsFoldCoding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", badRequest},
    {"spaceBeforeColon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", badName},
    {"spaceBeforeColonLength", post + "Content-Length : 5\r\n\r\nhello", badName},
    {"bareCrInValue", post + "X-A: a\rb\r\n\r\n", badValue},
    {"nulInValue", post + std::string("X-A: a\0b\r\n\r\n", 11), badValue},
    {"bareLf", "POST /health HTTP/1.1\nHost: x\nContent-Length: 5\n\nhello", badRequest},
    {"bareLfOneLine", post + "Content-Length: 5\n\r\nhello", badRequest},
    // Chunked framing.
    {"chunkSizeOverflow", chunked + "ffffffffffffffffff\r\na\r\n0\r\n\r\n", badRequest},
    {"chunkSize2p64", chunked + "10000000000000000\r\na\r\n0\r\n\r\n", badRequest},
    {"chunkSizeSigned", chunked + "+1\r\na\r\n0\r\n\r\n", badRequest},
    {"chunkExtEmptyName", chunked + "1;\r\na\r\n0\r\n\r\n", badRequest},
    {"chunkExtNoName", chunked + "1;=x\r\na\r\n0\r\n\r\n", badRequest},
    {"chunkExtOpenQuote", chunked + "1;a=\"b\r\na\r\n0\r\n\r\n", badRequest},
    {"trailerNoColon", chunked + "0\r\nX-T\r\n\r\n", badRequest},
    {"trailerBadName", chunked + "0\r\nX T: v\r\n\r\n", badRequest},
    {"trailerEmptyName", chunked + "0\r\n: v\r\n\r\n", badRequest},
    {"chunkLonger", chunked + "3\r\nabcdef\r\n0\r\n\r\n", badRequest},
    {"chunkBareLf", chunked + "3\nabc\n0\n\n", badRequest},
};

class Smuggling : public wire::SharedServer {};

// The number of status lines in what a connection received.
size_t statusLines(const std::string& got) {
    size_t n = 0;
    // Stepping pos on by one keeps find from returning the same match forever.
    for (size_t pos = 0; (pos = got.find("HTTP/1.", pos)) != std::string::npos; ++pos) {
        // Adds 1 only at the start of the text or of a line; testing pos == 0 first keeps got[pos
        // - 1] in range.
        n += pos == 0 || got[pos - 1] == '\n';
    }
    return n;
}

TEST_F(Smuggling, RefusesAmbiguousFramingAndClosesBeforeTheCanary) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Fresh for each case, so a close seen earlier cannot count for this one.
        bool closed = false;
        std::string got = wire::exchange(port(), tc.request + canary, 5s, &closed);
        // Ends the whole test, while the checks below let the remaining cases run.
        ASSERT_NE(got, wire::noConnection);
        EXPECT_EQ(got, tc.reply);
        EXPECT_EQ(statusLines(got), 1u) << got;
        EXPECT_TRUE(closed);
    }
}

}  // namespace
