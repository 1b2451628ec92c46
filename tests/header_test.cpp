#include "http/header.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

enum class Op { set, add, del };

struct Step {
    Op op;
    // del ignores value, so rows pass an empty string there.
    std::string name, value;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

void run(http::Header& h, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        switch (s.op) {
        case Op::set:
            h.set(s.name, s.value);
            break;
        case Op::add:
            h.add(s.name, s.value);
            break;
        case Op::del:
            h.del(s.name);
            break;
        }
    }
}

// Keeps order and repeated names, so a comparison with want catches a field that moved or was
// doubled, which a lookup by name would not.
Fields fieldsOf(const http::Header& h) {
    Fields got;
    for (size_t i = 0; i < h.size(); ++i) {
        got.emplace_back(h.name(i), h.value(i));
    }
    return got;
}

struct Case {
    std::string name;
    std::vector<Step> before;  // run, then cleared
    std::vector<Step> after;
    Fields want;  // what after leaves, however before went
};

// Rows line old and new fields up in awkward ways. In shorterName, AB with 1 and A with B1 both
// join to AB1, so only the boundary between name and value differs. In setReplaces one field named
// a remains: names match in any letter case and set takes the new spelling.
const std::vector<Case> cases = {
    {"sameAgain",
     {{Op::set, "Content-Type", "text/plain"}},
     {{Op::set, "Content-Type", "text/plain"}},
     {{"Content-Type", "text/plain"}}},
    {"otherValue",
     {{Op::set, "Content-Type", "text/plain"}},
     {{Op::set, "Content-Type", "text/html"}},
     {{"Content-Type", "text/html"}}},
    {"valueOfOtherLength", {{Op::set, "A", "12"}}, {{Op::set, "A", "123"}}, {{"A", "123"}}},
    {"shorterValue", {{Op::set, "A", "12"}}, {{Op::set, "A", "1"}}, {{"A", "1"}}},
    {"shorterName", {{Op::set, "AB", "1"}}, {{Op::set, "A", "B1"}}, {{"A", "B1"}}},
    {"otherName", {{Op::set, "A", "1"}}, {{Op::set, "B", "1"}}, {{"B", "1"}}},
    {"otherOrder",
     {{Op::set, "A", "1"}, {Op::set, "B", "2"}},
     {{Op::set, "B", "2"}, {Op::set, "A", "1"}},
     {{"B", "2"}, {"A", "1"}}},
    {"fewer", {{Op::set, "A", "1"}, {Op::set, "B", "2"}}, {{Op::set, "A", "1"}}, {{"A", "1"}}},
    {"more",
     {{Op::set, "A", "1"}},
     {{Op::set, "A", "1"}, {Op::set, "B", "2"}},
     {{"A", "1"}, {"B", "2"}}},
    {"none", {{Op::set, "A", "1"}}, {}, {}},
    {"setReplaces",
     {{Op::set, "A", "1"}, {Op::set, "a", "2"}},
     {{Op::set, "A", "1"}, {Op::set, "a", "2"}},
     {{"a", "2"}}},
    {"setReplacesTheFirstBefore",
     {{Op::set, "A", "1"}, {Op::set, "B", "2"}},
     {{Op::set, "A", "1"}, {Op::set, "A", "2"}, {Op::set, "B", "2"}},
     {{"A", "2"}, {"B", "2"}}},
    {"addKeepsBoth",
     {{Op::add, "A", "1"}, {Op::add, "A", "2"}},
     {{Op::add, "A", "1"}, {Op::add, "A", "2"}},
     {{"A", "1"}, {"A", "2"}}},
    {"delAfterReuse",
     {{Op::set, "A", "1"}, {Op::set, "B", "2"}},
     {{Op::set, "A", "1"}, {Op::set, "B", "2"}, {Op::del, "a", ""}, {Op::set, "C", "3"}},
     {{"B", "2"}, {"C", "3"}}},
    {"delBefore",
     {{Op::set, "A", "1"}, {Op::set, "B", "2"}, {Op::del, "A", ""}},
     {{Op::set, "B", "2"}, {Op::set, "C", "3"}},
     {{"B", "2"}, {"C", "3"}}},
    {"delOfNothing",
     {{Op::set, "A", "1"}, {Op::set, "B", "2"}},
     {{Op::set, "A", "1"}, {Op::del, "B", ""}, {Op::set, "B", "2"}},
     {{"A", "1"}, {"B", "2"}}},
    {"lineBreaksBecomeSpaces",
     {{Op::set, "A", "x\r\ny"}},
     {{Op::set, "A", "x\r\ny"}},
     {{"A", "x  y"}}},
    {"spacesWhereLineBreaksWere",
     {{Op::set, "A", "x\r\ny"}},
     {{Op::set, "A", "x  y"}},
     {{"A", "x  y"}}},
    {"lineBreaksWhereSpacesWere",
     {{Op::set, "A", "x  y"}},
     {{Op::set, "A", "x\r\ny"}},
     {{"A", "x  y"}}},
    {"notATokenRefused", {{Op::set, "A", "1"}}, {{Op::set, "A b", "1"}, {Op::add, "", "1"}}, {}},
    {"emptyValue",
     {{Op::set, "A", ""}},
     {{Op::set, "A", ""}, {Op::set, "B", ""}},
     {{"A", ""}, {"B", ""}}},
};

