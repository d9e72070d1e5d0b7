// Horizontal stacking of CSR matrices with the same number of rows into
// caller-allocated output arrays.  Values move as raw 32- or 64-bit words.
#pragma once

#include "elements.hpp"
#include "frame/stream.hpp"

#include <cstring>
#include <limits>

namespace tovan::corekit_impl {

template <class I, class W>
struct HstackInput {
    const W* data;
    const I* indices;
    const I* indptr;
    I first, last;   // indptr[0] and indptr[num_major], checked against data and indices
    uint64_t rows;   // num_major
};

template <class I>
[[noreturn]] inline void hstack_decreasing(size_t k, uint64_t r) {
    throw Error(PyExc_ValueError,
                format("arrays[%zu].indptr decreases at row %llu (row pointers must not decrease)", k,
                       (unsigned long long)r));
}

// Row r of matrix k starts below the matrix's first pointer (`below`) or ends
// past its last one: then a row before it, or after it, decreases; the first
// such row is named.
template <class I, class W>
[[noreturn, gnu::noinline, gnu::cold]] void hstack_leaves(const HstackInput<I, W>& in, size_t k, uint64_t r,
                                                          bool below) {
    const I* p = in.indptr;
    for (uint64_t q = below ? 0 : r + 1, end = below ? r : in.rows; q < end; ++q)
        if (p[q + 1] < p[q]) hstack_decreasing<I>(k, q);
    hstack_decreasing<I>(k, r);   // not reached: the pointers must come back
}

// Entries of row r of matrix k.  The row must not decrease and must lie
// between the matrix's first and last pointers, which alone were checked
// against its arrays and the total: the copy of a row cannot wait for a later
// row to reveal that the pointers decrease.
template <class I, class W>
inline uint64_t hstack_count(const HstackInput<I, W>& in, size_t k, uint64_t r) {
    const I s = in.indptr[r], e = in.indptr[r + 1];
    if (e < s) hstack_decreasing<I>(k, r);
    if (s < in.first || e > in.last) [[unlikely]]
        hstack_leaves(in, k, r, s < in.first);
    return (uint64_t)(e - s);
}

// Row r of every matrix, in list order, from output position p on.
template <bool Stream, class I, class W>
inline uint64_t hstack_row(const HstackInput<I, W>* in, size_t m, const I* offsets, uint64_t r, uint64_t p,
                           W* data, I* indices) {
    using U = std::make_unsigned_t<I>;
    for (size_t k = 0; k < m; ++k) {
        const uint64_t c = hstack_count(in[k], k, r);
        if (c == 0) continue;
        const I s = in[k].indptr[r];
        const I* src = in[k].indices + s;
        I* dst = indices + p;
        const U sh = k == 0 ? U(0) : (U)offsets[k];   // the full offset, in the index type's arithmetic
        if constexpr (Stream) {
            stream_copy(data + p, in[k].data + s, c * sizeof(W));
            if (k == 0)
                stream_copy(dst, src, c * sizeof(I));
            else
                stream_shift(dst, src, c, (I)sh);
        } else {
            std::memcpy(data + p, in[k].data + s, c * sizeof(W));
            if (k == 0)
                std::memcpy(dst, src, c * sizeof(I));
            else
                for (uint64_t j = 0; j < c; ++j) dst[j] = (I)((U)src[j] + sh);
        }
        p += c;
    }
    return p;
}

// The lengths of one matrix's arrays, for the shape checks.
struct HstackLengths {
    uint64_t data, indices, indptr;
};

// Matrix k of the list: its .data, .indices and .indptr, each a flat array
// of the call's value width or index type, in that order (the first bad one
// is named).
template <class I, class W>
inline void hstack_take(Holder& hold, PyObject* mat, size_t k, HstackInput<I, W>& in, HstackLengths& len) {
    static const char* const attrs[3] = {"data", "indices", "indptr"};
    for (int a = 0; a < 3; ++a) {
        PyArrayObject* arr = as_ndarray(hold.keep(PyObject_GetAttrString(mat, attrs[a])));
        const std::string what = element_name(k) + "." + attrs[a];
        require_flat(arr, what);
        if (a == 0)
            require_width(arr, sizeof(W), what);
        else
            require_int(arr, sizeof(I), what);
        const uint64_t n = (uint64_t)PyArray_DIM(arr, 0);
        if (a == 0) {
            in.data = (const W*)PyArray_DATA(arr);
            len.data = n;
        } else if (a == 1) {
            in.indices = (const I*)PyArray_DATA(arr);
            len.indices = n;
        } else {
            in.indptr = (const I*)PyArray_DATA(arr);
            len.indptr = n;
        }
    }
}

// Matrix k's first and last row pointers, checked against its arrays: the
// only pointers checked before the copy (each row is checked as it is
// copied).  Returns its stored entries.
template <class I, class W>
inline uint64_t hstack_bound(HstackInput<I, W>& in, const HstackLengths& len, size_t k, uint64_t n) {
    require(len.indptr >= n + 1, "arrays[%zu].indptr has %llu entries, but num_major = %llu needs %llu", k,
            (unsigned long long)len.indptr, (unsigned long long)n, (unsigned long long)(n + 1));
    const I first = in.indptr[0], last = in.indptr[n];
    in.first = first;
    in.last = last;
    in.rows = n;
    require(first >= 0, "arrays[%zu].indptr[0] is negative (%lld)", k, (long long)first);
    require(last >= first, "arrays[%zu].indptr decreases (indptr[0] = %lld, indptr[%llu] = %lld)", k,
            (long long)first, (unsigned long long)n, (long long)last);
    require((uint64_t)last <= len.data && (uint64_t)last <= len.indices,
            "arrays[%zu].indptr[%llu] = %lld lies beyond its data (%llu values) or indices (%llu entries)", k,
            (unsigned long long)n, (long long)last, (unsigned long long)len.data, (unsigned long long)len.indices);
    return (uint64_t)(last - first);   // bounded by an array length: the sum cannot overflow
}

// Shapes the copy relies on, before anything is written.  Returns the stored
// entries of the result.
template <class I, class W>
inline uint64_t hstack_check(std::vector<HstackInput<I, W>>& in, const std::vector<HstackLengths>& lens,
                             const Arr<const I>& offsets, const Arr<W>& data, const Arr<I>& indices,
                             const Arr<I>& indptr, uint64_t n) {
    const size_t m = in.size();
    require(indptr.usize() >= n + 1, "indptr has %llu entries, but num_major = %llu needs %llu",
            (unsigned long long)indptr.usize(), (unsigned long long)n, (unsigned long long)(n + 1));
    if (m >= 2)
        require(offsets.usize() >= m, "offsets has %llu entries, but arrays holds %zu matrices",
                (unsigned long long)offsets.usize(), m);
    uint64_t total = 0;
    if (n > 0)
        for (size_t k = 0; k < m; ++k) total += hstack_bound(in[k], lens[k], k, n);
    if (total > (uint64_t)std::numeric_limits<I>::max())
        throw Error(PyExc_OverflowError,
                    format("the stacked matrix has %s stored entries, more than %s index pointers can hold",
                           commas(total).c_str(), sizeof(I) == 4 ? "int32" : "int64"));
    require(data.usize() >= total, "data has %llu elements, but the stacked matrix has %llu stored entries",
            (unsigned long long)data.usize(), (unsigned long long)total);
    require(indices.usize() >= total, "indices has %llu elements, but the stacked matrix has %llu stored entries",
            (unsigned long long)indices.usize(), (unsigned long long)total);
    return total;
}

// The copy into the caller's arrays: rows [a, b) of every matrix from output
// position p on.  Streaming stores when the result is too large for the
// caches to keep, fenced before another thread may read them.
template <class I, class W>
struct HstackCopy {
    const HstackInput<I, W>* in;
    size_t m;
    const I* offsets;
    W* data;
    I* indices;
    I* indptr;
    bool streaming;

