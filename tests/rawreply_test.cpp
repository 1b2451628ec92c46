/*
 * Compares the full text of http::rawReply for each listed HeadError, and of http::rawTooLarge,
 * with a literal, so a change to the status line, headers or body fails here.
 */
#include "http/rawreply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::HeadError;

TEST(RawReply, OneExactReplyPerFault) {
    // Begins by ending the status line and finishes with the blank line after the headers, so
    // status line + tail + body is a whole reply. There is no Content-Length: the body ends where
    // the connection closes.
    const std::string tail =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

    struct RawCase {
        HeadError e;
        std::string want;
    };

    // The body repeats the status line without HTTP/1.1, except in the last row, which has its own
    // text and no code.
    const RawCase rows[] = {
        {HeadError::malformed, "HTTP/1.1 400 Bad Request" + tail + "400 Bad Request"},
        {HeadError::missingHost, "HTTP/1.1 400 Bad Request: missing required Host header" + tail +
                                     "400 Bad Request: missing required Host header"},
        {HeadError::malformedHost, "HTTP/1.1 400 Bad Request: malformed Host header" + tail +
                                       "400 Bad Request: malformed Host header"},
        {HeadError::invalidHeaderName, "HTTP/1.1 400 Bad Request: invalid header name" + tail +
                                           "400 Bad Request: invalid header name"},
        {HeadError::invalidHeaderValue, "HTTP/1.1 400 Bad Request: invalid header value" + tail +
                                            "400 Bad Request: invalid header value"},
        {HeadError::unsupportedVersion,
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + tail +
             "505 HTTP Version Not Supported: unsupported protocol version"},
        {HeadError::unsupportedTransferEncoding,
         "HTTP/1.1 501 Not Implemented" + tail + "Unsupported transfer encoding"},
    };
    for (const RawCase& tc : rows) {
        SCOPED_TRACE(tc.want.substr(0, 40));
        EXPECT_EQ(http::rawReply(tc.e), tc.want);
    }
    EXPECT_EQ(http::rawTooLarge(), "HTTP/1.1 431 Request Header Fields Too Large" + tail +
                                       "431 Request Header Fields Too Large");
}

}  // namespace
