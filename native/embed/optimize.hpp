// PaCMAP and LocalMAP optimisation: pair forces with phase-dependent weights
// and Adam steps, in a fast single-thread form (each pair once, scattered to
// both cells), a per-cell serial form and a per-cell parallel form.  The two
// per-cell forms give the same bits for every thread count.
#pragma once

#include "pairs.hpp"

#include <cmath>

namespace tovan::embed {

// Adam constants: beta1 = 0.9 and beta2 = 0.999 as float32 values.
inline constexpr float BETA1 = 0.9f, BETA2 = 0.999f;
inline constexpr double ONE_MINUS_BETA1 = 1.0 - (double)BETA1;
inline constexpr double ONE_MINUS_BETA2 = 1.0 - (double)BETA2;
inline constexpr double ADAM_EPS = 1e-7;

struct Layout {
    uint64_t n;                 // cells
    float* Y;                   // n x 2
    float* mom;
    float* vel;
    float* grad;
    const float* PCs;
    uint64_t pcs_stride;
    // Pair matrices.
    const uint32_t* NP;
    const uint32_t* MP;
    uint32_t* FP;
    uint32_t P, M, F;
    // Per-cell lists (per-cell forms only).
    uint32_t *nb_ind, *nb_ptr, *mn_ind, *mn_ptr, *fp_ind, *fp_ptr;
    uint32_t L1, L2, L3;
    float lr;
    float max_distance;
    uint64_t seed;
};

struct Weights {
    float nb, mn;
    bool phase3;
};

inline Weights weights_at(uint32_t itr, uint32_t L1, uint32_t L2) {
    if (itr < L1) {
        const float f = (float)itr * (1.0f / (float)L1);
        return {2.0f, (float)std::fma(1.0 - (double)f, 1000.0, (double)f * 3.0), false};
    }
    if (itr < (uint32_t)(L1 + L2)) return {3.0f, 3.0f, false};
    return {1.0f, 0.0f, true};
}

inline float pair_q(float dx, float dy) {
    const float sx = dx * dx, sy = dy * dy;
    return (float)(((double)sx + (double)sy) + 1.0);
}
inline float near_coef(float q, float w) {
    const double t = (double)q + 10.0;
    return (float)((20.0 / (t * t)) * (double)w);
}
inline float mid_coef(float q, float w) {
    const double t = (double)q + 10000.0;
    return (float)((20000.0 / (t * t)) * (double)w);
}
inline float far_coef(float q) {
    const double t = (double)q + 1.0;
    return (float)(2.0 / (t * t));
}
// LocalMAP's phase-3 neighbour coefficient: the attraction scaled by
// (max_distance / 2) / sqrt(q).
inline float local_near_coef(float q, float c, float h) {
    const float r = (float)(1.0 / std::sqrt((double)q));
    return (r * h) * c;
}

// Pair coefficients of one batch of partners, from the differences dx, dy
// (no dependence between entries, so the compiler vectorises it).
enum class Kind { Near, LocalNear, Mid, Far };

template <Kind K>
inline void batch_coefs(const float* dx, const float* dy, float* c, uint32_t m, float w, float h) {
    for (uint32_t k = 0; k < m; ++k) {
        const float q = pair_q(dx[k], dy[k]);
        if constexpr (K == Kind::Near) {
            c[k] = near_coef(q, w);
        } else if constexpr (K == Kind::LocalNear) {
            c[k] = local_near_coef(q, near_coef(q, w), h);
        } else if constexpr (K == Kind::Mid) {
            c[k] = mid_coef(q, w);
        } else {
            c[k] = far_coef(q);
        }
    }
}

inline constexpr uint32_t BATCH = 64;

// Differences y_i - y_j of a batch of partners.
inline void batch_deltas(const float* Y, float yx, float yy, const uint32_t* idx, uint32_t m, float* dx,
                         float* dy) {
    for (uint32_t k = 0; k < m; ++k) {
        const uint64_t j = idx[k];
        dx[k] = yx - Y[2 * j];
        dy[k] = yy - Y[2 * j + 1];
    }
}

// term(j, dx, dy, c) for the partners idx[0 .. cnt-1] in order, the deltas
// and coefficients computed a batch at a time.
template <Kind K, class Term>
inline void each_term(const float* Y, float yx, float yy, const uint32_t* idx, uint32_t cnt, float w, float h,
                      Term&& term) {
    float dx[BATCH], dy[BATCH], c[BATCH];
    for (uint32_t base = 0; base < cnt; base += BATCH) {
        const uint32_t m = cnt - base < BATCH ? cnt - base : BATCH;
        batch_deltas(Y, yx, yy, idx + base, m, dx, dy);
        batch_coefs<K>(dx, dy, c, m, w, h);
        for (uint32_t k = 0; k < m; ++k) term((uint64_t)idx[base + k], dx[k], dy[k], c[k]);
    }
}

// g += c * d (or g -= c * d) over a list of partners, in list order, every
// product and sum rounded on its own.
template <Kind K, bool Subtract>
inline void list_terms(const float* Y, float yx, float yy, const uint32_t* idx, uint32_t cnt, float w, float h,
                       float& gx, float& gy) {
    each_term<K>(Y, yx, yy, idx, cnt, w, h, [&](uint64_t, float dx, float dy, float c) {
        const float px = c * dx, py = c * dy;
        if constexpr (Subtract) {
            gx = gx - px;
            gy = gy - py;
        } else {
            gx = gx + px;
            gy = gy + py;
        }
    });
}

// Per-cell gradient of cell i from its three lists.
template <bool Local>
inline void cell_gradient(const Layout& L, uint64_t i, const Weights& w, float h) {
    const float* Y = L.Y;
    const float yx = Y[2 * i], yy = Y[2 * i + 1];
    float gx = 0.0f, gy = 0.0f;
    const uint32_t nb0 = L.nb_ptr[i], mn0 = L.mn_ptr[i], fp0 = L.fp_ptr[i];
    if (Local && w.phase3)
        list_terms<Kind::LocalNear, false>(Y, yx, yy, L.nb_ind + nb0, L.nb_ptr[i + 1] - nb0, w.nb, h, gx, gy);
    else
        list_terms<Kind::Near, false>(Y, yx, yy, L.nb_ind + nb0, L.nb_ptr[i + 1] - nb0, w.nb, h, gx, gy);
    list_terms<Kind::Mid, false>(Y, yx, yy, L.mn_ind + mn0, L.mn_ptr[i + 1] - mn0, w.mn, h, gx, gy);
    list_terms<Kind::Far, true>(Y, yx, yy, L.fp_ind + fp0, L.fp_ptr[i + 1] - fp0, 0.0f, h, gx, gy);
    L.grad[2 * i] = gx;
    L.grad[2 * i + 1] = gy;
}

// One row of a pair matrix in the pairwise form: s += c * d and
// G[j] -= c * d (the signs exchanged for further pairs), each one fused
// multiply-add.
template <Kind K, bool Far>
inline void row_terms(const float* Y, float* G, float yx, float yy, const uint32_t* idx, uint32_t cnt, float w,
                      float h, float& sx, float& sy) {
    each_term<K>(Y, yx, yy, idx, cnt, w, h, [&](uint64_t j, float dx, float dy, float c) {
        const float cs = Far ? -c : c;
        sx = std::fma(cs, dx, sx);
        sy = std::fma(cs, dy, sy);
        G[2 * j] = std::fma(-cs, dx, G[2 * j]);
        G[2 * j + 1] = std::fma(-cs, dy, G[2 * j + 1]);
    });
}

// Pairwise gradient: each pair evaluated once, fused updates of both cells.
template <bool Local>
inline void pairwise_gradient(const Layout& L, const Weights& w, float h) {
    const float* Y = L.Y;
    float* G = L.grad;
    for (uint64_t e = 0; e < 2 * L.n; ++e) G[e] = 0.0f;
    for (uint64_t i = 0; i < L.n; ++i) {
        const float yx = Y[2 * i], yy = Y[2 * i + 1];
        float sx = 0.0f, sy = 0.0f;
        if (Local && w.phase3)
            row_terms<Kind::LocalNear, false>(Y, G, yx, yy, L.NP + i * L.P, L.P, w.nb, h, sx, sy);
        else
            row_terms<Kind::Near, false>(Y, G, yx, yy, L.NP + i * L.P, L.P, w.nb, h, sx, sy);
        row_terms<Kind::Mid, false>(Y, G, yx, yy, L.MP + i * L.M, L.M, w.mn, h, sx, sy);
        row_terms<Kind::Far, true>(Y, G, yx, yy, L.FP + i * L.F, L.F, 0.0f, h, sx, sy);
        G[2 * i] = G[2 * i] + sx;
        G[2 * i + 1] = G[2 * i + 1] + sy;
    }
}

inline float adam_step_size(uint32_t itr, float lr) {
    const double t = (double)itr + 1.0;
    const double b1t = std::exp(t * std::log((double)BETA1));
    const double b2t = std::exp(t * std::log((double)BETA2));
    return (float)(std::sqrt(1.0 - b2t) * (double)lr / (1.0 - b1t));
}

inline void adam_cells(const Layout& L, uint64_t first, uint64_t end, float lr_t) {
    for (uint64_t e = 2 * first; e < 2 * end; ++e) {
        const float g = L.grad[e];
        float m = L.mom[e], v = L.vel[e];
        m = (float)std::fma(ONE_MINUS_BETA1, (double)(g - m), (double)m);
        v = (float)std::fma(ONE_MINUS_BETA2, (double)std::fma(g, g, -v), (double)v);
        L.mom[e] = m;
        L.vel[e] = v;
        L.Y[e] = (float)((double)L.Y[e] - (double)(lr_t * m) / ((double)std::sqrt(v) + ADAM_EPS));
    }
}

inline void init_cells(const Layout& L, uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) {
        const float* pc = L.PCs + i * L.pcs_stride;
        L.Y[2 * i] = (float)((double)pc[0] * 0.01);
        L.Y[2 * i + 1] = (float)((double)pc[1] * 0.01);
        L.mom[2 * i] = L.mom[2 * i + 1] = 0.0f;
        L.vel[2 * i] = L.vel[2 * i + 1] = 0.0f;
    }
}

