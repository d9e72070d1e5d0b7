// Concatenation of CSR row pointers and of dense arrays into new arrays.
//
// Both split their copy among threads by equal numbers of 64-byte chunks of
// the virtual concatenation of the inputs, wherever one input ends and the
// next begins; a chunk never spans two inputs.
#pragma once

#include "elements.hpp"
#include "frame/scalars.hpp"
#include "frame/interrupt.hpp"
#include "frame/origin.hpp"

#include <cstring>
#include <limits>

namespace tovan::corekit_impl {

// Chunk range of share s out of T over C chunks: [C*s/T, C*(s+1)/T).
inline Range chunk_share(uint64_t C, uint64_t T, uint64_t s) {
    using u128 = unsigned __int128;
    // The product needs 128 bits because C * s can pass 2^64. The end of share s is the same
    // expression as the start of share s + 1, so the shares meet without gaps or overlaps: C = 10
    // and T = 4 give [0, 2), [2, 5), [5, 7) and [7, 10).
    return {(uint64_t)((u128)C * s / T), (uint64_t)((u128)C * (s + 1) / T)};
}

// Team of a chunked copy: min(num_threads, chunks), 0 meaning the default.
inline uint64_t chunk_team(uint32_t num_threads, uint64_t chunks) {
    uint64_t T = (uint64_t)num_threads < chunks ? (uint64_t)num_threads : chunks;
    // The default may exceed the number of chunks, so some shares can be empty and callers must
    // test for that.
    return T ? T : (uint64_t)omp_get_max_threads();
}

// First input whose chunks reach past chunk c.
inline size_t first_piece(const std::vector<uint64_t>& chunk_offset, const std::vector<uint64_t>& chunk_count,
                          uint64_t c) {
    // The loop has no bound on k, so c must be below the total number of chunks. Inputs without
    // chunks are passed over: with counts 3, 0, 2 (offsets 0, 3, 3) and c = 3 the result is 2.
    size_t k = 0;
    while (chunk_offset[k] + chunk_count[k] <= c) ++k;
    return k;
}

// ---------------------------------------------------------------------------
// Index pointers.

template <class E>
struct IndptrForm;
template <>
struct IndptrForm<int> {
    static constexpr uint64_t chunk = 16;
    static constexpr int typenum = NPY_INT;
    static constexpr const char* offset_type = "unsigned int";
    static constexpr const char* name = "int32";
};
template <>
struct IndptrForm<long long> {
    static constexpr uint64_t chunk = 8;
    // The result is typed as C long while the values are written as long long, which relies on
    // both being 8 bytes wide.
    static constexpr int typenum = NPY_LONG;
    static constexpr const char* offset_type = "unsigned PY_LONG_LONG";
    static constexpr const char* name = "int64";
};

template <class E>
[[noreturn]] void indptr_overflow(size_t k, unsigned long long off) {
    throw Error(PyExc_OverflowError,
                format("index pointers of arrays[%zu] shifted by %s do not fit in %s (too many stored entries "
                       "for %s index pointers)",
                       k, commas(off).c_str(), IndptrForm<E>::name, IndptrForm<E>::name));
}

// dst[j] = src[j] + off for j < n; OverflowError when a value leaves E.
template <class E>
inline void shift_copy(E* dst, const E* src, uint64_t n, unsigned long long off, size_t k) {
    // The flag is tested once after the loop, so on overflow dst is already filled with wrapped
    // values when the exception is thrown. Callers must drop the output then.
    bool bad = false;
    if constexpr (sizeof(E) == 4) {
        const long long o = (long long)off;   // below 2^32
        for (uint64_t j = 0; j < n; ++j) {
            // The 64-bit sum of a 32-bit value and an offset below 2^32 cannot overflow, so a
            // value that changes on the round trip through int is exactly one that does not fit.
            // For example, 2000000000 + 500000000 = 2500000000 comes back as -1794967296 and sets
            // the flag.
            const long long v = (long long)src[j] + o;
            dst[j] = (int)v;
            bad |= v != (long long)(int)v;
        }
    } else if (off <= (unsigned long long)std::numeric_limits<long long>::max()) {
        const long long o = (long long)off;
        for (uint64_t j = 0; j < n; ++j) {
            const long long a = src[j];
            // Adding as unsigned keeps wraparound defined; a signed overflow would be undefined
            // behaviour and could void the test below.
            const long long v = (long long)((unsigned long long)a + (unsigned long long)o);
            dst[j] = v;
            // The sign bit of this expression is set only when a and o both differ in sign from v.
            // As o is not negative here, that means a non-negative a whose sum wrapped to a
            // negative v.
            bad |= ((a ^ v) & (o ^ v)) < 0;
        }
    } else {
        // An offset above the signed maximum has no long long form, so the builtin judges the
        // exact sum of the mixed types. Only negative source values can still fit: with off =
        // 2^63, -1 gives 2^63 - 1, while 0 overflows.
        for (uint64_t j = 0; j < n; ++j) bad |= __builtin_add_overflow(src[j], off, &dst[j]);
    }
    if (bad) indptr_overflow<E>(k, off);
}

template <class E>
Ref concatenate_indptrs(List arrays, uint32_t num_threads) {
    using Form = IndptrForm<E>;
    // Must live until the copy is over, since src keeps raw pointers into the arrays' data.
    Holder hold;
    PyObject* list = list_elements(hold, arrays, "object of type 'NoneType' has no len()");
    const size_t m = (size_t)PyList_GET_SIZE(list);
    require(m > 0, "arrays must hold at least one array of index pointers");

    std::vector<const E*> src(m);
    std::vector<uint64_t> count(m), chunk_count(m), elem_offset(m), chunk_offset(m);
    std::vector<unsigned long long> nnz_offset(m);
    // The running sum is bounded by the unsigned type of the same width, though the stored
    // pointers are signed. A sum between the two limits is refused only if shift_copy meets a
    // value that leaves E.
    const unsigned __int128 limit = sizeof(E) == 4 ? (unsigned __int128)UINT32_MAX : (unsigned __int128)UINT64_MAX;
    __int128 running = 0;
    uint64_t total = 0, chunks = 0;
    for (size_t k = 0; k < m; ++k) {
        PyArrayObject* a = as_ndarray(PyList_GET_ITEM(list, k));
        const std::string what = element_name(k);
        // The dimension check comes before axis 0 is read, and the dtype check before the data is
        // read as E.
        require_flat(a, what);
        require_int(a, sizeof(E), what);
        const uint64_t L = (uint64_t)PyArray_DIM(a, 0);
        if (L == 0) throw Error(PyExc_IndexError, format("%s is empty (index pointers start with a 0)", what.c_str()));
        const E* p = (const E*)PyArray_DATA(a);
        // The first pointer of each array is skipped, as the result has a single leading 0. Its
        // value is not checked, but in an array of length 1 it is also the last pointer and so
        // counts in the running sum.
        src[k] = p + 1;
        count[k] = L - 1;
        // Rounded up, so the last chunk of an array may be partial: 17 int32 pointers take 2
        // chunks, the second holding one element. An array of length 1 takes none.
        chunk_count[k] = (L - 1 + Form::chunk - 1) / Form::chunk;
        elem_offset[k] = total;
        chunk_offset[k] = chunks;
        // Taken before this array's own last pointer is added, so it covers only the arrays before
        // it. For [0, 2, 5] and [0, 1, 4] the offsets are 0 and 5, and the result is 0, 2, 5, 6,
        // 9.
        nnz_offset[k] = (unsigned long long)running;
        running += (__int128)p[L - 1];
        // This test must come before the unsigned comparison, where a negative sum would look huge
        // and raise the other message.
        if (running < 0) {
            PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", Form::offset_type);
            throw PyAlready{};
        }
        // The sum after the last array is checked too, although no array is shifted by it.
        if ((unsigned __int128)running > limit) {
            if (sizeof(E) == 4)
                PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", Form::offset_type);
            else
                PyErr_SetString(PyExc_OverflowError, "int too big to convert");
            throw PyAlready{};
        }
        total += L - 1;
        chunks += chunk_count[k];
    }

    npy_intp dims[1] = {(npy_intp)(total + 1)};
    // The memory starts uninitialised; out[0] and the copies below together write every element.
    // The owner frees the array if a later step throws, until release() hands it over.
    Owned result(PyArray_EMPTY(1, dims, Form::typenum, 0));
    if (!result.obj) throw PyAlready{};
    E* out = (E*)PyArray_DATA((PyArrayObject*)result.obj);
    out[0] = 0;
    E* dst = out + 1;

    if (num_threads == 1) {
        // The first array has offset 0, so its pointers are copied unchanged and without a range
        // check.
        if (count[0]) std::memcpy(dst, src[0], count[0] * sizeof(E));
        for (size_t k = 1; k < m; ++k) shift_copy<E>(dst + elem_offset[k], src[k], count[k], nnz_offset[k], k);
        return Ref{result.release()};
    }
    // Every array held a single pointer, so the result is just the leading 0 and there is no chunk
    // to share out.
    if (chunks == 0) {
        Unlocked nogil;
        return Ref{result.release()};
    }
    const Workload work(total, grain::kItems);
    const uint64_t T = chunk_team(num_threads, chunks);
    parallel(T, [&](uint64_t s) {
        const Range cr = chunk_share(chunks, T, s);
        // Happens when the default team is larger than the number of chunks: 3 chunks over 8
        // threads give share 0 the range [0, 0). A share that passes has cr.first below chunks, as
        // first_piece requires.
        if (cr.first >= cr.end) return;
        uint64_t cur = cr.first;
        for (size_t k = first_piece(chunk_offset, chunk_count, cur); cur < cr.end; ++k) {
            if (chunk_count[k] == 0) continue;
            const uint64_t stop = std::min(cr.end, chunk_offset[k] + chunk_count[k]);
            const uint64_t u = (cur - chunk_offset[k]) * Form::chunk;
            // The second bound trims the partial last chunk of an array. With int32 counts 20 and
            // 5 (2 chunks and 1), the share [1, 3) copies min(16, 4) = 4 elements from u = 16 of
            // the first array, then min(16, 5) = 5 from the second.
            const uint64_t nel = std::min((stop - cur) * Form::chunk, count[k] - u);
            if (k == 0)
                std::memcpy(dst + elem_offset[k] + u, src[k] + u, nel * sizeof(E));
            else
                shift_copy<E>(dst + elem_offset[k] + u, src[k] + u, nel, nnz_offset[k], k);
            cur = stop;
        }
    });
    return Ref{result.release()};
}

// The row pointers of the matrices stacked vertically, as a new array (int32
// or int64): 0, then the pointers of each array after its first, shifted by
// the sum of the last pointers of the arrays before it.
//   arrays                in: a list of one-dimensional arrays of row pointers
inline Ref concatenate_indptrs_int32(List arrays, uint32_t num_threads) {
    return concatenate_indptrs<int>(arrays, num_threads);
}
inline Ref concatenate_indptrs_int64(List arrays, uint32_t num_threads) {
    return concatenate_indptrs<long long>(arrays, num_threads);
}

// ---------------------------------------------------------------------------
// Dense arrays.

inline constexpr uint64_t kDenseChunk = 64;
inline constexpr uint64_t kSignalPiece = 32ull << 20;   // 32 MiB between signal checks
// Tied to kDenseChunk: with another chunk size this shift would stand for a different number of
// bytes.
inline constexpr int kPollShift = 19;                    // 2^19 chunks of 64 bytes = 32 MiB

// Checks that every input matches the first one (dtype, dimensions, shape
// after the first axis), so that the output, shaped after them, holds
// exactly the bytes that are copied.
inline void check_dense_like(PyArrayObject* first, PyArrayObject* a, size_t k) {
    require(PyArray_NDIM(a) >= 1, "arrays[%zu] has no dimensions (zero-dimensional arrays cannot be stacked)", k);
    require(PyArray_IS_C_CONTIGUOUS(a), "arrays[%zu] must be C-contiguous", k);
    require(!PyDataType_REFCHK(PyArray_DESCR(a)), "arrays[%zu] holds Python objects, which cannot be copied as bytes",
            k);
    // The layout checks above apply to the first array as well; only the comparison with itself is
    // skipped, also when the same object appears again in the list.
    if (a == first) return;
    if (!PyArray_EquivTypes(PyArray_DESCR(first), PyArray_DESCR(a))) {
        std::string d0 = dtype_text(PyArray_DESCR(first)), dk = dtype_text(PyArray_DESCR(a));
        throw Error(PyExc_ValueError, format("all arrays must have the same dtype: arrays[0] has %s, arrays[%zu] has %s",
                                             d0.c_str(), k, dk.c_str()));
    }
    require(PyArray_NDIM(a) == PyArray_NDIM(first),
            "all arrays must have the same number of dimensions: arrays[0] has %d, arrays[%zu] has %d",
            PyArray_NDIM(first), k, PyArray_NDIM(a));
    // Axis 0 is left out because its lengths may differ; they are summed into the output's row
    // count.
    for (int i = 1; i < PyArray_NDIM(a); ++i) {
        if (PyArray_DIM(a, i) != PyArray_DIM(first, i)) {
            std::string s0 = shape_text(first, 1), sk = shape_text(a, 1);
            throw Error(PyExc_ValueError,
                        format("all arrays must have the same shape after the first axis: arrays[0] has %s, "
                               "arrays[%zu] has %s",
                               s0.c_str(), k, sk.c_str()));
        }
    }
}

// np.empty((total_rows,) + last.shape[1:], dtype=last.dtype)
inline PyObject* dense_output(PyArrayObject* last, uint64_t total_rows) {
    PyObject* g = module_globals();
    // Both the globals and the np entry are borrowed references, so neither is released here.
    PyObject* np = g ? PyDict_GetItemString(g, "np") : nullptr;
    if (!np) {
        PyErr_SetString(PyExc_NameError, "name 'np' is not defined");
        throw PyAlready{};
    }
    const int nd = PyArray_NDIM(last);
    Owned shape(PyTuple_New(nd));
    if (!shape.obj) throw PyAlready{};
    for (int i = 0; i < nd; ++i) {
        PyObject* d = i == 0 ? PyLong_FromUnsignedLongLong(total_rows) : PyLong_FromSsize_t(PyArray_DIM(last, i));
        if (!d) throw PyAlready{};
        // Takes over the reference to d. If a later item fails, the owner of the tuple releases
        // those already stored.
        PyTuple_SET_ITEM(shape.obj, i, d);
    }
    Owned empty(PyObject_GetAttrString(np, "empty"));
    if (!empty.obj) throw PyAlready{};
    Owned dtype(PyObject_GetAttrString((PyObject*)last, "dtype"));
    if (!dtype.obj) throw PyAlready{};
    // The shape is wrapped in a tuple of one, so that np.empty receives it as a single argument
    // rather than one argument per dimension.
    Owned args(PyTuple_Pack(1, shape.obj));
    Owned kw(Py_BuildValue("{sO}", "dtype", dtype.obj));
    if (!args.obj || !kw.obj) throw PyAlready{};
    PyObject* out = PyObject_Call(empty.obj, args.obj, kw.obj);
    if (!out) throw PyAlready{};
    return out;
}

// np.concatenate(arrays) along the first axis, as a new array.
//   arrays                in: a non-empty list of C-contiguous arrays of one
//                         dtype and one shape after the first axis
inline Ref concatenate_dense(List arrays, uint32_t num_threads) {
    // Tested first because PyList_GET_SIZE reads the object as a list without checking its type.
    if (arrays.obj == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        throw PyAlready{};
    }
    require(PyList_GET_SIZE(arrays.obj) > 0, "need at least one array to concatenate");
    Holder hold;
    // Taken before the attribute lookup below, which may run Python code that changes the caller's
    // list. The length and elements used from here on come from the snapshot.
    PyObject* list = list_snapshot(hold, arrays.obj);
    {
        Owned isz(PyObject_GetAttrString(PyList_GET_ITEM(list, 0), "itemsize"));
        if (!isz.obj) throw PyAlready{};
        uint32_t itemsize;
        if (!to_u32(isz.obj, &itemsize)) throw PyAlready{};
    }
    const size_t m = (size_t)PyList_GET_SIZE(list);
    const bool main_thread = on_main_thread();

    std::vector<const char*> src(m);
    std::vector<uint64_t> bytes(m), chunk_count(m), byte_offset(m), chunk_offset(m);
    uint64_t total_rows = 0, total_bytes = 0, chunks = 0;
    PyArrayObject* first = nullptr;
    PyArrayObject* last = nullptr;
    for (size_t k = 0; k < m; ++k) {
        PyArrayObject* a = as_ndarray(PyList_GET_ITEM(list, k));
        if (!first) first = a;
        check_dense_like(first, a, k);
        src[k] = (const char*)PyArray_DATA(a);
        bytes[k] = (uint64_t)PyArray_NBYTES(a);
        // Rounded up: 100 bytes take 2 chunks, the second with 36 bytes. An array without bytes
        // takes none.
        chunk_count[k] = (bytes[k] + kDenseChunk - 1) / kDenseChunk;
        byte_offset[k] = total_bytes;
        chunk_offset[k] = chunks;
        total_bytes += bytes[k];
        chunks += chunk_count[k];
        // Rows are counted apart from bytes because an array can have rows but no bytes: shapes
        // (3, 0) and (2, 0) give (5, 0).
        total_rows += (uint64_t)PyArray_DIM(a, 0);
        last = a;
    }

    Owned output(dense_output(last, total_rows));
    // The copies trust total_bytes, so a smaller or non-contiguous output would be written out of
    // place. The type test comes first because the other two read the object as an array.
    require(PyArray_Check(output.obj) && PyArray_IS_C_CONTIGUOUS((PyArrayObject*)output.obj) &&
                (uint64_t)PyArray_NBYTES((PyArrayObject*)output.obj) == total_bytes,
            "np.empty did not give a C-contiguous array of %llu bytes", (unsigned long long)total_bytes);
    char* out = (char*)PyArray_DATA((PyArrayObject*)output.obj);

    if (num_threads == 1) {
        for (size_t k = 0; k < m; ++k) {
            for (uint64_t done = 0; done < bytes[k];) {
                // An input of 80 MiB is copied as 32, 32 and 16 MiB, with a signal check after
                // each piece.
                const uint64_t n = std::min(bytes[k] - done, kSignalPiece);
                std::memcpy(out + byte_offset[k] + done, src[k] + done, n);
                done += n;
                check_signals();   // a raising handler ends the call with its exception
            }
        }
        return Ref{output.release()};
    }

    InterruptChannel channel(main_thread);
    if (chunks > 0) {
        const Workload work(total_bytes / 8, grain::kItems);
        const uint64_t T = chunk_team(num_threads, chunks);
        // Where each share goes on after an interrupt whose handler did not raise.
        std::vector<uint64_t> next(T), end(T);
        // The split is fixed once, before the loop, so a resumed copy keeps the same shares and
        // each next[s] only moves forward.
        for (uint64_t s = 0; s < T; ++s) {
            const Range cr = chunk_share(chunks, T, s);
            next[s] = cr.first;
            end[s] = cr.end;
        }
        for (;;) {
            parallel(T, [&](uint64_t s) {
                // On a later round this is where the share stopped, and a finished share returns
                // at once. A share touches only its own entry of next, so no lock is needed.
                uint64_t cur = next[s];
                const uint64_t stop_at = end[s];
                if (cur >= stop_at) return;
                // The input is looked up again from cur on each round, so the position in chunks
                // is all that has to be remembered.
                for (size_t k = first_piece(chunk_offset, chunk_count, cur); cur < stop_at; ++k) {
                    if (chunk_count[k] == 0) continue;
                    // In chunks, up to the end of this input or of the share, whichever comes
                    // first.
                    const uint64_t piece = std::min(chunk_offset[k] + chunk_count[k], stop_at) - cur;
                    const uint64_t at = (cur - chunk_offset[k]) * kDenseChunk;
                    // The last chunk of an input may be partial: for 100 bytes and at = 64, one
                    // chunk copies 36 bytes, not 64.
                    const uint64_t n = std::min(bytes[k] - at, piece * kDenseChunk);
                    std::memcpy(out + byte_offset[k] + at, src[k] + at, n);
                    const uint64_t prev = cur;
                    cur += piece;
                    // Stored before the poll can end the share; otherwise the next round would
                    // copy this piece again.
                    next[s] = cur;
                    // Polls only when the position crosses a multiple of 2^19 chunks, so many
                    // small inputs do not each cost a poll: going from 524000 to 524300 crosses
                    // 524288 and polls.
                    if ((prev >> kPollShift) != (cur >> kPollShift) && channel.poll()) return;
                }
            });
            if (!channel.interrupted()) break;
            // A signal arrived: run its handler now.  One that raises ends the
            // call with its exception (the channel closes on the way out);
            // otherwise the copy goes on where every share stopped.
            check_signals();
            channel.rearm();
            bool done = true;
            // The interrupt may have come when all shares had already reached their ends; this
            // avoids starting another region with nothing to copy.
            for (uint64_t s = 0; s < T; ++s) done &= next[s] >= end[s];
            if (done) break;
        }
    }
    channel.close();
    return Ref{output.release()};
}

}  // namespace tovan::corekit_impl
