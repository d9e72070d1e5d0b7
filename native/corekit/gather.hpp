// Parallel gathers: output element (or row) i receives input element (or row)
// indices[i].  Raw 4- or 8-byte words are copied bit for bit.
#pragma once

#include "frame/frame.hpp"
#include "frame/stream.hpp"

#include <algorithm>
#include <cstring>

namespace tovan::corekit_impl {

// An index outside the input, raised after the region.
template <class I>
[[noreturn]] inline void gather_index_error(uint64_t i, I idx, uint64_t L, const char* what) {
    if constexpr (std::is_signed_v<I>)
        throw Error(PyExc_IndexError, format("indices[%llu] = %lld is out of range for input_arr with %llu %s",
                                             (unsigned long long)i, (long long)idx, (unsigned long long)L, what));
    else
        throw Error(PyExc_IndexError, format("indices[%llu] = %llu is out of range for input_arr with %llu %s",
                                             (unsigned long long)i, (unsigned long long)idx, (unsigned long long)L, what));
}

// How many positions ahead the gathers prefetch their source.
inline constexpr uint64_t kAhead1 = 16;
inline constexpr uint64_t kAhead2 = 8;

// Runs body(first, end) over the static split of n positions in a region of
// num_threads threads (0: the runtime's default), the lock released also when
// n is 0.
template <class F>
inline void gather_region(uint32_t num_threads, uint64_t n, F&& body, uint64_t row_words = 1) {
    if (n == 0) {
        Unlocked nogil;
        return;
    }
    const Workload work(n * (row_words + 1), grain::kItems);
    const uint64_t T = team_or_default(num_threads);
    const uint64_t P = pieces_for(T, n);
    parallel_pieces(T, P, [&](uint64_t p) {
        Range r = split(n, P, p);
        if (r.first < r.end) body(r.first, r.end);
    });
}

// output_arr[i] = input_arr[indices[i]].
//   input_arr[L]          in
//   indices[n]            in: each below L
//   output_arr[n]         out, caller-allocated (more elements are not written)
template <class W, class I>
void parallel_subset_1d_vorn(Arr<const W> input_arr, Arr<const I> indices, Arr<W> output_arr, uint32_t num_threads) {
    const uint64_t n = indices.usize(), L = input_arr.usize();
    require(output_arr.usize() >= n, "output_arr has %llu elements, but indices selects %llu",
            (unsigned long long)output_arr.usize(), (unsigned long long)n);
    const W* in = input_arr.data();
    const I* idx = indices.data();
    W* out = output_arr.data();
    gather_region(num_threads, n, [&](uint64_t a, uint64_t b) {
        for (uint64_t i = a; i < b; ++i) {
            if (i + kAhead1 < b) {
                const uint64_t f = (uint64_t)idx[i + kAhead1];
                if (f < L) __builtin_prefetch(in + f, 0, 0);
            }
            const uint64_t k = (uint64_t)idx[i];   // negative values become huge and fail the test
            if (k >= L) gather_index_error(i, idx[i], L, "elements");
            out[i] = in[k];
        }
    });
}

// Row i of output_arr = row indices[i] of input_arr.
//   input_arr[L, C]       in: C-contiguous
//   indices[n]            in: each below L
//   output_arr[n, C]      out, caller-allocated (more rows or columns are not
//                         written)
template <class W, class I>
void parallel_subset_2d_vorn(Arr2<const W> input_arr, Arr<const I> indices, Arr2<W> output_arr, uint32_t num_threads) {
    const uint64_t n = indices.usize(), L = (uint64_t)input_arr.rows(), C = (uint64_t)input_arr.cols();
    if (C == 0) {   // nothing to copy, nothing to check
        gather_region(num_threads, 0, [](uint64_t, uint64_t) {});
        return;
    }
    require((uint64_t)output_arr.rows() >= n, "output_arr has %llu rows, but indices selects %llu",
            (unsigned long long)output_arr.rows(), (unsigned long long)n);
    require((uint64_t)output_arr.cols() >= C, "output_arr has %llu columns, but input_arr has %llu",
            (unsigned long long)output_arr.cols(), (unsigned long long)C);
    const W* in = input_arr.data();
    const I* idx = indices.data();
    W* out = output_arr.data();
    const uint64_t oc = (uint64_t)output_arr.cols();
    const size_t row_bytes = C * sizeof(W);
    const size_t lines = std::min<size_t>((row_bytes + 63) / 64, 16);
    const bool streaming = n * row_bytes >= STREAM_BYTES;
    gather_region(num_threads, n, [&](uint64_t a, uint64_t b) {
        for (uint64_t i = a; i < b; ++i) {
            if (i + kAhead2 < b) {   // the rows a few positions ahead, to hide the latency of random reads
                const uint64_t f = (uint64_t)idx[i + kAhead2];
                if (f < L) {
                    const char* row = (const char*)(in + f * C);
                    for (size_t l = 0; l < lines; ++l) __builtin_prefetch(row + 64 * l, 0, 0);
                }
            }
            const uint64_t k = (uint64_t)idx[i];
            if (k >= L) gather_index_error(i, idx[i], L, "rows");
            if (streaming)
                stream_copy(out + i * oc, in + k * C, row_bytes);
            else
                std::memcpy(out + i * oc, in + k * C, row_bytes);
        }
        if (streaming) stream_fence();
    }, C);
}

}  // namespace tovan::corekit_impl
