// harmonize: the chunked multithreaded form of Harmony.  Every step is cut
// into chunks of `chunk_size` cells; each chunk writes partial results of its
// own, which are merged in chunk order, so for a fixed chunk_size the results
// do not depend on the number of threads.  One crew of threads serves the
// whole run: every step is handed out as pieces taken as threads come free,
// and the serial merges run on the calling thread between steps.
#include "harmony.hpp"

#include "frame/corekit_api.hpp"

#include <cstring>
#include <cstdlib>
#include <memory>

namespace tovan::harmonize {

using namespace detail;

namespace {

// Cells per piece of a block's responsibilities: ROW_PIECE, or half as
// many when a block would not give every thread of the crew four pieces.
inline constexpr uint64_t ROW_PIECE = 128;

// The run's arrays and work buffers.
struct Run {
    Sizes z;
    uint32_t num_threads;
    uint64_t T;               // threads of the crew
    uint64_t chunks_per_block;
    uint64_t rows_per_piece;  // cells per row piece, at most chunk
    uint64_t pieces_per_chunk;
    float two_over_sigma, exp_neg_two_over_sigma = 0.0f, sigma, alpha;
    Crew* crew = nullptr;

    const float* pcs;
    float *Z, *Y, *R;
    const uint32_t* lab;

    std::vector<uint32_t> N_b, cell_order;
    std::vector<float> Pr_b, theta_batch, cluster_penalty, E, O, diversity;
    // Per chunk: R_sums (K), delta_O, delta_E and ratio (B rows of K, each
    // row a slab), Y_chunk (K x d), S_chunk (K x B x d); per thread:
    // Z_chunk, distances and pack.
    Slabs R_sums, delta_O, delta_E, ratio, Y_chunk, Z_chunk, distances, S_chunk, pack;
    std::vector<float> Yt, kmeans_errors, entropy_terms;
    // The rows of Z in the order of the blocks, taken once per iteration
    // when there is room (`ordered`), so that the blocks read them in
    // sequence.
    std::vector<float> Z_order;
    bool ordered = false;
    // The batch of the cell at each position of the order, so that the
    // blocks read the batches in sequence.
    std::vector<uint32_t> batch_order;
    // Per chunk of the block being updated (on a cache line of its own): its
    // diversity factors not yet computed (batches), and the running sums of
    // its new responsibilities, taken row piece by row piece in cell order by
    // whichever thread holds `adding` (`added` row pieces so far);
    // `rows_done` marks the row pieces whose responsibilities are written
    // (done_stride flags per chunk).
    struct alignas(64) ChunkState {
        std::atomic<uint32_t> ratios_left{0}, adding{0}, added{0};
    };
    std::unique_ptr<ChunkState[]> chunk_state;
    std::unique_ptr<std::atomic<uint8_t>[]> rows_done;
    uint64_t done_stride = 0;
    // The sums of every chunk of every block over the responsibilities it
    // took in the last clustering iteration: `kept_sums` (K each) and their
    // negated batch sums `kept_removal` (B x K each, subtracted from 0 in
    // cell order), which are exactly what taking the same cells out of the
    // masses in the next clustering iteration adds up.  Valid once a
    // clustering iteration has run (`kept`).
    Slabs kept_sums, kept_removal;
    // The new responsibilities of the block's chunks, in the order of the
    // block, which the running sums read (chunks_per_block x chunk x K).
    Slabs fresh;
    bool kept = false;
    uint64_t Kp = 0;           // K rounded up to the product tile
    uint64_t wave = 1;         // chunks whose correction sums are held at once
    Ridge* ridge = nullptr;

    uint64_t first(uint64_t c) const { return c * z.chunk; }
    uint64_t count(uint64_t c) const { return std::min(z.chunk, z.N - c * z.chunk); }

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

