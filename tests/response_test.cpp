/*
 * Checks the exact bytes http::Response writes, and whether it then asks for the connection to be
 * closed. Each Case holds a script of Steps, the calls a handler would make. The main test resets
 * one shared writer for a kind of request, plays the script on it, finishes the reply and compares
 * the output with its date masked. The last tests check the date itself: one against the C
 * library's formatting, the other against a fixed pattern.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using http::ReplyContext;
using http::Response;

// One call a handler makes on its writer; shutdown stands for the signal
// arriving while the handler runs.
enum class Op { set, add, writeHeader, write, shutdown };

// Which fields count depends on op: set and add use name and value, write uses value alone, and
// writeHeader uses status alone.
struct Step {
    Op op;
    std::string name;
    std::string value;  // the field value, or the bytes to write
    int status = 0;
};

Step set(std::string name, std::string value) {
    return {Op::set, std::move(name), std::move(value)};
}

// Unlike set, this keeps the values already there: in headersSorted, X-B set twice ends as "2",
// while Vary added twice gives two lines, b before a.
Step add(std::string name, std::string value) {
    return {Op::add, std::move(name), std::move(value)};
}

Step status(int code) {
    return {Op::writeHeader, "", "", code};
}

Step write(std::string body) {
    return {Op::write, "", std::move(body)};
}

// No call on the writer: it flips the stop flag the writer was given, so its place in a script
// decides how much of the reply has already gone out.
const Step signalArrives{Op::shutdown, "", ""};

enum class Kind { get11, get10, get10KeepAlive, head11, get11Shutdown, get10KeepAliveShutdown };

ReplyContext contextFor(Kind k, const std::atomic<bool>* stopping, http::DateCache* date) {
    ReplyContext rc;
    rc.head = k == Kind::head11;
    rc.http11 = k == Kind::get11 || k == Kind::head11 || k == Kind::get11Shutdown;
    // This is what the client asks for, not what it gets: over2048Get10KeepAlive asks to keep the
    // connection and still has it closed.
    rc.keepAlive = k != Kind::get10;
    // Passed as a pointer so that the writer can see the flag change while a script runs; the flag
    // must outlive the reply.
    rc.shuttingDown = stopping;
    rc.date = date;
    return rc;
}

// The other kinds begin with the flag down, and only signalArrives can raise it for them.
bool startsShutDown(Kind k) {
    return k == Kind::get11Shutdown || k == Kind::get10KeepAliveShutdown;
}

// Replaces the value of the first Date field with "D".
std::string maskDate(std::string s) {
    // The searched text is 8 bytes long and an IMF-fixdate is 29, hence the offsets below. The
    // leading line break keeps a match from starting inside another field's name. Only the first
    // date is masked, so a second Date field would make the comparison fail.
    size_t at = s.find("\r\nDate: ");
    if (at != std::string::npos && s.size() >= at + 8 + 29) {
        s.replace(at + 8, 29, "D");
    }
    return s;
}

struct Case {
    std::string name;
    Kind kind;
    std::vector<Step> script;
    std::string want;  // every byte appended to out, Date masked
    // What closeAfter() must return once the reply is finished.
    bool closeAfter;
};

// The writer's buffer takes 2048 bytes, so this body just fits and the next one is a single byte
// too long.
const std::string a2048(2048, 'a');
const std::string b2049(2049, 'b');
const std::string c3000(3000, 'c');
const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";

// The wanted texts fix the order of the fields as well: the handler's own by name, with repeats in
// the order they were added, then Date, then the length or coding the writer adds. Connection
// comes last, even when the handler set it.
std::vector<Case> cases() {
    const std::vector<Step> health = {set("Content-Type", "text/plain; charset=utf-8"),
                                      write("ok")};
    // Leaves out the version and the blank line that ends the head, so that rows can put HTTP/1.0
    // or HTTP/1.1 before it and a Connection field after it.
    const std::string okHead = "200 OK\r\n" + plain + "Date: D\r\nContent-Length: 2\r\n";
    // A chunk's size is written in hex: 801 is 8 * 256 + 1 = 2049. The chunk of size 0 ends the
    // body.
    const std::string chunked2049 =
        "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n"
        "801\r\n" +
        b2049 + "\r\n0\r\n\r\n";
    // A body of up to 2048 bytes gets a Content-Length. For a longer one the head goes out before
    // the length is known: HTTP/1.1 then uses chunks, while HTTP/1.0 has only the end of the
    // connection to mark the end of the body, so it closes even if keep-alive was asked for. A
    // Content-Length set by the handler avoids both. On shutdown HTTP/1.1 needs "Connection:
    // close", but HTTP/1.0 just drops its keep-alive, since closing is its default.
    return {
        {"healthGet11", Kind::get11, health, "HTTP/1.1 " + okHead + "\r\nok", false},
        // The fields of the row before but a byte, then those fields again:
        // a head kept from before serves neither but the one it was made for.
        {"otherValueOfTheSameLength",
         Kind::get11,
         {set("Content-Type", "text/plain; charset=utf-9"), write("ok")},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-9\r\nDate: D\r\n"
         "Content-Length: 2\r\n\r\nok",
         false},
        {"healthGet11Again", Kind::get11, health, "HTTP/1.1 " + okHead + "\r\nok", false},
        {"healthGet10", Kind::get10, health, "HTTP/1.0 " + okHead + "\r\nok", true},
        {"healthGet10KeepAlive", Kind::get10KeepAlive, health,
         "HTTP/1.0 " + okHead + "Connection: keep-alive\r\n\r\nok", false},
        {"healthHead", Kind::head11, health, "HTTP/1.1 " + okHead + "\r\n", false},
        {"healthShutdown11", Kind::get11Shutdown, health,
         "HTTP/1.1 " + okHead + "Connection: close\r\n\r\nok", true},
        {"healthShutdown10KeepAlive", Kind::get10KeepAliveShutdown, health,
         "HTTP/1.0 " + okHead + "\r\nok", true},
        {"signalWhileHandlerRuns",
         Kind::get11,
         {write("ok"), signalArrives},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
         true},
        {"signalAfterHeadWent", Kind::get11, {write(b2049), signalArrives}, chunked2049, false},

        {"nothingWrittenGet",
         Kind::get11,
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         false},
        {"nothingWrittenGet10",
         Kind::get10,
         {},
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         true},
        {"nothingWrittenHead", Kind::head11, {}, "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n", false},
        {"statusOnlyGet",
         Kind::get11,
         {set("Location", "/health"), status(301)},
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /health\r\nDate: D\r\nContent-Length: "
         "0\r\n\r\n",
         false},
        {"statusOnlyHead",
         Kind::head11,
         {set("Location", "/health"), status(301)},
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /health\r\nDate: D\r\n\r\n",
         false},

        {"exactly2048",
         Kind::get11,
         {write(a2048)},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\n\r\n" + a2048,
         false},
        {"exactly2048InPieces",
         Kind::get11,
         {write(a2048.substr(0, 1000)), write(""), write(a2048.substr(1000))},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\n\r\n" + a2048,
         false},
        {"exactly2048Get10",
         Kind::get10,
         {write(a2048)},
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2048\r\n\r\n" + a2048,
         true},
        {"exactly2048Head",
         Kind::head11,
         {write(a2048)},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\n\r\n",
         false},
        {"over2048Chunked", Kind::get11, {write(b2049)}, chunked2049, false},
        {"over2048AfterFullBuffer",
         Kind::get11,
         {write(a2048), write("z")},
         "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + a2048 +
             "\r\n1\r\nz\r\n0\r\n\r\n",
         false},
        {"over2048Get10",
         Kind::get10,
         {write(b2049)},
         "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n" + b2049,
         true},
        {"over2048Get10KeepAlive",
         Kind::get10KeepAlive,
         {write(b2049)},
         "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n" + b2049,
         true},
        {"over2048Head", Kind::head11, {write(b2049)}, "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n", false},

        {"lengthFromHandler",
         Kind::get11,
         {set("Content-Length", "3000"), write(c3000)},
         "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nDate: D\r\n\r\n" + c3000,
         false},
        {"lengthFromHandlerGet10KeepAlive",
         Kind::get10KeepAlive,
         {set("Content-Length", "3000"), write(c3000)},
         "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\nDate: D\r\nConnection: keep-alive\r\n\r\n" +
             c3000,
         false},
        {"lengthFromHandlerHead",
         Kind::head11,
         {set("Content-Length", "3000")},
         "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nDate: D\r\n\r\n",
         false},
        {"lengthFromHandlerSmall",
         Kind::get11,
         {set("Content-Length", "2"), write("ok")},
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: D\r\n\r\nok",
         false},

        {"noBodyFor204",
         Kind::get11,
         {status(204), write("x")},
         "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n",
         false},
        {"noBodyFor304",
         Kind::get10KeepAlive,
         {status(304), write(b2049)},
         "HTTP/1.0 304 Not Modified\r\nDate: D\r\nConnection: keep-alive\r\n\r\n",
         false},
        {"implicit200",
         Kind::get11,
         {write("x"), status(500), set("X-Late", "1")},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n\r\nx",
         false},
        {"firstStatusWins",
         Kind::get11,
         {status(404), status(500), set("X-Late", "1")},
         "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         false},
        {"headersSorted",
         Kind::get11,
         {set("X-B", "1"), set("Allow", "GET"), add("Vary", "b"), set("X-B", "2"), add("Vary", "a"),
          set("Content-Type", "text/plain")},
         "HTTP/1.1 200 OK\r\nAllow: GET\r\nContent-Type: text/plain\r\nVary: b\r\nVary: a\r\n"
         "X-B: 2\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         false},
        {"handlerCloses11",
         Kind::get11,
         {set("Connection", "close"), write("ok")},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
         true},
        {"handlerCloses10KeepAlive",
         Kind::get10KeepAlive,
         {set("Connection", "close"), write("ok")},
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
         true},
        {"valueCannotInject",
         Kind::get11,
         {set("X-Note", "a\r\nSet-Cookie: x=1"), set("X-Other", "b\nc\rd")},
         "HTTP/1.1 200 OK\r\nX-Note: a  Set-Cookie: x=1\r\nX-Other: b c d\r\nDate: D\r\n"
         "Content-Length: 0\r\n\r\n",
         false},
        {"nameMustBeToken",
         Kind::get11,
         {set("X-Ok", "1"), set("X-Inject: y\r\nSet-Cookie", "x=1"), add("Bad Name", "2"),
          set("", "3"), add("X:", "4"), set("Caf\xc3\xa9", "5"), add("X-Ok", "6"),
          set("X\x7f", "7"), add("Abcd@", "8")},
         "HTTP/1.1 200 OK\r\nX-Ok: 1\r\nX-Ok: 6\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         false},
    };
}

TEST(Response, WritesScriptsPerRequestKind) {
    // One writer serves every row, as one loop's writer serves every request.
    auto w = std::make_unique<Response>();
    http::DateCache date;
    for (const Case& tc : cases()) {
        SCOPED_TRACE(tc.name);
        // Made anew for each row and declared before the reset that passes its address, so it
        // lives until the row's last check.
        std::atomic<bool> stopping{startsShutDown(tc.kind)};
        // Bytes already in the buffer must survive, since the writer appends its reply after them.
        std::string out = "earlier;";
        w->reset(&out, contextFor(tc.kind, &stopping, &date));
        for (const Step& s : tc.script) {
            switch (s.op) {
            case Op::set:
                // A name that is no token is dropped along with its value, and each CR or LF in a
                // value becomes a space, so neither can start a line of its own: "b\nc\rd" goes
                // out as "b c d".
                w->header().set(s.name, s.value);
                break;
            case Op::add:
                w->header().add(s.name, s.value);
                break;
            case Op::writeHeader:
                // The first status stands, whether given here or implied by a write. In
                // implicit200 the write settles on 200, so the later 500 and the field set after
                // it have no effect.
                w->writeHeader(s.status);
                break;
            case Op::write:
                w->write(s.value);
                break;
            case Op::shutdown:
                // After write("ok") the head is still held back, so it can announce the close.
                // After 2049 bytes the head has gone without a Connection field, so that reply
                // ends as a normal keep-alive one.
                stopping = true;
                break;
            }
        }
        // Sends what is still held: the head and body of a short reply, or the closing chunk of a
        // chunked one. Without it a short reply would be missing from out.
        w->finish();
        EXPECT_EQ(maskDate(out), "earlier;" + tc.want);
        // Asked only after finish, because a signal can change the answer while the script runs.
        EXPECT_EQ(w->closeAfter(), tc.closeAfter);
    }
}

TEST(Response, WriteReportsBytesTaken) {
    auto w = std::make_unique<Response>();
    std::string out;
    w->reset(&out, ReplyContext{});
    // The whole body counts as taken even though it is longer than the buffer.
    EXPECT_EQ(w->write(b2049), b2049.size());
    w->reset(&out, ReplyContext{});
    // A 204 reply has no body, so the write after it must report that nothing was taken. The reset
    // before it must also have cleared the status and body of the first reply.
    w->writeHeader(204);
    EXPECT_EQ(w->write("x"), 0u);
}

// Formats t as an IMF-fixdate with the C library, for comparison.
std::string imfDate(time_t t) {
    struct tm tm {};

    // HTTP dates are in GMT, so the time is broken down as UTC whatever the local time zone is.
    gmtime_r(&t, &tm);
    char buf[64];
    // The count leaves out the terminating zero. Day and month names follow the locale, and a C
    // program starts in the "C" locale, which has the English ones HTTP uses.
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

TEST(DateCache, FormatsTheCurrentSecond) {
    http::DateCache date;
    // Read on both sides of the call, as the second may change between them.
    time_t before = time(nullptr);
    std::string got(date.now());
    time_t after = time(nullptr);
    ASSERT_EQ(got.size(), 29u) << got;
    // The cache reads a coarse clock, which may trail time() by a tick.
    bool matched = false;
    // Starts a second early for the clock's lag: if before and after are both 100, the dates of 99
    // and 100 are accepted.
    for (time_t t = before - 1; t <= after; ++t) {
        matched = matched || got == imfDate(t);
    }
    EXPECT_TRUE(matched) << got << " vs " << imfDate(before);
}

TEST(DateCache, FormatsFixedWidthFields) {
    // Every field is zero-padded, so the shape never changes with the date.
    http::DateCache date;
    std::string got(date.now());
    // Has to stop the test on a mismatch, since the loop below indexes got by the length of shape,
    // also 29.
    ASSERT_EQ(got.size(), 29u);
    // A stands for a capital, a for a small letter and 0 for a digit; all else must match exactly.
    // The letters of GMT are none of these three, so they are compared as they are.
    const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    for (size_t i = 0; i < shape.size(); ++i) {
        SCOPED_TRACE(i);
        // The cctype functions are undefined for negative values, which a plain char can hold.
        unsigned char c = static_cast<unsigned char>(got[i]);
        switch (shape[i]) {
        case 'A':
            EXPECT_TRUE(std::isupper(c)) << got;
            break;
        case 'a':
            EXPECT_TRUE(std::islower(c)) << got;
            break;
        case '0':
            EXPECT_TRUE(std::isdigit(c)) << got;
            break;
        default:
            EXPECT_EQ(got[i], shape[i]) << got;
        }
    }
}

}  // namespace
