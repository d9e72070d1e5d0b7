// Per-cell quality metrics (total counts, stored entries, mitochondrial
// fraction) and the mitochondrial cell mask, from CSR or CSC counts.
#pragma once

#include "qc.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace tovan::sievel {

// ---------------------------------------------------------------------------
// CSR: one row per cell; rows are split between threads by stored entries.

// Per cell (row), from the addends of its stored counts (qc.hpp):
//   data, indices, indptr[n + 1]  in: the counts, cells x genes, CSR
//   mt_genes              in: per gene, nonzero for a mitochondrial one
//   num_counts[n]         out, caller-allocated: sum of the counts
//   num_genes_per_cell[n] out, caller-allocated: stored entries
//   mito_fraction[n]      out, caller-allocated: the mitochondrial share of
//                         the counts (NaN for a cell without counts)
template <class V, class I>
void sievel_metrics_csr(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> mt_genes,
                        Arr<unsigned> num_counts, Arr<unsigned> num_genes_per_cell, Arr<float> mito_fraction,
                        uint32_t num_threads) {
    const Counts<V, I> in(data, indices, indptr, "cells", [&](uint32_t n) {
        require_len(num_counts.usize(), n, "num_counts", "cells");
        require_len(num_genes_per_cell.usize(), n, "num_genes_per_cell", "cells");
        require_len(mito_fraction.usize(), n, "mito_fraction", "cells");
    });
    const Marked mt = marked_genes(mt_genes);
    unsigned* counts = num_counts.data();
    unsigned* genes = num_genes_per_cell.data();
    float* frac = mito_fraction.data();
    over_rows(indptr, in.n, num_threads, [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) {
            const Range r = entries_of("row", in.p, i, in.lim);
            if (r.first < r.end) {
                const Sums s = range_sums(in.x, in.idx, mt, r.first, r.end);
                counts[i] = s.row;
                genes[i] = (uint32_t)(r.end - r.first);
                frac[i] = fraction(s.mt, s.row);
            } else {
                counts[i] = 0;
                genes[i] = 0;
                frac[i] = zero_total_nan();
            }
        }
    });
}

// mito_mask[i] (out, caller-allocated, n) = whether cell i has counts and a
// mitochondrial fraction of at most max_mito_fraction; the other arguments as
// for sievel_metrics_csr.
template <class V, class I>
void mito_mask_csr(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> mt_genes,
                   float max_mito_fraction, Arr<char> mito_mask, uint32_t num_threads) {
    const Counts<V, I> in(data, indices, indptr, "cells",
                          [&](uint32_t n) { require_len(mito_mask.usize(), n, "mito_mask", "cells"); });
    const Marked mt = marked_genes(mt_genes);
    char* out = mito_mask.data();
    over_rows(indptr, in.n, num_threads, [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) {
            const Range r = entries_of("row", in.p, i, in.lim);
            if (r.first < r.end) {
                const Sums s = range_sums(in.x, in.idx, mt, r.first, r.end);
                out[i] = passes(s.mt, s.row, max_mito_fraction);
            } else {
                out[i] = 0;
            }
        }
    });
}

// ---------------------------------------------------------------------------
// CSC: one column per gene; every stored entry names its cell.  Several
// genes hit the same cell, so each thread scatters into counters of its own
// (one record per cell) and a second region adds them up per cell.

struct CellSums3 {
    uint32_t row, mt, entries;
};
struct CellSums2 {
    uint32_t row, mt;
};

// The genes of CSC storage, with the checks shared by both CSC kernels.
template <class V, class I>
inline Counts<V, I> gene_columns(const Arr<const V>& data, const Arr<const I>& indices, const Arr<const I>& indptr,
                                 const Arr<char>& mt_genes) {
    return Counts<V, I>(data, indices, indptr, "genes", [&](uint32_t G) {
        require(mt_genes.usize() >= G, "mt_genes has %s elements, but the matrix has %s genes",
                commas(mt_genes.usize()).c_str(), commas(G).c_str());
    });
}

// Add the stored entries of genes [g0, g1) into per-cell records.  Every
// column must lie within the `lim` entries of data and indices, and every
// cell number is tested against the number of cells first: the records are
// work memory, so a bad one is reported before any output is written.
template <class V, class I, class Rec>
inline void scatter_genes(const V* __restrict x, const I* __restrict idx, const I* __restrict p, uint64_t lim,
                          const char* __restrict mt, uint64_t g0, uint64_t g1, Rec* __restrict acc, uint64_t C,
                          const char* cells_name) {
    for (uint64_t g = g0; g < g1; ++g) {
        // Every column is checked, not only the first and the last pointer.
        const Range r = entries_of("column", p, g, lim);
        const uint32_t keep = mt[g] ? ~0u : 0u;
        for (uint64_t j = r.first; j < r.end; ++j) {
            const uint64_t c = (uint64_t)(int64_t)idx[j];
            if (__builtin_expect(c >= C, 0))
                throw Error(PyExc_ValueError,
                            format("indices[%llu] = %lld is not a cell: %s has %s elements (one per cell)",
                                   (unsigned long long)j, (long long)idx[j], cells_name, commas(C).c_str()));
            Rec& r = acc[c];
            const uint32_t u = addend(x[j]);
            r.row += u;
            r.mt += u & keep;
            if constexpr (std::is_same_v<Rec, CellSums3>) r.entries += 1;
        }
    }
}

