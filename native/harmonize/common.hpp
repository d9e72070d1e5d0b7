// harmonize: helpers shared by the row normaliser, the label vote and both
// Harmony forms.
#pragma once

#include "frame/frame.hpp"
#include "corekit/blas.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tovan::harmonize {

using corekit_impl::sgemm;
using corekit_impl::sgemv;

// ---------------------------------------------------------------------------
// Sizes.

// a * b in 64 bits; OverflowError when it does not fit.
inline uint64_t mul_size(uint64_t a, uint64_t b, const char* what) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        throw Error(PyExc_OverflowError, format("the size of %s does not fit in 64 bits", what));
    return r;
}

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// ---------------------------------------------------------------------------
// Threads.

// One OpenMP region of T requested threads for kernels that cannot fail:
// share(s) runs exactly once for every s in [0, T), whatever team the runtime
// grants.  Workers never touch the interpreter; the caller must not hold the
// interpreter lock while T > 1.
template <class F>
inline void team(uint64_t T, F&& share) {
    if (T <= 1) {
        share((uint64_t)0);
        return;
    }
#pragma omp parallel num_threads((int)T)
    {
        const uint64_t tid = (uint64_t)omp_get_thread_num();
        const uint64_t size = (uint64_t)omp_get_num_threads();
        for (uint64_t s = tid; s < T; s += size) share(s);
    }
}

// Static split of n items over min(threads, n) shares; body(first, end).
template <class F>
inline void team_split(uint64_t threads, uint64_t n, F&& body) {
    if (n == 0) return;
    const uint64_t T = threads < n ? threads : n;
    team(T ? T : 1, [&](uint64_t s) {
        Range r = split(n, T ? T : 1, s);
        body(r.first, r.end);
    });
}

// Interpreter lock handling of a long computation that runs without the
// lock and takes it only for signal checks and printing.
struct LockToggle {
    PyThreadState* st = nullptr;   // non-null while released
    void release() {
        if (!st) st = PyEval_SaveThread();
    }
    void take() {
        if (st) {
            PyEval_RestoreThread(st);
            st = nullptr;
        }
    }
    ~LockToggle() { take(); }
};

// ---------------------------------------------------------------------------
// Row scaling to unit length.

// Processor estimate of 1/sqrt(s), refined by one Newton step with a fused
// multiply-add.  A sum below the smallest normal float is taken as zero by
// the estimate; such a row has no direction and comes out as NaN, like a zero
// row (0 x inf inside the step).
inline float unit_factor(float s) {
    if (s < std::numeric_limits<float>::min()) s = 0.0f;
    const float y0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
    return std::fma(s * y0, y0, -3.0f) * (-0.5f * y0);
}

// Sum of squares of n floats in eight interleaved single-precision lanes,
// combined pairwise, then the tail: the same bits at every instruction-set
// level.
inline float sum_squares(const float* x, uint64_t n) {
    float l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const uint64_t whole = n & ~(uint64_t)7;
    for (uint64_t j = 0; j < whole; j += 8)
        for (int q = 0; q < 8; ++q) l[q] += x[j + q] * x[j + q];
    float s = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
    for (uint64_t j = whole; j < n; ++j) s += x[j] * x[j];
    return s;
}

inline void normalize_row(const float* x, float* y, uint64_t n) {
    const float f = unit_factor(sum_squares(x, n));
    for (uint64_t j = 0; j < n; ++j) y[j] = x[j] * f;
}

// In place on the calling thread.
inline void normalize_rows_inplace(float* a, uint64_t rows, uint64_t cols) {
    for (uint64_t i = 0; i < rows; ++i) normalize_row(a + i * cols, a + i * cols, cols);
}

// In place with min(num_threads, rows) threads (the runtime's default team
// when num_threads is 0).  Releases the interpreter lock when `lock_held`.
inline void normalize_rows_inplace_parallel(float* a, uint64_t rows, uint64_t cols, uint32_t num_threads,
                                            bool lock_held) {
    if (rows == 0) return;
    const uint64_t T = num_threads ? capped(num_threads, rows) : (uint64_t)omp_get_max_threads();
    Unlocked nogil(lock_held && T > 1);
    team_split(T, rows, [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) normalize_row(a + i * cols, a + i * cols, cols);
    });
}

}  // namespace tovan::harmonize

