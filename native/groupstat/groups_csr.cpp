// Group sums and group non-zero counts over CSR input (cells are rows, genes
// are columns), with groups given as runs of cell numbers in group_indices cut
// by group_ends.
//
// Sums: every value adds its low 32 bits (floating-point values truncated
// toward zero first) and sums wrap modulo 2^32, so they are exact; the groups
// are split between threads.
//
// Counts: three strategies, chosen from num_threads and the number of groups:
//   - serial (num_threads 1);
//   - groups in parallel, each output row owned by one thread (at least as
//     many groups as threads, and num_threads 0);
//   - chunks: the cells of one group at a time spread over the threads into
//     per-thread rows, which are then summed column by column (fewer groups
//     than threads).
// Counts are exact and the same in every strategy; totals in the chunk
// strategy group their additions by chunk.
//
// The arguments of every form:
//   data, indices, indptr[cells + 1]  in: the counts (CSR), indices naming genes
//   group_indices         in: the cells of group g at positions
//                         group_ends[g - 1] .. group_ends[g] - 1 (from 0 for
//                         the first group)
//   group_ends[groups]    in
//   result, nnz, total [groups, G]  out, caller-allocated, overwritten: one
//                         row per group, one column per gene (G = genes) or
//                         per output column of the subset forms
//   gene_map[genes]       in: the output column of each matrix column, or -1
//                         to leave it out
#include "registrars.hpp"
#include "walk.hpp"

#include <algorithm>

namespace tovan::groupstat {

// result[g, c] = the sum over the cells of group g of column c's values, each
// value's low 32 bits, modulo 2^32.
template <class V, class I>
void groupby_sum_csr(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<const unsigned> group_indices,
                     Arr<const unsigned> group_ends, Arr2<unsigned> result, uint32_t num_threads) {
    const Workload work(data.usize() + result.usize(), grain::kEntries);
    const uint64_t nnz = data.usize();
    require_same_nnz(nnz, indices.usize());
    const uint32_t num_groups = dim32("the number of groups", group_ends.usize());
    const uint64_t G = dim32("the number of genes (columns of result)", result.cols());
    require_rows("result", result.rows(), num_groups);
    check_runs(group_ends.data(), num_groups, group_indices.usize());
    const auto m = CsrCells<I>::make(indptr, nnz, group_indices);
    const V* const x = data.data();
    const I* const idx = indices.data();
    const uint32_t* const ends = group_ends.data();
    unsigned* const res = result.data();

    auto one_group = [&](uint64_t g) {
        unsigned* const out = res + g * G;
        std::fill(out, out + G, 0u);
        const Run r = run_of(ends, g);
        if (!r.size()) return;
        m.each(r.start, r.end, [&](uint64_t j) {
            const uint64_t col = wide(idx[j]);
            if (col >= G) [[unlikely]]
                bad_index(j, idx[j], "a column of result", G);
            out[col] += low32(x[j]);
        });
    };
    for_groups(capped(num_threads, num_groups), false, ends, num_groups, one_group);
}


// What a stored entry adds, and where.
enum class Mode { Full, Subset, SubsetTotal };

template <Mode M, class V, class I>
struct Counter {
    const V* x;            // SubsetTotal only
    const I* idx;
    const int* gene_map;   // Subset modes
    uint64_t gene_map_len;
    uint64_t G;            // output columns
    const char* out;

