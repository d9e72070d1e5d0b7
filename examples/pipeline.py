"""Example pipeline on a generated count matrix.

Generates a sparse cells x genes count matrix with single-cell-like sparsity
and runs the native kernels on it, printing what each step found.
"""

import os
import time

import numpy as np
import scipy.sparse as sp

from tovan import best_level, load


def generate(n_cells=20_000, n_genes=5_000, density=0.05, seed=0):
    rng = np.random.default_rng(seed)
    m = sp.random(n_cells, n_genes, density=density, format="csr", dtype=np.float32, random_state=rng,
                  data_rvs=lambda k: rng.geometric(0.4, k).astype(np.float32))
    m.sort_indices()
    return m


def step(name, fn):
    t0 = time.perf_counter()
    result = fn()
    print(f"{name:<40} {1e3 * (time.perf_counter() - t0):8.1f} ms")
    return result


def main():
    threads = len(os.sched_getaffinity(0))
    print(f"tovan native modules, level x86-64-v{best_level()}, {threads} threads")
    X = generate()
    n_cells, n_genes = X.shape
    print(f"generated {n_cells:,} cells x {n_genes:,} genes, {X.nnz:,} stored counts")
    corekit = load("corekit")

    genes_per_cell = np.zeros(n_cells, np.uint32)
    step("genes detected per cell", lambda: corekit.getnnz_csr(X.indptr, genes_per_cell, threads))
    enough_genes = np.zeros(n_cells, bool)
    step("cells with >= 200 genes", lambda: corekit.getnnz_at_least_threshold_csr(X.indptr, 200, enough_genes, threads))
    enough_counts = np.zeros(n_cells, bool)
    step("cells with >= 500 counts",
         lambda: corekit.get_count_at_least_threshold_csr(X.data, X.indptr, 500, enough_counts, threads))
    keep = enough_genes & enough_counts
    print(f"median genes per cell {int(np.median(genes_per_cell)):,}; cells kept {int(keep.sum()):,} of {n_cells:,}")


if __name__ == "__main__":
    main()
