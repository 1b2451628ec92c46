/*
 * Checks net::ConnTable, which hands out items from chunks of a fixed size and keeps ranked ones
 * in lists, oldest first. The first test plays short scripts of steps on a small table, then
 * compares its rank lists, written out by describe, and its counts of items and chunks with what
 * the script expects. The second gives back all but one of 100000 items to see which chunks
 * remain. The third counts constructions and destructions to see when items are built, reused and
 * ended. The tests hold items by pointer, so a taken item has to keep its address.
 */
#include "net/conntable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using net::Rank;

// The rank the tests read comes from the base; the item adds just a name by which a script finds
// it again.
struct Item : net::TableLink {
    char name = '?';
};

// One step on the items a to z of a table with two items a chunk.
struct Op {
    enum Kind { take, give, retire, giveRetired, rank, toBack, shrink } kind;

    // Stays 0 in the steps that work on the whole table, giveRetired and shrink.
    char item = 0;
    // Read by rank and toBack. In a rank step Rank::none takes the item out of its list, as
    // movingLeavesTheOldRank does with a.
    Rank r = Rank::none;
};

struct Case {
    std::string_view name;
    std::vector<Op> ops;
    // After the steps: each rank's items, oldest first, as "stalled:ab idle:c".
    std::string_view ranks;
    // Retired items count as used until giveRetired, and empty chunks count until shrink:
    // givingLeavesTheRank ends with 0 used but 1 chunk.
    size_t used, chunks;
};

// In aFreedChunkIsMadeAgain, a to f fill three chunks, giving back c to f empties two, and shrink
// frees one of these. The two chunks left have two free places, so five more takes fill those and
// need two new chunks: 7 items in 4 chunks.
const Case cases[] = {
    {"takingFillsChunksInTurn", {{Op::take, 'a'}, {Op::take, 'b'}, {Op::take, 'c'}}, "", 3, 2},
    {"eachRankInArrivalOrder",
     {{Op::take, 'a'},
      {Op::take, 'b'},
      {Op::take, 'c'},
      {Op::rank, 'b', Rank::idle},
      {Op::rank, 'a', Rank::idle},
      {Op::rank, 'c', Rank::stalled}},
     "stalled:c idle:ba",
     3,
     2},
    {"rankedAgainKeepsItsPlace",
     {{Op::take, 'a'},
      {Op::take, 'b'},
      {Op::rank, 'a', Rank::idle},
      {Op::rank, 'b', Rank::idle},
      {Op::rank, 'a', Rank::idle}},
     "idle:ab",
     2,
     1},
    {"activeGoesToTheBack",
     {{Op::take, 'a'},
      {Op::take, 'b'},
      {Op::rank, 'a', Rank::idle},
      {Op::rank, 'b', Rank::idle},
      {Op::toBack, 'a', Rank::idle}},
     "idle:ba",
     2,
     1},
    {"movingLeavesTheOldRank",
     {{Op::take, 'a'},
      {Op::take, 'b'},
      {Op::take, 'c'},
      {Op::rank, 'a', Rank::silent},
      {Op::rank, 'b', Rank::silent},
      {Op::rank, 'c', Rank::silent},
      {Op::rank, 'b', Rank::head},
      {Op::rank, 'a', Rank::none}},
     "head:b silent:c",
     3,
     2},
    {"givingLeavesTheRank",
     {{Op::take, 'a'}, {Op::rank, 'a', Rank::body}, {Op::give, 'a'}},
     "",
     0,
     1},
    {"retiredStayTakenUntilGivenBack",
     {{Op::take, 'a'}, {Op::take, 'b'}, {Op::rank, 'a', Rank::lingering}, {Op::retire, 'a'}},
     "",
     2,
     1},
    {"retiredAreGivenBackTogether",
     {{Op::take, 'a'},
      {Op::take, 'b'},
      {Op::take, 'c'},
      {Op::retire, 'a'},
      {Op::retire, 'c'},
      {Op::giveRetired},
      {Op::shrink}},
     "",
     1,
     2},
    {"emptyChunksAreFreedButOne",
     {{Op::take, 'a'},
      {Op::take, 'b'},
      {Op::take, 'c'},
      {Op::take, 'd'},
      {Op::take, 'e'},
      {Op::take, 'f'},
      {Op::give, 'f'},
      {Op::give, 'e'},
      {Op::give, 'd'},
      {Op::give, 'c'},
      {Op::shrink}},
     "",
     2,
     2},
    {"aChunkInUseStays",
     {{Op::take, 'a'},
      {Op::take, 'b'},
      {Op::take, 'c'},
      {Op::take, 'd'},
      {Op::take, 'e'},
      {Op::give, 'a'},
      {Op::give, 'b'},
      {Op::give, 'c'},
      {Op::give, 'd'},
      {Op::shrink}},
     "",
     1,
     2},
    // Freed places are filled first, so the last chunks empty out: two of
    // them here, one of which stays as the spare.
    {"takingPrefersTheFirstChunks",
     {{Op::take, 'a'},
      {Op::take, 'b'},
      {Op::take, 'c'},
      {Op::take, 'd'},
      {Op::take, 'e'},
      {Op::take, 'f'},
      {Op::take, 'g'},
      {Op::take, 'h'},
      {Op::give, 'a'},
      {Op::give, 'c'},
      {Op::give, 'e'},
      {Op::give, 'g'},
      {Op::take, 'i'},
      {Op::take, 'j'},
      {Op::give, 'f'},
      {Op::give, 'h'},
      {Op::shrink}},
     "",
     4,
     3},
    {"aFreedChunkIsMadeAgain",
     {{Op::take, 'a'},
      {Op::take, 'b'},
      {Op::take, 'c'},
      {Op::take, 'd'},
      {Op::take, 'e'},
      {Op::take, 'f'},
      {Op::give, 'c'},
      {Op::give, 'd'},
      {Op::give, 'e'},
      {Op::give, 'f'},
      {Op::shrink},
      {Op::take, 'c'},
      {Op::take, 'd'},
      {Op::take, 'e'},
      {Op::take, 'f'},
      {Op::take, 'g'}},
     "",
     7,
     4},
};

