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
