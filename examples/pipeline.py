"""Example pipeline on a generated count matrix.

Generates a sparse cells x genes count matrix with single-cell-like sparsity
and some real structure (cell types with their own gene programs, batches
with a small shift, a few doublets, some cells with a high mitochondrial
fraction) and runs a whole analysis on it with the native kernels: quality
control, subsetting of the cells that pass, normalisation, gene statistics
for variable-gene selection, doublet scores, PCA, batch correction, nearest
neighbours, a shared-neighbour graph, Leiden clustering, a UMAP layout,
per-cluster marker statistics and normalisation factors of the cluster
pseudo-bulks, and a labelled plot.  Each step is timed.

PCA and the nearest-neighbour search are not the package's kernels: PCA is a
randomized block Krylov method on the sparse matrix (SciPy and NumPy), the
neighbours come from Faiss (exact search up to 10,000 cells, inverted lists
above).

Run with an argument to change the number of cells, e.g.
``python examples/pipeline.py 100000``.  The steps are functions of this
module (``analyse`` runs them all), so that other scripts can time them.
"""

import contextlib
import os
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np
import scipy.sparse as sp

from tovan import best_level, load


def generate(n_cells=30_000, n_genes=10_000, n_types=8, n_batches=3, program_size=80, doublet_rate=0.05,
             dying_rate=0.03, density=0.05, n_mito=13, seed=0):
    """CSR counts of cells of a few types, each with its own gene program, in
    a few batches that shift a set of genes a little; some cells are doublets
    of two types and some are dying cells with many mitochondrial counts.  The
    first genes are mitochondrial.  Returns the counts, the mitochondrial
    mask and the true type, batch and doublet flag of every cell."""
    rng = np.random.default_rng(seed)
    base = rng.lognormal(0.0, 1.2, n_genes)
    base[:n_mito] *= 8
    # Gene programs: every type raises its own genes several-fold.
    profile = np.tile(base, (n_types, 1))
    for t in range(n_types):
        genes = rng.choice(np.arange(n_mito, n_genes), program_size, replace=False)
        profile[t, genes] *= rng.lognormal(np.log(8.0), 0.4, program_size)
    # Batches: a small shift of a few hundred genes.
    batch_factor = np.ones((n_batches, n_genes))
    for b in range(1, n_batches):
        genes = rng.choice(np.arange(n_mito, n_genes), 300, replace=False)
        batch_factor[b, genes] = rng.lognormal(0.0, 0.5, 300)

    cell_type = rng.choice(n_types, n_cells, p=rng.dirichlet(np.full(n_types, 3.0)))
    batch = rng.integers(0, n_batches, n_cells)
    doublet = rng.random(n_cells) < doublet_rate
    partner = np.where(doublet, (cell_type + rng.integers(1, n_types, n_cells)) % n_types, cell_type)
    dying = (rng.random(n_cells) < dying_rate) & ~doublet

    size = rng.lognormal(0.0, 0.6, n_cells) * density * n_genes
    size[doublet] *= 1.8
    size = np.clip(size, 20, n_genes).astype(np.int64)
    indptr = np.concatenate([[0], np.cumsum(size)])
    cols = np.empty(int(indptr[-1]), np.int32)
    key = (cell_type * n_types + partner) * n_batches * 2 + batch * 2 + dying
    for k in np.unique(key):
        members = np.flatnonzero(key == k)
        c = members[0]
        p = 0.5 * (profile[cell_type[c]] + profile[partner[c]]) * batch_factor[batch[c]]
        p /= p.sum()
        if dying[c]:
            p[:n_mito] *= 30
            p /= p.sum()
        lens = size[members]
        total = int(lens.sum())
        dest = np.repeat(indptr[members] - (np.cumsum(lens) - lens), lens) + np.arange(total)
        cols[dest] = rng.choice(n_genes, size=total, p=p)
    X = sp.csr_matrix((rng.geometric(0.4, len(cols)).astype(np.float32), cols, indptr), shape=(n_cells, n_genes))
    X.sum_duplicates()
    X.sort_indices()
    mito = np.zeros(n_genes, bool)
    mito[:n_mito] = True
    return X, mito, cell_type, batch, doublet


MODULES = ("corekit", "sievel", "normalize", "dispick", "rowkit", "doublets", "harmonize", "kshare", "leiden",
           "embed", "groupstat", "sizefit")


def print_step(row, name, fn):
    """Run one step and print its time; `row` names the part of the analysis
    it belongs to (a benchmark passes its own function to sum the rows)."""
    t0 = time.perf_counter()
    result = fn()
    print(f"  {name:<46} {1e3 * (time.perf_counter() - t0):8.1f} ms")
    return result


@contextlib.contextmanager
def thread_pool(threads):
    """A pool of `threads` threads for the example's own steps, with BLAS on
    one thread while it is open: the threads share out pieces of the work,
    and NumPy, SciPy and Faiss let go of the interpreter inside each."""
    from concurrent.futures import ThreadPoolExecutor
    from threadpoolctl import threadpool_limits
    with threadpool_limits(1, user_api="blas"), ThreadPoolExecutor(threads) as pool:
        yield pool


