#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Byte classes of the request grammar, for the head and body parsers.
namespace http {

// Byte classes, one bit each, looked up in a single 256-entry table.
inline constexpr uint8_t tcharBit = 1;   // token character
inline constexpr uint8_t valueBit = 2;   // field value: HTAB, SP, visible ASCII, obs-text
inline constexpr uint8_t targetBit = 4;  // request target: no CTL, no SP
inline constexpr uint8_t hostBit = 8;    // Host value
inline constexpr uint8_t hexBit = 16;

constexpr bool oneOf(int c, std::string_view set) {
    return set.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        t[c] = static_cast<uint8_t>(
            (alpha || digit || oneOf(c, "!#$%&'*+-.^_`|~") ? tcharBit : 0) |
            ((c == '\t' || c >= 0x20) && c != 0x7f ? valueBit : 0) |
            (c > 0x20 && c != 0x7f ? targetBit : 0) |
            (alpha || digit || oneOf(c, "-._~!$&'()*+,;=%:[]") ? hostBit : 0) | (hex ? hexBit : 0));
    }
    return t;
}

inline constexpr std::array<uint8_t, 256> classes = makeClasses();

inline bool is(char c, uint8_t bit) {
    return (classes[static_cast<uint8_t>(c)] & bit) != 0;
}

// Returns the index of the first byte at or after i that is not in the class.
inline size_t skip(std::string_view buf, size_t i, uint8_t bit) {
    while (i < buf.size() && is(buf[i], bit)) {
        ++i;
    }
    return i;
}

// The high bit of each byte of the word x that is below 0x20 or is 0x7f: of
// the bytes a field value may hold, only HTAB is among them. Exact for the
// lowest such byte; bits above it may be set by its borrow.
inline uint64_t valueStops(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t highs = 0x8080808080808080;
    uint64_t d = x ^ (ones * 0x7f);
    return (((x - ones * 0x20) & ~x) | ((d - ones) & ~d)) & highs;
}

// The high bit of each byte of x that cannot be in a request target: below
// 0x21 or 0x7f. Exact for the lowest such byte, as valueStops.
inline uint64_t targetStops(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t highs = 0x8080808080808080;
    uint64_t d = x ^ (ones * 0x7f);
    return (((x - ones * 0x21) & ~x) | ((d - ones) & ~d)) & highs;
}

// The high bit of each byte of x that equals c. Exact for the lowest such
// byte; bits above it may be set by its borrow.
inline uint64_t bytesEqual(uint64_t x, char c) {
    constexpr uint64_t ones = 0x0101010101010101;
    uint64_t d = x ^ (ones * static_cast<uint8_t>(c));
    return (d - ones) & ~d & (ones * 0x80);
}

// The index in its word of the byte whose high bit is the lowest of marks,
// which is not 0.
inline size_t firstMarked(uint64_t marks) {
    return static_cast<size_t>(std::countr_zero(marks)) / 8;
}

// The eight bytes at p as a word whose low byte is the first.
inline uint64_t loadWord(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);
    }
    return x;
}

// The four bytes at p, the same way.
inline uint32_t loadWord4(const char* p) {
    uint32_t x;
    std::memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap32(x);
    }
    return x;
}

// The eight bytes of buf at i as a word whose low byte is the first.
inline uint64_t wordAt(std::string_view buf, size_t i) {
    return loadWord(buf.data() + i);
}

// The n bytes of s from at, n at most 8, as loadWord reads them in place.
constexpr uint64_t packed(std::string_view s, size_t at, size_t n) {
    uint64_t x = 0;
    for (size_t i = n; i-- > 0;) {
        x = x << 8 | static_cast<uint8_t>(s[at + i]);
    }
    return x;
}

// Returns skip(buf, i, valueBit) for a buffer with much left past i, sixteen
// bytes at a time while none of them is a control byte, so that a long field
// value costs little to check.
size_t skipLongValue(std::string_view buf, size_t i);

// Returns skip(buf, i, valueBit), eight bytes at a time: the first byte that
// stops a word is found from its bits, and a HTAB there is passed over. From
// longFrom on, where buf goes on so far, skipLongValue goes on.
inline size_t skipValueWords(std::string_view buf, size_t i, size_t longFrom = SIZE_MAX) {
    while (i + 8 <= buf.size()) {
        if (i >= longFrom) {
            return skipLongValue(buf, i);
        }
        uint64_t stops = valueStops(wordAt(buf, i));
        if (stops == 0) {
            i += 8;
            continue;
        }
        i += firstMarked(stops);
        if (buf[i] != '\t') {
            return i;
        }
        ++i;
    }
    return skip(buf, i, valueBit);
}

// Returns skip(buf, i, valueBit). Most values end within a few words, which
// are checked here; a longer one goes on sixteen bytes a step.
inline size_t skipValue(std::string_view buf, size_t i) {
    constexpr size_t shortBytes = 64;
    return skipValueWords(buf, i, i + shortBytes);
}

// True when every byte of s is in the class, as for no bytes at all. The
// texts are short and almost always good, so the bytes are looked up four
// at a time with no early exit.
inline bool allIn(std::string_view s, uint8_t bit) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t n = s.size();
    uint8_t all = bit;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        all &= classes[p[i]] & classes[p[i + 1]] & classes[p[i + 2]] & classes[p[i + 3]];
    }
    for (; i < n; ++i) {
        all &= classes[p[i]];
    }
    return (all & bit) != 0;
}

inline bool digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace http
