"""harmonize against what a user would otherwise call.

- harmony / harmony_original: harmonypy's run_harmony (when installed) on a
  PCA-like embedding of 30,000 and 100,000 cells x 50 dimensions in 4 batches,
  100 clusters, the same settings (theta 2, ridge 1, sigma 0.1, blocks of 5%)
  and a fixed 10 x 4 iterations (convergence tests switched off on both
  sides).  harmonypy runs with ncores=1 against our one-thread time and with
  all cores against our times at 2, 4 and all cores.
- normalize_rows: the NumPy expression X / |X| per row.
- label_transfer: a NumPy vote (one bincount over cell x code, argmax).

    python bench/bench_harmonize.py [cells ...]

The load average is printed beside the figures: on a busy machine the
thread counts above one are not comparable.
"""

import os
import sys
from types import SimpleNamespace

import numpy as np

from data import zeros
from machine import all_cores
from runner import Case, run, speedup

from tovan import load

D, K, B = 50, 100, 4
ITER, KMEANS = 10, 4


def embedding(n, seed=0):
    """Cell types as clusters, each batch shifted, plus noise; float32."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, B, n).astype(np.uint32)
    types = rng.integers(0, 12, n)
    X = rng.standard_normal((12, D))[types] * 3 + rng.standard_normal((B, D))[labels] + rng.standard_normal((n, D))
    return X.astype(np.float32), labels


# The settings after the cluster count: theta 2, ridge 1, sigma 0.1, blocks of
# 5%, convergence tests off.
SETTINGS = (B, ITER, KMEANS, 0.05, -1e30, False, 1e-5, 2.0, 0.0, 1.0, 0.1, 256, 1, False)


def harmony_inputs(X, labels):
    """What a Harmony run on the embedding X needs besides X and its batch
    labels: the normalised cells (Z) and starting centroids (Y), which a run
    changes and reset() puts back, and the assignments' output (R)."""
    n = X.shape[0]
    rng = np.random.default_rng(1)
    Z0 = X / np.linalg.norm(X, axis=1, keepdims=True)
    Y0 = Z0[rng.choice(n, K, replace=False)].copy()
    Z, Y, R = Z0.copy(), Y0.copy(), zeros((n, K), np.float32)

    def reset():
        Z[:] = Z0
        Y[:] = Y0
    return SimpleNamespace(X=X, labels=labels, Z=Z, Y=Y, R=R, reset=reset)


def harmony_cases(hm, X, labels, cores):
    n = X.shape[0]
    inp = harmony_inputs(X, labels)
    Z, Y, R, reset = inp.Z, inp.Y, inp.R, inp.reset

    def ours(t):
        hm.harmony(X, Z, Y, R, labels, *SETTINGS, t)

    def original(t):
        hm.harmony_original(X, Z, Y, R, labels, *SETTINGS)

    try:
        import harmonypy
    except ImportError:
        harmonypy = None

    def peer(ncores):
        if harmonypy is None:
            return None
        meta = {"batch": labels.astype(str)}
        X64 = X.astype(np.float64)

        def call():
            harmonypy.run_harmony(X64, meta, "batch", theta=2.0, lamb=1.0, sigma=0.1, nclust=K, block_size=0.05,
                                  max_iter_harmony=ITER, max_iter_kmeans=KMEANS, epsilon_cluster=-1e30,
                                  epsilon_harmony=-1e30, verbose=False, random_state=0, ncores=ncores)
        return call

    nbytes = X.nbytes * 2 + R.nbytes
    name = f"harmony ({n:,} x {D}, {B} batches, {K} clusters)"
    one = [Case(name, "harmonypy run_harmony, ncores=1", ours, peer(1), nbytes=nbytes, setup=reset),
           Case("harmony_original (serial)", "harmonypy run_harmony, ncores=1", original, peer(1), nbytes=nbytes,
                setup=reset)]
    many = [Case(name, f"harmonypy run_harmony, ncores={cores}", ours, peer(cores), nbytes=nbytes, setup=reset)]
    return name, one, many


def vote_numpy(neighbors, codes, types):
    n = neighbors.shape[0]
    counts = np.bincount((np.arange(n)[:, None] * types + codes[neighbors]).ravel(), minlength=n * types)
    counts = counts.reshape(n, types)
    best = counts.argmax(axis=1)
    return best, counts[np.arange(n), best] / neighbors.shape[1]


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [30_000, 100_000]
    hm = load("harmonize")
    cores = all_cores()
    n = max(sizes)
    X, labels = embedding(n)

    rows = []
    out = np.empty_like(X)
    cases = [Case("normalize_rows", "NumPy X / norm(X, axis=1)", lambda t: hm.normalize_rows(X, out, t),
                  lambda: X / np.linalg.norm(X, axis=1, keepdims=True), nbytes=2 * X.nbytes)]
    ref_cells, k, types = 200_000, 30, 40
    rng = np.random.default_rng(2)
    codes = rng.integers(0, types, ref_cells).astype(np.uint32)
    neighbors = rng.integers(0, ref_cells, (n * 5, k)).astype(np.uint32)
    t1 = np.empty(len(neighbors), np.uint32)
    c1 = np.empty(len(neighbors), np.float32)
    cases.append(Case(f"label_transfer ({len(neighbors):,} cells, k={k})", "NumPy bincount vote",
                      lambda t: hm.label_transfer(neighbors, codes, types, t1, c1, None, None, t),
                      lambda: vote_numpy(neighbors, codes, types), nbytes=neighbors.nbytes))
    rows += run(cases, threads=[1, cores])
    kernels = ["normalize_rows", f"label_transfer ({len(neighbors):,} cells, k={k})"]

    for size in sizes:
        Xs, ls = embedding(size)
        name, one, many = harmony_cases(hm, Xs, ls, cores)
        print(f"\nHarmony: {size:,} cells, {ITER} x {KMEANS} iterations (load average {os.getloadavg()[0]:.1f})")
        rows += run(one, threads=[1], repeat=2)
        rows += run(many, threads=sorted({2, 4, cores}), repeat=2)
        kernels.append(name)
        print(f"(load average {os.getloadavg()[0]:.1f})")
    print()
    for kernel in kernels:
        print(f"{kernel}: {speedup(rows, kernel):.2f}x on {cores} cores over 1 thread")


if __name__ == "__main__":
    main()
