/*
 * Checks how the flood tests judge what they receive: replies, probe timings and the final report.
 * Replies are judged in two ways, from the bytes gathered so far by judgeReply and piece by piece
 * against an expected text by ReplyMatch. Both are asked for a verdict with the connection open
 * and closed, because a partial reply may still be completed only while it is open. The later
 * tables cover summarize, which reduces probe times to statistics, and faults and reportLine,
 * which turn an Outcome into text.
 */
#include "tests/flood/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using flood::longRedirect;
using flood::Reply;

const std::string okReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";

struct ReplyCase {
    std::string_view name;
    std::string got;
    Reply open, closed;  // the verdict while the connection is open, and once it is closed
};

// Closing the connection changes only the incomplete rows, which become other; ok and other stand
// either way. Bytes behind the declared length don't spoil a reply here: two replies back to back
// are still ok.
const ReplyCase replyCases[] = {
    {"wholeOk", okReply, Reply::ok, Reply::ok},
    {"nothingYet", "", Reply::incomplete, Reply::other},
    {"headNotEnded", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", Reply::incomplete, Reply::other},
    {"bodyShort", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no", Reply::incomplete, Reply::other},
    {"fieldNameInAnyCase", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:  2 \r\n\r\nok", Reply::ok,
     Reply::ok},
    {"nameInsideAValueIsNotAField",
     "HTTP/1.1 200 OK\r\nX-Note: content-length: 5\r\nContent-Length: 2\r\n\r\nok", Reply::ok,
     Reply::ok},
    {"nextReplyBehindIt", okReply + okReply, Reply::ok, Reply::ok},
    {"notFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", Reply::other,
     Reply::other},
    {"wrongBody", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno", Reply::other, Reply::other},
    {"longerBody", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nokk", Reply::other, Reply::other},
    {"noLength", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok", Reply::other, Reply::other},
    {"lengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", Reply::other,
     Reply::other},
    {"otherVersion", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", Reply::other, Reply::other},
};

TEST(Verdict, JudgesTheFirstReply) {
    for (const ReplyCase& tc : replyCases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(flood::judgeReply(tc.got, false), tc.open);
        EXPECT_EQ(flood::judgeReply(tc.got, true), tc.closed);
    }
}

// A whole reply matched a piece at a time: '\0' is any byte, and anything
// else must be the byte itself, with nothing after the end.
TEST(Verdict, MatchesAWholeReplyInPieces) {
    const std::string want = longRedirect(std::string(3000, '"'));
    // A copy with the first run of '\0' filled in, so that the wildcard places are tried with a
    // real byte. If no such run exists, find gives npos and the loop doesn't start.
    std::string got = want;
    for (size_t at = got.find(std::string(29, '\0')); at < got.size() && got[at] == '\0'; ++at) {
        got[at] = 'D';
    }

    // The oneByteWrong row swaps the byte at offset 100 and keeps the length, so it needs a byte
    // there that is neither a wildcard nor already 'x'.
    struct Case {
        std::string_view name;
        std::string got;
        Reply open, closed;
    } cases[] = {
        {"whole", got, Reply::ok, Reply::ok},
        {"short", got.substr(0, got.size() - 1), Reply::incomplete, Reply::other},
        {"nothing", "", Reply::incomplete, Reply::other},
        {"oneByteWrong", got.substr(0, 100) + "x" + got.substr(101), Reply::other, Reply::other},
        {"moreAfterIt", got + "H", Reply::other, Reply::other},
    };

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The last size hands over the whole input in one call. With size 1 the extra 'H' of
        // moreAfterIt comes in a call of its own, after the match was complete, and must still
        // turn ok into other.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, tc.got.size() + 1}) {
            // The matcher carries its position from one take to the next, so each piece size needs
            // a new one.
            flood::ReplyMatch m(want);
            for (size_t at = 0; at < tc.got.size(); at += piece) {
                m.take(std::string_view(tc.got).substr(at, piece));
            }
            EXPECT_EQ(m.verdict(false), tc.open) << "pieces of " << piece;
            EXPECT_EQ(m.verdict(true), tc.closed) << "pieces of " << piece;
        }
    }
    // The rows above take both sides from want and would pass whatever it said, so its text is
    // checked here: the quotes stand unescaped in Location, and the head ends with the chunked and
    // close fields.
    EXPECT_NE(want.find("Location: /?\"\"\""), std::string::npos);
    EXPECT_NE(want.find("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"),
              std::string::npos);
}

TEST(Verdict, AReplyInPiecesIsIncompleteUntilItsLastByte) {
    // Stops one byte short of the whole reply, so the longest prefix has the full head and just
    // the "o" of the body.
    for (size_t n = 0; n < okReply.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(flood::judgeReply(std::string_view(okReply).substr(0, n), false),
                  Reply::incomplete);
        EXPECT_EQ(flood::judgeReply(std::string_view(okReply).substr(0, n), true), Reply::other);
    }
}

struct ProbeCase {
    std::string_view name;
    // Durations in ms, then the time in s of each at the same index, then the failed count and the
    // first failure's text.
    flood::ProbeTimes times;
    // Failed probes count as sent: 1 timed and 2 failed give 3. Slow means strictly over the
    // bound, so of 250, 250.5, 900 and 1 two are slow.
    int sent, slow;
    // An even count averages the middle pair: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5.
    // worstAtS must stay paired with the slowest probe whatever sorting the median needs.
    double medianMs, worstMs, worstAtS;
};

// The bound is 250 ms.
const ProbeCase probeCases[] = {
    {"none", {}, 0, 0, 0, 0, 0},
    {"oddCount", {{3, 1, 2}, {0.1, 0.2, 0.3}, 0, ""}, 3, 0, 2, 3, 0.1},
    {"evenCountTakesTheMiddlePair", {{4, 1, 3, 2}, {0, 1, 2, 3}, 0, ""}, 4, 0, 2.5, 4, 0},
    {"failedCountAsSentNotTimed", {{5}, {0.4}, 2, "x"}, 3, 0, 5, 5, 0.4},
    {"onlyPastTheBoundIsSlow", {{250, 250.5, 900, 1}, {0, 1, 2, 3}, 0, ""}, 4, 2, 250.25, 900, 2},
};

TEST(Verdict, SumsUpTheProbes) {
    for (const ProbeCase& tc : probeCases) {
        SCOPED_TRACE(tc.name);
        flood::ProbeStats s = flood::summarize(tc.times, 250);
        EXPECT_EQ(s.sent, tc.sent);
        EXPECT_EQ(s.failed, tc.times.failed);
        EXPECT_EQ(s.slow, tc.slow);
        EXPECT_DOUBLE_EQ(s.medianMs, tc.medianMs);
        EXPECT_DOUBLE_EQ(s.worstMs, tc.worstMs);
        EXPECT_DOUBLE_EQ(s.worstAtS, tc.worstAtS);
    }
}

struct FaultCase {
    std::string_view name;
    // Missing answers are mustAnswer less answered, as in 70 - 67 = 3. Late answers are a fault
    // only where mustAnswer isn't 0.
    int answered, mustAnswer, answeredLate;
    int probesSent, probesFailed, probesSlow;
    std::string_view firstFailure;
    // The exact text expected, with several faults joined by "; " and empty when there is none.
    std::string_view faults;
};

const FaultCase faultCases[] = {
    {"allWell", 0, 0, 0, 50, 0, 0, "", ""},
    {"allAnswered", 70, 70, 0, 50, 0, 0, "", ""},
    {"noProbe", 0, 0, 0, 0, 0, 0, "", "no probe was made"},
    {"aProbeFailed", 0, 0, 0, 50, 2, 0, "connect: Connection refused",
     "2 probes failed (first: connect: Connection refused)"},
    {"aProbeSlow", 0, 0, 0, 50, 0, 1, "", "1 probes took over 250.0 ms"},
    {"answersMissing", 67, 70, 0, 50, 0, 0, "", "3 of 70 requests not answered"},
    {"answersLate", 70, 70, 4, 50, 0, 0, "", "4 answered after their head clock"},
    {"lateOnlyCountsWhereAnswersMust", 10, 0, 4, 50, 0, 0, "", ""},
    {"everyFaultTold", 0, 1, 0, 5, 5, 0, "no answer within 2000 ms",
     "5 probes failed (first: no answer within 2000 ms); 1 of 1 requests not answered"},
};

TEST(Verdict, NamesEveryFault) {
    for (const FaultCase& tc : faultCases) {
        SCOPED_TRACE(tc.name);
        flood::Outcome o;
        o.flood = "test";
        o.answered = tc.answered;
        o.mustAnswer = tc.mustAnswer;
        o.answeredLate = tc.answeredLate;
        o.probes.sent = tc.probesSent;
        o.probes.failed = tc.probesFailed;
        o.probes.slow = tc.probesSlow;
        o.probes.firstFailure = tc.firstFailure;
        EXPECT_EQ(flood::faults(o, 250), tc.faults);
        std::string line = flood::reportLine(o, 250);
        std::string verdict = tc.faults.empty() ? ": ok" : ": FAIL: " + std::string(tc.faults);
        // Only the end of the line is checked, so what comes before the verdict can change without
        // breaking this test.
        EXPECT_TRUE(line.ends_with(verdict)) << line;
    }
}

}  // namespace
