// Single-precision dense helpers on top of SciPy's BLAS (frame/blas.hpp):
// the published sgemm and sgemv, partial distances and the norm.
#pragma once

#include "frame/arrays.hpp"
#include "frame/blas.hpp"

#include <cmath>

namespace tovan::corekit_impl {

using blas::sgemm;
using blas::sgemv;

// Row-major out[i, j] = |y_j|^2 - 2 x_i . y_j for i < num_x, j < num_y: the
// squared distance less |x_i|^2.  The norms are put in place first so that
// the product's beta = 1 term adds them.
inline void partial_distances(const float* x, const float* y, const float* y_squared_norms, float* out,
                              const uint32_t num_x, const uint32_t num_y, const uint32_t out_stride,
                              const uint32_t num_dims) {
    if (num_x && num_y) {
        for (uint64_t i = 0; i < num_x; ++i) {
            float* row = out + i * (uint64_t)out_stride;
            for (uint64_t j = 0; j < num_y; ++j) row[j] = y_squared_norms[j];
        }
    }
    char ta = 'T', tb = 'N';
    int m = (int)num_y, n = (int)num_x, k = (int)num_dims, ld = (int)num_dims, ldc = (int)out_stride;
    float alpha = -2.0f, beta = 1.0f;
    blas::scipy_sgemm(&ta, &tb, &m, &n, &k, &alpha, (float*)y, &ld, (float*)x, &ld, &beta, out, &ldc);
}

// Euclidean length in single precision: four interleaved partial sums over
// whole groups of four, combined as (s0 + s2) + (s1 + s3), then the rest.
inline float norm(View xv) {
    const float* x = (const float*)xv.data;
    const uint64_t n = (uint64_t)xv.shape[0];
    if (n < 1) return 0.0f;
    float sum;
    if (n < 4) {
        sum = 0.0f;
        for (uint64_t i = 0; i < n; ++i) sum += x[i] * x[i];
    } else {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        const uint64_t whole = n & ~(uint64_t)3;
        for (uint64_t i = 0; i < whole; i += 4) {
            s0 += x[i] * x[i];
            s1 += x[i + 1] * x[i + 1];
            s2 += x[i + 2] * x[i + 2];
            s3 += x[i + 3] * x[i + 3];
        }
        sum = (s0 + s2) + (s1 + s3);
        for (uint64_t i = whole; i < n; ++i) sum += x[i] * x[i];
    }
    return std::sqrt(sum);
}

}  // namespace tovan::corekit_impl
