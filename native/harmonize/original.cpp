// harmonize: the serial reference form of Harmony.  Every sum over cells is
// one running accumulator in cell order, the centroids are one product over
// all cells, and a whole block leaves the masses before its responsibilities
// are recomputed.
#include "harmony.hpp"

#include "frame/corekit_api.hpp"

namespace tovan::harmonize {

using namespace detail;

namespace {

// The serial form's state between its steps: the sizes, the caller's arrays
// and the work buffers (zero-filled).
struct Serial {
    const Sizes& z;
    const uint64_t N, d, K, B;
    const uint64_t block_rows;   // cells of the largest block
    float* const z_;
    float* const y_;
    float* const r_;
    const float* const pcs;
    const uint32_t* const lab;
    const float sigma, two_over_sigma, exp_neg_two_over_sigma;
    std::vector<uint32_t> N_b, cell_order, scratch;
    std::vector<float> Pr_b, theta_batch, cluster_penalty, R_sums;
    std::vector<float> distances;   // K dot products of each cell of a block or chunk
    std::vector<float> E, O, diversity, ratio;
    std::vector<float> Z_block;     // the block's rows of Z, in the random order
    std::vector<float> pack;

    Serial(const Sizes& sizes, const Arr2<const float>& PCs, Arr2<float>& Z, Arr2<float>& Y, Arr2<float>& R,
           const Arr<const uint32_t>& batch_labels, float sigma_)
        : z(sizes), N(sizes.N), d(sizes.d), K(sizes.K), B(sizes.B),
          block_rows(sizes.block_size < sizes.N ? sizes.block_size : sizes.N), z_(Z.data()), y_(Y.data()),
          r_(R.data()), pcs(PCs.data()), lab(batch_labels.data()), sigma(sigma_), two_over_sigma(2.0f / sigma_),
          exp_neg_two_over_sigma(std::exp(-two_over_sigma)), N_b(B), cell_order(N), scratch(N), Pr_b(B),
          theta_batch(B), cluster_penalty(K), R_sums(K),
          distances(mul_size(block_rows > z.chunk ? block_rows : z.chunk, K, "distances")),
          E(mul_size(B, K, "E")), O(B * K), diversity(B * K), ratio(B * K),
          Z_block(mul_size(block_rows, d, "Z_block")), pack(pack_floats(K, d)) {}

    // The dot products of the centroids with the n cells at `cells` (n x d,
    // row-major), scaled by `scale`, into `distances` (n x K).
    void dots(const float* cells, uint64_t n, float scale) {
        sgemm('T', 'N', (int)K, (int)n, (int)d, scale, y_, (int)d, cells, (int)d, 0.0f, distances.data(), (int)K);
    }

    Objective totals(float ka, float ea) {
        return objective_totals(ka, ea, E.data(), O.data(), theta_batch.data(), diversity.data(),
                                cluster_penalty.data(), z, sigma);
    }

    // The responsibilities from the centroids as supplied, the masses and
    // the objective they give.
    Objective initial_responsibilities() {
        float ka = 0.0f, ea = 0.0f;
        for (uint64_t c = 0; c < z.num_chunks; ++c) {
            const uint64_t first = c * z.chunk, n = std::min(z.chunk, N - first);
            dots(z_ + first * d, n, 1.0f);
            for (uint64_t j = 0; j < n; ++j) {
                const uint64_t i = first + j;
                const float* g = distances.data() + j * K;
                float* r = r_ + i * K;
                initial_row(g, r, K, (double)two_over_sigma);
                float* o = O.data() + lab[i] * K;
                for (uint64_t k = 0; k < K; ++k) {
                    R_sums[k] += r[k];
                    o[k] += r[k];
                }
                objective_terms(g, r, K, ka, ea);
            }
        }
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) E[b * K + k] = Pr_b[b] * R_sums[k];
        return totals(ka, ea);
    }

    // Centroids: one product over all cells, rows scaled to unit length.
    void centroids() {
        sgemm('N', 'T', (int)d, (int)K, (int)N, 1.0f, z_, (int)d, r_, (int)K, 0.0f, y_, (int)d);
        for (uint64_t k = 0; k < K; ++k) {
            float* row = y_ + k * d;
            float s = 0.0f;
            for (uint64_t j = 0; j < d; ++j) s += row[j] * row[j];
            const float f = 1.0f / std::sqrt(s);
            for (uint64_t j = 0; j < d; ++j) row[j] *= f;
        }
    }

    // The cells [bs, be) of the random order leave the masses together;
    // their rows of Z are gathered for the distances.
    void remove_block(uint64_t bs, uint64_t be) {
        std::fill(R_sums.begin(), R_sums.end(), 0.0f);
        for (uint64_t p = bs; p < be; ++p) {
            const uint64_t cell = cell_order[p];
            float* o = O.data() + lab[cell] * K;
            const float* r = r_ + cell * K;
            for (uint64_t k = 0; k < K; ++k) {
                o[k] -= r[k];
                R_sums[k] += r[k];
            }
            std::copy(z_ + cell * d, z_ + cell * d + d, Z_block.data() + (p - bs) * d);
        }
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) E[b * K + k] = std::fma(-Pr_b[b], R_sums[k], E[b * K + k]);
    }

