#include "http/headreader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/rawreply.h"
#include "tests/support/splits.h"

namespace {

using http::HeadError;
using http::HeadReader;
using Status = http::HeadReader::Status;

// One decision of the reader, placed in the stream.
struct Decision {
    Status status;
    size_t skipped;          // empty-line bytes passed over before it
    size_t length;           // of the head; 0 for a fault
    std::string_view reply;  // of a fault; "" for a head
    size_t at;               // bytes of the stream that had come when it was made

    bool operator==(const Decision&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decision& d) {
    const char* names[] = {"needMore", "head", "fault", "tooLarge"};
    return os << names[static_cast<int>(d.status)] << " skipped " << d.skipped << " length "
              << d.length << " at " << d.at << " reply " << d.reply.substr(0, 12);
}

std::string_view replyTo(const HeadReader::Step& s) {
    return s.status == Status::fault ? http::rawReply(s.error) : http::rawTooLarge();
}

// Feeds parts to a reader as a connection does: it keeps what the reader has
// not used, drops the skipped empty lines, and after a head reads the next one
// from the bytes that follow. Stops at the first fault.
std::vector<Decision> feed(const std::vector<std::string_view>& parts) {
    HeadReader r;
    std::vector<Decision> got;
    std::string kept;
    size_t fed = 0;
    size_t skipped = 0;
    for (std::string_view part : parts) {
        kept += part;
        fed += part.size();
        for (int guard = 0; guard < 1000 && !kept.empty(); ++guard) {
            http::Head h;
            HeadReader::Step s = r.next(kept, h);
            skipped += s.skipped;
            kept.erase(0, s.skipped);
            if (s.status == Status::needMore) {
                break;
            }
            if (s.status != Status::head) {
                got.push_back({s.status, skipped, 0, replyTo(s), fed});
                return got;
            }
            got.push_back({s.status, skipped, h.length, "", fed});
            skipped = 0;
            kept.erase(0, h.length);
        }
    }
    return got;
}

// Decisions of the whole stream at once: each is made when all has come.
std::vector<Decision> whole(std::vector<Decision> ds, size_t size) {
    for (Decision& d : ds) {
        d.at = size;
    }
    return ds;
}

// Decisions when the stream comes in two pieces split at k.
std::vector<Decision> splitAt(std::vector<Decision> ds, size_t k, size_t size) {
    for (Decision& d : ds) {
        d.at = d.at <= k ? k : size;
    }
    return ds;
}

std::string times(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// A head of exactly n bytes.
std::string headOf(size_t n) {
    std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return start + std::string(n - start.size() - 4, 'p') + "\r\n\r\n";
}

struct Case {
    std::string name;
    std::string in;
    std::vector<Decision> want;  // at: bytes fed when decided, a byte at a time
};

std::vector<Case> cases() {
    const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";  // 33 bytes
    const size_t max = http::maxHeadBytes;
    const std::string_view tooLarge = http::rawTooLarge();
    auto head = [](size_t skipped, size_t length, size_t at) {
        return Decision{Status::head, skipped, length, "", at};
    };
    auto fault = [](size_t skipped, HeadError e, size_t at) {
        return Decision{Status::fault, skipped, 0, http::rawReply(e), at};
    };
    return {
        {"oneHead", get, {head(0, 33, 33)}},
        {"twoHeads", get + get, {head(0, 33, 33), head(0, 33, 66)}},
        {"emptyLinesBefore", "\r\n\r\n" + get + "\r\n" + get, {head(4, 33, 37), head(2, 33, 72)}},
        {"emptyLinesOnly", "\r\n\r\n\r\n", {}},
        {"bareCrBefore", "\r\r\n" + get, {fault(0, HeadError::malformed, 2)}},
        {"lineNotComplete", "GET /health HTTP/1.1\r\nHost: x\r", {}},
        {"badRequestLine", "GARBAGE\r\nHost: x\r\n\r\n", {fault(0, HeadError::malformed, 9)}},
        {"badLineAfterHead",
         get + "\r\nGARBAGE\r\n",
         {head(0, 33, 33), fault(2, HeadError::malformed, 44)}},
        {"badFieldName",
         "GET / HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n",
         {fault(0, HeadError::invalidHeaderName, 38)}},
        {"bareCrInValue",
         "GET / HTTP/1.1\r\nHost: x\rH",
         {fault(0, HeadError::invalidHeaderValue, 25)}},
        {"missingHostAtBlankLine",
         "GET / HTTP/1.1\r\nX: y\r\n\r\n",
         {fault(0, HeadError::missingHost, 24)}},
        {"version2", "GET / HTTP/2.0\r\n", {fault(0, HeadError::unsupportedVersion, 16)}},

        // The limit counts the empty lines before a head, and starts again for each head.
        {"headAtLimit", headOf(max), {head(0, max, max)}},
        {"headOverLimit", headOf(max + 1), {{Status::tooLarge, 0, 0, tooLarge, max}}},
        {"emptyLinesThenHeadAtLimit",
         times("\r\n", 1000) + headOf(max - 2000),
         {head(2000, max - 2000, max)}},
        {"emptyLinesThenHeadOverLimit",
         times("\r\n", 1000) + headOf(max - 1999),
         {{Status::tooLarge, 2000, 0, tooLarge, max}}},
        {"limitPerHead",
         times(times("\r\n", 1000) + headOf(max - 2000), 2),
         {head(2000, max - 2000, max), head(2000, max - 2000, 2 * max)}},
        {"emptyLinesToLimit", times("\r\n", max / 2), {{Status::tooLarge, max, 0, tooLarge, max}}},
    };
}

TEST(HeadReader, DecidesAtTheSamePointHoweverSplit) {
    for (const Case& tc : cases()) {
        SCOPED_TRACE(tc.name);
        std::string_view in = tc.in;
        EXPECT_EQ(feed({in}), whole(tc.want, in.size()));
        // Byte by byte, also through heads of a mebibyte: a reader that
        // judged its head again on every call would not finish.
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < in.size(); ++i) {
            bytes.push_back(in.substr(i, 1));
        }
        EXPECT_EQ(feed(bytes), tc.want) << "byte by byte";
        for (size_t k : splitPoints(in.size())) {
            std::vector<Decision> got = feed({in.substr(0, k), in.substr(k)});
            if (got != splitAt(tc.want, k, in.size())) {
                ADD_FAILURE() << "split at " << k << ": " << got.size() << " decisions";
                break;
            }
        }
    }
}

}  // namespace
