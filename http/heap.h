#pragma once

#include <cstddef>
#include <string>

namespace http {

// The bytes a string keeps inside itself before it takes any from the heap.
inline const size_t stringInside = std::string().capacity();

// Bytes a string holds on the heap: none while its text fits inside the
// string itself, which is counted with whatever holds the string.
[[gnu::always_inline]] inline size_t heapBytes(const std::string& s) {
    return s.capacity() > stringInside ? s.capacity() : 0;
}

// Empties s and gives back what it holds on the heap.
[[gnu::always_inline]] inline void freeString(std::string& s) {
    if (heapBytes(s) != 0) {
        std::string().swap(s);
    } else {
        s.clear();
    }
}

}  // namespace http
