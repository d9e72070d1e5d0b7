// The cell pairs that PaCMAP and LocalMAP optimise: neighbour pairs chosen by
// scaled distance, mid-near and further pairs drawn at random, and the
// per-cell lists in which every pair appears under both of its cells.
#pragma once

#include "common.hpp"

#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace tovan::embed {

// Outcome flags of the neighbour-pair selection.
struct NeighborFlags {
    std::atomic<int> too_large{0};
    std::atomic<int> self_neighbors{0};
    std::atomic<int> unfilled{0};   // a row kept fewer than P finite keys
};

// The scale of cell c's neighbourhood: the mean distance to its 4th to 6th
// neighbours, at least 1e-10.
inline float neighborhood_scale(const float* d) {
    float s = std::sqrt(d[3]) + std::sqrt(d[4]);
    s = s + std::sqrt(d[5]);
    float a = (float)((double)s * 0.3333333333333333);
    if ((double)a < 1e-10) a = (float)1e-10;
    return a;
}

// Cell i's P partners with the smallest keys distances[i][j] / scale of the
// neighbour, kept in a bounded max-heap whose index array is the output row.
// Returns false at a bad neighbour index (flag set).
inline bool neighbor_row(uint64_t i, uint64_t num_cells, const uint32_t* nb, const float* dist, uint64_t k,
                         const float* avg, uint32_t* row, float* keys, uint32_t P, NeighborFlags& flags) {
    for (uint32_t p = 0; p < P; ++p) keys[p] = FLOAT_MAX;
    float top = FLOAT_MAX;
    uint64_t kept = 0;
    for (uint64_t j = 0; j < k; ++j) {
        const uint32_t c = nb[j];
        if ((uint64_t)c >= num_cells) {
            flags.too_large.fetch_or(1, std::memory_order_relaxed);
            return false;
        }
        if ((uint64_t)c == i) {
            flags.self_neighbors.fetch_or(1, std::memory_order_relaxed);
            return false;
        }
        const float key = dist[j] / avg[c];
        if (key < top) {
            corekit::max_heap_replace_top(row, keys, c, key, P);
            top = keys[0];
            ++kept;
        }
    }
    corekit::max_heap_sort(row, keys, P);
    // The initial keys are the largest, so they leave the heap first: fewer
    // than P kept keys leave entries of the row's old contents behind.
    if (kept < P) flags.unfilled.fetch_or(1, std::memory_order_relaxed);
    return true;
}

// Neighbour pairs and neighbourhood scales.  Shapes are checked by the
// caller: neighbors and distances num_cells x k with k >= 6 and k >= P >= 1,
// neighbor_pairs num_cells x P, average_distances num_cells.
inline void get_neighbor_pairs(uint64_t num_cells, uint32_t num_threads, NeighborFlags& flags,
                               const Arr2<const uint32_t>& neighbors, const Arr2<const float>& distances,
                               const Arr2<uint32_t>& neighbor_pairs, const Arr<float>& average_distances) {
    const uint64_t k = (uint64_t)neighbors.cols();
    const uint32_t P = (uint32_t)neighbor_pairs.cols();
    const uint32_t* NB = neighbors.data();
    const float* D = distances.data();
    uint32_t* NP = neighbor_pairs.data();
    float* avg = average_distances.data();
    const uint64_t T = capped(num_threads, num_cells);
    if (T <= 1) {
        for (uint64_t c = 0; c < num_cells; ++c) avg[c] = neighborhood_scale(D + c * k);
        std::vector<float> keys(P);
        for (uint64_t i = 0; i < num_cells; ++i)
            if (!neighbor_row(i, num_cells, NB + i * k, D + i * k, k, avg, NP + i * (uint64_t)P, keys.data(), P,
                              flags))
                return;
        return;
    }
    // The scales in pieces taken as threads come free, as many threads as
    // the cells pay for.
    {
        Workload work(num_cells * 3, grain::kItems);
        capped_pieces(num_threads, num_cells, [&](uint64_t first, uint64_t end) {
            for (uint64_t c = first; c < end; ++c) avg[c] = neighborhood_scale(D + c * k);
        });
    }
    // The rows in T shares, each stopping at its first bad neighbour index
    // (which errors are found depends on T alone), on as many threads as the
    // neighbours pay for.
    Workload work(num_cells * k, grain::kScatter);
    parallel(T, [&](uint64_t s) {
        const Range r = split(num_cells, T, s);
        std::vector<float> keys(P);
        for (uint64_t i = r.first; i < r.end; ++i)
            if (!neighbor_row(i, num_cells, NB + i * k, D + i * k, k, avg, NP + i * (uint64_t)P, keys.data(), P,
                              flags))
                return;
    });
}

// ---------------------------------------------------------------------------
// Mid-near pairs: each slot takes the second closest of six distinct random
// cells, all different from the cell and its earlier slots.

inline bool listed(uint32_t r, const uint32_t* a, uint64_t n) {
    for (uint64_t j = 0; j < n; ++j)
        if (a[j] == r) return true;
    return false;
}

inline void mid_near_row(uint64_t i, uint32_t n, uint64_t D, const float* X, uint32_t* row, uint32_t M,
                         uint64_t seed) {
    uint64_t state = corekit::srand(seed + i);
    const float* xi = X + i * D;
    for (uint32_t p = 0; p < M; ++p) {
        uint32_t sampled[6];
        for (int k = 0; k < 6; ++k) {
            uint32_t r;
            do {
                r = corekit::randint(n, &state);
            } while ((uint64_t)r == i || listed(r, sampled, (uint64_t)k) || listed(r, row, p));
            sampled[k] = r;
        }
        float smallest = FLOAT_MAX, second_smallest = FLOAT_MAX;
        uint32_t closest = 0, second_closest = 0;
        for (int k = 0; k < 6; ++k) {
            const uint32_t s = sampled[k];
            const float* xs = X + (uint64_t)s * D;
            float distance = 0.0f;
            for (uint64_t c = 0; c < D; ++c) {
                const float diff = xi[c] - xs[c];
                distance += diff * diff;
            }
            if (distance < smallest) {
                second_smallest = smallest;
                second_closest = closest;
                smallest = distance;
                closest = s;
            } else if (distance < second_smallest) {
                second_smallest = distance;
                second_closest = s;
            }
        }
        row[p] = second_closest;
    }
}

