// harmonize: Harmony integration of batches in an embedding.  Soft k-means
// clustering with a diversity penalty alternates with a ridge correction of
// the embedding.  `harmony` is the chunked multithreaded form,
// `harmony_original` the serial reference form; both share the per-element
// formulas below.
#pragma once

#include "common.hpp"

#include <cstring>
#include <string>

namespace tovan::harmonize {

void harmony(Arr2<const float> PCs, Arr2<float> Z, Arr2<float> Y, Arr2<float> R, Arr<const uint32_t> batch_labels,
             uint32_t num_batches, uint32_t max_iterations, uint32_t max_clustering_iterations,
             float block_proportion, float tolerance, bool early_stopping, float clustering_tolerance, float theta,
             float tau, float alpha, float sigma, uint32_t chunk_size, uint64_t seed, bool verbose,
             uint32_t num_threads);

void harmony_original(Arr2<const float> PCs, Arr2<float> Z, Arr2<float> Y, Arr2<float> R,
                      Arr<const uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
                      uint32_t max_clustering_iterations, float block_proportion, float tolerance,
                      bool early_stopping, float clustering_tolerance, float theta, float tau, float alpha,
                      float sigma, uint32_t chunk_size, uint64_t seed, bool verbose);

namespace detail {

// Sizes of a run, after the checks that both forms share.
struct Sizes {
    uint64_t N, d, K, B;
    uint64_t chunk;        // cells per chunk, at most N
    uint64_t num_chunks;
    uint64_t block_size;
    uint64_t num_blocks;
};

Sizes check_arguments(const char* fn, const Arr2<const float>& PCs, const Arr2<float>& Z, const Arr2<float>& Y,
                      const Arr2<float>& R, const Arr<const uint32_t>& batch_labels, uint32_t num_batches,
                      uint32_t max_clustering_iterations, float block_proportion, uint32_t chunk_size);

// Cells per batch (through corekit's histogram), batch shares and diversity
// strengths.
void batch_weights(const Arr<const uint32_t>& batch_labels, std::vector<uint32_t>& N_b, std::vector<float>& Pr_b,
                   std::vector<float>& theta_batch, const Sizes& z, float theta, float tau, uint32_t threads);

// Inside-out Fisher-Yates order of the N cells from the run's generator.
void shuffle(std::vector<uint32_t>& order, uint64_t N, uint64_t* state);

// The initial responsibilities r[k] of one cell from its dot products g[k]
// with the centroids: exp((g[k] - 1) * 2 / sigma), scaled to sum to one.  The
// caller adds the cell's objective terms and masses.
inline void initial_row(const float* g, float* r, uint64_t K, double two_over_sigma) {
    float s = 0.0f;
    for (uint64_t k = 0; k < K; ++k) {
        r[k] = (float)std::exp(((double)g[k] - 1.0) * two_over_sigma);
        s += r[k];
    }
    const float q = 1.0f / s;
    for (uint64_t k = 0; k < K; ++k) r[k] = q * r[k];
}

// One cell's k-means and entropy terms; 0 x ln 0 counts as 0.
inline void objective_terms(const float* g, const float* r, uint64_t K, float& ka, float& ea) {
    for (uint64_t k = 0; k < K; ++k) {
        ka = (float)std::fma((double)r[k], 1.0 - (double)g[k], (double)ka);
        if (r[k] != 0.0f) ea = std::fma(r[k], std::log(r[k]), ea);
    }
}

// New responsibilities of one cell from its dot products g (times `scale`)
// and the diversity factors of its batch: exp in eight lanes, the row sum
// over the lanes.
inline void update_row(const float* g, const float* ratio, float* r, uint64_t K, float scale = 1.0f) {
    v8f acc = {};
    uint64_t k = 0;
    for (; k + 8 <= K; k += 8) {
        const v8f u = exp8(load8(g + k) * scale) * load8(ratio + k);
        store8(r + k, u);
        acc += u;
    }
    if (k < K) {
        float t[8] = {}, q[8] = {};   // padded lanes weigh 0
        std::memcpy(t, g + k, (K - k) * sizeof(float));
        std::memcpy(q, ratio + k, (K - k) * sizeof(float));
        const v8f u = exp8(load8(t) * scale) * load8(q);
        store8(t, u);
        std::memcpy(r + k, t, (K - k) * sizeof(float));
        acc += u;
    }
    const float s = 1.0f / hsum8(acc);
    for (k = 0; k < K; ++k) r[k] = s * r[k];
}

// Diversity factor of one batch and cluster from the masses e and o left
// after the removed cells.
inline float diversity_factor(float e, float o, float theta_b, float exp_neg_two_over_sigma) {
    const double base = ((double)e + 1.0) / ((double)(e + o) + 1.0);
    const double p = std::exp((double)theta_b * std::log(base));
    return (float)(p * (double)exp_neg_two_over_sigma);
}

struct Objective {
    float objective, kmeans_error, entropy_term, diversity_penalty;
};

// The totals of the objective from the summed k-means and entropy terms and
// the masses.  `diversity` (B x K) and `cluster_penalty` (K) are scratch.
Objective objective_totals(float kmeans_sum, float entropy_sum, const float* E, const float* O,
                           const float* theta_batch, float* diversity, float* cluster_penalty, const Sizes& z,
                           float sigma);

// Ridge matrices of one cluster.  Returns false when the cluster gets no
// correction: no batch is included, or its accumulated weight is not
// positive.  Sets `included[b]`; fills inv_cov (B+1 x B+1).
bool ridge_inverse(uint64_t k, const float* E, const float* O, const uint32_t* N_b, float alpha, const Sizes& z,
                   float* inv_cov_2, float* inv_cov_1, float* inv_cov, uint8_t* included);

// The ridge correction of all clusters: the inverses first, then the
// responsibility-weighted sums of PCs per cluster and batch (S, K x B x d,
// batch-major rows of d), then the coefficients W (K x (B+1) x d).
struct Ridge {
    const Sizes& z;
    std::vector<float> inv_cov_2, inv_cov_1, inv_cov, RSPC, S, W;
    std::vector<uint8_t> included, ok;
    explicit Ridge(const Sizes& sizes);
    // Inverses of every cluster from the masses.
    void prepare(const float* E, const float* O, const uint32_t* N_b, float alpha);
    // The sums of n cells (cell(t) for t < n, in cell order) into `acc`
    // (K x B x d): each batch's cells in their own pass.  `scratch` holds n
    // cell numbers, `pack` pack_floats(K, d) floats.
    template <class Cell>
    void accumulate(float* acc, const float* R, const float* pcs, const uint32_t* lab, uint64_t n, Cell cell,
                    uint32_t* scratch, float* pack) const {
        const uint64_t K = z.K, B = z.B, d = z.d;
        for (uint64_t b = 0; b < B; ++b) {
            uint64_t m = 0;
            for (uint64_t t = 0; t < n; ++t)
                if (lab[cell(t)] == b) scratch[m++] = (uint32_t)cell(t);
            tile_sums<true>(R, K, pcs, d, m, [&](uint64_t t) { return (uint64_t)scratch[t]; }, acc + b * d, B * d,
                            pack);
        }
    }
    // W from S and the inverses.
    void coefficients();
    // Z rows [i0, i1) = PCs less the weighted coefficients of every cluster.
    void apply(const float* pcs, const float* R, const uint32_t* lab, float* Z, uint64_t i0, uint64_t i1) const;
};

// Progress lines.
struct Printer {
    bool verbose;
    uint32_t max_iterations;
    void line(const std::string& s) const;   // lock held; throws PyAlready
    static std::string number(float v);
    static std::string metrics(const Objective& o);
    void initialized(const Objective& o) const;
    void clustering(uint64_t it, const Objective& o) const;
    void progress(uint64_t it, const Objective& o) const;
    void converged(uint64_t it) const;
    void failed() const;
};

// The clustering convergence window of one outer iteration.
struct Window {
    float p[3] = {0, 0, 0};
    // True when the clustering phase has converged at this iteration.
    bool push(uint64_t it, float objective, float tolerance) {
        if (it <= 3) {
            p[it - 1] = objective;
            return false;
        }
        const float last_two = p[1] + p[2];
        const float old = last_two + p[0];
        if (p[0] - objective < tolerance * std::fabs(old)) return true;
        p[0] = p[1];
        p[1] = p[2];
        p[2] = objective;
        return false;
    }
};

}  // namespace detail
}  // namespace tovan::harmonize
