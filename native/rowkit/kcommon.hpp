// Small helpers shared by the selecting, sampling and maintenance kernels:
// row spans checked against the arrays they index, overflow of result sizes,
// and sub-views of row pointers for the balanced row split.
#pragma once

#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tovan::rowkit {

template <class I>
inline constexpr long long index_max = (long long)std::numeric_limits<I>::max();

template <class T>
inline uint64_t len(const ArrT<T, 1, true>& a) {
    return (uint64_t)a.size();
}

// Scan n items on T threads, a few pieces each, until one piece finds what
// it looks for: scan(first, end, stop) returns true when it found it among
// [first, end) and tests `stop` before each item, so that once any piece has
// found, the pieces in progress stop and no further piece starts.  True when
// a piece found.
template <class F>
bool scan_until_found(uint64_t T, uint64_t n, F&& scan) {
    std::atomic<bool> found{false};
    const uint64_t P = pieces_for(T, n);
    parallel_pieces(T, P, [&](uint64_t p) {
        if (found.load(std::memory_order_relaxed)) return;
        const Range r = split(n, P, p);
        if (scan(r.first, r.end, found)) found.store(true, std::memory_order_relaxed);
    });
    return found.load();
}

// Smallest of several array lengths.
template <class... A>
inline uint64_t min_len(const A&... a) {
    return std::min({len(a)...});
}

// Positions [b, e) of row r of a CSR matrix whose column/value arrays hold
// `limit` elements.  False for an empty row (e <= b); a non-empty row that
// reaches outside [0, limit) is a ValueError.
template <class I>
inline bool row_span(const I* Ap, uint64_t r, uint64_t limit, I& b, I& e) {
    b = Ap[r];
    e = Ap[r + 1];
    if (e <= b) return false;
    if (b < 0 || (uint64_t)e > limit)
        throw Error(PyExc_ValueError,
                    format("row %llu of the matrix spans positions %lld to %lld, outside its %llu stored entries",
                           (unsigned long long)r, (long long)b, (long long)e, (unsigned long long)limit));
    return true;
}

// A total of stored entries that the index type cannot hold.
[[noreturn]] inline void nnz_overflow(unsigned long long total, const char* itype) {
    throw Error(PyExc_OverflowError,
                format("the result would hold %s stored entries, more than the index type %s can hold",
                       commas(total).c_str(), itype));
}

template <class I>
inline void check_nnz(unsigned long long total) {
    if (total > (unsigned long long)index_max<I>) nnz_overflow(total, sizeof(I) == 4 ? "int32" : "int64");
}

// View of positions [first, first + count) of a read-only array (not rebased).
template <class I>
inline OptArr<const I> sub_view(const OptArr<const I>& a, uint64_t first, uint64_t count) {
    OptArr<const I> v = a;
    v.ptr = a.ptr + first;
    v.shape[0] = (Py_ssize_t)count;
    return v;
}

// Row share s of T over the rows described by `ptr` (count + 1 row pointers).
template <class I>
inline corekit::RowRange row_share(const OptArr<const I>& ptr, uint64_t s, uint64_t T) {
    return corekit::thread_offset(ptr, (uint32_t)s, (uint32_t)T);
}

// Flag word cleared by any thread (relaxed: it only ever goes from 1 to 0).
inline void clear_flag(std::atomic<int>& f) { f.store(0, std::memory_order_relaxed); }

// Unsigned companion of an index or selector type.
template <class T>
using U = std::make_unsigned_t<T>;

// First position in [first, first + count) whose column is not less than c.
template <class I>
inline I lower_bound(const I* Aj, I first, I count, I c) {
    while (count > 0) {
        const I half = count / 2;
        const I mid = first + half;
        if (Aj[mid] < c) {
            first = mid + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

}  // namespace tovan::rowkit
