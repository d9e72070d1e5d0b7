// Thread partition of CSR rows: cuts where the cumulative number of stored
// entries reaches t * floor(nnz / T).
#pragma once

#include "frame/corekit_api.hpp"

namespace tovan::corekit_impl {

using tovan::corekit::RowRange;

// First position p in [0, L) with indptr[p] >= target (as unsigned 64-bit), or L.
template <class I>
inline uint64_t lower_bound_u64(const I* indptr, uint64_t L, uint64_t target) {
    // Invariant for non-decreasing pointers: positions before lo are below target, those from lo +
    // n on are not. For {0, 2, 5, 9} and target 4, probing 5 halves n to 2, then probing 2 moves
    // lo to 2, the result.
    uint64_t lo = 0, n = L;
    while (n > 0) {
        uint64_t half = n / 2;
        if ((uint64_t)(int64_t)indptr[lo + half] < target) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return lo;
}

// Rounds down, so T shares may fall short of the total: 10 entries over 3 threads give 3 each. T
// must not be 0.
template <class I>
inline uint64_t share_of(const I* indptr, uint32_t n, uint32_t T) {
    if constexpr (sizeof(I) == 4)
        return (uint32_t)indptr[n] / T;
    else
        return (uint64_t)((int64_t)indptr[n] / (int64_t)(uint64_t)T);
}

template <class I>
inline uint32_t boundary(const I* indptr, uint64_t L, uint32_t n, uint64_t target) {
    // The search can return L, which is n + 1; the cut is held to n, the row count.
    uint32_t p = (uint32_t)lower_bound_u64(indptr, L, target);
    return p < n ? p : n;
}

template <class I>
inline RowRange row_share(const I* indptr, uint64_t L, uint32_t t, uint32_t T) {
    const uint32_t n = (uint32_t)(L - 1);
    const uint64_t share = share_of(indptr, n, T);
    uint32_t first = t == 0 ? 0u : boundary(indptr, L, n, (uint64_t)t * share);
    // This target is also the next thread's first, so ranges meet without gap or overlap. The last
    // thread ends at n to take the remainder: {0, 2, 5, 9, 10} with T = 3 gives [0, 2), [2, 3),
    // [3, 4).
    uint32_t end = t == T - 1 ? n : boundary(indptr, L, n, (uint64_t)(uint32_t)(t + 1) * share);
    return {first, end};
}

// Writes T + 1 cuts, equal to those of row_share: the running target is t * share.
template <class I>
inline void row_shares(const I* indptr, uint64_t L, uint32_t* offsets, uint32_t T) {
    offsets[0] = 0;
    const uint32_t n = (uint32_t)(L - 1);
    const uint64_t share = share_of(indptr, n, T);
    if (T >= 2) {
        uint64_t target = 0;
        for (uint32_t t = 1; t < T; ++t) {
            target += share;
            offsets[t] = boundary(indptr, L, n, target);
        }
    }
    offsets[T] = n;
}

// The published C-level forms.
template <class I>
RowRange get_thread_offset(View indptr, const uint32_t t, const uint32_t T) {
    return row_share((const I*)indptr.data, (uint64_t)indptr.shape[0], t, T);
}
template <class I>
void get_thread_offsets(View indptr, uint32_t* offsets, const uint32_t T) {
    row_shares((const I*)indptr.data, (uint64_t)indptr.shape[0], offsets, T);
}

}  // namespace tovan::corekit_impl
