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

    // True when path is a plain route's path, byte for byte: it is clean then.
    bool routePath(std::string_view path) const;

    // Calls the route that fits req best, or answers 405 or 404.
    void dispatch(ResponseWriter& w, const Request& req) const;

    // The methods that some route for the escaped path serves, sorted and
    // joined by ", ".
    std::string allowedMethods(std::string_view path) const;

    std::vector<Route> routes_;
};

}  // namespace route
