/*
 * Checks how route::Router answers by calling serve directly with requests from makeRequest and
 * reading the answer back from a Recorder. Each test builds its own router and registers its
 * routes before the first request, usually just the health route. Tables of targets then pin down
 * status, headers and body, and the rows show the order of decisions: a path that needs cleaning
 * is redirected before routes or methods are looked at, then an unknown path gives 404, then a
 * wrong method gives 405. The last two tests serve the same route while counting allocations and
 * from several threads at once.
 */
#include "route/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/head.h"
#include "tests/support/alloc_count.h"
#include "tests/support/recorder.h"

namespace {

using support::makeRequest;
using support::Recorder;

// Registers the one route most tests share. Only GET is named, yet the tables expect HEAD to be
// served by it and listed in Allow. The handler sets no status, so the 200 and the single
// writeHeader call the tests expect must come about without its asking.
void addHealth(route::Router& mux) {
    mux.handle("GET /health", [](http::ResponseWriter& w, const http::Request&) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.write("ok");
    });
}

// addHealth spells the same value out as a literal, and the health rows compare against this
// constant, so the two must change together.
constexpr std::string_view textPlain = "text/plain; charset=utf-8";
constexpr std::string_view textHtml = "text/html; charset=utf-8";
// Bodies are compared whole, so the final newline counts here and in notFound.
constexpr std::string_view notAllowed = "Method Not Allowed\n";
constexpr std::string_view notFound = "404 page not found\n";

// One request and the full answer expected for it.
struct Case {
    std::string_view name, method, target;
    // The minor HTTP version: 0 sends the request as HTTP/1.0, 1 as HTTP/1.1. It matters for "*",
    // where only the 1.1 rows expect "Connection: close".
    int minor;
    int status;
    // An empty header value means the header must not be sent at all; expectHeaders enforces that
    // through its count. An empty body means nothing may be written.
    std::string_view location, allow, contentType, body, connection;
};

