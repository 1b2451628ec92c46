#include "http/head.h"

#include <algorithm>
#include <cstring>
#include <memory>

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

// Where the first '?' of a target stands, and whether a '%' comes before it.
struct TargetMarks {
    size_t query = std::string_view::npos;  // offset in the target
    bool escapes = false;
};

// Notes the marks of the target bytes buf[from, to): the first '?', and
// whether a '%' comes before it.
void markTarget(std::string_view buf, size_t start, size_t from, size_t to, TargetMarks& marks) {
    for (size_t i = from; i < to && marks.query == std::string_view::npos; ++i) {
        if (buf[i] == '?') {
            marks.query = i - start;
        } else if (buf[i] == '%') {
            marks.escapes = true;
        }
    }
}

// Returns the index of the first byte at or after i that cannot be in a
// target, noting the target's marks on the way: every request's target takes
// this one pass, a word at a time, where splitting it would search its bytes
// twice more.
size_t scanTarget(std::string_view buf, size_t i, TargetMarks& marks) {
    size_t start = i;
    for (; i + 8 <= buf.size(); i += 8) {
        uint64_t x = wordAt(buf, i);
        uint64_t stops = targetStops(x);
        // The high bits of the bytes before the first that stops the target.
        uint64_t inside = stops == 0 ? ~uint64_t{0} : (stops & (0 - stops)) - 1;
        if (marks.query == std::string_view::npos &&
            ((bytesEqual(x, '?') | bytesEqual(x, '%')) & inside) != 0) {
            markTarget(buf, start, i, stops == 0 ? i + 8 : i + firstMarked(stops), marks);
        }
        if (stops != 0) {
            return i + firstMarked(stops);
        }
    }
    size_t end = skip(buf, i, targetBit);
    markTarget(buf, start, i, end, marks);
    return end;
}

// Sorts the target into its form and splits off path and query.
bool splitTarget(Head& h, const TargetMarks& marks) {
    std::string_view t = h.target;
    if (t == "*") {
        h.form = TargetForm::asterisk;
        h.path = t;
        return true;
    }
    if (t[0] == '/') {
        h.form = TargetForm::origin;
        if (marks.query == std::string_view::npos) {
            h.path = t;
        } else {
            h.path = t.substr(0, marks.query);
            h.query = t.substr(marks.query + 1);
        }
        return !marks.escapes || validPath(h.path);
    }
    std::string_view rest;
    if (hasSchemePrefix(t, "http://") || hasSchemePrefix(t, "https://")) {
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
    if (buf.size() - v < 10 || buf[v + 8] != '\r' || buf[v + 9] != '\n') {
        return false;
    }
    constexpr uint64_t http11 = packed("HTTP/1.1", 0, 8);
    constexpr uint64_t fixedBytes = 0x00ff00ffffffffff;  // all but the two digits
    uint64_t x = wordAt(buf, v);
    return x == http11 ||
           ((x & fixedBytes) == (http11 & fixedBytes) && digit(buf[v + 5]) && digit(buf[v + 7]));
}

// The end of the method at pos: the first byte from pos on that is not a
// token character. Most requests are GETs, known from one word.
size_t methodEnd(std::string_view buf, size_t pos) {
    constexpr uint32_t get = static_cast<uint32_t>(packed("GET ", 0, 4));
    if (buf.size() - pos >= 4 && loadWord4(buf.data() + pos) == get) {
        return pos + 3;
    }
    return skip(buf, pos, tcharBit);
}

// Reads "method SP target SP HTTP/d.d CRLF" at pos and moves pos past it.
HeadError parseRequestLine(std::string_view buf, size_t& pos, Head& h) {
    size_t m = methodEnd(buf, pos);
    if (m == buf.size()) {
        return HeadError::needMore;
    }
    if (m == pos || buf[m] != ' ') {
        return whenLineEnds(buf, m, HeadError::malformed);
    }
    TargetMarks marks;
    size_t e = scanTarget(buf, m + 1, marks);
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
    h.method = {buf.data() + pos, m - pos};
    h.target = {buf.data() + m + 1, e - m - 1};
    h.major = buf[v + 5] - '0';
    h.minor = buf[v + 7] - '0';
    pos = v + 10;
    if (!splitTarget(h, marks)) {
        return HeadError::malformed;
    }
    if (h.major == 2 && h.minor == 0 && h.method == "PRI" && h.target == "*") {
        h.preface = true;
    } else if (h.major != 1) {
        return HeadError::unsupportedVersion;
    }
    return HeadError::ok;
}

// The preface is a request line alone. Any line after it but the blank line
// makes it an unsupported version, judged once that line is complete; lines
// that start with a line break or with folding white space are left to the
// field reader, whose answers to them stand.
HeadError afterPreface(std::string_view buf, size_t pos) {
    if (pos == buf.size() || oneOf(buf[pos], "\r\n \t")) {
        return HeadError::ok;
    }
    return whenLineEnds(buf, pos, HeadError::unsupportedVersion);
}

// Empty lines before a request line are ignored; returns the offset of the
// first byte from pos on that does not start one.
size_t skipEmptyLines(std::string_view buf, size_t pos) {
    while (buf.size() - pos >= 2 && buf[pos] == '\r' && buf[pos + 1] == '\n') {
        pos += 2;
    }
    return pos;
}

// True when a line of buf ends at or after from: at a line feed, or at a
// carriage return with a byte after it.
bool lineEndsFrom(std::string_view buf, size_t from) {
    size_t n = buf.size();
    if (from >= n) {
        return false;
    }
    return std::memchr(buf.data() + from, '\n', n - from) != nullptr ||
           std::memchr(buf.data() + from, '\r', n - from - 1) != nullptr;
}

}  // namespace

