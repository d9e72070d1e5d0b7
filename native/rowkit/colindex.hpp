// Column and outer indexing of CSR matrices in two passes (colindex.cpp).
//
// The first pass counts how often each column is chosen into `col_offsets`,
// writes the row pointers `Bp` of the result and turns `col_offsets` into
// running totals; the caller allocates `Bj`/`Bx` of Bp[-1] entries and builds
// `col_order` (positions of the selection grouped by column, a stable argsort
// of the selection); the second pass fills `Bj` and `Bx`.
#pragma once

#include "frame/frame.hpp"

namespace tovan::rowkit {

// C: selector type, I: index type, W: word type, R: row selector type.
// A is the CSR matrix Ap, Aj (and Ax: values moved as raw words); nnz(B) is
// Bp[-1] after the first pass.

// Column indexing, first pass: B = A[:n_row, col_idxs].
//   col_idxs[n_idx]       in: the selected columns, each below n_col
//   Ap[n_row + 1], Aj     in
//   col_offsets[n_col]    out, caller-allocated: running totals of how often
//                         each column is selected
//   Bp[n_row + 1]         out, caller-allocated: row pointers of B
template <class C, class I>
void csr_column_index1(uint32_t n_idx, OptArr<const C> col_idxs, uint32_t n_row, uint32_t n_col,
                       OptArr<const I> Ap, OptArr<const I> Aj, OptArr<I> col_offsets, OptArr<I> Bp,
                       uint32_t num_threads);

// Column indexing, second pass.
//   col_order[n_idx]      in: the selection's positions grouped by column
//   col_offsets[n_col]    in: from the first pass
//   nnz                   in: stored entries of A (Ap[-1])
//   Ap, Aj, Ax            in
//   Bp                    in: from the first pass
//   Bj[nnz(B)], Bx[nnz(B)] out, caller-allocated: the positions in the
//                         selection of B's columns, and their values
template <class I, class W>
void csr_column_index2(OptArr<const long long> col_order, OptArr<const I> col_offsets, I nnz, OptArr<const I> Ap,
                       OptArr<const I> Aj, OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx,
                       uint32_t num_threads);

// Outer indexing, first pass: B = A[row_indices][:, col_indices].
//   row_indices[n_rows]   in: the selected rows of A
//   col_indices[n_idx]    in: the selected columns, each below num_columns
//   Ap, Aj                in
//   col_offsets[num_columns] out, caller-allocated: as for column indexing
//   Bp[n_rows + 1]        out, caller-allocated: row pointers of B
template <class R, class C, class I>
void csr_outer_index1(OptArr<const R> row_indices, OptArr<const C> col_indices, uint32_t num_columns,
                      OptArr<const I> Ap, OptArr<const I> Aj, OptArr<I> col_offsets, OptArr<I> Bp,
                      uint32_t num_threads);

// Outer indexing, second pass: the arguments of column indexing's second
// pass, with row_indices as in the first; nnz is not read.
template <class R, class I, class W>
void csr_outer_index2(OptArr<const R> row_indices, OptArr<const long long> col_order, OptArr<const I> col_offsets,
                      I nnz, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj,
                      OptArr<W> Bx, uint32_t num_threads);

}  // namespace tovan::rowkit
