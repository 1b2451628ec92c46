// Fuzzes whole connections: bytes in, replies out, with the program's router.
// Input: one byte whose low three bits count the piece-size bytes that follow
// (none: one byte at a time) and whose bit 3 marks a shutdown under way; then
// the piece sizes; then the bytes the client sends. The bytes are fed once
// whole and once in pieces; both must give the same well-formed replies.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/health.h"
#include "fuzz/replies.h"
#include "http/conn.h"

namespace {

using http::Conn;
using Next = Conn::Next;

// One connection's run: the environment and all it sent.
struct Run {
    http::ConnEnv env;
    std::string sent;
    std::vector<Served> served;
    Next last = Next::read;
};

Run* active = nullptr;
std::atomic<bool> shuttingDown{false};

const http::Handler& handler() {
    static const route::Router mux = newHealthRouter();
    static const http::Handler h = [](http::ResponseWriter& w, const http::Request& req) {
        // Nothing of the reply is written before the handler runs.
        active->served.push_back(
            {active->sent.size() + active->env.out.size(), req.method == "HEAD"});
        mux.serve(w, req);
    };
    return h;
}

bool closing(Next n) {
    return n == Next::close || n == Next::linger;
}

// Sends what the connection wrote, as the server does before reading again.
void flush(Run& r) {
    r.sent += r.env.out;
    r.env.out.clear();
}

Next feed(Conn& c, Run& r, std::string_view piece) {
    Next n = c.onBytes(piece, r.env);
    for (int guard = 0; n == Next::more; ++guard) {
        FUZZ_CHECK(guard < 100000, "buffered requests run out");
        FUZZ_CHECK(r.env.out.size() >= Conn::maxBatchBytes, "more only after a full batch");
        flush(r);
        n = c.resume(r.env);
    }
    flush(r);
    return n;
}

// A head left waiting has no fault in its complete lines: the connection
// answers a fault as soon as the line that holds it is complete.
void checkNothingHeld(const Conn& c, std::string_view in, Next last) {
    if (closing(last) || !c.awaitingHead() || c.buffered() == 0) {
        return;
    }
    std::string_view tail = in.substr(in.size() - c.buffered());
    http::Head h;
    http::HeadError e = http::parseHead(tail.substr(0, http::maxHeadBytes), h);
    FUZZ_CHECK(e == http::HeadError::needMore, "a head left waiting is not yet decided");
}

// Feeds in to a fresh connection in pieces of the given sizes, used in turn;
// no sizes means all at once.
void run(std::string_view in, const std::vector<size_t>& sizes, Run& r) {
    active = &r;
    r.env.handler = &handler();
    r.env.shuttingDown = &shuttingDown;
    Conn c;
    size_t pos = 0;
    for (size_t k = 0; pos < in.size() && !closing(r.last); ++k) {
        size_t len = sizes.empty() ? in.size() : std::min(sizes[k % sizes.size()], in.size() - pos);
        r.last = feed(c, r, in.substr(pos, len));
        pos += len;
    }
    if (closing(r.last)) {
        Next n = c.onBytes("GET /health HTTP/1.1\r\nHost: x\r\n\r\n", r.env);
        FUZZ_CHECK(n == Next::close && r.env.out.empty(), "a closed connection answers nothing");
    }
    checkNothingHeld(c, in, r.last);
    bool closes = checkReplies(r.sent, r.served);
    FUZZ_CHECK(closes == closing(r.last), "the connection closes exactly after a closing reply");
    maskDates(r.sent);
    active = nullptr;
}

// Prints the start of an output with its control bytes escaped.
void dump(const char* what, std::string_view out) {
    std::string text;
    for (char c : out.substr(0, 4096)) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n\n";
        } else {
            text += c;
        }
    }
    std::fprintf(stderr, "--- %s (%zu bytes)\n%s\n", what, out.size(), text.c_str());
}

// Piece sizes from 1 to 128 bytes, then in steps of 512 up to 65536.
size_t pieceSize(uint8_t b) {
    return b < 128 ? size_t{b} + 1 : size_t{b - 127u} * 512;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return -1;
    }
    size_t count = data[0] & 7;
    shuttingDown = (data[0] & 8) != 0;
    if (size < 1 + count) {
        return -1;
    }
    std::vector<size_t> sizes;
    for (size_t i = 0; i < count; ++i) {
        sizes.push_back(pieceSize(data[1 + i]));
    }
    if (sizes.empty()) {
        sizes.push_back(1);
    }
    std::string_view in(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

    Run whole;
    run(in, {}, whole);
    Run split;
    run(in, sizes, split);
    if (whole.sent != split.sent) {
        dump("fed whole", whole.sent);
        dump("fed in pieces", split.sent);
    }
    FUZZ_CHECK(whole.sent == split.sent, "split input gives the replies of whole input");
    FUZZ_CHECK(closing(whole.last) == closing(split.last), "split input closes as whole input");
    return 0;
}
