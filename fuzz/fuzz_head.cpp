// Fuzzes the request-head parser: no crash, views that stay inside the input,
// answers that do not change once decided, and a parse that resumes where a
// cut ended and agrees with one of the whole input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "http/head.h"

namespace {

using http::Head;
using http::HeadError;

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

// A parse that resumes saw a cut first and then the whole; it decides what
// parseHead decides, and where: a cut that parseHead decides is decided
// already, and the head it reads is the one parseHead reads.
void checkResumed(std::string_view in, size_t cut, HeadError whole, const Head& h) {
    http::HeadProgress p;
    Head r;
    HeadError first = http::parseHead(in.substr(0, cut), r, p);
    Head cutHead;
    bool decided = http::parseHead(in.substr(0, cut), cutHead) != HeadError::needMore;
    FUZZ_CHECK(decided == (first != HeadError::needMore), "a resumed parse decides a cut in time");
    if (first != HeadError::needMore) {
        FUZZ_CHECK(first == whole, "a decided cut is decided as the whole is");
        return;
    }
    HeadError e = http::parseHead(in, r, p);
    FUZZ_CHECK(e == whole, "a resumed parse decides as parseHead does");
    FUZZ_CHECK(e != HeadError::ok || sameHead(r, h), "a resumed parse reads the same head");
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

    uint64_t seed = size;
    for (size_t i = 0; i < size && i < 8; ++i) {
        seed = seed * 131 + data[i] + data[size - 1 - i];
    }
    for (int k = 0; k < 4; ++k) {
        size_t cut = nextCut(seed, size);
        checkPrefix(in, cut, e, h);
        checkResumed(in, cut, e, h);
    }
    return 0;
}
