// CSR row counts and threshold tests.
#pragma once

#include "frame/frame.hpp"
#include "frame/corekit_api.hpp"

namespace tovan::corekit_impl {

// The row pointers must cover every output element: len(indptr) >= n + 1.
template <class I>
inline void require_rows(const Arr<const I>& indptr, uint64_t n, bool exact) {
    if (n == 0) return;
    uint64_t L = indptr.usize();
    if (exact)
        require(L == n + 1, "indptr has %llu entries, but output has %llu elements (indptr needs exactly one more)",
                (unsigned long long)L, (unsigned long long)n);
    else
        require(L >= n + 1, "indptr has %llu entries, but output has %llu elements (indptr needs at least one more)",
                (unsigned long long)L, (unsigned long long)n);
}

// The stored entries of every row: output[i] = indptr[i + 1] - indptr[i].
//   indptr[n + 1]         in: row pointers (more entries are not read)
//   output[n]             out, caller-allocated
template <class I>
void getnnz_csr(Arr<const I> indptr, Arr<unsigned> output, uint32_t num_threads) {
    const uint64_t n = output.usize();
    require_rows(indptr, n, false);
    const I* p = indptr.data();
    unsigned* out = output.data();
    capped_pieces(num_threads, n, [&](uint64_t a, uint64_t b) {
        for (uint64_t i = a; i < b; ++i) out[i] = (unsigned)((uint64_t)p[i + 1] - (uint64_t)p[i]);
    }, {n, grain::kItems});
}

// output[i] = whether row i stores at least `threshold` entries; the
// arguments of getnnz_csr.
template <class I>
void getnnz_at_least_threshold_csr(Arr<const I> indptr, I threshold, Arr<char> output, uint32_t num_threads) {
    const uint64_t n = output.usize();
    require_rows(indptr, n, false);
    const I* p = indptr.data();
    char* out = output.data();
    capped_pieces(num_threads, n, [&](uint64_t a, uint64_t b) {
        for (uint64_t i = a; i < b; ++i) out[i] = wrapped_difference(p[i + 1], p[i]) >= threshold;
    }, {n, grain::kItems});
}

// output[i] = nnz[i] >= threshold.
//   nnz[n]                in (more entries are not read)
//   output[n]             out, caller-allocated
template <class T>
void greater_than_or_equal(Arr<const T> nnz, T threshold, Arr<char> output, uint32_t num_threads) {
    const uint64_t n = output.usize();
    require(nnz.usize() >= n, "nnz has %llu elements, but output has %llu", (unsigned long long)nnz.usize(),
            (unsigned long long)n);
    const T* v = nnz.data();
    char* out = output.data();
    capped_pieces(num_threads, n, [&](uint64_t a, uint64_t b) {
        for (uint64_t i = a; i < b; ++i) out[i] = v[i] >= threshold;
    }, {n, grain::kItems});
}

// Sum of x[a, b) in the value type (integers wrap), a <= b; floats in four
// interleaved partial sums, the same in the serial and the parallel form.
template <class V>
inline V row_sum(const V* x, uint64_t a, uint64_t b) {
    if constexpr (std::is_floating_point_v<V>) {
        V s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        uint64_t j = a;
        for (; j + 4 <= b; j += 4) {
            s0 += x[j];
            s1 += x[j + 1];
            s2 += x[j + 2];
            s3 += x[j + 3];
        }
        for (; j < b; ++j) s0 += x[j];
        return (s0 + s1) + (s2 + s3);
    } else {
        using U = std::make_unsigned_t<V>;
        U s = 0;
        for (uint64_t j = a; j < b; ++j) s += (U)x[j];
        return (V)s;
    }
}

template <class V>
inline V threshold_as(uint32_t t) {
    if constexpr (std::is_same_v<V, int>)
        return (int)t;   // the 32 bits read as an int32
    else
        return (V)t;
}

// output[i] = whether the values of row i sum to at least `threshold`.
//   data, indptr[n + 1]   in: the CSR matrix's values and row pointers (indptr
//                         exactly n + 1)
//   output[n]             out, caller-allocated
template <class V, class I>
void get_count_at_least_threshold_csr(Arr<const V> data, Arr<const I> indptr, uint32_t threshold, Arr<char> output,
                                      uint32_t num_threads) {
    const uint64_t n = output.usize();
    require_rows(indptr, n, true);
    const I* p = indptr.data();
    if (n) {
        require(p[0] >= 0 && (uint64_t)p[n] <= data.usize() && p[0] <= p[n],
                "indptr must lie within data (indptr[0] = %lld, indptr[-1] = %lld, len(data) = %llu)",
                (long long)p[0], (long long)p[n], (unsigned long long)data.usize());
    }
    const V* x = data.data();
    const V c = threshold_as<V>(threshold);
    char* out = output.data();
    const uint64_t nnz = data.usize();
    capped_pieces(
        num_threads, n,
        [&](uint64_t a, uint64_t b) {
            for (uint64_t i = a; i < b; ++i) {
                // A row whose start is not below its end (as unsigned numbers) sums nothing.
                const Range r = entries_of("row", p, i, nnz);
                out[i] = row_sum(x, r.first, r.end) >= c;
            }
        },
        Work{n + (n ? span_entries(p[0], p[n], nnz) : 0), grain::kEntries},
        [&](uint32_t s, uint32_t T) { return corekit::thread_offset(indptr, s, T); });
}

}  // namespace tovan::corekit_impl
