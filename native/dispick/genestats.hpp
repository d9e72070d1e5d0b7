// Per-gene totals of a count matrix: exact unsigned 64-bit sums and sums of
// squares, entry counts, and the per-gene floating-point steps that turn them
// into means, sample variances and clipped sums.
//
// Every stored value becomes an unsigned 64-bit integer before it is added, so
// the totals do not depend on how the entries are split between threads; only
// the last per-gene step uses floating point.
#pragma once

#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace tovan::dispick {

// Totals of one gene.  `c` is the number of entries (mean and variance) or the
// number of entries above the ceiling (clipped sums).
struct Totals {
    uint64_t s, q, c;
};

// ---------------------------------------------------------------------------
// Conversions.

// A floating-point value outside (-2^63, 2^63): NaN counts as 0, values from
// 2^63 up convert exactly (saturating at 2^64 - 1), values at or below -2^63
// give the pattern of the most negative 64-bit integer.
template <class F>
[[gnu::noinline, gnu::cold]] uint64_t count_of_wide(F x) {
    if (std::isnan(x)) return 0;
    if (x >= (F)0x1p64) return UINT64_MAX;
    if (x >= (F)0x1p63) return (uint64_t)x;
    return (uint64_t)INT64_MIN;
}

// The unsigned 64-bit integer a stored value counts as: floating-point values
// truncated toward zero (negative ones wrap like signed integers), int32
// sign-extended, uint32 zero-extended, 64-bit integers unchanged.
template <class V>
inline uint64_t count_of(V x) {
    if constexpr (std::is_floating_point_v<V>) {
        if (x > (V)-0x1p63 && x < (V)0x1p63) [[likely]]
            return (uint64_t)(int64_t)x;
        return count_of_wide(x);
    } else if constexpr (std::is_signed_v<V>) {
        return (uint64_t)(int64_t)x;
    } else {
        return (uint64_t)x;
    }
}

// An index or pointer element at full width, compared as unsigned 64-bit.
template <class I>
inline uint64_t wide(I v) {
    return (uint64_t)(int64_t)v;
}

// ---------------------------------------------------------------------------
// Argument checks (all O(1) or one pass over a cell list, before any write).

inline void require_output(const char* name, uint64_t len, uint64_t G) {
    require(len >= G, "%s has %llu elements, but there are %llu genes", name, (unsigned long long)len,
            (unsigned long long)G);
}

inline void require_same_nnz(uint64_t nd, uint64_t ni) {
    require(nd == ni, "data has %llu elements but indices has %llu; a matrix has one of each per stored entry",
            (unsigned long long)nd, (unsigned long long)ni);
}

// Every listed cell must be a row of the matrix.
inline void require_cells_in_matrix(const long long* cells, uint64_t n, uint64_t rows) {
    for (uint64_t k = 0; k < n; ++k) {
        if ((uint64_t)cells[k] >= rows)
            throw Error(PyExc_ValueError, format("cell_indices[%llu] = %lld is outside the matrix's %s rows",
                                                 (unsigned long long)k, cells[k], commas(rows).c_str()));
    }
}

template <class I>
[[noreturn, gnu::noinline, gnu::cold]] void bad_gene(uint64_t j, I idx, uint64_t G) {
    throw Error(PyExc_ValueError, format("indices[%llu] = %lld is not a gene number below %llu",
                                         (unsigned long long)j, (long long)idx, (unsigned long long)G));
}

template <class I>
[[noreturn, gnu::noinline, gnu::cold]] void bad_cell(uint64_t j, I idx, uint64_t len) {
    throw Error(PyExc_ValueError, format("indices[%llu] = %lld is outside cell_mask, which has %llu elements",
                                         (unsigned long long)j, (long long)idx, (unsigned long long)len));
}

// Work buffers: one zero-filled array of totals per gene.
inline std::unique_ptr<Totals[]> zeroed_totals(uint64_t G) {
    return std::unique_ptr<Totals[]>(new Totals[G]());
}

// T arrays of G totals each, allocated (and first touched) by their share.
inline std::vector<std::unique_ptr<Totals[]>> share_buffers(uint64_t T, uint64_t G) {
    uint64_t bytes;
    if (__builtin_mul_overflow(T, G, &bytes) || __builtin_mul_overflow(bytes, (uint64_t)sizeof(Totals), &bytes))
        throw Error(PyExc_OverflowError, format("per-thread totals for %llu threads and %llu genes exceed 64 bits",
                                                (unsigned long long)T, (unsigned long long)G));
    return std::vector<std::unique_ptr<Totals[]>>(T);
}

