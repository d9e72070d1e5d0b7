// Pieces shared by the CSR and CSC normalisation kernels: the integer count
// of a stored value, the log step in the precision of each value type, the
// target sums, and the checks of the arguments both forms rely on.
#pragma once

#include "frame/frame.hpp"

#include <smmintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace tovan::normalize {

inline constexpr float TARGET_SUM = 10000.0f;

// A floating-point value outside [0, 2^64): truncated toward zero and reduced
// modulo 2^64, as a negative integer value wraps; NaN and infinities add 0.
inline uint64_t count_of_far(double x) {
    if (!std::isfinite(x)) return 0;
    const double r = std::fmod(std::trunc(x), 0x1p64);   // exact, |r| < 2^64
    return r >= 0 ? (uint64_t)r : (uint64_t)0 - (uint64_t)(-r);
}

// The unsigned 64-bit addend of one stored value to its cell's total:
// floats truncate toward zero, signed integers are sign-extended and
// reinterpreted, unsigned integers are taken as they are.
template <class V>
inline uint64_t count_of(V x) {
    if constexpr (std::is_floating_point_v<V>) {
        if (x >= V(0) && x < V(0x1p64)) [[likely]]
            return (uint64_t)x;
        return count_of_far((double)x);
    } else if constexpr (std::is_signed_v<V>) {
        return (uint64_t)(int64_t)x;
    } else {
        return (uint64_t)x;
    }
}

// log1p of a stored value scaled by its cell's factor, as float32: double
// precision for float64 data, single precision (log1pf) for everything else,
// integers rounded to float32 first.
template <class V>
inline float log_value(V x, float f) {
    if constexpr (std::is_same_v<V, double>)
        return (float)::log1p((double)f * x);
    else if constexpr (std::is_same_v<V, float>)
        return ::log1pf(f * x);
    else
        return ::log1pf(f * (float)x);
}

// Sum of the counts of x[a..b).  Float counts below 2^31 (the usual case)
// go through int32, which vectorises; other values take the general rule.
template <class V>
inline uint64_t sum_counts(const V* x, uint64_t a, uint64_t b) {
    uint64_t s = 0;
    if constexpr (std::is_floating_point_v<V>) {
        unsigned out_of_range = 0;
        for (uint64_t j = a; j < b; ++j) out_of_range |= !((x[j] >= V(0)) & (x[j] < V(0x1p31)));
        if (!out_of_range) {
            for (uint64_t j = a; j < b; ++j) s += (uint64_t)(uint32_t)(int32_t)x[j];
            return s;
        }
    }
    for (uint64_t j = a; j < b; ++j) s += count_of(x[j]);
    return s;
}

// Slot 0 .. SMALL-1 of a value that is one of those integers (for floats:
// exactly, and +0.0 but not -0.0), else SMALL.
inline constexpr uint32_t SMALL = 256;

template <class V>
inline uint32_t small_slot(V x) {
    if constexpr (std::is_same_v<V, float>) {
        const bool in = std::bit_cast<uint32_t>(x) < 0x43800000u;   // +0 <= x < 256
        const int32_t k = (int32_t)(in ? x : 0.0f);
        return in & ((float)k == x) ? (uint32_t)k : SMALL;
    } else if constexpr (std::is_same_v<V, double>) {
        const bool in = std::bit_cast<uint64_t>(x) < 0x4070000000000000ull;   // +0 <= x < 256
        const int32_t k = (int32_t)(in ? x : 0.0);
        return in & ((double)k == x) ? (uint32_t)k : SMALL;
    } else {
        using W = std::conditional_t<std::is_signed_v<V>, int64_t, uint64_t>;
        const uint64_t u = (uint64_t)(W)x;
        return u < SMALL ? (uint32_t)u : SMALL;
    }
}

