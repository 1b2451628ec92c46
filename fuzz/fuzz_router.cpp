// Fuzzes the router with the requests a connection can hand it: the input is
// a version byte, then "METHOD TARGET", read by the head parser so that the
// request has the parser's guarantees. The router must answer only with its
// standard statuses and redirect only to clean, safe locations.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/health.h"
#include "http/conn.h"
#include "http/head.h"
#include "route/router.h"
#include "route/urlpath.h"

namespace {

// A writer that keeps what the handler chose and wrote.
class Recorder final : public http::ResponseWriter {
public:
    http::Header& header() override { return header_; }

    void writeHeader(int status) override {
        if (status_ == 0) {
            status_ = status;
        }
    }

    size_t write(std::string_view data) override {
        writeHeader(200);
        body_.append(data);
        return data.size();
    }

    // The status sent, 200 when the handler chose none.
    int status() const { return status_ == 0 ? 200 : status_; }

    const http::Header& fields() const { return header_; }

private:
    http::Header header_;
    int status_ = 0;
    std::string body_;
};

const route::Router& router() {
    static const route::Router mux = newHealthRouter();
    return mux;
}

void checkLocation(std::string_view loc) {
    FUZZ_CHECK(!loc.empty() && loc[0] == '/', "a redirect goes to a path");
    for (char c : loc) {
        auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b > 0x20 && b != 0x7f, "a Location holds no CR, LF, space or CTL");
    }
    FUZZ_CHECK(loc.size() < 2 || loc[1] != '/', "a Location is not scheme-relative");
}

// Serves req and checks the answer; returns the Location of a redirect.
std::string serveChecked(const http::Request& req) {
    Recorder w;
    router().serve(w, req);
    int s = w.status();
    FUZZ_CHECK(s == 200 || s == 301 || s == 400 || s == 404 || s == 405, "a standard status");
    FUZZ_CHECK(s != 200 || req.method == "GET" || req.method == "HEAD",
               "only the health route answers 200");
    if (s != 301) {
        return {};
    }
    std::string loc(w.fields().get("Location"));
    checkLocation(loc);
    return loc;
}

// Following a redirect must not redirect again.
void checkFollow(const http::Request& req, std::string_view loc) {
    std::string line = "GET " + std::string(loc) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    http::Head h;
    FUZZ_CHECK(http::parseHead(line, h) == http::HeadError::ok, "a Location parses as a target");
    http::Request next = http::requestOf(h);
    FUZZ_CHECK(next.query == req.query, "a redirect keeps the query");
    FUZZ_CHECK(serveChecked(next).empty(), "a redirect leads to a clean path");
}

std::string decoded(std::string_view escaped) {
    route::TextBuf out;
    route::decodeInto(escaped, out);
    return std::string(out.view());
}

// True when a and b have as many segments and each pair decodes alike; an
// escaped slash stays inside its segment.
bool sameSegments(std::string_view a, std::string_view b) {
    constexpr size_t npos = std::string_view::npos;
    while (true) {
        size_t i = a.find('/');
        size_t j = b.find('/');
        if (decoded(a.substr(0, i)) != decoded(b.substr(0, j))) {
            return false;
        }
        if (i == npos || j == npos) {
            return i == j;
        }
        a.remove_prefix(i + 1);
        b.remove_prefix(j + 1);
    }
}

// A redirect comes exactly when cleaning changes the path as sent, and its
// Location names, once decoded, what the cleaned path names.
void checkRedirect(const http::Request& req, std::string_view loc) {
    bool cleaned = req.method != "CONNECT" && req.target != "*";
    std::string clean = route::cleanPath(req.path);
    FUZZ_CHECK(loc.empty() == (!cleaned || clean == req.path),
               "a redirect exactly when the path as sent is not clean");
    if (loc.empty()) {
        return;
    }
    std::string_view locPath = loc.substr(0, loc.find('?'));
    FUZZ_CHECK(sameSegments(locPath, clean), "a Location names the cleaned path");
}

void checkClean(std::string_view p) {
    std::string once = route::cleanPath(p);
    FUZZ_CHECK(!once.empty() && once[0] == '/', "a clean path starts with a slash");
    FUZZ_CHECK(route::cleanPath(once) == once, "cleaning a clean path changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    checkClean(in);
    if (size < 2) {
        return -1;
    }
    static const char* versions[] = {"1.1", "1.0", "1.9", "2.0"};
    std::string line(in.substr(1));
    line.append(" HTTP/").append(versions[data[0] & 3]).append("\r\nHost: x\r\n\r\n");
    http::Head h;
    if (http::parseHead(line, h) != http::HeadError::ok) {
        return -1;
    }
    http::Request req = http::requestOf(h);
    checkClean(req.path);
    std::string loc = serveChecked(req);
    checkRedirect(req, loc);
    if (!loc.empty()) {
        checkFollow(req, loc);
    }
    return 0;
}