// Ranks without items are left out and items without a rank appear nowhere, so a table of unranked
// items gives an empty string.
std::string describe(const net::ConnTable<Item>& t) {
    // Indexed by the numeric value of the rank, so the order must follow Rank, with a name for
    // each value below rankCount.
    static constexpr std::string_view names[] = {"stalled", "lingering", "body",    "idle",
                                                 "head",    "silent",    "reserved"};
    std::string out;
    for (size_t r = 0; r < net::rankCount; ++r) {
        Rank rank = static_cast<Rank>(r);
        if (t.count(rank) == 0) {
            continue;
        }
        out += (out.empty() ? "" : " ") + std::string(names[r]) + ":";
        size_t n = 0;
        for (const Item* i = t.oldest(rank); i != nullptr; i = t.next(i)) {
            out += i->name;
            ++n;
        }
        // Walking the list must meet as many items as the table counts, or a link or the count was
        // not kept up.
        EXPECT_EQ(n, t.count(rank)) << names[r];
    }
    return out;
}

TEST(ConnTable, KeepsRanksAndGivesChunksBack) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        net::ConnTable<Item> t(2);
        std::map<char, Item*> items;
        for (const Op& op : tc.ops) {
            // For a step without an item, or a name not seen before, this adds a null entry; take
            // overwrites it and the whole-table steps do not use it.
            Item* i = items[op.item];
            switch (op.kind) {
            case Op::take:
                i = t.take();
                EXPECT_EQ(i->rank, Rank::none);
                // A reused item may still bear its former name, so it is named at each take; the
                // forEach check below looks items up by it.
                i->name = op.item;
                items[op.item] = i;
                break;
            case Op::give:
                t.give(i);
                break;
            case Op::retire:
                t.retire(i);
                break;
            case Op::giveRetired:
                t.giveRetired();
                break;
            case Op::rank:
                t.rank(i, op.r);
                break;
            case Op::toBack:
                // With true, an item already in the rank goes to the back, so idle:ab becomes
                // idle:ba; the plain call above leaves it in its place.
                t.rank(i, op.r, true);
                break;
            case Op::shrink:
                t.shrink();
                break;
            }
        }
        EXPECT_EQ(describe(t), tc.ranks);
        EXPECT_EQ(t.used(), tc.used);
        EXPECT_EQ(t.chunks(), tc.chunks);
        size_t seen = 0;
        // Retired items are visited too: retiredStayTakenUntilGivenBack expects 2 although a has
        // left its list.
        t.forEach([&](Item* i) {
            ++seen;
            EXPECT_EQ(items[i->name], i) << "a taken item is where it was taken";
        });
        EXPECT_EQ(seen, tc.used);
    }
}