    // R, E and O from the centroids as supplied, with the objective partials.
    void initialize_assignment() {
        const uint64_t K = z.K, B = z.B, d = z.d;
        transpose_padded(Y, K, d, Kp, Yt.data());
        pieces(z.num_chunks, [&](uint64_t c, uint64_t t) {
            const uint64_t f = first(c), n = count(c);
            float* dist = distances(t);
            dot_rows(Z + f * d, n, d, Yt.data(), K, Kp, 1.0f, dist);
            float* rs = R_sums(c);
            std::fill(rs, rs + K, 0.0f);
            delta_O.zero(c * B, B);
            float ka = 0.0f, ea = 0.0f;
            for (uint64_t j = 0; j < n; ++j) {
                const uint64_t i = f + j;
                const float* g = dist + j * K;
                float* r = R + i * K;
                initial_row(g, r, K, (double)two_over_sigma);
                float* o = delta_O(c * B + lab[i]);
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
            for (uint64_t c = 0; c < z.num_chunks; ++c) t += R_sums(c)[k];
            for (uint64_t b = 0; b < B; ++b) E[b * K + k] = t * Pr_b[b];
        }
        ranges(B * K, 64, [&](uint64_t x0, uint64_t x1, uint64_t) {
            for (uint64_t x = x0; x < x1; ++x) {
                const uint64_t b = x / K, k = x % K;
                float t = 0.0f;
                for (uint64_t c = 0; c < z.num_chunks; ++c) t += delta_O(c * B + b)[k];
                O[x] = t;
            }
        });
    }

    Objective totals() {
        float ks = 0.0f, es = 0.0f;
        for (uint64_t c = 0; c < z.num_chunks; ++c) ks += kmeans_errors[c];
        for (uint64_t c = 0; c < z.num_chunks; ++c) es += entropy_terms[c];
        return objective_totals(ks, es, E.data(), O.data(), theta_batch.data(), diversity.data(),
                                cluster_penalty.data(), z, sigma);
    }

    // The objective after the blocks of a clustering iteration: OBJ_LANES
    // chunks at a time, whose running sums advance side by side, each in its
    // own cell order.
    static constexpr uint64_t OBJ_LANES = 4;
    uint64_t obj_lanes = 1;   // OBJ_LANES when the threads' scratch holds as many chunks
    // The k-means and entropy terms of the L chunks from c0 on, all of one
    // length, from their dot products in the thread's scratch.
    template <uint64_t L>
    void objective_lanes(uint64_t c0, float* dist) {
        const uint64_t K = z.K, d = z.d, n = count(c0);
        for (uint64_t l = 0; l < L; ++l)
            dot_rows(Z + first(c0 + l) * d, n, d, Yt.data(), K, Kp, 1.0f, dist + l * z.chunk * K);
        float ka[L] = {}, ea[L] = {}, lg[L][16];
        const float* g[L];
        const float* r[L];
        for (uint64_t j = 0; j < n; ++j) {
            for (uint64_t l = 0; l < L; ++l) {
                r[l] = R + (first(c0 + l) + j) * K;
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
    Objective clustering_objective() {
        const uint64_t C = z.num_chunks;
        pieces(ceil_div(C, OBJ_LANES), [&](uint64_t q, uint64_t t) {
            const uint64_t c0 = q * OBJ_LANES, lanes = std::min(OBJ_LANES, C - c0);
            float* dist = distances(t);
            if (obj_lanes == OBJ_LANES && lanes == OBJ_LANES && count(c0 + lanes - 1) == z.chunk) {
                objective_lanes<OBJ_LANES>(c0, dist);
            } else {
                for (uint64_t c = c0; c < c0 + lanes; ++c) objective_lanes<1>(c, dist);
            }
        });
        return totals();
    }

    void update_centroids() {
        const uint64_t K = z.K, d = z.d;
        pieces(z.num_chunks, [&](uint64_t c, uint64_t t) {
            const uint64_t f = first(c);
            weighted_sums(R + f * K, Z + f * d, count(c), K, d, Y_chunk(c), pack(t));
        });
        // The chunks' sums added up in chunk order, a range of entries at a
        // time (contiguous in every chunk's sums), then the rows scaled.
        ranges(K * d, 256, [&](uint64_t x0, uint64_t x1, uint64_t) {
            std::fill(Y + x0, Y + x1, 0.0f);
            for (uint64_t c = 0; c < z.num_chunks; ++c) {
                const float* yc = Y_chunk(c);
                for (uint64_t x = x0; x < x1; ++x) Y[x] += yc[x];
            }
        });
        ranges(K, 64, [&](uint64_t k0, uint64_t k1, uint64_t) {
            for (uint64_t k = k0; k < k1; ++k) scale_centroid(Y + k * d, d);
        });
        transpose_padded(Y, K, d, Kp, Yt.data());
    }
    // A centroid scaled to unit length.
    static void scale_centroid(float* y, uint64_t d) {
        float s = 0.0f;
        for (uint64_t j = 0; j < d; ++j) s += y[j] * y[j];
        const float y0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
        const float f = (y0 * (s * (y0 * y0) - 3.0f)) * -0.5f;
        for (uint64_t j = 0; j < d; ++j) y[j] *= f;
    }

    // batch_order from the order.
    void order_batches() {
        ranges(z.N, 4096, [&](uint64_t p0, uint64_t p1, uint64_t) {
            for (uint64_t p = p0; p < p1; ++p) batch_order[p] = lab[cell_order[p]];
        });
    }

    // Z_order from Z.
    void order_rows() {
        if (!ordered) return;
        const uint64_t d = z.d;
        ranges(z.N, 1024, [&](uint64_t p0, uint64_t p1, uint64_t) {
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

    // ---- The block update, in pieces.  Block n covers the positions
    // [bs, be) of the order; its chunks are chunk_size positions each, its
    // row pieces rows_per_piece positions within one chunk.  In the first
    // clustering iteration the sums of each chunk's old responsibilities go
    // to buffer n % 2, so that they are taken for the next block while this
    // one is updated; later ones start from the kept sums.
    struct Block {
        uint64_t n, bs, be, nc, buf;
        uint64_t row_pieces;   // of all chunks
    };
    Block block(uint64_t n) const {
        Block b;
        b.n = n;
        b.bs = n * z.block_size;
        b.be = std::min(b.bs + z.block_size, z.N);
        b.nc = ceil_div(b.be - b.bs, z.chunk);
        b.buf = n & 1;
        const uint64_t last = b.be - (b.bs + (b.nc - 1) * z.chunk);
        b.row_pieces = (b.nc - 1) * pieces_per_chunk + ceil_div(last, rows_per_piece);
        return b;
    }
    float* sums_of(const Block& b, uint64_t c) { return R_sums(b.buf * chunks_per_block + c); }
    // Chunk c's change of O: B slabs from dO_first, row x (a batch) at dO_of.
    uint64_t dO_first(const Block& b, uint64_t c) const { return (b.buf * chunks_per_block + c) * z.B; }
    float* dO_of(const Block& b, uint64_t c, uint64_t x) { return delta_O(dO_first(b, c) + x); }

    // The old responsibilities of chunk c leave the masses: the piece that
    // needs neither the block's masses nor its new responsibilities.
    void removal_piece(const Block& b, uint64_t c) {
        const uint64_t K = z.K;
        const uint64_t p0 = b.bs + c * z.chunk, n = std::min(z.chunk, b.be - p0);
        const uint32_t* cells = cell_order.data() + p0;
        const uint32_t* batches = batch_order.data() + p0;
        float* rs = sums_of(b, c);
        std::fill(rs, rs + K, 0.0f);
        delta_O.zero(dO_first(b, c), z.B);
        for (uint64_t j = 0; j < n; ++j) {
            const float* r = R + (uint64_t)cells[j] * K;
            float* o = dO_of(b, c, batches[j]);
            for (uint64_t k = 0; k < K; ++k) {
                rs[k] += r[k];
                o[k] -= r[k];
            }
        }
    }

    // Chunk c of block b among the chunks of all blocks.
    uint64_t kept_chunk(const Block& b, uint64_t c) const { return b.n * chunks_per_block + c; }

    // Diversity factors of chunk c and batch x (piece c * B + x); with the
    // sums kept from the last clustering iteration, the batch's removal
    // starts the chunk's change of O.
    void ratio_piece(const Block& b, uint64_t p) {
        const uint64_t K = z.K, B = z.B, c = p / B, x = p % B;
        const float* rs = sums_of(b, c);
        float* dO = dO_of(b, c, x);
        if (kept) {
            const uint64_t g = kept_chunk(b, c);
            rs = kept_sums(g);
            const float* old = kept_removal(g * B + x);
            std::copy(old, old + K, dO);
        }
        float* dE = delta_E(p);
        float* rt = ratio(p);
        for (uint64_t k = 0; k < K; ++k) {
            const float m = Pr_b[x] * rs[k];
            dE[k] = -m;
            const float e = E[x * K + k] - m;
            const float o = dO[k] + O[x * K + k];
            rt[k] = diversity_factor(e, o, theta_batch[x], exp_neg_two_over_sigma);
        }
    }

    // New responsibilities of one row piece, from the dot products of its
    // cells (taken here into the thread's scratch), once the chunk's
    // diversity factors are in; then the chunk's running sums advance over
    // every row piece done in a row.
    void row_piece(const Block& b, uint64_t p, uint64_t t) {
        const uint64_t K = z.K, B = z.B, d = z.d, c = p / pieces_per_chunk, q = p % pieces_per_chunk;
        const uint64_t j0 = q * rows_per_piece;
        const uint64_t p0 = b.bs + c * z.chunk, n = std::min(z.chunk, b.be - p0);
        const uint64_t m = std::min(rows_per_piece, n - j0);
        const uint32_t* mine = cell_order.data() + p0 + j0;
        float* dist = distances(t);
        if (ordered)
            dot_rows(Z_order.data() + (p0 + j0) * d, m, d, Yt.data(), K, Kp, 1.0f, dist);
        else
            dot_rows_at([&](uint64_t j) -> const float* { return Z + (uint64_t)mine[j] * d; }, m, d, Yt.data(), K,
                        Kp, 1.0f, [&](uint64_t j) { return dist + j * K; });
        // The chunk's factors are pieces handed out before this one: they
        // are running or done.
        await_zero(chunk_state[c].ratios_left);
        // The rows of cells scattered over the whole data: each cell's are
        // fetched a few cells ahead.
        constexpr uint64_t AHEAD = 4;
        auto fetch = [&](uint64_t j) {
            const char* r = (const char*)(R + (uint64_t)mine[j] * K);
            for (uint64_t x = 0; x < K * sizeof(float); x += 64) __builtin_prefetch(r + x, 1, 3);
        };
        for (uint64_t j = 0; j < std::min(AHEAD, m); ++j) fetch(j);
        for (uint64_t j = 0; j < m; ++j) {
            if (j + AHEAD < m) fetch(j + AHEAD);
            const uint64_t i = mine[j];
            float* r = fresh(c) + (j0 + j) * K;
            update_row(dist + j * K, ratio(c * B + batch_order[p0 + j0 + j]), r, K, two_over_sigma);
            std::memcpy(R + i * K, r, K * sizeof(float));
        }
        rows_done[c * done_stride + q].store(1, std::memory_order_seq_cst);
        add_rows(b, c, n);
    }

    // Advance chunk c's sums over the row pieces done in a row from the
    // first not yet added, unless another thread is at it (it then sees the
    // piece just marked done before it lets go).
    void add_rows(const Block& b, uint64_t c, uint64_t n) {
        const uint64_t K = z.K, B = z.B;
        const uint64_t pieces = ceil_div(n, rows_per_piece);
        const uint32_t* batches = batch_order.data() + b.bs + c * z.chunk;
        std::atomic<uint8_t>* done = rows_done.get() + c * done_stride;
        ChunkState& st = chunk_state[c];
        for (;;) {
            if (st.adding.exchange(1, std::memory_order_seq_cst)) return;
            uint64_t a = st.added.load(std::memory_order_relaxed);
            const uint64_t g = kept_chunk(b, c);
            float* rs = kept_sums(g);
            for (; a < pieces && done[a].load(std::memory_order_acquire); ++a) {
                if (a == 0) {
                    std::fill(rs, rs + K, 0.0f);
                    kept_removal.zero(g * B, B);
                }
                const uint64_t j1 = std::min(n, (a + 1) * rows_per_piece);
                for (uint64_t j = a * rows_per_piece; j < j1; ++j) {
                    const uint64_t x = batches[j];
                    const float* r = fresh(c) + j * K;
                    float* o = dO_of(b, c, x);
                    float* e = kept_removal(g * B + x);
                    for (uint64_t k = 0; k < K; ++k) {
                        rs[k] += r[k];
                        o[k] += r[k];
                        e[k] -= r[k];
                    }
                }
            }
            st.added.store((uint32_t)a, std::memory_order_release);
            if (a == pieces) {
                // The chunk is complete; `adding` stays held.
                for (uint64_t x = 0; x < B; ++x) {
                    float* dE = delta_E(c * B + x);
                    for (uint64_t k = 0; k < K; ++k) dE[k] = std::fma(rs[k], Pr_b[x], dE[k]);
                }
                return;
            }
            st.adding.store(0, std::memory_order_seq_cst);
            if (!done[a].load(std::memory_order_seq_cst)) return;
        }
    }

    // Wait until a count that pieces taken earlier bring down reaches zero.
    static void await_zero(const std::atomic<uint32_t>& left) {
        if (left.load(std::memory_order_acquire) == 0) return;
        const uint64_t t0 = __builtin_ia32_rdtsc();
        while (left.load(std::memory_order_acquire) != 0) {
            if (__builtin_ia32_rdtsc() - t0 < 20000)
                __builtin_ia32_pause();
            else
                sched_yield();
        }
    }

    // Every block of one clustering iteration, one step each: the diversity
    // factors of the block's chunks first, then its new responsibilities
    // (each row piece once its chunk's factors are in), then, in the first
    // clustering iteration only, the removal sums of the next block; the
    // masses are merged between steps.
    void update_blocks() {
        const uint64_t B = z.B, K = z.K;
        Block cur = block(0);
        if (!kept) pieces(cur.nc, [&](uint64_t c, uint64_t) { removal_piece(cur, c); });
        for (uint64_t n = 0; n < z.num_blocks; ++n) {
            const bool more = n + 1 < z.num_blocks;
            const Block next = more ? block(n + 1) : cur;
            for (uint64_t c = 0; c < cur.nc; ++c) {
                chunk_state[c].ratios_left.store((uint32_t)B, std::memory_order_relaxed);
                chunk_state[c].adding.store(0, std::memory_order_relaxed);
                chunk_state[c].added.store(0, std::memory_order_relaxed);
                for (uint64_t q = 0; q < pieces_per_chunk; ++q)
                    rows_done[c * done_stride + q].store(0, std::memory_order_relaxed);
            }
            const uint64_t F = cur.nc * z.B, P = cur.row_pieces, Q = more && !kept ? next.nc : 0;
            pieces(F + P + Q, [&](uint64_t p, uint64_t t) {
                if (p < F) {
                    ratio_piece(cur, p);
                    chunk_state[p / B].ratios_left.fetch_sub(1, std::memory_order_acq_rel);
                } else if (p < F + P) {
                    row_piece(cur, p - F, t);
                } else {
                    removal_piece(next, p - F - P);
                }
            });
            for (uint64_t c = 0; c < cur.nc; ++c) {
                for (uint64_t x = 0; x < B; ++x) {
                    const float* dE = delta_E(c * B + x);
                    const float* dO = dO_of(cur, c, x);
                    float* e = E.data() + x * K;
                    float* o = O.data() + x * K;
                    for (uint64_t k = 0; k < K; ++k) {
                        e[k] += dE[k];
                        o[k] += dO[k];
                    }
                }
            }
            cur = next;
        }
        kept = true;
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
            pieces(w1 - w0, [&](uint64_t q, uint64_t t) {
                const uint64_t c = w0 + q;
                float* acc = S_chunk(q);
                const uint64_t f = first(c);
                // the thread's Z_chunk slab (chunk x d floats) holds the
                // chunk's cell numbers here
                uint32_t* scratch = reinterpret_cast<uint32_t*>(Z_chunk(t));
                rg.accumulate(acc, R, pcs, lab, count(c), [f](uint64_t u) { return f + u; }, scratch,
                              pack(t));
            });
            ranges(width, 2048, [&](uint64_t x0, uint64_t x1, uint64_t) {
                for (uint64_t c = 0; c < w1 - w0; ++c) {
                    const float* acc = S_chunk(c);
                    for (uint64_t x = x0; x < x1; ++x) rg.S[x] += acc[x];
                }
            });
        }
        rg.coefficients();
        ranges(z.N, 512, [&](uint64_t i0, uint64_t i1, uint64_t) { rg.apply(pcs, R, lab, Z, i0, i1); });
    }

    // Rows of a matrix scaled to unit length.
    void normalize(float* a, uint64_t rows) {
        const uint64_t d = z.d;
        ranges(rows, 1024, [&](uint64_t i0, uint64_t i1, uint64_t) { normalize_rows_inplace(a + i0 * d, i1 - i0, d); });
    }
};

// Multiply-adds of one pass over the cells (N x K x d) worth one more thread.
inline constexpr uint64_t PASS_GRAIN = uint64_t(1) << 21;

// Passes over the cells of one clustering iteration, about: the centroid
// sums, the dot products and the blocks.
inline constexpr uint64_t PASSES_PER_CLUSTERING = 4;

// The work of a call: one pass over the cells (N x K x d multiply-adds), and
// all passes of every iteration allowed.
Work pass_work(const Sizes& z) {
    uint64_t work;
    if (__builtin_mul_overflow(z.N * z.K, z.d, &work)) work = ~uint64_t(0);
    return Work{work, PASS_GRAIN};
}
Work call_work(const Sizes& z, uint32_t max_iterations, uint32_t max_clustering_iterations) {
    const Work pass = pass_work(z);
    uint64_t passes = (uint64_t)std::max<uint32_t>(max_iterations, 1) * max_clustering_iterations, units;
    if (__builtin_mul_overflow(passes, PASSES_PER_CLUSTERING, &passes) ||
        __builtin_mul_overflow(pass.units, passes, &units))
        units = ~uint64_t(0);
    return Work{units, PASS_GRAIN};
}

// The crew: at most one thread per chunk, and as many as a pass pays for;
// beyond the free cores as many as the whole call's work allows (a long
// call takes threads that wait for a core now and then, each holding up
// only the piece it has).
uint64_t crew_size(uint32_t num_threads, const Sizes& z, const Work& call) {
    const Work pass = pass_work(z);
    const uint64_t T = std::min<uint64_t>(num_threads, z.num_chunks);
    const uint64_t cap = std::min(T, std::max<uint64_t>(1, pass.units / pass.grain));
    return std::max(team_for(T, pass), team_for(cap, call));
}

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
    const Work call = call_work(z, max_iterations, max_clustering_iterations);
    run.T = crew_size(num_threads, z, call);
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
    const uint64_t row_piece = z.block_size / ROW_PIECE >= 4 * run.T ? ROW_PIECE : ROW_PIECE / 2;
    run.rows_per_piece = std::min(row_piece, z.chunk);
    run.pieces_per_chunk = ceil_div(z.chunk, run.rows_per_piece);

    // Work buffers (zero-filled); the per-thread slabs serve the T threads
    // of the crew.  The sums of a block's chunks are kept twice over: for the
    // block being updated and the next one.
    const uint64_t C = z.num_chunks, cpb = run.chunks_per_block;
    run.N_b.resize(B);
    run.cell_order.resize(N);
    run.batch_order.resize(N);
    run.Pr_b.resize(B);
    run.theta_batch.resize(B);
    run.cluster_penalty.resize(K);
    run.E.resize(mul_size(B, K, "E"));
    run.O.resize(BK);
    run.diversity.resize(BK);
    const uint64_t sums_chunks = std::max(C, 2 * cpb);
    run.R_sums.resize(sums_chunks, K, "R_sums");
    run.delta_O.resize(mul_size(sums_chunks, B, "delta_O"), K, "delta_O");
    run.delta_E.resize(mul_size(cpb, B, "delta_E"), K, "delta_E");
    run.ratio.resize(mul_size(cpb, B, "ratio"), K, "ratio");
    run.chunk_state.reset(new Run::ChunkState[cpb]);
    const uint64_t kept_chunks = mul_size(z.num_blocks, cpb, "R_sums");
    run.kept_sums.resize(kept_chunks, K, "R_sums");
    run.fresh.resize(cpb, mul_size(z.chunk, K, "R"), "R", false);
    run.kept_removal.resize(mul_size(kept_chunks, B, "delta_O"), K, "delta_O");
    run.done_stride = ceil_div(run.pieces_per_chunk, 64) * 64;
    run.rows_done.reset(new std::atomic<uint8_t>[mul_size(cpb, run.done_stride, "row pieces")]);
    run.Y_chunk.resize(C, mul_size(K, d, "Y_chunk"), "Y_chunk", false);
    run.Z_chunk.resize(run.T, mul_size(z.chunk, d, "Z_chunk"), "Z_chunk", false);
    // The objective takes OBJ_LANES chunks at a time unless they are long.
    run.obj_lanes = C >= Run::OBJ_LANES && z.chunk <= 4096 ? Run::OBJ_LANES : 1;
    run.distances.resize(run.T, mul_size(mul_size(run.obj_lanes, z.chunk, "distances"), K, "distances"), "distances", false);
    // The rows of Z are kept in the order of the blocks when they take at
    // most 256 MiB.
    run.ordered = mul_size(N, d, "Z") <= (uint64_t(1) << 26);
    if (run.ordered) run.Z_order.resize(N * d);
    run.Kp = ceil_div(K, DOT_TILE) * DOT_TILE;
    run.Yt.resize(mul_size(run.Kp, d, "Y"));
    run.pack.resize(run.T, pack_floats(K, d), "pack", false);
    run.kmeans_errors.resize(C);
    run.entropy_terms.resize(C);
    Ridge ridge(z);
    run.ridge = &ridge;
    // All chunks' correction sums at once when they take at most 64 MiB,
    // otherwise waves of at least two chunks per thread.
    const uint64_t per_chunk = mul_size(ridge.S.size(), sizeof(float), "R_scaled_PCs_chunk");
    run.wave = std::min<uint64_t>(C, std::max<uint64_t>(2 * run.T, (uint64_t(64) << 20) / per_chunk));
    run.S_chunk.resize(run.wave, ridge.S.size(), "R_scaled_PCs_chunk", false);
    const Printer out{verbose, max_iterations};

    batch_weights(batch_labels, run.N_b, run.Pr_b, run.theta_batch, z, theta, tau, (uint32_t)run.T);
    LockToggle lock;
    lock.release();
    Workload workload(call.units, call.grain);
    crew(run.T, [&](Crew& team) {
        run.crew = &team;
        // Initialisation.
        run.initialize_assignment();
        Objective obj = run.totals();
        float prev_objective = obj.objective;
        run.normalize(run.Y, K);
        lock.take();
        shuffle(run.cell_order, N, &state);
        out.initialized(obj);
        signals();
        lock.release();
        run.order_batches();
        run.order_rows();
        run.exp_neg_two_over_sigma = std::exp(-run.two_over_sigma);

        for (uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
            Window window;
            for (uint64_t ci = 1; ci <= max_clustering_iterations; ++ci) {
                run.update_centroids();
                run.update_blocks();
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
            run.normalize(run.Z, N);
            run.order_rows();
            prev_objective = obj.objective;
        }
        lock.take();
        out.failed();
    });
}

}  // namespace tovan::harmonize