def pca(X, n_components, threads=1, depth=4, block=40, seed=0):
    """Principal components of the standardised columns of a sparse matrix by
    a randomized block Krylov method: the sparse matrix times `block` vectors
    at a time, `depth` times, the centring and scaling applied to the
    products (no dense copy of the matrix), and the leading components
    within the span of all the blocks.  Returns the components (float32) and
    each one's share of the variance of the leading `n_components`.

    Everything that reads the tall matrices runs on `threads` threads, each
    taking blocks of rows with about the same number of stored values as it
    comes free: the sparse products, and the dense products with the thin
    bases, each on one BLAS thread (several BLAS threads per product are
    slower on thin matrices, and much slower on a busy machine)."""
    with thread_pool(threads) as pool:
        return krylov_pca(X, n_components, depth=depth, block=block, seed=seed, pool=pool, threads=threads)


def krylov_pca(X, n_components, depth, block, seed, pool, threads):
    n, G = X.shape
    X = sp.csr_matrix(X, dtype=np.float32)
    mean = np.asarray(X.mean(axis=0), np.float64).ravel()
    square = np.asarray(X.multiply(X).mean(axis=0), np.float64).ravel()
    scale = 1 / np.sqrt(np.maximum(square - mean * mean, 1e-12))
    shift = mean * scale
    # Row blocks of about equal stored values, a few per thread; scipy's
    # sparse products and NumPy's matrix products let go of the interpreter
    # while they run.
    cuts = np.searchsorted(X.indptr, np.linspace(0, X.nnz, 4 * threads + 1)).clip(0, n)
    cuts[0], cuts[-1] = 0, n
    rows = [(a, b, X[a:b]) for a, b in zip(cuts[:-1], cuts[1:]) if b > a]

    def by_rows(part):
        return list(pool.map(part, rows))

    def gram(A):               # A.T @ A
        return sum(by_rows(lambda r: A[r[0]:r[1]].T @ A[r[0]:r[1]]))

    def product(A, V):         # A @ V
        out = np.empty((n, V.shape[1]), np.float64)

        def part(r):
            out[r[0]:r[1]] = A[r[0]:r[1]] @ V
        by_rows(part)
        return out

    def orthonormal_columns(A):
        # From the eigenvectors of the small Gram matrix, in double precision
        # and twice over: only products touch the tall matrix.
        for _ in range(2):
            w, v = np.linalg.eigh(gram(A))
            keep = w > w[-1] * 1e-12
            A = product(A, v[:, keep] / np.sqrt(w[keep]))
        return A

    def times(M):              # standardised X @ M
        M = M * scale[:, None]
        M32 = M.astype(np.float32)
        centre = shift @ M
        out = np.empty((n, M.shape[1]), np.float64)

        def part(r):
            a, b, B = r
            out[a:b] = B @ M32 - centre
        by_rows(part)
        return out

    def times_transposed(U):   # standardised X.T @ U
        XTU = sum(by_rows(lambda r: r[2].T @ U[r[0]:r[1]].astype(np.float32)))
        return (XTU - np.outer(mean, U.sum(axis=0))) * scale[:, None]

    rng = np.random.default_rng(seed)
    Y = orthonormal_columns(times(rng.standard_normal((G, block))))
    blocks = [Y]
    for _ in range(depth):
        Y = orthonormal_columns(times(times_transposed(Y)))
        blocks.append(Y)
    # The blocks together span the Krylov space; W makes K @ W an orthonormal
    # basis of it without forming that product.
    K = np.hstack(blocks)
    w, v = np.linalg.eigh(gram(K))
    keep = w > w[-1] * 1e-12
    W = v[:, keep] / np.sqrt(w[keep])
    BW = times_transposed(K) @ W               # G x rank: the matrix seen from the basis
    values, vectors = np.linalg.eigh(BW.T @ BW)  # squared singular values, ascending
    values, vectors = values[::-1][:n_components], vectors[:, ::-1][:, :n_components]
    pcs = product(K, W @ (vectors * np.sqrt(np.maximum(values, 0))))
    return np.ascontiguousarray(pcs, dtype=np.float32), values / values.sum()


def spherical_kmeans(Z, K, iterations=10, seed=2, threads=1, piece=8192):
    """K centroids of unit length for the rows of Z (unit length too) by
    Lloyd iterations on cosine similarity, from K random rows: Harmony's
    starting clusters, as the usual implementations start it.  Every
    iteration runs on `threads` threads taking `piece` rows at a time; the
    pieces' sums are added in order, so the result does not depend on the
    number of threads."""
    n = len(Z)
    Y = np.ascontiguousarray(Z[np.random.default_rng(seed).choice(n, K, replace=False)], dtype=np.float32)
    starts = range(0, n, piece)

    def sums(a):
        Zp = Z[a:a + piece]
        nearest = np.argmax(Zp @ Y.T, axis=1)
        one_hot = sp.csr_matrix((np.ones(len(Zp), np.float32), nearest, np.arange(len(Zp) + 1)), shape=(len(Zp), K))
        return one_hot.T @ Zp

    with thread_pool(threads) as pool:
        for _ in range(iterations):
            total = sum(pool.map(sums, starts))
            norms = np.linalg.norm(total, axis=1, keepdims=True)
            Y = np.where(norms > 0, total / np.where(norms > 0, norms, 1), Y).astype(np.float32)
    return np.ascontiguousarray(Y)


