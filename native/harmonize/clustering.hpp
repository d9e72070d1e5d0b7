// harmonize: the chunked steps of the clustering besides the block update:
// the initial responsibilities and masses, the centroids, and the objective.
// Each step has every chunk write partial results of its own (sums, objective
// terms), which the crew then adds up in chunk order.
#pragma once

#include "workspace.hpp"

namespace tovan::harmonize::chunked {

class Clustering {
   public:
    explicit Clustering(Workspace& w) : work(w) {
        const Sizes& z = work.z;
        cluster_penalty.resize(z.K);
        diversity.resize(z.B * z.K);
        Y_chunk.resize(z.num_chunks, mul_size(z.K, z.d, "Y_chunk"), "Y_chunk", false);
        kmeans_errors.resize(z.num_chunks);
        entropy_terms.resize(z.num_chunks);
    }

    // R, E and O from the centroids as supplied; the objective they give.
    Objective initialize_assignment() {
        const Sizes& z = work.z;
        const uint64_t K = z.K, B = z.B, d = z.d;
        transpose_padded(work.Y, K, d, work.plan.K_padded, work.Yt.data());
        work.pieces(z.num_chunks, [&](uint64_t c, uint64_t t) {
            const uint64_t f = work.first(c), n = work.count(c);
            float* dist = work.distances(t);
            dot_rows(work.Z + f * d, n, d, work.Yt.data(), K, work.plan.K_padded, 1.0f, dist);
            float* rs = work.R_sums(c);
            std::fill(rs, rs + K, 0.0f);
            work.delta_O.zero(c * B, B);
            float ka = 0.0f, ea = 0.0f;
            for (uint64_t j = 0; j < n; ++j) {
                const uint64_t i = f + j;
                const float* g = dist + j * K;
                float* r = work.R + i * K;
                initial_row(g, r, K, (double)work.two_over_sigma);
                float* o = work.delta_O(c * B + work.labels[i]);
                for (uint64_t k = 0; k < K; ++k) {
                    rs[k] += r[k];
                    o[k] += r[k];
                }
                objective_terms(g, r, K, ka, ea);
            }
            kmeans_errors[c] = ka;
            entropy_terms[c] = ea;
        });
        for (uint64_t k = 0; k < K; ++k) {
            float t = 0.0f;
            for (uint64_t c = 0; c < z.num_chunks; ++c) t += work.R_sums(c)[k];
            for (uint64_t b = 0; b < B; ++b) work.E[b * K + k] = t * work.Pr_b[b];
        }
        work.ranges(B * K, Plan::Grains::masses, [&](uint64_t x0, uint64_t x1, uint64_t) {
            for (uint64_t x = x0; x < x1; ++x) {
                const uint64_t b = x / K, k = x % K;
                float t = 0.0f;
                for (uint64_t c = 0; c < z.num_chunks; ++c) t += work.delta_O(c * B + b)[k];
                work.O[x] = t;
            }
        });
        return totals();
    }

    // Y from the responsibilities: each chunk's weighted sums of its rows of
    // Z, added up in chunk order, rows scaled to unit length.
    void update_centroids() {
        const Sizes& z = work.z;
        const uint64_t K = z.K, d = z.d;
        float* Y = work.Y;
        work.pieces(z.num_chunks, [&](uint64_t c, uint64_t t) {
            const uint64_t f = work.first(c);
            weighted_sums(work.R + f * K, work.Z + f * d, work.count(c), K, d, Y_chunk(c), work.pack(t));
        });
        // A range of entries at a time: contiguous in every chunk's sums.
        work.ranges(K * d, Plan::Grains::centroid_sums, [&](uint64_t x0, uint64_t x1, uint64_t) {
            std::fill(Y + x0, Y + x1, 0.0f);
            for (uint64_t c = 0; c < z.num_chunks; ++c) {
                const float* yc = Y_chunk(c);
                for (uint64_t x = x0; x < x1; ++x) Y[x] += yc[x];
            }
        });
        work.ranges(K, Plan::Grains::centroids, [&](uint64_t k0, uint64_t k1, uint64_t) {
            for (uint64_t k = k0; k < k1; ++k) scale_centroid(Y + k * d, d);
        });
        transpose_padded(Y, K, d, work.plan.K_padded, work.Yt.data());
    }

