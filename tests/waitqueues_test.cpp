/*
 * Replays a table of moves on fresh queues, then compares the letters each of the three queues
 * holds, front to back, with the expected strings. The test turns each move into a put or, for
 * Wait::none, a remove, and one helper then walks the links and checks them on the way.
 */
#include "net/waitqueues.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using net::Wait;

// The links sit in the base, so a walk gets WaitLink pointers and casts them back; that is valid
// because only Items are queued here.
struct Item : net::WaitLink {
    char name = '?';
};

// Moves of items a to d; then each queue is read front to back.
struct Move {
    char item;
    Wait to;
};

struct Case {
    std::string_view name;
    std::vector<Move> moves;
    std::string_view deferred, reserving, releasing;
};

// In movingGoesToTheBack, a waits in reserving, b enters deferred, then a moves there behind it:
// deferred reads "ba" and reserving is empty.
const Case cases[] = {
    {"nothingWaits", {}, "", "", ""},
    {"firstComeFirstServed",
     {{'b', Wait::reserving}, {'a', Wait::reserving}, {'c', Wait::reserving}},
     "",
     "bac",
     ""},
    {"eachReasonHasItsQueue",
     {{'a', Wait::deferred}, {'b', Wait::reserving}, {'c', Wait::releasing}, {'d', Wait::deferred}},
     "ad",
     "b",
     "c"},
    {"anItemAlreadyThereKeepsItsPlace",
     {{'a', Wait::deferred}, {'b', Wait::deferred}, {'a', Wait::deferred}},
     "ab",
     "",
     ""},
    {"movingGoesToTheBack",
     {{'a', Wait::reserving}, {'b', Wait::deferred}, {'a', Wait::deferred}},
     "ba",
     "",
     ""},
    {"leavingFromTheMiddle",
     {{'a', Wait::deferred}, {'b', Wait::deferred}, {'c', Wait::deferred}, {'b', Wait::none}},
     "ac",
     "",
     ""},
    {"leavingFromBothEnds",
     {{'a', Wait::releasing},
      {'b', Wait::releasing},
      {'c', Wait::releasing},
      {'a', Wait::none},
      {'c', Wait::none},
      {'d', Wait::releasing}},
     "",
     "",
     "bd"},
    {"leavingTwiceIsHarmless",
     {{'a', Wait::deferred}, {'a', Wait::none}, {'a', Wait::none}},
     "",
     "",
     ""},
};

// Reads a queue front to back, checking the back links on the way.
std::string order(net::WaitQueues<Item>& q, Wait which) {
    std::string names;
    // The front item must have a null back link.
    const net::WaitLink* prev = nullptr;
    // With four items, ten names can only come from a cycle; the bound ends the walk, and the
    // overlong string fails the comparison.
    for (Item* it = q.first(which); it != nullptr && names.size() < 10;
         it = static_cast<Item*>(it->waitNext)) {
        EXPECT_EQ(it->waitPrev, prev);
        EXPECT_EQ(static_cast<int>(it->wait), static_cast<int>(which));
        names += it->name;
        prev = it;
    }
    EXPECT_EQ(q.empty(which), names.empty());
    return names;
}

TEST(WaitQueues, KeepsEachReasonInArrivalOrder) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Item items[4];
        for (int i = 0; i < 4; ++i) {
            items[i].name = static_cast<char>('a' + i);
        }
        net::WaitQueues<Item> q;
        for (const Move& m : tc.moves) {
            // 'c' - 'a' gives items[2]; a letter outside a to d would index past the array.
            Item* it = &items[m.item - 'a'];
            if (m.to == Wait::none) {
                q.remove(it);
            } else {
                q.put(m.to, it);
            }
        }
        EXPECT_EQ(order(q, Wait::deferred), tc.deferred);
        EXPECT_EQ(order(q, Wait::reserving), tc.reserving);
        EXPECT_EQ(order(q, Wait::releasing), tc.releasing);
        EXPECT_EQ(q.any(), !(tc.deferred.empty() && tc.reserving.empty() && tc.releasing.empty()));
    }
}

}  // namespace