inline void sample_mid_near_pairs(Arr2<const float> X, Arr2<uint32_t> mid_near_pairs, uint64_t seed,
                                  uint32_t num_threads) {
    const uint64_t rows = (uint64_t)X.rows(), D = (uint64_t)X.cols();
    const uint64_t M64 = (uint64_t)mid_near_pairs.cols();
    require((uint64_t)mid_near_pairs.rows() >= rows, "mid_near_pairs has %s rows, but X has %s",
            commas((uint64_t)mid_near_pairs.rows()).c_str(), commas(rows).c_str());
    const uint32_t n = fit_u32(rows, "the number of cells");
    const uint32_t M = fit_u32(M64, "the number of mid-near pairs per cell");
    if (n && M)
        require((uint64_t)n >= M64 + 6,
                "sampling %s mid-near pairs per cell needs at least %s cells (the pairs plus 6 candidates), but "
                "there are only %s",
                commas(M64).c_str(), commas(M64 + 6).c_str(), commas(n).c_str());
    const float* Xp = X.data();
    uint32_t* out = mid_near_pairs.data();
    if (num_threads == 1) {
        for (uint64_t i = 0; i < n; ++i) mid_near_row(i, n, D, Xp, out + i * M64, M, seed);
        return;
    }
    if (n == 0 || M == 0) {
        Unlocked nogil;
        return;
    }
    // Every cell draws from its own stream: as many threads as the draws and
    // distances pay for, the cells in pieces taken as threads come free.
    Workload work((uint64_t)n * M64 * (6 * D + 6), grain::kEntries);
    capped_pieces(team_or_default(num_threads), n, [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) mid_near_row(i, n, D, Xp, out + i * M64, M, seed);
    });
}

// ---------------------------------------------------------------------------
// Further pairs: random cells that are neither the cell, nor among its
// neighbour pairs, nor repeated.  The caller checks num_cells >= F + P + 1.

inline void further_row(uint64_t i, uint32_t n, const uint32_t* nb_row, uint32_t P, uint32_t* row, uint32_t F,
                        uint64_t first_stream) {
    uint64_t state = corekit::srand(first_stream + i);
    for (uint32_t p = 0; p < F; ++p) {
        uint32_t r;
        do {
            r = corekit::randint(n, &state);
        } while ((uint64_t)r == i || listed(r, nb_row, P) || listed(r, row, p));
        row[p] = r;
    }
}

inline void sample_further_pairs(const Arr2<uint32_t>& neighbor_pairs, const Arr2<uint32_t>& further_pairs,
                                 uint64_t first_stream, uint32_t num_cells, uint32_t num_threads) {
    const uint32_t P = (uint32_t)neighbor_pairs.cols(), F = (uint32_t)further_pairs.cols();
    const uint32_t* NP = neighbor_pairs.data();
    uint32_t* FP = further_pairs.data();
    if (num_threads == 1) {
        for (uint64_t i = 0; i < num_cells; ++i)
            further_row(i, num_cells, NP + i * P, P, FP + i * (uint64_t)F, F, first_stream);
        return;
    }
    if (num_cells == 0) return;
    // Every cell draws from its own stream, each draw checked against the
    // cell's neighbour and earlier further pairs.
    Workload work((uint64_t)num_cells * F * ((uint64_t)P + F + 1), grain::kEntries);
    capped_pieces(team_or_default(num_threads), num_cells, [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i)
            further_row(i, num_cells, NP + i * P, P, FP + i * (uint64_t)F, F, first_stream);
    });
}

// ---------------------------------------------------------------------------
// Per-cell pair lists.  The list of cell c holds, for every pair (r, j) in
// row-major order, pairs[r][j] when r = c and r when pairs[r][j] = c.  Every
// entry must be below `rows` and differ from its own row (the samplers
// guarantee both); `indptr` needs rows + 1 entries, `indices` 2 x rows x m.
// Runs without the interpreter lock; returns false when the cursor array
// cannot be allocated (nothing written).
inline bool reformat_for_parallel(const uint32_t* pairs, uint64_t rows, uint64_t m, uint32_t* indices,
                                  uint32_t* indptr) {
    uint32_t* cursor = new (std::nothrow) uint32_t[rows ? rows : 1];
    if (!cursor) return false;
    indptr[0] = 0;
    for (uint64_t c = 1; c <= rows; ++c) indptr[c] = (uint32_t)m;
    const uint64_t total = rows * m;
    for (uint64_t e = 0; e < total; ++e) indptr[pairs[e] + 1] += 1;
    for (uint64_t c = 2; c <= rows; ++c) indptr[c] += indptr[c - 1];
    for (uint64_t c = 0; c < rows; ++c) cursor[c] = indptr[c];
    for (uint64_t r = 0; r < rows; ++r) {
        const uint32_t* row = pairs + r * m;
        for (uint64_t j = 0; j < m; ++j) {
            const uint32_t p = row[j];
            indices[cursor[r]++] = p;
            indices[cursor[p]++] = (uint32_t)r;
        }
    }
    delete[] cursor;
    return true;
}

}  // namespace tovan::embed
