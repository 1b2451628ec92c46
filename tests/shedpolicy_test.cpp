/*
 * Feeds a table of connection counts to net::decideShed and checks which rank it picks, or that it
 * picks none. The rows past the cap empty the ranks from the front one after another, which pins
 * the order of shedding. The rows with a short pool pin which ranks give way below the cap.
 */
#include "net/shedpolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using net::Rank;

// Connections in each rank, in Rank's order: stalled, lingering, body, idle,
// head, silent, reserved.
using Counts = std::array<size_t, net::rankCount>;

struct Case {
    std::string_view name;
    size_t open, cap;
    bool poolShort;
    Counts ranked;
    std::optional<Rank> shed;
    // How many of the reserved connections have stopped. With a short pool below the cap, 3
    // reserved yield Rank::reserved if 1 has stopped and nothing if 0 have.
    size_t stoppedReserved = 0;
};

// With cap 10, 10 open yield nothing and 11 yield the first rank whose count is not zero. Past the
// cap with every count zero, as with 1 open and cap 0, there is nothing to pick.
const Case cases[] = {
    {"belowTheCapNothing", 9, 10, false, {1, 1, 1, 1, 1, 1, 1}, std::nullopt},
    {"atTheCapNothing", 10, 10, false, {1, 1, 1, 1, 1, 1, 1}, std::nullopt},
    {"pastTheCapNonReadersFirst", 11, 10, false, {1, 1, 1, 1, 1, 1, 1}, Rank::stalled},
    {"thenLingering", 11, 10, false, {0, 2, 1, 1, 1, 1, 1}, Rank::lingering},
    {"thenStuckBodies", 11, 10, false, {0, 0, 3, 1, 1, 1, 1}, Rank::body},
    {"thenIdleKeptAlive", 11, 10, false, {0, 0, 0, 5, 5, 5, 0}, Rank::idle},
    {"thenHeadsOnTheirWay", 11, 10, false, {0, 0, 0, 0, 5, 5, 0}, Rank::head},
    {"thenSilent", 11, 10, false, {0, 0, 0, 0, 0, 10, 0}, Rank::silent},
    {"reservedLast", 11, 10, false, {0, 0, 0, 0, 0, 0, 10}, Rank::reserved},
    {"onlyTheNewOneNothing", 1, 0, false, {0, 0, 0, 0, 0, 0, 0}, std::nullopt},
    {"aShortPoolTakesFromNonReaders", 5, 10, true, {2, 1, 1, 1, 0, 0, 0}, Rank::stalled},
    {"aShortPoolSparesTheRest", 5, 10, true, {0, 1, 1, 1, 1, 1, 1}, std::nullopt},
    {"theCapComesFirst", 11, 10, true, {0, 1, 0, 0, 0, 0, 10}, Rank::lingering},
    // Heads that stopped while holding reservations give them up to a head
    // that waits; those still sending keep theirs, and replies go first.
    {"aShortPoolTakesFromStoppedHeads", 5, 10, true, {0, 1, 1, 1, 0, 0, 3}, Rank::reserved, 1},
    {"aShortPoolSparesHeadsStillSending", 5, 10, true, {0, 1, 1, 1, 0, 0, 3}, std::nullopt, 0},
    {"nonReadersBeforeStoppedHeads", 5, 10, true, {1, 0, 0, 0, 0, 0, 3}, Rank::stalled, 3},
    {"stoppedHeadsKeepTheirsWhileThePoolHasRoom",
     5,
     10,
     false,
     {0, 0, 0, 0, 0, 0, 3},
     std::nullopt,
     3},
};

TEST(ShedPolicy, ClosesWhatCostsMostAndGivesLeastFirst) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        net::ShedState st{.open = tc.open,
                          .cap = tc.cap,
                          .poolShort = tc.poolShort,
                          .ranked = tc.ranked,
                          .stoppedReserved = tc.stoppedReserved};
        std::optional<Rank> got = net::decideShed(st);
        EXPECT_EQ(got.has_value(), tc.shed.has_value());
        // The ranks are compared only when both exist, since reading an empty optional is
        // undefined; a mismatch in presence has already failed above.
        if (got && tc.shed) {
            EXPECT_EQ(static_cast<int>(*got), static_cast<int>(*tc.shed));
        }
    }
}

}  // namespace
