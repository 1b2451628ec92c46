#include "http/headreader.h"

#include "http/rawreply.h"

namespace http {

namespace {

// Bytes of the empty lines at the front of buf.
size_t emptyLinesAt(std::string_view buf) {
    size_t n = 0;
    while (n + 1 < buf.size() && buf[n] == '\r' && buf[n + 1] == '\n') {
        n += 2;
    }
    return n;
}

HeadReader::Step faultStep(size_t skipped, std::string_view reply) {
    return {HeadReader::Status::fault, skipped, reply};
}

}  // namespace

HeadReader::Step HeadReader::next(std::string_view buf, Head& h) {
    size_t skipped = emptyLinesAt(buf);
    if (skipped > 0) {
        // Empty lines before a request line are ignored, but they count
        // toward the head limit. The caller drops them, so that a stream of
        // them is not scanned again and again; what follows is a new head.
        skipped_ += static_cast<uint32_t>(skipped);
        begun_ = false;
        if (skipped_ >= maxHeadBytes) {
            return faultStep(skipped, rawTooLarge());
        }
    }
    std::string_view rest = buf.substr(skipped);
    if (rest.empty()) {
        return {Status::needMore, skipped, {}};
    }
    size_t limit = maxHeadBytes - skipped_;
    std::string_view view = rest.substr(0, limit);
    // A head kept from earlier calls is judged only in the lines that came
    // since, so that one arriving in many pieces is not parsed again and again.
    HeadError e = begun_ ? parseHead(view, h, progress_) : parseHead(view, h);
    switch (e) {
    case HeadError::ok:
        skipped_ = 0;
        begun_ = false;
        return {Status::head, skipped, {}};
    case HeadError::needMore:
        if (view.size() >= limit) {
            return faultStep(skipped, rawTooLarge());
        }
        if (!begun_) {
            progress_ = HeadProgress{};
            begun_ = true;
        }
        return {Status::needMore, skipped, {}};
    case HeadError::malformed:
    case HeadError::unsupportedVersion:
    case HeadError::missingHost:
    case HeadError::malformedHost:
    case HeadError::invalidHeaderName:
    case HeadError::invalidHeaderValue:
    case HeadError::unsupportedTransferEncoding:
        break;
    }
    return faultStep(skipped, rawReply(e));
}

}  // namespace http
