// Shared rules of the quality-control kernels: the unsigned 32-bit addend of a
// stored count, the mitochondrial fraction, the pass test, the checks of the
// compressed-sparse arrays made before any output is written, and the cut of
// CSR rows between threads.
#pragma once

#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <algorithm>
#include <bit>
#if defined(__AVX2__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace tovan::sievel {

// Every stored value becomes an unsigned 32-bit addend; sums are modulo 2^32.
// Integers keep their low 32 bits (a negative int32 adds its bit pattern).
// Floating values are truncated toward zero; a value that is not a count
// that fits 32 bits (NaN, infinity, -1 or below, 2^32 or above) adds 0.
// The tests are made on the bit pattern with masks, so that the compiler
// keeps whole rows free of branches and vectorises them; a value in
// [2^31, 2^32) is converted as 2^31 plus the exact difference, so only values
// within int32 are ever converted.
inline uint32_t addend_bits(float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    const uint32_t ok = -(uint32_t)(b < 0x4f800000u)                      // +0 .. below 2^32
                        | -(uint32_t)((b & 0x7fffffffu) < 0x3f800000u);   // magnitude below 1
    const uint32_t upper = -(uint32_t)(b - 0x4f000000u < 0x00800000u);    // [2^31, 2^32)
    const float w = std::bit_cast<float>(b & ok) - std::bit_cast<float>(upper & 0x4f000000u);
    return (uint32_t)(int32_t)w + (upper & 0x80000000u);
}
inline uint32_t addend_bits(double v) {
    const uint64_t b = std::bit_cast<uint64_t>(v);
    const uint64_t ok = -(uint64_t)(b < 0x41f0000000000000ull)
                        | -(uint64_t)((b & 0x7fffffffffffffffull) < 0x3ff0000000000000ull);
    const uint64_t upper = -(uint64_t)(b - 0x41e0000000000000ull < 0x0010000000000000ull);
    const double w = std::bit_cast<double>(b & ok) - std::bit_cast<double>(upper & 0x41e0000000000000ull);
    return (uint32_t)(int32_t)w + ((uint32_t)upper & 0x80000000u);
}

template <class V>
inline uint32_t addend(V v) {
    if constexpr (std::is_floating_point_v<V>)
        return addend_bits(v);
    else
        return (uint32_t)(std::make_unsigned_t<V>)v;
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
// pointer are looked at here; the walks check every row or column they read
// (entries_of, check_span).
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

// Entries from the first row pointer to the last (rows [0, n)), for sizing
// work only.
template <class I>
inline uint64_t pointed_entries(const I* p, uint32_t n) {
    return n ? span_entries(p[0], p[n], ~0ull) : 0;
}

// The counts as a kernel walks them (CSR: one row per cell; CSC: one column
// per gene), checked before any output is written: the rows or columns that
// indptr describes, then `check(n)` (the kernel's other arguments against
// that number), then the stored entries that indptr points to against data
// and indices.
template <class V, class I>
struct Counts {
    Arr<const I> indptr;   // for the partition of the rows or columns
    const V* x;
    const I* idx;
    const I* p;
    uint32_t n;     // rows (CSR) or columns (CSC)
    uint64_t lim;   // entries that both data and indices hold: every walk
                    // checks each row or column it reads against it

    template <class Check>
    Counts(const Arr<const V>& data, const Arr<const I>& indices, const Arr<const I>& indptr_, const char* what,
           Check&& check)
        : indptr(indptr_),
          x(data.data()),
          idx(indices.data()),
          p(indptr_.data()),
          n(pointer_count(indptr_, what)),
          lim(std::min(data.usize(), indices.usize())) {
        check(n);
        require_entries(indptr_, n, data.usize(), indices.usize());
    }

    uint64_t entries() const { return pointed_entries(p, n); }
};

// body(first, end) over the rows [0, n) of CSR storage, cut between threads
// by stored entries.
template <class I, class Body>
inline void over_rows(const Arr<const I>& indptr, uint32_t n, uint32_t num_threads, Body&& body) {
    capped_pieces(
        num_threads, n, std::forward<Body>(body),
        Work{n + pointed_entries(indptr.data(), n), grain::kEntries},
        [&](uint32_t s, uint32_t T) { return corekit::thread_offset(indptr, s, T); });
}

// Sums of one stored range: all addends and those in marked genes.
struct Sums {
    uint32_t row;
    uint32_t mt;
};

#if defined(__AVX2__)
inline uint32_t hsum_u32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return (uint32_t)_mm_cvtsi128_si32(s);
}
inline uint32_t hmax_u32(__m256i v) {
    __m128i s = _mm_max_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_max_epu32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_max_epu32(s, _mm_shuffle_epi32(s, 0xb1));
    return (uint32_t)_mm_cvtsi128_si32(s);
}
#endif

