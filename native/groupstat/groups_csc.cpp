// Group sums and group non-zero counts over CSC input (genes are columns,
// cells are rows), with a group number per cell in group_map (-1: no group,
// when has_missing says so).  One output column depends on one matrix column,
// so threads own whole output columns: no work buffers, and sums, counts and
// totals are the same for every thread count.
//
// The arguments of every form:
//   data, indices, indptr[genes + 1]  in: the counts (CSC), indices naming cells
//   group_map[cells]      in: each cell's group, a row of the output
//   result, nnz, total [groups, G]  out, caller-allocated, overwritten: one
//                         row per group and one column per gene (G = genes),
//                         or per entry of gene_map in the subset forms
//   gene_map[G]           in: the matrix column of each output column
#include "registrars.hpp"
#include "walk.hpp"

#include <algorithm>
#include <cstring>

namespace tovan::groupstat {

// result[g, c] = the sum over the cells of group g of column c's values, each
// value's low 32 bits (floats truncated toward zero), modulo 2^32.
template <class V, class I>
void groupby_sum_csc(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<const int> group_map,
                     bool has_missing, Arr2<unsigned> result, uint32_t num_threads) {
    const Workload work(data.usize() + result.usize(), grain::kEntries);
    const uint64_t nnz = data.usize();
    require_same_nnz(nnz, indices.usize());
    const uint64_t G = dim32("the number of genes (columns of result)", result.cols());
    require_columns(indptr.usize(), G, "result");
    if (result.size()) std::memset(result.data(), 0, result.usize() * sizeof(unsigned));
    const CscGroups<I> m{indices.data(), indptr.data(), nnz, group_map.data(), group_map.usize(),
                         (uint64_t)result.rows(), "result"};
    const V* const x = data.data();
    unsigned* const res = result.data();
    with_missing(has_missing, [&]<class M>(M) {
        auto columns = [&](uint64_t first, uint64_t end) {
            for (uint64_t c = first; c < end; ++c)
                m.template column<M::value>(c, [&](uint64_t j, uint64_t grp) { res[grp * G + c] += low32(x[j]); });
        };
        by_entries(indptr.view(), sizeof(I) == 8, num_threads, G, columns);
    });
}

// nnz[g, c] = the stored entries of column c in the cells of group g.
template <class I>
void groupby_getnnz_csc(Arr<const I> indices, Arr<const I> indptr, Arr<const int> group_map, bool has_missing,
                        Arr2<unsigned> nnz, uint32_t num_threads) {
    const Workload work(indices.usize() + nnz.usize(), grain::kEntries);
    const uint64_t G = dim32("the number of output columns (columns of nnz)", nnz.cols());
    require_columns(indptr.usize(), G, "nnz");
    if (nnz.size()) std::memset(nnz.data(), 0, nnz.usize() * sizeof(unsigned));
    const CscGroups<I> m{indices.data(), indptr.data(), indices.usize(), group_map.data(), group_map.usize(),
                         (uint64_t)nnz.rows(), "nnz"};
    unsigned* const out = nnz.data();
    with_missing(has_missing, [&]<class M>(M) {
        auto columns = [&](uint64_t first, uint64_t end) {
            for (uint64_t c = first; c < end; ++c)
                m.template column<M::value>(c, [&](uint64_t, uint64_t grp) { ++out[grp * G + c]; });
        };
        by_entries(indptr.view(), sizeof(I) == 8, num_threads, G, columns);
    });
}

// The matrix column that output column c counts.
inline uint64_t subset_column(const uint32_t* gene_map, uint64_t c, uint64_t matrix_cols) {
    const uint32_t gene = gene_map[c];
    if (gene >= matrix_cols) [[unlikely]]
        bad_matrix_column(c, gene, matrix_cols);
    return gene;
}

// groupby_getnnz_csc over the matrix columns gene_map[c].
template <class I>
void groupby_getnnz_csc_for_gene_subset(Arr<const I> indices, Arr<const I> indptr, Arr<const int> group_map,
                                        Arr<const unsigned> gene_map, bool has_missing, Arr2<unsigned> nnz,
                                        uint32_t num_threads) {
    const Workload work(indices.usize() + nnz.usize(), grain::kEntries);
    const uint64_t G = dim32("the number of output columns (columns of nnz)", nnz.cols());
    require(gene_map.usize() == G, "gene_map has %llu elements, but nnz has %llu columns",
            (unsigned long long)gene_map.usize(), (unsigned long long)G);
    if (nnz.size()) std::memset(nnz.data(), 0, nnz.usize() * sizeof(unsigned));
    const uint64_t matrix_cols = indptr.empty() ? 0 : indptr.usize() - 1;
    const CscGroups<I> m{indices.data(), indptr.data(), indices.usize(), group_map.data(), group_map.usize(),
                         (uint64_t)nnz.rows(), "nnz"};
    const uint32_t* const gm = gene_map.data();
    unsigned* const out = nnz.data();
    with_missing(has_missing, [&]<class M>(M) {
        auto columns = [&](uint64_t first, uint64_t end) {
            for (uint64_t c = first; c < end; ++c)
                m.template column<M::value>(subset_column(gm, c, matrix_cols),
                                            [&](uint64_t, uint64_t grp) { ++out[grp * G + c]; });
        };
        by_chunks(num_threads, G, columns);
    });
}

// groupby_getnnz_csc_for_gene_subset, and total[g, c] = the double-precision
// sum of the values counted there.
template <class V, class I>
void groupby_getnnz_and_total_csc_for_gene_subset(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr,
                                                  Arr<const int> group_map, Arr<const unsigned> gene_map,
                                                  bool has_missing, Arr2<unsigned> nnz, Arr2<double> total,
                                                  uint32_t num_threads) {
    const Workload work(indices.usize() + nnz.usize(), grain::kEntries);
    require_same_nnz(data.usize(), indices.usize());
    const uint64_t G = dim32("the number of output columns (columns of nnz)", nnz.cols());
    require(gene_map.usize() == G, "gene_map has %llu elements, but nnz has %llu columns",
            (unsigned long long)gene_map.usize(), (unsigned long long)G);
    require_same_shape("total", total.shape, "nnz", nnz.shape);
    if (nnz.size()) {
        std::memset(nnz.data(), 0, nnz.usize() * sizeof(unsigned));
        std::fill(total.begin(), total.end(), 0.0);
    }
    const uint64_t matrix_cols = indptr.empty() ? 0 : indptr.usize() - 1;
    const CscGroups<I> m{indices.data(), indptr.data(), indices.usize(), group_map.data(), group_map.usize(),
                         (uint64_t)nnz.rows(), "nnz"};
    const V* const x = data.data();
    const uint32_t* const gm = gene_map.data();
    unsigned* const out = nnz.data();
    double* const tot = total.data();
    with_missing(has_missing, [&]<class M>(M) {
        auto columns = [&](uint64_t first, uint64_t end) {
            for (uint64_t c = first; c < end; ++c)
                m.template column<M::value>(subset_column(gm, c, matrix_cols), [&](uint64_t j, uint64_t grp) {
                    ++out[grp * G + c];
                    tot[grp * G + c] += (double)x[j];
                });
        };
        by_chunks(num_threads, G, columns);
    });
}

void define_groupby_getnnz_csc(Module& m) {
    m.generic<IndexT>("groupby_getnnz_csc", "indices indptr group_map has_missing nnz num_threads",
                      TOVAN_KERNEL(groupby_getnnz_csc));
}

void define_groupby_getnnz_csc_for_gene_subset(Module& m) {
    m.generic<IndexT>("groupby_getnnz_csc_for_gene_subset",
                      "indices indptr group_map gene_map has_missing nnz num_threads",
                      TOVAN_KERNEL(groupby_getnnz_csc_for_gene_subset));
}

void define_groupby_getnnz_and_total_csc_for_gene_subset(Module& m) {
    m.generic<ValueT, IndexT>("groupby_getnnz_and_total_csc_for_gene_subset",
                              "data indices indptr group_map gene_map has_missing nnz total num_threads",
                              TOVAN_KERNEL(groupby_getnnz_and_total_csc_for_gene_subset));
}

void define_groupby_sum_csc(Module& m) {
    m.generic<ValueT, IndexT>("groupby_sum_csc", "data indices indptr group_map has_missing result num_threads",
                              TOVAN_KERNEL(groupby_sum_csc));
}

}  // namespace tovan::groupstat
