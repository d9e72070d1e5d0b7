"""kshare against the scipy.sparse expression a user would write for the same
graph: the product of the self-inclusive kNN indicator matrix with its
transpose (shared counts), the diagonal dropped, pruned, Jaccard-weighted."""

import os
import tempfile
from pathlib import Path
from types import SimpleNamespace

if __name__ == "__main__":   # run as a script, not imported by another benchmark
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # no BLAS threads spinning beside the timed kernels

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

from data import zeros  # noqa: E402
from runner import Case, run  # noqa: E402

from tovan import load  # noqa: E402

CACHE = Path(tempfile.gettempdir())


def knn_matrix(n_cells, k, dims=10, clusters=30, seed=0):
    """Nearest neighbours (self excluded) of clustered points, like a PCA
    embedding; kept in the temporary folder (the search takes a while)."""
    path = CACHE / f"tovan_bench_kshare_knn_{n_cells}_{k}_{dims}_{clusters}_{seed}.npy"
    if path.exists():
        return np.load(path)
    nb = _knn_matrix(n_cells, k, dims, clusters, seed)
    np.save(path, nb)
    return nb


def _knn_matrix(n_cells, k, dims, clusters, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dims)) * 4
    X = (centres[rng.integers(0, clusters, n_cells)] + rng.standard_normal((n_cells, dims))).astype(np.float32)
    try:
        from sklearn.neighbors import NearestNeighbors
    except ImportError:   # a grid-like stand-in: neighbours along a ring
        off = np.concatenate([np.arange(1, k // 2 + 1), -np.arange(1, k - k // 2 + 1)])
        return ((np.arange(n_cells)[:, None] + off) % n_cells).astype(np.uint32)
    nn = NearestNeighbors(n_neighbors=k + 1, n_jobs=-1).fit(X)
    idx = nn.kneighbors(X, return_distance=False)
    out = np.empty((n_cells, k), np.uint32)
    for i in range(n_cells):   # drop the cell itself wherever it landed
        row = idx[i][idx[i] != i]
        out[i] = row[:k]
    return out


def inputs(n_cells, k):
    """What the shared-neighbour graph of n_cells cells needs: their k nearest
    neighbours (nb) and the graph's row pointers (indptr, an output)."""
    return SimpleNamespace(nb=knn_matrix(n_cells, k), indptr=zeros(n_cells + 1, np.int64))


def scipy_snn(nb, min_shared):
    n, k = nb.shape
    cols = np.concatenate([np.arange(n, dtype=np.int64)[:, None], nb], 1).ravel()
    M = sp.csr_matrix((np.ones(n * (k + 1), np.float32), cols, np.arange(0, n * (k + 1) + 1, k + 1)), shape=(n, n))
    S = (M @ M.T).tocsr()
    S.setdiag(0)
    S.data[S.data < min_shared] = 0
    S.eliminate_zeros()
    S.data = S.data / (2 * (k + 1) - S.data)
    return S


def main():
    ks = load("kshare")
    n = 100_000
    cases = []
    for k, min_shared in [(15, 5), (30, 10)]:
        inp = inputs(n, k)
        nb, indptr = inp.nb, inp.indptr
        ks.kshare(nb, None, indptr, min_shared, None, 1)
        nnz = int(indptr[-1])
        cases.append(Case(f"kshare (100k cells, k={k}, min {min_shared})", "M @ M.T, prune, Jaccard",
                          lambda t, nb=nb, p=indptr, m=min_shared: ks.kshare(nb, None, p, m, None, t),
                          lambda nb=nb, m=min_shared: scipy_snn(nb, m),
                          nbytes=nb.nbytes + 8 * (n + 1) + 8 * nnz))
    run(cases, repeat=3)


if __name__ == "__main__":
    main()
