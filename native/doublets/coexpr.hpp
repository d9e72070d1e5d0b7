// Co-expression statistics of gene pairs and the co-expression (cxds) score of
// every cell.
#pragma once

#include "common.hpp"
#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace tovan::doublets {

// A G x G output (or input) must have at least G rows and G columns.
template <class T, bool O>
inline void require_square(const ArrT<T, 2, O>& m, const char* name, uint64_t G, const char* why) {
    require((uint64_t)m.rows() >= G && (uint64_t)m.cols() >= G,
            "%s has shape (%s, %s), but %s %s genes need at least (%s, %s)", name, commas(m.rows()).c_str(),
            commas(m.cols()).c_str(), why, commas(G).c_str(), commas(G).c_str(), commas(G).c_str());
}

// Pairs of genes that one cell holds, summed over the cells: the work of
// counting co-detections one pair at a time.
template <class I>
inline double within_row_pairs(const I* ip, uint64_t num_cells) {
    double pairs = 0;
    for (uint64_t c = 0; c < num_cells; ++c) {
        const double m = (double)(ip[c + 1] - ip[c]);
        pairs += m * (m - 1) / 2;
    }
    return pairs;
}

// Bit columns of one block of cells: word w of gene g holds cells
// first + 64 w .. first + 64 w + 63.
template <class I>
inline void fill_bit_columns(uint64_t* bits, uint64_t G, uint64_t W, const I* g, const I* ip, uint64_t first,
                             uint64_t end) {
    std::fill(bits, bits + G * W, (uint64_t)0);
    for (uint64_t c = first; c < end; ++c) {
        const uint64_t off = c - first, w = off >> 6, bit = (uint64_t)1 << (off & 63);
        const uint64_t e = (uint64_t)ip[c + 1];
        for (uint64_t a = (uint64_t)ip[c]; a < e; ++a) bits[(uint64_t)g[a] * W + w] |= bit;
    }
}

// obs[i, j] for i < j: the number of cells holding exactly one of genes i and
// j, detection_counts[i] + detection_counts[j] - 2 x (cells holding both), in
// unsigned 32-bit arithmetic.
//   detection_counts[G]   in: the cells holding each gene
//   indices, indptr       in: the cells x genes pattern (CSR), genes below G
//   obs[G, G]             out, caller-allocated: only i < j is written
//
// Row g of obs belongs to share g mod T: that share fills it and subtracts
// every co-detection of g with a later gene, so no two threads write one row
// and the counts are the same for every thread count.  Co-detections are
// counted either pair by pair within each cell or, when the chosen genes are
// detected densely enough, as popcounts of bit columns over blocks of cells;
// both give the same integers.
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
    // Integer counts: the result does not depend on the team.
    uint64_t T = capped_team(num_threads, G, {G * G / 2 + nnz, grain::kEntries});
    if (T > num_cells) T = num_cells;
    if (T < 1) T = 1;

    // Bit columns pay off when a popcount word replaces enough pair updates.
    const uint64_t blocks64 = (num_cells + 63) / 64;
    const double pairs = within_row_pairs(ip, num_cells);
    const bool by_bits = G >= 2 && num_cells > 0 && (double)G * (double)(G - 1) / 2 * (double)blocks64 < 2 * pairs;
    // Words per gene and block: the block's bit columns stay within 256 KiB.
    uint64_t W = G ? (uint64_t)32768 / G : 1;
    W = W < 1 ? 1 : W > 64 ? 64 : W;
    if (W > blocks64) W = blocks64 ? blocks64 : 1;

    auto share = [&](uint64_t t) {
        for (uint64_t i = t; i + 1 < G; i += T) {
            unsigned* row = o + i * stride;
            const unsigned di = dc[i];
            for (uint64_t j = i + 1; j < G; ++j) row[j] = di + dc[j];
        }
        if (!by_bits) {
            for (uint64_t c = 0; c < num_cells; ++c) {
                const uint64_t e = (uint64_t)ip[c + 1];
                for (uint64_t a = (uint64_t)ip[c]; a + 1 < e; ++a) {
                    const uint64_t ga = (uint64_t)g[a];
                    if (T > 1 && ga % T != t) continue;
                    unsigned* row = o + ga * stride;
                    for (uint64_t b = a + 1; b < e; ++b) row[g[b]] -= 2u;
                }
            }
            return;
        }
        // Each share builds the bit columns of all genes for its own rows.
        std::unique_ptr<uint64_t[]> scratch(new uint64_t[G * W]);
        uint64_t* bits = scratch.get();
        for (uint64_t first = 0; first < num_cells; first += 64 * W) {
            const uint64_t end = first + 64 * W < num_cells ? first + 64 * W : num_cells;
            const uint64_t words = (end - first + 63) / 64;
            fill_bit_columns(bits, G, W, g, ip, first, end);
            for (uint64_t i = t; i + 1 < G; i += T) {
                const uint64_t* bi = bits + i * W;
                unsigned* row = o + i * stride;
                for (uint64_t j = i + 1; j < G; ++j) {
                    const uint64_t* bj = bits + j * W;
                    uint64_t both = 0;
                    for (uint64_t w = 0; w < words; ++w) both += (uint64_t)__builtin_popcountll(bi[w] & bj[w]);
                    row[j] -= 2u * (unsigned)both;
                }
            }
        }
    };
    if (T <= 1)
        share(0);
    else
        parallel(T, share);
}

