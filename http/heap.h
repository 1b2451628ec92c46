#pragma once

#include <cstddef>
#include <string>

namespace http {

// Bytes a string holds on the heap: none while its text fits inside the
// string itself, which is counted with whatever holds the string.
[[gnu::always_inline]] inline size_t heapBytes(const std::string& s) {
    constexpr size_t inside = std::string().capacity();
    return s.capacity() > inside ? s.capacity() : 0;
}

}  // namespace http
