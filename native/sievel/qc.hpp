// Shared rules of the quality-control kernels: the unsigned 32-bit addend of a
// stored count, the mitochondrial fraction, the pass test, and the checks of
// the compressed-sparse arrays made before any output is written.
#pragma once

#include "frame/frame.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tovan::sievel {

// Every stored value becomes an unsigned 32-bit addend; sums are modulo 2^32.
// Integers keep their low 32 bits (a negative int32 adds its bit pattern).
// Floating values are truncated toward zero and then taken modulo 2^32 like
// integers; NaN and values of magnitude 2^63 or more add 0 (a plain
// conversion would be undefined there).
template <class V>
inline uint32_t addend(V v) {
    if constexpr (std::is_floating_point_v<V>) {
        const double d = (double)v;
        const int64_t k = std::fabs(d) < 0x1p63 ? (int64_t)d : 0;
        return (uint32_t)(uint64_t)k;
    } else {
        return (uint32_t)(std::make_unsigned_t<V>)v;
    }
}

// The NaN written for a cell without counts, the same on every path.
inline float zero_total_nan() { return std::numeric_limits<float>::quiet_NaN(); }

// float32(mt) / float32(row), each sum rounded to float32 first and the
// quotient one correctly rounded single-precision division.  Zero over zero
// is the fixed NaN above; a nonzero mitochondrial sum over a wrapped total of
// 0 is +infinity.
inline float fraction(uint32_t mt, uint32_t row) {
    if ((row | mt) == 0) return zero_total_nan();
    return (float)mt / (float)row;
}

// 1 when the cell has counts and its fraction is at most the threshold.
inline char passes(uint32_t mt, uint32_t row, float max_fraction) {
    if (row == 0) return 0;
    return (float)mt / (float)row <= max_fraction ? 1 : 0;
}

// Number of rows (CSR) or columns (CSC) described by a pointer array.  An
// empty array describes none.
template <class I>
inline uint32_t pointer_count(const Arr<const I>& indptr, const char* what) {
    const uint64_t L = indptr.usize();
    if (L == 0) return 0;
    if (L - 1 > 0xffffffffull)
        throw Error(PyExc_OverflowError,
                    format("indptr has %s entries, but at most 4,294,967,296 are supported (%s)",
                           commas(L).c_str(), what));
    return (uint32_t)(L - 1);
}

// The stored entries that indptr points to must lie within both `data` (or
// any other per-entry array) and `indices`.  Only the first and the last
// pointer are looked at.
template <class I>
inline void require_entries(const Arr<const I>& indptr, uint32_t n, uint64_t data_len, uint64_t indices_len) {
    if (n == 0) return;
    const I first = indptr[0], last = indptr[n];
    require(first >= 0 && first <= last && (uint64_t)last <= data_len && (uint64_t)last <= indices_len,
            "indptr must point within data and indices (indptr[0] = %lld, indptr[-1] = %lld, len(data) = %llu, "
            "len(indices) = %llu)",
            (long long)first, (long long)last, (unsigned long long)data_len, (unsigned long long)indices_len);
}

// An output needs at least `need` elements.
inline void require_len(uint64_t have, uint64_t need, const char* name, const char* unit) {
    require(have >= need, "%s has %s elements, but the matrix has %s %s", name, commas(have).c_str(),
            commas(need).c_str(), unit);
}

// Sums of one stored range: all addends and those in marked genes.
struct Sums {
    uint32_t row;
    uint32_t mt;
};

template <class V, class I>
inline Sums range_sums(const V* __restrict x, const I* __restrict idx, const char* __restrict mt, uint64_t a,
                       uint64_t b) {
    uint32_t r0 = 0, r1 = 0, m0 = 0, m1 = 0;
    uint64_t j = a;
    for (; j + 2 <= b; j += 2) {
        const uint32_t u0 = addend(x[j]), u1 = addend(x[j + 1]);
        r0 += u0;
        r1 += u1;
        m0 += mt[idx[j]] ? u0 : 0u;
        m1 += mt[idx[j + 1]] ? u1 : 0u;
    }
    if (j < b) {
        const uint32_t u = addend(x[j]);
        r0 += u;
        m0 += mt[idx[j]] ? u : 0u;
    }
    return {r0 + r1, m0 + m1};
}

}  // namespace tovan::sievel
