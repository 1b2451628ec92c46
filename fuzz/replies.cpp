/*
 * Walks a connection's output from front to back, one reply at a time, and aborts through
 * FUZZ_CHECK at the first broken rule. At each offset the fixed raw fault replies are tried first;
 * otherwise the status line and fields are read, and the framing they state gives the offset where
 * the next reply must start. The served offsets tell which replies answer HEAD and so have no
 * body. Dates must be masked after this check, since a masked Date no longer ends in GMT.
 */
#include "fuzz/replies.h"

#include <cstdint>

#include "base/text.h"
#include "fuzz/check.h"
#include "http/head.h"
#include "http/header.h"
#include "http/rawreply.h"
#include "http/response.h"
#include "http/status.h"

namespace {

constexpr std::string_view crlf = "\r\n";

// What a reply's header fields say about its framing.
struct Fields {
    // Kept apart from contentLength because a stated length of 0 is valid framing, while no length
    // at all means the body runs to the end of the output.
    bool length = false;
    uint64_t contentLength = 0;
    bool chunked = false;
    bool close = false;
    bool keepAlive = false;
    bool date = false;
};

// Returns the length of the raw fault reply that rest starts with, or 0.
size_t rawLength(std::string_view rest) {
    using http::HeadError;
    static const std::string_view raws[] = {
        http::rawReply(HeadError::malformed),
        http::rawReply(HeadError::unsupportedVersion),
        http::rawReply(HeadError::missingHost),
        http::rawReply(HeadError::malformedHost),
        http::rawReply(HeadError::invalidHeaderName),
        http::rawReply(HeadError::invalidHeaderValue),
        http::rawReply(HeadError::unsupportedTransferEncoding),
        http::rawTooLarge(),
    };
    for (std::string_view r : raws) {
        if (rest.starts_with(r)) {
            return r.size();
        }
    }
    return 0;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads "HTTP/1.x NNN reason" and returns the status.
int statusOf(std::string_view line, bool& http11) {
    FUZZ_CHECK(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 "), "a status line");
    http11 = line[7] == '1';
    // The size test comes first so that the indexes stay in range. In "HTTP/1.1 405 Method Not
    // Allowed" the digits sit at 9 to 11 and the reason starts at 13.
    FUZZ_CHECK(line.size() >= 13 && digit(line[9]) && digit(line[10]) && digit(line[11]) &&
                   line[12] == ' ',
               "a three-digit status");
    int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    FUZZ_CHECK(line.substr(13) == http::statusText(status), "the standard reason phrase");
    return status;
}

uint64_t number(std::string_view v) {
    // At most 18 digits pass, so the sum below cannot overflow 64 bits.
    FUZZ_CHECK(!v.empty() && v.size() < 19, "a Content-Length of digits");
    uint64_t n = 0;
    for (char c : v) {
        FUZZ_CHECK(digit(c), "a Content-Length of digits");
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

void readField(std::string_view line, Fields& f) {
    // Splits at the first colon followed by a space, so the colons in a Date's time stay in the
    // value.
    size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "a field line has a name");
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    if (equalFold(name, "Content-Length")) {
        FUZZ_CHECK(!f.length, "one Content-Length");
        f.length = true;
        f.contentLength = number(value);
    } else if (equalFold(name, "Transfer-Encoding")) {
        FUZZ_CHECK(value == "chunked" && !f.chunked, "one chunked coding");
        f.chunked = true;
    } else if (equalFold(name, "Connection")) {
        // Flags add up over repeated Connection lines; checkReply rejects the pair once all fields
        // are read.
        f.close = f.close || hasToken(value, "close");
        f.keepAlive = f.keepAlive || hasToken(value, "keep-alive");
    } else if (equalFold(name, "Date")) {
        FUZZ_CHECK(value.size() == 29 && value.ends_with(" GMT"), "an IMF-fixdate");
        f.date = true;
    }
}

// Returns the offset just past the chunked body that starts at pos.
size_t chunkedEnd(std::string_view out, size_t pos) {
    for (;;) {
        size_t eol = out.find(crlf, pos);
        // Sixteen hex digits are the most that fit in 64 bits, and an empty size is refused.
        FUZZ_CHECK(eol != std::string_view::npos && eol > pos && eol - pos <= 16, "a chunk size");
        uint64_t n = 0;
        for (char c : out.substr(pos, eol - pos)) {
            int v = digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            FUZZ_CHECK(v >= 0, "a chunk size in lowercase hex");
            n = n * 16 + static_cast<uint64_t>(v);
        }
        // For "5\r\nhello\r\n0\r\n\r\n" at 0, pos goes to 3 here, to 10 after the data, to 13
        // after the last size, and 15 is returned.
        pos = eol + 2;
        if (n == 0) {
            // The blank line must follow at once, so a trailer field fails here.
            FUZZ_CHECK(out.substr(pos, 2) == crlf, "the last chunk ends the body");
            return pos + 2;
        }
        FUZZ_CHECK(out.size() - pos >= n + 2 && out.substr(pos + n, 2) == crlf, "chunk data");
        pos += n + 2;
    }
}

bool servedHead(const std::vector<Served>& served, size_t at) {
    for (const Served& s : served) {
        if (s.at == at) {
            return s.head;
        }
    }
    // A reply that no handler began has no entry and is read as one with a body.
    return false;
}

// Checks the ordinary reply at pos; returns its end and whether it closes.
size_t checkReply(std::string_view out, size_t pos, bool head, bool& closes) {
    size_t headEnd = out.find("\r\n\r\n", pos);
    FUZZ_CHECK(headEnd != std::string_view::npos, "a reply head ends with a blank line");
    // This always finds a line end, at headEnd at the latest, because the blank line begins with
    // one.
    size_t eol = out.find(crlf, pos);
    bool http11 = true;
    int status = statusOf(out.substr(pos, eol - pos), http11);
    FUZZ_CHECK(status == 200 || status == 301 || status == 400 || status == 404 || status == 405 ||
                   status == 417,
               "a status the server gives");
    Fields f;
    // The last field line ends at headEnd, so at becomes headEnd + 2 after it and the loop stops
    // before the blank line. A head without fields starts at that value and skips the loop.
    for (size_t at = eol + 2; at < headEnd + 2;) {
        size_t end = out.find(crlf, at);
        readField(out.substr(at, end - at), f);
        at = end + 2;
    }
    FUZZ_CHECK(f.date, "a Date on every ordinary reply");
    FUZZ_CHECK(!(f.close && f.keepAlive), "close and keep-alive at once");
    FUZZ_CHECK(!(f.chunked && (f.length || !http11)), "chunked only on 1.1, without a length");
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless told to keep alive.
    closes = f.close || (!http11 && !f.keepAlive);
    size_t body = headEnd + 4;
    // A HEAD reply may state a length or chunked coding, yet the next reply starts right after its
    // blank line. Following the framing here would swallow that reply.
    if (head) {
        return body;
    }
    if (f.chunked) {
        return chunkedEnd(out, body);
    }
    if (f.length) {
        FUZZ_CHECK(out.size() - body >= f.contentLength, "the whole Content-Length follows");
        return body + f.contentLength;
    }
    // Only the end of the connection can delimit such a body, so it takes all the remaining
    // output.
    FUZZ_CHECK(closes, "a reply without length closes the connection");
    return out.size();
}

}  // namespace

bool checkReplies(std::string_view out, const std::vector<Served>& served) {
    size_t pos = 0;
    bool closes = false;
    while (pos < out.size()) {
        // Here closes still describes the previous reply, so bytes left over after a closing one
        // fail. Empty output skips the loop and returns false.
        FUZZ_CHECK(!closes, "nothing after a reply that closes the connection");
        if (size_t raw = rawLength(out.substr(pos)); raw != 0) {
            FUZZ_CHECK(pos + raw == out.size(), "nothing after a raw fault reply");
            return true;
        }
        pos = checkReply(out, pos, servedHead(served, pos), closes);
    }
    return closes;
}

void maskDates(std::string& out) {
    // The leading line end keeps the tag from matching in the middle of a line.
    constexpr std::string_view tag = "\r\nDate: ";
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        // Covers the 29 bytes that readField requires of a Date, or fewer if the output ends
        // first. Overwriting in place keeps the length and every offset.
        for (size_t i = at + tag.size(); i < out.size() && i < at + tag.size() + 29; ++i) {
            out[i] = 'x';
        }
    }
}
