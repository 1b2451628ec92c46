#include "http/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "route/router.h"
#include "tests/support/alloc_count.h"
#include "tests/support/splits.h"

namespace {

using http::Conn;
using http::HeadError;
using Next = http::Conn::Next;

// Gives the tests words to compare, so a failure prints "linger" and not a number.
const char* nextName(Next n) {
    switch (n) {
    case Next::read:
        return "read";
    case Next::more:
        return "more";
    case Next::close:
        return "close";
    case Next::linger:
        return "linger";
    }
    // Reached only by a value outside the enumerators, as every case above returns.
    return "?";
}

// The handler the program installs: a router with the health route.
http::Handler newHandler() {
    // Shared because the returned handler captures the pointer by value: the router then lives as
    // long as any copy of the handler.
    auto mux = std::make_shared<route::Router>();
    mux->handle("GET /health", [](http::ResponseWriter& w, const http::Request&) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.write("ok");
    });
    return [mux](http::ResponseWriter& w, const http::Request& req) { mux->serve(w, req); };
}

// What one loop holds for its connections.
struct Server {
    http::Handler handler = newHandler();
    std::atomic<bool> stopping{false};
    http::ConnEnv env;

    Server() {
        // env points at members of this same object, so a Server must stay in place and outlive
        // the calls that use its env. The atomic member already keeps it from being copied or
        // moved.
        env.handler = &handler;
        env.shuttingDown = &stopping;
    }
};

// Replaces the value of every Date field with "D".
std::string maskDates(std::string s) {
    // Masking lets whole replies be compared as text although the clock moves between runs.
    for (size_t at = s.find("\r\nDate: "); at != std::string::npos;
         at = s.find("\r\nDate: ", at + 1)) {
        // The 8 skips the line break and "Date: ", and 29 is the fixed length of an HTTP date.
        // Searching on from at + 1 finds the field of the next reply.
        s.replace(at + 8, 29, "D");
    }
    return s;
}

// All replies of one connection joined in order, and the last Next it returned.
struct Outcome {
    std::string replies;
    Next next = Next::read;
};

// Feeds parts to a new connection as the loop would: it sends env.out after
// each call, resumes while the connection has buffered requests, and stops
// reading once the connection ends. Bytes that were never fed because the
// connection had already ended go unread, which the loop handles as a
// linger would be.
Outcome serve(const std::vector<std::string_view>& parts, bool stopping,
              const http::Handler* handler = nullptr, size_t outLimit = 64 * 1024) {
    auto srv = std::make_unique<Server>();
    srv->stopping = stopping;
    if (handler != nullptr) {
        srv->env.handler = handler;
    }
    srv->env.outLimit = outLimit;
    Conn c;
    Outcome o;
    auto take = [&] {
        o.replies += srv->env.out;
        srv->env.out.clear();
    };
    for (size_t i = 0; i < parts.size(); ++i) {
        if (o.next != Next::read) {
            if (o.next == Next::close && !parts[i].empty()) {
                o.next = Next::linger;
            }
            break;
        }
        o.next = c.onBytes(parts[i], srv->env);
        take();
        for (int k = 0; k < 100000 && o.next == Next::more; ++k) {
            o.next = c.resume(srv->env);
            take();
        }
    }
    o.replies = maskDates(std::move(o.replies));
    return o;
}

// These strings are initialised from top to bottom, so one may be built only from those above it.
const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string get10 = "GET /health HTTP/1.0\r\n\r\n";
const std::string get10Keep = "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
// The order of the fields matters, as replies are compared byte for byte.
const std::string okFields = plain + "Date: D\r\nContent-Length: 2\r\n";
const std::string ok11 = "HTTP/1.1 200 OK\r\n" + okFields + "\r\nok";
const std::string ok11Close = "HTTP/1.1 200 OK\r\n" + okFields + "Connection: close\r\n\r\nok";
// An HTTP/1.0 reply that ends the connection names no Connection field, since closing is that
// version's default; staying open is what has to be named, as in ok10Keep.
const std::string ok10 = "HTTP/1.0 200 OK\r\n" + okFields + "\r\nok";
const std::string ok10Keep = "HTTP/1.0 200 OK\r\n" + okFields + "Connection: keep-alive\r\n\r\nok";
// The reply to HEAD keeps the Content-Length of 2 that GET would have, but carries no body.
const std::string headOk11 = "HTTP/1.1 200 OK\r\n" + okFields + "\r\n";
// The 19 counts the body's text with its line feed.
const std::string notFound = "HTTP/1.1 404 Not Found\r\n" + plain +
                             "X-Content-Type-Options: nosniff\r\nDate: D\r\n"
                             "Content-Length: 19\r\n\r\n404 page not found\n";