// LocalMAP: new further partners of cells [first, end) among the cells within
// max_distance in the current layout, at most 100 draws per slot.
inline void resample_cells(const Layout& L, uint32_t itr, uint64_t first, uint64_t end) {
    const float* Y = L.Y;
    const float r2 = L.max_distance * L.max_distance;
    const uint32_t n = (uint32_t)L.n;
    for (uint64_t i = first; i < end; ++i) {
        uint64_t state = corekit::srand(L.seed + (uint64_t)itr + i);
        const uint32_t* nb = L.NP + i * L.P;
        uint32_t* row = L.FP + i * L.F;
        const float yx = Y[2 * i], yy = Y[2 * i + 1];
        for (uint32_t s = 0; s < L.F; ++s) {
            for (int draw = 0; draw < 100; ++draw) {
                const uint32_t r = corekit::randint(n, &state);
                if ((uint64_t)r == i || listed(r, nb, L.P) || listed(r, row, s)) continue;
                const float dx = yx - Y[2 * (uint64_t)r], dy = yy - Y[2 * (uint64_t)r + 1];
                const float d2 = dx * dx + dy * dy;
                if (d2 > r2) continue;
                row[s] = r;
                break;
            }
        }
    }
}

inline bool resample_due(uint32_t itr, const Layout& L) {
    return itr >= (uint32_t)(L.L1 + L.L2) && itr % 10 == 0;
}

