// harmonize: the chunked multithreaded form of Harmony.  Every step is cut
// into chunks of `chunk_size` cells; each chunk writes partial results of its
// own, which the calling thread merges in chunk order, so for a fixed
// chunk_size the results do not depend on the number of threads.
#include "harmony.hpp"

#include "frame/corekit_api.hpp"

namespace tovan::harmonize {

using namespace detail;

namespace {

// The run's arrays and work buffers.
struct Run {
    Sizes z;
    uint32_t num_threads;
    uint64_t T;               // threads of the chunk loops
    uint64_t chunks_per_block;
    float two_over_sigma, exp_neg_two_over_sigma = 0.0f, sigma, alpha;

    const float* pcs;
    float *Z, *Y, *R;
    const uint32_t* lab;

    std::vector<uint32_t> N_b, cell_order;
    std::vector<float> Pr_b, theta_batch, cluster_penalty, E, O, diversity;
    std::vector<float> R_sums, delta_O, delta_E, ratio, Y_chunk, Z_chunk, distances, Yt;
    std::vector<float> kmeans_errors, entropy_terms, S_chunk, pack;
    uint64_t Kp = 0;           // K rounded up to the product tile
    uint64_t wave = 1;         // chunks whose correction sums are held at once
    Ridge* ridge = nullptr;

    uint64_t first(uint64_t c) const { return c * z.chunk; }
    uint64_t count(uint64_t c) const { return std::min(z.chunk, z.N - c * z.chunk); }
    uint64_t threads_for(uint64_t items) const { return std::min<uint64_t>(num_threads, items); }

    // Chunks [c0, c1) over min(T, c1 - c0) threads; body(chunk, share).
    template <class F>
    void chunks(uint64_t c0, uint64_t c1, F&& body) {
        const uint64_t n = c1 - c0, P = std::min(T, n);
        if (n == 0) return;
        team_shares(P, [&](uint64_t s) {
            Range r = split(n, P, s);
            for (uint64_t c = c0 + r.first; c < c0 + r.end; ++c) body(c, s);
        });
    }
    template <class F>
    void chunks(uint64_t n, F&& body) {
        chunks(0, n, body);
    }
    float* slab(std::vector<float>& v, uint64_t s, uint64_t width) { return v.data() + s * z.chunk * width; }
    float* slab_of(std::vector<float>& v, uint64_t s) { return v.data() + s * (v.size() / T); }