// The largest of x[a..b) when all are small slots, else SMALL (also for an
// empty range's callers: 0).  Floats are checked four (doubles two) at a
// time: the truncating conversion gives the integer, converting it back must
// give the value, and the bit pattern bounds the range (+0 <= x < 256; -0.0,
// negative values and NaN fall outside).
template <class V>
inline uint32_t small_top(const V* x, uint64_t a, uint64_t b) {
    uint64_t j = a;
    uint32_t top = 0;
    if constexpr (std::is_same_v<V, float>) {
        __m128i bad = _mm_setzero_si128(), mx = _mm_setzero_si128();
        const __m128i limit = _mm_set1_epi32(0x43800000), minus1 = _mm_set1_epi32(-1);
        for (; j + 4 <= b; j += 4) {
            const __m128 v = _mm_loadu_ps(x + j);
            const __m128i u = _mm_castps_si128(v);
            const __m128i k = _mm_cvttps_epi32(v);
            const __m128i good = _mm_and_si128(_mm_and_si128(_mm_cmplt_epi32(u, limit), _mm_cmpgt_epi32(u, minus1)),
                                               _mm_castps_si128(_mm_cmpeq_ps(_mm_cvtepi32_ps(k), v)));
            bad = _mm_or_si128(bad, _mm_xor_si128(good, minus1));
            mx = _mm_max_epi32(mx, k);
        }
        if (!_mm_testz_si128(bad, bad)) return SMALL;
        mx = _mm_max_epi32(mx, _mm_shuffle_epi32(mx, _MM_SHUFFLE(1, 0, 3, 2)));
        mx = _mm_max_epi32(mx, _mm_shuffle_epi32(mx, _MM_SHUFFLE(2, 3, 0, 1)));
        top = (uint32_t)_mm_cvtsi128_si32(mx);
    } else if constexpr (std::is_same_v<V, double>) {
        __m128d bad = _mm_setzero_pd();
        __m128i mx = _mm_setzero_si128();
        const __m128d zero = _mm_setzero_pd(), limit = _mm_set1_pd(256.0), sign = _mm_set1_pd(-0.0);
        for (; j + 2 <= b; j += 2) {
            const __m128d v = _mm_loadu_pd(x + j);
            const __m128i k = _mm_cvttpd_epi32(v);   // two ints, upper lanes 0
            const __m128d in = _mm_and_pd(_mm_cmpge_pd(v, zero), _mm_cmplt_pd(v, limit));
            const __m128d exact = _mm_cmpeq_pd(_mm_cvtepi32_pd(k), v);
            bad = _mm_or_pd(bad, _mm_or_pd(_mm_andnot_pd(_mm_and_pd(in, exact), _mm_castsi128_pd(_mm_set1_epi32(-1))),
                                           _mm_and_pd(v, sign)));
            mx = _mm_max_epi32(mx, k);
        }
        if (!_mm_testz_si128(_mm_castpd_si128(bad), _mm_castpd_si128(bad))) return SMALL;
        mx = _mm_max_epi32(mx, _mm_shuffle_epi32(mx, _MM_SHUFFLE(1, 0, 3, 2)));
        mx = _mm_max_epi32(mx, _mm_shuffle_epi32(mx, _MM_SHUFFLE(2, 3, 0, 1)));
        top = (uint32_t)_mm_cvtsi128_si32(mx);
    }
    for (; j < b; ++j) {
        const uint32_t k = small_slot(x[j]);
        top = k > top ? k : top;
    }
    return top;
}

// The slot of a value known to be a small slot.
template <class V>
inline uint32_t small_int(V x) {
    if constexpr (std::is_floating_point_v<V>)
        return (uint32_t)(int32_t)x;
    else
        return (uint32_t)x & (SMALL - 1);
}

// The log values of the stored values of one cell, whose scale factor is
// fixed.  Counts repeat within a cell (mostly small integers): when every
// value of the cell is a small integer and the cell has several times more
// values than its largest, the log of every integer up to the largest is
// computed once and looked up;
// otherwise a lazily filled cache serves the small integers.  Either way
// each value is the same computation on the same operands, so results do
// not change.
template <class V>
struct CellLogs {
    float table[SMALL];
    uint32_t stamp[SMALL];
    uint32_t cell = 0;

    CellLogs() { std::memset(stamp, 0, sizeof stamp); }

    void run(const V* x, float* out, uint64_t a, uint64_t b, float f) {
        const uint32_t top = small_top(x, a, b);
        if (top < SMALL && 3 * (uint64_t)top < b - a) {
            for (uint32_t k = 0; k <= top; ++k) table[k] = log_value((V)k, f);
            for (uint64_t j = a; j < b; ++j) out[j] = table[small_int(x[j])];
            return;
        }
        if (++cell == 0) {
            std::memset(stamp, 0, sizeof stamp);
            cell = 1;
        }
        for (uint64_t j = a; j < b; ++j) {
            const uint32_t k = small_slot(x[j]);
            if (k == SMALL) {
                out[j] = log_value(x[j], f);
            } else {
                if (stamp[k] != cell) {
                    stamp[k] = cell;
                    table[k] = log_value(x[j], f);
                }
                out[j] = table[k];
            }
        }
    }
};

// The target sum of methods other than 0: mean total of the passing cells,
// both operands rounded to float32.
inline float mean_of(uint64_t total, uint64_t count) { return (float)total / (float)count; }

// The scale of methods 1 and 2: the mean total of the passing cells, and
// their number.
struct Target {
    float factor;
    uint64_t passing;
};

// Mean of the cells' second-pass totals over the passing cells, summed in
// cell order.
inline float new_factor(const float* new_row_sums, uint64_t n, const char* pass, uint64_t num_passing) {
    float s = 0.0f;
    if (pass) {
        for (uint64_t i = 0; i < n; ++i)
            if (pass[i]) s += new_row_sums[i];
        return s / (float)num_passing;
    }
    for (uint64_t i = 0; i < n; ++i) s += new_row_sums[i];
    return s / (float)n;
}

// Checks common to both forms, before anything is written.
inline void check_cells(uint64_t row_sums_len, bool reads_mask, bool has_mask, uint64_t mask_len,
                        uint64_t num_cells) {
    require(row_sums_len >= num_cells, "row_sums has %s elements, but num_cells is %s", commas(row_sums_len).c_str(),
            commas(num_cells).c_str());
    if (reads_mask && has_mask)
        require(mask_len >= num_cells, "SIEVEL_column has %s elements, but num_cells is %s",
                commas(mask_len).c_str(), commas(num_cells).c_str());
}

inline void check_output(uint64_t out_len, uint64_t data_len) {
    require(out_len >= data_len, "normalized_data has %s elements, but data has %s", commas(out_len).c_str(),
            commas(data_len).c_str());
}

}  // namespace tovan::normalize
