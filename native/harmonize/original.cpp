// harmonize: the serial reference form of Harmony.  Every sum over cells is
// one running accumulator in cell order, the centroids are one product over
// all cells, and a whole block leaves the masses before its responsibilities
// are recomputed.
#include "harmony.hpp"

#include "frame/corekit_api.hpp"

namespace tovan::harmonize {

using namespace detail;

void harmony_original(Arr2<const float> PCs, Arr2<float> Z, Arr2<float> Y, Arr2<float> R,
                      Arr<const uint32_t> batch_labels, uint32_t num_batches, uint32_t max_iterations,
                      uint32_t max_clustering_iterations, float block_proportion, float tolerance,
                      bool early_stopping, float clustering_tolerance, float theta, float tau, float alpha,
                      float sigma, uint32_t chunk_size, uint64_t seed, bool verbose) {
    const Sizes z = check_arguments("harmony_original", PCs, Z, Y, R, batch_labels, num_batches,
                                    max_clustering_iterations, block_proportion, chunk_size);
    if (z.N > 2147483647u)
        throw Error(PyExc_OverflowError, "harmony_original() takes at most 2,147,483,647 cells");
    const uint64_t N = z.N, d = z.d, K = z.K, B = z.B;
    const uint64_t block_rows = z.block_size < N ? z.block_size : N;
    uint64_t state = corekit::srand(seed);
    const float two_over_sigma = 2.0f / sigma;

    // Work buffers (zero-filled).
    std::vector<uint32_t> N_b(B), cell_order(N), scratch(N);
    std::vector<float> Pr_b(B), theta_batch(B), cluster_penalty(K), R_sums(K);
    std::vector<float> distances(mul_size(block_rows > z.chunk ? block_rows : z.chunk, K, "distances"));
    std::vector<float> E(mul_size(B, K, "E")), O(B * K), diversity(B * K), ratio(B * K);
    std::vector<float> Z_block(mul_size(block_rows, d, "Z_block"));
    Ridge ridge(z);
    std::vector<float> pack(pack_floats(K, d));

    float* z_ = Z.data();
    float* y_ = Y.data();
    float* r_ = R.data();
    const float* pcs = PCs.data();
    const uint32_t* lab = batch_labels.data();
    const Printer out{verbose, max_iterations};

    batch_weights(batch_labels, N_b, Pr_b, theta_batch, z, theta, tau, 1);

    // Initial responsibilities from the centroids as supplied.
    float ka = 0.0f, ea = 0.0f;
    for (uint64_t c = 0; c < z.num_chunks; ++c) {
        const uint64_t first = c * z.chunk, n = std::min(z.chunk, N - first);
        sgemm('T', 'N', (int)K, (int)n, (int)d, 1.0f, y_, (int)d, z_ + first * d, (int)d, 0.0f, distances.data(),
              (int)K);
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
    Objective obj = objective_totals(ka, ea, E.data(), O.data(), theta_batch.data(), diversity.data(),
                                     cluster_penalty.data(), z, sigma);
    float prev_objective = obj.objective;
    normalize_rows_inplace(y_, K, d);
    shuffle(cell_order, N, &state);
    out.initialized(obj);
    signals();
    const float exp_neg_two_over_sigma = std::exp(-two_over_sigma);

    for (uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
        Window window;
        for (uint64_t ci = 1; ci <= max_clustering_iterations; ++ci) {
            // Centroids: one product over all cells, rows scaled to unit length.
            sgemm('N', 'T', (int)d, (int)K, (int)N, 1.0f, z_, (int)d, r_, (int)K, 0.0f, y_, (int)d);
            for (uint64_t k = 0; k < K; ++k) {
                float* row = y_ + k * d;
                float s = 0.0f;
                for (uint64_t j = 0; j < d; ++j) s += row[j] * row[j];
                const float f = 1.0f / std::sqrt(s);
                for (uint64_t j = 0; j < d; ++j) row[j] *= f;
            }
            // Blocks of the random order.
            for (uint64_t bi = 0; bi < z.num_blocks; ++bi) {
                const uint64_t bs = bi * z.block_size, be = std::min(bs + z.block_size, N), n = be - bs;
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
                    for (uint64_t k = 0; k < K; ++k)
                        E[b * K + k] = std::fma(-Pr_b[b], R_sums[k], E[b * K + k]);
                sgemm('T', 'N', (int)K, (int)n, (int)d, two_over_sigma, y_, (int)d, Z_block.data(), (int)d, 0.0f,
                      distances.data(), (int)K);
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
            signals();
            if (!early_stopping && ci != max_clustering_iterations) continue;
            ka = ea = 0.0f;
            for (uint64_t c = 0; c < z.num_chunks; ++c) {
                const uint64_t first = c * z.chunk, n = std::min(z.chunk, N - first);
                sgemm('T', 'N', (int)K, (int)n, (int)d, 1.0f, y_, (int)d, z_ + first * d, (int)d, 0.0f,
                      distances.data(), (int)K);
                for (uint64_t j = 0; j < n; ++j)
                    objective_terms(distances.data() + j * K, r_ + (first + j) * K, K, ka, ea);
            }
            obj = objective_totals(ka, ea, E.data(), O.data(), theta_batch.data(), diversity.data(),
                                   cluster_penalty.data(), z, sigma);
            if (!early_stopping) break;
            out.clustering(ci, obj);
            if (window.push(ci, obj.objective, clustering_tolerance)) break;
        }

        // Correction of the embedding, without the interpreter lock: the
        // weighted sums of every cluster run on in cell order.
        {
            Unlocked nogil;
            ridge.prepare(E.data(), O.data(), N_b.data(), alpha);
                        ridge.accumulate(ridge.S.data(), r_, pcs, lab, N, [](uint64_t t) { return t; }, scratch.data(),
                             pack.data());
            ridge.coefficients();
            ridge.apply(pcs, r_, lab, z_, 0, N);
        }

        out.progress(iteration, obj);
        if (prev_objective - obj.objective < tolerance * std::fabs(prev_objective)) {
            out.converged(iteration);
            return;
        }
        signals();
        normalize_rows_inplace(z_, N, d);
        prev_objective = obj.objective;
    }
    out.failed();
}

}  // namespace tovan::harmonize
