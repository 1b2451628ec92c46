#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/flood/verdict.h"

namespace flood {

using Clock = std::chrono::steady_clock;

// What every connection of a group sends, and whether it reads.
struct Script {
    std::string_view data;  // sent from its start; must outlive the swarm
    size_t total = 0;       // bytes sent in all; past its end data repeats from loopFrom
    size_t loopFrom = 0;
    bool read = true;       // read what comes back and judge the first reply
    int receiveBuffer = 0;  // SO_RCVBUF set before the connect, 0 for the default
    // When not empty, with read: all that comes until the server closes
    // must be this reply (see ReplyMatch); it outlives the swarm.
    std::string_view expect;
};

// The counts of one group.
struct GroupCounts {
    int made = 0;          // connections established
    int held = 0;          // of those, still open
    int answered = 0;      // whose first reply is a 200 "ok"
    int answeredLate = 0;  // of those, answered later than the clock after their connect began
    int otherReplies = 0;  // whose first reply was another one
};

// Many connections to 127.0.0.1:port, in groups that each follow a script,
// driven by one epoll loop on the calling thread. Connects start as groups
// are added, a bounded number in flight at once, so that the listen queue is
// not overrun; each connection sends its script as fast as the server takes
// it and, when its script says so, reads. A connection the server closes is
// closed here too and no longer held.
class Swarm {
public:
    explicit Swarm(int port);
    ~Swarm();
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;

    // Adds n connections that follow sc; returns the group's number.
    int add(int n, const Script& sc);

    // Runs the loop until `until` passes or done() returns true, checked
    // after every round of events.
    void run(Clock::time_point until, const std::function<bool()>& done = nullptr);

    // True once every connection of the group has been made or has failed.
    bool allMade(int group) const;

    // True once every connection of the group that is still open has sent its
    // whole script and the server's side has acknowledged every byte of it.
    bool allTakenIn(int group) const;

    // True once every connection of the group has a judged first reply or is closed.
    bool allReplied(int group) const;

    // The group's counts; answers later than `clock` after a connect began are late.
    GroupCounts counts(int group, Clock::duration clock) const;

    // Why the first connection that could not be made failed: refused, timed
    // out, or out of descriptors here. A server's reset is no failure.
    const std::string& firstFailure() const { return firstFailure_; }

    // Closes every connection.
    void closeAll();

private:
    struct Conn;
    struct Group;

    void startConnects();
    void onEvent(Conn& c, unsigned events);
    void sendSome(Conn& c);
    void watch(Conn& c);
    void drop(Conn& c, const std::string& failure);

    const int port_;
    int ep_ = -1;
    int connecting_ = 0;
    std::vector<std::unique_ptr<Group>> groups_;
    std::string firstFailure_;
};

}  // namespace flood
