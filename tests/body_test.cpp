/*
 * Checks the decoder that finds the end of a chunked HTTP body while throwing its data away.
 * Tables of inputs go through feedPieces under the splits from splitsOf, since a verdict must not
 * depend on where a network read happened to cut the body. One test covers the framing grammar,
 * one the two bounds given to the constructor, and one what feed does after it has decided.
 */
#include "http/body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using http::ChunkedDiscarder;
using Result = ChunkedDiscarder::Result;
using namespace std::string_view_literals;

// Feeds the pieces of in that start at the given offsets to d and returns
// its result; total counts the bytes it used in all.
Result feedPieces(ChunkedDiscarder d, std::string_view in, const std::vector<size_t>& starts,
                  size_t& total) {
    // The count is summed over the pieces, so the caller need not know how the input was cut.
    total = 0;
    Result r = Result::needMore;
    for (size_t i = 0; i < starts.size(); ++i) {
        // A piece ends where the next starts, the last one at the end of in. Starts {0, 2} over
        // five bytes give pieces of two and three; a start equal to the size gives an empty piece,
        // which feed must also take.
        size_t end = i + 1 < starts.size() ? starts[i + 1] : in.size();
        // A buffer of exactly the piece's size, so a read past it is caught.
        std::vector<char> piece(in.begin() + static_cast<ptrdiff_t>(starts[i]),
                                in.begin() + static_cast<ptrdiff_t>(end));
        size_t used = 0;
        // d was passed by value, so its progress carries from piece to piece here, while the
        // caller's object stays as it was.
        r = d.feed(std::string_view(piece.data(), piece.size()), used);
        total += used;
        // Any other result is final. The pieces after it are not fed, so total stops at the byte
        // count that led to the verdict.
        if (r != Result::needMore) {
            break;
        }
        // Bytes left over here would be lost, because the next round goes on with the next piece
        // and does not offer them again.
        EXPECT_EQ(used, piece.size()) << "needMore must take the whole piece";
    }
    return r;
}

// One body, fed to a decoder with the default bounds.
struct Case {
    std::string_view name, in;
    Result want;
    size_t used;  // bytes of the body when done; 0 for the whole input
};

