#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Reads a chunked request body and throws its data away, checking the framing
// strictly: hex sizes that fit in 63 bits, well-formed extensions and trailer
// fields, and CRLF everywhere a line ends.
class ChunkedDiscarder {
public:
    enum class Result { needMore, done, malformed };

    // Consumes bytes from in. used says how many were taken; after done the
    // rest of in belongs to the next request.
    Result feed(std::string_view in, size_t& used);

private:
    // implementation state: the helper adds members here
};

}  // namespace http
