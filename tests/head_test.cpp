#include "http/head.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "http/body.h"
#include "tests/vectors_json.h"

namespace http {

// Lets gtest and the failure messages below print a result by name. It sits in namespace http so
// that argument-dependent lookup finds it. The value of err is used directly as an index, so the
// names must stay in the order of the enumerators, and a new enumerator needs a name at the
// matching place.
std::ostream& operator<<(std::ostream& os, HeadError err) {
    const char* names[] = {"ok",
                           "needMore",
                           "malformed",
                           "unsupportedVersion",
                           "missingHost",
                           "malformedHost",
                           "invalidHeaderName",
                           "invalidHeaderValue",
                           "unsupportedTransferEncoding"};
    return os << names[static_cast<int>(err)];
}

}  // namespace http

namespace {

using http::BodyKind;
using http::Head;
using http::HeadError;
using http::TargetForm;
using vectorjson::Json;
using vectorjson::JsonReader;

using namespace std::string_view_literals;

constexpr size_t npos = std::string_view::npos;

// Parses in whole, then every proper prefix of it from a buffer of exactly
// that size; a prefix must give needMore or the same result as the whole.
HeadError parseEveryPrefix(std::string_view in, Head& h) {
    // The whole input fills the caller's h; the prefixes go to a separate Head, so the caller can
    // inspect h after this returns.
    HeadError want = http::parseHead(in, h);
    for (size_t k = 0; k < in.size(); ++k) {
        // The exact-size heap copy matters: had the prefix been a view into in, a read past its
        // end would find the real following bytes and go unnoticed, while here a memory checker
        // can report it. For k = 0 the view is empty, whatever data() returns.
        std::vector<char> part(in.begin(), in.begin() + static_cast<ptrdiff_t>(k));
        Head p;
        HeadError got = http::parseHead(std::string_view(part.data(), k), p);
        // A prefix may be decided before the input ends. In bytesAfterHead the head is 16 + 9 + 2
        // = 27 bytes, so prefixes of 27 bytes and more give ok just as the whole does, while
        // shorter ones must give needMore.
        if (got != HeadError::needMore && got != want) {
            ADD_FAILURE() << "prefix of " << k << " bytes gave " << got << ", whole gave " << want;
            break;
        }
        // Bytes that follow a complete head must not move its end, so a prefix that is already ok
        // has to report the same length as the whole.
        if (got == HeadError::ok && p.length != h.length) {
            ADD_FAILURE() << "prefix of " << k << " bytes gave length " << p.length;
            break;
        }
    }
    // A prefix mismatch is recorded as a test failure but does not change the return value, so
    // callers compare only the result for the whole input.
    return want;
}

// One request that must parse, with the parts expected from it. fields is the raw block of header
// lines, each with its CRLF but without the empty line that ends the head. target is the text as
// sent, while path and query are cut from it with escapes left undecoded.
struct GoodCase {
    std::string_view name, in;
    std::string_view method, target, path, query;
    TargetForm form;
    int major, minor;
    std::string_view fields;
    size_t length;  // 0 for the whole input
};

// The rows also pin less obvious choices. An absolute target without a path gives an empty path,
// not "/". A fragment stays at the end of the query. Empty lines before the request line count
// towards length. HTTP/1.0, CONNECT and the preface are accepted without a Host field. The preface
// row ends at 18 bytes, 16 for its request line and 2 for the empty line, which leaves the SM
// bytes unread.
const GoodCase goodCases[] = {
    {"health", "GET /health HTTP/1.1\r\nHost: x\r\nUser-Agent: probe\r\n\r\n", "GET", "/health",
     "/health", "", TargetForm::origin, 1, 1, "Host: x\r\nUser-Agent: probe\r\n", 0},
    {"head", "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD", "/health", "/health", "",
     TargetForm::origin, 1, 1, "Host: x\r\n", 0},
    {"http10NoHost", "GET /health HTTP/1.0\r\n\r\n", "GET", "/health", "/health", "",
     TargetForm::origin, 1, 0, "", 0},
    {"absolute", "GET http://example.com:80/health?x=1 HTTP/1.1\r\nHost: e\r\n\r\n", "GET",
     "http://example.com:80/health?x=1", "/health", "x=1", TargetForm::absolute, 1, 1,
     "Host: e\r\n", 0},
    {"absoluteNoPath", "GET HTTPS://example.com HTTP/1.1\r\nHost: e\r\n\r\n", "GET",
     "HTTPS://example.com", "", "", TargetForm::absolute, 1, 1, "Host: e\r\n", 0},
    {"absoluteQueryOnly", "GET http://e?a=%zz HTTP/1.1\r\nHost: e\r\n\r\n", "GET", "http://e?a=%zz",
     "", "a=%zz", TargetForm::absolute, 1, 1, "Host: e\r\n", 0},
    {"connectAuthority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443",
     "", "", TargetForm::authority, 1, 1, "", 0},
    {"connectOrigin", "CONNECT /x HTTP/1.1\r\n\r\n", "CONNECT", "/x", "/x", "", TargetForm::origin,
     1, 1, "", 0},
    {"optionsAsterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS", "*", "*", "",
     TargetForm::asterisk, 1, 1, "Host: x\r\n", 0},
    {"preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "PRI", "*", "*", "", TargetForm::asterisk, 2, 0,
     "", 18},
    {"leadingEmptyLines", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", "/", "",
     TargetForm::origin, 1, 1, "Host: x\r\n", 0},
    {"query", "GET /a/b?c=d?e HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a/b?c=d?e", "/a/b", "c=d?e",
     TargetForm::origin, 1, 1, "Host: x\r\n", 0},
    {"emptyQuery", "GET /? HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/?", "/", "", TargetForm::origin,
     1, 1, "Host: x\r\n", 0},
    {"utf8PathAndFragment", "GET /\xce\xb4/t?q=1#narf HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
     "/\xce\xb4/t?q=1#narf", "/\xce\xb4/t", "q=1#narf", TargetForm::origin, 1, 1, "Host: x\r\n", 0},
    {"escapedPath", "GET /a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a%2Fb", "/a%2Fb", "",
     TargetForm::origin, 1, 1, "Host: x\r\n", 0},
    // Escapes are checked in the path only; the first '?' ends it.
    {"badEscapeInQuery", "GET /a?b=%zz?%2 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a?b=%zz?%2", "/a",
     "b=%zz?%2", TargetForm::origin, 1, 1, "Host: x\r\n", 0},
    {"unknownMethod", "MKCOLA / HTTP/1.9\r\nHost: x\r\n\r\n", "MKCOLA", "/", "/", "",
     TargetForm::origin, 1, 9, "Host: x\r\n", 0},
    {"bytesAfterHead", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n", "GET", "/", "/", "",
     TargetForm::origin, 1, 1, "Host: x\r\n", 27},
    {"oddButValidFields", "GET / HTTP/1.1\r\nHost:\r\nX-a:\t\xff v\x80 \r\n\r\n", "GET", "/", "/",
     "", TargetForm::origin, 1, 1, "Host:\r\nX-a:\t\xff v\x80 \r\n", 0},
};

TEST(ParseHead, ReadsGoodHeads) {
    for (const GoodCase& tc : goodCases) {
        SCOPED_TRACE(tc.name);
        Head h;
        // A fatal assertion leaves the whole test, so the rows after a failing one do not run;
        // without a parsed head the comparisons below would mean nothing.
        ASSERT_EQ(parseEveryPrefix(tc.in, h), HeadError::ok);
        EXPECT_EQ(h.method, tc.method);
        EXPECT_EQ(h.target, tc.target);
        EXPECT_EQ(h.path, tc.path);
        EXPECT_EQ(h.query, tc.query);
        EXPECT_EQ(h.form, tc.form);
        EXPECT_EQ(h.major, tc.major);
        EXPECT_EQ(h.minor, tc.minor);
        EXPECT_EQ(h.fields, tc.fields);
        EXPECT_EQ(h.length, tc.length != 0 ? tc.length : tc.in.size());
        // The expectation hangs on the row's name: renaming the preface row, or giving another row
        // that name, changes what is checked here.
        EXPECT_EQ(h.preface, tc.name == "preface");
    }
}

// Values are distinct bits so that a row can combine them with |, as closeAndKeepAlive does with 1
// | 2 = 3. The enum is unscoped because the combined value is kept as a plain int.
enum Flag {
    close = 1,
    keepAlive = 2,
    expectContinue = 4,
    expectUnsupported = 8,
    ignoredTe = 16,
};

// Packs five booleans of a Head into one number, so a single comparison also catches a flag that
// is set but was not expected.
int flagsOf(const Head& h) {
    return (h.connectionClose ? close : 0) | (h.connectionKeepAlive ? keepAlive : 0) |
           (h.expectContinue ? expectContinue : 0) | (h.expectUnsupported ? expectUnsupported : 0) |
           (h.ignoredTransferEncoding ? ignoredTe : 0);
}

// One set of header fields that must parse, with the meaning drawn from it. contentLength is 0
// where the body kind is not length, and a Content-Length of 0 counts as no body.
struct MeaningCase {
    std::string_view name, fields;  // after "POST / HTTP/1.1\r\n" unless they start with "HTTP/"
    BodyKind body;
    uint64_t contentLength;
    int flags;
};

const MeaningCase meaningCases[] = {
    {"plain", "Host: x\r\n", BodyKind::none, 0, 0},
    {"length", "Host: x\r\nContent-Length: 5\r\n", BodyKind::length, 5, 0},
    {"lengthZero", "Host: x\r\ncontent-length:0\r\n", BodyKind::none, 0, 0},
    {"lengthLeadingZeros", "Host: x\r\nContent-Length: 0000000000000000000000042 \r\n",
     BodyKind::length, 42, 0},
    {"lengthMax", "Host: x\r\nContent-Length: 9223372036854775807\r\n", BodyKind::length,
     9223372036854775807ULL, 0},
    {"chunked", "Host: x\r\nTransfer-Encoding: \tChunKed \r\n", BodyKind::chunked, 0, 0},
    {"http10IgnoresTe", "HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n",
     BodyKind::length, 3, ignoredTe},
    {"close", "Host: x\r\nConnection: foo, Close\r\n", BodyKind::none, 0, close},
    {"closeAndKeepAlive", "Host: x\r\nConnection: keep-alive\r\nConnection: close\r\n",
     BodyKind::none, 0, close | keepAlive},
    {"notQuiteClose", "Host: x\r\nConnection: closed, keep\r\n", BodyKind::none, 0, 0},
    {"expectContinue", "Host: x\r\nExpect: 100-Continue\r\nExpect: foo\r\n", BodyKind::none, 0,
     expectContinue},
    {"expectOther", "Host: x\r\nExpect: foo\r\n", BodyKind::none, 0, expectUnsupported},
    {"firstExpectEmpty", "Host: x\r\nExpect:\r\nExpect: 100-continue\r\n", BodyKind::none, 0, 0},
    {"hostCharacters", "hOsT: [::1]:8080\r\n", BodyKind::none, 0, 0},
    {"hostEmpty", "Host:   \r\n", BodyKind::none, 0, 0},
    // Unknown names as long as known ones, whose values would each mean
    // something, or be a fault, under the known name.
    {"unknownOfKnownLengths",
     "Host: x\r\nZzzz: a b\r\nZzzzzz: foo\r\nZzzzzzzzzz: close\r\nZzzzzzzzzzzzzz: x\r\n"
     "Zzzzzzzzzzzzzzzzz: gzip\r\n",
     BodyKind::none, 0, 0},
    {"knownButLastByte",
     "Host: x\r\nHosu: a b\r\nExpecu: foo\r\nConnectioo: close\r\nContent-Lengti: x\r\n"
     "Transfer-Encodinh: gzip\r\n",
     BodyKind::none, 0, 0},
};

TEST(ParseHead, ReadsFieldsWithMeaning) {
    for (const MeaningCase& tc : meaningCases) {
        SCOPED_TRACE(tc.name);
        // A row that begins with "HTTP/" brings its own version and completes the request line, so
        // "POST / " plus "HTTP/1.0\r\n" becomes "POST / HTTP/1.0\r\n". Rows leave out the empty
        // line that ends the head, and it is appended after the fields.
        std::string in = tc.fields.starts_with("HTTP/") ? "POST / " : "POST / HTTP/1.1\r\n";
        in += tc.fields;
        in += "\r\n";
        Head h;
        ASSERT_EQ(parseEveryPrefix(in, h), HeadError::ok);
        EXPECT_EQ(h.body, tc.body);
        EXPECT_EQ(h.contentLength, tc.contentLength);
        EXPECT_EQ(flagsOf(h), tc.flags);
    }
}

// One field line, read as the last line of a head, with too few bytes after
// it to take sixteen at a time, and again with a long line after it: each
// way a line can be read gives the same answer.
struct LineCase {
    std::string_view name, line;  // without its CRLF; a Host line is the head's Host
    HeadError want;
    int flags = 0;
    BodyKind body = BodyKind::none;
    uint64_t contentLength = 0;
};

const LineCase lineCases[] = {
    {"host", "Host: 127.0.0.1:8080", HeadError::ok},
    {"hostSpacedAndUpper", "HOST: \t [::1]:8080 \t", HeadError::ok},
    {"hostBad", "Host: a b", HeadError::malformedHost},
    {"hostEmpty", "host:", HeadError::ok},
    {"userAgent", "User-Agent: kube-probe/1.30", HeadError::ok},
    {"accept", "Accept: */*", HeadError::ok},
    {"knownLengthsOtherNames", "User-Agenx: a\r\nAccepu: b\r\nConnectiom: close", HeadError::ok},
    {"close", "Connection: close", HeadError::ok, close},
    {"closeNoSpace", "Connection:close", HeadError::ok, close},
    {"closeSpacedUpper", "connection:\t CLOSE \t ", HeadError::ok, close},
    // A value with one space before it and none after, and each way to miss that.
    {"closeTwoSpaces", "Connection:  close", HeadError::ok, close},
    {"closeSpaceTab", "Connection: \tclose", HeadError::ok, close},
    {"closeSpaceAfter", "Connection: close ", HeadError::ok, close},
    {"closeTabAfter", "Connection: close\t", HeadError::ok, close},
    {"hostOneSpace", "Host: ", HeadError::ok},
    {"hostOneByte", "Host: h", HeadError::ok},
    {"hostTwoSpaces", "Host:  h", HeadError::ok},
    {"hostSpaceTab", "Host: \th", HeadError::ok},
    {"hostTabAfter", "Host: [::1]:8080\t", HeadError::ok},
    {"lengthSpaceAfter", "Content-Length: 12 ", HeadError::ok, 0, BodyKind::length, 12},
    {"lengthOneByte", "Content-Length: 7", HeadError::ok, 0, BodyKind::length, 7},
    {"closeListed", "Connection: close, keep-alive", HeadError::ok, close | keepAlive},
    {"keepAlive", "Connection: keep-alive", HeadError::ok, keepAlive},
    {"closed", "Connection: closed", HeadError::ok},
    {"crForDashInName", "Content\rLength: 5", HeadError::invalidHeaderName},
    {"crForDashInKeepAlive", "Connection: keep\ralive", HeadError::invalidHeaderValue},
    {"length", "Content-Length: 12", HeadError::ok, 0, BodyKind::length, 12},
    {"chunked", "Transfer-Encoding: chunked", HeadError::ok, 0, BodyKind::chunked},
    {"expect", "Expect: 100-continue", HeadError::ok, expectContinue},
    {"tabsInValue", "X-A:\tv\tw\t", HeadError::ok},
    {"highBytes", "X-A: \x80\xff", HeadError::ok},
    {"onlySpaces", "X-A:      ", HeadError::ok},
    {"delInValue", "X-A: v\x7fw", HeadError::invalidHeaderValue},
    {"ctlInValue", "X-A: 0123456789abcdef\x01", HeadError::invalidHeaderValue},
    {"crInValue", "X-A: v\rw", HeadError::invalidHeaderValue},
    {"lfInValue", "X-A: v\nw", HeadError::malformed},
    {"notATokenName", "Fo@: x", HeadError::invalidHeaderName},
    {"notATokenLate", "X-Abcdefghijk@: x", HeadError::invalidHeaderName},
    {"emptyName", ": x", HeadError::invalidHeaderName},
    {"noColon", "X-Abc", HeadError::malformed},
    {"nameOf15", "X-Abcdefghijklm: x", HeadError::ok},
    {"nameOf16", "X-Abcdefghijklmn: x", HeadError::ok},
    {"nameOf40", "X-Abcdefghijklmnopqrstuvwxyz0123456789ab: x", HeadError::ok},
};

TEST(ParseHead, ReadsEachLineAsItsOwnReadingWould) {
    for (const LineCase& tc : lineCases) {
        SCOPED_TRACE(tc.name);
        bool isHost = tc.line.starts_with("Host") || tc.line.starts_with("HOST") ||
                      tc.line.starts_with("host");
        std::string start = isHost ? "POST / HTTP/1.1\r\n" : "POST / HTTP/1.1\r\nHost: h\r\n";
        for (std::string after : {"", "X-After: 0123456789abcdef\r\n"}) {
            SCOPED_TRACE(after.empty() ? "last" : "before another");
            std::string in = start + std::string(tc.line) + "\r\n" + after + "\r\n";
            Head h;
            ASSERT_EQ(parseEveryPrefix(in, h), tc.want);
            if (tc.want == HeadError::ok) {
                EXPECT_EQ(flagsOf(h), tc.flags);
                EXPECT_EQ(h.body, tc.body);
                EXPECT_EQ(h.contentLength, tc.contentLength);
            }
        }
    }
}

// Values of every length about what a step or a word reads, and long ones.
TEST(ParseHead, ReadsValuesOfEveryLength) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 160; ++n) {
        lengths.push_back(n);
    }
    lengths.insert(lengths.end(), {1000, 4097});
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string value(n, 'v');
        if (n > 3) {
            value[n / 2] = '\t';
        }
        for (std::string_view after : {"", "X-After: 0123456789abcdef\r\n"}) {
            std::string in = "GET / HTTP/1.1\r\nHost: h\r\nX-Value: " + value + "\r\n" +
                             std::string(after) + "\r\n";
            Head h;
            ASSERT_EQ(http::parseHead(in, h), HeadError::ok);
            EXPECT_EQ(h.length, in.size());
            if (n > 0) {
                in[in.find("X-Value: ") + 9 + n - 1] = '\x7f';
                EXPECT_EQ(http::parseHead(in, h), HeadError::invalidHeaderValue);
            }
        }
    }
}

