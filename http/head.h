#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// The ways a request head can end. Each fault maps to exactly one raw reply
// (see response.h); ok and needMore are not faults.
enum class HeadError {
    ok,
    needMore,
    malformed,                    // 400 Bad Request
    unsupportedVersion,           // 505, "unsupported protocol version"
    missingHost,                  // 400, "missing required Host header"
    malformedHost,                // 400, "malformed Host header"
    invalidHeaderName,            // 400, "invalid header name"
    invalidHeaderValue,           // 400, "invalid header value"
    unsupportedTransferEncoding,  // 501
};

enum class TargetForm { origin, asterisk, absolute, authority };

enum class BodyKind { none, length, chunked };

// A parsed request head. The views point into the buffer given to parseHead
// and are valid only while that buffer is unchanged.
struct Head {
    std::string_view method;
    std::string_view target;  // as sent
    TargetForm form = TargetForm::origin;
    std::string_view path;   // as sent, escapes kept; "" when the target has none
    std::string_view query;  // after the first '?', without it
    int major = 1;
    int minor = 1;
    std::string_view fields;  // every header line, each with its CRLF
    size_t length = 0;        // bytes of the head, leading empty lines and the blank line included

    BodyKind body = BodyKind::none;
    uint64_t contentLength = 0;  // when body is length; never 0 then

    bool connectionClose = false;          // a Connection header lists "close"
    bool connectionKeepAlive = false;      // a Connection header lists "keep-alive"
    bool expectContinue = false;           // the first Expect value lists "100-continue"
    bool expectUnsupported = false;        // the first Expect value is non-empty without it
    bool ignoredTransferEncoding = false;  // HTTP/1.0 with a Transfer-Encoding header
    bool preface = false;                  // the HTTP/2 connection preface "PRI * HTTP/2.0"
};

// Longest head, in bytes, that a connection accepts.
inline constexpr size_t maxHeadBytes = 1048576 + 4096;

// Parses the head at the start of buf. Returns needMore until a blank line
// ends the head, unless a fault shows up first: a faulty line is judged as
// soon as it is complete, that is once its line feed has come, or the byte
// after a carriage return that is not a line feed. Faults that need the
// whole head come at the blank line. So a result other than needMore does not
// change as buf grows. On ok, h describes the head and h.length says how many
// bytes it used. h is made anew in place, whatever it held before: it may be
// room that holds no Head yet.
HeadError parseHead(std::string_view buf, Head& h);

// What the field lines of a head said so far, for the checks that need the
// whole head.
struct FieldsSeen {
    bool host = false;
    bool contentLength = false;
    bool expect = false;
    bool chunked = false;           // the last Transfer-Encoding value was "chunked"
    uint8_t transferEncodings = 0;  // counted up to 2
};

// How far a head that arrives in pieces has been judged, so that each piece
// costs about its own size. It belongs to one buffer whose first byte is the
// head's first byte and which only grows at its end; start afresh when that
// changes.
struct HeadProgress {
    uint32_t scanned = 0;  // bytes of the buffer already searched for a line end
    uint32_t next = 0;     // start of the first line not yet judged
    uint8_t major = 0;     // of the request line once it is judged; 0 before
    uint8_t minor = 0;
    bool preface = false;
    FieldsSeen seen;
};

// Returns what parseHead(buf, h) does, for a head that arrives in pieces:
// each call judges only the lines completed since the calls before it with
// the same p, and the head is read whole once, when its blank line is in.
[[gnu::cold]] HeadError parseHead(std::string_view buf, Head& h, HeadProgress& p);

}  // namespace http
