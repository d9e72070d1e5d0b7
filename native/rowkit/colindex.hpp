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
template <class C, class I>
void csr_column_index1(uint32_t n_idx, OptArr<const C> col_idxs, uint32_t n_row, uint32_t n_col,
                       OptArr<const I> Ap, OptArr<const I> Aj, OptArr<I> col_offsets, OptArr<I> Bp,
                       uint32_t num_threads);

template <class I, class W>
void csr_column_index2(OptArr<const long long> col_order, OptArr<const I> col_offsets, I nnz, OptArr<const I> Ap,
                       OptArr<const I> Aj, OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx,
                       uint32_t num_threads);

template <class R, class C, class I>
void csr_outer_index1(OptArr<const R> row_indices, OptArr<const C> col_indices, uint32_t num_columns,
                      OptArr<const I> Ap, OptArr<const I> Aj, OptArr<I> col_offsets, OptArr<I> Bp,
                      uint32_t num_threads);

template <class R, class I, class W>
void csr_outer_index2(OptArr<const R> row_indices, OptArr<const long long> col_order, OptArr<const I> col_offsets,
                      I nnz, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj,
                      OptArr<W> Bx, uint32_t num_threads);

}  // namespace tovan::rowkit