// Sum of the addends of x[a, b).  Floating rows whose values all lie in
// [+0, 2^31) (every real count matrix) take a short vector path in which the
// hardware truncation is already the addend; any other row is summed again
// with the full rule, so the result never depends on the path.
template <class V>
inline uint32_t range_total(const V* __restrict x, uint64_t a, uint64_t b) {
#if defined(__AVX2__)
    if constexpr (std::is_same_v<V, float>) {
        if (a + 8 <= b) {
            __m256i acc = _mm256_setzero_si256(), top = _mm256_setzero_si256();
            uint64_t j = a;
            for (; j + 8 <= b; j += 8) {
                const __m256 v = _mm256_loadu_ps(x + j);
                top = _mm256_max_epu32(top, _mm256_castps_si256(v));   // sign, NaN, >= 2^31 all above
                acc = _mm256_add_epi32(acc, _mm256_cvttps_epi32(v));
            }
            if (hmax_u32(top) < 0x4f000000u) {
                uint32_t r = hsum_u32(acc);
                for (; j < b; ++j) r += addend(x[j]);
                return r;
            }
        }
    } else if constexpr (std::is_same_v<V, double>) {
        if (a + 4 <= b) {
            __m128i acc = _mm_setzero_si128();
            __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
            const __m256d zero = _mm256_setzero_pd(), limit = _mm256_set1_pd(2147483648.0);
            uint64_t j = a;
            for (; j + 4 <= b; j += 4) {
                const __m256d v = _mm256_loadu_pd(x + j);
                ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_cmp_pd(v, zero, _CMP_GE_OQ),
                                                     _mm256_cmp_pd(v, limit, _CMP_LT_OQ)));
                acc = _mm_add_epi32(acc, _mm256_cvttpd_epi32(v));
            }
            if (_mm256_movemask_pd(ok) == 0xf) {
                acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
                acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xb1));
                uint32_t r = (uint32_t)_mm_cvtsi128_si32(acc);
                for (; j < b; ++j) r += addend(x[j]);
                return r;
            }
        }
    }
#endif
    uint32_t r = 0;
    for (uint64_t j = a; j < b; ++j) r += addend(x[j]);
    return r;
}

// The marked genes of a call: the byte mask and the smallest window
// [lo, lo + span] of gene numbers that holds every marked gene.  A gene is
// looked up in the mask only inside the window, so the mask is never read
// outside its length.  When the window is narrow (the mitochondrial genes of
// a feature table are usually neighbours), whole blocks of entries are
// tested against it before any lookup.
struct Marked {
    const char* mt;
    uint64_t len = 0;
    uint64_t lo = 0, span = 0;
    bool any = false;
    bool narrow = false;
};

inline Marked marked_genes(const Arr<char>& mt_genes) {
    Marked m;
    m.mt = mt_genes.data();
    const uint64_t n = mt_genes.usize();
    m.len = n;
    uint64_t first = 0;
    while (first < n && !m.mt[first]) ++first;
    if (first == n) return m;
    uint64_t last = n - 1;
    while (!m.mt[last]) --last;
    m.any = true;
    m.lo = first;
    m.span = last - first;
    m.narrow = m.span < n / 16;
    return m;
}

template <class V, class I>
inline uint32_t marked_sum(const V* __restrict x, const I* __restrict idx, const Marked& g, uint64_t a,
                           uint64_t b) {
    if (!g.any) return 0;
    using U = std::make_unsigned_t<I>;
    const char* __restrict mt = g.mt;
    uint32_t m = 0;
    if (g.narrow) {
        // Blocks of entries whose genes all lie outside the window cost a
        // few vector compares; the window keeps every lookup inside the mask.
        const U lo = (U)g.lo, span = (U)g.span;
        uint64_t j = a;
        for (; j + 8 <= b; j += 8) {
            bool hit = false;
            for (int k = 0; k < 8; ++k) hit |= (U)((U)idx[j + k] - lo) <= span;
            if (__builtin_expect(hit, 0)) {
                for (int k = 0; k < 8; ++k) {
                    const U off = (U)idx[j + k] - lo;
                    if (off <= span && mt[lo + off]) m += addend(x[j + k]);
                }
            }
        }
        for (; j < b; ++j) {
            const U off = (U)idx[j] - lo;
            if (off <= span && mt[lo + off]) m += addend(x[j]);
        }
    } else {
        // One lookup per entry; a gene number past the mask (outside the
        // design) reads the mask's last byte instead of memory beyond it.
        const U last = (U)(g.len - 1);
        for (uint64_t j = a; j < b; ++j) {
            const U gene = (U)idx[j] < last ? (U)idx[j] : last;
            if (__builtin_expect(mt[gene] != 0, 0)) m += addend(x[j]);
        }
    }
    return m;
}

template <class V, class I>
inline Sums range_sums(const V* __restrict x, const I* __restrict idx, const Marked& g, uint64_t a, uint64_t b) {
    return {range_total(x, a, b), marked_sum(x, idx, g, a, b)};
}

}  // namespace tovan::sievel
