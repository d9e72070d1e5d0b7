// Rectangular submatrix extraction in two passes (submatrix.cpp): rows
// [ir0, ir1) and columns [ic0, ic1) of a CSR matrix.  The first pass writes the
// row pointers Bp of the result; the second fills Bj (columns relative to ic0)
// and Bx (values moved as raw words).  The `_sorted` forms assume rows whose
// column indices are non-decreasing and find each row's run by two searches.
#pragma once

#include "frame/frame.hpp"

#include <utility>

namespace tovan::rowkit {

// First pass (the 1 forms):
//   n_row, n_col          not read: the rows of A are len(Ap) - 1
//   Ap, Aj                in: the CSR matrix A
//   ir0, ir1, ic0, ic1    in: the rows and columns to keep, half-open
//   Bp[ir1 - ir0 + 1]     out, caller-allocated: row pointers of B
// Second pass (the 2 forms), also:
//   Ax                    in: the values of A
//   Bp                    in: from the first pass
//   Bj[Bp[-1]], Bx[Bp[-1]] out, caller-allocated
template <class I>
void get_csr_submatrix1(uint32_t n_row, uint32_t n_col, OptArr<const I> Ap, OptArr<const I> Aj, I ir0, I ir1, I ic0,
                        I ic1, OptArr<I> Bp, uint32_t num_threads);

// Also returns (has_canonical_format, has_sorted_indices) of the selected rows.
template <class I>
std::pair<bool, bool> get_csr_submatrix1_check(uint32_t n_row, uint32_t n_col, OptArr<const I> Ap, OptArr<const I> Aj,
                                               I ir0, I ir1, I ic0, I ic1, OptArr<I> Bp, uint32_t num_threads);

template <class I>
void get_csr_submatrix1_sorted(uint32_t n_row, uint32_t n_col, OptArr<const I> Ap, OptArr<const I> Aj, I ir0, I ir1,
                               I ic0, I ic1, OptArr<I> Bp, uint32_t num_threads);

template <class I, class W>
void get_csr_submatrix2(uint32_t n_row, uint32_t n_col, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax,
                        I ir0, I ir1, I ic0, I ic1, OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx, uint32_t num_threads);

template <class I, class W>
void get_csr_submatrix2_sorted(uint32_t n_row, uint32_t n_col, OptArr<const I> Ap, OptArr<const I> Aj,
                               OptArr<const W> Ax, I ir0, I ir1, I ic0, I ic1, OptArr<I> Bp, OptArr<I> Bj,
                               OptArr<W> Bx, uint32_t num_threads);

}  // namespace tovan::rowkit