const std::string options = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n";
const std::string optionsClose =
    "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Sent for a target of * with a method other than OPTIONS, and for the bare HTTP/2 preface. It
// carries a Date, unlike a comparison against raw(), which takes the text from the server.
const std::string star400 =
    "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string expect417 =
    "HTTP/1.1 417 Expectation Failed\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The router's 405 for /health; connection is a whole Connection line or "".
std::string notAllowed(std::string_view version, std::string_view connection) {
    // The connection line must bring its own CRLF, because the CRLF that follows it here is the
    // blank line that ends the head.
    return std::string(version) + " 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n" + plain +
           "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n" +
           std::string(connection) + "\r\nMethod Not Allowed\n";
}

const std::string notAllowed11 = notAllowed("HTTP/1.1", "");
const std::string notAllowedClose = notAllowed("HTTP/1.1", "Connection: close\r\n");

// The expected text comes from the server's own function, so these cases check which error was
// chosen, not how its reply is worded.
std::string raw(HeadError e) {
    return std::string(http::rawReply(e));
}

// Each line in fields must end in CRLF; the last CRLF added here closes the head. Any body is for
// the caller to append.
std::string post(std::string_view version, std::string_view fields) {
    return "POST /health HTTP/" + std::string(version) + "\r\n" + std::string(fields) + "\r\n";
}

// A chunked body of one chunk of n data bytes, the size line carrying ext.
std::string oneChunk(size_t n, const std::string& ext = "") {
    // Chunk sizes are written in hexadecimal, so 4096 becomes "1000". A 64-bit size has at most 16
    // such digits, which fit with their terminator.
    char size[24];
    snprintf(size, sizeof size, "%zx", n);
    return size + ext + "\r\n" + std::string(n, 'd') + "\r\n0\r\n\r\n";
}

// A head of exactly n bytes.
std::string headOf(size_t n) {
    // The padding is what remains after the 38 bytes of start and the 4 that end the head. n must
    // be at least 42, or the unsigned subtraction wraps round to a huge length.
    std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return start + std::string(n - start.size() - 4, 'p') + "\r\n\r\n";
}

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// One connection's whole input and what must come of it; stopping serves it during shutdown.
struct Case {
    std::string name;
    std::string in;
    std::string want;  // the replies, Date masked
    Next next;
    bool stopping = false;
};

