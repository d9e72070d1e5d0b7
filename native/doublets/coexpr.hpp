// Co-expression statistics of gene pairs and the co-expression (cxds) score of
// every cell.
#pragma once

#include "common.hpp"
#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <cstdint>

namespace tovan::doublets {

// A G x G output (or input) must have at least G rows and G columns.
template <class T, bool O>
inline void require_square(const ArrT<T, 2, O>& m, const char* name, uint64_t G, const char* why) {
    require((uint64_t)m.rows() >= G && (uint64_t)m.cols() >= G,
            "%s has shape (%s, %s), but %s %s genes need at least (%s, %s)", name, commas(m.rows()).c_str(),
            commas(m.cols()).c_str(), why, commas(G).c_str(), commas(G).c_str(), commas(G).c_str());
}

// obs[i, j] for i < j: the number of cells holding exactly one of genes i and
// j, detection_counts[i] + detection_counts[j] - 2 x (cells holding both), in
// unsigned 32-bit arithmetic.
//
// Row g of obs belongs to share g mod T: that share fills it and applies every
// decrement whose first gene is g, so no two threads write one row and the
// counts are the same for every thread count.
template <class I>
void compute_obs(Arr<const unsigned> detection_counts, Arr<const I> indices, Arr<const I> indptr, Arr2<unsigned> obs,
                 uint32_t num_threads) {
    const uint64_t G = detection_counts.usize();
    require(indptr.usize() >= 1, "indptr is empty; a matrix of n cells has n + 1 row pointers");
    const uint64_t num_cells = indptr.usize() - 1;
    require_square(obs, "obs", G, "detection_counts lists");
    const I* ip = indptr.data();
    const I* g = indices.data();
    const uint64_t nnz = require_row_pointers(ip, indptr.usize(), num_cells, indices.usize(), "indices");
    require_genes_below(g, nnz, G, "detection_counts", num_threads);

    const unsigned* dc = detection_counts.data();
    unsigned* o = obs.data();
    const uint64_t stride = (uint64_t)obs.cols();
    uint64_t T = capped(num_threads, G);
    if (T > num_cells) T = num_cells;

    auto fill_row = [&](uint64_t i) {
        unsigned* row = o + i * stride;
        const unsigned di = dc[i];
        for (uint64_t j = i + 1; j < G; ++j) row[j] = di + dc[j];
    };
    if (T <= 1) {
        for (uint64_t i = 0; i + 1 < G; ++i) fill_row(i);
        for (uint64_t c = 0; c < num_cells; ++c) {
            const uint64_t e = (uint64_t)ip[c + 1];
            for (uint64_t a = (uint64_t)ip[c]; a + 1 < e; ++a) {
                unsigned* row = o + (uint64_t)g[a] * stride;
                for (uint64_t b = a + 1; b < e; ++b) row[g[b]] -= 2u;
            }
        }
        return;
    }
    parallel(T, [&](uint64_t t) {
        for (uint64_t i = t; i + 1 < G; i += T) fill_row(i);
        for (uint64_t c = 0; c < num_cells; ++c) {
            const uint64_t e = (uint64_t)ip[c + 1];
            for (uint64_t a = (uint64_t)ip[c]; a + 1 < e; ++a) {
                const uint64_t ga = (uint64_t)g[a];
                if (ga % T != t) continue;
                unsigned* row = o + ga * stride;
                for (uint64_t b = a + 1; b < e; ++b) row[g[b]] -= 2u;
            }
        }
    });
}

// S[i, j] for i < j: ln P(X >= obs[i, j]) for X binomial with num_cells trials
// and p = ps_i (1 - ps_j) + ps_j (1 - ps_i).
void compute_S(Arr2<const unsigned> obs, Arr<const float> ps, uint32_t num_cells, Arr2<float> S,
               uint32_t num_threads);

// The score of one cell: minus the sum of S over all pairs of its genes, in
// single precision and in position order.
template <class I>
inline float cxds_of_row(const I* g, uint64_t s, uint64_t e, const float* S, uint64_t stride) {
    float score = 0.0f;
    for (uint64_t a = s; a + 1 < e; ++a) {
        const float* row = S + (uint64_t)g[a] * stride;
        for (uint64_t b = a + 1; b < e; ++b) score = score - row[g[b]];
    }
    return score;
}

template <class I>
void compute_cxds(Arr<const I> indices, Arr<const I> indptr, Arr2<const float> S, Arr<float> cxds_scores,
                  uint32_t num_threads) {
    require(indptr.usize() >= 1, "indptr is empty; a matrix of n cells has n + 1 row pointers");
    const uint64_t num_cells = indptr.usize() - 1;
    require(cxds_scores.usize() >= num_cells, "cxds_scores has %s elements, but the matrix has %s cells",
            commas(cxds_scores.usize()).c_str(), commas(num_cells).c_str());
    const I* ip = indptr.data();
    const I* g = indices.data();
    const uint64_t nnz = require_row_pointers(ip, indptr.usize(), num_cells, indices.usize(), "indices");
    const uint64_t G = (uint64_t)(S.rows() < S.cols() ? S.rows() : S.cols());
    require_genes_below(g, nnz, G, "S", num_threads);
    const uint64_t T = capped(num_threads, num_cells);
    require(T <= 1 || num_cells <= UINT32_MAX, "the matrix has %s cells; at most %s can be split between threads",
            commas(num_cells).c_str(), commas(UINT32_MAX).c_str());

    const float* s = S.data();
    const uint64_t stride = (uint64_t)S.cols();
    float* out = cxds_scores.data();
    capped_rows(
        num_threads, num_cells, [&](uint32_t t, uint32_t n) { return corekit::thread_offset(indptr, t, n); },
        [&](uint64_t first, uint64_t end) {
            for (uint64_t c = first; c < end; ++c)
                out[c] = cxds_of_row(g, (uint64_t)ip[c], (uint64_t)ip[c + 1], s, stride);
        });
}

}  // namespace tovan::doublets