    void rows(uint64_t a, uint64_t b, uint64_t p, bool write_indptr) const {
        for (uint64_t r = a; r < b; ++r) {
            p = streaming ? hstack_row<true>(in, m, offsets, r, p, data, indices)
                          : hstack_row<false>(in, m, offsets, r, p, data, indices);
            if (write_indptr) indptr[r + 1] = (I)p;
        }
        if (streaming) stream_fence();
    }

    // indptr[r + 1] = the entries of row r, for every row (checking each).
    void count(uint64_t a, uint64_t b) const {
        for (uint64_t r = a; r < b; ++r) {
            uint64_t c = 0;
            for (size_t k = 0; k < m; ++k) c += hstack_count(in[k], k, r);
            indptr[r + 1] = (I)c;
        }
    }
};

// Parallel form: row lengths, their running totals, then the copy of each
// piece of rows from its first pointer on.  More threads than rows would
// only idle, so the team is cut to the row count.
template <class I, class W>
inline void hstack_parallel(const HstackCopy<I, W>& copy, uint64_t n, uint64_t total, uint32_t num_threads) {
    I* op = copy.indptr;
    if (n == 0) {
        Unlocked nogil;
        op[0] = 0;
        return;
    }
    const Workload work(n + total, grain::kEntries);
    uint64_t T = team_or_default(num_threads);
    if (T > n) T = n;
    op[0] = 0;
    const uint64_t P = pieces_for(T, n);
    parallel_pieces(T, P, [&](uint64_t s) {
        const Range rr = split(n, P, s);
        copy.count(rr.first, rr.end);
    });
    {
        Unlocked nogil;
        for (uint64_t r = 2; r <= n; ++r) op[r] = (I)(op[r] + op[r - 1]);
    }
    parallel_pieces(T, P, [&](uint64_t s) {
        const Range rr = split(n, P, s);
        if (rr.first < rr.end) copy.rows(rr.first, rr.end, (uint64_t)op[rr.first], false);
    });
}

// The CSR matrices of `arrays` side by side.
//   arrays                in: a list of m objects with .data, .indices and
//                         .indptr (num_major + 1 row pointers each)
//   offsets[m]            in: the first column of each matrix in the result
//                         (offsets[0] is not read)
//   data, indices         out, caller-allocated: the stored entries of all
//                         matrices, at least their total
//   indptr[num_major + 1] out, caller-allocated: row pointers of the result
template <class I, class W>
void csr_hstack(List arrays, Arr<const I> offsets, Arr<W> data, Arr<I> indices, Arr<I> indptr, uint32_t num_major,
                uint32_t num_threads) {
    Holder hold;
    PyObject* list = list_elements(hold, arrays, "object of type 'NoneType' has no len()");
    const size_t m = (size_t)PyList_GET_SIZE(list);
    const uint64_t n = num_major;
    std::vector<HstackInput<I, W>> in(m);
    std::vector<HstackLengths> lens(m);
    for (size_t k = 0; k < m; ++k) hstack_take(hold, PyList_GET_ITEM(list, k), k, in[k], lens[k]);
    const uint64_t total = hstack_check(in, lens, offsets, data, indices, indptr, n);

    const HstackCopy<I, W> copy{in.data(),    m, offsets.data(), data.data(), indices.data(), indptr.data(),
                                total * (sizeof(W) + sizeof(I)) >= STREAM_BYTES};
    if (num_threads == 1) {
        indptr.data()[0] = 0;
        copy.rows(0, n, 0, true);
        return;
    }
    hstack_parallel(copy, n, total, num_threads);
}

}  // namespace tovan::corekit_impl
