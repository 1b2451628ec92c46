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
    enum class State {
        sizeStart,     // first hex digit of a chunk size
        size,          // more hex digits, ';' or CR
        extName,       // first token character of an extension name
        extNameRest,   // more of the name, '=', ';' or CR
        extValue,      // a token or an opening quote
        extToken,      // more of a token value, ';' or CR
        extQuoted,     // inside a quoted value
        extEscape,     // the byte after a backslash in a quoted value
        extQuoteEnd,   // after the closing quote: ';' or CR
        sizeLf,        // LF ending the size line
        data,          // chunk data still to skip
        dataCr,        // CR after the data
        dataLf,        // LF after the data
        trailerStart,  // a trailer field name, or CR of the last line
        trailerName,   // more of the name, or ':'
        trailerValue,  // value bytes up to CR
        trailerLf,     // LF ending a trailer field
        lastLf,        // LF ending the body
        done,
        malformed,
    };

    // Moves the state on by one byte of a size line or trailer; false when
    // the byte breaks the framing.
    bool step(char c);

    State state_ = State::sizeStart;
    uint64_t remaining_ = 0;  // size of the current chunk, then data bytes left
};

}  // namespace http