// ---------------------------------------------------------------------------
// Per-gene final steps.

struct MeanVar {
    float inv_num_cells;
    float inv_num_pairs_of_cells;
    double n;

    explicit MeanVar(uint64_t num_cells)
        : inv_num_cells((float)(1.0 / (double)num_cells)),
          inv_num_pairs_of_cells((float)(1.0 / (double)(uint64_t)(num_cells * (num_cells - 1)))),
          n((double)num_cells) {}

    void write(const Totals& t, float* mean, float* var, unsigned* nonzero, uint64_t g) const {
        mean[g] = (float)t.s * inv_num_cells;
        const double s = (double)t.s;
        const double sq = s * s;
        const double d = std::fma((double)t.q, n, -sq);
        var[g] = (float)((double)inv_num_pairs_of_cells * d);
        nonzero[g] = (unsigned)t.c;
    }
};

inline void write_clipped(const Totals& t, float c, float* sum, float* sum_sq, uint64_t g) {
    const float nf = (float)t.c;
    const float sf = (float)t.s;
    const float qf = (float)t.q;
    sum[g] = std::fmaf(nf, c, sf);
    const float cc = c * c;
    sum_sq[g] = std::fmaf(cc, nf, qf);
}

// ---------------------------------------------------------------------------
// Accumulation of stored entries.

// Mean and variance: every entry adds v, v*v and 1.  `keep` is all ones for
// an entry that counts and 0 for one that does not (a masked-out cell), so
// that masked columns need no data-dependent branch.
struct Plain {
    static constexpr bool ceilings = false;
    template <class V>
    static inline void add(Totals& t, V x, float, uint64_t keep = ~(uint64_t)0) {
        const uint64_t v = count_of(x) & keep;
        t.s += v;
        t.q += v * v;
        t.c += keep & 1;
    }
};

// Clipped sums: an entry whose value, rounded to single precision, lies above
// the gene's ceiling is only counted; every other entry adds v and v*v.
struct Clipped {
    static constexpr bool ceilings = true;
    template <class V>
    static inline void add(Totals& t, V x, float ceiling, uint64_t keep = ~(uint64_t)0) {
        const uint64_t v = count_of(x);
        const uint64_t over = (float)v > ceiling ? ~(uint64_t)0 : 0;
        const uint64_t in = keep & ~over;
        t.s += v & in;
        t.q += (v * v) & in;
        t.c += keep & over & 1;
    }
};

// A CSR matrix (rows are cells, column indices are genes).
template <class V, class I>
struct CsrView {
    const V* x;
    const I* idx;
    const I* ptr;
    uint64_t nnz;
    uint64_t G;
    const float* clip;   // ceilings (clipped sums only)

    // Entries a .. b-1, in order of position.
    template <class Rule>
    void entries(uint64_t a, uint64_t b, Totals* t) const {
        // Locals, so that the stores into the totals do not force reloads.
        const V* const xs = x;
        const I* const is = idx;
        const float* const cs = clip;
        const uint64_t genes = G;
        for (uint64_t j = a; j < b; ++j) {
            const uint64_t g = wide(is[j]);
            if (g >= genes) [[unlikely]]
                bad_gene(j, is[j], genes);
            Rule::add(t[g], xs[j], Rule::ceilings ? cs[g] : 0.0f);
        }
    }

    // The entries of row r; a row whose start is not below its end adds nothing.
    template <class Rule>
    void row(uint64_t r, Totals* t) const {
        const Range e = entries_of("row", ptr, r, nnz);
        if (e.first < e.end) entries<Rule>(e.first, e.end, t);
    }
};

// A CSC matrix (columns are genes, row indices are cells), optionally with a
// cell mask.
template <class V, class I>
struct CscView {
    const V* x;
    const I* idx;
    const I* ptr;
    uint64_t limit;        // entries that may be read (data, and indices with a mask)
    const char* mask;      // null: every cell
    uint64_t mask_len;

