// harmonize: the chunked correction of the embedding: Z = PCs less the
// responsibility-weighted batch coefficients of every cluster (Ridge, in
// harmony.hpp).  The weighted sums are taken per chunk, a wave of chunks at
// a time (plan.chunks_per_wave), and added up in chunk order.
#pragma once

#include "workspace.hpp"

namespace tovan::harmonize::chunked {

class Correction {
   public:
    explicit Correction(Workspace& w) : work(w), ridge(w.z) {
        // Each thread lists the cells of a batch in the chunk it takes.
        cell_numbers.resize(mul_size(work.plan.threads, work.z.chunk, "cell numbers"));
        S_chunk.resize(work.plan.chunks_per_wave, ridge.S.size(), "R_scaled_PCs_chunk", false);
    }

    // Z from PCs, R and the masses.
    void apply() {
        const Sizes& z = work.z;
        const uint64_t C = z.num_chunks, wave = work.plan.chunks_per_wave;
        ridge.prepare(work.E.data(), work.O.data(), work.N_b.data(), work.alpha);
        std::fill(ridge.S.begin(), ridge.S.end(), 0.0f);
        for (uint64_t w0 = 0; w0 < C; w0 += wave) {
            const uint64_t w1 = std::min(C, w0 + wave);
            work.pieces(w1 - w0, [&](uint64_t q, uint64_t t) {
                const uint64_t c = w0 + q, f = work.first(c);
                uint32_t* cells = cell_numbers.data() + t * work.z.chunk;
                ridge.accumulate(S_chunk(q), work.R, work.pcs, work.labels, work.count(c),
                                 [f](uint64_t u) { return f + u; }, cells, work.pack(t));
            });
            work.ranges(ridge.S.size(), Plan::Grains::correction_sums, [&](uint64_t x0, uint64_t x1, uint64_t) {
                for (uint64_t q = 0; q < w1 - w0; ++q) {
                    const float* acc = S_chunk(q);
                    for (uint64_t x = x0; x < x1; ++x) ridge.S[x] += acc[x];
                }
            });
        }
        ridge.coefficients();
        work.ranges(z.N, Plan::Grains::corrected_rows, [&](uint64_t i0, uint64_t i1, uint64_t) {
            ridge.apply(work.pcs, work.R, work.labels, work.Z, i0, i1);
        });
    }

   private:
    Workspace& work;
    Ridge ridge;
    std::vector<uint32_t> cell_numbers;   // per thread: the cell numbers of a chunk (z.chunk)
    Slabs S_chunk;                        // per chunk of a wave: its sums (K x B x d)
};

}  // namespace tovan::harmonize::chunked
