"""Generated single-cell-like count matrices for the benchmarks.

    counts_csr(...)          a count matrix, built anew
    cached_counts_csr(...)   the same, kept on disk and in this process (large ones take a while)
    zeros(shape, dtype)      an output array whose pages are written already
"""

import tempfile
from pathlib import Path

import numpy as np
import scipy.sparse as sp

CACHE = Path(tempfile.gettempdir()) / "tovan_bench_threads"


def counts_csr(n_cells=100_000, n_genes=20_000, density=0.05, dtype=np.float32, index=np.int32, seed=0):
    """A CSR count matrix with about `density` of its entries stored.

    Cells get a log-normal library size, genes a log-normal expression rate,
    so row lengths and values vary like real data.
    """
    rng = np.random.default_rng(seed)
    per_cell = rng.lognormal(0.0, 0.5, n_cells)
    per_cell = np.clip(per_cell / per_cell.mean() * density * n_genes, 1, n_genes).astype(np.int64)
    indptr = np.zeros(n_cells + 1, np.int64)
    np.cumsum(per_cell, out=indptr[1:])
    nnz = int(indptr[-1])
    gene_p = rng.lognormal(0.0, 1.0, n_genes)
    gene_p /= gene_p.sum()
    indices = np.empty(nnz, np.int64)
    for i in range(0, n_cells, 4096):
        j = min(i + 4096, n_cells)
        a, b = indptr[i], indptr[j]
        cols = rng.choice(n_genes, size=b - a, p=gene_p)
        indices[a:b] = cols
    # sort and deduplicate columns inside each row
    m = sp.csr_matrix((np.ones(nnz, np.float32), indices, indptr), shape=(n_cells, n_genes))
    m.sum_duplicates()
    m.sort_indices()
    m.data = (rng.geometric(0.4, m.nnz)).astype(dtype)
    m.indices = m.indices.astype(index)
    m.indptr = m.indptr.astype(index)
    return m


_kept = {}


def cached_counts_csr(n_cells, n_genes, density=0.05, seed=0):
    """counts_csr(n_cells, n_genes, density, seed=seed), float32 with int32
    indices, built once: kept in the temporary folder across runs and in
    this process across calls (the same matrix object each time; read it,
    never write it)."""
    key = (n_cells, n_genes, density, seed)
    if key in _kept:
        return _kept[key]
    CACHE.mkdir(exist_ok=True)
    # seed n_cells: the name bench_threads.py has always given these files
    suffix = "" if seed == n_cells else f"_seed{seed}"
    path = CACHE / f"counts_{n_cells}_{n_genes}_{density}{suffix}.npz"
    if path.exists():
        z = np.load(path)
        X = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=tuple(z["shape"]))
    else:
        X = counts_csr(n_cells, n_genes, density, seed=seed)
        np.savez(path, data=X.data, indices=X.indices, indptr=X.indptr, shape=np.array(X.shape))
    _kept[key] = X
    return X


def zeros(shape, dtype=np.float64):
    """np.zeros whose pages are written already: a large np.zeros is mapped
    lazily, and the first call that writes it would pay for the pages."""
    a = np.empty(shape, dtype)
    a.fill(0)
    return a