    // Totals of gene g over its selected entries.
    template <class Rule>
    Totals column(uint64_t g, float ceiling) const {
        Totals t{0, 0, 0};
        const Range e = entries_of("column", ptr, g, limit);
        const uint64_t a = e.first, b = e.end;
        if (!(a < b)) return t;
        if (mask) {
            for (uint64_t j = a; j < b; ++j) {
                const uint64_t r = wide(idx[j]);
                if (r >= mask_len) [[unlikely]]
                    bad_cell(j, idx[j], mask_len);
                Rule::add(t, x[j], ceiling, mask[r] ? ~(uint64_t)0 : 0);
            }
        } else if constexpr (std::is_same_v<Rule, Plain>) {
            // Every entry: counted by position, summed in registers.
            uint64_t s = 0, q = 0;
            for (uint64_t j = a; j < b; ++j) {
                const uint64_t v = count_of(x[j]);
                s += v;
                q += v * v;
            }
            t = {s, q, b - a};
        } else {
            for (uint64_t j = a; j < b; ++j) Rule::add(t, x[j], ceiling);
        }
        return t;
    }
};

// ---------------------------------------------------------------------------
// Drivers.

// Entries a CSR pass reads: all nnz, or for n listed cells n rows of the
// matrix's mean length (for sizing the team only).
template <class I>
inline uint64_t listed_entries(bool listed, uint64_t n, uint64_t nnz, const Arr<const I>& indptr) {
    if (!listed) return nnz;
    const uint64_t rows = indptr.usize() > 1 ? indptr.usize() - 1 : 1;
    return n + n * (nnz / rows);
}

// Pieces of CSC genes per requested thread.
inline constexpr uint64_t kPiecesPerThread = 16;

// Totals of a CSR matrix, then `finish(totals, g)` for every gene.
// `each_piece(p, P, totals)` adds piece p of P into `totals`: serially (one
// piece, the lock held) into one table; otherwise the work is cut into several
// pieces per thread, taken as threads come free, each share adding its pieces
// into a table of its own, and the tables are summed gene by gene afterwards.
// The sums are exact, so neither the cut nor who takes a piece changes the
// result.
template <class V, class I, class Each, class Finish>
void csr_totals(const CsrView<V, I>& m, uint64_t T, uint64_t N, Each&& each_piece, Finish&& finish) {
    const uint64_t G = m.G;
    if (T <= 1) {
        auto tot = zeroed_totals(G);
        each_piece(0, 1, tot.get());
        for (uint64_t g = 0; g < G; ++g) finish(tot[g], g);
        return;
    }
    // One table per share, and no more shares than threads a region starts.
    const uint64_t S = team_bound(T);
    auto parts = share_buffers(S, G);
    const uint64_t P = std::min(S * kPiecesPerThread, N);
    parallel_pieces(
        S, P, [&](uint64_t p, uint64_t s) { each_piece(p, P, parts[s].get()); },
        [&](uint64_t s) { parts[s] = zeroed_totals(G); });
    if (G == 0) return;
    const uint64_t Q = pieces_for(S, G);
    parallel_pieces(S, Q, [&](uint64_t q) {
        const Range r = split(G, Q, q);
        for (uint64_t g = r.first; g < r.end; ++g) {
            Totals t{0, 0, 0};
            for (uint64_t k = 0; k < S; ++k) {
                const Totals& p = parts[k][g];
                t.s += p.s;
                t.q += p.q;
                t.c += p.c;
            }
            finish(t, g);
        }
    });
}

// Totals of every gene of a CSC matrix; `finish(totals, g)` then runs for
// every gene on the calling thread.  The genes are cut into pieces of about
// equal stored entries, several per thread, taken as threads come free; each
// gene's totals come from one pass over its column, whoever takes it.
template <class Rule, class V, class I, class Finish>
void csc_totals(const CscView<V, I>& m, const Arr<const I>& indptr, uint64_t G, uint32_t num_threads,
                const float* clip, Finish&& finish) {
    auto tot = zeroed_totals(G);
    Totals* t = tot.get();
    auto genes = [&](uint64_t a, uint64_t b) {
        for (uint64_t g = a; g < b; ++g) t[g] = m.template column<Rule>(g, clip ? clip[g] : 0.0f);
    };
    // Exact totals: the result does not depend on the team.
    const uint64_t T = capped_team(num_threads, G, {G + (G ? span_entries(indptr[0], indptr[G], ~0ull) : 0), grain::kEntries});
    if (T <= 1) {
        genes(0, G);
    } else {
        const uint64_t P = std::min<uint64_t>(T * kPiecesPerThread, G);
        parallel_pieces(T, P, [&](uint64_t p) {
            const corekit::RowRange r = corekit::thread_offset(indptr, (uint32_t)p, (uint32_t)P);
            genes(r.first, r.end);
        });
    }
    for (uint64_t g = 0; g < G; ++g) finish(t[g], g);
}

