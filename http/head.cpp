#include "http/head.h"

#include <array>
#include <cstring>

#include "http/header.h"

namespace http {

namespace {

// Byte classes, one bit each, looked up in a single 256-entry table.
constexpr uint8_t tcharBit = 1;   // token character
constexpr uint8_t valueBit = 2;   // field value: HTAB, SP, visible ASCII, obs-text
constexpr uint8_t targetBit = 4;  // request target: no CTL, no SP
constexpr uint8_t hostBit = 8;    // Host value
constexpr uint8_t hexBit = 16;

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

constexpr std::array<uint8_t, 256> classes = makeClasses();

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

// What the field lines said so far, for the checks made once the head ends.
struct Seen {
    bool host = false;
    bool contentLength = false;
    bool expect = false;
    int transferEncodings = 0;
    bool chunked = false;  // the last Transfer-Encoding value was "chunked"
};

// Decides a line known to hold fault at pos: the fault stands once the line
// has ended, by CRLF or by a bare CR or LF, which cannot come before pos.
HeadError whenLineEnds(std::string_view buf, size_t pos, HeadError fault) {
    for (size_t i = pos; i < buf.size(); ++i) {
        if (buf[i] == '\n') {
            return fault;
        }
        if (buf[i] == '\r') {
            return i + 1 < buf.size() ? fault : HeadError::needMore;
        }
    }
    return HeadError::needMore;
}

// A field line whose name stops at pos on a byte that is not a token
// character, or is empty. Without a colon the line is no field at all.
HeadError nameFault(std::string_view buf, size_t pos) {
    for (size_t i = pos; i < buf.size(); ++i) {
        switch (buf[i]) {
        case ':':
            return whenLineEnds(buf, i, HeadError::invalidHeaderName);
        case '\n':
            return HeadError::malformed;
        case '\r':
            if (i + 1 == buf.size()) {
                return HeadError::needMore;
            }
            return buf[i + 1] == '\n' ? HeadError::malformed : HeadError::invalidHeaderName;
        }
    }
    return HeadError::needMore;
}

bool validPath(std::string_view path) {
    for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
        if (i + 2 >= path.size() || !is(path[i + 1], hexBit) || !is(path[i + 2], hexBit)) {
            return false;
        }
    }
    return true;
}

bool hasSchemePrefix(std::string_view target, std::string_view scheme) {
    return target.size() >= scheme.size() && equalFold(target.substr(0, scheme.size()), scheme);
}

// Sorts the target into its form and splits off path and query.
bool splitTarget(Head& h) {
    std::string_view t = h.target;
    if (t == "*") {
        h.form = TargetForm::asterisk;
        h.path = t;
        return true;
    }
    std::string_view rest;
    if (t[0] == '/') {
        h.form = TargetForm::origin;
        rest = t;
    } else if (hasSchemePrefix(t, "http://") || hasSchemePrefix(t, "https://")) {
        h.form = TargetForm::absolute;
        size_t from = t.find("//") + 2;
        size_t at = t.find_first_of("/?", from);
        rest = at == std::string_view::npos ? std::string_view() : t.substr(at);
    } else if (h.method == "CONNECT") {
        h.form = TargetForm::authority;
        return true;
    } else {
        return false;
    }
    size_t q = rest.find('?');
    h.path = rest.substr(0, q);
    if (q != std::string_view::npos) {
        h.query = rest.substr(q + 1);
    }
    if (h.path.empty()) {
        h.path = "/";
    }
    return validPath(h.path);
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// True when buf holds "HTTP/d.d" CRLF at v.
bool versionAt(std::string_view buf, size_t v) {
    return buf.size() - v >= 10 && buf.substr(v, 5) == "HTTP/" && digit(buf[v + 5]) &&
           buf[v + 6] == '.' && digit(buf[v + 7]) && buf[v + 8] == '\r' && buf[v + 9] == '\n';
}

// Reads "method SP target SP HTTP/d.d CRLF" at pos and moves pos past it.
HeadError parseRequestLine(std::string_view buf, size_t& pos, Head& h) {
    size_t m = skip(buf, pos, tcharBit);
    if (m == buf.size()) {
        return HeadError::needMore;
    }
    if (m == pos || buf[m] != ' ') {
        return whenLineEnds(buf, m, HeadError::malformed);
    }
    size_t e = skip(buf, m + 1, targetBit);
    if (e == buf.size()) {
        return HeadError::needMore;
    }
    if (e == m + 1 || buf[e] != ' ') {
        return whenLineEnds(buf, e, HeadError::malformed);
    }
    size_t v = e + 1;
    if (!versionAt(buf, v)) {
        return whenLineEnds(buf, v, HeadError::malformed);
    }
    h.method = buf.substr(pos, m - pos);
    h.target = buf.substr(m + 1, e - m - 1);
    h.major = buf[v + 5] - '0';
    h.minor = buf[v + 7] - '0';
    pos = v + 10;
    if (!splitTarget(h)) {
        return HeadError::malformed;
    }
    if (h.major == 2 && h.minor == 0 && h.method == "PRI" && h.target == "*") {
        h.preface = true;
    } else if (h.major != 1) {
        return HeadError::unsupportedVersion;
    }
    return HeadError::ok;
}

HeadError parseContentLength(std::string_view value, Head& h) {
    constexpr uint64_t maxLength = 9223372036854775807ULL;
    if (value.empty()) {
        return HeadError::malformed;
    }
    uint64_t n = 0;
    for (char c : value) {
        if (!digit(c)) {
            return HeadError::malformed;
        }
        auto d = static_cast<uint64_t>(c - '0');
        if (n > (maxLength - d) / 10) {
            return HeadError::malformed;
        }
        n = n * 10 + d;
    }
    h.contentLength = n;
    return HeadError::ok;
}

HeadError checkHost(std::string_view value, Seen& seen) {
    if (seen.host) {
        return HeadError::malformed;
    }
    seen.host = true;
    for (char c : value) {
        if (!is(c, hostBit)) {
            return HeadError::malformedHost;
        }
    }
    return HeadError::ok;
}

// True when name, made of token characters and as long as lower, equals it
// without regard to case. Setting bit 5 lowers a letter and leaves every other
// token character that could match a byte of lower unchanged.
inline bool nameIs(std::string_view name, std::string_view lower) {
    for (size_t i = 0; i < lower.size(); ++i) {
        if ((name[i] | 0x20) != lower[i]) {
            return false;
        }
    }
    return true;
}

// Applies a well-formed field line to h. Names are told apart by length
// first, so most lines cost one comparison of sizes.
HeadError applyField(std::string_view name, std::string_view value, Head& h, Seen& seen) {
    switch (name.size()) {
    case 4:
        return nameIs(name, "host") ? checkHost(value, seen) : HeadError::ok;
    case 6:
        if (!seen.expect && nameIs(name, "expect")) {
            seen.expect = true;
            h.expectContinue = hasToken(value, "100-continue");
            h.expectUnsupported = !h.expectContinue && !value.empty();
        }
        return HeadError::ok;
    case 10:
        if (nameIs(name, "connection")) {
            h.connectionClose = h.connectionClose || hasToken(value, "close");
            h.connectionKeepAlive = h.connectionKeepAlive || hasToken(value, "keep-alive");
        }
        return HeadError::ok;
    case 14:
        if (!nameIs(name, "content-length")) {
            return HeadError::ok;
        }
        if (seen.contentLength) {
            return HeadError::malformed;
        }
        seen.contentLength = true;
        return parseContentLength(value, h);
    case 17:
        if (nameIs(name, "transfer-encoding")) {
            if (h.major == 1 && h.minor == 0) {
                h.ignoredTransferEncoding = true;
            } else {
                ++seen.transferEncodings;
                seen.chunked = equalFold(value, "chunked");
            }
        }
        return HeadError::ok;
    }
    return HeadError::ok;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Reads one "name:value" CRLF line at pos and moves pos past it.
HeadError parseField(std::string_view buf, size_t& pos, Head& h, Seen& seen) {
    size_t n = buf.size();
    size_t colon = skip(buf, pos, tcharBit);
    if (colon == n) {
        return HeadError::needMore;
    }
    if (colon == pos || buf[colon] != ':') {
        return nameFault(buf, colon);
    }
    size_t e = skip(buf, colon + 1, valueBit);
    if (e == n || (buf[e] == '\r' && e + 1 == n)) {
        return HeadError::needMore;
    }
    if (buf[e] == '\n') {
        return HeadError::malformed;
    }
    if (buf[e] != '\r' || buf[e + 1] != '\n') {
        return whenLineEnds(buf, e, HeadError::invalidHeaderValue);
    }
    std::string_view name = buf.substr(pos, colon - pos);
    std::string_view value = trimSpace(buf.substr(colon + 1, e - colon - 1));
    pos = e + 2;
    return applyField(name, value, h, seen);
}

// The checks that need the whole head, in the order they take precedence.
HeadError finish(Head& h, const Seen& seen) {
    if (h.major == 1 && h.minor >= 1 && !seen.host && h.method != "CONNECT") {
        return HeadError::missingHost;
    }
    if (seen.transferEncodings > 1 || (seen.transferEncodings == 1 && !seen.chunked)) {
        return HeadError::unsupportedTransferEncoding;
    }
    if (seen.transferEncodings == 1) {
        if (seen.contentLength) {
            return HeadError::malformed;
        }
        h.body = BodyKind::chunked;
    } else if (h.contentLength > 0) {
        h.body = BodyKind::length;
    }
    return HeadError::ok;
}

}  // namespace

HeadError parseHead(std::string_view buf, Head& h) {
    h = Head{};
    size_t pos = 0;
    while (buf.size() - pos >= 2 && buf[pos] == '\r' && buf[pos + 1] == '\n') {
        pos += 2;
    }
    if (HeadError err = parseRequestLine(buf, pos, h); err != HeadError::ok) {
        return err;
    }
    size_t fieldsStart = pos;
    Seen seen;
    for (;;) {
        if (pos == buf.size()) {
            return HeadError::needMore;
        }
        char c = buf[pos];
        if (c == '\r') {
            if (pos + 1 == buf.size()) {
                return HeadError::needMore;
            }
            if (buf[pos + 1] != '\n') {
                return HeadError::invalidHeaderName;
            }
            break;
        }
        if (c == '\n') {
            return HeadError::malformed;
        }
        if (c == ' ' || c == '\t') {
            return whenLineEnds(buf, pos, HeadError::malformed);
        }
        if (HeadError err = parseField(buf, pos, h, seen); err != HeadError::ok) {
            return err;
        }
    }
    h.fields = buf.substr(fieldsStart, pos - fieldsStart);
    h.length = pos + 2;
    return finish(h, seen);
}

size_t findHeadEnd(std::string_view buf, size_t from) {
    const char* s = buf.data();
    size_t n = buf.size();
    size_t p = from;
    while (p < n) {
        const void* lf = std::memchr(s + p, '\n', n - p);
        size_t end = lf != nullptr ? static_cast<const char*>(lf) - s : n;
        // A CR anywhere but just before the line feed, or at the very end, is bare.
        if (const void* cr = std::memchr(s + p, '\r', end - p); cr != nullptr) {
            size_t i = static_cast<const char*>(cr) - s;
            if (i + 1 < end) {
                return i;
            }
        }
        if (lf == nullptr) {
            return std::string_view::npos;
        }
        if (end + 1 < n && s[end + 1] == '\n') {
            return end + 2;
        }
        if (end + 2 < n && s[end + 1] == '\r' && s[end + 2] == '\n') {
            return end + 3;
        }
        p = end + 1;
    }
    return std::string_view::npos;
}

}  // namespace http