    // New responsibilities of the block's cells from the masses without
    // them; the cells return to the masses.
    void add_block(uint64_t bs, uint64_t be) {
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k)
                ratio[b * K + k] =
                    diversity_factor(E[b * K + k], O[b * K + k], theta_batch[b], exp_neg_two_over_sigma);
        std::fill(R_sums.begin(), R_sums.end(), 0.0f);
        for (uint64_t p = bs; p < be; ++p) {
            const uint64_t cell = cell_order[p];
            const uint32_t b = lab[cell];
            float* r = r_ + cell * K;
            update_row(distances.data() + (p - bs) * K, ratio.data() + b * K, r, K);
            float* o = O.data() + b * K;
            for (uint64_t k = 0; k < K; ++k) {
                R_sums[k] += r[k];
                o[k] += r[k];
            }
        }
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t k = 0; k < K; ++k) E[b * K + k] = std::fma(R_sums[k], Pr_b[b], E[b * K + k]);
    }

    // One pass over the blocks of the random order.
    void update_blocks() {
        for (uint64_t bi = 0; bi < z.num_blocks; ++bi) {
            const uint64_t bs = bi * z.block_size, be = std::min(bs + z.block_size, N);
            remove_block(bs, be);
            dots(Z_block.data(), be - bs, two_over_sigma);
            add_block(bs, be);
        }
    }

    // The objective of the current responsibilities and masses.
    Objective objective() {
        float ka = 0.0f, ea = 0.0f;
        for (uint64_t c = 0; c < z.num_chunks; ++c) {
            const uint64_t first = c * z.chunk, n = std::min(z.chunk, N - first);
            dots(z_ + first * d, n, 1.0f);
            for (uint64_t j = 0; j < n; ++j) objective_terms(distances.data() + j * K, r_ + (first + j) * K, K, ka, ea);
        }
        return totals(ka, ea);
    }

    // The clustering phase of one outer iteration: centroids and blocks
    // until the window of objectives settles (or every pass, without early
    // stopping, the objective after the last one).  `obj` keeps its value
    // when no objective is computed.
    void cluster(uint32_t max_clustering_iterations, bool early_stopping, float clustering_tolerance,
                 const Printer& out, Objective& obj) {
        Window window;
        for (uint64_t ci = 1; ci <= max_clustering_iterations; ++ci) {
            centroids();
            update_blocks();
            check_signals();
            if (!early_stopping && ci != max_clustering_iterations) continue;
            obj = objective();
            if (!early_stopping) break;
            out.clustering(ci, obj);
            if (window.push(ci, obj.objective, clustering_tolerance)) break;
        }
    }

    // Correction of the embedding, without the interpreter lock: the
    // weighted sums of every cluster run on in cell order.
    void correct(Ridge& ridge, float alpha) {
        Unlocked nogil;
        ridge.prepare(E.data(), O.data(), N_b.data(), alpha);
        ridge.accumulate(ridge.S.data(), r_, pcs, lab, N, [](uint64_t t) { return t; }, scratch.data(), pack.data());
        ridge.coefficients();
        ridge.apply(pcs, r_, lab, z_, 0, N);
    }
};

}  // namespace

void harmony_original(Arr2<const float> PCs, Arr2<float> Z, Arr2<float> Y, Arr2<float> R,
                      Arr<const uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
                      uint32_t max_clustering_iterations, float block_proportion, float tolerance,
                      bool early_stopping, float clustering_tolerance, float theta, float tau, float alpha,
                      float sigma, uint32_t chunk_size, uint64_t seed, bool verbose) {
    const Sizes z = check_arguments("harmony_original", PCs, Z, Y, R, batch_labels, num_batches,
                                    max_clustering_iterations, block_proportion, chunk_size);
    if (z.N > 2147483647u)
        throw Error(PyExc_OverflowError, "harmony_original() takes at most 2,147,483,647 cells");
    uint64_t state = corekit::srand(seed);
    Serial s(z, PCs, Z, Y, R, batch_labels, sigma);
    Ridge ridge(z);
    const Printer out{verbose, max_iterations};

    batch_weights(batch_labels, s.N_b, s.Pr_b, s.theta_batch, z, theta, tau, 1);
    Objective obj = s.initial_responsibilities();
    float prev_objective = obj.objective;
    normalize_rows_inplace(s.y_, z.K, z.d);
    shuffle(s.cell_order, z.N, &state);
    out.initialized(obj);
    check_signals();

    for (uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
        s.cluster(max_clustering_iterations, early_stopping, clustering_tolerance, out, obj);
        s.correct(ridge, alpha);
        out.progress(iteration, obj);
        if (prev_objective - obj.objective < tolerance * std::fabs(prev_objective)) {
            out.converged(iteration);
            return;
        }
        check_signals();
        normalize_rows_inplace(s.z_, z.N, z.d);
        prev_objective = obj.objective;
    }
    out.failed();
}

}  // namespace tovan::harmonize
