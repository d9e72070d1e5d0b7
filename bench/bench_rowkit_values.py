"""rowkit index sorting, canonical-format check and casting against scipy.sparse
and NumPy on the 100k x 20k count matrix."""

import numpy as np
import scipy.sparse as sp

from data import counts_csr
from runner import Case, run

from tovan import load


def shuffled_rows(X, seed=2):
    """The same matrix with the entries of every row in random order."""
    rng = np.random.default_rng(seed)
    row = np.repeat(np.arange(X.shape[0], dtype=np.int64), np.diff(X.indptr))
    key = (row << 32) | rng.integers(0, 2**32, X.nnz, dtype=np.int64)
    perm = np.argsort(key)
    return X.indices[perm], X.data[perm]


def main():
    rk = load("rowkit")
    X = counts_csr()
    n_row, n_col = X.shape
    Ap = X.indptr
    j_shuf, x_shuf = shuffled_rows(X)
    Aj, Ax = np.empty_like(X.indices), np.empty_like(X.data)
    Y = sp.csr_matrix((Ax, Aj, Ap), shape=X.shape, copy=False)

    def load_rows(src_j, src_x):
        def setup():
            np.copyto(Aj, src_j)
            np.copyto(Ax, src_x)
            Y.has_sorted_indices = False
        return setup

    def sort_ours(t):
        rk.csr_sort_indices(n_row, Ap, Aj, Ax.view(np.uint32), t)

    # our sort agrees with scipy's on these duplicate-free rows
    load_rows(j_shuf, x_shuf)()
    sort_ours(8)
    assert np.array_equal(Aj, X.indices) and np.array_equal(Ax, X.data)

    data64 = np.empty(X.nnz, np.float64)
    data32 = np.empty(X.nnz, np.float32)
    src64 = X.data.astype(np.float64)
    idx64 = X.indices.astype(np.int64)
    idx32 = np.empty(X.nnz, np.int32)

    def fresh():
        return sp.csr_matrix((X.data, X.indices, X.indptr), shape=X.shape, copy=False)

    entry = X.indices.nbytes + X.data.nbytes
    cases = [
        Case("csr_sort_indices (rows in random order)", "Y.sort_indices()", sort_ours, Y.sort_indices,
             nbytes=2 * entry, setup=load_rows(j_shuf, x_shuf)),
        Case("csr_sort_indices (rows already sorted)", "Y.sort_indices()", sort_ours, Y.sort_indices,
             nbytes=entry, setup=load_rows(X.indices, X.data)),
        Case("csr_has_canonical_format", "fresh X.has_canonical_format",
             lambda t: rk.csr_has_canonical_format(n_row, Ap, X.indices, t), lambda: fresh().has_canonical_format,
             nbytes=X.indices.nbytes + Ap.nbytes),
        Case("cast float32 -> float64", "np.copyto (unsafe)", lambda t: rk.cast(X.data, data64, t),
             lambda: np.copyto(data64, X.data, casting="unsafe"), nbytes=X.nnz * 12),
        Case("cast float64 -> float32", "np.copyto (unsafe)", lambda t: rk.cast(src64, data32, t),
             lambda: np.copyto(data32, src64, casting="unsafe"), nbytes=X.nnz * 12),
        Case("cast int32 -> float32", "np.copyto (unsafe)", lambda t: rk.cast(X.indices, data32, t),
             lambda: np.copyto(data32, X.indices, casting="unsafe"), nbytes=X.nnz * 8),
        Case("cast int64 -> int32", "np.copyto (unsafe)", lambda t: rk.cast(idx64, idx32, t),
             lambda: np.copyto(idx32, idx64, casting="unsafe"), nbytes=X.nnz * 12),
    ]
    run(cases)


if __name__ == "__main__":
    main()
