#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/bytes.h"

namespace http {

// A lower-case text of 4 to 24 bytes, such as a field name the parser knows
// or a token it looks for, compared with bytes in place without regard to
// the case of its letters, a word at a time: two or three loads that may
// overlap, each ORed with the bits that lower a letter and compared. Only a
// letter's bit is set, so every other byte must equal its own: no control
// byte passes for a '-'.
class Folded {
public:
    consteval explicit Folded(std::string_view lower) : size_(static_cast<uint8_t>(lower.size())) {
        if (lower.size() < 4 || lower.size() > 24) {
            throw "a folded text has 4 to 24 bytes";
        }
        narrow_ = lower.size() < 8;
        size_t width = narrow_ ? 4 : 8;
        size_t at = 0;
        while (true) {
            size_t from = at + width < lower.size() ? at : lower.size() - width;
            offset_[words_] = static_cast<uint8_t>(from);
            want_[words_] = packed(lower, from, width);
            for (size_t i = 0; i < width; ++i) {
                char c = lower[from + i];
                if (c >= 'A' && c <= 'Z') {
                    throw "a folded text is in lower case";
                }
                if (c >= 'a' && c <= 'z') {
                    letters_[words_] |= uint64_t{0x20} << (8 * i);
                }
            }
            ++words_;
            if (from + width == lower.size()) {
                break;
            }
            at += width;
        }
    }

    size_t size() const { return size_; }

    // True when the size() bytes at p are the text, its letters in either case.
    [[gnu::always_inline]] bool at(const char* p) const {
        for (size_t k = 0; k < words_; ++k) {
            uint64_t x = narrow_ ? loadWord4(p + offset_[k]) : loadWord(p + offset_[k]);
            if ((x | letters_[k]) != want_[k]) {
                return false;
            }
        }
        return true;
    }

    // True when s is the text, its letters in either case.
    [[gnu::always_inline]] bool is(std::string_view s) const {
        return s.size() == size_ && at(s.data());
    }

private:
    uint64_t want_[3] = {};
    uint64_t letters_[3] = {};
    uint8_t offset_[3] = {};
    uint8_t words_ = 0;
    uint8_t size_ = 0;
    bool narrow_ = false;
};

}  // namespace http