// S[i, j] for i < j: ln P(X >= obs[i, j]) for X binomial with num_cells trials
// and p = ps_i (1 - ps_j) + ps_j (1 - ps_i).
//   obs[G, G]             in: from compute_obs (i < j read)
//   ps[G]                 in: each gene's detection rate
//   S[G, G]               out, caller-allocated: only i < j is written
void compute_S(Arr2<const unsigned> obs, Arr<const float> ps, uint32_t num_cells, Arr2<float> S,
               uint32_t num_threads);

// The score of one cell: minus the sum of S over all pairs of its genes, in
// single precision and in position order.  Several cells are summed side by
// side so that their independent chains of subtractions overlap; each cell's
// own sum is taken in the same order as one at a time.
template <class I>
inline void cxds_rows(const I* g, const I* ip, uint64_t first, uint64_t end, const float* S, uint64_t stride,
                      float* out) {
    constexpr int L = 4;
    struct Lane {
        uint64_t a, b, e, cell;
        const float* row;
        float score;
    };
    Lane lane[L];
    int active = 0;
    uint64_t next = first;
    // The next cell with at least one pair; cells without any score 0.
    auto begin = [&](Lane& l) {
        while (next < end) {
            const uint64_t c = next++, s = (uint64_t)ip[c], e = (uint64_t)ip[c + 1];
            if (e - s < 2) {
                out[c] = 0.0f;
                continue;
            }
            l = Lane{s, s + 1, e, c, S + (uint64_t)g[s] * stride, 0.0f};
            return true;
        }
        return false;
    };
    while (active < L && begin(lane[active])) ++active;
    while (active == L) {
        uint64_t n = lane[0].e - lane[0].b;
        for (int l = 1; l < L; ++l) n = std::min(n, lane[l].e - lane[l].b);
        float sc[L];
        const float* r[L];
        const I* p[L];
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) sc[l] = lane[l].score, r[l] = lane[l].row, p[l] = g + lane[l].b;
        for (uint64_t k = 0; k < n; ++k) {
#pragma GCC unroll 4
            for (int l = 0; l < L; ++l) sc[l] = sc[l] - r[l][p[l][k]];
        }
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) lane[l].score = sc[l];
        for (int l = 0; l < active;) {
            Lane& x = lane[l];
            x.b += n;
            if (x.b == x.e) {
                if (++x.a + 1 < x.e) {
                    x.b = x.a + 1;
                    x.row = S + (uint64_t)g[x.a] * stride;
                } else {
                    out[x.cell] = x.score;
                    if (!begin(x)) {
                        // No cell left: the last lane, not yet stepped, takes this slot.
                        if (l < --active) {
                            x = lane[active];
                            continue;
                        }
                        break;
                    }
                }
            }
            ++l;
        }
    }
    for (int l = 0; l < active; ++l) {
        Lane& x = lane[l];
        float score = x.score;
        for (;;) {
            for (uint64_t b = x.b; b < x.e; ++b) score = score - x.row[g[b]];
            if (++x.a + 1 >= x.e) break;
            x.b = x.a + 1;
            x.row = S + (uint64_t)g[x.a] * stride;
        }
        out[x.cell] = score;
    }
}

// cxds_scores[c] = minus the sum of S[i, j] over the pairs i < j of the genes
// that cell c holds (cxds_rows).
//   indices, indptr[n + 1]  in: the cells x genes pattern (CSR), every row's
//                         genes increasing and below G
//   S[G, G]               in: from compute_S
//   cxds_scores[n]        out, caller-allocated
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
    capped_pieces(
        num_threads, num_cells, [&](uint64_t first, uint64_t end) { cxds_rows(g, ip, first, end, s, stride, out); },
        Work{num_cells + nnz, grain::kEntries},
        [&](uint32_t t, uint32_t n) { return corekit::thread_offset(indptr, t, n); });
}

}  // namespace tovan::doublets
