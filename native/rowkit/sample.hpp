// Reading the values of a CSR matrix at (row, column) pairs (sample_*.cpp).
//
//   csr_sample_values            any row order; sums every entry of the column
//   csr_sample_values_sorted     non-decreasing rows; sums the run of the column
//   csr_sample_values_canonical  strictly increasing rows; copies the word
//
// I: index type, V: value type (W: word type for the canonical form),
// R and C: row and column selector types.
//
//   n_row                 rows of the matrix (at most len(Ap) - 1 are read)
//   Ap, Aj, Ax            in: the CSR matrix
//   n_samples             pairs to read (none when below 1)
//   Bi, Bj [n_samples]    in: the row and the column of each pair
//   Bx[n_samples]         out, caller-allocated: the value at each pair, 0
//                         where nothing is stored
#pragma once

#include "frame/frame.hpp"

namespace tovan::rowkit {

template <class I, class V, class R, class C>
void csr_sample_values(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const V> Ax, I n_samples,
                       OptArr<const R> Bi, OptArr<const C> Bj, OptArr<V> Bx, uint32_t num_threads);

template <class I, class V, class R, class C>
void csr_sample_values_sorted(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const V> Ax,
                              I n_samples, OptArr<const R> Bi, OptArr<const C> Bj, OptArr<V> Bx,
                              uint32_t num_threads);

template <class I, class W, class R, class C>
void csr_sample_values_canonical(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax,
                                 I n_samples, OptArr<const R> Bi, OptArr<const C> Bj, OptArr<W> Bx,
                                 uint32_t num_threads);

}  // namespace tovan::rowkit