std::vector<Case> cases() {
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::string te = "Host: x\r\n" + chunked;
    const std::string optionsHead = "OPTIONS * HTTP/1.1\r\nHost: x\r\n";
    const std::string closeGet = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    return {
        {"keepAlive11", get, ok11, Next::read},
        {"pipelinedInOrder",
         get + "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" +
             "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n" +
             "DELETE /health HTTP/1.1\r\nHost: x\r\n\r\n" + get,
         ok11 + notFound + headOk11 + notAllowed11 + ok11, Next::read},
        {"manyPipelined", times(get, 700), times(ok11, 700), Next::read},
        {"close11", closeGet, ok11Close, Next::close},
        // An orchestrator's probe as its client writes it.
        {"kubeletProbe",
         "GET /health HTTP/1.1\r\nHost: 10.1.2.3:8080\r\nUser-Agent: kube-probe/1.30\r\n"
         "Accept: */*\r\nConnection: close\r\n\r\n",
         ok11Close, Next::close},
        {"close11ThenMore", closeGet + get, ok11Close, Next::linger},
        {"http10Closes", get10, ok10, Next::close},
        {"http10ThenMore", get10 + get, ok10, Next::linger},
        {"http10KeepAlive", get10Keep + get10Keep + get10, ok10Keep + ok10Keep + ok10, Next::close},
        {"shutdown11", get + get, ok11Close, Next::linger, true},
        {"shutdown10KeepAlive", get10Keep, ok10, Next::close, true},

        {"badRequestLine", "GET /health\r\nHost: x\r\n\r\n", raw(HeadError::malformed),
         Next::linger},
        {"bareLineFeeds", "GET /health HTTP/1.1\nHost: x\n\n", raw(HeadError::malformed),
         Next::linger},
        {"obsFold", "GET /health HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n",
         raw(HeadError::malformed), Next::linger},
        {"missingHost", get + "GET /health HTTP/1.1\r\n\r\n" + get,
         ok11 + raw(HeadError::missingHost), Next::linger},
        {"malformedHost", "GET /health HTTP/1.1\r\nHost: a/b\r\n\r\n",
         raw(HeadError::malformedHost), Next::linger},
        {"invalidHeaderName", "GET /health HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n",
         raw(HeadError::invalidHeaderName), Next::linger},
        {"invalidHeaderValue",
         "GET /health HTTP/1.1\r\nHost: x\r\nX: a\x01"
         "b\r\n\r\n",
         raw(HeadError::invalidHeaderValue), Next::linger},
        {"version2", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", raw(HeadError::unsupportedVersion),
         Next::linger},
        {"version0", "GET /health HTTP/0.9\r\n\r\n", raw(HeadError::unsupportedVersion),
         Next::linger},

        // A faulty line is answered once it is complete, with no blank line sent.
        {"badRequestLineAlone", "GARBAGE\r\n", raw(HeadError::malformed), Next::linger},
        {"badRequestLineThenMore", get + "GARBAGE\r\nHost: x\r\n", ok11 + raw(HeadError::malformed),
         Next::linger},
        {"badFieldNameAlone", "GET /health HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n",
         raw(HeadError::invalidHeaderName), Next::linger},
        {"badFieldValueAlone",
         "GET /health HTTP/1.1\r\nHost: x\r\nX: a\x01"
         "b\r\n",
         raw(HeadError::invalidHeaderValue), Next::linger},
        {"bareCrInRequestLine", "GET /health HTTP/1.1\rH", raw(HeadError::malformed), Next::linger},
        {"bareCrStartsLine", "GET /health HTTP/1.1\r\n\rH", raw(HeadError::invalidHeaderName),
         Next::linger},
        {"bareCrInValue", "GET /health HTTP/1.1\r\nHost: x\rH", raw(HeadError::invalidHeaderValue),
         Next::linger},
        {"bareLfAlone", "GET /health HTTP/1.1\n", raw(HeadError::malformed), Next::linger},
        {"obsFoldAlone", "GET /health HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n",
         raw(HeadError::malformed), Next::linger},
        {"version2Alone", "GET /health HTTP/2.0\r\n", raw(HeadError::unsupportedVersion),
         Next::linger},
        {"duplicateLengthAlone",
         "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n",
         raw(HeadError::malformed), Next::linger},
        {"prefaceFieldAlone", "PRI * HTTP/2.0\r\nX: y\r\n", raw(HeadError::unsupportedVersion),
         Next::linger},
        // Nothing is due before a line is complete, nor for a fault of the whole head.
        {"lineNotComplete", "GARBAGE\r", "", Next::read},
        {"prefaceAlone", "PRI * HTTP/2.0\r\n", "", Next::read},
        {"missingHostWaits", "GET /health HTTP/1.1\r\nX: y\r\n", "", Next::read},
        {"unsupportedCodingWaits",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "", Next::read},
        {"unsupportedCoding", post("1.1", "Host: x\r\nTransfer-Encoding: gzip\r\n"),
         raw(HeadError::unsupportedTransferEncoding), Next::linger},
        {"duplicateLength",
         post("1.1", "Host: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n") + "a",
         raw(HeadError::malformed), Next::linger},
        {"lengthAndChunked", post("1.1", te + "Content-Length: 1\r\n") + "a",
         raw(HeadError::malformed), Next::linger},

        {"expectUnknown", "GET /health HTTP/1.1\r\nHost: x\r\nExpect: x\r\n\r\n", expect417,
         Next::close},
        {"expectUnknownThenMore", "GET /health HTTP/1.1\r\nHost: x\r\nExpect: x\r\n\r\n" + get,
         expect417, Next::linger},
        {"expectUnknownWithBody",
         post("1.1", "Host: x\r\nExpect: x\r\nContent-Length: 5\r\n") + "hello", expect417,
         Next::linger},
        {"expectContinueWithBody",
         "GET /health HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n"
         "hello" +
             get,
         ok11Close, Next::linger},
        {"expectContinueNoBody",
         "GET /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n" + get, ok11 + ok11,
         Next::read},
        {"expectContinue10",
         post("1.0", "Connection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n") +
             "hello" + get10Keep,
         notAllowed("HTTP/1.0", "Connection: keep-alive\r\n") + ok10Keep, Next::read},

        {"optionsStar", optionsHead + "\r\n" + get, options + ok11, Next::read},
        {"optionsBody4096",
         optionsHead + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'o') + get,
         options + ok11, Next::read},
        {"optionsBody4097",
         optionsHead + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'o') + get, optionsClose,
         Next::linger},
        {"optionsChunked4096", optionsHead + chunked + "\r\n" + oneChunk(4096) + get,
         options + ok11, Next::read},
        {"optionsChunked4097", optionsHead + chunked + "\r\n" + oneChunk(4097) + get, optionsClose,
         Next::linger},
        // The allowance counts data, not the framing of the chunks.
        {"optionsOneByteChunks",
         optionsHead + chunked + "\r\n" + times("1\r\nx\r\n", 1000) + "0\r\n\r\n" + get,
         options + ok11, Next::read},
        {"optionsOneByteChunks4097",
         optionsHead + chunked + "\r\n" + times("1\r\nx\r\n", 4097) + "0\r\n\r\n" + get,
         optionsClose, Next::linger},
        // A longer body is answered with a close that is named in every version.
        {"optionsBody4096Http10",
         "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4096\r\n\r\n" +
             std::string(4096, 'o') + get10,
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n" + ok10,
         Next::close},
        {"optionsBody4097Http10",
         "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4097\r\n\r\n" +
             std::string(4097, 'o') + get10,
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         Next::linger},

        {"lengthBodySkipped", post("1.1", "Host: x\r\nContent-Length: 5\r\n") + "hello" + get,
         notAllowed11 + ok11, Next::read},
        {"chunkedBodySkipped",
         post("1.1", te) + "3;a=\"v\"\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: x\r\n\r\n" + get,
         notAllowed11 + ok11, Next::read},
        {"lengthBody256KiB",
         post("1.1", "Host: x\r\nContent-Length: 262144\r\n") + std::string(262144, 'b') + get,
         notAllowed11 + ok11, Next::read},
        {"lengthBodyOver256KiB",
         post("1.1", "Host: x\r\nContent-Length: 262145\r\n") + "bbbb" + get, notAllowedClose,
         Next::linger},
        {"chunkedBody256KiB", post("1.1", te) + oneChunk(262144) + get, notAllowed11 + ok11,
         Next::read},
        {"chunkedBodyOver256KiB", post("1.1", te) + oneChunk(262145) + get, notAllowedClose,
         Next::linger},
        // Framing has a bound of its own: 64 KiB, here 11 bytes besides the extension.
        {"chunkFramingAtBound",
         post("1.1", te) + "1;" + std::string(65536 - 11, 'e') + "\r\nx\r\n0\r\n\r\n" + get,
         notAllowed11 + ok11, Next::read},
        {"chunkFramingOverBound",
         post("1.1", te) + "1;" + std::string(65536 - 10, 'e') + "\r\nx\r\n0\r\n\r\n" + get,
         notAllowedClose, Next::linger},
        {"chunkedBadSize", post("1.1", te) + "zz\r\n" + get, raw(HeadError::malformed),
         Next::linger},
        {"chunkedNoCrlfAfterData", post("1.1", te) + "5\r\nhelloXX0\r\n\r\n" + get,
         raw(HeadError::malformed), Next::linger},

        {"headAtLimit", headOf(http::maxHeadBytes) + get, ok11 + ok11, Next::read},
        {"headOverLimit", headOf(http::maxHeadBytes + 1) + get, std::string(http::rawTooLarge()),
         Next::linger},
        {"crlfsThenHeadAtLimit", times("\r\n", 1000) + headOf(http::maxHeadBytes - 2000) + get,
         ok11 + ok11, Next::read},
        {"crlfsThenHeadOverLimit", times("\r\n", 1000) + headOf(http::maxHeadBytes - 1999),
         std::string(http::rawTooLarge()), Next::linger},
        {"manyFieldLines",
         "GET /health HTTP/1.1\r\nHost: x\r\n" + times("X: y\r\n", 100000) + "\r\n" + get,
         ok11 + ok11, Next::read},
        {"leadingCrlfs", "\r\n\r\n" + get + "\r\n" + get, ok11 + ok11, Next::read},
        {"http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", star400, Next::linger},
        {"http2PrefaceWithField", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n",
         raw(HeadError::unsupportedVersion), Next::linger},
        {"asteriskGet", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", star400, Next::close},
        {"http10TransferEncoding",
         post("1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n"),
         notAllowed("HTTP/1.0", ""), Next::close},
        {"http10TransferEncodingThenMore",
         post("1.0", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
         notAllowed("HTTP/1.0", ""), Next::linger},
    };
}