HeadError parseHead(std::string_view buf, Head& h) {
    // Made anew in place: assigning a fresh Head would build it aside first.
    std::construct_at(&h);
    size_t pos = skipEmptyLines(buf, 0);
    if (HeadError err = parseRequestLine(buf, pos, h); err != HeadError::ok) {
        return err;
    }
    if (h.preface) {
        if (HeadError err = afterPreface(buf, pos); err != HeadError::ok) {
            return err;
        }
    }
    FieldsSeen seen;
    return parseFields(buf, pos, h, seen);
}

HeadError parseHead(std::string_view buf, Head& h, HeadProgress& p) {
    // Every line that ended within the bytes searched before has been judged,
    // save one whose carriage return was the last byte then.
    size_t from = p.scanned > p.next ? p.scanned - 1 : p.next;
    p.scanned = static_cast<uint32_t>(buf.size());
    if (p.major == 0) {
        // Before the request line: empty lines are passed over, each once.
        p.next = static_cast<uint32_t>(skipEmptyLines(buf, p.next));
        from = std::max<size_t>(from, p.next);
    }
    if (!lineEndsFrom(buf, from)) {
        return HeadError::needMore;
    }
    if (p.major == 0) {
        // The request line is complete: parseHead judges it, and the lines
        // after it while it is at it. It says needMore then only when the
        // line is good, and so ends at the first LF.
        HeadError err = parseHead(buf, h);
        const void* lf = std::memchr(buf.data() + p.next, '\n', buf.size() - p.next);
        if (err != HeadError::needMore || lf == nullptr) {
            return err;
        }
        p.next = static_cast<uint32_t>(static_cast<const char*>(lf) - buf.data() + 1);
        p.major = static_cast<uint8_t>(h.major);
        p.minor = static_cast<uint8_t>(h.minor);
        p.preface = h.preface;
    }
    std::construct_at(&h);
    h.major = p.major;
    h.minor = p.minor;
    size_t pos = p.next;
    HeadError err = p.preface ? afterPreface(buf, pos) : HeadError::ok;
    if (err == HeadError::ok) {
        err = parseFields(buf, pos, h, p.seen);
        p.next = static_cast<uint32_t>(pos);
    }
    // Once the lines decide, the head is read whole, once.
    return err == HeadError::needMore ? err : parseHead(buf, h);
}

}  // namespace http
