#pragma once

#include <cstddef>
#include <vector>

// The points at which the split tables cut an input of n bytes in two: every
// point of a short input; for a long one, every point near either end and a
// spread in between.
inline std::vector<size_t> splitPoints(size_t n) {
    constexpr size_t everyByteUpTo = 16 * 1024;
    constexpr size_t edge = 48;
    std::vector<size_t> at;
    for (size_t k = 0; k <= n; ++k) {
        if (n <= everyByteUpTo || k < edge || n - k < edge || k % (n / 32) == 0) {
            at.push_back(k);
        }
    }
    return at;
}