// The bytes of in, one at a time.
std::vector<std::string_view> eachByte(std::string_view in) {
    // The views point into in, whose bytes must outlive the list; an empty input gives no parts at
    // all.
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < in.size(); ++i) {
        bytes.push_back(in.substr(i, 1));
    }
    return bytes;
}

TEST(Conn, AnswersWholeAndSplitAlike) {
    // The loop keeps the returned table alive, so tc and the views cut from it stay valid in the
    // body.
    for (const Case& tc : cases()) {
        SCOPED_TRACE(tc.name);
        // The whole input is checked first, as the plainest form of a failure.
        Outcome whole = serve({tc.in}, tc.stopping);
        EXPECT_EQ(whole.replies, tc.want);
        EXPECT_STREQ(nextName(whole.next), nextName(tc.next));
        // Byte by byte, also through heads of a mebibyte: a connection that
        // judged its head again on every read would not finish.
        Outcome bytes = serve(eachByte(tc.in), tc.stopping);
        EXPECT_EQ(bytes.replies, tc.want) << "byte by byte";
        EXPECT_STREQ(nextName(bytes.next), nextName(tc.next)) << "byte by byte";
        for (size_t k : splitPoints(tc.in.size())) {
            // A view, so that cutting a large input copies none of it.
            std::string_view in = tc.in;
            Outcome split = serve({in.substr(0, k), in.substr(k)}, tc.stopping);
            // A plain comparison, because an expectation on the strings could print megabytes for
            // cases such as manyFieldLines; the message shows at most 2000 bytes.
            if (split.replies != tc.want || split.next != tc.next) {
                ADD_FAILURE() << "split at " << k << ": next " << nextName(split.next)
                              << ", replies\n"
                              << split.replies.substr(0, 2000);
                // One bad split is enough for a case; the rest would mostly repeat it, and the
                // next case still runs.
                break;
            }
        }
    }
}

