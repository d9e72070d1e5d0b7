"""Random CSR index patterns shared by the sparse-matrix tests."""

import numpy as np


def random_pattern(rng, n_row, n_col, index, max_row, dups=True, sorted_rows=False):
    """(Ap, Aj) with empty rows, unsorted rows and, with `dups`, repeated columns."""
    lengths = rng.integers(0, max_row, n_row)
    lengths[rng.random(n_row) < 0.15] = 0
    Ap = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    nnz = int(Ap[-1])
    if dups:
        Aj = rng.integers(0, n_col, nnz)
    else:
        Aj = np.concatenate([rng.permutation(n_col)[:k] for k in lengths] or [np.zeros(0, int)])
    Aj = Aj.astype(index)
    if sorted_rows:
        for r in range(n_row):
            Aj[Ap[r]:Ap[r + 1]].sort()
    return Ap, Aj