// Many connections come and go: their chunks go with them, and the items
// of those that stay never move.
TEST(ConnTable, ComesBackToOneChunkAfterAPeak) {
    net::ConnTable<Item> t(256);
    std::vector<Item*> taken;
    for (int i = 0; i < 100000; ++i) {
        taken.push_back(t.take());
        t.rank(taken.back(), static_cast<Rank>(i % net::rankCount));
    }
    // 100000 / 256 is about 390.6, so the 391st chunk is partly filled, with 160 items.
    EXPECT_EQ(t.chunks(), 391u);
    Item* kept = taken[7];
    for (Item* i : taken) {
        if (i != kept) {
            t.give(i);
        }
    }
    // The kept item holds one chunk and 390 are empty, of which one stays. The result is in bytes
    // and counts whole chunks of 256 items.
    EXPECT_EQ(t.shrink(), 389 * 256 * sizeof(Item)) << "all but the one in use and a spare";
    EXPECT_EQ(t.shrink(), 0u) << "freed already";
    EXPECT_EQ(t.used(), 1u);
    EXPECT_EQ(t.chunks(), 2u);
    // Taking its neighbours out must leave kept linked as the sole item of its list.
    EXPECT_EQ(t.oldest(kept->rank), kept);
    EXPECT_EQ(t.count(kept->rank), 1u);
}

// Counts the items alive, so that a table that builds or ends one too many
// or too few shows it.
struct Counted : net::TableLink {
    static inline int alive = 0;
    static inline int built = 0;

    Counted() {
        ++alive;
        ++built;
    }

    ~Counted() { --alive; }

    // Without copies, and so without implicit moves, an item can only come from the constructor
    // that counts it.
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

// An item is built when first taken and reused once given back; every one
// built ends with its chunk, whether shrinking frees it or the table ends.
TEST(ConnTable, BuildsItemsAsTheyAreFirstTaken) {
    // The counters are static and outlive a table, so they start over here in case the test runs
    // again in the same process.
    Counted::alive = Counted::built = 0;
    {
        // Has a scope of its own, so that its destructor has run before the last check.
        net::ConnTable<Counted> t(4);
        Counted* a = t.take();
        Counted* b = t.take();
        EXPECT_EQ(Counted::built, 2) << "the chunk's other two are not built yet";
        t.give(a);
        EXPECT_EQ(t.take(), a) << "a given-back item comes before a new one";
        std::vector<Counted*> more;
        for (int i = 0; i < 3; ++i) {
            more.push_back(t.take());  // two new in the first chunk, one in a second
        }
        EXPECT_EQ(Counted::built, 5);
        EXPECT_EQ(t.chunks(), 2u);
        int seen = 0;
        t.forEach([&](Counted*) { ++seen; });
        EXPECT_EQ(seen, 5) << "every item taken, and only those";
        // This is the second chunk's one item: the next take gets it back without building, and
        // the take after that builds the sixth.
        t.give(more[2]);
        t.take();
        t.take();  // the second chunk's second item
        EXPECT_EQ(Counted::built, 6);
        // Empties the first chunk, while the second keeps its two items taken.
        for (Counted* i : {a, b, more[0], more[1]}) {
            t.give(i);
        }
        EXPECT_EQ(t.shrink(), 0u) << "a lone empty chunk stays as the spare";
        // Giving back does not destroy: four of the six are free by now and still alive.
        EXPECT_EQ(Counted::alive, 6);
    }
    // This covers the two items still taken when the table ended as well as the four given back.
    EXPECT_EQ(Counted::alive, 0) << "the table ends every item it built";
}

}  // namespace