// Follows one connection through successive reads and compares its accessors after each, so every
// step depends on the ones before it.
TEST(Conn, ReportsStateAcrossKeepAlive) {
    struct Step {
        std::string in;
        std::string want;  // replies to this step's bytes
        Next next;
        // fresh holds until the first head is complete, and awaitingHead while the connection is
        // between requests or inside an unfinished head.
        bool fresh, awaitingHead;
        // Bytes kept of a head that is not complete: "GET /he" counts 7.
        size_t buffered;
        // Counts a head as soon as it is complete, even if its body and reply are still to come.
        uint32_t headsDone;
    };

    // The POST declares 10 bytes of body. Its head arrives with "abc", so headsDone rises to 3
    // with no reply; "defghij" brings the other seven, the reply goes out, and the "HEAD" behind
    // them stays as 4 buffered bytes. After the request that closes, one more complete request
    // gets no reply, is not buffered and is not counted.
    const Step steps[] = {
        {"", "", Next::read, true, true, 0, 0},
        {"GE", "", Next::read, true, true, 2, 0},
        {"T /health HTTP/1.1\r\nHost: x\r\n\r\nGET /he", ok11, Next::read, false, true, 7, 1},
        {"alth HTTP/1.1\r\nHost: x\r\n\r\n", ok11, Next::read, false, true, 0, 2},
        // No reply before the body has been read.
        {post("1.1", "Host: x\r\nContent-Length: 10\r\n") + "abc", "", Next::read, false, false, 0,
         3},
        {"defghij"
         "HEAD",
         notAllowed11, Next::read, false, true, 4, 3},
        {" /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + okFields + "Connection: close\r\n\r\n", Next::close, false, false,
         0, 4},
        {get, "", Next::close, false, false, 0, 4},
    };
    auto srv = std::make_unique<Server>();
    Conn c;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        // The first step feeds nothing and looks at a connection as it was constructed.
        Next n = i == 0 ? Next::read : c.onBytes(s.in, srv->env);
        EXPECT_EQ(maskDates(srv->env.out), s.want);
        // Emptied so that the next step sees only its own replies.
        srv->env.out.clear();
        EXPECT_STREQ(nextName(n), nextName(s.next));
        EXPECT_EQ(c.fresh(), s.fresh);
        EXPECT_EQ(c.awaitingHead(), s.awaitingHead);
        EXPECT_EQ(c.buffered(), s.buffered);
        EXPECT_EQ(c.headsDone(), s.headsDone);
    }
}