// ---------------------------------------------------------------------------
// The four kernels.  Their outputs hold one value per gene (G of them) and are
// caller-allocated: mean[G], var[G] and nonzero_count[G], or batch_counts_sum[G]
// and squared_batch_counts_sum[G].

// Per gene g over num_cells cells: mean[g], the sample variance var[g] and
// nonzero_count[g], the entries counted.
//   data, indices, indptr  in: the counts, cells x genes (CSR), every column
//                         below num_dataset_genes (G)
//   cell_indices[num_cells]  in, or empty: the rows counted; empty counts
//                         every stored entry
template <class V, class I>
void gene_mean_and_variance_csr(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr,
                                OptArr<const long long> cell_indices, unsigned long long num_cells,
                                uint32_t num_dataset_genes, Arr<float> mean, Arr<float> var,
                                Arr<unsigned> nonzero_count, uint32_t num_threads) {
    const uint64_t G = num_dataset_genes;
    const uint64_t nnz = data.usize();
    require_same_nnz(nnz, indices.usize());
    require_output("mean", mean.usize(), G);
    require_output("var", var.usize(), G);
    require_output("nonzero_count", nonzero_count.usize(), G);
    const bool listed = !cell_indices.empty();
    if (listed) {
        require(cell_indices.usize() >= num_cells, "cell_indices has %llu elements, fewer than num_cells (%llu)",
                (unsigned long long)cell_indices.usize(), (unsigned long long)num_cells);
        const uint64_t rows = indptr.empty() ? 0 : indptr.usize() - 1;
        require_cells_in_matrix(cell_indices.data(), num_cells, rows);
    }
    const CsrView<V, I> m{data.data(), indices.data(), indptr.data(), nnz, G, nullptr};
    const long long* cells = cell_indices.data();
    const uint64_t N = listed ? (uint64_t)num_cells : nnz;
    const uint64_t T = capped_team(num_threads, N, {G + listed_entries(listed, N, nnz, indptr), grain::kEntries});
    const MeanVar f(num_cells);
    float* mo = mean.data();
    float* vo = var.data();
    unsigned* co = nonzero_count.data();
    csr_totals(
        m, T, N,
        [&](uint64_t s, uint64_t P, Totals* t) {
            const Range r = split(N, P, s);
            if (listed) {
                for (uint64_t k = r.first; k < r.end; ++k) m.template row<Plain>((uint64_t)cells[k], t);
            } else {
                m.template entries<Plain>(r.first, r.end, t);
            }
        },
        [&](const Totals& t, uint64_t g) { f.write(t, mo, vo, co, g); });
}

// gene_mean_and_variance_csr for counts stored genes x cells (CSC):
//   indptr[G + 1]         in: one column per gene; indices name the cells
//   cell_mask             in, or empty: the cells counted (nonzero); empty
//                         counts every stored entry
template <class V, class I>
void gene_mean_and_variance_csc(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr,
                                OptArr<char> cell_mask, unsigned long long num_cells, uint32_t num_dataset_genes,
                                Arr<float> mean, Arr<float> var, Arr<unsigned> nonzero_count,
                                uint32_t num_threads) {
    const uint64_t G = num_dataset_genes;
    require(indptr.usize() == G + 1 || (G == 0 && indptr.empty()),
            "indptr has %llu entries, but %llu genes need %llu column pointers", (unsigned long long)indptr.usize(),
            (unsigned long long)G, (unsigned long long)(G + 1));
    require_output("mean", mean.usize(), G);
    require_output("var", var.usize(), G);
    require_output("nonzero_count", nonzero_count.usize(), G);
    const bool masked = !cell_mask.empty();
    const uint64_t limit = masked ? std::min(data.usize(), indices.usize()) : data.usize();
    const CscView<V, I> m{data.data(), indices.data(), indptr.data(), limit, masked ? cell_mask.data() : nullptr,
                          cell_mask.usize()};
    const MeanVar f(num_cells);
    float* mo = mean.data();
    float* vo = var.data();
    unsigned* co = nonzero_count.data();
    csc_totals<Plain>(m, indptr, G, num_threads, nullptr,
                      [&](const Totals& t, uint64_t g) { f.write(t, mo, vo, co, g); });
}