namespace tovan::harmonize {

// ---------------------------------------------------------------------------
// Small dense products for the chunk loops.  Each output element is one
// running single-precision sum of products in a fixed order (no fused
// operations), so its value does not depend on the tiling, the vector width
// or the thread that computes it.

inline constexpr uint64_t DOT_TILE = 16;

// Yt (d x Kp, Kp = K rounded up to DOT_TILE, zero-padded) from Y (K x d).
inline void transpose_padded(const float* Y, uint64_t K, uint64_t d, uint64_t Kp, float* Yt) {
    std::fill(Yt, Yt + d * Kp, 0.0f);
    for (uint64_t k = 0; k < K; ++k)
        for (uint64_t j = 0; j < d; ++j) Yt[j * Kp + k] = Y[k * d + j];
}

// Eight floats; operations act lane by lane (two SSE registers below AVX).
typedef float v8f __attribute__((vector_size(32)));

inline v8f load8(const float* p) {
    v8f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }

// out[i][k] = alpha x (sum over j of z[i][j] x Y[k][j]) for n rows of z,
// from Yt of transpose_padded; out rows have K entries.
inline void dot_rows(const float* z, uint64_t n, uint64_t d, const float* Yt, uint64_t K, uint64_t Kp, float alpha,
                     float* out) {
    constexpr uint64_t RB = 4;
    float tmp[DOT_TILE];
    auto put = [&](uint64_t i, uint64_t k0, v8f a0, v8f a1) {
        store8(tmp, a0 * alpha);
        store8(tmp + 8, a1 * alpha);
        const uint64_t kk = std::min(DOT_TILE, K - k0);
        std::memcpy(out + i * K + k0, tmp, kk * sizeof(float));
    };
    uint64_t i = 0;
    for (; i + RB <= n; i += RB) {
        const float* z0 = z + i * d;
        for (uint64_t k0 = 0; k0 < Kp; k0 += DOT_TILE) {
            v8f a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {}, a30 = {}, a31 = {};
            const float* y = Yt + k0;
            for (uint64_t j = 0; j < d; ++j, y += Kp) {
                const v8f y0 = load8(y), y1 = load8(y + 8);
                const float c0 = z0[j], c1 = z0[d + j], c2 = z0[2 * d + j], c3 = z0[3 * d + j];
                a00 += c0 * y0;
                a01 += c0 * y1;
                a10 += c1 * y0;
                a11 += c1 * y1;
                a20 += c2 * y0;
                a21 += c2 * y1;
                a30 += c3 * y0;
                a31 += c3 * y1;
            }
            put(i, k0, a00, a01);
            put(i + 1, k0, a10, a11);
            put(i + 2, k0, a20, a21);
            put(i + 3, k0, a30, a31);
        }
    }
    for (; i < n; ++i) {
        const float* z0 = z + i * d;
        for (uint64_t k0 = 0; k0 < Kp; k0 += DOT_TILE) {
            v8f a0 = {}, a1 = {};
            const float* y = Yt + k0;
            for (uint64_t j = 0; j < d; ++j, y += Kp) {
                a0 += z0[j] * load8(y);
                a1 += z0[j] * load8(y + 8);
            }
            put(i, k0, a0, a1);
        }
    }
}

// out[k][j] = sum over the n cells i of R[i][k] x Z[i][j], in cell order.
// Tiles of four clusters by sixteen columns stay in registers over the cells.
inline void weighted_sums(const float* R, const float* Z, uint64_t n, uint64_t K, uint64_t d, float* out) {
    uint64_t j0 = 0;
    for (; j0 + 16 <= d; j0 += 16) {
        uint64_t k = 0;
        for (; k + 4 <= K; k += 4) {
            v8f a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {}, a30 = {}, a31 = {};
            const float* r = R + k;
            const float* x = Z + j0;
            for (uint64_t i = 0; i < n; ++i, r += K, x += d) {
                const v8f x0 = load8(x), x1 = load8(x + 8);
                a00 += r[0] * x0;
                a01 += r[0] * x1;
                a10 += r[1] * x0;
                a11 += r[1] * x1;
                a20 += r[2] * x0;
                a21 += r[2] * x1;
                a30 += r[3] * x0;
                a31 += r[3] * x1;
            }
            float* o = out + k * d + j0;
            store8(o, a00);
            store8(o + 8, a01);
            store8(o + d, a10);
            store8(o + d + 8, a11);
            store8(o + 2 * d, a20);
            store8(o + 2 * d + 8, a21);
            store8(o + 3 * d, a30);
            store8(o + 3 * d + 8, a31);
        }
        for (; k < K; ++k) {
            v8f a0 = {}, a1 = {};
            const float* r = R + k;
            const float* x = Z + j0;
            for (uint64_t i = 0; i < n; ++i, r += K, x += d) {
                a0 += r[0] * load8(x);
                a1 += r[0] * load8(x + 8);
            }
            store8(out + k * d + j0, a0);
            store8(out + k * d + j0 + 8, a1);
        }
    }
    if (j0 < d) {
        const uint64_t w = d - j0;
        for (uint64_t k = 0; k < K; ++k) {
            float a[16] = {};
            const float* r = R + k;
            const float* x = Z + j0;
            for (uint64_t i = 0; i < n; ++i, r += K, x += d)
                for (uint64_t q = 0; q < w; ++q) a[q] += r[0] * x[q];
            std::memcpy(out + k * d + j0, a, w * sizeof(float));
        }
    }
}

}  // namespace tovan::harmonize