// Redirects win over routing: "//nothing" gives 301 though no route fits, and POST to "//health"
// gives 301, not 405. CONNECT is the exception, as its target is never cleaned. A redirect has an
// HTML type for GET and HEAD but a body for GET alone, while a HEAD to the health route still
// records "ok", because the handler writes it. The Location and the link in the body are escaped
// differently: "&" stays as it is in the header and becomes "&amp;" in the body.
const Case cases[] = {
    {"getHealth", "GET", "/health", 1, 200, "", "", textPlain, "ok", ""},
    {"headHealth", "HEAD", "/health", 1, 200, "", "", textPlain, "ok", ""},
    {"http10", "GET", "/health", 0, 200, "", "", textPlain, "ok", ""},
    {"queryIgnored", "GET", "/health?verbose=1", 1, 200, "", "", textPlain, "ok", ""},
    {"escapedLetter", "GET", "/heal%74h", 1, 200, "", "", textPlain, "ok", ""},
    {"absoluteForm", "GET", "http://other.example/health", 1, 200, "", "", textPlain, "ok", ""},
    {"post", "POST", "/health", 1, 405, "", "GET, HEAD", textPlain, notAllowed, ""},
    {"put", "PUT", "/health", 1, 405, "", "GET, HEAD", textPlain, notAllowed, ""},
    {"delete", "DELETE", "/health", 1, 405, "", "GET, HEAD", textPlain, notAllowed, ""},
    {"options", "OPTIONS", "/health", 1, 405, "", "GET, HEAD", textPlain, notAllowed, ""},
    {"lowercaseMethod", "get", "/health", 1, 405, "", "GET, HEAD", textPlain, notAllowed, ""},
    {"trailingSlash", "GET", "/health/", 1, 404, "", "", textPlain, notFound, ""},
    {"otherCase", "GET", "/Health", 1, 404, "", "", textPlain, notFound, ""},
    {"longerName", "GET", "/healthz", 1, 404, "", "", textPlain, notFound, ""},
    {"root", "GET", "/", 1, 404, "", "", textPlain, notFound, ""},
    {"below", "GET", "/health/x", 1, 404, "", "", textPlain, notFound, ""},
    {"escapedSlash", "GET", "/health%2F", 1, 404, "", "", textPlain, notFound, ""},
    // An escape is text of its segment: no dot, no slash, nothing to clean.
    {"escapedDotDot", "GET", "/%2e%2e/health", 1, 404, "", "", textPlain, notFound, ""},
    {"escapedDotDotUpper", "GET", "/%2E%2E/health", 1, 404, "", "", textPlain, notFound, ""},
    {"escapedDot", "GET", "/%2E/health", 1, 404, "", "", textPlain, notFound, ""},
    {"escapedLeadingSlash", "GET", "/%2Fhealth", 1, 404, "", "", textPlain, notFound, ""},
    {"escapedSlashAfterDots", "GET", "/x/..%2Fhealth", 1, 404, "", "", textPlain, notFound, ""},
    {"escapedSlashAmidDots", "GET", "/x/..%2F../health", 1, 404, "", "", textPlain, notFound, ""},
    {"escapedNul", "GET", "/health%00", 1, 404, "", "", textPlain, notFound, ""},
    {"badEscape", "GET", "/%zz", 1, 404, "", "", textPlain, notFound, ""},
    // Only the first segment decodes to the route's; the path goes on below it.
    {"escapedFirstSegmentOnly", "GET", "/%68ealth/health", 1, 404, "", "", textPlain, notFound, ""},
    {"postUnknown", "POST", "/healthz", 1, 404, "", "", textPlain, notFound, ""},
    {"doubleSlash", "GET", "//health", 1, 301, "/health", "", textHtml,
     "<a href=\"/health\">Moved Permanently</a>.\n\n", ""},
    {"dotDotWithQuery", "GET", "/a/../health?x=1", 1, 301, "/health?x=1", "", textHtml,
     "<a href=\"/health?x=1\">Moved Permanently</a>.\n\n", ""},
    {"dot", "GET", "/./health", 1, 301, "/health", "", textHtml,
     "<a href=\"/health\">Moved Permanently</a>.\n\n", ""},
    {"finalDot", "GET", "/health/.", 1, 301, "/health", "", textHtml,
     "<a href=\"/health\">Moved Permanently</a>.\n\n", ""},
    {"keepsTrailingSlash", "GET", "//health/", 1, 301, "/health/", "", textHtml,
     "<a href=\"/health/\">Moved Permanently</a>.\n\n", ""},
    {"dotDotAtRoot", "GET", "/..", 1, 301, "/", "", textHtml,
     "<a href=\"/\">Moved Permanently</a>.\n\n", ""},
    {"escapedSlashThenDotDot", "GET", "/%2F/../health", 1, 301, "/health", "", textHtml,
     "<a href=\"/health\">Moved Permanently</a>.\n\n", ""},
    {"emptyPath", "GET", "http://other.example", 1, 301, "/", "", textHtml,
     "<a href=\"/\">Moved Permanently</a>.\n\n", ""},
    {"emptyPathQuery", "GET", "http://other.example?a=1", 1, 301, "/?a=1", "", textHtml,
     "<a href=\"/?a=1\">Moved Permanently</a>.\n\n", ""},
    {"emptyPathHead", "HEAD", "http://other.example", 1, 301, "/", "", textHtml, "", ""},
    {"postRedirect", "POST", "//health", 1, 301, "/health", "", "", "", ""},
    {"headRedirect", "HEAD", "//health", 1, 301, "/health", "", textHtml, "", ""},
    {"deleteRedirectQuery", "DELETE", "//health?x=1", 1, 301, "/health?x=1", "", "", "", ""},
    {"redirectWithoutRoute", "GET", "//nothing", 1, 301, "/nothing", "", textHtml,
     "<a href=\"/nothing\">Moved Permanently</a>.\n\n", ""},
    {"space", "GET", "/a/../b%20c", 1, 301, "/b%20c", "", textHtml,
     "<a href=\"/b%20c\">Moved Permanently</a>.\n\n", ""},
    {"questionMark", "GET", "/x/../a%3Fb?q=1", 1, 301, "/a%3Fb?q=1", "", textHtml,
     "<a href=\"/a%3Fb?q=1\">Moved Permanently</a>.\n\n", ""},
    {"htmlSpecials", "GET", "//a&b'c%22d%3C", 1, 301, "/a&b'c%22d%3C", "", textHtml,
     "<a href=\"/a&amp;b&#39;c%22d%3C\">Moved Permanently</a>.\n\n", ""},
    {"queryAmpersand", "GET", "//health?a=1&b=2", 1, 301, "/health?a=1&b=2", "", textHtml,
     "<a href=\"/health?a=1&amp;b=2\">Moved Permanently</a>.\n\n", ""},
    {"escapesKeptAsSent", "GET", "//%c3%a9%7F", 1, 301, "/%c3%a9%7F", "", textHtml,
     "<a href=\"/%c3%a9%7F\">Moved Permanently</a>.\n\n", ""},
    {"rawBytesEscaped", "GET", "//\xc3\xa9\"<>\\#", 1, 301, "/%C3%A9%22%3C%3E%5C%23", "", textHtml,
     "<a href=\"/%C3%A9%22%3C%3E%5C%23\">Moved Permanently</a>.\n\n", ""},
    {"backslashNotHostPrefix", "GET", "//\\evil.example", 1, 301, "/%5Cevil.example", "", textHtml,
     "<a href=\"/%5Cevil.example\">Moved Permanently</a>.\n\n", ""},
    {"starHttp10", "GET", "*", 0, 400, "", "", "", "", ""},
    {"starHttp11", "GET", "*", 1, 400, "", "", "", "", "close"},
    {"starOptions", "OPTIONS", "*", 1, 400, "", "", "", "", "close"},
    {"connectAuthority", "CONNECT", "example.com:443", 1, 404, "", "", textPlain, notFound, ""},
    {"connectNotCleaned", "CONNECT", "//health", 1, 404, "", "", textPlain, notFound, ""},
    {"connectHealth", "CONNECT", "/health", 1, 405, "", "GET, HEAD", textPlain, notAllowed, ""},
};

