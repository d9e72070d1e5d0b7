// UMAP: fuzzy membership weights from nearest-neighbour distances, and the
// layout optimisation over weighted edges.
#pragma once

#include "common.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <new>

namespace tovan::embed {

// ---------------------------------------------------------------------------
// Fuzzy weights.

// One row: binary search of the kernel width at which the smoothed neighbour
// count equals log2(K), then the weights.
inline void fuzzy_row(const float* d, float* out, uint64_t K, float target) {
    const float rho = d[0];
    float ith_sum = 0.0f;
    for (uint64_t j = 0; j < K; ++j) ith_sum += d[j];
    const float mean_ith = (1.0f / (float)K) * ith_sum;
    const double floor = (double)mean_ith * 0.001;
    float lo = 0.0f, hi = FLOAT_MAX, mid = 1.0f;
    for (int step = 0; step < 64; ++step) {
        const float inv = 1.0f / mid;
        float psum = 0.0f;
        for (uint64_t j = 0; j < K; ++j) {
            const float gap = d[j] - rho;
            psum += gap <= 0.0f ? 1.0f : ::expf((rho - d[j]) * inv);
        }
        if (std::fabs((double)(psum - target)) < 1e-5) break;
        if (psum > target) {
            hi = mid;
            mid = (mid + lo) * 0.5f;
        } else {
            lo = mid;
            mid = hi == FLOAT_MAX ? mid + mid : (mid + hi) * 0.5f;
        }
    }
    float sigma = mid;
    if (floor > (double)mid) sigma = (float)floor;
    const float inv = 1.0f / sigma;
    for (uint64_t j = 0; j < K; ++j) {
        const float gap = d[j] - rho;
        out[j] = (gap <= 0.0f || sigma == 0.0f) ? 1.0f : ::expf((rho - d[j]) * inv);
    }
}

// The fuzzy membership weight of every (cell, neighbour) pair.
//   distances[N, K]       in: each cell's distances to its K neighbours,
//                         nearest first
//   data[N x K]           out, caller-allocated: the weights, row-major
inline void umap_fuzzy_weights(Arr2<const float> distances, Arr<float> data, uint32_t num_threads) {
    const uint64_t N = (uint64_t)distances.rows(), K = (uint64_t)distances.cols();
    require(K >= 1 || N == 0, "distances must have at least one column (one neighbour per cell)");
    if (K && N > (uint64_t)INT64_MAX / K)
        throw Error(PyExc_OverflowError, "distances has too many entries");
    require((uint64_t)data.size() >= N * K,
            "data has %s entries, but distances has %s rows x %s columns = %s entries", commas(data.usize()).c_str(),
            commas(N).c_str(), commas(K).c_str(), commas(N * K).c_str());
    const float target = ::log2f((float)K);
    const float* D = distances.data();
    float* out = data.data();
    if (num_threads == 1) {
        for (uint64_t i = 0; i < N; ++i) fuzzy_row(D + i * K, out + i * K, K, target);
        return;
    }
    if (N == 0) {
        Unlocked nogil;
        return;
    }
    // Rows are independent: they go to the threads in chunks as the threads
    // come free.
    const uint64_t T = team_or_default(num_threads);
    Unlocked nogil;
    chunked(T, N, [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) fuzzy_row(D + i * K, out + i * K, K, target);
    });
}

// ---------------------------------------------------------------------------
// Layout optimisation.

// Loads and stores of layout coordinates.  The parallel epochs update rows
// that other threads may read or write at the same time (the last write
// wins); relaxed atomic accesses keep that well defined and compile to plain
// moves.
inline float ld(float* p) { return std::atomic_ref<float>(*p).load(std::memory_order_relaxed); }
inline void st(float* p, float v) { std::atomic_ref<float>(*p).store(v, std::memory_order_relaxed); }

inline float clamp4(float m) {
    if (m > 4.0f) m = 4.0f;
    if (m < -4.0f) m = -4.0f;
    return m;
}

struct EpochCoefs {
    float a, b, attract, repel;
    double b_minus_1;
};

