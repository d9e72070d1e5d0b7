// PCG32: 64-bit linear congruential state, XSH-RR output, single default
// stream.  The caller owns the state; nothing else is kept.
#pragma once

#include <cmath>
#include <cstdint>

namespace tovan::corekit_impl {

inline constexpr uint64_t PCG_MULTIPLIER = 6364136223846793005ULL;
inline constexpr uint64_t PCG_INCREMENT = 1442695040888963407ULL;
// increment * multiplier + increment: the state after the generator's own
// seeding (advance from 0, add the seed, advance) minus seed * multiplier.
inline constexpr uint64_t PCG_SEEDING = 1876011003808476466ULL;
static_assert(PCG_INCREMENT * PCG_MULTIPLIER + PCG_INCREMENT == PCG_SEEDING);

inline uint64_t srand(const uint64_t seed) { return seed * PCG_MULTIPLIER + PCG_SEEDING; }

inline uint32_t rand(uint64_t* state) {
    const uint64_t old = *state;
    *state = old * PCG_MULTIPLIER + PCG_INCREMENT;
    const uint32_t x = (uint32_t)(((old >> 18) ^ old) >> 27);
    const uint32_t r = (uint32_t)(old >> 59);
    return (x >> r) | (x << ((32u - r) & 31u));
}

// Unbiased integer in [0, bound) by multiply-and-reject; 0 for bound 0 or 1.
inline uint32_t randint(const uint32_t bound, uint64_t* state) {
    uint64_t m = (uint64_t)rand(state) * bound;
    uint32_t l = (uint32_t)m;
    if (l < bound) {
        const uint32_t t = (uint32_t)(0u - bound) % bound;
        while (l < t) {
            m = (uint64_t)rand(state) * bound;
            l = (uint32_t)m;
        }
    }
    return (uint32_t)(m >> 32);
}

// Uniform in [0, 1]: the top draws round to 1.0 in the float conversion.
inline float random_uniform(uint64_t* state) { return (float)rand(state) * 0x1p-32f; }

// Standard normal: the cosine half of the Box-Muller transform.
inline float random_normal(uint64_t* state) {
    float u1;
    do {
        u1 = random_uniform(state);
    } while (u1 == 0.0f);
    const float u2 = random_uniform(state);
    const double radius = std::sqrt(-2.0 * (double)::logf(u1));
    const float angle = (float)(6.283185307179586 * (double)u2);
    return (float)radius * ::cosf(angle);
}

}  // namespace tovan::corekit_impl