    // The objective after the blocks of a clustering iteration: plan.objective_lanes
    // chunks at a time, whose running sums advance side by side, each in its
    // own cell order.
    Objective objective() {
        const Sizes& z = work.z;
        constexpr uint64_t L = Plan::OBJ_LANES;
        const uint64_t C = z.num_chunks;
        work.pieces(ceil_div(C, L), [&](uint64_t q, uint64_t t) {
            const uint64_t c0 = q * L, lanes = std::min(L, C - c0);
            float* dist = work.distances(t);
            if (work.plan.objective_lanes == L && lanes == L && work.count(c0 + lanes - 1) == z.chunk) {
                objective_lanes<L>(c0, dist);
            } else {
                for (uint64_t c = c0; c < c0 + lanes; ++c) objective_lanes<1>(c, dist);
            }
        });
        return totals();
    }

   private:
    Workspace& work;
    // Per chunk: its centroid sums (K x d) and its objective terms.
    Slabs Y_chunk;
    std::vector<float> kmeans_errors, entropy_terms;
    // Scratch of the objective totals.
    std::vector<float> cluster_penalty, diversity;

    Objective totals() {
        const Sizes& z = work.z;
        float ks = 0.0f, es = 0.0f;
        for (uint64_t c = 0; c < z.num_chunks; ++c) ks += kmeans_errors[c];
        for (uint64_t c = 0; c < z.num_chunks; ++c) es += entropy_terms[c];
        return objective_totals(ks, es, work.E.data(), work.O.data(), work.theta_batch.data(), diversity.data(),
                                cluster_penalty.data(), z, work.sigma);
    }

    // The k-means and entropy terms of the L chunks from c0 on, all of one
    // length, from their dot products in the thread's scratch.
    template <uint64_t L>
    void objective_lanes(uint64_t c0, float* dist) {
        const Sizes& z = work.z;
        const uint64_t K = z.K, d = z.d, n = work.count(c0);
        for (uint64_t l = 0; l < L; ++l)
            dot_rows(work.Z + work.first(c0 + l) * d, n, d, work.Yt.data(), K, work.plan.K_padded, 1.0f,
                     dist + l * z.chunk * K);
        float ka[L] = {}, ea[L] = {}, lg[L][16];
        const float* g[L];
        const float* r[L];
        for (uint64_t j = 0; j < n; ++j) {
            for (uint64_t l = 0; l < L; ++l) {
                r[l] = work.R + (work.first(c0 + l) + j) * K;
                g[l] = dist + (l * z.chunk + j) * K;
            }
            for (uint64_t k0 = 0; k0 < K; k0 += 16) {
                const uint64_t kk = std::min<uint64_t>(16, K - k0);
                for (uint64_t l = 0; l < L; ++l)
                    for (uint64_t k = 0; k < kk; ++k)
                        lg[l][k] = r[l][k0 + k] != 0.0f ? std::log(r[l][k0 + k]) : 0.0f;
                for (uint64_t k = 0; k < kk; ++k)
                    for (uint64_t l = 0; l < L; ++l) {
                        const float rv = r[l][k0 + k], gv = g[l][k0 + k];
                        ka[l] = (float)std::fma((double)rv, 1.0 - (double)gv, (double)ka[l]);
                        if (rv != 0.0f) ea[l] = std::fma(rv, lg[l][k], ea[l]);
                    }
            }
        }
        for (uint64_t l = 0; l < L; ++l) {
            kmeans_errors[c0 + l] = ka[l];
            entropy_terms[c0 + l] = ea[l];
        }
    }

    // A centroid scaled to unit length.
    static void scale_centroid(float* y, uint64_t d) {
        float s = 0.0f;
        for (uint64_t j = 0; j < d; ++j) s += y[j] * y[j];
        const float y0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
        const float f = (y0 * (s * (y0 * y0) - 3.0f)) * -0.5f;
        for (uint64_t j = 0; j < d; ++j) y[j] *= f;
    }
};

}  // namespace tovan::harmonize::chunked
