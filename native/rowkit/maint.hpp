// In-place maintenance and format checks of CSR matrices, and element-type
// casting (sort.cpp, zeros.cpp, formats.cpp, cast.cpp).
#pragma once

#include "frame/frame.hpp"

namespace tovan::rowkit {

// Sorts the column indices of rows 0 .. n_row - 1, moving the values with them.
//   Ap[n_row + 1]         in
//   Aj, Ax                in and out: sorted in place, Ax as raw words
template <class I, class W>
void csr_sort_indices(uint32_t n_row, OptArr<const I> Ap, OptArr<I> Aj, OptArr<W> Ax, uint32_t num_threads);

// Removes stored zeros in place (NaN is not zero and stays).
//   n_col                 not read
//   Ap[n_row + 1], Aj, Ax in and out: the matrix, compacted in place
template <class I, class V>
void csr_eliminate_zeros(uint32_t n_row, uint32_t n_col, OptArr<I> Ap, OptArr<I> Aj, OptArr<V> Ax);

// Whether every row of Ap[n_row + 1], Aj (in) has non-decreasing columns
// (sorted) or increasing ones (canonical, which also wants Ap non-decreasing).
template <class I>
bool csr_has_sorted_indices(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, uint32_t num_threads);

template <class I>
bool csr_has_canonical_format(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, uint32_t num_threads);

// output[i] = input[i] converted to Out, for every i of input (in); output
// (out, caller-allocated) holds at least as many.  A float out of an integer
// type's range becomes 0.
template <class In, class Out>
void cast(OptArr<const In> input, OptArr<Out> output, uint32_t num_threads);

}  // namespace tovan::rowkit
