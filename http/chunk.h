#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Sixteen bytes of a head at a time, for the lines most heads are made of:
// the compiler keeps them in one of the machine's vector registers (SSE2 on
// x86-64, NEON on 64-bit Arm) and compares all sixteen at once. On x86-64 a
// comparison's sixteen answers come out as the sixteen bits of one word.
namespace http {

class Chunk {
public:
    // The sixteen bytes at p.
    explicit Chunk(const char* p) { std::memcpy(&v_, p, sizeof v_); }

    // Where the first byte equal to c stands, or 16 for none.
    size_t find(char c) const { return first(v_ == static_cast<uint8_t>(c)); }

    // Where the first byte stands that stops a field value, HTAB among them:
    // one below 0x20, or 0x7f. 16 for none.
    size_t findStop() const { return first((v_ < 0x20) | (v_ == 0x7f)); }

private:
    using Bytes = uint8_t __attribute__((vector_size(16)));

    // The place of the first byte of m that is not zero, or 16.
    template <class Mask>
    static size_t first(Mask m) {
#if defined(__SSE2__)
        // One bit a byte, the first byte's lowest: above them a bit for none.
        auto bits = static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(m)));
        return static_cast<size_t>(std::countr_zero(bits | 0x10000u));
#else
        uint64_t w[2];
        std::memcpy(w, &m, sizeof w);
        if constexpr (std::endian::native == std::endian::big) {
            w[0] = __builtin_bswap64(w[0]);
            w[1] = __builtin_bswap64(w[1]);
        }
        if (w[0] != 0) {
            return static_cast<size_t>(std::countr_zero(w[0])) / 8;
        }
        if (w[1] != 0) {
            return 8 + static_cast<size_t>(std::countr_zero(w[1])) / 8;
        }
        return 16;
#endif
    }

    Bytes v_;
};

}  // namespace http
