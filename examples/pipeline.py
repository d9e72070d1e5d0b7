"""Example pipeline on a generated count matrix.

Generates a sparse cells x genes count matrix with single-cell-like sparsity
and runs the native kernels on it in the order of an analysis: quality
control, subsetting of the cells that pass, normalisation, gene statistics
for variable-gene selection and a CSC copy of the normalised values.
"""

import os
import time

import numpy as np
import scipy.sparse as sp

from tovan import best_level, load


def generate(n_cells=50_000, n_genes=10_000, density=0.05, n_mito=13, seed=0):
    """CSR counts with log-normal library sizes; the first genes are mitochondrial."""
    rng = np.random.default_rng(seed)
    size = np.clip(rng.lognormal(0.0, 0.6, n_cells) * density * n_genes, 20, n_genes).astype(np.int64)
    indptr = np.concatenate([[0], np.cumsum(size)])
    p = rng.lognormal(0.0, 1.2, n_genes)
    p[:n_mito] *= 8
    p /= p.sum()
    cols = rng.choice(n_genes, size=int(indptr[-1]), p=p)
    X = sp.csr_matrix((rng.geometric(0.4, len(cols)).astype(np.float32), cols, indptr), shape=(n_cells, n_genes))
    X.sum_duplicates()
    X.sort_indices()
    mito = np.zeros(n_genes, bool)
    mito[:n_mito] = True
    return X, mito


def step(name, fn):
    t0 = time.perf_counter()
    result = fn()
    print(f"  {name:<46} {1e3 * (time.perf_counter() - t0):8.1f} ms")
    return result


def main():
    threads = len(os.sched_getaffinity(0))
    corekit, sievel, normalize, dispick, rowkit = (load(m) for m in
                                                    ("corekit", "sievel", "normalize", "dispick", "rowkit"))
    print(f"tovan native modules, level x86-64-v{best_level()}, {threads} threads")
    X, mito = generate()
    n_cells, n_genes = X.shape
    print(f"generated {n_cells:,} cells x {n_genes:,} genes, {X.nnz:,} stored counts")

    # Quality control.
    counts = np.empty(n_cells, np.uint32)
    genes = np.empty(n_cells, np.uint32)
    mito_fraction = np.empty(n_cells, np.float32)
    step("per-cell counts, genes, mitochondrial fraction",
         lambda: sievel.sievel_metrics_csr(X.data, X.indices, X.indptr, mito, counts, genes, mito_fraction, threads))
    low_mito = np.empty(n_cells, bool)
    step("cells with mitochondrial fraction <= 0.1",
         lambda: sievel.mito_mask_csr(X.data, X.indices, X.indptr, mito, 0.1, low_mito, threads))
    enough_genes = np.empty(n_cells, bool)
    step("cells with >= 200 genes", lambda: corekit.greater_than_or_equal(genes, 200, enough_genes, threads))
    keep = np.flatnonzero(low_mito & enough_genes).astype(np.int64)
    print(f"  kept {len(keep):,} of {n_cells:,} cells (median {int(np.median(counts)):,} counts, "
          f"{int(np.median(genes)):,} genes)")

    # The cells that passed, as a new CSR matrix.
    lengths = np.diff(X.indptr)[keep]
    Bp = np.zeros(len(keep) + 1, X.indptr.dtype)
    np.cumsum(lengths, out=Bp[1:])
    Bj = np.empty(int(Bp[-1]), X.indices.dtype)
    Bx = np.empty(int(Bp[-1]), np.float32)
    step("row subset of the passing cells",
         lambda: rowkit.csr_row_index(len(keep), keep, X.indptr, X.indices, X.data.view(np.uint32), Bp, Bj,
                                      Bx.view(np.uint32), threads))
    Q = sp.csr_matrix((Bx, Bj, Bp), shape=(len(keep), n_genes))

    # Normalisation to 10,000 counts per cell and log1p.
    normalized = np.empty(Q.nnz, np.float32)
    totals = np.empty(Q.shape[0], np.uint64)
    step("normalise to 10,000 counts and log1p",
         lambda: normalize.normalize_csr(Q.data, Q.indices, Q.indptr, None, normalized, totals, Q.shape[0], 0,
                                         threads))

    # Gene statistics for variable-gene selection.
    mean = np.empty(n_genes, np.float32)
    var = np.empty(n_genes, np.float32)
    nonzero = np.empty(n_genes, np.uint32)
    step("per-gene mean and variance of counts",
         lambda: dispick.gene_mean_and_variance_csr(Q.data, Q.indices, Q.indptr, None, Q.shape[0], n_genes, mean,
                                                    var, nonzero, threads))
    with np.errstate(divide="ignore", invalid="ignore"):
        dispersion = np.where(mean > 0, var / mean, 0)
    top = np.argsort(dispersion)[::-1][:2000]
    print(f"  2,000 most variable genes: dispersion {dispersion[top[-1]]:.2f} to {dispersion[top[0]]:.2f}")

    # A CSC copy of the normalised values, for per-gene access.
    Cp = np.empty(n_genes + 1, Q.indptr.dtype)
    Ci = np.empty(Q.nnz, Q.indices.dtype)
    Cx = np.empty(Q.nnz, np.float32)
    step("CSR to CSC of the normalised values",
         lambda: rowkit.csr_tocsc(Q.shape[0], n_genes, Q.indptr, Q.indices, normalized.view(np.uint32), Cp, Ci,
                                  Cx.view(np.uint32), threads))
    assert int(Cp[-1]) == Q.nnz
    print(f"done: {Q.shape[0]:,} cells x {n_genes:,} genes normalised, {Q.nnz:,} values")


if __name__ == "__main__":
    main()
