"""normalize_csr against the expressions a user would otherwise write: the
scipy.sparse/NumPy row sums, scaling and log1p into float32, and scanpy's
normalize_total(target_sum=1e4) followed by log1p (when scanpy is installed)."""

from types import SimpleNamespace

import numpy as np

from data import counts_csr, zeros
from machine import all_cores
from runner import Case, run, speedup

from tovan import load


def numpy_expression(X):
    """Row sums, one scale per row, log1p of the scaled values as float32."""
    sums = np.asarray(X.sum(axis=1)).ravel()
    scale = (1e4 / sums).astype(np.float32)
    return np.log1p(X.data * np.repeat(scale, np.diff(X.indptr)))


def inputs(X):
    """What normalising the counts X needs besides X: the normalised values'
    output (out) and the row sums' (row_sums)."""
    return SimpleNamespace(X=X, out=zeros(X.nnz, np.float32), row_sums=zeros(X.shape[0], np.uint64))


def scanpy_case(X):
    try:
        import anndata
        import scanpy as sc
    except ImportError:
        return None

    def peer():
        a = anndata.AnnData(X.copy())
        sc.pp.normalize_total(a, target_sum=1e4)
        sc.pp.log1p(a)
        return a

    return peer


def main():
    nm = load("normalize")
    inp = inputs(counts_csr())
    X, out, row_sums = inp.X, inp.out, inp.row_sums
    n = X.shape[0]
    print(f"{n:,} x {X.shape[1]:,} counts, {X.nnz:,} stored ({X.data.dtype}, {X.indptr.dtype} indices)")

    def ours(method):
        return lambda t: nm.normalize_csr(X.data, X.indices, X.indptr, None, out, row_sums, n, method, t)

    # the expression's result equals ours up to the rounding of its scale
    ours(0)(1)
    ref = numpy_expression(X)
    print(f"max |ours - numpy expression| = {np.abs(out - ref).max():.2e}")

    nbytes = X.data.nbytes + X.indptr.nbytes + out.nbytes + row_sums.nbytes
    cases = [Case("normalize_csr (target 1e4)", "scipy/NumPy: sum, scale, log1p", ours(0),
                  lambda: numpy_expression(X), nbytes=nbytes)]
    peer = scanpy_case(X)
    if peer is not None:
        cases.append(Case("normalize_csr (target 1e4)", "scanpy normalize_total + log1p", ours(0), peer,
                          nbytes=nbytes))
    cases.append(Case("normalize_csr (mean target, 2nd pass)", "-", ours(2), None, nbytes=nbytes + out.nbytes))
    rows = run(cases, threads=[1, all_cores()])
    cores = all_cores()
    for name in ("normalize_csr (target 1e4)", "normalize_csr (mean target, 2nd pass)"):
        s = speedup(rows, name)
        print(f"{name}: {s:.2f}x on {cores} cores over 1 thread (target {0.6 * cores:.1f}x)")


if __name__ == "__main__":
    main()
