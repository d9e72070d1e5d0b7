// Shared checks of the doublet kernels: row pointers and gene numbers of the
// pattern-only CSR matrices they read.
#pragma once

#include "frame/frame.hpp"

#include <cstdint>

namespace tovan::doublets {

// Row pointers of `rows` rows: at least rows + 1 entries that start at or
// above 0, never decrease and end within the `stored` entries of the matrix.
// Returns the number of stored entries that the rows span (indptr[rows]).
template <class I>
inline uint64_t require_row_pointers(const I* indptr, uint64_t len, uint64_t rows, uint64_t stored,
                                     const char* stored_name) {
    require(len >= rows + 1, "indptr has %s entries, but %s rows need %s", commas(len).c_str(), commas(rows).c_str(),
            commas(rows + 1).c_str());
    require(indptr[0] >= 0, "indptr[0] is %lld; row pointers cannot be negative", (long long)indptr[0]);
    I prev = indptr[0];
    for (uint64_t r = 1; r <= rows; ++r) {
        const I cur = indptr[r];
        if (cur < prev) [[unlikely]]
            throw Error(PyExc_ValueError,
                        format("indptr decreases from %lld to %lld at row %s; row pointers must not decrease",
                               (long long)prev, (long long)cur, commas(r - 1).c_str()));
        prev = cur;
    }
    require((uint64_t)prev <= stored, "indptr ends at %s, but %s has %s elements", commas((uint64_t)prev).c_str(),
            stored_name, commas(stored).c_str());
    return (uint64_t)prev;
}

// The first gene number in indices[first, end) that is negative or not below
// G, as its position, or `end` when there is none.
template <class I>
inline uint64_t first_bad_gene(const I* indices, uint64_t first, uint64_t end, uint64_t G) {
    for (uint64_t k = first; k < end; ++k)
        if ((uint64_t)(int64_t)indices[k] >= G) [[unlikely]]
            return k;
    return end;
}

// Every gene number of indices[0, nnz) must be below G; checked on up to
// `num_threads` threads.
template <class I>
inline void require_genes_below(const I* indices, uint64_t nnz, uint64_t G, const char* what,
                                uint32_t num_threads) {
    // Small inputs are not worth a region.
    const uint32_t threads = nnz < (1u << 16) ? 1u : num_threads;
    std::atomic<uint64_t> bad{nnz};
    capped_pieces(
        threads, nnz,
        [&](uint64_t first, uint64_t end) {
            const uint64_t k = first_bad_gene(indices, first, end, G);
            if (k < end) {
                uint64_t cur = bad.load(std::memory_order_relaxed);
                while (k < cur && !bad.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
                }
            }
        },
        {nnz, grain::kItems});
    const uint64_t k = bad.load();
    if (k < nnz)
        throw Error(PyExc_ValueError, format("indices[%s] = %lld is not a gene number below %s, the size of %s",
                                             commas(k).c_str(), (long long)indices[k], commas(G).c_str(), what));
}

}  // namespace tovan::doublets
