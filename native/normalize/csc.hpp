// Normalisation of CSC counts: columns are genes, indices name each stored
// entry's cell, and the per-cell sums are scattered.
#pragma once

#include "common.hpp"

#include <vector>

namespace tovan::normalize_impl {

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

// normalize_csr for counts stored genes x cells: indices[len(data)] (in)
// names the cell of every stored value; indptr is not read.
template <class V, class I>
void normalize_csc(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, OptArr<char> SIEVEL_column,
                   Arr<float> normalized_data, Arr<uint64_t> row_sums, uint64_t num_cells, uint32_t method_number,
                   uint32_t num_threads) {
    (void)indptr;   // entries are processed in storage order; columns need no bounds
    const uint64_t n = num_cells;
    const uint64_t ne = data.usize();
    require(indices.usize() >= ne, "indices has %s elements, but data has %s", commas(indices.usize()).c_str(),
            commas(ne).c_str());
    const bool has_mask = !SIEVEL_column.none();
    check_cells(row_sums.usize(), method_number != 0, has_mask, SIEVEL_column.usize(), n);
    check_output(normalized_data.usize(), ne);
    if (n == 0) return;

    const V* x = data.data();
    const I* cells = indices.data();
    float* out = normalized_data.data();
    uint64_t* rs = row_sums.data();
    const char* pass = method_number != 0 && has_mask ? SIEVEL_column.data() : nullptr;
    // Integer totals and per-cell scale factors: the result does not depend
    // on the team, so it has as many threads as the entries pay for.
    uint64_t T = capped_team(num_threads, n, {n + ne, grain::kScatter});
    if (ne < T) T = ne;
    const bool threaded = T > 1;

    // Pieces of `count` items: `pieces(count)` of them, and body(first, end, q)
    // for every piece q, once on the calling thread when serial, else taken
    // as threads come free.
    auto pieces = [&](uint64_t count) { return threaded ? std::min<uint64_t>(count, T * kPiecesPerThread) : 1; };
    auto over = [&](uint64_t count, auto&& body) {
        if (!threaded) {
            body((uint64_t)0, count, (uint64_t)0);
            return;
        }
        const uint64_t P = pieces(count);
        parallel_pieces(T, P, [&](uint64_t q) {
            const Range r = split(count, P, q);
            body(r.first, r.end, q);
        });
    };

    // Totals.  Pieces of the entries are taken as threads come free; shares
    // below T-1 scatter theirs into their own arrays, the last one straight
    // into row_sums; integer sums make the cut and the merge order irrelevant.
    std::memset(rs, 0, row_sums.usize() * sizeof(uint64_t));
    std::vector<std::vector<uint64_t>> thread_row_sums;
    if (!threaded) {
        scatter_counts(x, cells, n, 0, ne, rs);
    } else {
        thread_row_sums.resize(T - 1);
        const uint64_t P = pieces(ne);
        parallel_pieces(
            T, P,
            [&](uint64_t q, uint64_t s) {
                const Range r = split(ne, P, q);
                scatter_counts(x, cells, n, r.first, r.end, s + 1 < T ? thread_row_sums[s].data() : rs);
            },
            [&](uint64_t s) {
                if (s + 1 < T) thread_row_sums[s].assign(n, 0);
            });
    }

    // Target sum: the shares' totals merged and the passing cells' totals
    // summed in one region.
    float factor = TARGET_SUM;
    uint64_t passing = n;
    std::vector<uint64_t> totals(pieces(n)), counts(pieces(n));
    over(n, [&](uint64_t a, uint64_t b, uint64_t s) {
        if (threaded) {
            for (uint64_t t = 0; t + 1 < T; ++t) {
                const uint64_t* part = thread_row_sums[t].data();
                for (uint64_t i = a; i < b; ++i) rs[i] += part[i];
            }
        }
        if (method_number != 0) {
            uint64_t t = 0, c = 0;
            for (uint64_t i = a; i < b; ++i)
                if (!pass || pass[i]) {
                    t += rs[i];
                    ++c;
                }
            totals[s] = t;
            counts[s] = c;
        }
    });
    if (method_number != 0) {
        uint64_t total = 0, c = 0;
        for (size_t s = 0; s < totals.size(); ++s) {
            total += totals[s];
            c += counts[s];
        }
        if (pass) passing = c;
        factor = mean_of(total, passing);
    }

    // Each cell's scale factor, the same float32 value for all its entries.
    // With many entries per cell, the logs of the smallest counts are
    // tabulated per cell first (the same computation on the same operands),
    // in the region that computes the factors.
    std::vector<float> cell_factor(n);
    const float* cf = cell_factor.data();
    const bool tabled = ne / TABLED_COUNTS / 4 >= n;
    std::vector<float> cell_table(tabled ? n * TABLED_COUNTS : 0);
    float* ct = cell_table.data();
    over(n, [&](uint64_t a, uint64_t b, uint64_t) {
        for (uint64_t i = a; i < b; ++i) cell_factor[i] = factor / (float)rs[i];
        if (tabled)
            for (uint64_t i = a; i < b; ++i)
                for (uint32_t k = 0; k < TABLED_COUNTS; ++k) ct[i * TABLED_COUNTS + k] = log_value((V)k, cf[i]);
    });
    if (tabled) {
        over(ne, [&](uint64_t a, uint64_t b, uint64_t) {
            for (uint64_t g = a; g < b; ++g) {
                const uint64_t c = (uint64_t)cells[g];
                const uint32_t k = small_slot(x[g]);
                out[g] = k < TABLED_COUNTS ? ct[c * TABLED_COUNTS + k] : log_value(x[g], cf[c]);
            }
        });
    } else {
        over(ne, [&](uint64_t a, uint64_t b, uint64_t) {
            for (uint64_t g = a; g < b; ++g) out[g] = log_value(x[g], cf[cells[g]]);
        });
    }
    if (method_number != 2) return;

    // Second pass: the cells' log sums in storage order, on one thread so the
    // float32 order is fixed, then every entry scaled to the new target.
    std::vector<float> new_row_sums(n);
    float* nrs = new_row_sums.data();
    auto scatter_logs = [&] {
        for (uint64_t g = 0; g < ne; ++g) nrs[cells[g]] += out[g];
    };
    if (threaded) {
        const Unlocked nogil;   // a long serial step between regions
        scatter_logs();
    } else {
        scatter_logs();
    }
    const float target = new_factor(nrs, n, pass, passing);
    over(n, [&](uint64_t a, uint64_t b, uint64_t) {
        for (uint64_t i = a; i < b; ++i) cell_factor[i] = target / nrs[i];
    });
    over(ne, [&](uint64_t a, uint64_t b, uint64_t) {
        for (uint64_t g = a; g < b; ++g) out[g] = cf[cells[g]] * out[g];
    });
}

}  // namespace tovan::normalize_impl