// The arithmetic of one used edge, in three steps: the attraction between
// head u and tail v (the tail row written back at once), the push of the
// head away from each negative sample, and the head row written back.
// `stride` is the row length of the layout (at least 2; only the first two
// columns are used).
struct Head {
    float* row;
    uint32_t u;
    float x, y;
};

inline Head attract(float* Y, uint64_t stride, uint32_t u, uint32_t v, const EpochCoefs& c) {
    Head H{Y + (uint64_t)u * stride, u, 0.0f, 0.0f};
    float* V = Y + (uint64_t)v * stride;
    H.x = ld(H.row);
    H.y = ld(H.row + 1);
    float vx = ld(V), vy = ld(V + 1);
    const float dx = H.x - vx, dy = H.y - vy;
    const float d2 = std::fma(dx, dx, dy * dy);
    if (d2 > 0.0f) {
        const float q = (float)std::pow((double)d2, c.b_minus_1);
        const float coef = (q * c.attract) / std::fma(q, d2 * c.a, 1.0f);
        const float mx = clamp4(coef * dx), my = clamp4(coef * dy);
        H.x += mx;
        H.y += my;
        vx -= mx;
        vy -= my;
    }
    st(V, vx);
    st(V + 1, vy);
    return H;
}

inline void repel(Head& H, float* Y, uint64_t stride, uint32_t k, const EpochCoefs& c) {
    if (k == H.u) return;
    float* O = Y + (uint64_t)k * stride;
    const float dx = H.x - ld(O), dy = H.y - ld(O + 1);
    const float d2 = std::fma(dx, dx, dy * dy);
    if (d2 > 0.0f) {
        const float q = ::powf(d2, c.b);
        const float den = (float)(((double)(q * c.a) + 1.0) * ((double)d2 + 0.001));
        const float coef = c.repel / den;
        H.x += clamp4(coef * dx);
        H.y += clamp4(coef * dy);
    }
}

inline void settle(const Head& H) {
    st(H.row, H.x);
    st(H.row + 1, H.y);
}

// The draws of a run of used edges, taken ahead of their arithmetic by
// `edge_run`: at most kHeldEdges edges and kHeldSamples negative samples.
inline constexpr uint32_t kHeldSamples = 320;
inline constexpr uint32_t kHeldEdges = 64;

struct Held {
    uint32_t heads[kHeldEdges], tails[kHeldEdges];
    uint32_t ks[kHeldSamples];

    // Asks for the rows of held edge j: its head and tail to be written,
    // its negative samples to be read.
    void fetch(const float* Y, uint64_t stride, uint32_t j, uint32_t n) const {
        __builtin_prefetch(Y + (uint64_t)heads[j] * stride, 1);
        __builtin_prefetch(Y + (uint64_t)tails[j] * stride, 1);
        for (uint32_t p = 0; p < n; ++p) __builtin_prefetch(Y + (uint64_t)ks[(uint64_t)j * n + p] * stride);
    }
};

// How many edges ahead of its arithmetic a held edge's rows are asked for
// again: other threads may have taken them since the draws.
inline constexpr uint32_t kAhead = 8;

