#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run with a message when an invariant fails, so that libFuzzer
// keeps the input that broke it.
#define FUZZ_CHECK(cond, what)                                                                   \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "%s:%d: invariant failed: %s (%s)\n", __FILE__, __LINE__, what, \
                         #cond);                                                                 \
            std::abort();                                                                        \
        }                                                                                        \
    } while (false)