// In nextRequestAfter the body is 3 + 3 + 5 = 11 bytes, and the request line behind it must stay
// unread. The sizes 7fffffffffffffff and 8000000000000000 lie on either side of the largest
// accepted one. trailerNul needs its sv suffix: a plain literal would end at the NUL, leaving an
// unfinished trailer that asks for more.
const Case cases[] = {
    {"oneChunk", "5\r\nhello\r\n0\r\n\r\n", Result::done, 0},
    {"nextRequestAfter", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", Result::done, 11},
    {"hexDigits", "A\r\n0123456789\r\nf\r\n0123456789abcde\r\n0\r\n\r\n", Result::done, 0},
    {"leadingZeros", "0005\r\nhello\r\n000\r\n\r\n", Result::done, 0},
    {"dataLooksLikeFraming", "4\r\n\r\n\r\n\r\n0\r\n\r\n", Result::done, 0},
    {"extensions", "3;a;b=c;d=\"x\\\"y;z\\\t\x80\"\r\nabc\r\n0;last=1\r\n\r\n", Result::done, 0},
    {"trailers", "0\r\nX-A: b \t\xff\r\nY:\r\n\r\n", Result::done, 0},
    {"largestSize", "7fffffffffffffff\r\nabc", Result::needMore, 0},
    {"partial", "3\r\nab", Result::needMore, 0},
    {"noSize", "\r\n0\r\n\r\n", Result::malformed, 0},
    {"missingLastChunk", "3\r\nfoo\r\n\r\n", Result::malformed, 0},
    {"sizeTooBig", "8000000000000000\r\n", Result::malformed, 0},
    {"sizeTooLong", "00000000000000000010000000000000000\r\n", Result::malformed, 0},
    {"hexPrefix", "0x5\r\nhello\r\n0\r\n\r\n", Result::malformed, 0},
    {"signedSize", "-1\r\n", Result::malformed, 0},
    {"spaceAfterSize", "a \r\n0123456789\r\n0\r\n\r\n", Result::malformed, 0},
    {"spaceBeforeSize", " a\r\n0123456789\r\n0\r\n\r\n", Result::malformed, 0},
    {"garbageAfterSize", "2 erfr\r\naa\r\n0\r\n\r\n", Result::malformed, 0},
    {"bareLfAfterSize", "3\nfoo\r\n0\r\n\r\n", Result::malformed, 0},
    {"bareCrAfterSize", "5\r\r;ABCD\r\n34\r\nE\r\n0\r\n\r\n", Result::malformed, 0},
    {"emptyExtName", "2;\r\naa\r\n0\r\n\r\n", Result::malformed, 0},
    {"extNameNotToken", "2;@\r\naa\r\n0\r\n\r\n", Result::malformed, 0},
    {"spaceBeforeExt", "2 ;a\r\naa\r\n0\r\n\r\n", Result::malformed, 0},
    {"emptyExtValue", "2;a=\r\naa\r\n0\r\n\r\n", Result::malformed, 0},
    {"unbalancedQuote", "5;a=\"def; ghi\r\nhello\r\n0\r\n\r\n", Result::malformed, 0},
    {"byteAfterQuote", "5;a=\"b\"c\r\nhello\r\n0\r\n\r\n", Result::malformed, 0},
    {"controlInQuote", "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n", Result::malformed, 0},
    {"dataTooLong", "5\r\nABCDE0\r\n\r\n", Result::malformed, 0},
    {"bareLfAfterData", "1\r\na\n0\r\n\r\n", Result::malformed, 0},
    {"trailerNoColon", "0\r\nX\r\n\r\n", Result::malformed, 0},
    {"trailerEmptyName", "0\r\n: a\r\n\r\n", Result::malformed, 0},
    {"trailerSpaceInName", "0\r\nX Y: a\r\n\r\n", Result::malformed, 0},
    {"trailerFolded", "0\r\nX: a\r\n b\r\n\r\n", Result::malformed, 0},
    {"trailerControl", "0\r\nX: a\x01\r\n\r\n", Result::malformed, 0},
    {"trailerNul", "0\r\nX: a\0\r\n\r\n"sv, Result::malformed, 0},
    {"trailerBareCr", "0\r\nX: a\rb\r\n\r\n", Result::malformed, 0},
    {"lastBareLf", "0\r\n\n", Result::malformed, 0},
    {"lastBareCr", "0\r\n\rX", Result::malformed, 0},
};

// Ways to cut an input of n bytes: into pieces of k bytes for every k (k = n
// is the whole), and in two at every byte. Each is a list of piece starts.
std::vector<std::vector<size_t>> splitsOf(size_t n) {
    // Gives 2n lists, and none for n = 0, so an empty input would pass untested. Each list feeds
    // up to n bytes, which makes the work grow with the square of n; keep the table's inputs
    // short.
    std::vector<std::vector<size_t>> splits;
    for (size_t k = 1; k <= n; ++k) {
        std::vector<size_t> every;
        // For n = 5 and k = 2 the starts are 0, 2 and 4: pieces of two, two and one.
        for (size_t at = 0; at < n; at += k) {
            every.push_back(at);
        }
        splits.push_back(every);
        // For k = n the second piece is empty.
        splits.push_back({0, k});
    }
    return splits;
}

TEST(ChunkedDiscarder, ChecksFramingHoweverSplit) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A zero in the table stands for the whole input, as in oneChunk, where all 15 bytes
        // belong to the body.
        size_t want = tc.used != 0 ? tc.used : tc.in.size();
        for (const std::vector<size_t>& starts : splitsOf(tc.in.size())) {
            // The modulo keeps the index valid for a list of one start, which then reports 0;
            // longer lists report where their second piece begins.
            SCOPED_TRACE(::testing::Message()
                         << starts.size() << " pieces from " << starts[1 % starts.size()]);
            size_t total = 0;
            ASSERT_EQ(feedPieces(ChunkedDiscarder(), tc.in, starts, total), tc.want);
            // The count is compared only for a finished body, where it tells the caller where the
            // next request begins.
            if (tc.want == Result::done) {
                EXPECT_EQ(total, want);
            }
        }
    }
}