// A large head leaves a large buffer behind; what the connection keeps of
// the next request must not hold it, and releasing gives it all back.
TEST(Conn, GivesBackBufferSpaceItNoLongerNeeds) {
    auto srv = std::make_unique<Server>();
    Conn c;
    // The X-Pad value has no line end yet, so the head stays open and its bytes have to be kept.
    std::string big = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(512 * 1024, 'a');
    EXPECT_EQ(c.onBytes(big, srv->env), Next::read);
    EXPECT_GE(c.heldBytes(), big.size());
    c.trimBuffers();
    EXPECT_GE(c.heldBytes(), big.size()) << "a head in progress keeps its bytes";
    // Ends the large head and brings the first seven bytes of another request in the same read, so
    // the big buffer is left with a small rest.
    EXPECT_EQ(c.onBytes("\r\n\r\nGET /he", srv->env), Next::read);
    EXPECT_EQ(maskDates(srv->env.out), ok11);
    srv->env.out.clear();
    c.trimBuffers();
    EXPECT_EQ(c.buffered(), 7u);
    // The allowance is the spare space a connection may keep plus a little for the rest itself,
    // far below the 512 KiB held before.
    EXPECT_LT(c.heldBytes(), Conn::maxSpareBytes + 64);
    // The trimmed rest has to join up with these bytes into one valid request; a trim that lost or
    // moved any of them would show here as an error reply.
    EXPECT_EQ(c.onBytes("alth HTTP/1.1\r\nHost: x\r\n\r\n", srv->env), Next::read);
    EXPECT_EQ(maskDates(srv->env.out), ok11);
    c.releaseBuffers();
    EXPECT_LT(c.heldBytes(), 64u);
}

