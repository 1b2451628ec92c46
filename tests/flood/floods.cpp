#include "tests/flood/floods.h"

#include <string>

namespace flood {

namespace {

using namespace std::chrono_literals;

// The server's head clock: a head must be whole within 5 s of its connect.
constexpr auto headClock = 5s;
// How long the connections of a flood that stays are held once all are made.
constexpr auto holdFor = 5s;
// Time to make the connections: generous, for an emulated machine.
constexpr auto makeWithin = 30s;

const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// A GET /health head of exactly n bytes, padded with one long field.
std::string bigHead(size_t n) {
    std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return start + std::string(n - start.size() - 4, 'a') + "\r\n\r\n";
}

// About a mebibyte of quotes: the query of the longest reply a head can
// ask for, a 301 that repeats it in its Location and, escaped, in its link.
const std::string& longQuery() {
    static const std::string q(1040000, '"');
    return q;
}

std::string longHead() {
    return "GET //?" + longQuery() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// Requests pipelined past 60,000 bytes.
std::string pipelined(std::string_view request) {
    std::string data;
    while (data.size() < 60000) {
        data += request;
    }
    return data;
}

// A head of about 4 KiB whose 301 is the longest such a head makes, with a
// body that never comes.
std::string stuckRedirect() {
    return "GET //?" + std::string(3900, '"') +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
}

Outcome counted(std::string_view name, const GroupCounts& n) {
    Outcome o;
    o.flood = name;
    o.made = n.made;
    o.held = n.held;
    o.answered = n.answered;
    return o;
}

// Each connection sends GET /health, reads its answer and then stays, idle,
// kept alive.
Outcome idle(Swarm& sw, int conns) {
    static const std::string data = health;
    int g = sw.add(conns, {data, data.size(), 0, true, 0, {}});
    sw.run(Clock::now() + makeWithin, [&] { return sw.allMade(g) && sw.allReplied(g); });
    sw.run(Clock::now() + holdFor);
    return counted("idle", sw.counts(g, headClock));
}

// Every connection sends a whole head just under the limit at once; each
// must be answered within its head clock.
Outcome bigHeads(Swarm& sw, int conns) {
    static const std::string data = bigHead(1040000);
    int g = sw.add(conns, {data, data.size(), 0, true, 0, {}});
    sw.run(Clock::now() + headClock + 1s, [&] { return sw.allReplied(g); });
    GroupCounts n = sw.counts(g, headClock);
    Outcome o = counted("bigheads", n);
    o.mustAnswer = conns;
    o.answeredLate = n.answeredLate;
    return o;
}

// Every connection sends 1 MiB of a head that never ends, as fast as the
// server takes it, until the head clocks run out.
Outcome unfinished(Swarm& sw, int conns) {
    static const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    static const std::string data = start + std::string(64 * 1024, 'a');
    int g = sw.add(conns, {data, 1 << 20, start.size(), true, 0, {}});
    sw.run(Clock::now() + headClock + 2s);
    return counted("unfinished", sw.counts(g, headClock));
}

// Every connection pipelines GET /health and reads nothing; a small receive
// window makes the replies back up into the server at once.
Outcome pipeline(Swarm& sw, int conns) {
    static std::string data;
    while (data.size() < 60000) {
        data += health;
    }
    int g = sw.add(conns, {data, 1000000, 0, false, 4096, {}});
    sw.run(Clock::now() + makeWithin, [&] { return sw.allMade(g); });
    sw.run(Clock::now() + holdFor);
    return counted("pipeline", sw.counts(g, headClock));
}

// Every connection sends a head whose target is 1 MiB and which announces a
// body that never comes; once the server has taken them all in, as many
// connections send a whole big head, which must all be answered in time.
Outcome stuckBodies(Swarm& sw, int conns) {
    static const std::string head = "GET /health?" + std::string((1 << 20) - 8, 'a') +
                                    " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    static const std::string big = bigHead(1040000);
    int stuck = sw.add(conns, {head, head.size(), 0, true, 0, {}});
    sw.run(Clock::now() + makeWithin, [&] { return sw.allMade(stuck) && sw.allTakenIn(stuck); });
    int g = sw.add(conns, {big, big.size(), 0, true, 0, {}});
    sw.run(Clock::now() + headClock + 1s, [&] { return sw.allReplied(g); });
    GroupCounts s = sw.counts(stuck, headClock);
    GroupCounts n = sw.counts(g, headClock);
    Outcome o = counted("stuck", n);
    o.made += s.made;
    o.held += s.held;
    o.mustAnswer = conns;
    o.answeredLate = n.answeredLate;
    o.note = std::to_string(s.held) + " of " + std::to_string(conns) + " stuck bodies held";
    return o;
}

// Adds b's counts to o's.
void add(Outcome& o, const GroupCounts& b) {
    o.made += b.made;
    o.held += b.held;
    o.answered += b.answered;
}

// One connection asks for the longest reply and reads it all, then as many
// as the flood has at once; every byte must be the one the server makes of
// that request anywhere.
Outcome longRead(Swarm& sw, int conns) {
    static const std::string head = longHead();
    static const std::string want = longRedirect(longQuery());
    const Script sc{head, head.size(), 0, true, 0, want};
    int one = sw.add(1, sc);
    sw.run(Clock::now() + makeWithin, [&] { return sw.allReplied(one); });
    int many = sw.add(conns, sc);
    sw.run(Clock::now() + makeWithin, [&] { return sw.allReplied(many); });
    Outcome o = counted("longread", sw.counts(one, headClock));
    add(o, sw.counts(many, headClock));
    o.mustAnswer = conns + 1;
    return o;
}

// The same requests, one then many at once, from clients that read nothing.
Outcome longUnread(Swarm& sw, int conns) {
    static const std::string head = longHead();
    const Script sc{head, head.size(), 0, false, 4096, {}};
    int one = sw.add(1, sc);
    sw.run(Clock::now() + makeWithin, [&] { return sw.allTakenIn(one); });
    int many = sw.add(conns, sc);
    sw.run(Clock::now() + makeWithin, [&] { return sw.allMade(many) && sw.allTakenIn(many); });
    sw.run(Clock::now() + holdFor);
    Outcome o = counted("longunread", sw.counts(one, headClock));
    add(o, sw.counts(many, headClock));
    return o;
}

// Every connection pipelines a request whose reply is not a 200 and reads
// nothing, as pipeline does.
Outcome pipelineOf(Swarm& sw, int conns, std::string_view name, const std::string& data) {
    int g = sw.add(conns, {data, 1000000, 0, false, 4096, {}});
    sw.run(Clock::now() + makeWithin, [&] { return sw.allMade(g); });
    sw.run(Clock::now() + holdFor);
    return counted(name, sw.counts(g, headClock));
}

Outcome pipeline404(Swarm& sw, int conns) {
    static const std::string data = pipelined("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    return pipelineOf(sw, conns, "pipe404", data);
}

Outcome pipeline405(Swarm& sw, int conns) {
    static const std::string data = pipelined("DELETE /health HTTP/1.1\r\nHost: x\r\n\r\n");
    return pipelineOf(sw, conns, "pipe405", data);
}

// Every connection sends a head of about 4 KiB whose 301 is long, with a
// body that never comes.
Outcome stuckRedirects(Swarm& sw, int conns) {
    static const std::string head = stuckRedirect();
    int g = sw.add(conns, {head, head.size(), 0, true, 0, {}});
    sw.run(Clock::now() + makeWithin, [&] { return sw.allMade(g) && sw.allTakenIn(g); });
    sw.run(Clock::now() + holdFor);
    return counted("stuck301", sw.counts(g, headClock));
}

// Every flood at once, smaller, and once they are all in and the unfinished
// heads' clocks have run out, whole big heads, which must all be answered in
// time.
Outcome mixed(Swarm& sw, int conns) {
    static const std::string health1 = health;
    static const std::string unfinishedData =
        "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(64 * 1024, 'a');
    static const std::string pipeHealth = pipelined(health);
    static const std::string pipe404 = pipelined("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    static const std::string pipe405 = pipelined("DELETE /health HTTP/1.1\r\nHost: x\r\n\r\n");
    static const std::string stuck = stuckRedirect();
    static const std::string longOne = longHead();
    static const std::string big = bigHead(1040000);
    const int groups[] = {
        sw.add(5000, {health1, health1.size(), 0, true, 0, {}}),
        sw.add(1000, {pipeHealth, 1000000, 0, false, 4096, {}}),
        sw.add(300, {pipe404, 1000000, 0, false, 4096, {}}),
        sw.add(300, {pipe405, 1000000, 0, false, 4096, {}}),
        sw.add(500, {unfinishedData, 1 << 20, 38, true, 0, {}}),
        sw.add(300, {stuck, stuck.size(), 0, true, 0, {}}),
        sw.add(20, {longOne, longOne.size(), 0, false, 4096, {}}),
    };
    sw.run(Clock::now() + makeWithin, [&] {
        for (int g : groups) {
            if (!sw.allMade(g)) {
                return false;
            }
        }
        return true;
    });
    // Until the unfinished heads' clocks have run out: what they held goes
    // back, or the big heads would queue behind hundreds of them for room
    // that the pool gives two or three at a time.
    sw.run(Clock::now() + headClock + 1s);
    int g = sw.add(conns, {big, big.size(), 0, true, 0, {}});
    sw.run(Clock::now() + headClock + 1s, [&] { return sw.allReplied(g); });
    GroupCounts n = sw.counts(g, headClock);
    Outcome o = counted("mixed", n);
    o.mustAnswer = conns;
    o.answeredLate = n.answeredLate;
    int held = 0;
    for (int each : groups) {
        held += sw.counts(each, headClock).held;
    }
    o.note = std::to_string(held) + " of 7,420 others held";
    return o;
}

constexpr Flood all[] = {
    {"idle", "connections each kept alive after one GET /health, then silent", 15000, 1, idle},
    {"bigheads", "whole 1,040,000-byte heads for GET /health sent at once; all answered", 70, 1,
     bigHeads},
    {"unfinished", "connections each sending 1 MiB of a head that never ends", 2000, 1, unfinished},
    {"pipeline", "connections pipelining GET /health and reading nothing", 5000, 1, pipeline},
    {"stuck",
     "heads with 1 MiB targets and bodies that never come, then as many big heads; "
     "the big heads all answered",
     70, 2, stuckBodies},
    {"longread", "GETs whose 301 is the longest, one then these at once, read in full and checked",
     50, 1, longRead},
    {"longunread", "GETs whose 301 is the longest, one then these at once, read by no one", 50, 1,
     longUnread},
    {"pipe404", "connections pipelining GET /nothing (404) and reading nothing", 4000, 1,
     pipeline404},
    {"pipe405", "connections pipelining DELETE /health (405) and reading nothing", 4000, 1,
     pipeline405},
    {"stuck301", "heads of about 4 KiB whose 301 is long, with bodies that never come", 2000, 1,
     stuckRedirects},
    // 7,455 connections in all: 213 times its own.
    {"mixed",
     "5,000 idle, 1,600 pipelining, 500 unfinished heads, 300 stuck 301s and 20 long 301s "
     "unread, then these whole big heads; all answered",
     35, 213, mixed},
};

}  // namespace

std::span<const Flood> floods() {
    return all;
}

}  // namespace flood
