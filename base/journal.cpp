#include "base/journal.h"

#include <cstdint>
#include <string_view>

namespace {

// Reads the decimal number at the start of s, up to stop or the end, and
// moves s past it. False when there is no digit, another byte comes first, or
// the number does not fit.
bool takeNumber(std::string_view& s, char stop, uint64_t& n) {
    size_t i = 0;
    n = 0;
    for (; i < s.size() && s[i] != stop; ++i) {
        uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        if (s[i] < '0' || s[i] > '9' || n > (UINT64_MAX - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
    }
    if (i == 0) {
        return false;
    }
    s.remove_prefix(i);
    return true;
}

}  // namespace

bool isJournalStream(const char* stream, dev_t dev, ino_t ino) {
    if (stream == nullptr) {
        return false;
    }
    std::string_view s(stream);
    uint64_t d = 0;
    uint64_t i = 0;
    if (!takeNumber(s, ':', d) || s.empty()) {
        return false;
    }
    s.remove_prefix(1);
    return takeNumber(s, '\0', i) && s.empty() && d == static_cast<uint64_t>(dev) &&
           i == static_cast<uint64_t>(ino);
}
