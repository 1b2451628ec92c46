// Fuzzes the request-head parser and the head-end scan: no crash, views that
// stay inside the input, and answers that do not change once decided.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "http/head.h"

namespace {

using http::Head;
using http::HeadError;

constexpr size_t npos = std::string_view::npos;

// True when view lies inside the first len bytes of buf.
bool inside(std::string_view view, std::string_view buf, size_t len) {
    if (view.empty()) {
        return true;
    }
    const char* lo = buf.data();
    return view.data() >= lo && view.data() + view.size() <= lo + len;
}

void checkViews(const Head& h, std::string_view in) {
    FUZZ_CHECK(h.length >= 4 && h.length <= in.size(), "head length within the input");
    FUZZ_CHECK(in.substr(h.length - 4, 4) == "\r\n\r\n", "a head ends with a blank line");
    FUZZ_CHECK(inside(h.method, in, h.length), "method inside the head");
    FUZZ_CHECK(inside(h.target, in, h.length), "target inside the head");
    FUZZ_CHECK(inside(h.query, in, h.length), "query inside the head");
    FUZZ_CHECK(inside(h.fields, in, h.length), "fields inside the head");
    FUZZ_CHECK(inside(h.path, in, h.length), "path inside the head");
    FUZZ_CHECK(!h.method.empty() && !h.target.empty(), "method and target present");
    FUZZ_CHECK(h.body != http::BodyKind::length || h.contentLength > 0,
               "a length body is never empty");
}

bool sameView(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || a.data() == b.data());
}

bool sameHead(const Head& a, const Head& b) {
    return sameView(a.method, b.method) && sameView(a.target, b.target) && a.form == b.form &&
           sameView(a.path, b.path) && sameView(a.query, b.query) && a.major == b.major &&
           a.minor == b.minor && sameView(a.fields, b.fields) && a.length == b.length &&
           a.body == b.body && a.contentLength == b.contentLength &&
           a.connectionClose == b.connectionClose &&
           a.connectionKeepAlive == b.connectionKeepAlive && a.expectContinue == b.expectContinue &&
           a.expectUnsupported == b.expectUnsupported &&
           a.ignoredTransferEncoding == b.ignoredTransferEncoding && a.preface == b.preface;
}

// A cut of the input decides nothing, or decides what the whole input does.
void checkPrefix(std::string_view in, size_t cut, HeadError whole, const Head& h) {
    Head p;
    HeadError e = http::parseHead(in.substr(0, cut), p);
    if (e == HeadError::needMore) {
        return;
    }
    FUZZ_CHECK(e == whole, "a decided prefix gives the result of the whole input");
    FUZZ_CHECK(e != HeadError::ok || sameHead(p, h), "a parsed prefix gives the same head");
}

// A connection parses only once the head-end scan has found something, so
// the scan must see every complete head, also when resumed where an earlier,
// shorter scan stopped.
void checkScanSeesHead(std::string_view in, const Head& h, size_t cut) {
    std::string_view head = in.substr(0, h.length);
    FUZZ_CHECK(http::findHeadEnd(head, 0) != npos, "the head-end scan sees a complete head");
    if (cut <= h.length && http::findHeadEnd(in.substr(0, cut), 0) == npos) {
        FUZZ_CHECK(http::findHeadEnd(head, cut > 3 ? cut - 3 : 0) != npos,
                   "a resumed head-end scan sees a complete head");
    }
}

// What findHeadEnd returns is a bare CR or the end of an empty line.
void checkHeadEnd(std::string_view in, size_t end) {
    if (end == npos) {
        return;
    }
    bool bareCr = end + 1 < in.size() && in[end] == '\r' && in[end + 1] != '\n';
    bool blank = end >= 2 && end <= in.size() && in[end - 1] == '\n' &&
                 (in[end - 2] == '\n' || (end >= 3 && in.substr(end - 3, 3) == "\n\r\n"));
    FUZZ_CHECK(bareCr || blank, "findHeadEnd stops at a bare CR or a blank line");
}

// A scan that found nothing in a cut resumes three bytes before its end, as
// a connection does, and must find what a scan of the whole finds.
void checkResume(std::string_view in, size_t cut, size_t full) {
    if (http::findHeadEnd(in.substr(0, cut), 0) != npos) {
        return;
    }
    size_t from = cut > 3 ? cut - 3 : 0;
    FUZZ_CHECK(http::findHeadEnd(in, from) == full, "a resumed scan finds the same end");
}

// Cut points drawn from the input's own bytes, so that they vary with it.
size_t nextCut(uint64_t& seed, size_t size) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % (size + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Head h;
    HeadError e = http::parseHead(in, h);
    if (e == HeadError::ok) {
        checkViews(h, in);
        checkPrefix(in, h.length, e, h);
        checkPrefix(in, h.length - 1, e, h);
    }
    size_t full = http::findHeadEnd(in, 0);
    checkHeadEnd(in, full);

    uint64_t seed = size;
    for (size_t i = 0; i < size && i < 8; ++i) {
        seed = seed * 131 + data[i] + data[size - 1 - i];
    }
    for (int k = 0; k < 4; ++k) {
        size_t cut = nextCut(seed, size);
        checkPrefix(in, cut, e, h);
        if (e == HeadError::ok) {
            checkScanSeesHead(in, h, cut);
        }
        checkResume(in, cut, full);
        checkHeadEnd(in, http::findHeadEnd(in, cut));
    }
    return 0;
}
