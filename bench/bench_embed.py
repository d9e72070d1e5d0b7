"""embed layouts against umap-learn and pacmap on the same neighbour graph.

Data: 100,000 points in 20 dimensions around 30 centres (a stand-in for
principal components), with their 16 exact nearest neighbours (faiss when
importable, else scikit-learn), cached in the temporary folder.

- umap_fuzzy_weights against umap-learn's smooth_knn_dist plus
  compute_membership_strengths on the same distances;
- umap_optimize against umap-learn's optimize_layout_euclidean (classic SGD)
  on the same fuzzy graph and the same starting layout, 200 epochs;
- pacmap and localmap against pacmap's own optimisation loops (pacmap.pacmap
  .pacmap / .localmap) run on the pairs our call sampled, 100 + 100 + 250
  iterations.  Our time includes the pair sampling; the sampling alone is
  timed as its own row.

BENCH_N sets the number of points, BENCH_REPEAT the timed calls per row (2)
and BENCH_ONLY a part of the kernel names to keep.

Peers use numba: rows are given with one numba thread and with all of them.
"""

import os
import tempfile
import warnings
from pathlib import Path
from types import SimpleNamespace

import numpy as np

from machine import all_cores
from runner import Case, run

from tovan import load

warnings.filterwarnings("ignore")

N, DIM, K = int(os.environ.get("BENCH_N", "100000")), 20, 16
P, M, F = 10, 5, 20
ITERS = (100, 100, 250)
EPOCHS = 200


def data(n=N, k=K):
    """n points, their k + 1 nearest neighbours (the point itself first) and
    squared distances."""
    path = Path(tempfile.gettempdir()) / f"tovan_embed_bench_{n}_{DIM}_{k}.npz"
    if path.exists():
        z = np.load(path)
        return z["X"], z["I"], z["D"]
    rng = np.random.default_rng(0)
    centres = rng.normal(scale=6, size=(30, DIM))
    X = (centres[rng.integers(0, 30, n)] + rng.normal(size=(n, DIM))).astype(np.float32)
    try:
        import faiss
        index = faiss.IndexFlatL2(DIM)
        index.add(X)
        D, I = index.search(X, k + 1)
    except ImportError:
        from sklearn.neighbors import NearestNeighbors
        D, I = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X)
        D = D ** 2
    np.savez(path, X=X, I=I.astype(np.int64), D=D.astype(np.float32))
    return X, I.astype(np.int64), D.astype(np.float32)


def layout_inputs(n=N, k=15, epochs=EPOCHS):
    """What a UMAP layout of data(n) needs: umap-learn's fuzzy graph of every
    point's k nearest neighbours (itself included) as edges (head, tail) and
    weights (largest 1; strength before that), pruned as umap-learn prunes it
    for `epochs` epochs; the curve's a and b, and the layout (emb),
    which a run moves and reset() puts back at its start.  The graph is kept
    in the temporary folder: umap-learn takes a while to make it."""
    X, I, D = data(n, min(K, n - 1))
    k = min(k, I.shape[1])
    path = Path(tempfile.gettempdir()) / f"tovan_embed_bench_graph_{n}_{DIM}_{k}_{epochs}.npz"
    if path.exists():
        z = np.load(path)
        head, tail, strength, a, b = z["head"], z["tail"], z["strength"], float(z["a"]), float(z["b"])
    else:
        import umap.umap_ as uu
        knn_i = np.ascontiguousarray(I[:, :k])
        knn_d = np.ascontiguousarray(np.sqrt(np.maximum(D[:, :k], 0)))
        graph, _, _ = uu.fuzzy_simplicial_set(X[:, :2], k, np.random.RandomState(0), "euclidean",
                                              knn_indices=knn_i, knn_dists=knn_d)
        graph = graph.tocoo()
        graph.sum_duplicates()
        graph.data[graph.data < graph.data.max() / epochs] = 0.0
        graph.eliminate_zeros()
        head, tail, strength = graph.row.astype(np.int32), graph.col.astype(np.int32), graph.data
        a, b = uu.find_ab_params(1.0, 0.1)
        np.savez(path, head=head, tail=tail, strength=strength, a=a, b=b)
    start = np.random.default_rng(1).uniform(0, 10, (n, 2)).astype(np.float32)
    emb = start.copy()

    def reset():
        emb[:] = start
    return SimpleNamespace(X=X, head=head, tail=tail, strength=strength,
                           weights=(strength / strength.max()).astype(np.float32), a=a, b=b, emb=emb, reset=reset)


def with_numba_threads(fn, threads):
    import numba

    def call():
        keep = numba.get_num_threads()
        numba.set_num_threads(threads)
        try:
            return fn()
        finally:
            numba.set_num_threads(keep)
    return call


