#pragma once

#include <string_view>

#include "base/error.h"

namespace probe {

// The most the probe reads of a reply; far more than a health answer.
inline constexpr size_t maxReplyBytes = 64 * 1024;

// True once reply holds a whole head and its body: as much as its
// Content-Length announces, or a chunked body up to its last chunk and
// trailer (or a fault in its framing). A reply with neither ends when the
// server closes.
bool replyComplete(std::string_view reply);

// Accepts only "HTTP/1.x 200 ..." whose body is "ok", however it is framed
// (by its length, chunked, or by the close); otherwise says what was wrong,
// quoting at most the start of a wrong body or reply.
Error checkReply(std::string_view reply);

}  // namespace probe
