// Group sums of a count matrix: CSR with groups given as runs of cell numbers,
// CSC with a group number per cell.  Every value adds its low 32 bits
// (floating-point values truncated toward zero first); sums wrap modulo 2^32,
// so they are exact and the same for every thread count.
#include "walk.hpp"

#include <algorithm>
#include <cstring>

namespace tovan::groupstat {

template <class V, class I>
void groupby_sum_csr(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<const unsigned> group_indices,
                     Arr<const unsigned> group_ends, Arr2<unsigned> result, uint32_t num_threads) {
    const uint64_t nnz = data.usize();
    require_same_nnz(nnz, indices.usize());
    const uint32_t num_groups = dim32("the number of groups", group_ends.usize());
    const uint64_t G = dim32("the number of genes (columns of result)", result.cols());
    require_rows("result", result.rows(), num_groups);
    // The walk reads group_indices at each position of a run without testing that position, so the
    // runs have to be checked against its length before any group starts.
    check_runs(group_ends.data(), num_groups, group_indices.usize());
    const auto m = CsrCells<I>::make(indptr, nnz, group_indices);
    const V* const x = data.data();
    const I* const idx = indices.data();
    const uint32_t* const ends = group_ends.data();
    unsigned* const res = result.data();

    auto one_group = [&](uint64_t g) {
        unsigned* const out = res + g * G;
        // Cleared ahead of the empty-run return, so a group without cells still gets a row of
        // zeros.
        std::fill(out, out + G, 0u);
        const Run r = run_of(ends, g);
        if (!r.size()) return;
        m.each(r.start, r.end, [&](uint64_t j) {
            const uint64_t col = wide(idx[j]);
            // Without this test a column equal to G would land in the next group's row: with G =
            // 3, column 3 of group 0 is element 0 of group 1.
            if (col >= G) [[unlikely]]
                bad_index(j, idx[j], "a column of result", G);
            // An integer -1 adds 4294967295, so a sum of 5 becomes 4, just as signed subtraction
            // would give in the low 32 bits.
            out[col] += low32(x[j]);
        });
    };
    // `release` is false, so the serial path keeps the interpreter lock.
    for_groups(capped(num_threads, num_groups), false, ends, num_groups, one_group);
}

template <class V, class I>
void groupby_sum_csc(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<const int> group_map,
                     bool has_missing, Arr2<unsigned> result, uint32_t num_threads) {
    const uint64_t nnz = data.usize();
    require_same_nnz(nnz, indices.usize());
    const uint64_t G = dim32("the number of genes (columns of result)", result.cols());
    require_columns(indptr.usize(), G, "result");
    // The walk only adds, so the whole result is cleared first; columns without entries and groups
    // without cells stay zero.
    if (result.size()) std::memset(result.data(), 0, result.usize() * sizeof(unsigned));
    const CscGroups<I> m{indices.data(), indptr.data(), nnz, group_map.data(), group_map.usize(),
                         (uint64_t)result.rows(), "result"};
    const V* const x = data.data();
    unsigned* const res = result.data();
    // Fixes the missing-cell choice at compile time, so the inner loop tests for -1 only when
    // has_missing is set.
    with_missing(has_missing, [&]<class M>(M) {
        // Column c writes only elements grp * G + c, so threads holding different columns never
        // share an element. With G = 3, group 2 and column 1 go to res[7].
        auto columns = [&](uint64_t first, uint64_t end) {
            for (uint64_t c = first; c < end; ++c)
                m.template column<M::value>(c, [&](uint64_t j, uint64_t grp) { res[grp * G + c] += low32(x[j]); });
        };
        // The index width picks the partition that reads indptr with its real element type.
        by_entries(indptr.view(), sizeof(I) == 8, num_threads, G, columns);
    });
}

// The names in the string follow the kernel's parameter order; change both together.
void define_groupby_sum_csr(Module& m) {
    m.generic<ValueT, IndexT>("groupby_sum_csr",
                              "data indices indptr group_indices group_ends result num_threads",
                              TOVAN_KERNEL(groupby_sum_csr));
}

void define_groupby_sum_csc(Module& m) {
    m.generic<ValueT, IndexT>("groupby_sum_csc", "data indices indptr group_map has_missing result num_threads",
                              TOVAN_KERNEL(groupby_sum_csc));
}

}  // namespace tovan::groupstat
