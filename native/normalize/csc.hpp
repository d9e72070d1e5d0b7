// Normalisation of CSC counts: columns are genes, indices name each stored
// entry's cell, and the per-cell sums are scattered.
#pragma once

#include "common.hpp"

#include <vector>

namespace tovan::normalize {

// Counts 0 .. TABLED_COUNTS-1 get a per-cell table of their logs.
inline constexpr uint32_t TABLED_COUNTS = 8;

template <class I>
[[noreturn]] inline void bad_cell(uint64_t g, I cell, uint64_t n) {
    throw Error(PyExc_ValueError, format("indices must lie in [0, num_cells): indices[%llu] = %lld, num_cells = %llu",
                                         (unsigned long long)g, (long long)cell, (unsigned long long)n));
}

// Adds the counts of entries [g0, g1) into sums[indices[g]].
template <class V, class I>
inline void scatter_counts(const V* x, const I* cells, uint64_t n, uint64_t g0, uint64_t g1, uint64_t* sums) {
    for (uint64_t g = g0; g < g1; ++g) {
        const uint64_t c = (uint64_t)(int64_t)cells[g];
        if (c >= n) [[unlikely]]
            bad_cell(g, cells[g], n);
        sums[c] += count_of(x[g]);
    }
}

// How the work of a call is cut.  Serial (T <= 1): one piece of all the
// items, run on the calling thread.  Threaded: a few pieces per thread of any
// count of items, taken as threads come free.  Every step's result is the
// same whatever the cut.
struct EvenPieces {
    uint64_t T;

    bool threaded() const { return T > 1; }
    // Pieces of `count` items.
    uint64_t pieces(uint64_t count) const { return threaded() ? pieces_for(T, count) : 1; }
    // body(q, first, end) for every piece q of `count` items.
    template <class F>
    void each(uint64_t count, F&& body) const {
        if (!threaded()) {
            body((uint64_t)0, (uint64_t)0, count);
            return;
        }
        const uint64_t P = pieces(count);
        parallel_pieces(T, P, [&](uint64_t q) {
            const Range r = split(count, P, q);
            body(q, r.first, r.end);
        });
    }
};

// Integer totals and per-cell scale factors: the result does not depend on
// the team, so it has as many threads as the entries pay for, and no more
// than the entries.
inline EvenPieces even_pieces(uint32_t num_threads, uint64_t n, uint64_t ne) {
    uint64_t T = capped_team(num_threads, n, {n + ne, grain::kScatter});
    if (ne < T) T = ne;
    return EvenPieces{T};
}

// One call's counts, stored genes x cells, and its outputs.  Each step below
// is one region (or one serial sweep) over the entries or over the cells.
template <class V, class I>
struct CscCounts {
    const V* x;
    const I* cells;      // the cell of every stored value
    uint64_t ne, n;      // stored values, cells
    float* out;          // normalized_data
    uint64_t* row_sums;  // the cells' totals
    uint64_t row_sums_len;
    const char* pass;    // null: every cell passes

    // With many entries per cell, the logs of the smallest counts are worth
    // tabulating per cell (the same computation on the same operands).
    bool tabled() const { return ne / TABLED_COUNTS / 4 >= n; }

    // Totals.  Pieces of the entries are taken as threads come free; shares
    // below T-1 scatter theirs into their own arrays (returned, for
    // target() to merge), the last one straight into row_sums; integer sums
    // make the cut and the merge order irrelevant.
    std::vector<std::vector<uint64_t>> scatter_totals(const EvenPieces& cut) const {
        std::memset(row_sums, 0, row_sums_len * sizeof(uint64_t));
        std::vector<std::vector<uint64_t>> shares;
        if (!cut.threaded()) {
            scatter_counts(x, cells, n, 0, ne, row_sums);
            return shares;
        }
        const uint64_t T = cut.T;
        shares.resize(T - 1);
        const uint64_t P = cut.pieces(ne);
        parallel_pieces(
            T, P,
            [&](uint64_t q, uint64_t s) {
                const Range r = split(ne, P, q);
                scatter_counts(x, cells, n, r.first, r.end, s + 1 < T ? shares[s].data() : row_sums);
            },
            [&](uint64_t s) {
                if (s + 1 < T) shares[s].assign(n, 0);
            });
        return shares;
    }

    // The shares' totals merged into row_sums and, for methods 1 and 2, the
    // passing cells' totals summed, in one region.
    Target target(const EvenPieces& cut, const std::vector<std::vector<uint64_t>>& shares, bool mean) const {
        std::vector<uint64_t> totals(cut.pieces(n)), counts(cut.pieces(n));
        cut.each(n, [&](uint64_t s, uint64_t a, uint64_t b) {
            for (const std::vector<uint64_t>& share : shares) {
                const uint64_t* part = share.data();
                for (uint64_t i = a; i < b; ++i) row_sums[i] += part[i];
            }
            if (mean) {
                uint64_t t = 0, c = 0;
                for (uint64_t i = a; i < b; ++i)
                    if (!pass || pass[i]) {
                        t += row_sums[i];
                        ++c;
                    }
                totals[s] = t;
                counts[s] = c;
            }
        });
        if (!mean) return {TARGET_SUM, n};
        uint64_t total = 0, c = 0;
        for (size_t s = 0; s < totals.size(); ++s) {
            total += totals[s];
            c += counts[s];
        }
        const uint64_t passing = pass ? c : n;
        return {mean_of(total, passing), passing};
    }

