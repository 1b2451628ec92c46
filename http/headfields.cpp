#include "http/headfields.h"

#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "http/bytes.h"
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

HeadError checkHost(std::string_view value, FieldsSeen& seen) {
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

// True when name, as long as lower, equals it without regard to case; lower
// holds lower-case letters and '-' only. Setting bit 5 lowers a letter, and
// only a letter or its capital then equals one; only '-' or CR equals '-',
// and name holds no CR: it is a token, or a field value already checked.
inline bool nameIs(std::string_view name, std::string_view lower) {
    for (size_t i = 0; i < lower.size(); ++i) {
        if ((name[i] | 0x20) != lower[i]) {
            return false;
        }
    }
    return true;
}

// Notes the tokens "close" and "keep-alive" of a Connection value, in one
// pass over its list: each element is told apart by its length first.
void noteConnection(std::string_view list, Head& h) {
    while (true) {
        size_t comma = list.find(',');
        std::string_view token = trimSpace(list.substr(0, comma));
        if (token.size() == 5 && nameIs(token, "close")) {
            h.connectionClose = true;
        } else if (token.size() == 10 && nameIs(token, "keep-alive")) {
            h.connectionKeepAlive = true;
        }
        if (comma == std::string_view::npos) {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}

// Names are told apart by length first, so most lines cost one comparison
// of sizes.
HeadError applyField(std::string_view name, std::string_view value, Head& h, FieldsSeen& seen) {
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
            noteConnection(value, h);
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
                seen.transferEncodings = seen.transferEncodings == 0 ? 1 : 2;
                seen.chunked = equalFold(value, "chunked");
            }
        }
        return HeadError::ok;
    }
    return HeadError::ok;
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

// Reads one "name:value" CRLF line at pos and moves pos past it.
HeadError parseField(std::string_view buf, size_t& pos, Head& h, FieldsSeen& seen) {
    size_t n = buf.size();
    size_t colon = skip(buf, pos, tcharBit);
    if (colon == n) {
        return HeadError::needMore;
    }
    if (colon == pos || buf[colon] != ':') {
        return nameFault(buf, colon);
    }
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
    std::string_view name = buf.substr(pos, colon - pos);
    std::string_view value = trimSpace(buf.substr(colon + 1, e - colon - 1));
    pos = e + 2;
    return applyField(name, value, h, seen);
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

}  // namespace http