    // R, E and O from the centroids as supplied, with the objective partials.
    void initialize_assignment() {
        const uint64_t K = z.K, B = z.B, d = z.d;
        transpose_padded(Y, K, d, Kp, Yt.data());
        chunks(z.num_chunks, [&](uint64_t c, uint64_t s) {
            const uint64_t f = first(c), n = count(c);
            float* dist = slab(distances, s, K);
            dot_rows(Z + f * d, n, d, Yt.data(), K, Kp, 1.0f, dist);
            float* rs = R_sums.data() + c * K;
            float* dO = delta_O.data() + c * B * K;
            std::fill(rs, rs + K, 0.0f);
            std::fill(dO, dO + B * K, 0.0f);
            float ka = 0.0f, ea = 0.0f;
            for (uint64_t j = 0; j < n; ++j) {
                const uint64_t i = f + j;
                const float* g = dist + j * K;
                float* r = R + i * K;
                initial_row(g, r, K, (double)two_over_sigma);
                float* o = dO + lab[i] * K;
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
            for (uint64_t c = 0; c < z.num_chunks; ++c) t += R_sums[c * K + k];
            for (uint64_t b = 0; b < B; ++b) E[b * K + k] = t * Pr_b[b];
        }
        for (uint64_t x = 0; x < B * K; ++x) {
            float t = 0.0f;
            for (uint64_t c = 0; c < z.num_chunks; ++c) t += delta_O[c * B * K + x];
            O[x] = t;
        }
    }

    Objective totals() {
        float ks = 0.0f, es = 0.0f;
        for (uint64_t c = 0; c < z.num_chunks; ++c) ks += kmeans_errors[c];
        for (uint64_t c = 0; c < z.num_chunks; ++c) es += entropy_terms[c];
        return objective_totals(ks, es, E.data(), O.data(), theta_batch.data(), diversity.data(),
                                cluster_penalty.data(), z, sigma);
    }

    Objective clustering_objective() {
        const uint64_t K = z.K, d = z.d;
        chunks(z.num_chunks, [&](uint64_t c, uint64_t s) {
            const uint64_t f = first(c), n = count(c);
            float* dist = slab(distances, s, K);
            dot_rows(Z + f * d, n, d, Yt.data(), K, Kp, 1.0f, dist);
            float ka = 0.0f, ea = 0.0f;
            for (uint64_t j = 0; j < n; ++j) objective_terms(dist + j * K, R + (f + j) * K, K, ka, ea);
            kmeans_errors[c] = ka;
            entropy_terms[c] = ea;
        });
        return totals();
    }

    void update_centroids() {
        const uint64_t K = z.K, d = z.d;
        chunks(z.num_chunks, [&](uint64_t c, uint64_t s) {
            const uint64_t f = first(c);
            weighted_sums(R + f * K, Z + f * d, count(c), K, d, Y_chunk.data() + c * K * d, slab_of(pack, s));
        });
        team_split(threads_for(K), K, [&](uint64_t k0, uint64_t k1) {
            for (uint64_t k = k0; k < k1; ++k) {
                float* y = Y + k * d;
                std::fill(y, y + d, 0.0f);
                for (uint64_t c = 0; c < z.num_chunks; ++c) {
                    const float* yc = Y_chunk.data() + (c * K + k) * d;
                    for (uint64_t j = 0; j < d; ++j) y[j] += yc[j];
                }
                float s = 0.0f;
                for (uint64_t j = 0; j < d; ++j) s += y[j] * y[j];
                const float y0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
                const float f = (y0 * (s * (y0 * y0) - 3.0f)) * -0.5f;
                for (uint64_t j = 0; j < d; ++j) y[j] *= f;
            }
        });
        transpose_padded(Y, K, d, Kp, Yt.data());
    }

    // New responsibilities of the cells at positions [bs, be) of the order.
    void update_block(uint64_t bs, uint64_t be) {
        const uint64_t K = z.K, B = z.B, d = z.d, BK = B * K;
        const uint64_t nc = ceil_div(be - bs, z.chunk);
        chunks(nc, [&](uint64_t c, uint64_t s) {
            const uint64_t p0 = bs + c * z.chunk, n = std::min(z.chunk, be - p0);
            const uint32_t* cells = cell_order.data() + p0;
            float* rs = R_sums.data() + c * K;
            float* dO = delta_O.data() + c * BK;
            float* dE = delta_E.data() + c * BK;
            float* rt = ratio.data() + c * BK;
            float* zc = slab(Z_chunk, s, d);
            float* dist = slab(distances, s, K);
            std::fill(rs, rs + K, 0.0f);
            std::fill(dO, dO + BK, 0.0f);
            for (uint64_t j = 0; j < n; ++j) {
                const uint64_t i = cells[j];
                std::copy(Z + i * d, Z + i * d + d, zc + j * d);
                const float* r = R + i * K;
                float* o = dO + lab[i] * K;
                for (uint64_t k = 0; k < K; ++k) {
                    rs[k] += r[k];
                    o[k] -= r[k];
                }
            }
            for (uint64_t b = 0; b < B; ++b)
                for (uint64_t k = 0; k < K; ++k) {
                    const uint64_t x = b * K + k;
                    const float m = Pr_b[b] * rs[k];
                    dE[x] = -m;
                    const float e = E[x] - m;
                    const float o = dO[x] + O[x];
                    rt[x] = diversity_factor(e, o, theta_batch[b], exp_neg_two_over_sigma);
                }
            dot_rows(zc, n, d, Yt.data(), K, Kp, two_over_sigma, dist);
            std::fill(rs, rs + K, 0.0f);
            for (uint64_t j = 0; j < n; ++j) {
                const uint64_t i = cells[j];
                const uint32_t b = lab[i];
                float* r = R + i * K;
                update_row(dist + j * K, rt + b * K, r, K);
                float* o = dO + b * K;
                for (uint64_t k = 0; k < K; ++k) {
                    rs[k] += r[k];
                    o[k] += r[k];
                }
            }
            for (uint64_t b = 0; b < B; ++b)
                for (uint64_t k = 0; k < K; ++k) dE[b * K + k] = std::fma(rs[k], Pr_b[b], dE[b * K + k]);
        });
        for (uint64_t c = 0; c < nc; ++c)
            for (uint64_t x = 0; x < BK; ++x) {
                E[x] += delta_E[c * BK + x];
                O[x] += delta_O[c * BK + x];
            }
    }

    // Z = PCs less the responsibility-weighted batch coefficients of every
    // cluster.  The weighted sums are taken per chunk, a wave of chunks at a
    // time, and added up in chunk order.
    void ridge_correction() {
        Ridge& rg = *ridge;
        rg.prepare(E.data(), O.data(), N_b.data(), alpha);
        const uint64_t K = z.K, d = z.d, width = K * z.B * d;
        std::fill(rg.S.begin(), rg.S.end(), 0.0f);
        for (uint64_t w0 = 0; w0 < z.num_chunks; w0 += wave) {
            const uint64_t w1 = std::min(z.num_chunks, w0 + wave);
            chunks(w0, w1, [&](uint64_t c, uint64_t s) {
                float* acc = S_chunk.data() + (c - w0) * width;
                const uint64_t f = first(c);
                // the share's Z_chunk slab (chunk x d floats) holds the
                // chunk's cell numbers here
                uint32_t* scratch = reinterpret_cast<uint32_t*>(slab(Z_chunk, s, d));
                rg.accumulate(acc, R, pcs, lab, count(c), [f](uint64_t t) { return f + t; }, scratch,
                              slab_of(pack, s));
            });
            team_split(num_threads, width, [&](uint64_t x0, uint64_t x1) {
                for (uint64_t c = 0; c < w1 - w0; ++c) {
                    const float* acc = S_chunk.data() + c * width;
                    for (uint64_t x = x0; x < x1; ++x) rg.S[x] += acc[x];
                }
            });
        }
        rg.coefficients();
        team_split(num_threads, z.N, [&](uint64_t i0, uint64_t i1) { rg.apply(pcs, R, lab, Z, i0, i1); });
    }
};

}  // namespace

void harmony(Arr2<const float> PCs, Arr2<float> Z, Arr2<float> Y, Arr2<float> R, Arr<const uint32_t> batch_labels,
             uint32_t num_batches, uint32_t max_iterations, uint32_t max_clustering_iterations,
             float block_proportion, float tolerance, bool early_stopping, float clustering_tolerance, float theta,
             float tau, float alpha, float sigma, uint32_t chunk_size, uint64_t seed, bool verbose,
             uint32_t num_threads) {
    Run run;
    run.z = check_arguments("harmony", PCs, Z, Y, R, batch_labels, num_batches, max_clustering_iterations,
                            block_proportion, chunk_size);
    require(num_threads > 0, "harmony() needs at least one thread, but num_threads is 0");
    const Sizes& z = run.z;
    const uint64_t N = z.N, d = z.d, K = z.K, B = z.B, BK = B * K;
    uint64_t state = corekit::srand(seed);
    run.num_threads = num_threads;
    run.T = std::min<uint64_t>(num_threads, z.num_chunks);
    run.two_over_sigma = 2.0f / sigma;
    run.sigma = sigma;
    run.alpha = alpha;
    run.pcs = PCs.data();
    run.Z = Z.data();
    run.Y = Y.data();
    run.R = R.data();
    run.lab = batch_labels.data();
    // Chunks of one block: never more than the chunks of all cells.
    run.chunks_per_block = std::min(ceil_div(z.block_size, z.chunk), z.num_chunks);

    // Work buffers (zero-filled); the per-thread slabs serve the T threads
    // of the chunk loops.
    const uint64_t C = z.num_chunks;
    run.N_b.resize(B);
    run.cell_order.resize(N);
    run.Pr_b.resize(B);
    run.theta_batch.resize(B);
    run.cluster_penalty.resize(K);
    run.E.resize(mul_size(B, K, "E"));
    run.O.resize(BK);
    run.diversity.resize(BK);
    run.R_sums.resize(mul_size(C, K, "R_sums"));
    run.delta_O.resize(mul_size(C, BK, "delta_O"));
    run.delta_E.resize(mul_size(run.chunks_per_block, BK, "delta_E"));
    run.ratio.resize(mul_size(run.chunks_per_block, BK, "ratio"));
    run.Y_chunk.resize(mul_size(mul_size(C, K, "Y_chunk"), d, "Y_chunk"));
    run.Z_chunk.resize(mul_size(mul_size(run.T, z.chunk, "Z_chunk"), d, "Z_chunk"));
    run.distances.resize(mul_size(mul_size(run.T, z.chunk, "distances"), K, "distances"));
    run.Kp = ceil_div(K, DOT_TILE) * DOT_TILE;
    run.Yt.resize(mul_size(run.Kp, d, "Y"));
    run.pack.resize(mul_size(run.T, pack_floats(K, d), "pack"));
    run.kmeans_errors.resize(C);
    run.entropy_terms.resize(C);
    Ridge ridge(z);
    run.ridge = &ridge;
    // All chunks' correction sums at once when they take at most 64 MiB,
    // otherwise waves of at least two chunks per thread.
    const uint64_t per_chunk = mul_size(ridge.S.size(), sizeof(float), "R_scaled_PCs_chunk");
    run.wave = std::min<uint64_t>(C, std::max<uint64_t>(2 * run.T, (uint64_t(64) << 20) / per_chunk));
    run.S_chunk.resize(mul_size(run.wave, ridge.S.size(), "R_scaled_PCs_chunk"));
    const Printer out{verbose, max_iterations};

    // Initialisation.
    batch_weights(batch_labels, run.N_b, run.Pr_b, run.theta_batch, z, theta, tau, num_threads);
    LockToggle lock;
    lock.release();
    run.initialize_assignment();
    Objective obj = run.totals();
    float prev_objective = obj.objective;
    normalize_rows_inplace_parallel(run.Y, K, d, num_threads, false);
    lock.take();
    shuffle(run.cell_order, N, &state);
    out.initialized(obj);
    signals();
    lock.release();
    run.exp_neg_two_over_sigma = std::exp(-run.two_over_sigma);

    for (uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
        Window window;
        for (uint64_t ci = 1; ci <= max_clustering_iterations; ++ci) {
            run.update_centroids();
            for (uint64_t bi = 0; bi < z.num_blocks; ++bi) {
                const uint64_t bs = bi * z.block_size;
                run.update_block(bs, std::min(bs + z.block_size, N));
            }
            if (!early_stopping && ci != max_clustering_iterations) {
                lock.take();
                signals();
                lock.release();
                continue;
            }
            obj = run.clustering_objective();
            lock.take();
            signals();
            if (!early_stopping) {
                lock.release();
                break;
            }
            out.clustering(ci, obj);
            lock.release();
            if (window.push(ci, obj.objective, clustering_tolerance)) break;
        }
        run.ridge_correction();
        lock.take();
        out.progress(iteration, obj);
        if (prev_objective - obj.objective < tolerance * std::fabs(prev_objective)) {
            out.converged(iteration);
            return;
        }
        signals();
        lock.release();
        normalize_rows_inplace_parallel(run.Z, N, d, num_threads, false);
        prev_objective = obj.objective;
    }
    lock.take();
    out.failed();
}

}  // namespace tovan::harmonize