[[noreturn]] inline void lists_failed() {
    throw Error(PyExc_MemoryError, "could not allocate the work buffer of the per-cell pair lists");
}

inline void rebuild_further_lists(const Layout& L) {
    if (!reformat_for_parallel(L.FP, L.n, L.F, L.fp_ind, L.fp_ptr)) lists_failed();
}

// One thread, each pair evaluated once.
template <bool Local>
void optimize_serial_fast(const Layout& L) {
    init_cells(L, 0, L.n);
    const uint32_t total = L.L1 + L.L2 + L.L3;
    const float h = L.max_distance * 0.5f;
    for (uint32_t itr = 0; itr < total; ++itr) {
        const Weights w = weights_at(itr, L.L1, L.L2);
        pairwise_gradient<Local>(L, w, h);
        adam_cells(L, 0, L.n, adam_step_size(itr, L.lr));
        if constexpr (Local) {
            if (resample_due(itr, L)) resample_cells(L, itr, 0, L.n);
        }
        if (itr % 8 == 7) check_signals();
    }
}

// Per-cell forms: T <= 1 on the calling thread with the lock held, otherwise
// T threads with the lock released for the whole run.
template <bool Local>
void optimize_per_cell(const Layout& L, uint64_t T) {
    const uint32_t total = L.L1 + L.L2 + L.L3;
    const float h = L.max_distance * 0.5f;
    if (T <= 1) {
        init_cells(L, 0, L.n);
        for (uint32_t itr = 0; itr < total; ++itr) {
            const Weights w = weights_at(itr, L.L1, L.L2);
            for (uint64_t i = 0; i < L.n; ++i) cell_gradient<Local>(L, i, w, h);
            adam_cells(L, 0, L.n, adam_step_size(itr, L.lr));
            if constexpr (Local) {
                if (resample_due(itr, L)) {
                    resample_cells(L, itr, 0, L.n);
                    rebuild_further_lists(L);
                }
            }
            if (itr % 8 == 7) check_signals();
        }
        return;
    }
    LongUnlock nogil;
    const uint64_t n = L.n;
    Workload work(n * (2 + (uint64_t)L.P + L.M + L.F) * total, grain::kEntries);
    // Every cell's result depends only on the layout of the previous
    // iteration and its own lists, so cells go to threads in pieces as the
    // threads come free; one crew serves every iteration, and the calling
    // thread rebuilds the lists and checks for signals between steps.
    const uint64_t grain = piece_cells(T, n);
    auto cells = [&](Crew& crew, auto&& body) {
        crew.pieces((n + grain - 1) / grain, [&](uint64_t p, uint64_t) {
            const uint64_t first = p * grain;
            body(first, std::min(n, first + grain));
        });
    };
    crew(T, [&](Crew& team) {
        cells(team, [&](uint64_t first, uint64_t end) { init_cells(L, first, end); });
        for (uint32_t itr = 0; itr < total; ++itr) {
            const Weights w = weights_at(itr, L.L1, L.L2);
            cells(team, [&](uint64_t first, uint64_t end) {
                for (uint64_t i = first; i < end; ++i) cell_gradient<Local>(L, i, w, h);
            });
            const float lr_t = adam_step_size(itr, L.lr);
            cells(team, [&](uint64_t first, uint64_t end) { adam_cells(L, first, end, lr_t); });
            if constexpr (Local) {
                if (resample_due(itr, L)) {
                    cells(team, [&](uint64_t first, uint64_t end) { resample_cells(L, itr, first, end); });
                    rebuild_further_lists(L);
                }
            }
            if (itr % 8 == 7) nogil.check_signals();
        }
    });
}

}  // namespace tovan::embed
