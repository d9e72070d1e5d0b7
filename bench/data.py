"""Generated single-cell-like count matrices for the benchmarks."""

import numpy as np
import scipy.sparse as sp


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