// While a body is discarded the connection keeps what the reply needs, not
// the request: a head of most of a MiB, in its fields or in its target,
// leaves a few hundred bytes behind, and the reply, which depends on method,
// target and version, comes out as it should. Whether it closes the
// connection is decided as it is written, once the body is in.
TEST(Conn, KeepsOnlyWhatTheReplyNeedsWhileABodyIsDiscarded) {
    const std::string pad = "X-Pad: " + std::string(512 * 1024, 'a') + "\r\n";
    const std::string longPath = "/" + std::string(1000 * 1000, 'a');

    struct Case {
        std::string_view name;
        std::string line, fields;
        bool stopBeforeBody;
        std::string want;  // a part of the reply
        // What the connection holds meanwhile: a reply made from a long
        // target holds the target once, and is counted.
        size_t heldFrom = 0, heldBelow = 512;
    } cases[] = {
        {"health", "GET /health?x=1 HTTP/1.1", pad, false, ok11},
        {"redirect", "GET //health?x=1 HTTP/1.1", pad, false, "Location: /health?x=1\r\n"},
        {"version", "HEAD /health HTTP/1.0", pad, false, "HTTP/1.0 200 OK\r\n"},
        {"longTarget", "POST " + longPath + " HTTP/1.1", "", false, notFound},
        {"longRedirect", "GET /." + longPath + " HTTP/1.1", "", false,
         "Location: " + longPath + "\r\n", longPath.size(), longPath.size() + 512},
        {"shutdownBeforeTheBodyEnds", "GET /health HTTP/1.1", "", true, ok11Close},
    };

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto srv = std::make_unique<Server>();
        Conn c;
        std::string head = tc.line + "\r\nHost: x\r\nContent-Length: 5\r\n" + tc.fields + "\r\n";
        ASSERT_LE(head.size(), http::maxHeadBytes);
        c.onBytes(head, srv->env);
        EXPECT_EQ(srv->env.out, "");
        EXPECT_GE(c.heldBytes(), tc.heldFrom);
        EXPECT_LT(c.heldBytes(), tc.heldBelow);
        srv->stopping = tc.stopBeforeBody;
        for (Next n = c.onBytes("abcde", srv->env); n == Next::more;) {
            n = c.resume(srv->env);
        }
        EXPECT_NE(maskDates(srv->env.out).find(tc.want), std::string::npos)
            << srv->env.out.substr(0, 500);
    }
}

// A request answered with an error reply ends the connection: what it had
// read is of no more use, so the connection holds nothing once the reply is
// made, while the reply may wait for a client that does not read.
TEST(Conn, HoldsNothingOnceAnErrorReplyIsMade) {
    const std::string pad = "X-Pad: " + std::string(256 * 1024, 'a') + "\r\n";

    struct Case {
        std::string_view name;
        std::string head, last;  // the head, all but its last bytes, then those
        std::string reply;
    } cases[] = {
        {"malformedField", "GET /health HTTP/1.1\r\nHost: x\r\n" + pad, "Bad Field\r\n\r\n",
         raw(HeadError::malformed)},
        {"tooLarge", "GET /health HTTP/1.1\r\nHost: x\r\n" + pad + pad + pad + pad,
         std::string(8192, 'a'), std::string(http::rawTooLarge())},
        {"malformedChunk",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + pad + "\r\n",
         "zz\r\n", raw(HeadError::malformed)},
    };

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto srv = std::make_unique<Server>();
        Conn c;
        c.reserveInput(http::maxHeadBytes);
        EXPECT_EQ(c.onBytes(tc.head, srv->env), Next::read);
        EXPECT_EQ(c.onBytes(tc.last, srv->env), Next::linger);
        EXPECT_EQ(srv->env.out, tc.reply);
        EXPECT_EQ(c.heldBytes(), 0u);
    }
}

// The handler in front of a writer that makes every made text whole when
// it is given, as a writer does that sends nothing as the socket drains.
class WholeWriter final : public http::ResponseWriter {
public:
    explicit WholeWriter(http::ResponseWriter& w) : w_(w) {}

    http::Header& header() override { return w_.header(); }

    void writeHeader(int status) override { w_.writeHeader(status); }

    size_t write(std::string_view body) override { return w_.write(body); }

private:
    http::ResponseWriter& w_;
};