def main():
    em = load("embed")
    X, I, D = data()
    n = X.shape[0]
    cores = all_cores()
    nb = np.ascontiguousarray(I[:, 1:], dtype=np.uint32)        # the point itself excluded
    sqd = np.ascontiguousarray(D[:, 1:])                          # squared distances
    knn_i = np.ascontiguousarray(I[:, :15])                       # umap-learn: itself included
    knn_d = np.ascontiguousarray(np.sqrt(np.maximum(D[:, :15], 0)))
    dist = np.ascontiguousarray(knn_d[:, 1:])
    cases = []

    import umap.umap_ as uu
    from umap.layouts import optimize_layout_euclidean

    # Fuzzy weights.
    out = np.zeros(dist.size, np.float32)

    def peer_weights():
        sigmas, rhos = uu.smooth_knn_dist(knn_d, 15.0, local_connectivity=1.0)
        return uu.compute_membership_strengths(knn_i, knn_d, sigmas, rhos)
    peer_weights()
    for t in (1, cores):
        cases.append(Case("umap_fuzzy_weights", f"umap-learn smooth_knn_dist+strengths ({t} numba thr)",
                          lambda th: em.umap_fuzzy_weights(dist, out, th), with_numba_threads(peer_weights, t),
                          nbytes=2 * dist.nbytes))

    # Layout optimisation on one fuzzy graph.
    lay = layout_inputs()
    head, tail, weights, a, b, emb, reset = lay.head, lay.tail, lay.weights, lay.a, lay.b, lay.emb, lay.reset
    eps = uu.make_epochs_per_sample(lay.strength, EPOCHS)

    def peer_layout(parallel):
        def call():
            reset()
            return optimize_layout_euclidean(emb, emb, head, tail, EPOCHS, n, eps, a, b,
                                             np.array([1, 2, 3], np.int64), 1.0, 1.0, 5.0, parallel=parallel,
                                             optimizer="compatibility")
        return call
    peer_layout(False)()
    cases.append(Case("umap_optimize (200 epochs)", "umap-learn optimize_layout_euclidean (serial)",
                      lambda th: em.umap_optimize(emb, head, tail, weights, EPOCHS, a, b, 1.0, 1.0, 5, 0, th),
                      peer_layout(False), setup=reset))
    cases.append(Case("umap_optimize (200 epochs)", f"umap-learn ... parallel ({cores} numba thr)",
                      lambda th: em.umap_optimize(emb, head, tail, weights, EPOCHS, a, b, 1.0, 1.0, 5, 0, th),
                      peer_layout(True), setup=reset))

    # PaCMAP and LocalMAP.
    def arrays():
        A = dict(embedding=np.zeros((n, 2), np.float32), momentum=np.zeros((n, 2), np.float32),
                 velocity=np.zeros((n, 2), np.float32), gradients=np.zeros((n, 2), np.float32),
                 average_distances=np.zeros(n, np.float32), neighbor_pairs=np.zeros((n, P), np.uint32),
                 mid_near_pairs=np.zeros((n, M), np.uint32), further_pairs=np.zeros((n, F), np.uint32))
        for kind, m in (("neighbor", P), ("mid_near", M), ("further", F)):
            A[kind + "_pair_indices"] = np.zeros(2 * n * m, np.uint32)
            A[kind + "_pair_indptr"] = np.zeros(n + 1, np.uint32)
        return A
    A = arrays()

    def ours(fn, iters, match=False):
        def call(th):
            kw = dict(PCs=X, **A, neighbors=nb, distances=sqd, num_neighbors=P, num_extra_neighbors=0,
                      num_mid_near_pairs=M, num_further_pairs=F, num_phase_1_iterations=iters[0],
                      num_phase_2_iterations=iters[1], num_phase_3_iterations=iters[2], learning_rate=1.0,
                      seed=0, match_parallel=match, neighbors_key="X_pca", num_threads=th)
            if fn == "localmap":
                kw["max_distance"] = 10.0
            getattr(em, fn)(**kw)
        return call
    ours("pacmap", (0, 0, 0))(1)
    def pairs(mat):
        m = mat.shape[1]
        return np.ascontiguousarray(np.column_stack([np.repeat(np.arange(n, dtype=np.int32), m),
                                                     mat.ravel().astype(np.int32)]))
    pn, pm_, pf = pairs(A["neighbor_pairs"]), pairs(A["mid_near_pairs"]), pairs(A["further_pairs"])

    import pacmap.pacmap as ppm

    def peer_pacmap():
        return ppm.pacmap(X, 2, pn, pm_, pf, 1.0, ITERS, "pca", False, False, [], True)

    def peer_localmap():
        return ppm.localmap(X, 2, pn, pm_, pf.copy(), 1.0, ITERS, "pca", False, False, [], True, 10.0)
    # Compile the peer's loops once, on pairs of the first 200 points only.
    small = np.array([[0, 1], [1, 2], [2, 0]], np.int32)
    ppm.pacmap(X[:200], 2, small, small, small, 1.0, (1, 1, 1), "pca", False, False, [], True)
    ppm.localmap(X[:200], 2, small, small, small.copy(), 1.0, (1, 1, 1), "pca", False, False, [], True, 10.0)

    cases.append(Case("pacmap: pair sampling only", "-", ours("pacmap", (0, 0, 0)), None))
    for fn, peer in (("pacmap", peer_pacmap), ("localmap", peer_localmap)):
        cases.append(Case(f"{fn} (450 iterations)", f"pacmap {fn}() loop (1 numba thr)", ours(fn, ITERS),
                          with_numba_threads(peer, 1)))
        cases.append(Case(f"{fn} (450 iterations, match_parallel)", "same", ours(fn, ITERS, True),
                          with_numba_threads(peer, 1)))
    only = os.environ.get("BENCH_ONLY")          # e.g. BENCH_ONLY=umap_optimize
    if only:
        cases = [c for c in cases if only in c.name]
    run(cases, repeat=int(os.environ.get("BENCH_REPEAT", "2")))


if __name__ == "__main__":
    main()
