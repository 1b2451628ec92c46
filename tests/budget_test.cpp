#include "net/budget.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace {

using net::Budget;

constexpr size_t shared = 1000;
constexpr size_t freeBytes = 100;

// Connections' buffers change one after another; then one that has buffered
// `have` asks to read up to `most`.
struct Case {
    std::string_view name;
    std::vector<std::pair<size_t, size_t>> changes;  // was, now
    size_t have, most;
    size_t allowance, room;
};

const Case cases[] = {
    {"idleReadsItsFreePartAndTheRoom", {}, 0, 5000, 1100, 1000},
    {"smallBuffersCostNothing", {{0, 100}, {0, 100}, {0, 60}}, 0, 5000, 1100, 1000},
    {"oneReadIsCappedByMost", {}, 0, 64, 64, 1000},
    {"onlyThePartBeyondFreeIsCharged", {{0, 400}, {0, 150}}, 0, 5000, 750, 650},
    {"ownFreePartStaysWhenTheRoomIsGone", {{0, 1100}}, 30, 5000, 70, 0},
    {"fullBufferWaitsWhenTheRoomIsGone", {{0, 1100}}, 100, 5000, 0, 0},
    {"overdrawnRoomIsZero", {{0, 1100}, {0, 600}}, 100, 5000, 0, 0},
    {"growingChargesTheDifference", {{0, 300}, {300, 700}}, 100, 5000, 400, 400},
    {"closingGivesTheRoomBack", {{0, 1100}, {1100, 0}}, 100, 5000, 1000, 1000},
    {"shrinkingBelowFreeGivesAllBack", {{0, 900}, {900, 40}}, 100, 5000, 1000, 1000},
};

TEST(Budget, SharesTheRoomBeyondEachFreePart) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Budget b(shared, freeBytes);
        for (auto [was, now] : tc.changes) {
            b.held(was, now);
        }
        EXPECT_EQ(b.allowance(tc.have, tc.most), tc.allowance);
        EXPECT_EQ(b.room(), tc.room);
    }
}

TEST(Budget, TrimIsDueEachTimeMuchHasBeenFreed) {
    const size_t step = Budget::trimStep;
    Budget b(64 * step, freeBytes);
    EXPECT_FALSE(b.trimDue());
    b.held(0, 3 * step);
    EXPECT_FALSE(b.trimDue()) << "growing is no reason";
    b.held(3 * step, 2 * step + 1);
    EXPECT_FALSE(b.trimDue()) << "less than a step freed";
    b.held(2 * step + 1, 2 * step);
    EXPECT_TRUE(b.trimDue());
    b.trimmed();
    EXPECT_FALSE(b.trimDue()) << "the same memory twice";
    b.held(2 * step, step / 2);
    EXPECT_TRUE(b.trimDue());
    b.trimmed();
    b.held(step / 2, 4 * step);
    b.held(4 * step, 0);
    EXPECT_TRUE(b.trimDue()) << "measured from the new peak";
}

}  // namespace
