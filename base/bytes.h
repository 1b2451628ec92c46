#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Comparing and copying short runs of bytes in place. The runs of a request
// and its reply are short, and for them the C library's functions cost more
// in their call than in their work: here a run of up to 64 bytes is compared
// a word at a time and one of up to 16 copied in two words that may overlap;
// only a longer one goes to the library. Either may be given no bytes, and
// then no address.

// True when the n bytes at a equal those at b.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, size_t n) {
    auto word = [](const char* p) {
        uint64_t x;
        std::memcpy(&x, p, sizeof x);
        return x;
    };
    auto half = [](const char* p) {
        uint32_t x;
        std::memcpy(&x, p, sizeof x);
        return x;
    };
    if (n > 64) {
        return std::memcmp(a, b, n) == 0;
    }
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (word(a + i) != word(b + i)) {
                return false;
            }
        }
        return word(a + n - 8) == word(b + n - 8);
    }
    if (n >= 4) {
        return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    }
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// True when a and b hold the same bytes.
[[gnu::always_inline]] inline bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// Copies the n bytes at from to to; the two do not overlap.
[[gnu::always_inline]] inline void copyBytes(char* to, const char* from, size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
        return;
    }
    // Both loads come before either store, so that the two stores may overlap.
    if (n >= 8) {
        char a[8], b[8];
        std::memcpy(a, from, 8);
        std::memcpy(b, from + n - 8, 8);
        std::memcpy(to, a, 8);
        std::memcpy(to + n - 8, b, 8);
        return;
    }
    if (n >= 4) {
        char a[4], b[4];
        std::memcpy(a, from, 4);
        std::memcpy(b, from + n - 4, 4);
        std::memcpy(to, a, 4);
        std::memcpy(to + n - 4, b, 4);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        to[i] = from[i];
    }
}