// Edges first .. end - 1 in order, edge i drawing from the generator state
// state_of(i).  An edge's draws (whether it is used, then its negative
// samples) depend only on its generator state, never on the layout, so the
// draws of a run of edges are taken before their arithmetic: the numbers are
// the same, and the rows the arithmetic will touch are fetched meanwhile
// instead of one after another as each step needs them.
template <class I, class StateOf>
inline void edge_run(float* Y, uint64_t stride, const I* h, const I* t, const float* w, uint64_t first,
                     uint64_t end, uint32_t num_vertices, uint32_t negative_sample_rate, const EpochCoefs& c,
                     Held& held, StateOf state_of) {
    const uint32_t n = negative_sample_rate;
    const uint32_t per_run = n == 0 ? kHeldEdges : kHeldSamples / n;
    uint64_t i = first;
    if (per_run == 0) {
        // More negative samples per edge than are held: one edge at a time,
        // each sample drawn just before its arithmetic.
        for (; i < end; ++i) {
            uint64_t* s = state_of(i);
            const float z = corekit::random_uniform(s);
            if (z > w[i]) continue;
            Head H = attract(Y, stride, (uint32_t)h[i], (uint32_t)t[i], c);
            for (uint32_t p = 0; p < n; ++p) repel(H, Y, stride, corekit::randint(num_vertices, s), c);
            settle(H);
        }
        return;
    }
    const uint32_t limit = per_run < kHeldEdges ? per_run : kHeldEdges;
    while (i < end) {
        uint32_t m = 0;
        for (; i < end && m < limit; ++i) {
            uint64_t* s = state_of(i);
            const float z = corekit::random_uniform(s);
            if (z > w[i]) continue;
            // Each row is asked for as soon as its number is drawn, not in
            // one go after the edge's draws (`Held::fetch`): spread out
            // between the draws, the requests start earlier and measured
            // faster on 8 threads.
            const uint32_t u = (uint32_t)h[i], v = (uint32_t)t[i];
            __builtin_prefetch(Y + (uint64_t)u * stride, 1);
            __builtin_prefetch(Y + (uint64_t)v * stride, 1);
            uint32_t* k = held.ks + (uint64_t)m * n;
            for (uint32_t p = 0; p < n; ++p) {
                k[p] = corekit::randint(num_vertices, s);
                __builtin_prefetch(Y + (uint64_t)k[p] * stride);
            }
            held.heads[m] = u;
            held.tails[m] = v;
            ++m;
        }
        for (uint32_t j = 0; j < m; ++j) {
            if (j + kAhead < m) held.fetch(Y, stride, j + kAhead, n);
            Head H = attract(Y, stride, held.heads[j], held.tails[j], c);
            const uint32_t* k = held.ks + (uint64_t)j * n;
            for (uint32_t p = 0; p < n; ++p) repel(H, Y, stride, k[p], c);
            settle(H);
        }
    }
}

