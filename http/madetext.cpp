/*
 * Runs a recipe from cursor 0 until its text is whole.
 */
#include "http/madetext.h"

namespace http {

std::string MadeText::whole() const {
    std::string out;
    out.reserve(length());
    for (size_t at = 0; at != Recipe::done;) {
        // SIZE_MAX leaves the piece size unbounded.
        at = recipe->make(source, at, out, SIZE_MAX);
    }
    return out;
}

}  // namespace http