// Checks that the sent headers are exactly the expected ones.
void expectHeaders(const http::Header& sent, const Case& tc) {
    struct Want {
        std::string_view name, value;
    };

    // The router's own error texts must carry nosniff; the 200, 301 and 400 answers must not.
    bool plain = tc.status == 404 || tc.status == 405;
    const Want wants[] = {
        {"Location", tc.location},
        {"Allow", tc.allow},
        {"Content-Type", tc.contentType},
        {"Connection", tc.connection},
        {"X-Content-Type-Options", plain ? "nosniff" : ""},
    };
    // Counts the headers that should be there, so that one not listed in wants fails the size
    // check below. A 405 row expects three (Allow, Content-Type and X-Content-Type-Options), a
    // health row one, a "*" row over HTTP/1.0 none.
    size_t count = 0;
    for (const Want& want : wants) {
        EXPECT_EQ(sent.get(want.name), want.value) << want.name;
        count += want.value.empty() ? 0 : 1;
    }
    EXPECT_EQ(sent.size(), count);
}

TEST(Router, AnswersByPathAndMethod) {
    route::Router mux;
    addHealth(mux);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new recorder for each row, so no status, header or body carries over from the row
        // before.
        Recorder w;
        mux.serve(w, makeRequest(tc.method, tc.target, tc.minor));
        EXPECT_EQ(w.status, tc.status);
        EXPECT_EQ(w.writeHeaderCalls, 1);
        expectHeaders(w.sent, tc);
        EXPECT_EQ(w.body, tc.body);
    }
}

// Segments of 600 bytes, and of 1800 bytes as sent when each letter is written "%61", must be
// cleaned and copied into the Location without being cut short.
TEST(Router, LongPaths) {
    route::Router mux;
    addHealth(mux);
    const std::string name(600, 'a');
    std::string escaped;
    for (int i = 0; i < 600; ++i) {
        escaped += "%61";
    }

    // Owns its strings, because the targets are joined at run time and a string_view would be left
    // pointing into a destroyed temporary.
    struct LongCase {
        std::string name, target;
        int status;
        std::string location;
    };

    // A long path that is already clean gets a plain 404. With "/./" in it, it is redirected with
    // just that part removed, and its escapes stay as sent.
    const LongCase longCases[] = {
        {"cleanedToHealth", "/" + name + "/../health", 301, "/health"},
        {"keptLong", "//" + name + "/", 301, "/" + name + "/"},
        {"escapedLong", "/" + escaped, 404, ""},
        {"escapedLongUnclean", "/" + escaped + "/./x%20", 301, "/" + escaped + "/x%20"},
    };
    for (const LongCase& tc : longCases) {
        SCOPED_TRACE(tc.name);
        Recorder w;
        mux.serve(w, makeRequest("GET", tc.target));
        EXPECT_EQ(w.status, tc.status);
        EXPECT_EQ(w.sent.get("Location"), tc.location);
    }
}

