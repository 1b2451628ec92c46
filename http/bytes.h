#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// Returns skip(buf, i, valueBit) for a buffer with much left past i, sixteen
// bytes at a time while none of them is a control byte, so that a long field
// value costs little to check.
size_t skipLongValue(std::string_view buf, size_t i);

// Returns skip(buf, i, valueBit).
inline size_t skipValue(std::string_view buf, size_t i) {
    constexpr size_t shortBytes = 64;
    return buf.size() - i < shortBytes ? skip(buf, i, valueBit) : skipLongValue(buf, i);
}

inline bool digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace http
