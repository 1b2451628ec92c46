#pragma once

#include <span>
#include <string_view>

#include "tests/flood/swarm.h"
#include "tests/flood/verdict.h"

namespace flood {

// One kind of flood: it opens its connections in the swarm, holds them for
// some seconds and says what came of them. Probing is done beside it.
struct Flood {
    std::string_view name;
    std::string_view what;
    int conns;   // its connections when none are asked for
    int groups;  // it opens groups times its connections in all
    Outcome (*run)(Swarm& sw, int conns);
};

// Every flood the client knows.
std::span<const Flood> floods();

}  // namespace flood
