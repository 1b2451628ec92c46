#include "route/router.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "route/moved.h"
#include "route/urlpath.h"

namespace route {

using namespace std::literals;

namespace {

// Byte equality, always inline: the router runs for every request, and in a
// build made for size the library's comparison, or this as a plain function,
// would be a call of its own.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
    return sameBytes(a, b);
}

// Answers 301 to the clean form of req's path, which is not clean as sent.
// Escapes are neither decoded nor resolved: "%2e" is no dot and "%2F" splits
// no segment. The Location and the link of a GET's body repeat the target,
// escaped: they are made from the clean path and the query as the reply is
// sent, so that a long target is not held several times over.
void redirectToClean(ResponseWriter& w, const Request& req) {
    TextBuf from;
    // The clean path is at most one byte longer than the path as sent.
    from.reserve(req.path.size() + 2 + req.query.size());
    cleanInto(req.path, from);
    if (!req.query.empty()) {
        from.push('?');
        from.append(req.query);
    }
    // The writer may take the string that holds a long text; its bytes stay
    // where they are, and the link is made from them too.
    std::string_view source = from.view();
    w.setMade("Location", {&movedLocation, source, from.heap()});
    bool isGet = req.method == "GET";
    if (isGet || req.method == "HEAD") {
        w.header().set("Content-Type", "text/html; charset=utf-8");
    }
    w.writeHeader(301);
    if (isGet) {
        w.writeMade({&movedLink, source});
    }
}

void replyText(ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(body);
}

// True when the escaped path, decoded segment by segment, equals the route's
// path. An escaped slash stays inside its segment.
bool decodedPathMatches(std::string_view escaped, std::string_view route) {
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

// True when the escaped request path, decoded segment by segment, equals the
// route's path, which has a '%' only if routeEscapes. Inline, as the plain
// case is the one every request takes.
[[gnu::always_inline]] inline bool pathMatches(std::string_view escaped, std::string_view route,
                                               bool routeEscapes) {
    if (escaped.empty() || escaped[0] != '/' || route.empty() || route[0] != '/') {
        return false;
    }
    if (!routeEscapes && same(escaped, route)) {
        return true;  // nothing to decode: segments match as the whole does
    }
    if (std::memchr(escaped.data(), '%', escaped.size()) == nullptr) {
        return false;  // the bytes are the path, and they differ from the route's
    }
    return decodedPathMatches(escaped, route);
}

// How well a route's method serves the request's: 0 not at all, and a route
// for exactly that method beats a GET route serving HEAD, which beats a route
// for every method.
[[gnu::always_inline]] inline int methodFit(std::string_view routeMethod, std::string_view method) {
    if (same(routeMethod, method)) {
        return 3;
    }
    if (same(routeMethod, "GET"sv) && same(method, "HEAD"sv)) {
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
    r.escapes = pattern.find('%') != std::string_view::npos;
    r.plain = !r.escapes && isClean(pattern);
    r.handler = std::move(h);
    routes_.push_back(std::move(r));
}

void Router::serve(ResponseWriter& w, const Request& req) const {
    if (req.target.size() == 1 && req.target[0] == '*') {
        if (req.atLeast(1, 1)) {
            w.header().set("Connection", "close");
        }
        w.writeHeader(400);
        return;
    }
    // Most paths are a route's own, and need no look for segments to clean.
    Match m = matchPlain(req);
    if (!m.pathFound) {
        // A CONNECT target names a host, not a path, so it is never cleaned.
        if (!isClean(req.path) && !same(req.method, "CONNECT"sv)) {
            redirectToClean(w, req);
            return;
        }
        m = matchAll(req);
    }
    dispatch(w, req, m);
}

template <class PathFits>
Router::Match Router::bestMatch(const Request& req, PathFits pathFits) const {
    Match m;
    int bestFit = 0;
    for (const Route& r : routes_) {
        if (!pathFits(r)) {
            continue;
        }
        m.pathFound = true;
        int fit = methodFit(r.method, req.method);
        if (fit > bestFit) {
            m.best = &r;
            bestFit = fit;
        }
    }
    return m;
}

Router::Match Router::matchPlain(const Request& req) const {
    return bestMatch(req, [&](const Route& r) { return r.plain && same(req.path, r.path); });
}

Router::Match Router::matchAll(const Request& req) const {
    return bestMatch(req, [&](const Route& r) { return pathMatches(req.path, r.path, r.escapes); });
}

void Router::dispatch(ResponseWriter& w, const Request& req, Match m) const {
    if (m.best != nullptr) {
        m.best->handler(w, req);
        return;
    }
    if (!m.pathFound) {
        replyText(w, 404, "404 page not found\n");
        return;
    }
    w.header().set("Allow", allowedMethods(req.path));
    replyText(w, 405, "Method Not Allowed\n");
}

std::string Router::allowedMethods(std::string_view path) const {
    std::vector<std::string_view> methods;
    for (const Route& r : routes_) {
        if (!pathMatches(path, r.path, r.escapes)) {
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

}  // namespace route
