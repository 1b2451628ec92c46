#include "http/router.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

namespace http {

namespace {

// Text kept in a stack buffer while it is short and moved to the heap once it
// outgrows it, so that paths of ordinary length cost no allocation.
class TextBuf {
public:
    void append(std::string_view s) {
        if (!onHeap_ && len_ + s.size() <= stack_.size()) {
            std::memcpy(stack_.data() + len_, s.data(), s.size());
            len_ += s.size();
            return;
        }
        if (!onHeap_) {
            heap_.assign(stack_.data(), len_);
            onHeap_ = true;
        }
        heap_.append(s);
    }

    void push(char c) { append(std::string_view(&c, 1)); }

    // Keeps the first n bytes; n is at most size().
    void truncate(size_t n) {
        if (onHeap_) {
            heap_.resize(n);
        } else {
            len_ = n;
        }
    }

    size_t size() const { return onHeap_ ? heap_.size() : len_; }

    std::string_view view() const {
        return onHeap_ ? std::string_view(heap_) : std::string_view(stack_.data(), len_);
    }

private:
    std::array<char, 512> stack_;
    size_t len_ = 0;
    std::string heap_;
    bool onHeap_ = false;
};

constexpr std::string_view upperHex = "0123456789ABCDEF";

int unhex(char c) {
    char upper = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    size_t digit = upperHex.find(upper);
    return digit == std::string_view::npos ? -1 : static_cast<int>(digit);
}

// Returns the byte at s[i], decoding a percent-escape, and advances i past it.
// A '%' that does not start a well-formed escape stands for itself.
char nextDecoded(std::string_view s, size_t& i) {
    if (s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
        char c = static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
        i += 3;
        return c;
    }
    return s[i++];
}

void decodeInto(std::string_view escaped, TextBuf& out) {
    size_t i = 0;
    while (i < escaped.size()) {
        out.push(nextDecoded(escaped, i));
    }
}

// True when the escaped text decodes to plain, compared without a copy.
bool decodesTo(std::string_view escaped, std::string_view plain) {
    size_t i = 0;
    size_t j = 0;
    while (i < escaped.size() && j < plain.size()) {
        if (nextDecoded(escaped, i) != plain[j++]) {
            return false;
        }
    }
    return i == escaped.size() && j == plain.size();
}

// True when cleanPath would return path unchanged: it starts with "/" and has
// no empty, "." or ".." segment, apart from the empty one after a final slash.
bool isClean(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    size_t start = 1;
    while (start < path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view seg = path.substr(start, end - start);
        if (seg.empty() || seg == "." || seg == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

void cleanInto(std::string_view path, TextBuf& out) {
    out.push('/');
    size_t start = 0;
    while (start < path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view seg = path.substr(start, end - start);
        start = end + 1;
        if (seg.empty() || seg == ".") {
            continue;
        }
        if (seg == "..") {
            // Back to the slash before the last segment; at the root, stay.
            size_t slash = out.view().rfind('/');
            out.truncate(slash == 0 ? 1 : slash);
            continue;
        }
        if (out.size() > 1) {
            out.push('/');
        }
        out.append(seg);
    }
    if (!path.empty() && path.back() == '/' && out.size() > 1) {
        out.push('/');
    }
}

bool needsEscape(unsigned char c) {
    return c < 0x21 || c >= 0x7F ||
           std::string_view("%?#\"<>\\^`{|}").find(c) != std::string_view::npos;
}

// Escapes a decoded path for use as the path of a URL.
void escapePathInto(std::string_view path, TextBuf& out) {
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (!needsEscape(c)) {
            out.push(ch);
            continue;
        }
        out.push('%');
        out.push(upperHex[c >> 4]);
        out.push(upperHex[c & 0xF]);
    }
}

void htmlEscapeInto(std::string_view s, TextBuf& out) {
    static constexpr std::pair<char, std::string_view> entities[] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"},
    };
    for (char c : s) {
        auto it = std::find_if(std::begin(entities), std::end(entities),
                               [c](const auto& e) { return e.first == c; });
        if (it == std::end(entities)) {
            out.push(c);
        } else {
            out.append(it->second);
        }
    }
}

void redirect(ResponseWriter& w, std::string_view method, std::string_view location) {
    w.header().set("Location", location);
    bool isGet = method == "GET";
    if (isGet || method == "HEAD") {
        w.header().set("Content-Type", "text/html; charset=utf-8");
    }
    w.writeHeader(301);
    if (!isGet) {
        return;
    }
    TextBuf body;
    body.append("<a href=\"");
    htmlEscapeInto(location, body);
    body.append("\">Moved Permanently</a>.\n\n");
    w.write(body.view());
}

// Answers 301 to the clean path and returns true when req's decoded path is
// not clean; returns false without writing anything otherwise.
bool redirectIfUnclean(ResponseWriter& w, const Request& req) {
    std::string_view decoded = req.path;
    TextBuf decodedBuf;
    if (req.path.find('%') != std::string_view::npos) {
        decodeInto(req.path, decodedBuf);
        decoded = decodedBuf.view();
    }
    if (isClean(decoded)) {
        return false;
    }
    TextBuf location;
    {
        TextBuf cleaned;
        cleanInto(decoded, cleaned);
        escapePathInto(cleaned.view(), location);
    }
    if (!req.query.empty()) {
        location.push('?');
        location.append(req.query);
    }
    redirect(w, req.method, location.view());
    return true;
}

void replyText(ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(body);
}

// True when the escaped request path, decoded segment by segment, equals the
// route's path. An escaped slash stays inside its segment.
bool pathMatches(std::string_view escaped, std::string_view route) {
    if (escaped.empty() || escaped[0] != '/' || route.empty() || route[0] != '/') {
        return false;
    }
    if (escaped.find('%') == std::string_view::npos) {
        return escaped == route;  // nothing to decode: segments match as the whole does
    }
    escaped.remove_prefix(1);
    route.remove_prefix(1);
    while (true) {
        size_t a = escaped.find('/');
        size_t b = route.find('/');
        if (!decodesTo(escaped.substr(0, a), route.substr(0, b))) {
            return false;
        }
        if (a == std::string_view::npos || b == std::string_view::npos) {
            return a == b;
        }
        escaped.remove_prefix(a + 1);
        route.remove_prefix(b + 1);
    }
}

// How well a route's method serves the request's: 0 not at all, and a route
// for exactly that method beats a GET route serving HEAD, which beats a route
// for every method.
int methodFit(std::string_view routeMethod, std::string_view method) {
    if (routeMethod == method) {
        return 3;
    }
    if (routeMethod == "GET" && method == "HEAD") {
        return 2;
    }
    return routeMethod.empty() ? 1 : 0;
}

}  // namespace

void Router::handle(std::string_view pattern, Handler h) {
    Route r;
    size_t space = pattern.find(' ');
    if (!pattern.starts_with('/') && space != std::string_view::npos) {
        r.method = pattern.substr(0, space);
        pattern.remove_prefix(space + 1);
        while (pattern.starts_with(' ')) {
            pattern.remove_prefix(1);
        }
    }
    r.path = pattern;
    r.handler = std::move(h);
    routes_.push_back(std::move(r));
}

void Router::serve(ResponseWriter& w, const Request& req) const {
    if (req.target == "*") {
        if (req.atLeast(1, 1)) {
            w.header().set("Connection", "close");
        }
        w.writeHeader(400);
        return;
    }
    // A CONNECT target names a host, not a path, so it is never cleaned.
    if (req.method != "CONNECT" && redirectIfUnclean(w, req)) {
        return;
    }
    dispatch(w, req);
}

void Router::dispatch(ResponseWriter& w, const Request& req) const {
    const Route* best = nullptr;
    int bestFit = 0;
    bool pathFound = false;
    for (const Route& r : routes_) {
        if (!pathMatches(req.path, r.path)) {
            continue;
        }
        pathFound = true;
        int fit = methodFit(r.method, req.method);
        if (fit > bestFit) {
            best = &r;
            bestFit = fit;
        }
    }
    if (best != nullptr) {
        best->handler(w, req);
        return;
    }
    if (!pathFound) {
        replyText(w, 404, "404 page not found\n");
        return;
    }
    w.header().set("Allow", allowedMethods(req.path));
    replyText(w, 405, "Method Not Allowed\n");
}

std::string Router::allowedMethods(std::string_view path) const {
    std::vector<std::string_view> methods;
    for (const Route& r : routes_) {
        if (!pathMatches(path, r.path)) {
            continue;
        }
        methods.push_back(r.method);
        if (r.method == "GET") {
            methods.push_back("HEAD");
        }
    }
    std::sort(methods.begin(), methods.end());
    methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
    std::string allow;
    for (std::string_view m : methods) {
        if (!allow.empty()) {
            allow += ", ";
        }
        allow += m;
    }
    return allow;
}

std::string cleanPath(std::string_view path) {
    TextBuf out;
    cleanInto(path, out);
    return std::string(out.view());
}

}  // namespace http
