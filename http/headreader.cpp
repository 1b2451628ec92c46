#include "http/headreader.h"

namespace http {

HeadReader::Step HeadReader::skipEmptyLines(std::string_view buf) {
    uint32_t n = 0;
    while (n + 1 < buf.size() && buf[n] == '\r' && buf[n + 1] == '\n') {
        n += 2;
    }
    // Empty lines before a request line are ignored, but they count toward
    // the head limit. The caller drops them, so that a stream of them is not
    // scanned again and again; what follows them is a head not yet begun.
    skipped_ += n;
    begun_ = false;
    if (skipped_ >= maxHeadBytes) {
        return {Status::tooLarge, HeadError::ok, n};
    }
    return {Status::needMore, HeadError::ok, n};
}

HeadReader::Step HeadReader::undecided(HeadError e, bool atLimit, uint32_t skipped) {
    switch (e) {
    case HeadError::ok:
        break;
    case HeadError::needMore:
        if (atLimit) {
            return {Status::tooLarge, HeadError::ok, skipped};
        }
        if (!begun_) {
            progress_ = HeadProgress{};
            begun_ = true;
        }
        return {Status::needMore, HeadError::ok, skipped};
    case HeadError::malformed:
    case HeadError::unsupportedVersion:
    case HeadError::missingHost:
    case HeadError::malformedHost:
    case HeadError::invalidHeaderName:
    case HeadError::invalidHeaderValue:
    case HeadError::unsupportedTransferEncoding:
        return {Status::fault, e, skipped};
    }
    return {Status::head, HeadError::ok, skipped};
}

}  // namespace http
