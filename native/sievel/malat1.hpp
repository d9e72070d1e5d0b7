// MALAT1 masks: whether each CSR row holds an entry in one given column.
// The arguments of every form:
//   indices, indptr[n + 1]  in: the CSR matrix's columns and row pointers
//   MALAT1_index          the column looked for
//   MALAT1_mask[n]        out, caller-allocated: 1 for a row that holds it
#pragma once

#include "qc.hpp"

#include <atomic>
#include <utility>

namespace tovan::sievel {

// Checks shared by the three forms; returns the number of cells.
template <class I>
inline uint32_t malat1_rows(const Arr<const I>& indices, const Arr<const I>& indptr, const Arr<char>& mask) {
    const uint32_t n = pointer_count(indptr, "cells");
    require_len(mask.usize(), n, "MALAT1_mask", "cells");
    if (n) {
        const I first = indptr[0], last = indptr[n];
        require(first >= 0 && first <= last && (uint64_t)last <= indices.usize(),
                "indptr must point within indices (indptr[0] = %lld, indptr[-1] = %lld, len(indices) = %llu)",
                (long long)first, (long long)last, (unsigned long long)indices.usize());
    }
    return n;
}

// Writes hit(idx, first, end) of every row's stored range to the mask (0 for
// a row whose start is not below its end).
template <class I, class Hit>
void malat1_mask_rows(const Arr<const I>& indices, const Arr<const I>& indptr, const Arr<char>& mask,
                      uint32_t num_threads, Hit&& hit) {
    const uint32_t n = malat1_rows(indices, indptr, mask);
    const I* idx = indices.data();
    const I* p = indptr.data();
    char* out = mask.data();
    const uint64_t nnz = indices.usize();
    over_rows(indptr, n, num_threads, [&](uint64_t first, uint64_t end) {
        for (uint64_t r = first; r < end; ++r) {
            const int64_t lo = (int64_t)p[r], hi = (int64_t)p[r + 1];
            check_span("row", r, lo, hi, nnz);
            out[r] = lo < hi ? hit(idx, lo, hi) : (char)0;
        }
    });
}

// Rows known to be sorted: lower-bound search for the column.
template <class I>
void malat1_mask_csr(Arr<const I> indices, Arr<const I> indptr, I MALAT1_index, Arr<char> MALAT1_mask,
                     uint32_t num_threads) {
    malat1_mask_rows(indices, indptr, MALAT1_mask, num_threads, [x = MALAT1_index](const I* idx, int64_t lo, int64_t hi) {
        int64_t q = lo, len = hi - lo;
        while (len > 0) {
            const int64_t half = len / 2;
            if (idx[q + half] < x) {
                q += half + 1;
                len -= half + 1;
            } else {
                len = half;
            }
        }
        return (char)(q < hi && idx[q] == x);
    });
}

// Any order: scan each row up to the first hit.
template <class I>
void malat1_mask_csr_scan(Arr<const I> indices, Arr<const I> indptr, I MALAT1_index, Arr<char> MALAT1_mask,
                          uint32_t num_threads) {
    malat1_mask_rows(indices, indptr, MALAT1_mask, num_threads, [x = MALAT1_index](const I* idx, int64_t lo, int64_t hi) {
        for (int64_t j = lo; j < hi; ++j)
            if (idx[j] == x) return (char)1;
        return (char)0;
    });
}

// Any order: scan every entry and report whether all rows are sorted
// (has_sorted_indices) and also free of repeats (has_canonical_format).
template <class I>
std::pair<bool, bool> malat1_mask_csr_check(Arr<const I> indices, Arr<const I> indptr, I MALAT1_index,
                                            Arr<char> MALAT1_mask, uint32_t num_threads) {
    const uint32_t n = malat1_rows(indices, indptr, MALAT1_mask);
    const I* idx = indices.data();
    const I* p = indptr.data();
    char* out = MALAT1_mask.data();
    const I x = MALAT1_index;
    // Cleared by any share that finds a violation; only ever go to false.
    std::atomic<bool> canonical{true}, sorted{true};
    over_rows(indptr, n, num_threads, [&](uint64_t first, uint64_t end) {
        bool repeat_or_down = false, down = false;
        for (uint64_t r = first; r < end; ++r) {
            const int64_t lo = (int64_t)p[r], hi = (int64_t)p[r + 1];
            check_span("row", r, lo, hi, indices.usize());
            char hit = 0;
            if (lo < hi) {
                I prev = idx[lo];
                hit = prev == x;
                for (int64_t j = lo + 1; j < hi; ++j) {
                    const I b = idx[j];
                    repeat_or_down |= prev >= b;
                    down |= prev > b;
                    hit |= b == x;
                    prev = b;
                }
            }
            out[r] = hit;
        }
        if (repeat_or_down) canonical.store(false, std::memory_order_relaxed);
        if (down) sorted.store(false, std::memory_order_relaxed);
    });
    return {canonical.load(), sorted.load()};
}

}  // namespace tovan::sievel
