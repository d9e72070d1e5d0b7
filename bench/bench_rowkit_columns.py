"""rowkit column, outer and submatrix selection against scipy.sparse indexing.

Each of our cases runs the whole two-pass protocol a caller runs: first pass,
allocation of the result, col_order (a stable argsort of the selection) and
second pass.
"""

import numpy as np

from data import counts_csr
from runner import Case, run

from tovan import load


def main():
    rk = load("rowkit")
    X = counts_csr()
    n_row, n_col = X.shape
    Ap, Aj, Ax = X.indptr, X.indices, X.data.view(np.uint32)
    rng = np.random.default_rng(1)
    cols = rng.choice(n_col, 2000, replace=False).astype(np.int64)
    rows = rng.choice(n_row, n_row // 2, replace=False).astype(np.int64)
    r0, r1, c0, c1 = 10_000, 90_000, 5_000, 15_000
    col_offsets = np.empty(n_col, Ap.dtype)

    def column_select(t):
        Bp = np.empty(n_row + 1, Ap.dtype)
        rk.csr_column_index1(len(cols), cols, n_row, n_col, Ap, Aj, col_offsets, Bp, t)
        nnz = int(Bp[-1])
        Bj, Bx = np.empty(nnz, Ap.dtype), np.empty(nnz, np.uint32)
        order = np.argsort(cols, kind="stable")
        rk.csr_column_index2(order, col_offsets, int(Ap[-1]), Ap, Aj, Ax, Bp, Bj, Bx, t)
        return Bp, Bj, Bx

    def outer_select(t):
        Bp = np.empty(len(rows) + 1, Ap.dtype)
        rk.csr_outer_index1(rows, cols, n_col, Ap, Aj, col_offsets, Bp, t)
        nnz = int(Bp[-1])
        Bj, Bx = np.empty(nnz, Ap.dtype), np.empty(nnz, np.uint32)
        order = np.argsort(cols, kind="stable")
        rk.csr_outer_index2(rows, order, col_offsets, 0, Ap, Aj, Ax, Bp, Bj, Bx, t)
        return Bp, Bj, Bx

    def submatrix(first, second):
        def go(t):
            Bp = np.empty(r1 - r0 + 1, Ap.dtype)
            first(n_row, n_col, Ap, Aj, r0, r1, c0, c1, Bp, t)
            nnz = int(Bp[-1])
            Bj, Bx = np.empty(nnz, Ap.dtype), np.empty(nnz, np.uint32)
            second(n_row, n_col, Ap, Aj, Ax, r0, r1, c0, c1, Bp, Bj, Bx, t)
            return Bp, Bj, Bx
        return go

    # the results agree with scipy
    Bp, Bj, Bx = column_select(8)
    ref = X[:, cols]
    assert np.array_equal(Bp, ref.indptr) and np.array_equal(Bx.view(np.float32), ref.data)

    sel_nnz = int(ref.nnz)
    sub_nnz = int(X[r0:r1, c0:c1].nnz)
    half = int(Ap[-1]) // 2
    cases = [
        Case("csr_column_index1+2 (2,000 of 20,000 genes)", "X[:, cols]", column_select, lambda: X[:, cols],
             nbytes=Aj.nbytes * 2 + Ax.nbytes + sel_nnz * 8),
        Case("csr_outer_index1+2 (50,000 cells x 2,000)", "X[rows][:, cols]", outer_select,
             lambda: X[rows][:, cols], nbytes=half * 8 * 3 // 2 + sel_nnz * 4),
        Case("get_csr_submatrix1+2 (80,000 x 10,000)", "X[r0:r1, c0:c1]",
             submatrix(rk.get_csr_submatrix1, rk.get_csr_submatrix2), lambda: X[r0:r1, c0:c1],
             nbytes=int(Ap[r1] - Ap[r0]) * 8 + sub_nnz * 8),
        Case("get_csr_submatrix1+2_sorted (80,000 x 10,000)", "X[r0:r1, c0:c1]",
             submatrix(rk.get_csr_submatrix1_sorted, rk.get_csr_submatrix2_sorted), lambda: X[r0:r1, c0:c1],
             nbytes=sub_nnz * 16),
    ]
    run(cases)


if __name__ == "__main__":
    main()
