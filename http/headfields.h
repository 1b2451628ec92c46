#pragma once

#include <cstddef>
#include <string_view>

#include "http/head.h"

// The field lines of a request head, read after the request line. The whole
// loop over them lives in headfields.cpp so that the checks of each line
// inline into it, and the head parser pays for one call per head.
namespace http {

// Decides a line known to hold fault at pos: the fault stands once the line
// has ended, by CRLF or by a bare CR or LF, which cannot come before pos.
HeadError whenLineEnds(std::string_view buf, size_t pos, HeadError fault);

// Reads the field lines from pos up to the blank line that ends the head,
// notes in seen and h what the known fields say, sets h.fields and h.length,
// then makes the checks that need the whole head. Returns needMore until the
// blank line has arrived, unless a fault shows up first in the complete lines.
// On needMore pos is at the first line that is not complete: a caller may
// resume there with the same seen once more bytes have come, though h then
// holds only what the lines of the last call said.
HeadError parseFields(std::string_view buf, size_t& pos, Head& h, FieldsSeen& seen);

}  // namespace http
