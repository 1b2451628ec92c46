/*
 * Runs the health probe with chosen arguments, PORT and invoked name, then compares its exit
 * status and output with exact text. Each test hands an Invocation, or just a port, to probe::run
 * with a time bound and reads the Outcome. What the probe meets is a real server from wire::Proc,
 * a port where nothing listens, or a FakeServer that replies with given bytes, stays silent, drips
 * or resets. Ports are known only at run time, so expected messages are put together inside the
 * tests. Status 0 stands for a healthy answer or for help and version, 1 for a failed check and 2
 * for a usage error.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/wire/harness.h"
#include "tests/wire/probeproc.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace probe = wire::probe;
using probe::FakeServer;
using probe::Invocation;
using probe::Outcome;

std::string wantRequest(int port) {
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n";
}

// An empty path means there is no probe to run. GTEST_SKIP in SetUp also keeps the test body from
// running, so the tests need no such check of their own.
class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        if (probe::path().empty()) {
            GTEST_SKIP() << "the probe is not part of this build";
        }
    }
};

// s with every "{live}" and "{closed}" replaced by those ports.
std::string fill(std::string_view s, int live, int closed) {
    std::string out(s);
    // The pairs deduce const char* for the key, which gives both the same type, as the braced list
    // needs. It is also why the length below comes from a string_view: sizeof would give the size
    // of a pointer.
    for (auto [key, port] : {std::pair{"{live}", live}, std::pair{"{closed}", closed}}) {
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key)) {
            out.replace(at, std::string_view(key).size(), std::to_string(port));
        }
    }
    return out;
}

// The usage line of the probe invoked as name.
std::string usageOf(std::string_view name) {
    return "usage: " + std::string(name) +
           " [--host HOST] [--port PORT] [--timeout DURATION] [--help] [--version]\n";
}

// A named string that lives as long as the program, because HelpAndVersion keeps string_views of
// it in its table. A temporary from usageOf there would leave those views dangling.
const std::string usage = usageOf("health-probe");

TEST_F(Probe, PassesWhileTheServerRunsAndFailsOnceItHasStopped) {
    wire::Proc srv = wire::Proc::startAnyPort();
    // Kept in a local because the second run needs the same port after the server has gone.
    int port = srv.port();
    Outcome up = probe::run(std::to_string(port), 10s);
    EXPECT_TRUE(wire::exitedWith(up.status, 0));
    EXPECT_EQ(up.err, "");

    srv.signal(SIGTERM);
    // The server must have exited before the second run: until then its socket could still accept,
    // and the probe might pass or fail with another message. The exit status 0 also shows that
    // SIGTERM ends it in order.
    ASSERT_TRUE(wire::exitedWith(srv.wait(10s), 0));
    Outcome down = probe::run(std::to_string(port), 10s);
    EXPECT_TRUE(wire::exitedWith(down.status, 1));
    EXPECT_EQ(down.err,
              "health-probe: connect 127.0.0.1:" + std::to_string(port) + ": connection refused\n");
}

// The command line against a real server ({live}) and a port where nothing
// listens ({closed}): 0 for a healthy answer, 1 when it cannot be had, 2 with
// the usage line for a command line or PORT it cannot use.
TEST_F(Probe, TakesItsOptions) {
    struct Case {
        std::string_view name;
        std::vector<std::string_view> args;
        // Without a value, PORT is not set for the run; an empty string would be a different case,
        // which DefaultsTo8080 covers.
        std::optional<std::string_view> port;
        int code;
        std::string_view err;  // the message after "health-probe: "; for code 2 the usage follows
    };

    // Where option and PORT compete, one holds the live port and the other the closed one, so the
    // status tells which was used: portOptionOverEnvironment gives 0 only if the option wins. The
    // time limits sit around 1 h = 3600 s: 3601s is one second over, 1.001h is 3603.6 s and also
    // over, while 0.5h and 0.25s come to whole milliseconds and pass. 1.5ms does not.
    // hostIpv6LongForm expects the address back in its short form, in brackets.
    const Case cases[] = {
        {"portFromEnvironment", {}, "{live}", 0, ""},
        {"portOptionOverEnvironment", {"--port", "{live}"}, "{closed}", 0, ""},
        {"portOptionWithEquals", {"--port={live}"}, "{closed}", 0, ""},
        {"portOptionToClosed",
         {"--port", "{closed}"},
         "{live}",
         1,
         "connect 127.0.0.1:{closed}: connection refused"},
        {"lastOfRepeatedCounts", {"--port", "{closed}", "--port", "{live}"}, std::nullopt, 0, ""},
        {"badPortUnusedWhenGiven", {"--port", "{live}"}, "abc", 0, ""},
        {"hostIpv4", {"--host", "127.0.0.1", "--port", "{live}"}, std::nullopt, 0, ""},
        {"hostIpv6", {"--host", "::1", "--port", "{live}"}, std::nullopt, 0, ""},
        {"hostIpv6InBrackets", {"--host=[::1]", "--port={live}"}, std::nullopt, 0, ""},
        {"hostIpv6LongForm",
         {"--host", "0:0:0:0:0:0:0:1", "--port", "{closed}"},
         std::nullopt,
         1,
         "connect [::1]:{closed}: connection refused"},
        {"timeoutInMilliseconds", {"--timeout", "500ms"}, "{live}", 0, ""},
        {"timeoutInSecondsBare", {"--timeout=3"}, "{live}", 0, ""},
        {"timeoutFractional", {"--timeout", "0.25s"}, "{live}", 0, ""},
        {"timeoutAnHour", {"--timeout", "1h"}, "{live}", 0, ""},
        {"timeoutPartOfAnHour", {"--timeout=0.5h"}, "{live}", 0, ""},
        // Usage errors.
        {"unknownOption", {"--bogus"}, "{live}", 2, "unknown option \"--bogus\""},
        {"unknownOptionWithValue", {"--bogus=1"}, "{live}", 2, "unknown option \"--bogus\""},
        {"shortOption", {"-p", "{live}"}, "{live}", 2, "unknown option \"-p\""},
        {"argument",
         {"--port", "{live}", "/nope"},
         std::nullopt,
         2,
         "unexpected argument \"/nope\""},
        {"valueMissing", {"--port"}, "{live}", 2, "option --port needs a value"},
        {"valueOnHelp", {"--help=yes"}, "{live}", 2, "option --help takes no value"},
        {"portTooLarge", {"--port", "99999"}, "{live}", 2, "invalid port \"99999\""},
        {"portZero", {"--port", "0"}, "{live}", 2, "invalid port \"0\""},
        {"portEmpty", {"--port="}, "{live}", 2, "invalid port \"\""},
        {"portUnknownName",
         {"--port", "nosuchservice"},
         "{live}",
         2,
         "unknown port \"nosuchservice\""},
        {"envPortTooLarge", {}, "99999", 2, "PORT: invalid port \"99999\""},
        {"envPortZero", {}, "0", 2, "PORT: invalid port \"0\""},
        {"envPortUnknownName", {}, "nosuchservice", 2, "PORT: unknown port \"nosuchservice\""},
        {"envHostAndPort", {}, "127.0.0.1:9000", 2, "PORT: unknown port \"127.0.0.1:9000\""},
        {"hostName",
         {"--host", "localhost"},
         "{live}",
         2,
         "invalid host \"localhost\": not an IPv4 or IPv6 address"},
        {"hostWithPort",
         {"--host", "127.0.0.1:{live}"},
         std::nullopt,
         2,
         "invalid host \"127.0.0.1:{live}\": not an IPv4 or IPv6 address"},
        {"hostIpv4InBrackets",
         {"--host", "[127.0.0.1]"},
         "{live}",
         2,
         "invalid host \"[127.0.0.1]\": not an IPv4 or IPv6 address"},
        {"timeoutZero",
         {"--timeout", "0s"},
         "{live}",
         2,
         "invalid duration \"0s\": want whole milliseconds from 1ms to 1h, such as 2s or 500ms"},
        {"timeoutOverAnHour",
         {"--timeout", "3601s"},
         "{live}",
         2,
         "invalid duration \"3601s\": want whole milliseconds from 1ms to 1h, such as 2s or "
         "500ms"},
        {"timeoutPartOfAMillisecond",
         {"--timeout", "1.5ms"},
         "{live}",
         2,
         "invalid duration \"1.5ms\": want whole milliseconds from 1ms to 1h, such as 2s or "
         "500ms"},
        {"timeoutNegative",
         {"--timeout", "-1s"},
         "{live}",
         2,
         "invalid duration \"-1s\": want whole milliseconds from 1ms to 1h, such as 2s or 500ms"},
        {"timeoutOverAnHourInHours",
         {"--timeout", "1.001h"},
         "{live}",
         2,
         "invalid duration \"1.001h\": want whole milliseconds from 1ms to 1h, such as 2s or "
         "500ms"},
        {"timeoutUnknownUnit",
         {"--timeout", "2m"},
         "{live}",
         2,
         "invalid duration \"2m\": want whole milliseconds from 1ms to 1h, such as 2s or 500ms"},
    };
    // One server serves the whole table. The rows for ::1 that expect 0 need it to answer on IPv6
    // loopback as well as on 127.0.0.1.
    wire::Proc srv = wire::Proc::startAnyPort();
    // Port 0 would be filled in for {live}, which the probe rejects as a usage error, so the table
    // could not tell anything.
    ASSERT_NE(srv.port(), 0);
    int closed = wire::closedPort();
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Invocation r;
        for (std::string_view a : tc.args) {
            r.args.push_back(fill(a, srv.port(), closed));
        }
        if (tc.port) {
            r.port = fill(*tc.port, srv.port(), closed);
        }
        Outcome out = probe::run(r, 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, tc.code));
        // An empty err means no output at all, not a bare prefix. Otherwise the message is one
        // line, and for status 2 the usage line follows it: "health-probe: invalid port \"0\"" and
        // then "usage: health-probe ...".
        std::string want =
            tc.err.empty() ? "" : "health-probe: " + fill(tc.err, srv.port(), closed) + "\n";
        EXPECT_EQ(out.err, tc.code == 2 ? want + usage : want);
        // Standard output stays empty even when the check passes; the exit status alone carries
        // the good result.
        EXPECT_EQ(out.out, "");
    }
}

// Help and the version go to standard output with status 0, whatever PORT
// holds, and are no check of the server.
TEST_F(Probe, HelpAndVersion) {
    struct Case {
        std::string_view name;
        std::vector<std::string> args;
        std::optional<std::string> port;
        std::string_view outStart;
    };

    // Port 99999 and PORT "abc" are usage errors elsewhere; here --help wins over both, although
    // it comes last. The version row ends with a space, so the text after it is left open.
    const Case cases[] = {
        {"help", {"--help"}, std::nullopt, usage},
        {"helpBesideOptions", {"--port", "99999", "--help"}, "abc", usage},
        {"version", {"--version"}, "abc", "health-probe (health-server) "},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Outcome out = probe::run(Invocation{tc.args, tc.port}, 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, 0));
        // Only the start is compared, because the help text goes on after its usage line.
        EXPECT_TRUE(out.out.starts_with(tc.outStart)) << out.out;
        EXPECT_EQ(out.err, "");
    }
    Outcome help = probe::run(Invocation{{"--help"}, std::nullopt}, 10s);
    for (std::string_view option : {"--host HOST", "--port PORT", "--timeout DURATION"}) {
        // The newline and two spaces make the option begin a line of its own. The usage line
        // already holds "--host HOST" within brackets, so a search for the bare words would
        // succeed even if the option had no entry.
        EXPECT_NE(help.out.find("\n  " + std::string(option)), std::string::npos) << option;
    }
}

// Its lines begin with the name it was invoked by, as a container's /probe
// or the installed health-probe.
TEST_F(Probe, NamesItselfAsInvoked) {
    struct Case {
        std::string_view argv0, name;
    };

    // The name is what follows the last slash of argv0. An empty argv0 falls back to
    // "health-probe".
    const Case cases[] = {
        {"/probe", "probe"},
        {"/usr/bin/health-probe", "health-probe"},
        {"./check", "check"},
        {"", "health-probe"},
    };
    int closed = wire::closedPort();
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.argv0);
        Outcome out =
            probe::run(Invocation{{}, std::to_string(closed), std::string(tc.argv0)}, 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, 1));
        EXPECT_EQ(out.err, std::string(tc.name) + ": connect 127.0.0.1:" + std::to_string(closed) +
                               ": connection refused\n");
        // A second run with a usage error, since the name appears twice there: before the message
        // and in the usage line.
        Outcome bad = probe::run(Invocation{{"--bogus"}, std::nullopt, std::string(tc.argv0)}, 10s);
        EXPECT_TRUE(wire::exitedWith(bad.status, 2));
        EXPECT_EQ(bad.err,
                  std::string(tc.name) + ": unknown option \"--bogus\"\n" + usageOf(tc.name));
    }
}

// A reader of its output that has gone away does not kill it with SIGPIPE:
// the status still tells what it found.
TEST_F(Probe, OutlivesAReaderThatHasGone) {
    struct Case {
        std::string_view name;
        Invocation run;
        int code;
    };

    int closed = wire::closedPort();
    // The last two flags of an Invocation take away the reader of standard output and of standard
    // error, in that order. Each row removes the one its run writes to, so the write really meets
    // a closed pipe.
    const Case cases[] = {
        {"failureWithStderrGone",
         Invocation{{"--port", std::to_string(closed)}, std::nullopt, "health-probe", false, true},
         1},
        {"usageWithStderrGone", Invocation{{"--bogus"}, std::nullopt, "health-probe", false, true},
         2},
        {"helpWithStdoutGone", Invocation{{"--help"}, std::nullopt, "health-probe", true, false},
         0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Outcome out = probe::run(tc.run, 10s);
        // No value means the probe had not ended within the bound. The test has to stop here, as
        // the next line dereferences the status.
        ASSERT_TRUE(out.status.has_value());
        EXPECT_FALSE(WIFSIGNALED(*out.status)) << "killed by signal " << WTERMSIG(*out.status);
        EXPECT_TRUE(wire::exitedWith(out.status, tc.code));
    }
}

// Feeds the probe raw replies and checks its verdict: only status 200 with a body of exactly "ok"
// passes. A bad status is reported before the body is looked at, so a 500 with "ok" gives "status
// 500". Control bytes in a message are written as \x and two hex digits, as in "ok\x0a" for a body
// with a newline after it.
TEST_F(Probe, JudgesTheAnswer) {
    struct Case {
        std::string_view name, reply;
        int code;
        std::string_view err;
    };

    // The rows differ in how the body's end is found. Content-Length 5 with two bytes sent is cut
    // short; with no length, the body runs until the connection closes. Chunked framing overrides
    // a length: chunkedOverALength says 9 but its single chunk of 2 gives "ok". Two chunks of 1
    // join to "ok", with extension and trailer dropped. A chunk of size 1 holding "ok" is
    // malformed, because "k" stands where the line end belongs.
    const Case cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, ""},
        {"okOnHttp10ToClose", "HTTP/1.0 200 OK\r\n\r\nok", 0, ""},
        {"serverError", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nok", 1,
         "health-probe: status 500\n"},
        {"notFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nok", 1,
         "health-probe: status 404\n"},
        {"wrongBody", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno", 1,
         "health-probe: body \"no\"\n"},
        {"longerBody", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n", 1,
         "health-probe: body \"ok\\x0a\"\n"},
        {"longerBodyToClose", "HTTP/1.1 200 OK\r\n\r\nokay", 1, "health-probe: body \"okay\"\n"},
        {"bodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", 1,
         "health-probe: body cut short at \"ok\"\n"},
        {"notHttp", "SSH-2.0-x\r\n\r\n", 1,
         "health-probe: malformed reply \"SSH-2.0-x\\x0d\\x0a\\x0d\\x0a\"\n"},
        {"headCutShort", "HTTP/1.1 200 OK\r\n", 1,
         "health-probe: malformed reply \"HTTP/1.1 200 OK\\x0d\\x0a\"\n"},
        {"closedAtOnce", "", 1, "health-probe: connection closed without a reply\n"},
        // A proxy may pass the answer on chunked: its data is what counts.
        {"chunkedOk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         0, ""},
        {"chunkedInPiecesWithExtensionAndTrailer",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n1;x=y\r\no\r\n1\r\nk\r\n"
         "0\r\nX-Trailer: 1\r\n\r\n",
         0, ""},
        {"chunkedOverALength",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: "
         "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         0, ""},
        {"chunkedWrongBody",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nok!\r\n0\r\n\r\n", 1,
         "health-probe: body \"ok!\"\n"},
        {"chunkedWithoutLastChunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", 1,
         "health-probe: body cut short at \"ok\"\n"},
        {"chunkedBadSize",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n", 1,
         "health-probe: malformed chunked body "
         "\"zz\\x0d\\x0aok\\x0d\\x0a0\\x0d\\x0a\\x0d\\x0a\"\n"},
        {"chunkedDataLongerThanItsSize",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nok\r\n0\r\n\r\n", 1,
         "health-probe: malformed chunked body \"1\\x0d\\x0aok\\x0d\\x0a0\\x0d\\x0a\\x0d\\x0a\"\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new fake for each row, so that request() below holds this row's request and nothing
        // from an earlier one.
        FakeServer fake(FakeServer::Mode::reply, std::string(tc.reply));
        ASSERT_NE(fake.port(), 0);
        Outcome out = probe::run(std::to_string(fake.port()), 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, tc.code));
        EXPECT_EQ(out.err, tc.err);
        // Checked for failing rows too: the request is the same whatever the reply turns out to
        // be.
        EXPECT_EQ(fake.request(), wantRequest(fake.port()));
    }
}

// The time limit covers the whole exchange: a server that sends a byte now
// and then must not keep the probe waiting longer. The limit is 2 s unless
// --timeout sets another.
TEST_F(Probe, GivesUpWhenItsTimeIsUp) {
    struct Case {
        std::string_view name;
        FakeServer::Mode mode;
        std::vector<std::string> args;
        milliseconds bound;
        std::string_view err;
    };

    // Each bound is the time limit plus one second: 2 s gives 3 s, 500 ms gives 1500 ms, 1.25 s
    // gives 2250 ms. That leaves room to start the process, while a probe that began its wait anew
    // at each dripped byte would overrun and have no exit status to show.
    const Case cases[] = {
        {"silent", FakeServer::Mode::silent, {}, 3s, "health-probe: timed out after 2s\n"},
        {"drip", FakeServer::Mode::drip, {}, 3s, "health-probe: timed out after 2s\n"},
        {"silentShort",
         FakeServer::Mode::silent,
         {"--timeout", "500ms"},
         1500ms,
         "health-probe: timed out after 500ms\n"},
        {"dripFractional",
         FakeServer::Mode::drip,
         {"--timeout=1.25s"},
         2250ms,
         "health-probe: timed out after 1.25s\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeServer fake(tc.mode, "");
        ASSERT_NE(fake.port(), 0);
        Outcome out = probe::run(Invocation{tc.args, std::to_string(fake.port())}, tc.bound);
        EXPECT_TRUE(wire::exitedWith(out.status, 1));
        EXPECT_EQ(out.err, tc.err);
    }
}

// A server that resets every connection as it accepts it is unreachable, and
// the probe says so as soon as the reset comes, whatever time it was given:
// with an hour to wait, a probe that took the reset for silence would still
// be waiting when the bound ends it.
TEST_F(Probe, ReportsAResetAtOnce) {
    FakeServer fake(FakeServer::Mode::reset, "");
    ASSERT_NE(fake.port(), 0);
    Outcome out = probe::run(Invocation{{"--timeout", "1h"}, std::to_string(fake.port())}, 30s);
    ASSERT_TRUE(out.status.has_value()) << "still waiting after 30 s";
    EXPECT_TRUE(wire::exitedWith(out.status, 1));
    // The reset may meet the connect, the request or the read.
    std::string peer = "127.0.0.1:" + std::to_string(fake.port());
    std::smatch m;
    // regex_match has to cover the whole of err, so a second line or another cause, such as a
    // time-out, fails here.
    EXPECT_TRUE(std::regex_match(
        out.err, m,
        std::regex("health-probe: (connect|write|read) " + peer + ": connection reset by peer\n")))
        << out.err;
}

// Unset and empty PORT both mean 8080, checked with a stand-in there when
// that port is free on this host.
TEST_F(Probe, DefaultsTo8080) {
    for (const char* name : {"unset", "empty"}) {
        SCOPED_TRACE(name);
        // Built inside the loop, so the fake of the first round is destroyed before the second
        // asks for port 8080 again.
        FakeServer fake(FakeServer::Mode::reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                        8080);
        if (fake.port() == 0) {
            GTEST_SKIP() << "port 8080 is in use on this host";
        }
        std::optional<std::string> port;
        // Compared through a string_view because name is a const char*, where == would compare
        // addresses. The "unset" round leaves port without a value.
        if (std::string_view(name) == "empty") {
            port = "";
        }
        Outcome out = probe::run(port, 10s);
        EXPECT_TRUE(wire::exitedWith(out.status, 0));
        EXPECT_EQ(out.err, "");
        // The Host header shows the port the probe took by default, besides the fact that the fake
        // was reached.
        EXPECT_EQ(fake.request(), wantRequest(8080));
    }
}

}  // namespace
