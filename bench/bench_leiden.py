"""leiden against the Leiden implementations a user would otherwise call:
python-igraph's Graph.community_leiden (modularity with a resolution) and
leidenalg's find_partition (RBConfigurationVertexPartition), on a
shared-nearest-neighbour graph of about 100,000 cells built the way the
pipeline builds it: 15 nearest neighbours in a 20-dimensional mixture of
cell types, Jaccard weights of the self-inclusive neighbour sets, pruned below
two shared neighbours.

Both peers run one pass of their algorithm (n_iterations=1), like ours; the
quality (modularity with the resolution) of every result is printed too.
"""

import os
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import scipy.sparse as sp

from data import zeros
from machine import all_cores
from runner import Case, run
from timer import span

from tovan import load

CACHE = Path(os.environ.get("TMPDIR", "/tmp"))
RESOLUTIONS = [0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.5, 2.0]


def snn_graph(n=100_000, k=15, types=40, dims=20, seed=0):
    """Jaccard-weighted shared-nearest-neighbour graph of a Gaussian mixture
    (kept in the temporary folder)."""
    suffix = "" if (n, k, types, dims, seed) == (100_000, 15, 40, 20, 0) else f"_{n}_{k}_{types}_{dims}_{seed}"
    path = CACHE / f"tovan_bench_leiden_graph{suffix}.npz"
    if path.exists():
        z = np.load(path)
        if int(z["n"]) == n:
            return sp.csr_matrix((z["data"], z["indices"], z["indptr"]), (n, n))
    from scipy.spatial import cKDTree
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 4, (types, dims))
    sizes = rng.dirichlet(np.full(types, 0.7))
    label = rng.choice(types, n, p=sizes)
    X = centres[label] + rng.normal(0, 1, (n, dims)) * rng.uniform(0.6, 1.6, types)[label, None]
    _, nn = cKDTree(X).query(X, k + 1, workers=-1)   # self included
    A = sp.csr_matrix((np.ones(n * (k + 1), np.float32), nn.ravel(), np.arange(0, n * (k + 1) + 1, k + 1)), (n, n))
    S = (A @ A.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    S.data[S.data < 2] = 0
    S.eliminate_zeros()
    S.data = (S.data / (2 * (k + 1) - S.data)).astype(np.float32)
    S.sort_indices()
    np.savez(path, n=n, data=S.data, indices=S.indices, indptr=S.indptr)
    return S


def inputs(n=100_000, k=15):
    """What clustering snn_graph(n, k) needs: the graph G, its arrays with
    32-bit indices, the resolutions and the outputs (out for one resolution,
    fc and nfc for all of them)."""
    G = snn_graph(n, k)
    res = np.array(RESOLUTIONS, np.float32)
    return SimpleNamespace(G=G, data=G.data, indices=G.indices.astype(np.int32), indptr=G.indptr.astype(np.int32),
                           resolutions=res, out=zeros(n, np.uint32), fc=zeros((len(res), n), np.uint32),
                           nfc=zeros(len(res), np.uint32))


def quality(G, labels, resolution):
    deg = np.asarray(G.sum(axis=1)).ravel().astype(np.float64)
    coo = G.tocoo()
    inner = coo.data[labels[coo.row] == labels[coo.col]].astype(np.float64).sum() / 2
    K = np.bincount(labels, weights=deg)
    return inner - resolution * (K ** 2).sum() / (2 * deg.sum())


def main():
    import igraph as ig
    import leidenalg as la

    lm = load("leiden")
    with span() as built:
        inp = inputs()
    G = inp.G
    n = G.shape[0]
    print(f"graph: {n:,} cells, {G.nnz:,} stored entries ({built.seconds:.1f} s to build or load)")
    data, indices, indptr = inp.data, inp.indices, inp.indptr
    coo = sp.triu(G, 1).tocoo()
    g = ig.Graph(n=n, edges=np.c_[coo.row, coo.col], edge_attrs={"weight": coo.data.astype(float)})
    out, resolutions, fc, nfc = inp.out, inp.resolutions, inp.fc, inp.nfc

    def igraph_one(r):
        return g.community_leiden(objective_function="modularity", weights="weight", resolution=float(r),
                                  n_iterations=1).membership

    def leidenalg_one(r):
        return la.find_partition(g, la.RBConfigurationVertexPartition, weights="weight",
                                 resolution_parameter=float(r), seed=0, n_iterations=1).membership

    # quality of one result each, at resolution 1
    lm.leiden(data, indices, indptr, None, out, 1.0, 1, 0, False)
    for name, labels in [("ours", out.astype(np.int64)), ("igraph", np.asarray(igraph_one(1.0))),
                         ("leidenalg", np.asarray(leidenalg_one(1.0)))]:
        print(f"{name:>10}: {len(np.unique(labels)):>4} clusters, quality {quality(G, labels, 1.0):.2f}")

    cases = [
        Case("leiden (resolution 1)", "igraph community_leiden",
             lambda t: lm.leiden(data, indices, indptr, None, out, 1.0, 1, 0, False), lambda: igraph_one(1.0)),
        Case("leiden (resolution 1)", "leidenalg find_partition",
             lambda t: lm.leiden(data, indices, indptr, None, out, 1.0, 1, 0, False), lambda: leidenalg_one(1.0)),
        Case("leiden_multiresolution (8 resolutions)", "igraph community_leiden x 8",
             lambda t: lm.leiden_multiresolution(data, indices, indptr, None, fc, nfc, resolutions, 1, 0, t),
             lambda: [igraph_one(r) for r in resolutions]),
    ]
    run(cases, threads=[1, all_cores()], repeat=3)


if __name__ == "__main__":
    main()
