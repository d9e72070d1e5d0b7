// Shared pieces of the group statistics kernels: value conversions, the
// argument checks that run before anything is written, and the reports of
// inconsistent inputs found while reading the matrix.
#pragma once

#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tovan::groupstat {

// ---------------------------------------------------------------------------
// Conversions.

// The low 32 bits of trunc(x) for a floating-point value outside (-2^63, 2^63)
// (such a value is an integer, so its remainder modulo 2^32 is exact); NaN and
// the infinities add nothing.
template <class F>
[[gnu::noinline, gnu::cold]] uint32_t low32_of_wide(F x) {
    if (!std::isfinite(x)) return 0;
    double r = std::fmod((double)x, 0x1p32);
    if (r < 0) r += 0x1p32;
    return (uint32_t)(uint64_t)r;
}

// The unsigned 32-bit value a stored entry adds to a group sum: integers
// modulo 2^32, floating-point values truncated toward zero first.
template <class V>
inline uint32_t low32(V x) {
    if constexpr (std::is_floating_point_v<V>) {
        if (x > (V)-0x1p63 && x < (V)0x1p63) [[likely]]
            return (uint32_t)(uint64_t)(int64_t)x;
        return low32_of_wide(x);
    } else {
        return (uint32_t)x;
    }
}

// An index, pointer or map element at full width, compared as unsigned 64-bit
// (negative values become huge and fail every bound).
template <class I>
inline uint64_t wide(I v) {
    if constexpr (std::is_signed_v<I>)
        return (uint64_t)(int64_t)v;
    else
        return (uint64_t)v;
}

// ---------------------------------------------------------------------------
// Checks before any write.

// A dimension that the kernels count in unsigned 32-bit numbers.
inline uint32_t dim32(const char* what, uint64_t n) {
    if (n > UINT32_MAX)
        throw Error(PyExc_OverflowError, format("%s is %s; at most %s are supported", what, commas(n).c_str(),
                                                commas(UINT32_MAX).c_str()));
    return (uint32_t)n;
}

inline void require_same_nnz(uint64_t nd, uint64_t ni) {
    require(nd == ni, "data has %llu elements but indices has %llu; a matrix has one of each per stored entry",
            (unsigned long long)nd, (unsigned long long)ni);
}

inline void require_rows(const char* out, uint64_t rows, uint64_t groups) {
    require(rows >= groups, "%s has %llu rows, fewer than the %llu groups in group_ends", out,
            (unsigned long long)rows, (unsigned long long)groups);
}

inline void require_same_shape(const char* a, const Py_ssize_t* sa, const char* b, const Py_ssize_t* sb) {
    require(sa[0] == sb[0] && sa[1] == sb[1], "%s has shape (%lld, %lld) but %s has shape (%lld, %lld)", a,
            (long long)sa[0], (long long)sa[1], b, (long long)sb[0], (long long)sb[1]);
}

// CSC input: one column pointer per output column, plus one.
inline void require_columns(uint64_t indptr_len, uint64_t cols, const char* out) {
    require(indptr_len == cols + 1 || (cols == 0 && indptr_len == 0),
            "indptr has %llu entries, but %s has %llu columns, which need %llu column pointers",
            (unsigned long long)indptr_len, out, (unsigned long long)cols, (unsigned long long)(cols + 1));
}

// Every run of a CSR group must lie within group_indices; returns the size of
// the largest run.  A run whose start is not below its end is empty.
inline uint64_t check_runs(const uint32_t* ends, uint64_t num_groups, uint64_t listed) {
    uint64_t largest = 0;
    for (uint64_t g = 0; g < num_groups; ++g) {
        const uint32_t start = g ? ends[g - 1] : 0, end = ends[g];
        if (start >= end) continue;
        if (end > listed)
            throw Error(PyExc_ValueError,
                        format("group_ends[%llu] = %u points past the %llu cells of group_indices",
                               (unsigned long long)g, end, (unsigned long long)listed));
        if (end - start > largest) largest = end - start;
    }
    return largest;
}

// ---------------------------------------------------------------------------
// Inconsistent inputs met while reading (raised from any thread).

template <class I>
[[noreturn, gnu::noinline, gnu::cold]] void bad_index(uint64_t j, I v, const char* what, uint64_t limit) {
    throw Error(PyExc_ValueError, format("indices[%llu] = %lld is not %s below %llu", (unsigned long long)j,
                                         (long long)v, what, (unsigned long long)limit));
}

[[noreturn, gnu::noinline, gnu::cold]] inline void bad_row(uint64_t k, uint32_t row, uint64_t rows) {
    throw Error(PyExc_ValueError, format("group_indices[%llu] = %u is not a row of the matrix, which has %llu rows",
                                         (unsigned long long)k, row, (unsigned long long)rows));
}

[[noreturn, gnu::noinline, gnu::cold]] inline void bad_group(uint64_t cell, int group, const char* out,
                                                            uint64_t rows, bool has_missing) {
    if (group == -1 && !has_missing)
        throw Error(PyExc_ValueError, format("group_map[%llu] is -1, but has_missing is false",
                                             (unsigned long long)cell));
    throw Error(PyExc_ValueError, format("group_map[%llu] = %d is not a group of %s, which has %llu rows",
                                         (unsigned long long)cell, group, out, (unsigned long long)rows));
}

[[noreturn, gnu::noinline, gnu::cold]] inline void bad_output_column(uint64_t gene, int col, uint64_t cols,
                                                                    const char* out) {
    throw Error(PyExc_ValueError, format("gene_map[%llu] = %d is neither -1 nor a column of %s, which has %llu",
                                         (unsigned long long)gene, col, out, (unsigned long long)cols));
}

[[noreturn, gnu::noinline, gnu::cold]] inline void bad_matrix_column(uint64_t col, uint32_t gene, uint64_t cols) {
    throw Error(PyExc_ValueError, format("gene_map[%llu] = %u is not a column of the matrix, which has %llu",
                                         (unsigned long long)col, gene, (unsigned long long)cols));
}

}  // namespace tovan::groupstat
