#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/conntable.h"

namespace net {

// What the loop knows when it may have to close a connection to make room.
struct ShedState {
    size_t open = 0;                         // connections held, one just accepted among them
    size_t cap = SIZE_MAX;                   // connections the plan lets it hold
    bool poolShort = false;                  // a head waits for room the pool cannot give,
                                             // and no buffer is on its way back to it
    std::array<size_t, rankCount> ranked{};  // connections in each rank
    // Of the reserved, those whose clients have sent nothing for a while:
    // heads that have stopped, holding room that heads still on their way
    // need.
    size_t stoppedReserved = 0;
};

// Decides whose room to take: the rank whose oldest connection is closed
// now, or nullopt to close none. Past the cap, the first rank in Rank's
// order that has a connection: whatever comes in is served, and what goes
// first costs the most and gives the least. A connection just accepted is
// not ranked yet, so it is never the one closed. When the pool is short, a
// client that does not read its replies gives up the room its replies hold:
// the heads waiting for the pool are requests, those replies will never be
// read. Failing that, a reserved head that has stopped sending gives up its
// reservation: progress first, for the head that waits is on its way.
inline std::optional<Rank> decideShed(const ShedState& st) {
    if (st.open > st.cap) {
        for (size_t r = 0; r < rankCount; ++r) {
            if (st.ranked[r] != 0) {
                return static_cast<Rank>(r);
            }
        }
        return std::nullopt;
    }
    if (st.poolShort && st.ranked[static_cast<size_t>(Rank::stalled)] != 0) {
        return Rank::stalled;
    }
    if (st.poolShort && st.stoppedReserved != 0) {
        return Rank::reserved;
    }
    return std::nullopt;
}

}  // namespace net
