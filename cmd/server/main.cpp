// The health server: answers GET and HEAD /health with "ok" on the port named
// by PORT, and drains gracefully on SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/logline.h"
#include "lifecycle/deadline.h"
#include "lifecycle/notify.h"
#include "lifecycle/signals.h"
#include "lifecycle/slot.h"
#include "lifecycle/task.h"
#include "lifecycle/wait.h"
#include "net/activation.h"
#include "net/limits.h"
#include "net/plan.h"
#include "net/server.h"
#include "route/router.h"
#include "sandbox/sandbox.h"

// Returns the listen port text from PORT, or "8080" when it is unset or empty.
std::string port() {
    const char* p = std::getenv("PORT");
    if (p == nullptr || *p == '\0') {
        return "8080";
    }
    return p;
}

// Returns the handler for every request: a router with the health route.
http::Handler newHandler() {
    using namespace std::string_view_literals;
    route::Router mux;
    // Views of literals: their lengths are known when the program is built,
    // however much of this file the compiler inlines.
    mux.handle("GET /health", [](http::ResponseWriter& w, const http::Request&) {
        w.header().set("Content-Type"sv, "text/plain; charset=utf-8"sv);
        w.write("ok"sv);
    });
    return mux;
}

int main() {
    auto capture = lifecycle::captureSignals({SIGINT, SIGTERM});
    if (!capture) {
        logFatal(capture.error());
    }
    auto [ctx, stop] = std::move(*capture);
    // A log line that cannot be written is lost, nothing worse: a reader that
    // has gone must not end the process. Sockets send with MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    lifecycle::fatalOnUncaught();
    // In the journal, fatal lines carry their priority.
    markFatalLinesForJournal();

    // Under socket activation the service manager holds the listener, which
    // outlives this process: through a restart, connections wait in its queue.
    auto passed = net::passedListener(std::getenv("PORT"));
    if (!passed) {
        logFatal(passed.error());
    }
    // The service manager is told once the server serves and once it stops,
    // and its watchdog is fed from the serving loop's turn.
    auto notify = lifecycle::Notifier::open();
    if (!notify) {
        logFatal(notify.error());
    }

    // The sandbox closes on both threads once the listener is bound; a
    // listen failure comes before it.
    auto box = sandbox::Sandbox::prepare();

    // The box is known before it closes: its memory limit sizes the server's
    // buffers and how many connections it holds, the descriptors cap those too.
    net::Limits limits = net::readLimits();

    // srv and errCh are shared with the serving task, which may outlive main.
    auto srv = std::make_shared<net::Server>(net::Server::Config{
        .addr = std::string(":").append(*passed ? std::to_string((*passed)->port) : port()),
        .handler = newHandler(),
        .readHeaderTimeout = std::chrono::seconds(5),
        .bound =
            [box, n = *notify] {
                Error err = box->seal();
                if (!err) {
                    n.tell("READY=1");
                }
                return err;
            },
        .plan = net::planFor(limits),
        .listener = passed->value_or(net::Listener{}),
        .feedEvery = notify->watchdog() / 2,
        .feed = [n = *notify] { n.tell("WATCHDOG=1"); },
    });
    auto errCh = lifecycle::OneSlot<Error>::make();
    if (!errCh) {
        logFatal(errCh.error());
    }

    if (Error err =
            lifecycle::startTask([srv, errCh = *errCh] { errCh.put(srv->listenAndServe()); })) {
        logFatal(err);
    }
    box->confineMain();
    logLine("listening on %s", srv->addr().c_str());

    auto first = lifecycle::waitFirst({ctx.fd(), errCh->fd()});
    if (!first) {
        logFatal(first.error());
    }
    if (*first == 1) {
        logFatal(*errCh->take());
    }
    notify->tell("STOPPING=1");

    auto [shutdownCtx, cancel] = lifecycle::withTimeout(std::chrono::seconds(5));
    if (Error err = srv->shutdown(shutdownCtx.at()); err && !err.is(net::errServerClosed)) {
        logFatal(err);
    }
    logLine("stopped");

    cancel();
    stop();
    return 0;
}
