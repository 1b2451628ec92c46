// The flood client: floods a server on 127.0.0.1:PORT with one kind of
// connection while it sends a fresh GET /health every 100 ms on a connection
// of its own, timing each answer, and says how both went.
//
// Usage: flood [--conns N] [--bound MS] PORT FLOOD
//   --conns N   connections of the flood, in place of its own count
//   --bound MS  the longest a probe may take (default 250)
// Exits 0 when every probe was answered within the bound and the flood had
// every answer it must have, 1 when not, 2 when it could not run.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "tests/flood/floods.h"
#include "tests/flood/net.h"
#include "tests/flood/prober.h"

namespace {

using namespace std::chrono_literals;

constexpr auto probeEvery = 100ms;
constexpr auto probeTimeout = 2000ms;
// Descriptors beside the flood's: probes in flight, and the process's own.
constexpr long spareFiles = 256;
// The flood's thread runs at this niceness, the prober's at the one it was given.
constexpr int floodNice = 10;
// A run is never longer than this, whatever happens to the server.
constexpr unsigned maxRunSeconds = 300;

struct Args {
    int port = 0;
    int conns = 0;
    double boundMs = 250;
    const flood::Flood* f = nullptr;
};

int usage() {
    std::fprintf(stderr, "usage: flood [--conns N] [--bound MS] PORT FLOOD\nfloods:\n");
    for (const flood::Flood& f : flood::floods()) {
        std::fprintf(stderr, "  %-10s %d %s\n", f.name.data(), f.conns, f.what.data());
    }
    return 2;
}

bool parse(int argc, char** argv, Args& a) {
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        std::string_view opt = argv[i];
        if (opt == "--conns") {
            a.conns = std::atoi(argv[i + 1]);
        } else if (opt == "--bound") {
            a.boundMs = std::atof(argv[i + 1]);
        } else {
            return false;
        }
    }
    if (argc - i != 2 || a.conns < 0 || a.boundMs <= 0) {
        return false;
    }
    a.port = std::atoi(argv[i]);
    for (const flood::Flood& f : flood::floods()) {
        a.f = f.name == argv[i + 1] ? &f : a.f;
    }
    if (a.f != nullptr && a.conns == 0) {
        a.conns = a.f->conns;
    }
    return a.port > 0 && a.port < 65536 && a.f != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        return usage();
    }
    ::alarm(maxRunSeconds);
    long want = static_cast<long>(a.conns) * a.f->groups + spareFiles;
    if (long have = flood::raiseFileLimit(want); have < want) {
        std::fprintf(stderr, "flood: %ld descriptors allowed, %s needs %ld\n", have,
                     a.f->name.data(), want);
        return 2;
    }
    if (!flood::waitForServer(a.port, 10s)) {
        std::fprintf(stderr, "flood: no answer to GET /health on 127.0.0.1:%d\n", a.port);
        return 2;
    }

    flood::Prober prober(a.port, probeEvery, probeTimeout);
    prober.start();
    // The flood yields the processor to the server and the prober, which
    // share this machine with it: the probes time the server, not a contest
    // for a core between it and its attacker.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), floodNice);
    flood::Swarm sw(a.port);
    flood::Outcome o = a.f->run(sw, a.conns);
    // The server closes its side of them all: the probes go on through that.
    sw.closeAll();
    std::this_thread::sleep_for(1s);
    o.probes = flood::summarize(prober.stop(), a.boundMs);

    std::printf("%s\n", flood::reportLine(o, a.boundMs).c_str());
    if (!sw.firstFailure().empty()) {
        std::printf("%s: first connection that could not be made: %s\n", a.f->name.data(),
                    sw.firstFailure().c_str());
    }
    return flood::faults(o, a.boundMs).empty() ? 0 : 1;
}
