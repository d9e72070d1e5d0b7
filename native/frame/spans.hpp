// Ranges of items, for serial and parallel code alike: n items cut into
// equal shares, and the stored entries of a CSR row (or CSC column) checked
// against the entries there are, so that no loop leaves the stored entries
// whatever the caller's row pointers hold.
#pragma once

#include "errors.hpp"

#include <cstdint>
#include <type_traits>

namespace tovan {

// The items [first, end).
struct Range { uint64_t first, end; };

// Static split of n items over P shares: share t gets [first, end), the
// first n % P shares one item more.
inline Range split(uint64_t n, uint64_t P, uint64_t t) {
    uint64_t q = n / P, r = n % P;
    uint64_t first = t * q + (t < r ? t : r);
    return {first, first + q + (t < r ? 1 : 0)};
}

// Entries from row pointer a to b, for sizing work only: any values, never
// more than `limit`.
template <class I>
inline uint64_t span_entries(I a, I b, uint64_t limit) {
    if (!((int64_t)a < (int64_t)b)) return 0;
    const uint64_t d = (uint64_t)(int64_t)b - (uint64_t)(int64_t)a;   // no signed overflow
    return d < limit ? d : limit;
}

// Counts into offsets in place: c[i] becomes the sum of c[0 .. i-1]; returns
// the sum of all n counts (in T's arithmetic).
template <class T>
inline T exclusive_scan(T* c, uint64_t n) {
    T run = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const T count = c[i];
        c[i] = run;
        run += count;
    }
    return run;
}

// A row (or column) whose end pointer leaves the stored entries: ValueError
// naming the pointer, the entry count and the row.
template <class I>
[[noreturn, gnu::noinline, gnu::cold]] void bad_span(const char* what, uint64_t p, I end, uint64_t limit) {
    throw Error(PyExc_ValueError,
                format("indptr[%llu] = %lld points past the %llu stored entries (%s %llu ends there)",
                       (unsigned long long)(p + 1), (long long)end, (unsigned long long)limit, what,
                       (unsigned long long)p));
}

// A row (or column) whose start pointer is negative: ValueError.
template <class I>
[[noreturn, gnu::noinline, gnu::cold]] void bad_start(const char* what, uint64_t p, I start) {
    throw Error(PyExc_ValueError, format("indptr[%llu] = %lld points before the stored entries (%s %llu starts there)",
                                         (unsigned long long)p, (long long)start, what, (unsigned long long)p));
}

// Row (or column) p holds the entries lo .. hi-1 when lo < hi (signed); such
// a range must lie within the `limit` stored entries.
template <class I>
inline void check_span(const char* what, uint64_t p, I lo, I hi, uint64_t limit) {
    if ((int64_t)lo < (int64_t)hi) {
        if ((int64_t)lo < 0) [[unlikely]]
            bad_start(what, p, lo);
        if ((uint64_t)(int64_t)hi > limit) [[unlikely]]
            bad_span(what, p, hi, limit);
    }
}

// The stored entries of row (or column) p: [lo, hi) when lo < hi as unsigned
// 64-bit numbers (a start not below its end holds nothing), which must then
// end within the `limit` stored entries; otherwise the empty range {0, 0}.
// Either way first <= end <= limit, so a loop over the range, unrolled or
// not, can neither wrap nor leave it, whatever the pointers hold.
template <class I>
inline Range entries_of(const char* what, uint64_t p, I lo, I hi, uint64_t limit) {
    const uint64_t a = (uint64_t)(int64_t)lo, b = (uint64_t)(int64_t)hi;
    if (a < b && b > limit) [[unlikely]]
        bad_span(what, p, hi, limit);
    return a < b ? Range{a, b} : Range{0, 0};
}

// The same for row p of a pointer array: the entries ptr[p] .. ptr[p+1]-1.
template <class I>
inline Range entries_of(const char* what, const I* ptr, uint64_t p, uint64_t limit) {
    return entries_of(what, p, ptr[p], ptr[p + 1], limit);
}

// hi - lo in the arithmetic of the signed type I, wrapping modulo 2^bits
// instead of overflowing (the difference of two row pointers when either may
// be the type's minimum).
template <class I>
inline I wrapped_difference(I hi, I lo) {
    using U = std::make_unsigned_t<I>;
    return (I)((U)hi - (U)lo);
}

}  // namespace tovan