    // Entry j of the matrix into the count row `cnt` (and total row `tot`).
    inline void add(uint64_t j, unsigned* cnt, double* tot) const {
        const uint64_t gene = wide(idx[j]);
        if constexpr (M == Mode::Full) {
            if (gene >= G) [[unlikely]]
                bad_index(j, idx[j], "a column of nnz", G);
            ++cnt[gene];
        } else {
            if (gene >= gene_map_len) [[unlikely]]
                bad_index(j, idx[j], "a gene of gene_map", gene_map_len);
            const int c = gene_map[gene];
            if (c == -1) return;
            if ((uint64_t)(uint32_t)c >= G) [[unlikely]]
                bad_output_column(gene, c, G, out);
            ++cnt[(uint32_t)c];
            if constexpr (M == Mode::SubsetTotal) tot[(uint32_t)c] += (double)x[j];
        }
    }
};

template <Mode M, class V, class I>
void count_groups(const V* x, const Arr<const I>& indices, const Arr<const I>& indptr,
                  const Arr<const unsigned>& group_indices, const Arr<const unsigned>& group_ends,
                  const int* gene_map, uint64_t gene_map_len, const Arr2<unsigned>& nnz, double* total,
                  uint32_t num_threads) {
    const Workload work(indices.usize() + nnz.usize(), grain::kEntries);
    constexpr bool with_total = M == Mode::SubsetTotal;
    const uint32_t num_groups = dim32("the number of groups", group_ends.usize());
    const uint64_t G = dim32("the number of output columns (columns of nnz)", nnz.cols());
    require_rows("nnz", nnz.rows(), num_groups);
    const uint64_t largest = check_runs(group_ends.data(), num_groups, group_indices.usize());
    const uint64_t entries = indices.usize();
    const auto m = CsrCells<I>::make(indptr, entries, group_indices);
    const Counter<M, V, I> counter{x, indices.data(), gene_map, gene_map_len, G, "nnz"};
    const uint32_t* const ends = group_ends.data();
    unsigned* const out = nnz.data();

    auto cells_into = [&](uint64_t k0, uint64_t k1, unsigned* cnt, double* tot) {
        m.each(k0, k1, [&](uint64_t j) { counter.add(j, cnt, tot); });
    };
    auto one_group = [&](uint64_t g) {
        unsigned* const cnt = out + g * G;
        double* const tot = with_total ? total + g * G : nullptr;
        std::fill(cnt, cnt + G, 0u);
        if constexpr (with_total) std::fill(tot, tot + G, 0.0);
        const Run r = run_of(ends, g);
        if (r.size()) cells_into(r.start, r.end, cnt, tot);
    };

    if (num_threads == 1)
        for_groups(1, false, ends, num_groups, one_group);
    else if (num_groups >= num_threads)
        for_groups(capped(team_or_default(num_threads), num_groups), true, ends, num_groups, one_group);
    else
        count_by_chunks(num_threads, ends, num_groups, largest, G, out, total, cells_into);
}

// nnz[g, c] = the stored entries of column c in the cells of group g.
template <class I>
void groupby_getnnz_csr(Arr<const I> indices, Arr<const I> indptr, Arr<const unsigned> group_indices,
                        Arr<const unsigned> group_ends, Arr2<unsigned> nnz, uint32_t num_threads) {
    count_groups<Mode::Full, float, I>(nullptr, indices, indptr, group_indices, group_ends, nullptr, 0, nnz,
                                       nullptr, num_threads);
}

// groupby_getnnz_csr with the matrix columns mapped by gene_map.
template <class I>
void groupby_getnnz_csr_for_gene_subset(Arr<const I> indices, Arr<const I> indptr, Arr<const unsigned> group_indices,
                                        Arr<const unsigned> group_ends, Arr<const int> gene_map, Arr2<unsigned> nnz,
                                        uint32_t num_threads) {
    count_groups<Mode::Subset, float, I>(nullptr, indices, indptr, group_indices, group_ends, gene_map.data(),
                                         gene_map.usize(), nnz, nullptr, num_threads);
}

// groupby_getnnz_csr_for_gene_subset, and total[g, c] = the double-precision
// sum of the values counted there.
template <class V, class I>
void groupby_getnnz_and_total_csr_for_gene_subset(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr,
                                                  Arr<const unsigned> group_indices, Arr<const unsigned> group_ends,
                                                  Arr<const int> gene_map, Arr2<unsigned> nnz, Arr2<double> total,
                                                  uint32_t num_threads) {
    require_same_nnz(data.usize(), indices.usize());
    require_same_shape("total", total.shape, "nnz", nnz.shape);
    count_groups<Mode::SubsetTotal, V, I>(data.data(), indices, indptr, group_indices, group_ends, gene_map.data(),
                                          gene_map.usize(), nnz, total.data(), num_threads);
}

void define_groupby_getnnz_csr(Module& m) {
    m.generic<IndexT>("groupby_getnnz_csr", "indices indptr group_indices group_ends nnz num_threads",
                      TOVAN_KERNEL(groupby_getnnz_csr));
}

void define_groupby_getnnz_csr_for_gene_subset(Module& m) {
    m.generic<IndexT>("groupby_getnnz_csr_for_gene_subset",
                      "indices indptr group_indices group_ends gene_map nnz num_threads",
                      TOVAN_KERNEL(groupby_getnnz_csr_for_gene_subset));
}

void define_groupby_getnnz_and_total_csr_for_gene_subset(Module& m) {
    m.generic<ValueT, IndexT>("groupby_getnnz_and_total_csr_for_gene_subset",
                              "data indices indptr group_indices group_ends gene_map nnz total num_threads",
                              TOVAN_KERNEL(groupby_getnnz_and_total_csr_for_gene_subset));
}

void define_groupby_sum_csr(Module& m) {
    m.generic<ValueT, IndexT>("groupby_sum_csr",
                              "data indices indptr group_indices group_ends result num_threads",
                              TOVAN_KERNEL(groupby_sum_csr));
}

}  // namespace tovan::groupstat