// A 301 whose Location and link are made piece by piece as the socket
// drains is the 301 made whole, byte for byte: long and short, around the
// writer's buffer, for every method and version, pipelined, after a body,
// fed whole or split, taken out in the smallest pieces.
TEST(Conn, RepliesMadeAsTheyGoAreThoseMadeWhole) {
    const http::Handler made = newHandler();
    const http::Handler whole = [&made](http::ResponseWriter& w, const http::Request& req) {
        WholeWriter ww(w);
        made(ww, req);
    };
    const std::string quotes(1040000, '"');
    const std::string odd = "/a/../" + times("\"<>&'%41^`{}\x80", 20000);
    const std::string query = times("&'\"<>%", 20000);
    auto request = [](std::string_view method, std::string_view target,
                      std::string_view rest = "") {
        return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
               std::string(rest) + "\r\n";
    };
    std::vector<std::pair<std::string, std::string>> cases = {
        {"longQuery", request("GET", "//?" + quotes)},
        {"head", request("HEAD", "//?" + quotes)},
        {"post", request("POST", "//?" + quotes)},
        {"http10", "GET //?" + quotes + " HTTP/1.0\r\n\r\n"},
        {"closeThenMore", request("GET", "//?" + quotes, "Connection: close\r\n") + get10},
        {"pipelined", request("GET", "//?" + quotes) + get + request("GET", "//?" + quotes) + get},
        {"escapedPathAndQuery", request("GET", odd + "?" + query)},
        {"headEscaped", request("HEAD", odd)},
        {"afterABody", request("GET", "//x?" + quotes, "Content-Length: 5\r\n") + "abcde" + get},
        {"shutdownBeforeTheBodyEnds",
         request("GET", "//x?" + quotes, "Content-Length: 5\r\n") + "abcde"},
    };
    // Around the writer's buffer of 2048 bytes: the link made at once or as
    // the socket drains, with a length or chunked.
    for (size_t n = 2010; n < 2030; ++n) {
        cases.push_back({"link" + std::to_string(n), request("GET", "//?" + std::string(n, 'a'))});
        cases.push_back(
            {"location" + std::to_string(n), request("HEAD", "//" + std::string(n, 'a'))});
    }
    for (const auto& [name, in] : cases) {
        SCOPED_TRACE(name);
        bool stopping = name == "shutdownBeforeTheBodyEnds";
        Outcome want = serve({in}, stopping, &whole);
        ASSERT_NE(want.replies.find("301 Moved Permanently"), std::string::npos);
        for (size_t k : {size_t{0}, in.size() / 3, in.size() - 1}) {
            std::string_view v = in;
            Outcome got = serve({v.substr(0, k), v.substr(k)}, stopping, &made, 1);
            EXPECT_EQ(got.replies.size(), want.replies.size()) << "split at " << k;
            EXPECT_TRUE(got.replies == want.replies) << "split at " << k;
            EXPECT_STREQ(nextName(got.next), nextName(want.next)) << "split at " << k;
        }
    }
}

// Counts allocations over 1000 requests on one connection, after a few that let its buffers grow.
TEST(Conn, KeepAliveHealthNeedsNoAllocation) {
    auto srv = std::make_unique<Server>();
    Conn c;
    // Warm up: the writer's fields and the output reach their sizes.
    for (int i = 0; i < 3; ++i) {
        c.onBytes(get, srv->env);
        // Clearing a string keeps its capacity, so the next reply is written into space that is
        // already there.
        srv->env.out.clear();
    }
    // Failures are counted and reported after the loop, since an expectation inside it might
    // allocate and spoil the measurement.
    size_t wrong = 0;
    size_t before = allocationCount();
    for (int i = 0; i < 1000; ++i) {
        Next n = c.onBytes(get, srv->env);
        // A view, and a check of only the start and end of the reply: masking the date as
        // elsewhere would build strings and so allocate.
        std::string_view out = srv->env.out;
        if (n != Next::read || !out.starts_with("HTTP/1.1 200 OK\r\n") ||
            !out.ends_with("Content-Length: 2\r\n\r\nok")) {
            ++wrong;
        }
        srv->env.out.clear();
    }
    // Taken before the expectations below, so that nothing they allocate is counted.
    size_t used = allocationCount() - before;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(used, 0u);
}

}  // namespace