// A Location is the cleaned path as sent, escapes kept, made safe to send. Sent
// back to the server it must parse, and be answered without another redirect.
TEST(Router, RedirectsOnceToACleanPath) {
    route::Router mux;
    addHealth(mux);

    struct FollowCase {
        std::string_view name, target, location;
        int after;  // the status of the request for the Location
    };

    // Cleaning works on segments as sent. In "/a/b/../../..%2f" the two ".." remove "b" and "a",
    // and "..%2f" stays as an ordinary name, giving "/..%2f". A "%" that starts no valid escape
    // becomes "%25" in the path, so "//%zz" gives "/%25zz", but is left alone in the query.
    const FollowCase followCases[] = {
        {"escapedLetter", "//heal%74h", "/heal%74h", 200},
        {"escapedLetterDotDot", "/a/../heal%74h?x=1", "/heal%74h?x=1", 200},
        {"escapedDotsAfterDotDot", "/a/../%2e%2e/x", "/%2e%2e/x", 404},
        {"escapedDotKept", "/a/./%2E/health", "/a/%2E/health", 404},
        {"escapedSlashKept", "//%2Fhealth", "/%2Fhealth", 404},
        {"escapedSlashBesideDots", "/x/%2F/../health", "/x/health", 404},
        {"escapedSlashInDotDot", "/a/b/../../..%2f", "/..%2f", 404},
        {"escapedSlashThenDotDot", "/%2F/../health", "/health", 200},
        {"escapedNul", "/a/../%00", "/%00", 404},
        {"badEscape", "//%zz", "/%25zz", 404},
        {"percentAtEnd", "//x%", "/x%25", 404},
        {"rawBytes", "//\\h/\xce\xb4\"", "/%5Ch/%CE%B4%22", 404},
        {"emptyPath", "http://h", "/", 404},
        {"emptyPathQuery", "http://h?a=%zz", "/?a=%zz", 404},
        {"absoluteDotDot", "https://h/a/..", "/", 404},
    };
    for (const FollowCase& tc : followCases) {
        SCOPED_TRACE(tc.name);
        Recorder w;
        mux.serve(w, makeRequest("GET", tc.target));
        // ASSERT leaves the whole test at the first failure, since following a wrong Location
        // would tell nothing; later rows are then not run.
        ASSERT_EQ(w.status, 301);
        ASSERT_EQ(w.sent.get("Location"), tc.location);
        std::string head = "GET " + std::string(tc.location) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        http::Head h;
        // The second request goes through the real head parser, so a Location with a byte not
        // allowed in a request target fails here.
        ASSERT_EQ(http::parseHead(head, h), http::HeadError::ok);
        // Without this the status checked below could be the first answer's 301.
        w.reset();
        mux.serve(w, http::requestOf(h));
        EXPECT_EQ(w.status, tc.after);
    }
}

// Folds an answer into one string to compare: the body for a 200, else the status, a space and the
// Allow value. The space is there even without an Allow header, hence "404 " and "301 " in the
// table.
std::string served(const route::Router& mux, std::string_view method, std::string_view target) {
    Recorder w;
    mux.serve(w, makeRequest(method, target));
    return w.status == 200 ? w.body
                           : std::to_string(w.status) + " " + std::string(w.sent.get("Allow"));
}

