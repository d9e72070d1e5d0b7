// Group non-zero counts over CSR input (cells are rows, genes are columns),
// with groups given as runs of cell numbers.  Three strategies, chosen from
// num_threads and the number of groups:
//   - serial (num_threads 1);
//   - groups in parallel, each output row owned by one thread (at least as
//     many groups as threads, and num_threads 0);
//   - chunks: the cells of one group at a time spread over the threads into
//     per-thread rows, which are then summed column by column (fewer groups
//     than threads).
// Counts are exact and the same in every strategy; totals in the chunk
// strategy group their additions by chunk.
#include "walk.hpp"

#include <algorithm>
#include <memory>

namespace tovan::groupstat {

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
    constexpr bool with_total = M == Mode::SubsetTotal;
    const uint32_t num_groups = dim32("the number of groups", group_ends.usize());
    const uint64_t G = dim32("the number of output columns (columns of nnz)", nnz.cols());
    require_rows("nnz", nnz.rows(), num_groups);
    const uint64_t largest = check_runs(group_ends.data(), num_groups, group_indices.usize());
    const uint64_t entries = indices.usize();
    const auto m = CsrCells<I>::make(indices, indptr, entries, group_indices);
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

    if (num_threads == 1) {
        for (uint64_t g = 0; g < num_groups; ++g) one_group(g);
        return;
    }
    if (num_groups >= num_threads) {
        if (num_groups == 0) return;
        const uint64_t T = capped(team_or_default(num_threads), num_groups);
        if (T <= 1) {
            Unlocked nogil;
            for (uint64_t g = 0; g < num_groups; ++g) one_group(g);
            return;
        }
        groups_largest_first(T, ends, num_groups, one_group);
        return;
    }

    // Chunk strategy: 2 <= num_threads, num_groups < num_threads.
    if (G == 0) throw_null_view();
    // A group of n cells falls into ceil(n / ceil(n / num_threads)) non-empty
    // chunks, never more than min(num_threads, n): only those get a row.
    const uint64_t rows = std::max<uint64_t>(1, std::min<uint64_t>(num_threads, largest));
    uint64_t elems, bytes;
    if (__builtin_mul_overflow(rows, G, &elems) || __builtin_mul_overflow(elems, (uint64_t)sizeof(double), &bytes))
        throw Error(PyExc_OverflowError, format("per-thread counts for %llu threads and %llu genes exceed 64 bits",
                                                (unsigned long long)rows, (unsigned long long)G));
    std::unique_ptr<unsigned[]> thread_nnz(new unsigned[elems]);
    std::unique_ptr<double[]> thread_total(with_total ? new double[elems] : nullptr);
    unsigned* const tn = thread_nnz.get();
    double* const tt = thread_total.get();

    for (uint64_t g = 0; g < num_groups; ++g) {
        const Run r = run_of(ends, g);
        const uint64_t n = r.size();
        if (n == 0) {
            one_group(g);   // a row of zeros
            continue;
        }
        const uint64_t chunk = (n + num_threads - 1) / num_threads;
        const uint64_t K = (n + chunk - 1) / chunk;
        parallel(K, [&](uint64_t s) {
            unsigned* const cnt = tn + s * G;
            double* const tot = with_total ? tt + s * G : nullptr;
            std::fill(cnt, cnt + G, 0u);
            if constexpr (with_total) std::fill(tot, tot + G, 0.0);
            const uint64_t k0 = r.start + s * chunk;
            const uint64_t k1 = std::min<uint64_t>(k0 + chunk, r.end);
            if (k0 < k1) cells_into(k0, k1, cnt, tot);
        });
        // Sum the chunk rows column by column, in chunk order.
        unsigned* const cnt = out + g * G;
        double* const tot = with_total ? total + g * G : nullptr;
        capped_static((uint32_t)K, G, [&](uint64_t c0, uint64_t c1) {
            std::copy(tn + c0, tn + c1, cnt + c0);
            for (uint64_t s = 1; s < K; ++s) {
                const unsigned* const src = tn + s * G;
                for (uint64_t c = c0; c < c1; ++c) cnt[c] += src[c];
            }
            if constexpr (with_total) {
                std::copy(tt + c0, tt + c1, tot + c0);
                for (uint64_t s = 1; s < K; ++s) {
                    const double* const src = tt + s * G;
                    for (uint64_t c = c0; c < c1; ++c) tot[c] += src[c];
                }
            }
        });
    }
}

template <class I>
void groupby_getnnz_csr(Arr<const I> indices, Arr<const I> indptr, Arr<const unsigned> group_indices,
                        Arr<const unsigned> group_ends, Arr2<unsigned> nnz, uint32_t num_threads) {
    count_groups<Mode::Full, float, I>(nullptr, indices, indptr, group_indices, group_ends, nullptr, 0, nnz,
                                       nullptr, num_threads);
}

template <class I>
void groupby_getnnz_csr_for_gene_subset(Arr<const I> indices, Arr<const I> indptr, Arr<const unsigned> group_indices,
                                        Arr<const unsigned> group_ends, Arr<const int> gene_map, Arr2<unsigned> nnz,
                                        uint32_t num_threads) {
    count_groups<Mode::Subset, float, I>(nullptr, indices, indptr, group_indices, group_ends, gene_map.data(),
                                         gene_map.usize(), nnz, nullptr, num_threads);
}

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

}  // namespace tovan::groupstat
