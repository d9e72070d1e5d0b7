// harmonize: helpers shared by the row normaliser, the label vote and both
// Harmony forms.
#pragma once

#include "frame/frame.hpp"
#include "frame/blas.hpp"

#include <immintrin.h>

// Eight-float vectors are passed in registers only inside this module.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstring>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace tovan::harmonize {

using blas::sgemm;
using blas::sgemv;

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

// Slabs of `width` floats side by side, each starting on a cache line of
// its own (64 bytes): threads that write neighbouring slabs never write the
// same line.  Zero-filled, or left as they come for scratch that is always
// written before it is read (its pages are then first touched by the
// threads that use them).
class Slabs {
    static constexpr uint64_t LINE = 16;   // floats per cache line
    struct alignas(64) Line {
        float f[LINE];
    };
    std::unique_ptr<Line[]> lines_;
    uint64_t stride_ = 0;

   public:
    void resize(uint64_t count, uint64_t width, const char* what, bool zeroed = true) {
        stride_ = ceil_div(width, LINE) * LINE;
        const uint64_t n = ceil_div(mul_size(count, stride_, what), LINE);
        lines_.reset(zeroed ? new Line[n]() : new Line[n]);
    }
    float* operator()(uint64_t s) { return reinterpret_cast<float*>(lines_.get()) + s * stride_; }
    const float* operator()(uint64_t s) const { return reinterpret_cast<const float*>(lines_.get()) + s * stride_; }
    // Slabs s0 .. s0 + n - 1 set to zero.
    void zero(uint64_t s0, uint64_t n) { std::fill((*this)(s0), (*this)(s0 + n), 0.0f); }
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
inline v8f splat8(float x) { return v8f{x, x, x, x, x, x, x, x}; }

// out_row(i)[k] = alpha x (sum over j of z_row(i)[j] x Y[k][j]) for the
// rows i < n, from Yt of transpose_padded; output rows have K entries.
template <class ZRow, class OutRow>
inline void dot_rows_at(ZRow z_row, uint64_t n, uint64_t d, const float* Yt, uint64_t K, uint64_t Kp, float alpha,
                        OutRow out_row) {
    constexpr uint64_t RB = 4;
    auto put = [&](float* out, uint64_t k0, v8f a0, v8f a1) {
        a0 *= alpha;
        a1 *= alpha;
        if (K - k0 >= DOT_TILE) {
            store8(out + k0, a0);
            store8(out + k0 + 8, a1);
            return;
        }
        // the last tile: its lanes past K are dropped
        const uint64_t kk = K - k0;
        for (uint64_t q = 0; q < kk; ++q) out[k0 + q] = q < 8 ? a0[q] : a1[q - 8];
    };
    // rows that may lie anywhere are fetched one group ahead
    auto fetch = [&](uint64_t i0) {
        for (uint64_t i = i0; i < std::min(n, i0 + RB); ++i) {
            const char* p = (const char*)z_row(i);
            for (uint64_t x = 0; x < d * sizeof(float); x += 64) __builtin_prefetch(p + x, 0, 3);
        }
    };
    uint64_t i = 0;
    fetch(0);
    for (; i + RB <= n; i += RB) {
        fetch(i + RB);
        const float *z0 = z_row(i), *z1 = z_row(i + 1), *z2 = z_row(i + 2), *z3 = z_row(i + 3);
        for (uint64_t k0 = 0; k0 < Kp; k0 += DOT_TILE) {
            v8f a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {}, a30 = {}, a31 = {};
            const float* y = Yt + k0;
            if (K - k0 <= 8) {
                // a last tile of at most eight clusters: its upper half is
                // padding
                for (uint64_t j = 0; j < d; ++j, y += Kp) {
                    const v8f y0 = load8(y);
                    a00 += z0[j] * y0;
                    a10 += z1[j] * y0;
                    a20 += z2[j] * y0;
                    a30 += z3[j] * y0;
                }
                put(out_row(i), k0, a00, a01);
                put(out_row(i + 1), k0, a10, a11);
                put(out_row(i + 2), k0, a20, a21);
                put(out_row(i + 3), k0, a30, a31);
                continue;
            }
            for (uint64_t j = 0; j < d; ++j, y += Kp) {
                const v8f y0 = load8(y), y1 = load8(y + 8);
                const float c0 = z0[j], c1 = z1[j], c2 = z2[j], c3 = z3[j];
                a00 += c0 * y0;
                a01 += c0 * y1;
                a10 += c1 * y0;
                a11 += c1 * y1;
                a20 += c2 * y0;
                a21 += c2 * y1;
                a30 += c3 * y0;
                a31 += c3 * y1;
            }
            put(out_row(i), k0, a00, a01);
            put(out_row(i + 1), k0, a10, a11);
            put(out_row(i + 2), k0, a20, a21);
            put(out_row(i + 3), k0, a30, a31);
        }
    }
    for (; i < n; ++i) {
        const float* z0 = z_row(i);
        for (uint64_t k0 = 0; k0 < Kp; k0 += DOT_TILE) {
            v8f a0 = {}, a1 = {};
            const float* y = Yt + k0;
            for (uint64_t j = 0; j < d; ++j, y += Kp) {
                a0 += z0[j] * load8(y);
                a1 += z0[j] * load8(y + 8);
            }
            put(out_row(i), k0, a0, a1);
        }
    }
}

// The same for n contiguous rows of z into contiguous rows of out.
inline void dot_rows(const float* z, uint64_t n, uint64_t d, const float* Yt, uint64_t K, uint64_t Kp, float alpha,
                     float* out) {
    dot_rows_at([&](uint64_t i) { return z + i * d; }, n, d, Yt, K, Kp, alpha,
                [&](uint64_t i) { return out + i * K; });
}

// a x b + c lane by lane, fused (one rounding) or not.
template <bool Fused>
inline v8f madd8(v8f a, v8f b, v8f c) {
    if constexpr (!Fused) {
        return a * b + c;
    } else {
#if defined(__FMA__)
        return (v8f)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
#else
        v8f r;
        for (int q = 0; q < 8; ++q) r[q] = std::fma(a[q], b[q], c[q]);
        return r;
#endif
    }
}
template <bool Fused>
inline float madd1(float a, float b, float c) {
    if constexpr (Fused)
        return std::fma(a, b, c);
    else
        return a * b + c;
}

// Cells packed at a time by tile_sums, and the floats of its packing buffer.
inline constexpr uint64_t PACK_CELLS = 512;
inline uint64_t pack_floats(uint64_t K, uint64_t d) {
    return PACK_CELLS * (ceil_div(K, 4) * 4 + ceil_div(d, 16) * 16);
}

// out[k * stride + j] = sum over the n cells i = cell(0..n-1) of
// R[i][k] x X[i][j], one running sum per element in cell order (fused
// multiply-adds when Fused).  The cells' values are packed, PACK_CELLS at a
// time, into `pack` (pack_floats(K, d)) as panels of four clusters and of
// sixteen columns (zero-padded), so that a tile of four clusters by sixteen
// columns stays in registers over contiguous streams; the sums carry over
// from one packed group to the next.
template <bool Fused, class Cell>
inline void tile_sums(const float* R, uint64_t K, const float* X, uint64_t d, uint64_t n, Cell cell, float* out,
                      uint64_t stride, float* pack) {
    const uint64_t KT = ceil_div(K, 4), JT = ceil_div(d, 16);
    float tmp[16];
    for (uint64_t g0 = 0; g0 == 0 || g0 < n; g0 += PACK_CELLS) {
        const uint64_t m = std::min(PACK_CELLS, n - g0);
        float* rp = pack;
        float* xp = pack + PACK_CELLS * KT * 4;
        for (uint64_t t = 0; t < m; ++t) {
            const uint64_t i = cell(g0 + t);
            const float* r = R + i * K;
            for (uint64_t kt = 0; kt < K / 4; ++kt) std::memcpy(rp + (kt * m + t) * 4, r + kt * 4, 4 * sizeof(float));
            if (K % 4) {
                float* p = rp + ((KT - 1) * m + t) * 4;
                for (uint64_t q = 0; q < 4; ++q) p[q] = (KT - 1) * 4 + q < K ? r[(KT - 1) * 4 + q] : 0.0f;
            }
            const float* x = X + i * d;
            for (uint64_t jt = 0; jt < d / 16; ++jt) {
                float* p = xp + (jt * m + t) * 16;
                store8(p, load8(x + jt * 16));
                store8(p + 8, load8(x + jt * 16 + 8));
            }
            if (d % 16) {
                float* p = xp + ((JT - 1) * m + t) * 16;
                for (uint64_t q = 0; q < 16; ++q) p[q] = (JT - 1) * 16 + q < d ? x[(JT - 1) * 16 + q] : 0.0f;
            }
        }
        for (uint64_t kt = 0; kt < KT; ++kt) {
            for (uint64_t jt = 0; jt < JT; ++jt) {
                const uint64_t w = std::min<uint64_t>(16, d - jt * 16);
                const uint64_t kk = std::min<uint64_t>(4, K - kt * 4);
                v8f a[4][2] = {};
                if (g0 > 0) {
                    for (uint64_t q = 0; q < kk; ++q) {
                        const float* o = out + (kt * 4 + q) * stride + jt * 16;
                        for (uint64_t v = 0; v < 16; ++v) tmp[v] = v < w ? o[v] : 0.0f;
                        a[q][0] = load8(tmp);
                        a[q][1] = load8(tmp + 8);
                    }
                }
                const float* r = rp + kt * m * 4;
                const float* x = xp + jt * m * 16;
                if (w <= 8) {
                    // a last panel of at most eight columns: its upper half
                    // is padding
                    for (uint64_t t = 0; t < m; ++t, r += 4, x += 16) {
                        const v8f x0 = load8(x);
                        for (int q = 0; q < 4; ++q) a[q][0] = madd8<Fused>(splat8(r[q]), x0, a[q][0]);
                    }
                } else {
                    for (uint64_t t = 0; t < m; ++t, r += 4, x += 16) {
                        const v8f x0 = load8(x), x1 = load8(x + 8);
                        for (int q = 0; q < 4; ++q) {
                            const v8f rq = splat8(r[q]);
                            a[q][0] = madd8<Fused>(rq, x0, a[q][0]);
                            a[q][1] = madd8<Fused>(rq, x1, a[q][1]);
                        }
                    }
                }
                for (uint64_t q = 0; q < kk; ++q) {
                    float* o = out + (kt * 4 + q) * stride + jt * 16;
                    if (w == 16) {
                        store8(o, a[q][0]);
                        store8(o + 8, a[q][1]);
                    } else {
                        for (uint64_t v = 0; v < w; ++v) o[v] = v < 8 ? a[q][0][v] : a[q][1][v - 8];
                    }
                }
            }
        }
    }
}

// out[k][j] = sum over the n cells i of R[i][k] x Z[i][j], in cell order.
inline void weighted_sums(const float* R, const float* Z, uint64_t n, uint64_t K, uint64_t d, float* out,
                          float* pack) {
    tile_sums<false>(R, K, Z, d, n, [](uint64_t t) { return t; }, out, d, pack);
}

// exp of eight floats: Cody-Waite reduction by ln 2, a degree-6 polynomial
// and the power of two applied in two halves, so that results overflow to
// infinity above about 88.72 and fall through the subnormals to zero below.
// Plain lane-wise arithmetic: the same bits at every instruction-set level.
inline v8f exp8(v8f x) {
    typedef int v8i __attribute__((vector_size(32)));
    const v8f hi = v8f{} + 89.0f, lo = v8f{} - 110.0f;
    x = x > hi ? hi : x;
    x = x < lo ? lo : x;
    const v8f magic = v8f{} + 12582912.0f;   // 1.5 x 2^23: rounds to an integer
    const v8f n = (x * 1.44269504088896341f + magic) - magic;
    v8f r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    v8f p = v8f{} + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    const v8i ni = __builtin_convertvector(n, v8i);
    const v8i n1 = ni >> 1, n2 = ni - n1;
    const v8i e1 = (n1 + 127) << 23, e2 = (n2 + 127) << 23;
    v8f s1, s2;
    std::memcpy(&s1, &e1, sizeof s1);
    std::memcpy(&s2, &e2, sizeof s2);
    return (p * s1) * s2;
}

// Sum of the eight lanes in a fixed order.
inline float hsum8(v8f a) { return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7])); }

}  // namespace tovan::harmonize