def nearest_neighbors(Z, k, threads, exact_up_to=10_000, probes=16, piece=2048):
    """The k nearest other cells of every cell and their Euclidean distances,
    from Faiss: an exact search up to `exact_up_to` cells, and above that an
    inverted-list index (about sqrt(n) lists from k-means on a sample, the
    `probes` nearest lists searched for every cell).

    The index is built on one thread (a fraction of the time of the search).
    The search runs on `threads` threads that take `piece` cells at a time as
    they come free, each searching on one thread of Faiss's own: its own
    parallel search splits the cells once and waits for the slowest thread,
    which on a busy machine costs more than the search."""
    import faiss
    n = len(Z)
    if n <= k:
        raise ValueError(f"{n} cells have fewer than {k} neighbours each")
    # Zero columns up to a multiple of 8 leave the distances as they are;
    # Faiss's distance loops take 8 values at a time and run faster on them.
    d = -(-Z.shape[1] // 8) * 8
    Z = np.pad(np.asarray(Z, np.float32), ((0, 0), (0, d - Z.shape[1])))
    faiss.omp_set_num_threads(1)
    if n <= exact_up_to:
        index = faiss.IndexFlatL2(d)
    else:
        lists = int(np.sqrt(n))
        index = faiss.IndexIVFFlat(faiss.IndexFlatL2(d), d, lists)
        index.cp.seed = 0
        index.train(Z[np.random.default_rng(0).choice(n, min(n, 50 * lists), replace=False)])
        index.nprobe = probes
    index.add(Z)
    squared = np.empty((n, k + 1), np.float32)
    found = np.empty((n, k + 1), np.int64)

    def search(a):
        faiss.omp_set_num_threads(1)     # a setting of the calling thread
        b = min(n, a + piece)
        squared[a:b], found[a:b] = index.search(Z[a:b], k + 1)

    with thread_pool(threads) as pool:
        list(pool.map(search, range(0, n, piece)))
    if (found < 0).any():
        raise RuntimeError("the neighbour search found fewer than k + 1 cells for some cells")
    # Leave every cell itself out (the last column when it was not found).
    own = found == np.arange(n)[:, None]
    own[~own.any(axis=1), k] = True
    neighbors = found[~own].reshape(n, k).astype(np.uint32)
    distances = np.sqrt(np.maximum(squared[~own].reshape(n, k), 0))
    return neighbors, distances


def adjusted_rand_index(a, b):
    table = sp.coo_matrix((np.ones(len(a)), (a, b))).toarray()

    def pairs(x):
        return (x * (x - 1) / 2).sum()

    both, rows, cols = pairs(table), pairs(table.sum(1)), pairs(table.sum(0))
    expected = rows * cols / pairs(np.array([len(a)]))
    return (both - expected) / (0.5 * (rows + cols) - expected)


def groups_of(labels, n_groups):
    """Cells in label order and the end of every label's run."""
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(labels, minlength=n_groups)).astype(np.uint32)
    return order, ends


