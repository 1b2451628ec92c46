#include "http/headfields.h"

#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "http/bytes.h"
#include "http/chunk.h"
#include "http/folded.h"
#include "http/header.h"

namespace http {

namespace {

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

[[gnu::always_inline]] inline HeadError checkHost(std::string_view value, FieldsSeen& seen) {
    if (seen.host) {
        return HeadError::malformed;
    }
    seen.host = true;
    return allIn(value, hostBit) ? HeadError::ok : HeadError::malformedHost;
}

// The field names that mean something to the server, and common ones that
// do not: a name known is a token, and needs no check of its bytes.
enum class Name : uint8_t {
    other,   // not known: a token only once its bytes are checked
    common,  // known, and means nothing to the server
    host,
    expect,
    connection,
    contentLength,
    transferEncoding,
};

constexpr Folded hostName{"host"};
constexpr Folded expectName{"expect"};
constexpr Folded connectionName{"connection"};
constexpr Folded contentLengthName{"content-length"};
constexpr Folded transferEncodingName{"transfer-encoding"};
constexpr Folded closeToken{"close"};
constexpr Folded keepAliveToken{"keep-alive"};
// What every probe and most clients send beside the names above.
constexpr Folded userAgentName{"user-agent"};
constexpr Folded acceptName{"accept"};

// Which of them the len bytes at p are: told apart by length first, so that
// most lines cost a comparison of sizes, then by a word or two. A name that
// matches is made of letters and '-', and so is a token.
[[gnu::always_inline]] inline Name knownName(const char* p, size_t len) {
    switch (len) {
    case 4:
        return hostName.at(p) ? Name::host : Name::other;
    case 6:
        return expectName.at(p) ? Name::expect : acceptName.at(p) ? Name::common : Name::other;
    case 10:
        return connectionName.at(p)  ? Name::connection
               : userAgentName.at(p) ? Name::common
                                     : Name::other;
    case 14:
        return contentLengthName.at(p) ? Name::contentLength : Name::other;
    case 17:
        return transferEncodingName.at(p) ? Name::transferEncoding : Name::other;
    }
    return Name::other;
}

// Notes the tokens "close" and "keep-alive" of a Connection value, in one
// pass over its list: each element is told apart by its length first.
void noteConnectionList(std::string_view list, Head& h) {
    while (true) {
        size_t comma = list.find(',');
        std::string_view token = trimSpace(list.substr(0, comma));
        if (closeToken.is(token)) {
            h.connectionClose = true;
        } else if (keepAliveToken.is(token)) {
            h.connectionKeepAlive = true;
        }
        if (comma == std::string_view::npos) {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}

// The fields whose lines are rare, each with a meaning of its own.
HeadError applyRareField(Name name, std::string_view value, Head& h, FieldsSeen& seen) {
    switch (name) {
    case Name::other:
    case Name::common:
    case Name::host:
    case Name::connection:
        break;
    case Name::expect:
        if (!seen.expect) {
            seen.expect = true;
            h.expectContinue = hasToken(value, "100-continue");
            h.expectUnsupported = !h.expectContinue && !value.empty();
        }
        break;
    case Name::contentLength:
        if (seen.contentLength) {
            return HeadError::malformed;
        }
        seen.contentLength = true;
        return parseContentLength(value, h);
    case Name::transferEncoding:
        if (h.major == 1 && h.minor == 0) {
            h.ignoredTransferEncoding = true;
        } else {
            seen.transferEncodings = seen.transferEncodings == 0 ? 1 : 2;
            seen.chunked = equalFold(value, "chunked");
        }
        break;
    }
    return HeadError::ok;
}

// Notes what the value of a field called name says. A Host, and a
// Connection that is "close" alone, as a probe sends them, are read here.
[[gnu::always_inline]] inline HeadError applyField(Name name, std::string_view value, Head& h,
                                                   FieldsSeen& seen) {
    switch (name) {
    case Name::other:
    case Name::common:
        return HeadError::ok;
    case Name::host:
        return checkHost(value, seen);
    case Name::connection:
        if (closeToken.is(value)) {
            h.connectionClose = true;
        } else {
            noteConnectionList(value, h);
        }
        return HeadError::ok;
    case Name::expect:
    case Name::contentLength:
    case Name::transferEncoding:
        break;
    }
    return applyRareField(name, value, h, seen);
}

// The checks that need the whole head, in the order they take precedence.
HeadError finish(Head& h, const FieldsSeen& seen) {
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

// Reads the value of a line whose name, known to be a token, ends at the
// colon at colon, and moves pos past the line.
HeadError readValue(std::string_view buf, size_t& pos, size_t colon, Name name, Head& h,
                    FieldsSeen& seen) {
    size_t n = buf.size();
    size_t e = skipValue(buf, colon + 1);
    if (e == n || (buf[e] == '\r' && e + 1 == n)) {
        return HeadError::needMore;
    }
    if (buf[e] == '\n') {
        return HeadError::malformed;
    }
    if (buf[e] != '\r' || buf[e + 1] != '\n') {
        return whenLineEnds(buf, e, HeadError::invalidHeaderValue);
    }
    std::string_view value = trimSpace(buf.substr(colon + 1, e - colon - 1));
    pos = e + 2;
    return applyField(name, value, h, seen);
}

// Reads one "name:value" CRLF line at pos a byte at a time and moves pos
// past it: any line, the faulty and the unfinished among them.
[[gnu::noinline, gnu::cold]] HeadError readLine(std::string_view buf, size_t& pos, Head& h,
                                                FieldsSeen& seen) {
    size_t colon = skip(buf, pos, tcharBit);
    if (colon == buf.size()) {
        return HeadError::needMore;
    }
    if (colon == pos || buf[colon] != ':') {
        return nameFault(buf, colon);
    }
    return readValue(buf, pos, colon, knownName(buf.data() + pos, colon - pos), h, seen);
}

[[gnu::always_inline]] inline bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

// The value of a line from its colon to its CR, without the white space
// around it, as trimSpace makes it. The colon and the CR bound both
// searches, as neither is white space.
[[gnu::always_inline]] inline std::string_view valueOf(const char* p, size_t colon, size_t e) {
    // Most values stand between one space and the CR.
    if (p[colon + 1] == ' ' && !isSpace(p[colon + 2]) && !isSpace(p[e - 1])) {
        return {p + colon + 2, e - colon - 2};
    }
    size_t end = e;
    while (isSpace(p[end - 1])) {
        --end;
    }
    size_t v = colon + 1;
    while (isSpace(p[v])) {
        ++v;
    }
    // A value of white space alone ends before it starts: it is empty.
    return {p + v, end > v ? end - v : 0};
}

// Notes what the usual line whose value runs from its colon to its CR at e
// says. The value of a name that means nothing is never looked at, so it is
// not trimmed either.
[[gnu::always_inline]] inline HeadError applyLine(Name name, const char* p, size_t colon, size_t e,
                                                  Head& h, FieldsSeen& seen) {
    if (name == Name::other || name == Name::common) {
        return HeadError::ok;
    }
    return applyField(name, valueOf(p, colon, e), h, seen);
}

// The most a usual line's value may hold: a longer one is read by readLine,
// which goes on sixteen bytes a step in plain words, fast even in a build
// without optimisation.
constexpr size_t longestValue = 128;

// Reads the usual line at pos sixteen bytes at a time, as readLine would,
// and moves pos past it: a name of up to 15 bytes, a value of up to 128 and
// its CRLF. An HTAB within a step's sixteen bytes ends the reading; the last
// bytes of buf are read a byte at a time, HTAB and all, as readLine reads
// them. Returns false, with pos unmoved, for any other line.
[[gnu::always_inline]] inline bool readLineByChunks(std::string_view buf, size_t& pos, Head& h,
                                                    FieldsSeen& seen, HeadError& err) {
    const char* p = buf.data();
    size_t n = buf.size();
    if (n - pos < 16) {
        return false;
    }
    Chunk first(p + pos);
    size_t len = first.find(':');
    size_t stop = first.findStop();
    if (len == 0 || len >= stop) {
        return false;
    }
    Name name = knownName(p + pos, len);
    if (name == Name::other && !allIn({p + pos, len}, tcharBit)) {
        return false;
    }
    size_t colon = pos + len;
    size_t e = pos + stop;
    for (size_t at = pos + 16; stop == 16; at += 16) {
        if (at - colon > longestValue) {
            return false;
        }
        if (n - at < 16) {
            e = skip(buf, at, valueBit);
            if (e == n) {
                return false;
            }
            break;
        }
        stop = Chunk(p + at).findStop();
        e = at + stop;
    }
    // A HTAB in the value, or a fault, is left to the others.
    if (p[e] != '\r' || e + 1 == n || p[e + 1] != '\n') {
        return false;
    }
    pos = e + 2;
    err = applyLine(name, p, colon, e, h, seen);
    return true;
}

// Reads the usual line at pos a word at a time, as readLine would, and moves
// pos past it: a name of up to 15 bytes, a value of up to 128 and its CRLF,
// for a line that starts too near the end of buf for readLineByChunks.
// Returns false, with pos unmoved, for any other line.
[[gnu::always_inline]] inline bool readLineByWords(std::string_view buf, size_t& pos, Head& h,
                                                   FieldsSeen& seen, HeadError& err) {
    const char* p = buf.data();
    size_t n = buf.size();
    if (n - pos < 8) {
        return false;
    }
    uint64_t colons = bytesEqual(loadWord(p + pos), ':');
    size_t colon = pos + firstMarked(colons);
    if (colons == 0) {
        if (n - pos < 16) {
            return false;
        }
        colons = bytesEqual(loadWord(p + pos + 8), ':');
        colon = pos + 8 + firstMarked(colons);
    }
    if (colons == 0 || colon == pos) {
        return false;
    }
    Name name = knownName(p + pos, colon - pos);
    if (name == Name::other && !allIn({p + pos, colon - pos}, tcharBit)) {
        return false;
    }
    size_t e = colon + 1;
    while (true) {
        if (e - colon > longestValue) {
            return false;
        }
        if (e + 8 > n) {
            e = skip(buf, e, valueBit);
            if (e == n) {
                return false;
            }
            break;
        }
        uint64_t stops = valueStops(loadWord(p + e));
        if (stops == 0) {
            e += 8;
            continue;
        }
        e += firstMarked(stops);
        if (p[e] != '\t') {
            break;
        }
        ++e;
    }
    if (p[e] != '\r' || e + 1 == n || p[e + 1] != '\n') {
        return false;
    }
    pos = e + 2;
    err = applyLine(name, p, colon, e, h, seen);
    return true;
}

}  // namespace

size_t skipLongValue(std::string_view buf, size_t i) {
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t highs = 0x8080808080808080;
    // Plain locals and two words a step, so that a build without
    // optimisation checks a megabyte quickly too.
    const char* p = buf.data();
    size_t last = buf.size() >= 16 ? buf.size() - 16 : 0;
    while (i <= last && buf.size() >= 16) {
        uint64_t x[2];
        std::memcpy(x, p + i, 16);
        uint64_t d0 = x[0] ^ (ones * 0x7f);
        uint64_t d1 = x[1] ^ (ones * 0x7f);
        // Whether some byte is below 0x20, or is 0x7f; bytes from 0x80 up pass.
        uint64_t bad = ((x[0] - ones * 0x20) & ~x[0]) | ((d0 - ones) & ~d0) |
                       ((x[1] - ones * 0x20) & ~x[1]) | ((d1 - ones) & ~d1);
        if ((bad & highs) != 0) {
            return skipValueWords(buf, i);  // HTAB passes, others stop
        }
        i += 16;
    }
    return skipValueWords(buf, i);
}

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

HeadError parseFields(std::string_view buf, size_t& pos, Head& h, FieldsSeen& seen) {
    size_t fieldsStart = pos;
    for (;;) {
        if (pos == buf.size()) {
            return HeadError::needMore;
        }
        char c = buf[pos];
        // A line starts with a name, but for the blank line, a fold or a fault.
        // Any line the quick readings leave, readLine reads and names its fault.
        if (is(c, tcharBit)) {
            HeadError err = HeadError::ok;
            bool read = buf.size() - pos >= 16 ? readLineByChunks(buf, pos, h, seen, err)
                                               : readLineByWords(buf, pos, h, seen, err);
            if (!read) {
                err = readLine(buf, pos, h, seen);
            }
            if (err != HeadError::ok) {
                return err;
            }
            continue;
        }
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
        // A name that starts with no token character: readLine names the fault.
        if (HeadError err = readLine(buf, pos, h, seen); err != HeadError::ok) {
            return err;
        }
    }
    h.fields = buf.substr(fieldsStart, pos - fieldsStart);
    h.length = pos + 2;
    return finish(h, seen);
}

}  // namespace http
