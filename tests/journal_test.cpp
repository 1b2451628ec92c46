/*
 * Checks that isJournalStream accepts a text only when it is the given device and inode in plain
 * decimal with one colon between, and nothing before or after.
 */
#include "base/journal.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Journal, KnowsItsStreamByDeviceAndInode) {
    struct Case {
        std::string_view name;
        // A plain pointer, so that a row can pass null, which is what getenv gives for an unset
        // variable.
        const char* stream;
        bool want;
    };

    // Standard error is the file with device 2049 and inode 81234 here.
    const Case cases[] = {
        {"same", "2049:81234", true},
        {"otherInode", "2049:81235", false},
        {"otherDevice", "2050:81234", false},
        {"swapped", "81234:2049", false},
        {"unset", nullptr, false},
        {"empty", "", false},
        {"noColon", "204981234", false},
        {"noInode", "2049:", false},
        {"noDevice", ":81234", false},
        {"trailingByte", "2049:81234\n", false},
        {"secondColon", "2049:81234:1", false},
        {"leadingSpace", " 2049:81234", false},
        {"sign", "+2049:81234", false},
        {"hex", "0x801:81234", false},
        {"pastSixtyFourBits", "2049:18446744073709633850", false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(isJournalStream(tc.stream, 2049, 81234), tc.want);
    }
}

TEST(Journal, ReadsNumbersAsLargeAsTheKernelGives) {
    // dev_t is unsigned and 64 bits wide on Linux, so -1 becomes 18446744073709551615.
    EXPECT_TRUE(isJournalStream("18446744073709551615:1", static_cast<dev_t>(-1), 1));
    // Zero is a number to compare, not a sign of a missing one.
    EXPECT_TRUE(isJournalStream("0:0", 0, 0));
}

}  // namespace
