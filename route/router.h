#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace route {

// The router speaks the protocol's handler interface.
using http::Handler;
using http::Request;
using http::ResponseWriter;

// Routes requests by method and path to handlers, and gives the standard
// answers: 301 to the clean path, 404, 405 with Allow, and 400 for "*".
// Complete it before serving; afterwards it is only read.
class Router {
public:
    // pattern is "METHOD /path" or "/path" (every method). A GET route also
    // serves HEAD. A path matches exactly; it does not cover paths below it.
    void handle(std::string_view pattern, Handler h);

    void serve(ResponseWriter& w, const Request& req) const;

    // A router is itself a handler.
    void operator()(ResponseWriter& w, const Request& req) const { serve(w, req); }

private:
    struct Route {
        std::string method;  // empty for every method
        std::string path;
        bool escapes = false;  // path has a '%'
        bool plain = false;    // path is clean and has no '%'
        Handler handler;
    };

    // The route that fits a request best among those whose path it matches,
    // and whether any path matched.
    struct Match {
        const Route* best = nullptr;
        bool pathFound = false;
    };

    // Matches req among the plain routes whose path is req's byte for byte:
    // a path found so is clean, and no other route matches it.
    Match matchPlain(const Request& req) const;

    // Matches req among every route, decoding its path where it must.
    Match matchAll(const Request& req) const;

    // The route that fits req's method best among those whose path fits, as
    // pathFits(route) says.
    template <class PathFits>
    Match bestMatch(const Request& req, PathFits pathFits) const;

    // Calls the route m found, or answers 405 or 404.
    void dispatch(ResponseWriter& w, const Request& req, Match m) const;

    // The methods that some route for the escaped path serves, sorted and
    // joined by ", ".
    std::string allowedMethods(std::string_view path) const;

    std::vector<Route> routes_;
};

}  // namespace route
