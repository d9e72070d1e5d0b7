// labels: vector scans for the next box or point in contact.
//
// The layout stages visit pairs in a fixed order and act on the few that are
// in contact; these scans find the next such index with the same
// single-precision comparisons as the scalar test, eight (or four) rows at a
// time, so that the visiting order and every result stay the same.
#pragma once

#include "layout.hpp"

#include <cmath>
#include <immintrin.h>

namespace tovan::labels {

// First j in [from, n) whose box overlaps the box at (cx, cy):
// |cx - x_j| < hwc + hw_j and |cy - y_j| < hhc + hh_j.  n when none.
inline uint32_t next_box_overlap(const Rows& r, const float* hw, const float* hh, uint32_t from, uint32_t n,
                                 float cx, float cy, float hwc, float hhc) {
    uint32_t j = from;
    if (r.stride == 2) {
        const float* d = r.data;
#if defined(__AVX2__)
        const __m256 vcx = _mm256_set1_ps(cx), vcy = _mm256_set1_ps(cy);
        const __m256 vhw = _mm256_set1_ps(hwc), vhh = _mm256_set1_ps(hhc);
        const __m256 sign = _mm256_set1_ps(-0.0f);
        for (; j + 8 <= n; j += 8) {
            const __m256 a = _mm256_loadu_ps(d + 2 * (size_t)j), b = _mm256_loadu_ps(d + 2 * (size_t)j + 8);
            const __m256 xs = _mm256_castpd_ps(
                _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8));
            const __m256 ys = _mm256_castpd_ps(
                _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8));
            const __m256 dx = _mm256_andnot_ps(sign, _mm256_sub_ps(vcx, xs));
            const __m256 dy = _mm256_andnot_ps(sign, _mm256_sub_ps(vcy, ys));
            const __m256 sx = _mm256_add_ps(vhw, _mm256_loadu_ps(hw + j));
            const __m256 sy = _mm256_add_ps(vhh, _mm256_loadu_ps(hh + j));
            const int m = _mm256_movemask_ps(
                _mm256_and_ps(_mm256_cmp_ps(dx, sx, _CMP_LT_OQ), _mm256_cmp_ps(dy, sy, _CMP_LT_OQ)));
            if (m) return j + (uint32_t)__builtin_ctz((unsigned)m);
        }
#else
        const __m128 vcx = _mm_set1_ps(cx), vcy = _mm_set1_ps(cy);
        const __m128 vhw = _mm_set1_ps(hwc), vhh = _mm_set1_ps(hhc);
        const __m128 sign = _mm_set1_ps(-0.0f);
        for (; j + 4 <= n; j += 4) {
            const __m128 a = _mm_loadu_ps(d + 2 * (size_t)j), b = _mm_loadu_ps(d + 2 * (size_t)j + 4);
            const __m128 xs = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 ys = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 dx = _mm_andnot_ps(sign, _mm_sub_ps(vcx, xs));
            const __m128 dy = _mm_andnot_ps(sign, _mm_sub_ps(vcy, ys));
            const __m128 sx = _mm_add_ps(vhw, _mm_loadu_ps(hw + j));
            const __m128 sy = _mm_add_ps(vhh, _mm_loadu_ps(hh + j));
            const int m = _mm_movemask_ps(_mm_and_ps(_mm_cmplt_ps(dx, sx), _mm_cmplt_ps(dy, sy)));
            if (m) return j + (uint32_t)__builtin_ctz((unsigned)m);
        }
#endif
    }
    for (; j < n; ++j)
        if (std::fabs(cx - r.x(j)) < hwc + hw[j] && std::fabs(cy - r.y(j)) < hhc + hh[j]) return j;
    return n;
}

// First j in [from, n) with |cx - x_j| <= tx and |cy - y_j| <= ty.  n when none.
inline uint32_t next_point_near(const Rows& r, uint32_t from, uint32_t n, float cx, float cy, float tx, float ty) {
    uint32_t j = from;
    if (r.stride == 2) {
        const float* d = r.data;
#if defined(__AVX2__)
        const __m256 c = _mm256_setr_ps(cx, cy, cx, cy, cx, cy, cx, cy);
        const __m256 t = _mm256_setr_ps(tx, ty, tx, ty, tx, ty, tx, ty);
        const __m256 sign = _mm256_set1_ps(-0.0f);
        for (; j + 4 <= n; j += 4) {
            // Four (x, y) rows at once, compared with (tx, ty) pairwise.
            const __m256 dd = _mm256_andnot_ps(sign, _mm256_sub_ps(c, _mm256_loadu_ps(d + 2 * (size_t)j)));
            const unsigned m = (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(dd, t, _CMP_LE_OQ));
            // Bits 2i and 2i+1 both set: row j + i is near.
            const unsigned both = m & (m >> 1) & 0x55u;
            if (both) return j + (uint32_t)__builtin_ctz(both) / 2;
        }
#else
        const __m128 c = _mm_setr_ps(cx, cy, cx, cy);
        const __m128 t = _mm_setr_ps(tx, ty, tx, ty);
        const __m128 sign = _mm_set1_ps(-0.0f);
        for (; j + 2 <= n; j += 2) {
            const __m128 a = _mm_loadu_ps(d + 2 * (size_t)j);
            const __m128 dd = _mm_andnot_ps(sign, _mm_sub_ps(c, a));
            const int m = _mm_movemask_ps(_mm_cmple_ps(dd, t));
            const unsigned both = (unsigned)m & ((unsigned)m >> 1) & 0x5u;
            if (both) return j + (uint32_t)__builtin_ctz(both) / 2;
        }
#endif
    }
    for (; j < n; ++j)
        if (std::fabs(cx - r.x(j)) <= tx && std::fabs(cy - r.y(j)) <= ty) return j;
    return n;
}

}  // namespace tovan::labels
