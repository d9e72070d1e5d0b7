// Singlet or doublet calls for the cells of one batch, by the simulated
// doublets' median score or by a fixed fraction of the highest scores.
#pragma once

#include "frame/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tovan::doublets {

// Items from which a pass runs in parallel.
inline uint64_t parallel_threshold(uint32_t num_threads) { return num_threads > 10000u ? num_threads : 10000u; }

// body(first, end) over n items: serial with the lock held, or split into
// contiguous blocks over min(num_threads, n) threads when there are enough.
template <class F>
inline void pass(uint32_t num_threads, uint64_t n, F&& body) {
    if (n < parallel_threshold(num_threads)) {
        if (n) body((uint64_t)0, n);
        return;
    }
    capped_pieces(num_threads, n, body, {n, grain::kItems});
}

// singlets[c] = 1 for a singlet, 0 for a doublet: a cell is a doublet when its
// score is not below median_cxds_score_sim (doublet_fraction -1), or when it
// is among the doublet_fraction x n highest scores.
//   cxds_scores[n]        in: the batch's cells
//   batch_indices[n]      in, or empty: where each cell's results go (its
//                         position otherwise)
//   doublet_indices[n]    out, caller-allocated: work space of the fraction
//                         call, the cells ordered around the cut
//   singlets              out, caller-allocated
//   doublet_scores        out, caller-allocated, or empty: each cell's score,
//                         written only with batch_indices
inline void call_doublets(Arr<const float> cxds_scores, float median_cxds_score_sim,
                          OptArr<const unsigned> batch_indices, Arr<unsigned> doublet_indices, Arr<char> singlets,
                          OptArr<float> doublet_scores, float doublet_fraction, uint32_t num_threads) {
    const uint64_t num_cells = cxds_scores.usize();
    const bool threshold_mode = doublet_fraction == -1.0f;
    require(threshold_mode || (doublet_fraction >= 0.0f && doublet_fraction <= 1.0f),
            "doublet_fraction is %g; it must be -1 (call by the simulated doublets' median score) or lie in [0, 1]",
            (double)doublet_fraction);
    const bool mapped = !batch_indices.empty();
    const bool copy = mapped && !doublet_scores.empty();
    const unsigned* map = batch_indices.data();
    const float* scores = cxds_scores.data();
    char* single = singlets.data();
    float* out_scores = doublet_scores.data();

    // Every target must be a position of the outputs it is written to.
    if (mapped) {
        require(batch_indices.usize() >= num_cells, "batch_indices has %s elements, but cxds_scores has %s",
                commas(batch_indices.usize()).c_str(), commas(num_cells).c_str());
        const uint64_t limit = copy ? std::min(singlets.usize(), doublet_scores.usize()) : singlets.usize();
        for (uint64_t i = 0; i < num_cells; ++i)
            if (map[i] >= limit) [[unlikely]]
                throw Error(PyExc_ValueError,
                            format("batch_indices[%s] = %s is outside %s, which has %s elements", commas(i).c_str(),
                                   commas(map[i]).c_str(),
                                   map[i] >= singlets.usize() ? "singlets" : "doublet_scores",
                                   commas(map[i] >= singlets.usize() ? singlets.usize() : doublet_scores.usize())
                                       .c_str()));
    } else {
        require(singlets.usize() >= num_cells, "singlets has %s elements, but cxds_scores has %s",
                commas(singlets.usize()).c_str(), commas(num_cells).c_str());
    }

    if (threshold_mode) {
        const float median = median_cxds_score_sim;
        pass(num_threads, num_cells, [&](uint64_t first, uint64_t end) {
            if (!mapped) {
                for (uint64_t i = first; i < end; ++i) single[i] = median > scores[i];
            } else if (!copy) {
                for (uint64_t i = first; i < end; ++i) single[map[i]] = median > scores[i];
            } else {
                for (uint64_t i = first; i < end; ++i) {
                    single[map[i]] = median > scores[i];
                    out_scores[map[i]] = scores[i];
                }
            }
        });
        return;
    }

    require(num_cells <= UINT32_MAX, "cxds_scores has %s elements; at most %s cells can be called by fraction",
            commas(num_cells).c_str(), commas(UINT32_MAX).c_str());
    require(doublet_indices.usize() >= num_cells, "doublet_indices has %s elements, but cxds_scores has %s",
            commas(doublet_indices.usize()).c_str(), commas(num_cells).c_str());
    // The float product can round above num_cells for large batches.
    uint64_t num_doublets = (uint64_t)(doublet_fraction * (float)num_cells);
    if (num_doublets > num_cells) num_doublets = num_cells;
    if (num_cells == 0) return;

    unsigned* order = doublet_indices.data();
    for (uint64_t i = 0; i < num_cells; ++i) order[i] = (unsigned)i;
    if (num_doublets != num_cells)
        std::nth_element(order, order + num_doublets, order + num_cells,
                         [scores](unsigned a, unsigned b) { return scores[a] > scores[b]; });

    auto mark = [&](uint64_t first, uint64_t end, char value) {
        if (mapped)
            for (uint64_t i = first; i < end; ++i) single[map[order[i]]] = value;
        else
            for (uint64_t i = first; i < end; ++i) single[order[i]] = value;
    };
    pass(num_threads, num_doublets, [&](uint64_t first, uint64_t end) { mark(first, end, 0); });
    pass(num_threads, num_cells - num_doublets,
         [&](uint64_t first, uint64_t end) { mark(num_doublets + first, num_doublets + end, 1); });
    if (copy)
        pass(num_threads, num_cells, [&](uint64_t first, uint64_t end) {
            for (uint64_t i = first; i < end; ++i) out_scores[map[i]] = scores[i];
        });
}

}  // namespace tovan::doublets