// Optimises the layout in place over num_iterations epochs of edge moves.
//   embedding[n, d]       in and out: the layout of the n vertices (d >= 2;
//                         the first two coordinates move)
//   head, tail [ne]       in: the edges' endpoints, vertices below n
//   weights[ne]           in: the chance of each edge to move in an epoch
//   a, b                  the curve of the attraction and repulsion forces
//   gamma                 the weight of repulsion
//   initial_alpha         the learning rate of the first epoch, falling
//                         linearly to 0
//   negative_sample_rate  repelling vertices drawn per moved edge
template <class I>
void umap_optimize(Arr2<float> embedding, Arr<const I> head, Arr<const I> tail, Arr<const float> weights,
                   uint32_t num_iterations, float a, float b, float gamma, float initial_alpha,
                   uint32_t negative_sample_rate, uint32_t seed, uint32_t num_threads) {
    const uint64_t rows = (uint64_t)embedding.rows(), stride = (uint64_t)embedding.cols();
    require(rows > 0, "embedding has no rows: there must be at least one vertex");
    require(stride >= 2, "embedding must have at least 2 columns, but has %s", commas(stride).c_str());
    const uint32_t nv = fit_u32(rows, "the number of vertices");
    const uint32_t ne = fit_u32((uint64_t)head.size(), "the number of edges");
    require((uint64_t)tail.size() >= ne, "tail has %s entries, but head has %s", commas(tail.usize()).c_str(),
            commas(ne).c_str());
    require((uint64_t)weights.size() >= ne, "weights has %s entries, but head has %s",
            commas(weights.usize()).c_str(), commas(ne).c_str());
    // Edge endpoints are used as 32-bit vertex numbers: every one must name a
    // row of the layout.
    {
        const I* h = head.data();
        const I* t = tail.data();
        uint64_t bad_h = ne, bad_t = ne;
        for (uint64_t i = 0; i < ne; ++i)
            if (h[i] < 0 || (uint64_t)h[i] >= nv) {
                bad_h = i;
                break;
            }
        for (uint64_t i = 0; i < ne; ++i)
            if (t[i] < 0 || (uint64_t)t[i] >= nv) {
                bad_t = i;
                break;
            }
        require(bad_h == ne, "head[%s] = %lld is not below the number of vertices, %s", commas(bad_h).c_str(),
                (long long)(bad_h < ne ? h[bad_h] : 0), commas(nv).c_str());
        require(bad_t == ne, "tail[%s] = %lld is not below the number of vertices, %s", commas(bad_t).c_str(),
                (long long)(bad_t < ne ? t[bad_t] : 0), commas(nv).c_str());
    }

    std::unique_ptr<uint64_t[]> rng(new uint64_t[nv]);
    uint64_t* state = rng.get();
    for (uint32_t r = 0; r < nv; ++r) state[r] = corekit::srand((uint64_t)(uint32_t)(seed + r));

    float* Y = embedding.data();
    // Scale, jitter and per-column rescale of the starting layout.
    float m = 0.0f;
    for (uint64_t r = 0; r < nv; ++r)
        for (int c = 0; c < 2; ++c) {
            const float x = std::fabs(Y[r * stride + c]);
            if (x > m) m = x;
        }
    // An all-zero layout has no extent to scale by: keep it as it is.
    const float scale = m > 0.0f ? 10.0f / m : 1.0f;
    for (uint64_t r = 0; r < nv; ++r)
        for (int c = 0; c < 2; ++c) {
            float& x = Y[r * stride + c];
            const float p = scale * x;
            const float n = corekit::random_normal(&state[r]);
            x = (float)std::fma((double)n, 0.0001, (double)p);
        }
    for (int c = 0; c < 2; ++c) {
        float lo = Y[c], hi = Y[c];
        for (uint64_t r = 1; r < nv; ++r) {
            const float x = Y[r * stride + c];
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
        const float f = hi > lo ? 10.0f / (hi - lo) : 0.0f;
        for (uint64_t r = 0; r < nv; ++r) {
            float& x = Y[r * stride + c];
            x = (x - lo) * f;
        }
    }

    uint32_t T = num_threads < nv ? num_threads : nv;
    if (T >= 2) {
        for (uint32_t t = 0; t < T; ++t) state[t] = corekit::srand((uint64_t)(uint32_t)(seed + t));
    } else if (T == 0) {
        const uint32_t def = (uint32_t)omp_get_max_threads();
        T = def < nv ? def : nv;
        if (T == 0) T = 1;
    }
    const bool serial = num_threads != 0 && T == 1;

    const I* h = head.data();
    const I* t = tail.data();
    const float* w = weights.data();
    const float inv_iter = 1.0f / (float)num_iterations;
    auto coefs = [&](uint32_t epoch) {
        const float modifier = std::fma(-(float)epoch, inv_iter, 1.0f);
        const float alpha = initial_alpha * modifier;
        EpochCoefs c;
        c.a = a;
        c.b = b;
        c.b_minus_1 = (double)b - 1.0;
        c.attract = (float)(-2.0 * (double)a * (double)b * (double)alpha);
        c.repel = (float)(2.0 * (double)gamma * (double)b * (double)alpha);
        return c;
    };
    if (serial) {
        Held held;
        for (uint32_t epoch = 0; epoch < num_iterations; ++epoch) {
            const EpochCoefs c = coefs(epoch);
            edge_run(Y, stride, h, t, w, 0, ne, nv, negative_sample_rate, c, held,
                     [&](uint64_t i) { return &state[(uint32_t)h[i]]; });
            check_signals();
        }
        return;
    }
    // The T shares of every epoch, each with its own edge range and
    // generator state, are taken by one crew as its threads come free; the
    // calling thread checks for signals between epochs.
    LongUnlock nogil;
    Workload work(ne * (1 + (uint64_t)negative_sample_rate) * num_iterations, grain::kEntries);
    crew(T, [&](Crew& team) {
        for (uint32_t epoch = 0; epoch < num_iterations; ++epoch) {
            const EpochCoefs c = coefs(epoch);
            team.pieces(T, [&](uint64_t s, uint64_t) {
                const Range r = split(ne, T, s);
                // The share's state lives in a local for the epoch: the
                // shares' states share cache lines.
                uint64_t local = state[s];
                Held held;
                edge_run(Y, stride, h, t, w, r.first, r.end, nv, negative_sample_rate, c, held,
                         [&](uint64_t) { return &local; });
                state[s] = local;
            });
            nogil.check_signals();
        }
    });
}

}  // namespace tovan::embed
