#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/head.h"

namespace http {

// Finds the request heads of one connection at the front of its input, one
// after another. It passes over empty lines before a request line, counting
// them toward the head limit, judges a head that arrives in pieces only in
// the lines that came since the last call, and says when a fault is due: at
// the same point of the stream however the bytes were split into reads.
class HeadReader {
public:
    enum class Status {
        needMore,  // nothing is decided: call again once more bytes have come
        head,      // a request head of h.length bytes follows the skipped bytes
        fault,     // answer with reply and read no more
    };

    struct Step {
        Status status = Status::needMore;
        size_t skipped = 0;      // bytes of empty lines at the front of buf, passed over
        std::string_view reply;  // for a fault: the raw reply that answers it
    };

    // Judges buf, which starts where the next request starts. A faulty line
    // is a fault once it is complete; a head that is not decided within
    // maxHeadBytes bytes, the empty lines before it included, is a fault
    // (431) once that many have come. On head, h describes it and its views
    // point into buf. After needMore, the next call must be given buf past
    // the skipped bytes again, followed by the bytes that came since.
    Step next(std::string_view buf, Head& h);

private:
    uint32_t skipped_ = 0;   // empty lines passed over since the last head
    bool begun_ = false;     // progress_ belongs to the head now being read
    HeadProgress progress_;  // how far that head has been judged
};

}  // namespace http