// A header that is cleared and filled again holds what a new one would,
// whatever it held before, and compares equal to it.
TEST(Header, HoldsTheSameAfterAClearAsWhenNew) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        http::Header fresh;
        run(fresh, tc.after);
        EXPECT_EQ(fieldsOf(fresh), tc.want);

        http::Header reused;
        run(reused, tc.before);
        Fields before = fieldsOf(reused);
        http::Header::Mark mark = reused.mark();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            reused.clear();
            run(reused, round == 1 ? tc.before : tc.after);
            // A mark equal to an earlier one says the fields are as they were.
            if (reused.mark() == mark) {
                EXPECT_EQ(fieldsOf(reused), before);
            }
            if (round == 1) {
                continue;
            }
            EXPECT_EQ(fieldsOf(reused), tc.want);
            EXPECT_TRUE(reused == fresh);
            for (const auto& [name, value] : tc.want) {
                EXPECT_EQ(reused.get(name), fresh.get(name));
            }
        }
    }
}

// The same fields set again after a clear, as a handler sets them for every
// request, keep the header's mark; any other fields change it for good.
TEST(Header, KeepsItsMarkForTheSameFieldsSetAgain) {
    http::Header h;
    auto fill = [&](std::vector<Step> steps) {
        h.clear();
        run(h, steps);
        return h.mark();
    };
    const std::vector<Step> usual = {{Op::set, "Content-Type", "text/plain"},
                                     {Op::set, "X-A", "1"}};
    http::Header::Mark first = fill(usual);
    EXPECT_EQ(fill(usual), first);
    EXPECT_EQ(
        fill(
            {{Op::set, "Content-Type", "text/plain"}, {Op::del, "X-B", ""}, {Op::set, "X-A", "1"}}),
        first);
    EXPECT_NE(fill({{Op::set, "Content-Type", "text/plain"}}), first);
    EXPECT_NE(fill({{Op::set, "Content-Type", "text/plaiN"}, {Op::set, "X-A", "1"}}), first);
    EXPECT_NE(fill({{Op::set, "Content-Type", "text/plain"},
                    {Op::set, "X-A", "1"},
                    {Op::del, "x-a", ""},
                    {Op::set, "X-A", "1"}}),
              first);
    // Back to the first fields, but after changes: told apart from the first.
    http::Header::Mark changed = fill(usual);
    EXPECT_NE(changed, first);
    EXPECT_EQ(fill(usual), changed);
}

TEST(Header, TellsHeadersApart) {
    http::Header a, b;
    a.set("A", "1");
    b.set("A", "2");
    EXPECT_FALSE(a == b);
    // b held another value for A until here; it must not count in the next comparison.
    b.clear();
    b.set("A", "1");
    EXPECT_TRUE(a == b);
    b.set("B", "2");
    EXPECT_FALSE(a == b);
    b.clear();
    EXPECT_FALSE(a == b);
    a.clear();
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a.has("A"));
    EXPECT_EQ(a.get("A"), "");
}

}  // namespace
