#include "route/urlpath.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace route {

namespace {

constexpr std::string_view upperHex = "0123456789ABCDEF";

int unhex(char c) {
    char upper = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    size_t digit = upperHex.find(upper);
    return digit == std::string_view::npos ? -1 : static_cast<int>(digit);
}

// True when s[i] is a '%' followed by two hex digits.
bool startsEscape(std::string_view s, size_t i) {
    return s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0;
}

// Returns the byte at s[i], decoding a percent-escape, and advances i past it.
// A '%' that does not start a well-formed escape stands for itself.
char nextDecoded(std::string_view s, size_t& i) {
    if (startsEscape(s, i)) {
        char c = static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
        i += 3;
        return c;
    }
    return s[i++];
}

bool needsEscape(unsigned char c) {
    return c < 0x21 || c >= 0x7F ||
           std::string_view("%?#\"<>\\^`{|}").find(c) != std::string_view::npos;
}

}  // namespace

void decodeInto(std::string_view escaped, TextBuf& out) {
    size_t i = 0;
    while (i < escaped.size()) {
        out.push(nextDecoded(escaped, i));
    }
}

bool decodesTo(std::string_view escaped, std::string_view plain) {
    size_t i = 0;
    size_t j = 0;
    while (i < escaped.size() && j < plain.size()) {
        if (nextDecoded(escaped, i) != plain[j++]) {
            return false;
        }
    }
    return i == escaped.size() && j == plain.size();
}

bool isClean(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    // One pass with no calls, as every request's path takes it: a segment
    // ends at each slash and at the end, where an empty one is the trailing
    // slash's and stays.
    size_t start = 1;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            continue;
        }
        size_t len = i - start;
        if ((len == 0 && i < path.size()) || (len == 1 && path[start] == '.') ||
            (len == 2 && path[start] == '.' && path[start + 1] == '.')) {
            return false;
        }
        start = i + 1;
    }
    return true;
}

void cleanInto(std::string_view path, TextBuf& out) {
    out.push('/');
    size_t start = 0;
    while (start < path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view seg = path.substr(start, end - start);
        start = end + 1;
        if (seg.empty() || seg == ".") {
            continue;
        }
        if (seg == "..") {
            // Back to the slash before the last segment; at the root, stay.
            size_t slash = out.view().rfind('/');
            out.truncate(slash == 0 ? 1 : slash);
            continue;
        }
        if (out.size() > 1) {
            out.push('/');
        }
        out.append(seg);
    }
    if (!path.empty() && path.back() == '/' && out.size() > 1) {
        out.push('/');
    }
}

bool keptInPath(std::string_view path, size_t i) {
    auto c = static_cast<unsigned char>(path[i]);
    return !needsEscape(c) || (c == '%' && startsEscape(path, i));
}

void escapePathInto(std::string_view path, TextBuf& out) {
    for (size_t i = 0; i < path.size(); ++i) {
        if (keptInPath(path, i)) {
            out.push(path[i]);
            continue;
        }
        auto c = static_cast<unsigned char>(path[i]);
        out.push('%');
        out.push(upperHexDigit(c >> 4));
        out.push(upperHexDigit(c));
    }
}

std::string_view htmlEntity(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&#34;";
    case '\'':
        return "&#39;";
    default:
        return {};
    }
}

void htmlEscapeInto(std::string_view s, TextBuf& out) {
    for (char c : s) {
        std::string_view e = htmlEntity(c);
        if (e.empty()) {
            out.push(c);
        } else {
            out.append(e);
        }
    }
}

std::string cleanPath(std::string_view path) {
    TextBuf out;
    cleanInto(path, out);
    return std::string(out.view());
}

}  // namespace route
