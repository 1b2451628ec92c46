/*
 * Checks how a connection's next read is chosen from its state and a fixed set of limits. A table
 * pins single answers of decideRead, a small sweep holds the plainStart shortcut to the same
 * answers, and a wider sweep bounds the byte count it may ask for. The three tests share one set
 * of limits, so every expected number has to be read against it.
 */
#include "net/readpolicy.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using net::ReadAction;
using net::ReadState;
using Peek = ReadState::Peek;

// A small read is half of the 1000 free bytes, so 500. A reserved head may reach 10000 bytes, in
// reads of up to 4000, and a batch counts as spent once its work reaches 500. Changing a limit
// changes the expected bytes in the table.
constexpr net::ReadLimits lim{
    .freeBytes = 1000, .headBytes = 10000, .bigRead = 4000, .batchWork = 500};

// The byte count is compared only for read and reserve; the 0 in the other rows is just a filler.
struct Case {
    std::string_view name;
    ReadState st;
    ReadAction action;
    size_t bytes;
};

// Field order: hangup, turn, othersDeferred, reserved, grantable, work, buffered, peek.
const Case cases[] = {
    {"aNewHeadReadsHalfItsFreePart", {}, ReadAction::read, 500},
    {"aHangupCloses", {.hangup = true, .buffered = 700}, ReadAction::close, 0},
    {"aHeadPastHalfReadsTheRestOfItsFreePart", {.buffered = 600}, ReadAction::read, 400},
    {"aHeadJustBelowHalfReadsHalf", {.buffered = 499}, ReadAction::read, 500},
    {"aFullFreePartReservesWhenItCan",
     {.grantable = true, .buffered = 1000},
     ReadAction::reserve,
     4000},
    {"aFullFreePartWaitsWhenItCannot", {.buffered = 1000}, ReadAction::wait, 0},
    {"aReservedHeadReadsBig", {.reserved = true, .buffered = 1000}, ReadAction::read, 4000},
    {"aReservedHeadReadsNoMoreThanTheLimitLeaves",
     {.reserved = true, .buffered = 9000},
     ReadAction::read,
     1000},
    {"aHeadGoingOnGoesBehindOthersWaiting",
     {.othersDeferred = true, .reserved = true, .buffered = 2000},
     ReadAction::defer,
     0},
    {"aHeadGoingOnWaitsOnceTheBatchIsSpent", {.work = 500, .buffered = 10}, ReadAction::defer, 0},
    {"itsTurnReadsWhateverTheBatchDid",
     {.turn = true, .othersDeferred = true, .work = 9000, .buffered = 10},
     ReadAction::read,
     500},
    {"itsTurnStillAsksForAReservation",
     {.turn = true, .othersDeferred = true, .work = 9000, .buffered = 1000},
     ReadAction::wait,
     0},
    {"aNewHeadIsNotHeldBackByOthersWaiting", {.othersDeferred = true}, ReadAction::read, 500},
    {"aNewHeadInASpentBatchIsLookedAtFirst", {.work = 500}, ReadAction::peek, 0},
    {"aWholeHeadIsReadAtOnceInASpentBatch",
     {.work = 500, .peek = Peek::wholeHead},
     ReadAction::read,
     1000},
    {"aPartHeadWaitsForALaterBatch", {.work = 500, .peek = Peek::partHead}, ReadAction::defer, 0},
};

TEST(ReadPolicy, DecidesByBudgetTurnAndBatch) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        net::ReadStep step = net::decideRead(tc.st, lim);
        // Comparing as int makes a failure print plain numbers.
        EXPECT_EQ(static_cast<int>(step.action), static_cast<int>(tc.action));
        if (tc.action == ReadAction::read || tc.action == ReadAction::reserve) {
            EXPECT_EQ(step.bytes, tc.bytes);
        }
    }
}

// The loop's shortcut gives the policy's own answer wherever it applies.
TEST(ReadPolicy, PlainStartAgreesWithDecideRead) {
    int plain = 0;
    // The values cover a new head, a barely started one and one past half of the free part; the
    // work values 499 and 500 sit on either side of the batch limit.
    for (size_t buffered : {0, 1, 600}) {
        for (size_t work : {0, 499, 500}) {
            for (int flags = 0; flags < 4; ++flags) {
                bool hangup = (flags & 1) != 0;
                bool queued = (flags & 2) != 0;
                // The shortcut takes the absence of a hangup, hence the negation.
                if (!net::plainStart(!hangup, queued, buffered, work, lim)) {
                    continue;
                }
                ++plain;
                ReadState st{.hangup = hangup, .turn = queued, .work = work, .buffered = buffered};
                net::ReadStep step = net::decideRead(st, lim);
                EXPECT_EQ(static_cast<int>(step.action), static_cast<int>(ReadAction::read));
                EXPECT_EQ(step.bytes, lim.freeBytes / 2);
            }
        }
    }
    // Without this count the loop would pass even if the shortcut never applied. The two hits are
    // buffered 0 with work 0 and with work 499.
    EXPECT_EQ(plain, 2) << "a new head, no hangup, not queued, work to spare";
}

// Whatever the state, a read never takes a head past its buffer space: the
// free part without a reservation, the head limit with one.
TEST(ReadPolicy, NeverReadsPastTheSpaceGranted) {
    // Steps of seven reach 994 as the last value below the free limit and 9996 as the last below
    // the head limit.
    for (size_t buffered = 0; buffered <= lim.headBytes; buffered += 7) {
        for (int flags = 0; flags < 8; ++flags) {
            ReadState st{.turn = (flags & 1) != 0,
                         .reserved = (flags & 2) != 0,
                         .grantable = (flags & 4) != 0,
                         .buffered = buffered};
            if (!st.reserved && buffered > lim.freeBytes) {
                continue;  // a head grows past its free part only with a reservation
            }
            net::ReadStep step = net::decideRead(st, lim);
            // A reserve answer is measured as if the reservation had been granted, so its bytes
            // are held to the head limit.
            bool reserved = st.reserved || step.action == ReadAction::reserve;
            size_t space = reserved ? lim.headBytes : lim.freeBytes;
            if (step.action == ReadAction::read || step.action == ReadAction::reserve) {
                SCOPED_TRACE(buffered);
                EXPECT_GT(step.bytes, 0u);
                EXPECT_LE(buffered + step.bytes, std::max(space, buffered + 1));
            }
        }
    }
}

}  // namespace
