#pragma once

#include "route/router.h"

// The router the program installs: GET (and so HEAD) /health answers "ok".
inline route::Router newHealthRouter() {
    route::Router mux;
    mux.handle("GET /health", [](http::ResponseWriter& w, const http::Request&) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.write("ok");
    });
    return mux;
}
