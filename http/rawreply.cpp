/*
 * Maps each way a request head can fail to a complete HTTP reply, joined from string literals at
 * compile time, so answering builds and allocates nothing. The returned views point to static
 * storage and stay valid for the whole run. As the replies carry no Content-Length, the connection
 * has to be closed after sending for the client to see where the body ends.
 */
#include "http/rawreply.h"

namespace http {

namespace {

// The fault replies: a status line, the two fields of every fault reply, and a
// body that runs to the close.
#define ERROR_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// The arguments must be string literals, as they are joined by adjacency. The reason appears in
// both the status line and the body, as in "400 Bad Request: malformed Host header".
#define REASON_REPLY(code, text, reason) \
    "HTTP/1.1 " code " " text ": " reason ERROR_HEADERS code " " text ": " reason

constexpr std::string_view replyBadRequest =
    "HTTP/1.1 400 Bad Request" ERROR_HEADERS "400 Bad Request";
constexpr std::string_view replyTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large" ERROR_HEADERS
    "431 Request Header Fields Too Large";
constexpr std::string_view replyNoHost =
    REASON_REPLY("400", "Bad Request", "missing required Host header");
constexpr std::string_view replyBadHost =
    REASON_REPLY("400", "Bad Request", "malformed Host header");
constexpr std::string_view replyBadName = REASON_REPLY("400", "Bad Request", "invalid header name");
constexpr std::string_view replyBadValue =
    REASON_REPLY("400", "Bad Request", "invalid header value");
constexpr std::string_view replyVersion =
    REASON_REPLY("505", "HTTP Version Not Supported", "unsupported protocol version");
constexpr std::string_view replyCoding =
    "HTTP/1.1 501 Not Implemented" ERROR_HEADERS "Unsupported transfer encoding";

#undef REASON_REPLY
#undef ERROR_HEADERS

}  // namespace

// ok and needMore name no fault, but they share the plain 400 so that every listed value yields a
// reply.
std::string_view rawReply(HeadError e) {
    switch (e) {
    case HeadError::ok:
    case HeadError::needMore:
    case HeadError::malformed:
        return replyBadRequest;
    case HeadError::unsupportedVersion:
        return replyVersion;
    case HeadError::missingHost:
        return replyNoHost;
    case HeadError::malformedHost:
        return replyBadHost;
    case HeadError::invalidHeaderName:
        return replyBadName;
    case HeadError::invalidHeaderValue:
        return replyBadValue;
    case HeadError::unsupportedTransferEncoding:
        return replyCoding;
    }
    return replyBadRequest;
}

// Separate from rawReply because HeadReader reports an oversized head as a Status, with its error
// left at ok.
std::string_view rawTooLarge() {
    return replyTooLarge;
}

}  // namespace http