// Per-cell records of every share of a two-region CSC pass: region 1 fills
// them piece of genes by piece, taken as threads come free, `finish(c, row,
// mt, entries)` then sees each cell's totals in region 2.  The sums are
// integers, so neither the cut nor who takes a piece changes them.
template <class Rec, class V, class I, class Finish>
inline void csc_parallel(const Counts<V, I>& in, const char* mt, uint64_t T, uint64_t C, const char* cells_name,
                         Finish&& finish) {
    std::vector<std::unique_ptr<Rec[]>> acc(T);
    const uint64_t P = std::min<uint64_t>(in.n, T * kPiecesPerThread);
    parallel_pieces(
        T, P,
        [&](uint64_t piece, uint64_t s) {
            const corekit::RowRange r = corekit::thread_offset(in.indptr, (uint32_t)piece, (uint32_t)P);
            scatter_genes(in.x, in.idx, in.p, in.lim, mt, r.first, r.end, acc[s].get(), C, cells_name);
        },
        [&](uint64_t s) { acc[s].reset(new Rec[C]()); });
    const uint64_t Q = std::min<uint64_t>(C, T * kPiecesPerThread);
    parallel_pieces(T, Q, [&](uint64_t piece) {
        const Range r = split(C, Q, piece);
        for (uint64_t c = r.first; c < r.end; ++c) {
            Rec tot{};
            for (uint64_t t = 0; t < T; ++t) {
                const Rec& e = acc[t][c];
                tot.row += e.row;
                tot.mt += e.mt;
                if constexpr (std::is_same_v<Rec, CellSums3>) tot.entries += e.entries;
            }
            if constexpr (std::is_same_v<Rec, CellSums3>)
                finish(c, tot.row, tot.mt, tot.entries);
            else
                finish(c, tot.row, tot.mt, 0u);
        }
    });
}

// sievel_metrics_csr from the counts as genes x cells (CSC): indptr[G + 1]
// over the genes, mt_genes[G], and the cells counted by num_counts[C], whose
// number the other outputs (out, caller-allocated) hold at least.
template <class V, class I>
void sievel_metrics_csc(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> mt_genes,
                        Arr<unsigned> num_counts, Arr<unsigned> num_genes_per_cell, Arr<float> mito_fraction,
                        uint32_t num_threads) {
    const Counts<V, I> in = gene_columns(data, indices, indptr, mt_genes);
    const uint32_t G = in.n;
    const uint64_t C = num_counts.usize();   // one element per cell
    require(num_genes_per_cell.usize() >= C, "num_genes_per_cell has %s elements, but num_counts has %s (one per cell)",
            commas(num_genes_per_cell.usize()).c_str(), commas(C).c_str());
    require(mito_fraction.usize() >= C, "mito_fraction has %s elements, but num_counts has %s (one per cell)",
            commas(mito_fraction.usize()).c_str(), commas(C).c_str());
    if (C == 0) return;
    const char* mt = mt_genes.data();
    unsigned* counts = num_counts.data();
    unsigned* genes = num_genes_per_cell.data();
    float* frac = mito_fraction.data();
    const uint64_t T = capped_team(num_threads, G, {C + in.entries(), grain::kScatter});
    if (T <= 1) {
        std::unique_ptr<CellSums3[]> acc(new CellSums3[C]());
        scatter_genes(in.x, in.idx, in.p, in.lim, mt, 0, G, acc.get(), C, "num_counts");
        // the serial form (T = min(num_threads, genes) <= 1) clears both count
        // outputs over their whole length
        if (capped(num_threads, G) <= 1) {
            std::fill(counts + C, counts + num_counts.usize(), 0u);
            std::fill(genes + C, genes + num_genes_per_cell.usize(), 0u);
        }
        for (uint64_t c = 0; c < C; ++c) {
            counts[c] = acc[c].row;
            genes[c] = acc[c].entries;
            frac[c] = fraction(acc[c].mt, acc[c].row);
        }
        return;
    }
    csc_parallel<CellSums3>(in, mt, T, C, "num_counts", [&](uint64_t c, uint32_t row, uint32_t mts, uint32_t entries) {
        counts[c] = row;
        genes[c] = entries;
        frac[c] = fraction(mts, row);
    });
}

// mito_mask_csr from the counts as genes x cells (CSC); the cells are
// counted by mito_mask[C] (out, caller-allocated).
template <class V, class I>
void mito_mask_csc(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<char> mt_genes,
                   float max_mito_fraction, Arr<char> mito_mask, uint32_t num_threads) {
    const Counts<V, I> in = gene_columns(data, indices, indptr, mt_genes);
    const uint32_t G = in.n;
    const uint64_t C = mito_mask.usize();   // one byte per cell
    if (C == 0) return;
    const char* mt = mt_genes.data();
    char* out = mito_mask.data();
    const uint64_t T = capped_team(num_threads, G, {C + in.entries(), grain::kScatter});
    if (T <= 1) {
        std::unique_ptr<CellSums2[]> acc(new CellSums2[C]());
        scatter_genes(in.x, in.idx, in.p, in.lim, mt, 0, G, acc.get(), C, "mito_mask");
        for (uint64_t c = 0; c < C; ++c) out[c] = passes(acc[c].mt, acc[c].row, max_mito_fraction);
        return;
    }
    csc_parallel<CellSums2>(in, mt, T, C, "mito_mask", [&](uint64_t c, uint32_t row, uint32_t mts, uint32_t) {
        out[c] = passes(mts, row, max_mito_fraction);
    });
}

}  // namespace tovan::sievel
