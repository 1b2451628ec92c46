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
    int g = sw.add(conns, {data, data.size(), 0, true, 0});
    sw.run(Clock::now() + makeWithin, [&] { return sw.allMade(g) && sw.allReplied(g); });
    sw.run(Clock::now() + holdFor);
    return counted("idle", sw.counts(g, headClock));
}

// Every connection sends a whole head just under the limit at once; each
// must be answered within its head clock.
Outcome bigHeads(Swarm& sw, int conns) {
    static const std::string data = bigHead(1040000);
    int g = sw.add(conns, {data, data.size(), 0, true, 0});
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
    int g = sw.add(conns, {data, 1 << 20, start.size(), true, 0});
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
    int g = sw.add(conns, {data, 1000000, 0, false, 4096});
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
    int stuck = sw.add(conns, {head, head.size(), 0, true, 0});
    sw.run(Clock::now() + makeWithin, [&] { return sw.allMade(stuck) && sw.allTakenIn(stuck); });
    int g = sw.add(conns, {big, big.size(), 0, true, 0});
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
};

}  // namespace

std::span<const Flood> floods() {
    return all;
}

}  // namespace flood