    // Each cell's scale factor, the same float32 value for all its entries,
    // and, when tabled, the logs of its smallest counts (`table`, n x
    // TABLED_COUNTS), in one region.
    void factors(const EvenPieces& cut, float factor, float* cf, float* table) const {
        cut.each(n, [&](uint64_t, uint64_t a, uint64_t b) {
            for (uint64_t i = a; i < b; ++i) cf[i] = factor / (float)row_sums[i];
            if (table)
                for (uint64_t i = a; i < b; ++i)
                    for (uint32_t k = 0; k < TABLED_COUNTS; ++k) table[i * TABLED_COUNTS + k] = log_value((V)k, cf[i]);
        });
    }

    // log1p of every scaled value, looked up in `table` when there is one.
    void logs(const EvenPieces& cut, const float* cf, const float* table) const {
        if (table) {
            cut.each(ne, [&](uint64_t, uint64_t a, uint64_t b) {
                for (uint64_t g = a; g < b; ++g) {
                    const uint64_t c = (uint64_t)cells[g];
                    const uint32_t k = small_slot(x[g]);
                    out[g] = k < TABLED_COUNTS ? table[c * TABLED_COUNTS + k] : log_value(x[g], cf[c]);
                }
            });
        } else {
            cut.each(ne, [&](uint64_t, uint64_t a, uint64_t b) {
                for (uint64_t g = a; g < b; ++g) out[g] = log_value(x[g], cf[cells[g]]);
            });
        }
    }

    // Second pass of method 2: the cells' log sums in storage order, on one
    // thread so the float32 order is fixed (the lock released when the call
    // is threaded: a long serial step between regions), then every entry
    // scaled so that its cell's logs sum to the mean such sum of the passing
    // cells.  `cf` is reused for the new factors.
    void rescale(const EvenPieces& cut, uint64_t passing, float* cf) const {
        std::vector<float> new_row_sums(n);
        float* nrs = new_row_sums.data();
        {
            const Unlocked nogil(cut.threaded());
            for (uint64_t g = 0; g < ne; ++g) nrs[cells[g]] += out[g];
        }
        const float target = new_factor(nrs, n, pass, passing);
        cut.each(n, [&](uint64_t, uint64_t a, uint64_t b) {
            for (uint64_t i = a; i < b; ++i) cf[i] = target / nrs[i];
        });
        cut.each(ne, [&](uint64_t, uint64_t a, uint64_t b) {
            for (uint64_t g = a; g < b; ++g) out[g] = cf[cells[g]] * out[g];
        });
    }
};

// The checks of a call, before anything is written.
template <class V, class I>
inline void check_csc(const Arr<const V>& data, const Arr<const I>& indices, const OptArr<char>& SIEVEL_column,
                      const Arr<float>& normalized_data, const Arr<uint64_t>& row_sums, uint64_t n,
                      uint32_t method_number) {
    const uint64_t ne = data.usize();
    require(indices.usize() >= ne, "indices has %s elements, but data has %s", commas(indices.usize()).c_str(),
            commas(ne).c_str());
    check_cells(row_sums.usize(), method_number != 0, !SIEVEL_column.none(), SIEVEL_column.usize(), n);
    check_output(normalized_data.usize(), ne);
}

// normalize_csr for counts stored genes x cells: indices[len(data)] (in)
// names the cell of every stored value; indptr is not read.
template <class V, class I>
void normalize_csc(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, OptArr<char> SIEVEL_column,
                   Arr<float> normalized_data, Arr<uint64_t> row_sums, uint64_t num_cells, uint32_t method_number,
                   uint32_t num_threads) {
    (void)indptr;   // entries are processed in storage order; columns need no bounds
    const uint64_t n = num_cells;
    check_csc(data, indices, SIEVEL_column, normalized_data, row_sums, n, method_number);
    if (n == 0) return;

    const bool has_mask = !SIEVEL_column.none();
    const uint64_t ne = data.usize();
    const CscCounts<V, I> counts{data.data(), indices.data(), ne, n, normalized_data.data(), row_sums.data(),
                                 row_sums.usize(), method_number != 0 && has_mask ? SIEVEL_column.data() : nullptr};
    const EvenPieces cut = even_pieces(num_threads, n, ne);
    const Target t = counts.target(cut, counts.scatter_totals(cut), method_number != 0);

    std::vector<float> cell_factor(n);
    std::vector<float> cell_table(counts.tabled() ? n * TABLED_COUNTS : 0);
    float* table = counts.tabled() ? cell_table.data() : nullptr;
    counts.factors(cut, t.factor, cell_factor.data(), table);
    counts.logs(cut, cell_factor.data(), table);
    if (method_number == 2) counts.rescale(cut, t.passing, cell_factor.data());
}

}  // namespace tovan::normalize