def draw_labelled_layout(layout, clusters, n_clusters, path, place):
    """Scatter of the layout coloured by cluster, one label per cluster at its
    median placed by `place(ax, x, y, texts, x_scatter, y_scatter)`, written
    to `path`: 6 x 6 inches at 150 dots per inch, a width that fits a report
    page and stays sharp when printed."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    n = len(layout)
    fig, ax = plt.subplots(figsize=(6, 6))
    fig.subplots_adjust(left=0.06, right=0.97, bottom=0.05, top=0.94)
    # Markers without edges: the edge stroke of every point doubles the time
    # Agg takes to draw a scatter this size.
    points = ax.scatter(layout[:, 0], layout[:, 1], c=clusters, s=2, edgecolors="none", cmap="tab20",
                        rasterized=True)
    # The layout's coordinates have no unit: names on the axes, no values.
    ax.set(xlabel="UMAP 1", ylabel="UMAP 2", xticks=[], yticks=[],
           title=f"UMAP layout of {n:,} cells in {n_clusters} clusters")
    # Placing labels draws the figure once; the points are hidden meanwhile
    # (the axes keep their limits), so that only the saved figure renders them.
    points.set_visible(False)
    centres = np.array([np.median(layout[clusters == c], axis=0) for c in range(n_clusters)])
    background = layout[np.random.default_rng(3).choice(n, min(n, 2000), replace=False)]
    place(ax=ax, x=centres[:, 0], y=centres[:, 1], texts=[str(c) for c in range(n_clusters)],
          x_scatter=background[:, 0], y_scatter=background[:, 1])
    points.set_visible(True)
    fig.savefig(path, dpi=150)
    plt.close(fig)


def columns_of(rowkit, indptr, indices, values, n_cols, columns, threads):
    """The given columns of a CSR matrix of n_cols columns (float32 values),
    in the order given, as a new CSR matrix with sorted rows: two passes of
    the package's column selection (count, then copy) and its in-place row
    sort."""
    n, index = len(indptr) - 1, indptr.dtype
    offsets = np.empty(n_cols, index)
    Bp = np.empty(n + 1, index)
    rowkit.csr_column_index1(n_idx=len(columns), col_idxs=columns.astype(index), n_row=n, n_col=n_cols, Ap=indptr,
                             Aj=indices, col_offsets=offsets, Bp=Bp, num_threads=threads)
    Bj = np.empty(int(Bp[-1]), index)
    Bx = np.empty(int(Bp[-1]), np.float32)
    rowkit.csr_column_index2(col_order=np.argsort(columns, kind="stable").astype(np.int64), col_offsets=offsets,
                             nnz=len(indices), Ap=indptr, Aj=indices, Ax=values.view(np.uint32), Bp=Bp, Bj=Bj,
                             Bx=Bx.view(np.uint32), num_threads=threads)
    rowkit.csr_sort_indices(n_row=n, Ap=Bp, Aj=Bj, Ax=Bx.view(np.uint32), num_threads=threads)
    return sp.csr_matrix((Bx, Bj, Bp), shape=(n, len(columns)))


# The steps of the analysis.  Each takes a `Run` and goes through `run.step`
# for everything it times; the function it hands over makes its own outputs
# and changes none of its inputs, so a benchmark can call it twice and get
# the same result.

@dataclass
class Run:
    """How an analysis runs: the threads of every call, `step(row, name, fn)`
    that runs and times one step, and `say` that prints a finding."""
    threads: int
    step: Callable = print_step
    say: Callable = print


def quality_control(run, X, mito):
    """The cells with a mitochondrial fraction of at most 0.1 and at least 200
    genes, and their rows of X as a new CSR matrix."""
    sievel, corekit, rowkit = load("sievel"), load("corekit"), load("rowkit")
    n_cells, n_genes = X.shape

    def metrics():
        counts, genes = np.empty(n_cells, np.uint32), np.empty(n_cells, np.uint32)
        sievel.sievel_metrics_csr(data=X.data, indices=X.indices, indptr=X.indptr, mt_genes=mito, num_counts=counts,
                                  num_genes_per_cell=genes, mito_fraction=np.empty(n_cells, np.float32),
                                  num_threads=run.threads)
        return counts, genes

    def low_mito():
        mask = np.empty(n_cells, bool)
        sievel.mito_mask_csr(data=X.data, indices=X.indices, indptr=X.indptr, mt_genes=mito, max_mito_fraction=0.1,
                             mito_mask=mask, num_threads=run.threads)
        return mask

    def enough_genes():
        mask = np.empty(n_cells, bool)
        corekit.greater_than_or_equal(nnz=genes, threshold=200, output=mask, num_threads=run.threads)
        return mask

    counts, genes = run.step("qc", "per-cell counts, genes, mitochondrial fraction", metrics)
    passed = run.step("qc", "cells with mitochondrial fraction <= 0.1", low_mito)
    passed &= run.step("qc", "cells with >= 200 genes", enough_genes)
    keep = np.flatnonzero(passed).astype(np.int64)
    run.say(f"  kept {len(keep):,} of {n_cells:,} cells (median {int(np.median(counts)):,} counts, "
            f"{int(np.median(genes)):,} genes)")

    def subset():
        Bp = np.zeros(len(keep) + 1, X.indptr.dtype)
        np.cumsum(np.diff(X.indptr)[keep], out=Bp[1:])
        Bj, Bx = np.empty(int(Bp[-1]), X.indices.dtype), np.empty(int(Bp[-1]), np.float32)
        rowkit.csr_row_index(n_row_idx=len(keep), rows=keep, Ap=X.indptr, Aj=X.indices, Ax=X.data.view(np.uint32),
                             Bp=Bp, Bj=Bj, Bx=Bx.view(np.uint32), num_threads=run.threads)
        return sp.csr_matrix((Bx, Bj, Bp), shape=(len(keep), n_genes))

    return keep, run.step("qc", "row subset of the passing cells", subset)


def normalise(run, Q):
    """Counts scaled to 10,000 per cell, then log1p."""
    normalize = load("normalize")

    def scaled():
        normalized = np.empty(Q.nnz, np.float32)
        normalize.normalize_csr(data=Q.data, indices=Q.indices, indptr=Q.indptr, SIEVEL_column=None,
                                normalized_data=normalized, row_sums=np.empty(Q.shape[0], np.uint64),
                                num_cells=Q.shape[0], method_number=0, num_threads=run.threads)
        return normalized

    return run.step("normalise", "normalise to 10,000 counts and log1p", scaled)


def variable_genes(run, Q, n_top=2000):
    """The `n_top` most variable genes (most variable first) and the number
    of cells that detect every gene.

    Genes are ranked as Seurat v3 ranks them: the variance of every gene's
    counts standardised by the variance expected at its mean, with counts
    clipped at sqrt(cells) expected standard deviations above the mean (a
    quadratic fit of log variance on log mean stands in for the usual local
    regression)."""
    dispick = load("dispick")
    n, n_genes = Q.shape

    def moments():
        mean, var, nonzero = np.empty(n_genes, np.float32), np.empty(n_genes, np.float32), np.empty(n_genes, np.uint32)
        dispick.gene_mean_and_variance_csr(data=Q.data, indices=Q.indices, indptr=Q.indptr, cell_indices=None,
                                           num_cells=n, num_dataset_genes=n_genes, mean=mean, var=var,
                                           nonzero_count=nonzero, num_threads=run.threads)
        return mean, var, nonzero

    def expected_sd():
        fitted = var > 0
        curve = np.polyfit(np.log10(mean[fitted]), np.log10(var[fitted]), 2)
        sd = np.zeros(n_genes)
        sd[fitted] = np.sqrt(10 ** np.polyval(curve, np.log10(mean[fitted])))
        return sd

    def clipped_sums():
        sums, squares = np.zeros(n_genes, np.float32), np.zeros(n_genes, np.float32)
        dispick.clipped_sum_csr(data=Q.data, indices=Q.indices, indptr=Q.indptr, num_cells=n,
                                num_dataset_genes=n_genes, cell_indices=None, clip_val=ceiling,
                                batch_counts_sum=sums, squared_batch_counts_sum=squares, num_threads=run.threads)
        return sums, squares

    mean, var, nonzero = run.step("genes", "per-gene mean and variance of counts", moments)
    sd = run.step("genes", "variance expected at every gene's mean", expected_sd)
    ceiling = (sd * np.sqrt(n) + mean).astype(np.float32)
    clipped_sum, clipped_squares = run.step("genes", "sums and squares of the clipped counts", clipped_sums)
    m = mean.astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        standardised = np.where(sd > 0, (n * m * m + clipped_squares - 2 * clipped_sum * m) / ((n - 1) * sd * sd),
                                0)
    top = np.argsort(standardised)[::-1][:n_top]
    run.say(f"  {n_top:,} most variable genes: standardised variance {standardised[top[-1]]:.2f} to "
            f"{standardised[top[0]]:.2f}")
    return top, nonzero


def doublet_scores(run, Q, nonzero, n_genes_used=500):
    """Every cell's doublet score from gene co-expression, and the matrix of
    the pairs' scores it comes from.  The genes are those detected in about
    half of the cells; a pair scores the log tail probability of the number
    of cells that hold exactly one of its two genes, and a cell the sum over
    the pairs it holds."""
    doublets, rowkit = load("doublets"), load("rowkit")
    n, n_genes = Q.shape

    def chosen_genes():
        detection, ps, chosen = (np.empty(n_genes_used, np.uint32), np.empty(n_genes_used, np.float32),
                                 np.empty(n_genes_used, np.uint32))
        G = doublets.get_dispicks(all_detection_counts=nonzero, detection_counts=detection, ps=ps, dispicks=chosen,
                                  distances=np.empty(n_genes_used, np.float32), num_cells=n, num_total_genes=n_genes,
                                  num_genes=n_genes_used)
        return detection[:G], ps[:G], chosen[:G]

    def one_of_each_pair():
        obs = np.zeros((G, G), np.uint32)
        doublets.compute_obs(detection_counts=detection, indices=sub.indices, indptr=sub.indptr, obs=obs,
                             num_threads=run.threads)
        return obs

    def pair_scores():
        S = np.zeros((G, G), np.float32)
        doublets.compute_S(obs=obs, ps=ps, num_cells=n, S=S, num_threads=run.threads)
        return S

    detection, ps, chosen = run.step("doublets", "genes detected in about half of the cells", chosen_genes)
    G = len(chosen)
    sub = run.step("doublets", f"counts of the {G} genes",
                   lambda: columns_of(rowkit, Q.indptr, Q.indices, Q.data, n_genes, chosen, run.threads))
    obs = run.step("doublets", f"cells with one gene of each pair of {G} genes", one_of_each_pair)
    S = run.step("doublets", "log tail probabilities of the pairs", pair_scores)
    scores = run.step("doublets", "co-expression scores of the cells",
                      lambda: cxds(doublets, sub.indices, sub.indptr, S, run.threads))
    return scores, sub, S


def cxds(doublets, indices, indptr, S, threads):
    """The co-expression score of every row of a CSR pattern."""
    scores = np.empty(len(indptr) - 1, np.float32)
    doublets.compute_cxds(indices=indices, indptr=indptr, S=S, cxds_scores=scores, num_threads=threads)
    return scores


def doublet_calls(run, scores, sub, S, true_doublet, rate=0.05, seed=1):
    """The cells with the highest doublet scores, as many as the expected
    doublet `rate` gives (5%, the usual default of doublet callers).
    Simulated doublets (pairs of cells merged) show how the called cells
    compare with the median score of real doublets."""
    doublets = load("doublets")
    n = len(scores)

    def simulate():
        sim_indices = np.empty(doublets.get_simulated_doublets_max_nnz(indptr=sub.indptr, num_cells=n, seed=seed),
                               sub.indices.dtype)
        sim_indptr = np.empty(n + 1, sub.indptr.dtype)
        doublets.simulate_doublets(data=sub.data, indices=sub.indices, indptr=sub.indptr, sim_indices=sim_indices,
                                   sim_indptr=sim_indptr, num_cells=n, seed=seed)
        # The bound leaves room to spare: only what the doublets fill is theirs.
        return sim_indices[:sim_indptr[-1]], sim_indptr

    def call():
        singlet = np.empty(n, np.uint8)
        doublets.call_doublets(cxds_scores=scores, median_cxds_score_sim=median_sim, batch_indices=None,
                               doublet_indices=np.empty(n, np.uint32), singlets=singlet, doublet_scores=None,
                               doublet_fraction=rate, num_threads=run.threads)
        return singlet == 0

    sim_indices, sim_indptr = run.step("doublets", f"{n:,} simulated doublets", simulate)
    sim_scores = run.step("doublets", "co-expression scores of the simulated doublets",
                          lambda: cxds(doublets, sim_indices, sim_indptr, S, run.threads))
    median_sim = float(np.median(sim_scores))
    called = run.step("doublets", f"doublet calls at the expected rate of {rate:.0%}", call)
    run.say(f"  {int(called.sum()):,} doublets called; {int((called & true_doublet).sum()):,} of the "
            f"{int(true_doublet.sum()):,} generated doublets among them; "
            f"{int((scores >= median_sim).sum()):,} cells score at least the simulated doublets' median")
    return called


def principal_components(run, Q, normalized, genes, n_pcs=30):
    """PCA of the normalised values of the given genes."""
    rowkit = load("rowkit")

    def reduce():
        X = columns_of(rowkit, Q.indptr, Q.indices, normalized, Q.shape[1], genes, run.threads)
        return pca(X, n_pcs, run.threads)

    PCs, explained = run.step("pca", f"PCA of {len(genes):,} genes, {n_pcs} components", reduce)
    run.say(f"  the first 5 components explain {100 * explained[:5].sum():.1f}% of the leading {n_pcs}")
    return PCs


def correct_batches(run, PCs, batch_labels):
    """Harmony's batch correction of the components, from k-means starting
    clusters and with the defaults of the usual Python Harmony: at most 10
    rounds of at most 4 clustering iterations, stopping when the objective
    gains less than 1e-3 (clustering) or 1e-2 (rounds) of itself."""
    harmonize = load("harmonize")
    n = len(PCs)
    n_batches = int(batch_labels.max()) + 1
    Z = np.empty_like(PCs)
    harmonize.normalize_rows(arr=PCs, out=Z, num_threads=run.threads)
    K = int(min(100, max(2, round(n / 30))))

    def correct():
        # Harmony corrects Z and moves the centroids Y in place.
        corrected, centroids = Z.copy(), Y.copy()
        harmonize.harmony(PCs=PCs, Z=corrected, Y=centroids, R=np.empty((n, K), np.float32),
                          batch_labels=batch_labels, num_batches=n_batches, max_iterations=10,
                          max_clustering_iterations=4, block_proportion=0.05, tolerance=1e-2, early_stopping=True,
                          clustering_tolerance=1e-3, theta=2.0, tau=0.0, alpha=0.2, sigma=0.1, chunk_size=1024,
                          seed=0, verbose=False, num_threads=run.threads)
        return corrected

    Y = run.step("harmony", f"{K} starting clusters by k-means", lambda: spherical_kmeans(Z, K, threads=run.threads))
    corrected = run.step("harmony", f"batch correction over {n_batches} batches, {K} clusters", correct)
    # The corrected components come back in the units of the PCs when the
    # correction converged, and scaled to unit length when it stopped at
    # max_iterations; the neighbours work with either.
    if np.allclose(np.linalg.norm(corrected, axis=1), 1, atol=1e-4):
        run.say("  the correction stopped at max_iterations (rows of unit length)")
    return corrected


def clusters_of(run, neighbors, true_type, resolution=0.1, resolutions=(0.05, 0.1, 0.2, 0.5)):
    """Leiden clusters of the shared-neighbour graph at `resolution`, and at
    each of `resolutions` in one multi-resolution run.

    Two cells are linked when their neighbour sets (each with the cell
    itself) share at least 3 cells.  A stricter bar leaves many cells of a
    large, uniform population without any link once there are 100,000 cells,
    and Leiden then cannot place them."""
    kshare, leiden = load("kshare"), load("leiden")
    n = len(neighbors)

    def graph():
        indptr = np.empty(n + 1, np.int64)
        indices, data = kshare.kshare(neighbors=neighbors, SIEVELed_to_full_map=None, indptr=indptr,
                                      min_shared_neighbors=3, neighbors_key=None, num_threads=run.threads)
        return indices, data, indptr

    def single():
        clusters = np.empty(n, np.uint32)
        found = leiden.leiden(data=graph_data, indices=graph_indices, indptr=graph_indptr, neighbors=neighbors,
                              final_communities=clusters, resolution=resolution, min_cluster_size=10, seed=0,
                              verbose=False)
        return (clusters, *found)

    def multiple():
        multi, counts = np.empty((len(resolutions), n), np.uint32), np.empty(len(resolutions), np.uint32)
        leiden.leiden_multiresolution(data=graph_data, indices=graph_indices, indptr=graph_indptr, neighbors=neighbors,
                                      final_communities=multi, num_final_communities=counts,
                                      resolutions=np.array(resolutions, np.float32), min_cluster_size=10, seed=0,
                                      num_threads=run.threads)
        return multi, counts

    graph_indices, graph_data, graph_indptr = run.step("graph", "shared-neighbour graph", graph)
    graph_indices = graph_indices.astype(np.int64)
    run.say(f"  {len(graph_indices):,} edges")
    clusters, n_clusters, too_large, self_neighbors = run.step(
        "leiden", f"Leiden clustering at resolution {resolution:g}", single)
    if too_large or self_neighbors:
        run.say(f"  warning: too_large={too_large}, self_neighbors={self_neighbors}")
    ari = adjusted_rand_index(clusters, true_type)
    run.say(f"  {n_clusters} clusters of {np.bincount(clusters).min():,} to {np.bincount(clusters).max():,} cells; "
            f"adjusted Rand index against the generated types {ari:.3f}")
    multi, counts = run.step("leiden4", f"Leiden at {len(resolutions)} resolutions", multiple)
    run.say("  clusters (adjusted Rand index) per resolution: " + ", ".join(
        f"{r:g}: {c} ({adjusted_rand_index(m, true_type):.2f})" for r, c, m in zip(resolutions, counts, multi)))
    if not np.array_equal(multi[list(resolutions).index(resolution)], clusters):
        run.say(f"  note: resolution {resolution:g} of the multi-resolution run differs from the single run")
    return clusters, n_clusters, ari


def umap_layout(run, PCs, neighbors, distances, epochs=200):
    """A UMAP layout of the cells from the fuzzy graph of their neighbours,
    starting from the first two components."""
    embed = load("embed")
    n, k = neighbors.shape

    def fuzzy_weights():
        weights = np.empty(n * k, np.float32)
        embed.umap_fuzzy_weights(distances=distances, data=weights, num_threads=run.threads)
        return weights

    def symmetrise():
        W = sp.csr_matrix((weights, neighbors.ravel().astype(np.int64), np.arange(0, n * k + 1, k)), shape=(n, n))
        W = (W + W.T - W.multiply(W.T)).tocoo()
        W.data /= W.data.max()
        return W.row.astype(np.int64), W.col.astype(np.int64), W.data.astype(np.float32)

    def optimise():
        layout = np.ascontiguousarray(PCs[:, :2])      # a copy, moved in place
        embed.umap_optimize(embedding=layout, head=head, tail=tail, weights=edge_weights, num_iterations=epochs,
                            a=1.577, b=0.895, gamma=1.0, initial_alpha=1.0, negative_sample_rate=5, seed=0,
                            num_threads=run.threads)
        return layout

    weights = run.step("graph", "UMAP fuzzy weights", fuzzy_weights)
    head, tail, edge_weights = run.step("graph", "symmetric UMAP graph", symmetrise)
    return run.step("umap", f"UMAP layout, {epochs} epochs over {len(head):,} edges", optimise)


def markers(run, Q, clusters, n_clusters, nonzero):
    """Count sums, detection rates and fold changes of every cluster, and its
    markers: the Pareto front (highest detection rate and fold change) of the
    genes detected in at least 10% of its cells at least twice as often as
    in the others.  Returns the count sums."""
    groupstat = load("groupstat")
    n, n_genes = Q.shape
    order, ends = groups_of(clusters, n_clusters)
    counts_u32 = Q.data.astype(np.uint32)
    cluster_sizes = np.diff(np.concatenate([[0], ends])).astype(np.uint32)

    def sums():
        out = np.empty((n_clusters, n_genes), np.uint32)
        groupstat.groupby_sum_csr(data=counts_u32, indices=Q.indices, indptr=Q.indptr, group_indices=order,
                                  group_ends=ends, result=out, num_threads=run.threads)
        return out

    def detections():
        out = np.empty((n_clusters, n_genes), np.uint32)
        groupstat.groupby_getnnz_csr(indices=Q.indices, indptr=Q.indptr, group_indices=order, group_ends=ends,
                                     nnz=out, num_threads=run.threads)
        return out

    def candidates():
        rate, fold = np.empty((n_clusters, n_genes), np.float32), np.empty((n_clusters, n_genes), np.float32)
        marker = np.empty((n_clusters, n_genes), np.uint8)
        groupstat.get_detection_rate_and_fold_change_and_pareto_candidates(
            detection_count=detected, total_detection_count=nonzero, num_cells_per_cell_type=cluster_sizes,
            total_num_cells=n, min_detection_rate=0.1, min_fold_change=2.0, detection_rate=rate, fold_change=fold,
            is_pareto=marker, num_threads=run.threads)
        return rate, fold, marker

    def front():
        marker = candidate.copy()               # narrowed to the front in place
        groupstat.pareto_front(detection_rate=rate, fold_change=fold, is_pareto=marker, num_threads=run.threads)
        return marker

    cluster_sums = run.step("markers", "count sums per cluster", sums)
    detected = run.step("markers", "detection counts per cluster", detections)
    assert np.array_equal(detected.sum(0), nonzero)
    rate, fold, candidate = run.step("markers", "detection rates, fold changes, candidates", candidates)
    marker = run.step("markers", "Pareto fronts of the candidates", front)
    for c in range(min(n_clusters, 12)):
        genes_c = np.flatnonzero(marker[c])
        genes_c = genes_c[np.argsort(-fold[c, genes_c])][:3]
        shown = ", ".join(f"g{g} ({rate[c, g]:.2f}, x{fold[c, g]:.1f})" for g in genes_c)
        run.say(f"  cluster {c:2d} ({cluster_sizes[c]:,} cells): {shown or 'no markers'}")
    return cluster_sums


def size_factors(run, sums):
    """Normalisation factors of the cluster pseudo-bulks (rows of `sums`)
    against the one whose upper quartile is closest to the mean."""
    sizefit = load("sizefit")
    library = sums.sum(1, dtype=np.int64)
    upper = np.percentile(sums / library[:, None], 75, axis=1)
    reference = int(np.argmin(np.abs(upper - upper.mean())))

    def factors():
        out = np.empty(len(sums), np.float32)
        sizefit.calc_sizefit(X=sums, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=reference,
                             sizefit=out, library_size=library, num_threads=run.threads)
        return out

    effective = run.step("factors", "normalisation factors of the pseudo-bulks", factors)
    run.say("  factors (effective library size / library size): " + " ".join(f"{f:.3f}" for f in effective / library))


def plot_layout(run, layout, clusters, n_clusters):
    """The labelled scatter of the layout, written to the temporary folder
    (skipped without Matplotlib or the labels module)."""
    try:
        import matplotlib  # noqa: F401
        labels = load("labels")
    except ImportError:
        return
    path = os.path.join(tempfile.gettempdir(), "tovan_pipeline_umap.png")
    run.step("plot", "labelled scatter of the layout",
             lambda: draw_labelled_layout(layout, clusters, n_clusters, path, labels.label))
    run.say(f"  written to {path}")


def analyse(X, mito, true_type, true_batch, true_doublet, threads, step=print_step, say=print, plot=True):
    """The whole analysis of counts X (CSR) with the native kernels; every
    step goes through `step(row, name, fn)`.  Returns the clusters, the
    doublet calls and the truth of the cells that passed quality control."""
    run = Run(threads, step, say)
    for name in MODULES:                # a missing module fails before any work
        load(name)
    keep, Q = quality_control(run, X, mito)
    true_type, true_batch, true_doublet = true_type[keep], true_batch[keep], true_doublet[keep]
    normalized = normalise(run, Q)
    top, nonzero = variable_genes(run, Q)
    scores, sub, S = doublet_scores(run, Q, nonzero)
    called = doublet_calls(run, scores, sub, S, true_doublet)
    PCs = principal_components(run, Q, normalized, np.sort(top))
    batch = true_batch.astype(np.uint32)
    Z = correct_batches(run, PCs, batch)
    k = 15
    neighbors, distances = step("knn", f"{k} nearest neighbours", lambda: nearest_neighbors(Z, k, threads))
    clusters, n_clusters, ari = clusters_of(run, neighbors, true_type)
    layout = umap_layout(run, PCs, neighbors, distances)
    size_factors(run, markers(run, Q, clusters, n_clusters, nonzero))
    if plot:
        plot_layout(run, layout, clusters, n_clusters)
    return dict(clusters=clusters, ari=ari, called=called, true_type=true_type, true_doublet=true_doublet,
                layout=layout, n_clusters=n_clusters, PCs=PCs, batch=batch)


def main():
    threads = len(os.sched_getaffinity(0))
    n_cells = int(sys.argv[1]) if len(sys.argv) > 1 else 30_000
    print(f"tovan native modules, level x86-64-v{best_level()}, {threads} threads")
    t_start = time.perf_counter()
    X, mito, true_type, true_batch, true_doublet = generate(n_cells)
    n_cells, n_genes = X.shape
    print(f"generated {n_cells:,} cells x {n_genes:,} genes, {X.nnz:,} stored counts "
          f"({len(np.unique(true_type))} cell types, {len(np.unique(true_batch))} batches, "
          f"{int(true_doublet.sum()):,} doublets) in {time.perf_counter() - t_start:.1f} s")
    own = {"pca", "knn"}
    spent = {"kernels": 0.0, "own": 0.0}

    def timed(row, name, fn):
        t0 = time.perf_counter()
        result = print_step(row, name, fn)
        spent["own" if row in own else "kernels"] += time.perf_counter() - t0
        return result

    t_start = time.perf_counter()
    result = analyse(X, mito, true_type, true_batch, true_doublet, threads, timed)
    print(f"done: {len(result['clusters']):,} cells x {n_genes:,} genes in {time.perf_counter() - t_start:.1f} s "
          f"(steps with the package's kernels {spent['kernels']:.1f} s, PCA and neighbour search "
          f"{spent['own']:.1f} s)")


if __name__ == "__main__":
    main()
