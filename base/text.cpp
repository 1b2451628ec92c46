/*
 * Folds only the ASCII letters and compares list elements whole after trimming, so "closed" does
 * not match "close".
 */
#include "base/text.h"

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (equalFold(trimSpace(list.substr(0, comma)), token)) {
            return true;
        }
        // The last element has no comma: without this break, npos + 1 wraps to 0, nothing is
        // removed and the loop never ends.
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}
