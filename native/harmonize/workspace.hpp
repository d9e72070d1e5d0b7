// harmonize: what the steps of a chunked Harmony run share: the caller's
// arrays, the batch weights and masses, the cell order, the scratch that
// several steps use; and the one way a step runs on the crew (pieces and
// ranges).  The steps keep the buffers that only they use: clustering.hpp,
// blocks.hpp, correction.hpp.
#pragma once

#include "plan.hpp"

namespace tovan::harmonize::chunked {

struct Workspace {
    const Sizes& z;
    const Plan& plan;
    Crew* crew = nullptr;

    // The caller's arrays.
    const float* pcs;
    float *Z, *Y, *R;
    const uint32_t* labels;

    float sigma, alpha, two_over_sigma, exp_neg_two_over_sigma;

    // Cells per batch, batch shares and diversity strengths (batch_weights).
    std::vector<uint32_t> N_b;
    std::vector<float> Pr_b, theta_batch;
    // The random order of the cells that every block follows, the batch of
    // the cell at each position, and (when plan.ordered) the rows of Z in
    // that order: the blocks read all three in sequence.
    std::vector<uint32_t> cell_order, batch_order;
    std::vector<float> Z_order;
    // The masses, B x K each.
    std::vector<float> E, O;
    // Yt: Y transposed for the dot products (d x K_padded, zero-padded).
    std::vector<float> Yt;
    // Per chunk: the sums of its responsibilities (K) and its change of O
    // (B slabs of K).  The initialisation uses one for every chunk; then the
    // block update uses those of two blocks (blocks.hpp).
    Slabs R_sums, delta_O;
    // Per thread of the crew: the dot products of cells with the centroids
    // (plan.objective_lanes chunks of them), and the packing buffer of
    // tile_sums.
    Slabs distances, pack;

    Workspace(const Sizes& sizes, const Plan& p, const Arr2<const float>& PCs, Arr2<float>& Z_, Arr2<float>& Y_,
              Arr2<float>& R_, const Arr<const uint32_t>& batch_labels, float sigma_, float alpha_)
        : z(sizes), plan(p), pcs(PCs.data()), Z(Z_.data()), Y(Y_.data()), R(R_.data()),
          labels(batch_labels.data()), sigma(sigma_), alpha(alpha_), two_over_sigma(2.0f / sigma_),
          exp_neg_two_over_sigma(std::exp(-two_over_sigma)) {
        const uint64_t N = z.N, K = z.K, B = z.B;
        N_b.resize(B);
        cell_order.resize(N);
        batch_order.resize(N);
        Pr_b.resize(B);
        theta_batch.resize(B);
        E.resize(mul_size(B, K, "E"));
        O.resize(B * K);
        const uint64_t sums_chunks = std::max(z.num_chunks, 2 * plan.chunks_per_block);
        R_sums.resize(sums_chunks, K, "R_sums");
        delta_O.resize(mul_size(sums_chunks, B, "delta_O"), K, "delta_O");
        const uint64_t lanes = mul_size(plan.objective_lanes, z.chunk, "distances");
        distances.resize(plan.threads, mul_size(lanes, K, "distances"), "distances", false);
        if (plan.ordered) Z_order.resize(N * z.d);
        Yt.resize(mul_size(plan.K_padded, z.d, "Y"));
        pack.resize(plan.threads, pack_floats(K, z.d), "pack", false);
    }

    uint64_t first(uint64_t c) const { return c * z.chunk; }
    uint64_t count(uint64_t c) const { return std::min(z.chunk, z.N - c * z.chunk); }

    // P pieces on the crew: piece(p, thread); the thread's scratch is its own.
    template <class F>
    void pieces(uint64_t P, F&& piece) {
        crew->pieces(P, piece);
    }
    // Items [0, n) cut into ranges of about `grain`: body(first, end, thread).
    template <class F>
    void ranges(uint64_t n, uint64_t grain, F&& body) {
        const uint64_t P = ceil_div(n, grain);
        pieces(P, [&](uint64_t p, uint64_t t) {
            const Range r = split(n, P, p);
            body(r.first, r.end, t);
        });
    }

    // batch_order from the order.
    void order_batches() {
        ranges(z.N, Plan::Grains::batch_order, [&](uint64_t p0, uint64_t p1, uint64_t) {
            for (uint64_t p = p0; p < p1; ++p) batch_order[p] = labels[cell_order[p]];
        });
    }
    // Z_order from Z, after every change of Z.
    void order_rows() {
        if (!plan.ordered) return;
        const uint64_t d = z.d;
        ranges(z.N, Plan::Grains::row_order, [&](uint64_t p0, uint64_t p1, uint64_t) {
            // The rows lie anywhere in Z: each is fetched a few ahead.
            constexpr uint64_t AHEAD = 8;
            for (uint64_t p = p0; p < p1; ++p) {
                if (p + AHEAD < p1) {
                    const char* a = (const char*)(Z + (uint64_t)cell_order[p + AHEAD] * d);
                    for (uint64_t x = 0; x < d * sizeof(float); x += 64) __builtin_prefetch(a + x, 0, 3);
                }
                const float* row = Z + (uint64_t)cell_order[p] * d;
                std::copy(row, row + d, Z_order.data() + p * d);
            }
        });
    }
    // Rows of a matrix of d columns scaled to unit length.
    void normalize(float* a, uint64_t rows) {
        const uint64_t d = z.d;
        ranges(rows, Plan::Grains::unit_rows,
               [&](uint64_t i0, uint64_t i1, uint64_t) { normalize_rows_inplace(a + i0 * d, i1 - i0, d); });
    }
};

}  // namespace tovan::harmonize::chunked
