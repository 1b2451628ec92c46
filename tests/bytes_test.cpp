#include "http/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "http/chunk.h"
#include "http/folded.h"

namespace {

// The fast paths for field values stop where the plain one does, wherever in
// a word or a step of sixteen bytes the byte falls, and with or without a
// HTAB, which a value may hold, just before it.
TEST(Bytes, SkipValueStopsWhereSkipDoes) {
    const char bytes[] = {'\0', '\x01', '\x09', '\x0a', '\x0d', '\x1f',
                          ' ',  '~',    '\x7f', '\x80', '\xff'};
    for (char c : bytes) {
        for (size_t at = 0; at < 100; ++at) {
            for (size_t from : {0, 3, 5}) {
                std::string buf(120, 'v');
                buf[at] = c;
                if (from == 5 && at > 0) {
                    buf[at - 1] = '\t';
                }
                SCOPED_TRACE(testing::Message() << int(static_cast<unsigned char>(c)) << " at "
                                                << at << " from " << from);
                EXPECT_EQ(http::skipValue(buf, from), http::skip(buf, from, http::valueBit));
                EXPECT_EQ(http::skipValue(std::string_view(buf).substr(0, at), from),
                          http::skip(std::string_view(buf).substr(0, at), from, http::valueBit));
            }
        }
    }
}

// The sixteen-byte search finds the first byte the plain search does,
// wherever in the chunk it stands and whatever stands after it.
TEST(Bytes, ChunkFindsWhatABytewiseSearchFinds) {
    const char bytes[] = {'\0', '\x01', '\t', '\n',   '\r',   '\x1f',
                          ' ',  ':',    '~',  '\x7f', '\x80', '\xff'};
    for (char c : bytes) {
        for (size_t at = 0; at <= 16; ++at) {
            for (char later : {'v', '\x01', ':'}) {
                std::string buf(16, 'v');
                if (at < 16) {
                    buf[at] = c;
                    if (at + 1 < 16) {
                        buf[at + 1] = later;
                    }
                }
                SCOPED_TRACE(testing::Message() << int(static_cast<unsigned char>(c)) << " at "
                                                << at << " before " << int(later));
                http::Chunk chunk(buf.data());
                EXPECT_EQ(chunk.find(':'), std::min(buf.find(':'), size_t{16}));
                size_t stop = 16;
                for (size_t i = 0; i < 16 && stop == 16; ++i) {
                    if (!http::is(buf[i], http::valueBit) || buf[i] == '\t') {
                        stop = i;
                    }
                }
                EXPECT_EQ(chunk.findStop(), stop);
            }
        }
    }
}

// A folded text matches its bytes with the letters in either case, and no
// other bytes: a byte changed anywhere, a letter's case bit on a non-letter
// among them, fails it, at every length the words cover differently.
TEST(Bytes, FoldedTextsMatchTheirLettersInEitherCase) {
    constexpr std::string_view source = "content-length-transfer-";
    auto check = [](const http::Folded& f, std::string_view lower) {
        SCOPED_TRACE(lower);
        std::string text(lower);
        EXPECT_TRUE(f.is(text));
        std::string upper = text;
        for (char& ch : upper) {
            ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch;
        }
        EXPECT_TRUE(f.is(upper));
        EXPECT_FALSE(f.is(text.substr(1)));
        for (size_t i = 0; i < text.size(); ++i) {
            for (char other :
                 {static_cast<char>(text[i] ^ 0x20), static_cast<char>(text[i] + 1), '\r', '\0'}) {
                std::string changed = text;
                changed[i] = other;
                bool sameLetter =
                    std::isalpha(static_cast<unsigned char>(text[i])) && (other | 0x20) == text[i];
                EXPECT_EQ(f.is(changed), sameLetter) << "byte " << i << " as " << int(other);
            }
        }
    };
    check(http::Folded("host"), "host");
    check(http::Folded("close"), "close");
    check(http::Folded("accept"), "accept");
    check(http::Folded("conte-l"), "conte-l");
    check(http::Folded("content-"), "content-");
    check(http::Folded("keep-alive"), "keep-alive");
    check(http::Folded("content-length"), "content-length");
    check(http::Folded("content-length-t"), "content-length-t");
    check(http::Folded("transfer-encoding"), "transfer-encoding");
    check(http::Folded("content-length-transfer-"), source);
}

// The short compares and copies do what the library's do, for every length
// up to past the word compares and for a difference at every place.
TEST(Bytes, ShortComparesAndCopiesAgreeWithTheLibrary) {
    std::string a(80, 'x');
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<char>('a' + i % 26);
    }
    for (size_t n = 0; n <= 80; ++n) {
        SCOPED_TRACE(n);
        std::string b = a;
        EXPECT_TRUE(sameBytes(a.data(), b.data(), n));
        for (size_t i = 0; i < n; ++i) {
            b[i] ^= 1;
            EXPECT_FALSE(sameBytes(a.data(), b.data(), n)) << "differ at " << i;
            b[i] ^= 1;
        }
        std::string to(90, '.');
        copyBytes(to.data() + 3, a.data(), n);
        EXPECT_EQ(to.substr(3, n), a.substr(0, n));
        EXPECT_EQ(to.substr(0, 3), "...");
        EXPECT_EQ(to.substr(3 + n), std::string(87 - n, '.'));
    }
    EXPECT_TRUE(sameBytes(std::string_view(), std::string_view()));
    EXPECT_FALSE(sameBytes(std::string_view("ab"), std::string_view("abc")));
}

}  // namespace
