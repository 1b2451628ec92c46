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
    enum class Status : uint8_t {
        needMore,  // nothing is decided: call again once more bytes have come
        head,      // a request head of h.length bytes follows the skipped bytes
        fault,     // error is a fault of the head: answer it and read no more
        tooLarge,  // no head within maxHeadBytes: answer that and read no more
    };

    // Small enough to come back in registers, as it does for every request.
    struct Step {
        Status status = Status::needMore;
        HeadError error = HeadError::ok;  // for fault
        uint32_t skipped = 0;             // bytes of empty lines at the front of buf, passed over
    };

    // Judges buf, which starts where the next request starts. A faulty line
    // is a fault once it is complete; a head that is not decided within
    // maxHeadBytes bytes, the empty lines before it included, is tooLarge
    // once that many have come. On head, h describes it and its views
    // point into buf; h is made in place, as parseHead makes it. After needMore, the next call must
    // be given buf past the skipped bytes again, followed by the bytes that came since.
    Step next(std::string_view buf, Head& h);

private:
    // Passes over the empty lines at the front of buf, which must start
    // with one, counting them toward the limit.
    Step skipEmptyLines(std::string_view buf);

    // The step for a head that parseHead did not accept (e is not ok);
    // atLimit says the bytes it was given reached the limit.
    Step undecided(HeadError e, bool atLimit, uint32_t skipped);

    uint32_t skipped_ = 0;   // empty lines passed over since the last head
    bool begun_ = false;     // progress_ belongs to the head now being read
    HeadProgress progress_;  // how far that head has been judged
};

// The path every request takes is defined here, so that the connection's
// loop reaches the parser with no call in between.
inline HeadReader::Step HeadReader::next(std::string_view buf, Head& h) {
    uint32_t skipped = 0;
    if (buf.starts_with("\r\n")) {
        Step s = skipEmptyLines(buf);
        if (s.status != Status::needMore || s.skipped == buf.size()) {
            return s;
        }
        skipped = s.skipped;
        buf.remove_prefix(skipped);
    }
    size_t limit = maxHeadBytes - skipped_;
    std::string_view view = buf.substr(0, limit);
    // A head kept from earlier calls is judged only in the lines that came
    // since, so that one arriving in many pieces is not parsed again and again.
    HeadError e = begun_ ? parseHead(view, h, progress_) : parseHead(view, h);
    if (e != HeadError::ok) {
        return undecided(e, view.size() >= limit, skipped);
    }
    skipped_ = 0;
    begun_ = false;
    return {Status::head, HeadError::ok, skipped};
}

}  // namespace http
