#include "cmd/probe/reply.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace probe {

namespace {

constexpr size_t maxQuotedBytes = 64;  // of a wrong body in the fault line

// Returns the value of the Content-Length field in head, or -1 without one.
long contentLength(std::string_view head) {
    constexpr std::string_view name = "\r\ncontent-length:";
    for (size_t i = 0; i + name.size() <= head.size(); ++i) {
        if (strncasecmp(head.data() + i, name.data(), name.size()) != 0) {
            continue;
        }
        size_t pos = head.find_first_not_of(" \t", i + name.size());
        long n = 0;
        for (; pos < head.size() && head[pos] >= '0' && head[pos] <= '9'; ++pos) {
            n = std::min<long>(n * 10 + (head[pos] - '0'), maxReplyBytes);
        }
        return n;
    }
    return -1;
}

// Puts text in double quotes with C escapes, cut after maxQuotedBytes.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char ch : text.substr(0, maxQuotedBytes)) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += esc;
        }
    }
    out += text.size() > maxQuotedBytes ? "\"..." : "\"";
    return out;
}

}  // namespace

bool replyComplete(std::string_view reply) {
    size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        return false;
    }
    long n = contentLength(reply.substr(0, headEnd + 2));
    return n >= 0 && reply.size() >= headEnd + 4 + static_cast<size_t>(n);
}

Error checkReply(std::string_view reply) {
    if (reply.empty()) {
        return Error("connection closed without a reply");
    }
    size_t headEnd = reply.find("\r\n\r\n");
    bool statusLine = reply.size() >= 13 && reply.starts_with("HTTP/1.") && reply[8] == ' ' &&
                      reply.find_first_not_of("0123456789", 9) == 12 &&
                      (reply[12] == ' ' || reply[12] == '\r');
    if (headEnd == std::string_view::npos || !statusLine) {
        return Error("malformed reply " + quote(reply));
    }
    if (std::string_view status = reply.substr(9, 3); status != "200") {
        return Error("status " + std::string(status));
    }
    std::string_view body = reply.substr(headEnd + 4);
    if (long n = contentLength(reply.substr(0, headEnd + 2)); n >= 0) {
        if (body.size() < static_cast<size_t>(n)) {
            return Error("body cut short at " + quote(body));
        }
        body = body.substr(0, static_cast<size_t>(n));
    }
    if (body != "ok") {
        return Error("body " + quote(body));
    }
    return {};
}

}  // namespace probe
