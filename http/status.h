#pragma once

#include <string_view>

namespace http {

// Returns the standard reason phrase of status, or "" for an unknown code.
std::string_view statusText(int status);

// True when a reply with this status may carry a body.
inline bool bodyAllowed(int status) {
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

}  // namespace http
