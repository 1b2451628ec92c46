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
    enum class Result { needMore, done, malformed, tooLong };

    // A body without bounds.
    ChunkedDiscarder() = default;

    // The body is tooLong at the first byte that would take it past maxData
    // bytes of chunk data, or past maxFraming bytes of everything else: sizes,
    // extensions, trailer fields and line ends. The bounds count bytes as they
    // come, so the verdict is the same however the body is split.
    ChunkedDiscarder(uint64_t maxData, uint32_t maxFraming)
        : framingLeft_(maxFraming), dataLeft_(maxData) {}

    // Consumes bytes from in. used says how many were taken; after done the
    // rest of in belongs to the next request. After malformed or tooLong
    // nothing more is taken.
    Result feed(std::string_view in, size_t& used);

private:
    enum class State : uint8_t {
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
        tooLong,
    };

    // Moves the state on by one byte of a size line or trailer; false when
    // the byte breaks the framing.
    bool step(char c);

    State state_ = State::sizeStart;
    uint32_t framingLeft_ = UINT32_MAX;
    uint64_t remaining_ = 0;  // size of the current chunk, then data bytes left
    uint64_t dataLeft_ = UINT64_MAX;
};

}  // namespace http