// Per gene g: the sum of the counts and of their squares, every count above
// clip_val[g] (in, G) taken as clip_val[g].
//   data, indices, indptr  in: the counts, cells x genes (CSR)
//   cell_indices[num_cells]  in, or empty: the rows counted; empty counts
//                         every row, and indptr then has num_cells + 1 entries
template <class V, class I>
void clipped_sum_csr(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, unsigned long long num_cells,
                     uint32_t num_dataset_genes, OptArr<const long long> cell_indices, Arr<const float> clip_val,
                     Arr<float> batch_counts_sum, Arr<float> squared_batch_counts_sum, uint32_t num_threads) {
    const uint64_t G = num_dataset_genes;
    const uint64_t nnz = data.usize();
    require_same_nnz(nnz, indices.usize());
    require_output("clip_val", clip_val.usize(), G);
    require_output("batch_counts_sum", batch_counts_sum.usize(), G);
    require_output("squared_batch_counts_sum", squared_batch_counts_sum.usize(), G);
    const bool listed = !cell_indices.empty();
    const uint64_t rows = indptr.empty() ? 0 : indptr.usize() - 1;
    if (listed) {
        require(cell_indices.usize() == num_cells, "cell_indices has %llu elements, but num_cells is %llu",
                (unsigned long long)cell_indices.usize(), (unsigned long long)num_cells);
        require_cells_in_matrix(cell_indices.data(), num_cells, rows);
    } else {
        require(indptr.usize() == num_cells + 1,
                "indptr has %llu entries, but num_cells = %llu rows need %llu row pointers",
                (unsigned long long)indptr.usize(), (unsigned long long)num_cells,
                (unsigned long long)num_cells + 1);
        if (num_cells > UINT32_MAX)
            throw Error(PyExc_OverflowError, format("the matrix has %s rows; at most %s are supported",
                                                    commas(num_cells).c_str(), commas(UINT32_MAX).c_str()));
    }
    const CsrView<V, I> m{data.data(), indices.data(), indptr.data(), nnz, G, clip_val.data()};
    const long long* cells = cell_indices.data();
    const uint64_t T = capped_team(
        num_threads, num_cells, {G + listed_entries(!cell_indices.empty(), num_cells, nnz, indptr), grain::kEntries});
    const float* clip = clip_val.data();
    float* so = batch_counts_sum.data();
    float* qo = squared_batch_counts_sum.data();
    csr_totals(
        m, T, num_cells,
        [&](uint64_t s, uint64_t P, Totals* t) {
            if (listed) {
                const Range r = split(num_cells, P, s);
                for (uint64_t k = r.first; k < r.end; ++k) m.template row<Clipped>((uint64_t)cells[k], t);
            } else {
                uint64_t a = 0, b = num_cells;
                if (P > 1) {
                    const corekit::RowRange r = corekit::thread_offset(indptr, (uint32_t)s, (uint32_t)P);
                    a = r.first;
                    b = r.end;
                }
                for (uint64_t i = a; i < b; ++i) m.template row<Clipped>(i, t);
            }
        },
        [&](const Totals& t, uint64_t g) { write_clipped(t, clip[g], so, qo, g); });
}

// clipped_sum_csr for counts stored genes x cells (CSC): indptr[G + 1] (in)
// has one column per gene, and cell_mask (in, or empty) gives the cells
// counted, as for gene_mean_and_variance_csc.
template <class V, class I>
void clipped_sum_csc(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, OptArr<char> cell_mask,
                     Arr<const float> clip_val, Arr<float> batch_counts_sum, Arr<float> squared_batch_counts_sum,
                     uint32_t num_threads) {
    const uint64_t G = indptr.empty() ? 0 : indptr.usize() - 1;
    if (G > UINT32_MAX)
        throw Error(PyExc_OverflowError, format("the matrix has %s genes; at most %s are supported",
                                                commas(G).c_str(), commas(UINT32_MAX).c_str()));
    require_output("clip_val", clip_val.usize(), G);
    require_output("batch_counts_sum", batch_counts_sum.usize(), G);
    require_output("squared_batch_counts_sum", squared_batch_counts_sum.usize(), G);
    const bool masked = !cell_mask.empty();
    const uint64_t limit = masked ? std::min(data.usize(), indices.usize()) : data.usize();
    const CscView<V, I> m{data.data(), indices.data(), indptr.data(), limit, masked ? cell_mask.data() : nullptr,
                          cell_mask.usize()};
    const float* clip = clip_val.data();
    float* so = batch_counts_sum.data();
    float* qo = squared_batch_counts_sum.data();
    csc_totals<Clipped>(m, indptr, G, num_threads, clip,
                        [&](const Totals& t, uint64_t g) { write_clipped(t, clip[g], so, qo, g); });
}

}  // namespace tovan::dispick
