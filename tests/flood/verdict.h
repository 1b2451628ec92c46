#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the flood client decides from what it saw: whether the bytes of a
// connection make a reply, how the probes went, and whether a flood passed.
// Pure functions, so that the judging is tested apart from any socket.
namespace flood {

// How far the bytes a server sent on one connection go towards one reply.
enum class Reply { incomplete, ok, other };

// Matches the bytes a connection receives, a piece at a time and without
// keeping them, against the whole reply it must get, in which each '\0'
// stands for any one byte (the Date's).
class ReplyMatch {
public:
    explicit ReplyMatch(std::string_view want = {}) : want_(want) {}

    void take(std::string_view got);

    // ok once all of the reply came and nothing else, incomplete while the
    // connection is open and it has not, other once it went wrong.
    Reply verdict(bool closed) const;

private:
    std::string_view want_;
    size_t at_ = 0;
    bool wrong_ = false;
};

// The server's whole reply to "GET //?" + query + " HTTP/1.1", with a Host
// and "Connection: close": a 301 to "/?" + query whose link is chunked, its
// Date as '\0's. query must be longer than the server's reply buffer.
std::string longRedirect(std::string_view query);

// Judges got, the first bytes a connection received. ok once a whole
// "HTTP/1.1 200" reply whose Content-Length body is "ok" is in; other once a
// whole reply of another kind is in, or when closed is true and no whole
// reply came; incomplete until then.
Reply judgeReply(std::string_view got, bool closed);

// The probes of one flood: the times of those answered, in milliseconds, and
// how many were not answered in time or not answered right.
struct ProbeTimes {
    std::vector<double> answeredMs;
    std::vector<double> startedS;  // when each answered one began, in seconds from the first
    int failed = 0;
    std::string firstFailure;  // why the first failed probe failed
};

struct ProbeStats {
    int sent = 0;
    int failed = 0;
    int slow = 0;  // answered, but later than the bound
    double medianMs = 0;
    double worstMs = 0;
    double worstAtS = 0;  // when the worst began, in seconds from the first probe
    std::string firstFailure;
};

// Sums the probes up against boundMs: the median and the worst of the
// answered ones, and the count that came later than boundMs.
ProbeStats summarize(const ProbeTimes& p, double boundMs);

// What one flood did and what it had to do.
struct Outcome {
    std::string_view flood;
    int made = 0;          // connections that were established
    int held = 0;          // of those, the ones still open at the end
    int answered = 0;      // connections whose request got its 200 "ok"
    int mustAnswer = 0;    // answers the flood needs within their head clocks; 0 for none
    int answeredLate = 0;  // answers that came, but after the head clock
    std::string note;      // what else the flood tells, for the report
    ProbeStats probes;
};

// The faults of a flood, "; "-separated, or "" when it passed: a probe that
// failed or came later than boundMs, no probe at all, or fewer answers than
// the flood must have.
std::string faults(const Outcome& o, double boundMs);

// One line for the report: the counts, the probes and the verdict.
std::string reportLine(const Outcome& o, double boundMs);

}  // namespace flood
