/*
 * Tests route::cleanPath, route::isClean and route::escapePathInto through tables of inputs and
 * exact results. Beyond the literal answers, each row checks a property: a cleaned path cleans to
 * itself, isClean agrees with cleanPath, and an escaped path decodes to the same bytes as its
 * input.
 */
#include "route/urlpath.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "route/router.h"

namespace {

TEST(CleanPath, ResolvesSegmentsAsSent) {
    struct CleanCase {
        std::string_view in, want;
    };

    // The final slash stays only when the input ends in one, so "/a/./" gives "/a/" but "/a/."
    // gives "/a". A ".." at the root has nothing to remove and is dropped.
    const CleanCase cleanCases[] = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"a/b/", "/a/b/"},
        {"//", "/"},
        {"/a//b", "/a/b"},
        {"/a//", "/a/"},
        {"/a/./b", "/a/b"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/a/../b", "/b"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/a/b/..", "/a"},
        {"/../a", "/a"},
        {"/a/b/../../../..", "/"},
        {"/.../..a/.b", "/.../..a/.b"},
        {"/a b/c?d", "/a b/c?d"},
        // Escapes are segment text: not dots, not slashes, not decoded.
        {"/%2e%2e/health", "/%2e%2e/health"},
        {"/%2E/health", "/%2E/health"},
        {"/%2Fhealth", "/%2Fhealth"},
        {"/x/..%2Fhealth", "/x/..%2Fhealth"},
        {"/x/%2F/../y", "/x/y"},
        {"/x/..%2F/../y", "/x/y"},
        {"/a/../%2e%2e/x", "/%2e%2e/x"},
        {"//heal%74h", "/heal%74h"},
        {"/%zz/./%00", "/%zz/%00"},
    };
    for (const CleanCase& tc : cleanCases) {
        SCOPED_TRACE(std::string("in: \"") + std::string(tc.in) + "\"");
        EXPECT_EQ(route::cleanPath(tc.in), tc.want);
        // The glance that spares plain paths the work agrees with the work.
        EXPECT_EQ(route::isClean(tc.in), tc.want == tc.in);
        EXPECT_EQ(route::cleanPath(tc.want), tc.want);
    }
    // A segment of 700 bytes must come through whole: "y" is removed by "..", and the slash at the
    // end remains.
    const std::string longName(700, 'x');
    EXPECT_EQ(route::cleanPath("/" + longName + "/y/../"), "/" + longName + "/");
}

TEST(EscapePath, KeepsEscapesAndEscapesTheRest) {
    struct EscapeCase {
        std::string_view name, in, want;
    };

    // The controls row gives its length, 5, because the NUL in it would otherwise end the string
    // after "/".
    const EscapeCase escapeCases[] = {
        {"plain", "/a-b_c.~/d!$&'()*+,;=:@", "/a-b_c.~/d!$&'()*+,;=:@"},
        {"escapesKept", "/%2e%2E/%2F%c3%A9", "/%2e%2E/%2F%c3%A9"},
        {"loneAtEnd", "/a%", "/a%25"},
        {"oneDigit", "/a%2", "/a%252"},
        {"notHex", "/%zz%g0", "/%25zz%25g0"},
        {"specials", "/\"<>\\^`{|}#?", "/%22%3C%3E%5C%5E%60%7B%7C%7D%23%3F"},
        {"controlsAndSpace", std::string_view("/\x00\x1f \x7f", 5), "/%00%1F%20%7F"},
        {"nonAscii", "/\xce\xb4\xff", "/%CE%B4%FF"},
    };
    for (const EscapeCase& tc : escapeCases) {
        SCOPED_TRACE(tc.name);
        route::TextBuf out;
        route::escapePathInto(tc.in, out);
        EXPECT_EQ(out.view(), tc.want);
        // Decoded, the result is the input read the same way.
        route::TextBuf decodedIn, decodedOut;
        // For "/a%" the escaped form is "/a%25", and both must decode to the same bytes.
        route::decodeInto(tc.in, decodedIn);
        route::decodeInto(out.view(), decodedOut);
        EXPECT_EQ(decodedOut.view(), decodedIn.view());
    }
}

}  // namespace
