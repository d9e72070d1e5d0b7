"""dispick gene statistics against the scipy.sparse expressions a user would
write and, when scanpy is importable, against the statistics scanpy computes
for highly_variable_genes(flavor="seurat_v3")."""

import warnings
from types import SimpleNamespace

import numpy as np

from data import counts_csr, zeros
from runner import Case, print_speedups, run

from tovan import load

warnings.filterwarnings("ignore")


def scipy_mean_var(X):
    n = X.shape[0]
    mean = np.asarray(X.mean(axis=0)).ravel()
    sq = np.asarray(X.power(2).mean(axis=0)).ravel()
    return mean, (sq - mean**2) * (n / (n - 1))


def scipy_clipped(X, clip):
    Y = X.copy()
    genes = Y.indices if Y.format == "csr" else np.repeat(np.arange(Y.shape[1]), np.diff(Y.indptr))
    np.minimum(Y.data, clip[genes], out=Y.data)
    return np.asarray(Y.sum(axis=0)).ravel(), np.asarray(Y.power(2).sum(axis=0)).ravel()


def inputs(X):
    """What the gene statistics of the counts X need besides X: their outputs."""
    G = X.shape[1]
    return SimpleNamespace(X=X, mean=zeros(G, np.float32), var=zeros(G, np.float32), nz=zeros(G, np.uint32))


def main():
    dp = load("dispick")
    inp = inputs(counts_csr())
    X = inp.X
    C = X.tocsc()
    n, G = X.shape
    rng = np.random.default_rng(1)
    cells = np.sort(rng.choice(n, n // 2, replace=False)).astype(np.int64)
    mask = np.zeros(n, np.uint8)
    mask[cells] = 1
    Xb = X[cells]

    mean, var, nz = inp.mean, inp.var, inp.nz
    # the ceilings seurat_v3 uses: mean + sqrt(n) * standard deviation
    ref_mean, ref_var = scipy_mean_var(X)
    clip = (ref_mean + np.sqrt(n) * np.sqrt(ref_var)).astype(np.float32)
    s, q = np.zeros(G, np.float32), np.zeros(G, np.float32)

    mat = X.data.nbytes + X.indices.nbytes
    mvb = 3 * 4 * G
    cases = [
        Case("gene_mean_and_variance_csr", "X.mean(0), X.power(2).mean(0)",
             lambda t: dp.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, n, G, mean, var, nz, t),
             lambda: scipy_mean_var(X), nbytes=mat + mvb),
        Case("gene_mean_and_variance_csr (half the cells)", "X[cells] then the same",
             lambda t: dp.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, cells, len(cells), G, mean, var,
                                                     nz, t),
             lambda: scipy_mean_var(X[cells]), nbytes=(mat + mvb) // 2),
        Case("gene_mean_and_variance_csc", "C.mean(0), C.power(2).mean(0)",
             lambda t: dp.gene_mean_and_variance_csc(C.data, C.indices, C.indptr, None, n, G, mean, var, nz, t),
             lambda: scipy_mean_var(C), nbytes=C.data.nbytes + C.indptr.nbytes + mvb),
        Case("gene_mean_and_variance_csc (mask)", "C[cells] then the same",
             lambda t: dp.gene_mean_and_variance_csc(C.data, C.indices, C.indptr, mask, len(cells), G, mean, var,
                                                     nz, t),
             lambda: scipy_mean_var(C[cells]), nbytes=mat + n + mvb),
        Case("clipped_sum_csr", "min(data, clip), sum(0), power(2).sum(0)",
             lambda t: dp.clipped_sum_csr(X.data, X.indices, X.indptr, n, G, None, clip, s, q, t),
             lambda: scipy_clipped(X, clip), nbytes=mat + X.indptr.nbytes + 12 * G),
        Case("clipped_sum_csr (half the cells)", "X[cells] then the same",
             lambda t: dp.clipped_sum_csr(X.data, X.indices, X.indptr, len(cells), G, cells, clip, s, q, t),
             lambda: scipy_clipped(X[cells], clip), nbytes=mat // 2 + 12 * G),
        Case("clipped_sum_csc", "min(data, clip), sum(0), power(2).sum(0)",
             lambda t: dp.clipped_sum_csc(C.data, C.indices, C.indptr, None, clip, s, q, t),
             lambda: scipy_clipped(C, clip), nbytes=C.data.nbytes + C.indptr.nbytes + 12 * G),
        Case("clipped_sum_csc (mask)", "C[cells] then the same",
             lambda t: dp.clipped_sum_csc(C.data, C.indices, C.indptr, mask, clip, s, q, t),
             lambda: scipy_clipped(C[cells], clip), nbytes=mat + n + 12 * G),
    ]

    try:
        import anndata
        import scanpy as sc
        from scanpy.preprocessing._highly_variable_genes import _sum_and_sum_squares_clipped
        from scanpy.preprocessing._utils import _get_mean_var
    except ImportError:
        sc = None
    if sc is not None:
        import numba

        def ours_stats(t):
            dp.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, n, G, mean, var, nz, t)
            dp.clipped_sum_csr(X.data, X.indices, X.indptr, n, G, None, clip, s, q, t)

        def peer_stats():
            m, v = _get_mean_var(X)
            c = (m + np.sqrt(n) * np.sqrt(v)).astype(np.float64)
            return _sum_and_sum_squares_clipped(X.indices, X.data, n_cols=G, clip_val=c, nnz=X.nnz)

        adata = anndata.AnnData(X)

        def peer_hvg():
            sc.pp.highly_variable_genes(adata, flavor="seurat_v3", n_top_genes=2000, inplace=False)

        def peer_stats_one_thread():
            all_threads = numba.get_num_threads()
            numba.set_num_threads(1)
            try:
                return peer_stats()
            finally:
                numba.set_num_threads(all_threads)

        peer_stats()   # compile once
        nb = f"scanpy, {numba.get_num_threads()} numba threads"
        cases += [
            Case("mean/variance + clipped sums (csr)", "seurat_v3 statistics (scanpy, 1 numba thread)", ours_stats,
                 peer_stats_one_thread, nbytes=2 * mat),
            Case("mean/variance + clipped sums (csr)", f"seurat_v3 statistics ({nb})", ours_stats, peer_stats,
                 nbytes=2 * mat),
            Case("mean/variance + clipped sums (csr)", "highly_variable_genes(seurat_v3)", ours_stats, peer_hvg,
                 nbytes=2 * mat),
        ]

    rows = run(cases)
    print_speedups(rows)


if __name__ == "__main__":
    main()
