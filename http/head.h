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
// ends the head, unless a fault shows up first in the complete lines.
// On ok, h describes the head and h.length says how many bytes it used.
HeadError parseHead(std::string_view buf, Head& h);

// Finds the end of a head in buf, from offset from on, by the looser rule
// that a line feed followed by an empty line ends it. Also stops at a carriage
// return that is followed by anything but a line feed. Returns npos when
// neither is in buf; a caller can then resume at buf.size() - 3 next time.
size_t findHeadEnd(std::string_view buf, size_t from);

}  // namespace http