TEST(Router, PicksTheRouteThatFitsBest) {
    route::Router mux;
    // The handler keeps only a view of its name, which is fine for the string literals passed
    // here; a temporary string would dangle by the time the route is served.
    auto named = [](std::string_view name) {
        return [name](http::ResponseWriter& w, const http::Request&) { w.write(name); };
    };
    mux.handle("/any", named("any"));
    mux.handle("GET /x", named("getX"));
    mux.handle("POST /x", named("postX"));
    // Three routes on one path: GET and HEAD go to their own, and DELETE falls to the one without
    // a method. On "/x", which has no HEAD route, HEAD falls to GET.
    mux.handle("/y", named("anyY"));
    mux.handle("GET /y", named("getY"));
    mux.handle("HEAD /y", named("headY"));
    mux.handle("GET /a/b", named("getAB"));
    // Paths that are not plain: matched only as a path must be, never by
    // their bytes alone.
    mux.handle("GET /u/../v", named("unclean"));
    // The pattern is literal text, compared with the decoded path. "/e%2541" decodes to "/e%41"
    // and matches; "/e%41" decodes to "/eA" and does not.
    mux.handle("GET /e%41", named("escaped"));

    struct RouteCase {
        std::string_view method, target, want;
    };

    const RouteCase routeCases[] = {
        {"PUT", "/any", "any"},
        {"GET", "/any", "any"},
        {"HEAD", "/x", "getX"},
        {"POST", "/x", "postX"},
        {"PUT", "/x", "405 GET, HEAD, POST"},
        {"GET", "/y", "getY"},
        {"HEAD", "/y", "headY"},
        {"DELETE", "/y", "anyY"},
        {"GET", "/a/b", "getAB"},
        {"GET", "/a%2Fb", "404 "},
        {"GET", "/a/b/", "404 "},
        {"GET", "/a", "404 "},
        {"GET", "/u/../v", "301 "},
        {"GET", "/e%41", "404 "},
        {"GET", "/eA", "404 "},
        {"GET", "/e%2541", "escaped"},
    };
    for (const RouteCase& tc : routeCases) {
        SCOPED_TRACE(std::string(tc.method) + " " + std::string(tc.target));
        EXPECT_EQ(served(mux, tc.method, tc.target), tc.want);
    }
}

TEST(Router, ServesHealthWithoutAllocating) {
    route::Router mux;
    addHealth(mux);
    // The last target needs an escape decoded and a query dropped, so that path too must do
    // without the heap.
    const std::string_view requests[][2] = {
        {"GET", "/health"},
        {"HEAD", "/health"},
        {"GET", "/heal%74h?verbose=1"},
    };
    // Shared by all the passes so that its storage is reused; reset has to keep that storage, or
    // the measured pass would count the recorder's own allocations.
    Recorder w;
    for (const auto& r : requests) {
        SCOPED_TRACE(r[1]);
        // Built before the count is taken, so only serve is measured.
        http::Request req = makeRequest(r[0], r[1]);
        // The first pass sizes the recorder's own storage.
        mux.serve(w, req);
        w.reset();
        size_t before = allocationCount();
        mux.serve(w, req);
        // Read before the checks, which may allocate themselves.
        size_t after = allocationCount();
        EXPECT_EQ(after - before, 0u);
        EXPECT_EQ(w.body, "ok");
        w.reset();
    }
}

TEST(Router, ServesFromManyThreads) {
    route::Router mux;
    addHealth(mux);
    // The threads only count good answers, and the one check is made after they have ended.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own recorder and shares just the router and the counter, both held
        // by reference, so both must outlive the joins below.
        threads.emplace_back([&mux, &ok] {
            Recorder w;
            for (int i = 0; i < 200; ++i) {
                bool even = i % 2 == 0;
                mux.serve(w, makeRequest("GET", even ? "/health" : "//health"));
                // Adds 1 for a right answer and 0 for a wrong one: even turns need 200 with "ok",
                // odd turns the redirect from "//health".
                ok += even ? w.status == 200 && w.body == "ok" : w.status == 301;
                w.reset();
            }
        });
    }
    // Destroying a thread that was not joined ends the process, and the total is final only after
    // the last join.
    for (std::thread& t : threads) {
        t.join();
    }
    // 4 threads times 200 requests; a single wrong answer makes it less.
    EXPECT_EQ(ok.load(), 800);
}

}  // namespace
