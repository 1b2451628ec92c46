#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Comparing and copying short runs of bytes in place. The runs of a request
// and its reply are short, and for them the C library's functions cost more
// in their call than in their work: here a run of up to 64 bytes is compared
// a word at a time, the last word or two short ones overlapping, and one of
// up to 16 copied in two words that may overlap; only a longer one goes to
// the library. Either may be given no bytes, and then no address.

namespace bytes {

// The bytes at p as one word, in whatever order the machine loads them.
template <class Word>
[[gnu::always_inline]] inline Word load(const char* p) {
    Word x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

}  // namespace bytes

// True when the n bytes at a equal those at b.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, size_t n) {
    if (n > 64) {
        return std::memcmp(a, b, n) == 0;
    }
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (bytes::load<uint64_t>(a + i) != bytes::load<uint64_t>(b + i)) {
                return false;
            }
        }
        return bytes::load<uint64_t>(a + n - 8) == bytes::load<uint64_t>(b + n - 8);
    }
    if (n >= 4) {
        return bytes::load<uint32_t>(a) == bytes::load<uint32_t>(b) &&
               bytes::load<uint32_t>(a + n - 4) == bytes::load<uint32_t>(b + n - 4);
    }
    if (n >= 2) {
        return bytes::load<uint16_t>(a) == bytes::load<uint16_t>(b) &&
               bytes::load<uint16_t>(a + n - 2) == bytes::load<uint16_t>(b + n - 2);
    }
    return n == 0 || *a == *b;
}

// True when a and b hold the same bytes.
[[gnu::always_inline]] inline bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// Copies n bytes, from w up to 2w, from from to to as two overlapping
// words of w bytes: both loads come before either store, so that the two
// stores may overlap.
template <size_t w>
[[gnu::always_inline]] inline void copyEnds(char* to, const char* from, size_t n) {
    char a[w], b[w];
    std::memcpy(a, from, w);
    std::memcpy(b, from + n - w, w);
    std::memcpy(to, a, w);
    std::memcpy(to + n - w, b, w);
}

// Copies the n bytes at from to to; the two do not overlap.
[[gnu::always_inline]] inline void copyBytes(char* to, const char* from, size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        copyEnds<8>(to, from, n);
    } else if (n >= 4) {
        copyEnds<4>(to, from, n);
    } else if (n >= 2) {
        copyEnds<2>(to, from, n);
    } else if (n == 1) {
        *to = *from;
    }
}