// Like Case, with the decoder's two bounds; the byte count is not compared here.
struct BoundCase {
    std::string_view name, in;
    uint64_t maxData;
    uint32_t maxFraming;
    Result want;
};

// "1\r\nx\r\n" is one byte of data and five of framing; "0\r\n\r\n" ends a body
// with five more.
const BoundCase boundCases[] = {
    {"dataAtBound", "1\r\nx\r\n1\r\ny\r\n0\r\n\r\n", 2, 1000, Result::done},
    {"dataPastBound", "1\r\nx\r\n1\r\ny\r\n0\r\n\r\n", 1, 1000, Result::tooLong},
    {"oneChunkPastBound", "5\r\nhello\r\n0\r\n\r\n", 4, 1000, Result::tooLong},
    {"framingNotData", "1;name=value\r\nx\r\n0\r\nTrailer: yes\r\n\r\n", 1, 1000, Result::done},
    {"framingAtBound", "1\r\nx\r\n0\r\n\r\n", 1, 10, Result::done},
    {"framingPastBound", "1\r\nx\r\n0\r\n\r\n", 1, 9, Result::tooLong},
    {"endlessTrailers", "0\r\nA: b\r\nA: b\r\nA: b\r\nA: b\r\n", 0, 16, Result::tooLong},
    {"faultBeforeBound", "1\r\nxy\r\n", 1, 1000, Result::malformed},
    {"boundBeforeFault", "2\r\nxy", 1, 1000, Result::tooLong},
};

// In endlessTrailers the last chunk's line takes 3 bytes and each trailer 6, so two trailers make
// 15 and the third passes the bound of 16, though the body never ends. In faultBeforeBound the y
// stands where a CRLF is due, so it is a fault and not a second data byte.
TEST(ChunkedDiscarder, BoundsDataAndFramingApart) {
    for (const BoundCase& tc : boundCases) {
        SCOPED_TRACE(tc.name);
        for (const std::vector<size_t>& starts : splitsOf(tc.in.size())) {
            SCOPED_TRACE(::testing::Message()
                         << starts.size() << " pieces from " << starts[1 % starts.size()]);
            size_t total = 0;
            ASSERT_EQ(feedPieces(ChunkedDiscarder(tc.maxData, tc.maxFraming), tc.in, starts, total),
                      tc.want);
        }
    }
}

// A verdict must hold for later calls, whatever they bring.
TEST(ChunkedDiscarder, StaysDecided) {
    ChunkedDiscarder d;
    size_t used = 0;
    ASSERT_EQ(d.feed("0\r\n\r\nmore", used), Result::done);
    // The last chunk and the blank line are five bytes; "more" is left for the caller.
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(d.feed("0\r\n\r\n", used), Result::done);
    // used still held 5 from the call before, so feed has to set it even when it takes nothing.
    EXPECT_EQ(used, 0u);

    ChunkedDiscarder bad;
    ASSERT_EQ(bad.feed("x", used), Result::malformed);
    EXPECT_EQ(bad.feed("0\r\n\r\n", used), Result::malformed);

    // With no data allowed, the chunk is refused with only its size line counted: three bytes,
    // without the x.
    ChunkedDiscarder longer(0, 100);
    ASSERT_EQ(longer.feed("1\r\nx", used), Result::tooLong);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(longer.feed("\r\n0\r\n\r\n", used), Result::tooLong);
    EXPECT_EQ(used, 0u);
}

}  // namespace
