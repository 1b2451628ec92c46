/*
 * Checks the accounting that shares one pool of buffer memory among connections. Each account has
 * a free part and may reserve more; what it holds beyond both is charged to the pool. The table
 * replays steps on two accounts and compares the pool's room and the first account's allowance,
 * and two further tests cover the allowance's arguments and when a trim is due.
 */
#include "net/budget.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using net::Budget;

constexpr size_t shared = 1000;
constexpr size_t freeBytes = 100;

// One step on one of two connections' accounts.
struct Op {
    // A release ignores bytes; the table passes 0.
    enum Kind { hold, reserve, release } kind;

    int who;
    size_t bytes;         // held, or reserved
    bool granted = true;  // for reserve
};

// After the steps: the pool's room, and what connection 0 may add beyond
// its free part and reservation, taking all the room.
struct Case {
    std::string_view name;
    std::vector<Op> ops;
    size_t room;
    size_t allowance0;
};

// In aReservationCountsWhatIsAlreadyCharged, holding 500 and 200 charges 400 and 100, leaving 500.
// Reserving 900 then needs only 500 more, as 400 is already paid, so the room drops to 0.
// Connection 0 may still add 100 + 900 - 500 = 500.
const Case cases[] = {
    {"idleHasItsFreePartAndTheRoom", {}, 1000, 1100},
    {"smallBuffersCostNothing", {{Op::hold, 0, 100}, {Op::hold, 1, 60}}, 1000, 1000},
    {"onlyThePartBeyondFreeIsCharged", {{Op::hold, 0, 400}, {Op::hold, 1, 150}}, 650, 650},
    {"overdrawnRoomIsZero", {{Op::hold, 0, 900}, {Op::hold, 1, 700}}, 0, 0},
    {"closingGivesTheRoomBack", {{Op::hold, 0, 1100}, {Op::hold, 0, 0}}, 1000, 1100},
    {"aReservationTakesItsBytesAtOnce", {{Op::reserve, 0, 600}}, 400, 1100},
    {"heldWithinTheReservationCostsNothingMore",
     {{Op::reserve, 0, 600}, {Op::hold, 0, 700}},
     400,
     400},
    {"heldBeyondTheReservationIsCharged", {{Op::reserve, 0, 600}, {Op::hold, 0, 900}}, 200, 200},
    {"aReservationBeyondTheRoomIsRefused",
     {{Op::hold, 1, 600}, {Op::reserve, 0, 600, false}},
     500,
     600},
    {"aReservationCountsWhatIsAlreadyCharged",
     {{Op::hold, 0, 500}, {Op::hold, 1, 200}, {Op::reserve, 0, 900}},
     0,
     500},
    {"releasingKeepsPayingForWhatIsHeld",
     {{Op::reserve, 0, 600}, {Op::hold, 0, 300}, {Op::release, 0, 0}},
     800,
     800},
    {"releasingAnEmptyReservationGivesAllBack",
     {{Op::reserve, 0, 600}, {Op::release, 0, 0}},
     1000,
     1100},
};

TEST(Budget, ChargesWhatIsHeldBeyondFreeOrReserved) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Budget b(shared, freeBytes);
        Budget::Account acct[2];
        for (const Op& op : tc.ops) {
            Budget::Account& a = acct[op.who];
            switch (op.kind) {
            case Op::hold:
                // bytes is the new total, not a change: holding 1100 and then 0 returns the whole
                // charge.
                b.hold(a, op.bytes);
                break;
            case Op::reserve:
                // Asked before reserve, which changes the room the answer depends on; the two must
                // agree.
                EXPECT_EQ(b.canReserve(a, op.bytes), op.granted);
                EXPECT_EQ(b.reserve(a, op.bytes), op.granted);
                break;
            case Op::release:
                b.release(a);
                break;
            }
        }
        EXPECT_EQ(b.room(), tc.room);
        EXPECT_EQ(b.allowance(acct[0], 0, SIZE_MAX), tc.allowance0);
    }
}

TEST(Budget, AllowanceCountsWhatAReadWillAddAndOnlyThePoolItIsGiven) {
    Budget b(shared, freeBytes);
    Budget::Account a;
    // Leaves 60 of the free 100. A read about to add 50 cuts that to 10, and one of 500 uses it
    // up, so only the pool share passed last remains.
    b.hold(a, 40);
    EXPECT_EQ(b.allowance(a, 0, 0), 60u);
    EXPECT_EQ(b.allowance(a, 50, 0), 10u);
    EXPECT_EQ(b.allowance(a, 500, 0), 0u);
    EXPECT_EQ(b.allowance(a, 500, 30), 30u);
    EXPECT_EQ(b.allowance(a, 0, SIZE_MAX), 1060u) << "never more than the room";
}

TEST(Budget, TrimIsDueEachTimeMuchHasBeenFreed) {
    const size_t step = Budget::trimStep;
    Budget b(64 * step, freeBytes);
    Budget::Account a;
    EXPECT_FALSE(b.trimDue());
    b.hold(a, 3 * step);
    EXPECT_FALSE(b.trimDue()) << "growing is no reason";
    b.hold(a, 2 * step + 1);
    EXPECT_FALSE(b.trimDue()) << "less than a step freed";
    // Exactly one step below the peak of three: the limit itself counts.
    b.hold(a, 2 * step);
    EXPECT_TRUE(b.trimDue());
    b.trimmed();
    EXPECT_FALSE(b.trimDue()) << "the same memory twice";
    b.hold(a, step / 2);
    EXPECT_TRUE(b.trimDue());
    b.trimmed();
    // Had the old mark of half a step stayed, dropping to 0 would free too little to be due.
    b.hold(a, 4 * step);
    b.hold(a, 0);
    EXPECT_TRUE(b.trimDue()) << "measured from the new peak";
}

}  // namespace
