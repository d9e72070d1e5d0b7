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
    std::vector<uint64_t> len_data(m), len_indices(m), len_indptr(m);
    static const char* const attrs[3] = {"data", "indices", "indptr"};
    for (size_t k = 0; k < m; ++k) {
        PyObject* mat = PyList_GET_ITEM(list, k);
        for (int a = 0; a < 3; ++a) {
            PyArrayObject* arr = as_ndarray(hold.keep(PyObject_GetAttrString(mat, attrs[a])));
            const std::string what = element_name(k) + "." + attrs[a];
            require_flat(arr, what);
            if (a == 0)
                require_width(arr, sizeof(W), what);
            else
                require_int(arr, sizeof(I), what);
            const uint64_t len = (uint64_t)PyArray_DIM(arr, 0);
            if (a == 0) {
                in[k].data = (const W*)PyArray_DATA(arr);
                len_data[k] = len;
            } else if (a == 1) {
                in[k].indices = (const I*)PyArray_DATA(arr);
                len_indices[k] = len;
            } else {
                in[k].indptr = (const I*)PyArray_DATA(arr);
                len_indptr[k] = len;
            }
        }
    }

    // Shapes the copy relies on, before anything is written.
    require(indptr.usize() >= n + 1, "indptr has %llu entries, but num_major = %llu needs %llu",
            (unsigned long long)indptr.usize(), (unsigned long long)n, (unsigned long long)(n + 1));
    if (m >= 2)
        require(offsets.usize() >= m, "offsets has %llu entries, but arrays holds %zu matrices",
                (unsigned long long)offsets.usize(), m);
    uint64_t total = 0;
    if (n > 0) {
        for (size_t k = 0; k < m; ++k) {
            require(len_indptr[k] >= n + 1, "arrays[%zu].indptr has %llu entries, but num_major = %llu needs %llu", k,
                    (unsigned long long)len_indptr[k], (unsigned long long)n, (unsigned long long)(n + 1));
            const I first = in[k].indptr[0], last = in[k].indptr[n];
            in[k].first = first;
            in[k].last = last;
            in[k].rows = n;
            require(first >= 0, "arrays[%zu].indptr[0] is negative (%lld)", k, (long long)first);
            require(last >= first, "arrays[%zu].indptr decreases (indptr[0] = %lld, indptr[%llu] = %lld)", k,
                    (long long)first, (unsigned long long)n, (long long)last);
            require((uint64_t)last <= len_data[k] && (uint64_t)last <= len_indices[k],
                    "arrays[%zu].indptr[%llu] = %lld lies beyond its data (%llu values) or indices (%llu entries)", k,
                    (unsigned long long)n, (long long)last, (unsigned long long)len_data[k],
                    (unsigned long long)len_indices[k]);
            total += (uint64_t)(last - first);   // each is bounded by an array length: no overflow
        }
    }
    if (total > (uint64_t)std::numeric_limits<I>::max())
        throw Error(PyExc_OverflowError,
                    format("the stacked matrix has %s stored entries, more than %s index pointers can hold",
                           commas(total).c_str(), sizeof(I) == 4 ? "int32" : "int64"));
    require(data.usize() >= total, "data has %llu elements, but the stacked matrix has %llu stored entries",
            (unsigned long long)data.usize(), (unsigned long long)total);
    require(indices.usize() >= total, "indices has %llu elements, but the stacked matrix has %llu stored entries",
            (unsigned long long)indices.usize(), (unsigned long long)total);

    const HstackInput<I, W>* inp = in.data();
    const I* off = offsets.data();
    W* od = data.data();
    I* oi = indices.data();
    I* op = indptr.data();

    const bool streaming = total * (sizeof(W) + sizeof(I)) >= STREAM_BYTES;
    auto rows = [&](uint64_t a, uint64_t b, uint64_t p, bool write_indptr) {
        for (uint64_t r = a; r < b; ++r) {
            p = streaming ? hstack_row<true>(inp, m, off, r, p, od, oi) : hstack_row<false>(inp, m, off, r, p, od, oi);
            if (write_indptr) op[r + 1] = (I)p;
        }
        if (streaming) stream_fence();
    };

    if (num_threads == 1) {
        op[0] = 0;
        rows(0, n, 0, true);
        return;
    }

    // Parallel form: row lengths, prefix sum, copy.  More threads than rows
    // would only idle, so the team is cut to the row count.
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
        Range rr = split(n, P, s);
        for (uint64_t r = rr.first; r < rr.end; ++r) {
            uint64_t c = 0;
            for (size_t k = 0; k < m; ++k) c += hstack_count(inp[k], k, r);
            op[r + 1] = (I)c;
        }
    });
    {
        Unlocked nogil;
        for (uint64_t r = 2; r <= n; ++r) op[r] = (I)(op[r] + op[r - 1]);
    }
    parallel_pieces(T, P, [&](uint64_t s) {
        Range rr = split(n, P, s);
        if (rr.first < rr.end) rows(rr.first, rr.end, (uint64_t)op[rr.first], false);
    });
}

}  // namespace tovan::corekit_impl
