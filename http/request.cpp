/*
 * Finds a header by scanning the raw field text on each call, without copying it.
 */
#include "http/handler.h"

namespace http {

std::string_view Request::header(std::string_view name) const {
    std::string_view rest = fields;
    while (!rest.empty()) {
        size_t eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        // A last line without CRLF consumes the rest, so the loop ends.
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !equalFold(line.substr(0, colon), name)) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        // The first match wins; an empty value compares equal to an absent field.
        return value;
    }
    return {};
}

}  // namespace http