// One input that must be refused, with the exact fault. Several rows hold two faults to fix which
// one is reported. A bad field name or a bad Content-Length is reported at its own line, before a
// missing Host or a later bad name, while a missing Host wins over an unsupported
// Transfer-Encoding.
struct FaultCase {
    // A row with a NUL byte needs the sv suffix on its literal. Without it the view would be built
    // from a char pointer and stop at the NUL, leaving an unfinished head instead of a bad value.
    std::string_view name, in;
    // Prefixes are held to this value too: an input cut short may give needMore or this fault, but
    // not a different one.
    HeadError want;
};

// Heads start with "GET / HTTP/1.1\r\nHost: x\r\n" where a row begins with '+'.
const FaultCase faultCases[] = {
    {"doubleSpace", "GET  / HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"spaceAfterVersion", "GET / HTTP/1.1 \r\n\r\n", HeadError::malformed},
    {"leadingSpace", " GET / HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"methodNotToken", "G@T / HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"controlInTarget", "GET /\x01 HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"spaceInTarget", "GET /a b HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"lowerCaseVersion", "GET / http/1.1\r\n\r\n", HeadError::malformed},
    {"longVersion", "GET / HTTP/1.10\r\n\r\n", HeadError::malformed},
    {"shortVersion", "GET / HTTP/1\r\n\r\n", HeadError::malformed},
    {"bareLfFirst", "\nGET / HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"bareCrFirst", "\rGET / HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"bareCrAfterVersion", "GET / HTTP/1.1\rHost: x\r\n\r\n", HeadError::malformed},
    {"bareLfAfterVersion", "GET / HTTP/1.1\nHost: x\r\n\r\n", HeadError::malformed},
    {"byteThenLfAfterVersion", "GET / HTTP/1.1x\nHost: x\r\n\r\n", HeadError::malformed},
    {"relativeTarget", "GET health HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"authorityNotConnect", "GET foo:bar HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"otherScheme", "GET ftp://x/ HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"shortEscape", "GET /a%2 HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"badEscape", "GET /a%zz?b HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"badEscapeAbsolute", "GET http://x/%g0 HTTP/1.1\r\n\r\n", HeadError::malformed},
    {"targetBeforeVersion", "GET foo HTTP/2.0\r\n\r\n", HeadError::malformed},
    {"version2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", HeadError::unsupportedVersion},
    {"version09", "GET / HTTP/0.9\r\n", HeadError::unsupportedVersion},
    {"prefaceOtherTarget", "PRI / HTTP/2.0\r\n\r\n", HeadError::unsupportedVersion},
    {"prefaceWithField", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", HeadError::unsupportedVersion},
    {"prefaceWithBadField", "PRI * HTTP/2.0\r\nFo@: x\r\n\r\n", HeadError::unsupportedVersion},
    {"prefaceFieldBareCr", "PRI * HTTP/2.0\r\nX\rY", HeadError::unsupportedVersion},
    {"prefaceThenFold", "PRI * HTTP/2.0\r\n x\r\n\r\n", HeadError::malformed},
    {"prefaceThenBareCr", "PRI * HTTP/2.0\r\n\rX", HeadError::invalidHeaderName},
    {"prefaceThenBareLf", "PRI * HTTP/2.0\r\n\n", HeadError::malformed},
    {"foldFirst", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", HeadError::malformed},
    {"foldLater", "+X: a\r\n\tb\r\n\r\n", HeadError::malformed},
    {"noColon", "+name\r\n : value\r\n\r\n", HeadError::malformed},
    {"noColonBadByte", "+na@me\r\n\r\n", HeadError::malformed},
    {"spaceBeforeColon", "+Content-Length : 4\r\n\r\n", HeadError::invalidHeaderName},
    {"spaceInName", "+Ho st: x\r\n\r\n", HeadError::invalidHeaderName},
    {"emptyName", "+: x\r\n\r\n", HeadError::invalidHeaderName},
    {"atInName", "+Fo@: x\r\n\r\n", HeadError::invalidHeaderName},
    {"crInName", "+Foo\rBar: x\r\n\r\n", HeadError::invalidHeaderName},
    {"crStartsLine", "+\rX: y\r\n\r\n", HeadError::invalidHeaderName},
    {"nameFaultBeforeCr", "+Fo@: a\rb\r\n\r\n", HeadError::invalidHeaderName},
    {"nameFaultBeforeLf", "+Fo@: a\nb\r\n\r\n", HeadError::invalidHeaderName},
    {"crInValue", "+X: a\rb\r\n\r\n", HeadError::invalidHeaderValue},
    {"nulInValue", "+X: a\0b\r\n\r\n"sv, HeadError::invalidHeaderValue},
    {"delInValue", "+X: a\x7f\r\n\r\n", HeadError::invalidHeaderValue},
    {"formFeedValue", "+X: \x0c\r\n\r\n", HeadError::invalidHeaderValue},
    {"valueFaultBeforeLf", "+X: \x0c\n\r\n", HeadError::invalidHeaderValue},
    {"lfInValue", "+X: a\nY: b\r\n\r\n", HeadError::malformed},
    {"lfEndsHead", "+X: a\r\n\n", HeadError::malformed},
    {"missingHost", "GET / HTTP/1.1\r\nX: y\r\n\r\n", HeadError::missingHost},
    {"missingHostFirst", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     HeadError::missingHost},
    {"earlierFaultFirst", "GET / HTTP/1.1\r\nFo@: y\r\n\r\n", HeadError::invalidHeaderName},
    {"twoHosts", "+host: y\r\n\r\n", HeadError::malformed},
    {"hostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::malformedHost},
    {"hostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::malformedHost},
    {"hostWithAt", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", HeadError::malformedHost},
    {"lengthEmpty", "+Content-Length: \r\n\r\n", HeadError::malformed},
    {"lengthSigned", "+Content-Length: +1\r\n\r\n", HeadError::malformed},
    {"lengthList", "+Content-Length: 1, 1\r\n\r\n", HeadError::malformed},
    {"lengthTooBig", "+Content-Length: 9223372036854775808\r\n\r\n", HeadError::malformed},
    {"lengthTwiceEqual", "+Content-Length: 5\r\ncontent-length: 5\r\n\r\n", HeadError::malformed},
    {"lengthFaultFirst", "+Content-Length: x\r\nFo@: y\r\n\r\n", HeadError::malformed},
    {"teTwice", "+Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     HeadError::unsupportedTransferEncoding},
    {"teListed", "+Transfer-Encoding: chunked, chunked\r\n\r\n",
     HeadError::unsupportedTransferEncoding},
    {"teGzip", "+Transfer-Encoding: gzip, chunked\r\n\r\n", HeadError::unsupportedTransferEncoding},
    {"teIdentity", "+Transfer-Encoding: identity\r\n\r\n", HeadError::unsupportedTransferEncoding},
    {"teEmpty", "+Transfer-Encoding:\r\n\r\n", HeadError::unsupportedTransferEncoding},
    {"teBeforeLength", "+Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
     HeadError::unsupportedTransferEncoding},
    {"chunkedWithLength", "+Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     HeadError::malformed},
};

TEST(ParseHead, ReportsFaults) {
    for (const FaultCase& tc : faultCases) {
        SCOPED_TRACE(tc.name);
        std::string in(tc.in);
        if (in.starts_with('+')) {
            // Replaces just the '+' with 25 bytes of valid request line and Host field. The row
            // "+: x\r\n\r\n" thus becomes a good start followed by a field line with an empty
            // name.
            in.replace(0, 1, "GET / HTTP/1.1\r\nHost: x\r\n");
        }
        Head h;
        EXPECT_EQ(parseEveryPrefix(in, h), tc.want);
    }
}

// Feeds in to the resuming parseHead as it might arrive: first the pieces
// ending at the given cuts, then the rest, each time in a buffer of exactly
// what has come. Returns the first result other than needMore, with at the
// length the buffer had then; head says whether h matched a fresh parse.
HeadError parseInPieces(std::string_view in, const std::vector<size_t>& cuts, size_t& at,
                        bool& head) {
    // One progress object lasts through all the calls for an input, and it is the only thing
    // carried from one call to the next.
    http::HeadProgress p;
    // Cuts are lengths counted from the start of in, not sizes of single pieces. They should
    // ascend and must not exceed in.size(), since the copy below would otherwise run past the end
    // of in.
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    for (size_t end : ends) {
        // The buffer is new in each round and the previous one is gone, as when a growing read
        // buffer is reallocated. Progress that kept pointers into an earlier buffer would dangle;
        // it has to work with positions.
        std::vector<char> read(in.begin(), in.begin() + static_cast<ptrdiff_t>(end));
        std::string_view buf(read.data(), end);
        // A new Head each time means that the deciding call must fill in all parts itself,
        // including those from lines that earlier calls had already passed.
        Head h;
        HeadError e = http::parseHead(buf, h, p);
        if (e != HeadError::needMore) {
            // The comparison parses the same buffer rather than all of in, so both results come
            // from equal bytes. It has to happen here, while read is still alive.
            Head fresh;
            http::parseHead(buf, fresh);
            head = h.length == fresh.length && h.method == fresh.method &&
                   h.target == fresh.target && h.fields == fresh.fields && h.body == fresh.body;
            at = end;
            return e;
        }
    }
    // Nothing was decided even with all the bytes. head is left as the caller set it, so it says
    // something only when the result is not needMore.
    at = in.size();
    return HeadError::needMore;
}

// A head that arrives in pieces is decided where parseHead decides it, line by
// line, however it is split: each byte on its own, or in two pieces cut
// anywhere.
TEST(ParseHead, ResumesWherePiecesEnd) {
    // Holds the inputs in their final form, with '+' already expanded, so that good and faulty
    // heads go through the same checks.
    std::vector<std::string> inputs;
    for (const GoodCase& tc : goodCases) {
        inputs.emplace_back(tc.in);
    }
    for (const FaultCase& tc : faultCases) {
        std::string in(tc.in);
        if (in.starts_with('+')) {
            in.replace(0, 1, "GET / HTTP/1.1\r\nHost: x\r\n");
        }
        inputs.push_back(in);
    }
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in);
        Head h;
        HeadError want = http::parseHead(in, h);
        // The shortest prefix that parseHead decides.
        size_t first = 0;
        // Tries lengths upwards from 0 and stops at in.size() if only the whole input is decided.
        // For bytesAfterHead first becomes 27 although the input has 43 bytes. h is mere scratch
        // space here.
        while (first < in.size() &&
               http::parseHead(std::string_view(in).substr(0, first), h) == HeadError::needMore) {
            ++first;
        }
        std::vector<size_t> each;
        // Stops before in.size() because parseInPieces adds the full length itself.
        for (size_t k = 1; k < in.size(); ++k) {
            each.push_back(k);
        }
        size_t at = 0;
        bool head = false;
        EXPECT_EQ(parseInPieces(in, each, at, head), want) << "byte by byte";
        // Growing by one byte at a time, the resuming parser must decide at exactly the shortest
        // length the one-shot parser needs: later would mean waiting for bytes it does not need,
        // earlier would mean deciding too soon.
        EXPECT_EQ(at, first) << "byte by byte";
        EXPECT_TRUE(head) << "byte by byte";
        // Both ends are included: a cut at 0 makes the first call see an empty buffer, and a cut
        // at in.size() gives everything in the first call.
        for (size_t k = 0; k <= in.size(); ++k) {
            HeadError got = parseInPieces(in, {k}, at, head);
            // If the first piece already holds the deciding bytes, the result must come at the
            // cut, otherwise only with the rest. With first = 27 and 43 bytes, a cut at 30 must
            // decide at 30 and a cut at 20 at 43.
            if (got != want || at != (first <= k ? k : in.size()) || !head) {
                ADD_FAILURE() << "cut at " << k << ": " << got << " at " << at;
                // One failing cut is enough for this input; the outer loop goes on with the next
                // one.
                break;
            }
        }
    }
}

std::string vectorsPath() {
    // TEST_DATA_DIR has to be a macro that expands to a string literal, because the path is joined
    // by literal concatenation at compile time.
    return TEST_DATA_DIR "/peer-rejections.json";
}

// Every request a strict peer rejects in its head is a fault here; every one
// it rejects in its chunked body has a head that parses and a body the
// discarder refuses, however the body arrives; the accepted ones parse.
TEST(ParseHead, AgreesWithPeerVectors) {
    std::ifstream file(vectorsPath(), std::ios::binary);
    ASSERT_TRUE(file) << "cannot open " << vectorsPath();
    std::stringstream text;
    text << file.rdbuf();
    std::string all = text.str();
    std::optional<Json> doc = JsonReader(all).parse();
    ASSERT_TRUE(doc);
    // Without this check an empty or missing list would let the test pass without having compared
    // anything.
    ASSERT_FALSE((*doc)["vectors"].items.empty());
    for (const Json& v : (*doc)["vectors"].items) {
        SCOPED_TRACE(v["name"].text);
        const std::string& in = v["send"].text;
        std::string_view stage = v["stage"].text;
        Head h;
        HeadError err = parseEveryPrefix(in, h);
        // A vector rejected in its body must still have a good head, because h.length and h.body
        // are relied on below.
        if (v["expect"].text == "accept" || stage == "body") {
            ASSERT_EQ(err, HeadError::ok);
        }
        if (v["expect"].text == "accept") {
            continue;
        }
        // A stage with another spelling fails here instead of being skipped.
        ASSERT_TRUE(stage == "head" || stage == "body") << stage;
        if (stage == "head") {
            // The vectors do not say which fault is due, so any will do. needMore is excluded
            // separately, since it would mean waiting for more input rather than refusing.
            EXPECT_NE(err, HeadError::ok);
            EXPECT_NE(err, HeadError::needMore);
            continue;
        }
        ASSERT_EQ(h.body, BodyKind::chunked);
        // h.length is the offset of the first byte after the head, so the chunked body starts
        // there.
        std::string_view body = std::string_view(in).substr(h.length);
        for (size_t piece = 1; piece <= body.size(); ++piece) {
            // The discarder keeps state between feeds, so each piece size starts with a new one.
            http::ChunkedDiscarder d;
            auto r = http::ChunkedDiscarder::Result::needMore;
            // Feeding stops at the first result other than needMore. If the bytes run out while it
            // is still needMore, the check after the loop fails, because a rejected body has to be
            // refused outright.
            for (size_t at = 0; at < body.size() && r == http::ChunkedDiscarder::Result::needMore;
                 at += piece) {
                size_t used = 0;
                // substr shortens the last piece to what is left: a body of 10 bytes in pieces of
                // 4 is fed as 4, 4 and 2. The loop advances by whole pieces and does not consult
                // used.
                r = d.feed(body.substr(at, piece), used);
            }
            EXPECT_EQ(r, http::ChunkedDiscarder::Result::malformed) << "pieces of " << piece;
        }
    }
}

}  // namespace
