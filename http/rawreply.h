#pragma once

#include <string_view>

#include "http/head.h"

namespace http {

// The complete raw reply for a head fault, or for a head over the size limit.
// These replies carry no Date and no length; the connection closes after them.
std::string_view rawReply(HeadError e);
std::string_view rawTooLarge();

}  // namespace http
