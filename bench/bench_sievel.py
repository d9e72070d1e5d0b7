"""sievel per-cell metrics and mitochondrial mask against scipy.sparse and scanpy.

The matrix is about 100k cells x 20k genes with ~5% of the entries stored.
Thirteen neighbouring genes are marked mitochondrial, as they are in a
feature table (the mitochondrial genes of a genome annotation sit together);
one more case marks thirteen scattered genes instead.
"""

import warnings
from types import SimpleNamespace

import numpy as np

from data import counts_csr, zeros
from machine import all_cores
from runner import Case, run, speedup

from tovan import load

MAX_MITO_FRACTION = 0.2


def scipy_metrics(X, mt):
    total = np.asarray(X.sum(axis=1)).ravel()
    n_genes = X.getnnz(axis=1)
    mito = np.asarray(X[:, mt].sum(axis=1)).ravel()
    with np.errstate(invalid="ignore", divide="ignore"):
        frac = mito / total
    return total, n_genes, frac


def scipy_mask(X, mt):
    total = np.asarray(X.sum(axis=1)).ravel()
    mito = np.asarray(X[:, mt].sum(axis=1)).ravel()
    with np.errstate(invalid="ignore", divide="ignore"):
        return (total > 0) & (mito / total <= MAX_MITO_FRACTION)


def scipy_both(X, mt):
    total, n_genes, frac = scipy_metrics(X, mt)
    return total, n_genes, frac, (total > 0) & (frac <= MAX_MITO_FRACTION)


def scanpy_peer(X, mt):
    try:
        import anndata
        import scanpy as sc
    except ImportError:
        return None
    warnings.filterwarnings("ignore")
    adata = anndata.AnnData(X)
    adata.var["mt"] = mt

    def qc():
        sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False, inplace=True)
        return adata.obs["pct_counts_mt"].to_numpy() <= 100 * MAX_MITO_FRACTION

    qc()   # compile its kernels outside the timing
    return qc


def inputs(X):
    """What the per-cell metrics of the counts X need besides X: thirteen
    neighbouring genes marked mitochondrial (mt; thirteen scattered ones in
    scattered) and the outputs (counts, genes, frac, mask)."""
    n, G = X.shape
    mt = np.zeros(G, bool)
    mt[max(G - 50, 0):max(G - 37, 13)] = True
    scattered = np.zeros(G, bool)
    scattered[np.random.default_rng(7).choice(G, 13, replace=False)] = True
    return SimpleNamespace(X=X, mt=mt, scattered=scattered, counts=zeros(n, np.uint32), genes=zeros(n, np.uint32),
                           frac=zeros(n, np.float32), mask=zeros(n, np.uint8))


def main():
    sv = load("sievel")
    inp = inputs(counts_csr())
    X, mt, scattered = inp.X, inp.mt, inp.scattered
    n, G = X.shape
    counts, genes, frac, mask = inp.counts, inp.genes, inp.frac, inp.mask
    d, i, p = X.data, X.indices, X.indptr
    one_pass = d.nbytes + i.nbytes + p.nbytes

    def metrics(t, marks=mt):
        sv.sievel_metrics_csr(d, i, p, marks, counts, genes, frac, t)

    def mito_mask(t):
        sv.mito_mask_csr(d, i, p, mt, MAX_MITO_FRACTION, mask, t)

    def both(t):
        metrics(t)
        mito_mask(t)

    cases = [
        Case("sievel_metrics_csr", "X.sum, getnnz, X[:, mt].sum",
             metrics, lambda: scipy_metrics(X, mt), nbytes=one_pass + 12 * n),
        Case("mito_mask_csr", "X[:, mt].sum / X.sum <= f",
             mito_mask, lambda: scipy_mask(X, mt), nbytes=one_pass + n),
        Case("sievel_metrics_csr + mito_mask_csr", "scipy.sparse metrics, then mask",
             both, lambda: scipy_both(X, mt), nbytes=2 * one_pass + 13 * n),
        Case("sievel_metrics_csr (scattered mt genes)", "X.sum, getnnz, X[:, mt].sum",
             lambda t: metrics(t, scattered), lambda: scipy_metrics(X, scattered), nbytes=one_pass + 12 * n),
    ]
    qc = scanpy_peer(X, mt)
    if qc is not None:
        cases.append(Case("sievel_metrics_csr + mito_mask_csr", "scanpy calculate_qc_metrics",
                          both, qc, nbytes=2 * one_pass + 13 * n))
    else:
        print("scanpy is not importable: its case is skipped")
    # the intermediate counts show where the memory bandwidth runs out
    rows = run(cases, threads=sorted({1, 2, 4, all_cores()}))
    for name in ("sievel_metrics_csr", "mito_mask_csr"):
        print(f"{name}: all-core speed-up over one thread {speedup(rows, name):.2f}")


if __name__ == "__main__":
    main()
