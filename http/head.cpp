#include "http/head.h"

#include <cstring>

#include "base/text.h"
#include "http/bytes.h"
#include "http/header.h"
#include "http/headfields.h"

namespace http {

namespace {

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
    return validPath(h.path);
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
    return parseFields(buf, pos, h);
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
