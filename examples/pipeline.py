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
        return krylov_pca(X, n_components, depth, block, seed, pool, threads)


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
    median placed by `place(ax, x, y, texts, x_background, y_background)`,
    written to `path`."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    n = len(layout)
    fig, ax = plt.subplots(figsize=(7, 7))
    # Markers without edges: the edge stroke of every point doubles the time
    # Agg takes to draw a scatter this size.
    points = ax.scatter(layout[:, 0], layout[:, 1], c=clusters, s=2, edgecolors="none", cmap="tab20",
                        rasterized=True)
    # Placing labels draws the figure once; the points are hidden meanwhile
    # (the axes keep their limits), so that only the saved figure renders them.
    points.set_visible(False)
    centres = np.array([np.median(layout[clusters == c], axis=0) for c in range(n_clusters)])
    background = layout[np.random.default_rng(3).choice(n, min(n, 2000), replace=False)]
    place(ax, centres[:, 0], centres[:, 1], [str(c) for c in range(n_clusters)], background[:, 0],
          background[:, 1])
    points.set_visible(True)
    fig.savefig(path, dpi=80)
    plt.close(fig)


def columns_of(rowkit, indptr, indices, values, n_cols, columns, threads):
    """The given columns of a CSR matrix of n_cols columns (float32 values),
    in the order given, as a new CSR matrix with sorted rows: two passes of
    the package's column selection (count, then copy) and its in-place row
    sort."""
    n, index = len(indptr) - 1, indptr.dtype
    offsets = np.empty(n_cols, index)
    Bp = np.empty(n + 1, index)
    rowkit.csr_column_index1(len(columns), columns.astype(index), n, n_cols, indptr, indices, offsets, Bp, threads)
    Bj = np.empty(int(Bp[-1]), index)
    Bx = np.empty(int(Bp[-1]), np.float32)
    rowkit.csr_column_index2(np.argsort(columns, kind="stable").astype(np.int64), offsets, len(indices), indptr,
                             indices, values.view(np.uint32), Bp, Bj, Bx.view(np.uint32), threads)
    rowkit.csr_sort_indices(n, Bp, Bj, Bx.view(np.uint32), threads)
    return sp.csr_matrix((Bx, Bj, Bp), shape=(n, len(columns)))


def analyse(X, mito, true_type, true_batch, true_doublet, threads, step=print_step, say=print, plot=True):
    """The whole analysis of counts X (CSR) with the native kernels; every
    step goes through `step(row, name, fn)`.  Returns the clusters, the
    doublet calls and the truth of the cells that passed quality control."""
    (corekit, sievel, normalize, dispick, rowkit, doublets, harmonize, kshare, leiden, embed, groupstat,
     sizefit) = (load(m) for m in MODULES)
    n_cells, n_genes = X.shape

    # Quality control.
    counts = np.empty(n_cells, np.uint32)
    genes = np.empty(n_cells, np.uint32)
    mito_fraction = np.empty(n_cells, np.float32)
    step("qc", "per-cell counts, genes, mitochondrial fraction",
         lambda: sievel.sievel_metrics_csr(X.data, X.indices, X.indptr, mito, counts, genes, mito_fraction, threads))
    low_mito = np.empty(n_cells, bool)
    step("qc", "cells with mitochondrial fraction <= 0.1",
         lambda: sievel.mito_mask_csr(X.data, X.indices, X.indptr, mito, 0.1, low_mito, threads))
    enough_genes = np.empty(n_cells, bool)
    step("qc", "cells with >= 200 genes", lambda: corekit.greater_than_or_equal(genes, 200, enough_genes, threads))
    keep = np.flatnonzero(low_mito & enough_genes).astype(np.int64)
    say(f"  kept {len(keep):,} of {n_cells:,} cells (median {int(np.median(counts)):,} counts, "
        f"{int(np.median(genes)):,} genes)")
    true_type, true_batch, true_doublet = true_type[keep], true_batch[keep], true_doublet[keep]

    # The cells that passed, as a new CSR matrix.
    lengths = np.diff(X.indptr)[keep]
    Bp = np.zeros(len(keep) + 1, X.indptr.dtype)
    np.cumsum(lengths, out=Bp[1:])
    Bj = np.empty(int(Bp[-1]), X.indices.dtype)
    Bx = np.empty(int(Bp[-1]), np.float32)
    step("qc", "row subset of the passing cells",
         lambda: rowkit.csr_row_index(len(keep), keep, X.indptr, X.indices, X.data.view(np.uint32), Bp, Bj,
                                      Bx.view(np.uint32), threads))
    Q = sp.csr_matrix((Bx, Bj, Bp), shape=(len(keep), n_genes))
    n = Q.shape[0]

    # Normalisation to 10,000 counts per cell and log1p.
    normalized = np.empty(Q.nnz, np.float32)
    totals = np.empty(n, np.uint64)
    step("normalise", "normalise to 10,000 counts and log1p",
         lambda: normalize.normalize_csr(Q.data, Q.indices, Q.indptr, None, normalized, totals, n, 0, threads))

    # Gene statistics for variable-gene selection.
    mean = np.empty(n_genes, np.float32)
    var = np.empty(n_genes, np.float32)
    nonzero = np.empty(n_genes, np.uint32)
    step("genes", "per-gene mean and variance of counts",
         lambda: dispick.gene_mean_and_variance_csr(Q.data, Q.indices, Q.indptr, None, n, n_genes, mean, var,
                                                    nonzero, threads))

    # Variable genes ranked as Seurat v3 ranks them: the variance of every
    # gene's counts standardised by the variance expected at its mean, with
    # counts clipped at sqrt(cells) expected standard deviations above the
    # mean (a quadratic fit of log variance on log mean stands in for the
    # usual local regression).
    def expected_sd():
        fitted = var > 0
        curve = np.polyfit(np.log10(mean[fitted]), np.log10(var[fitted]), 2)
        sd = np.zeros(n_genes)
        sd[fitted] = np.sqrt(10 ** np.polyval(curve, np.log10(mean[fitted])))
        return sd

    sd = step("genes", "variance expected at every gene's mean", expected_sd)
    ceiling = (sd * np.sqrt(n) + mean).astype(np.float32)
    clipped_sum = np.zeros(n_genes, np.float32)
    clipped_squares = np.zeros(n_genes, np.float32)
    step("genes", "sums and squares of the clipped counts",
         lambda: dispick.clipped_sum_csr(Q.data, Q.indices, Q.indptr, n, n_genes, None, ceiling, clipped_sum,
                                         clipped_squares, threads))
    m = mean.astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        standardised = np.where(sd > 0, (n * m * m + clipped_squares - 2 * clipped_sum * m) / ((n - 1) * sd * sd),
                                0)
    top = np.argsort(standardised)[::-1][:2000]
    say(f"  2,000 most variable genes: standardised variance {standardised[top[-1]]:.2f} to "
        f"{standardised[top[0]]:.2f}")

    # Doublet scores from gene co-expression: the genes detected in about half
    # of the cells, the number of cells holding exactly one gene of every pair
    # of them, the log tail probability of that number, and each cell's score
    # from the pairs it holds.  The cells with the highest scores are called,
    # as many as the expected doublet rate (5%, the usual default of doublet
    # callers) gives; the simulated doublets (pairs of cells merged) show how
    # the called cells compare with the median score of real doublets.
    k_genes = 500
    detection = np.empty(k_genes, np.uint32)
    ps = np.empty(k_genes, np.float32)
    chosen = np.empty(k_genes, np.uint32)
    distances = np.empty(k_genes, np.float32)
    G = step("doublets", "genes detected in about half of the cells",
             lambda: doublets.get_dispicks(nonzero, detection, ps, chosen, distances, n, n_genes, k_genes))
    detection, ps, chosen = detection[:G], ps[:G], chosen[:G]

    sub = step("doublets", f"counts of the {G} genes",
               lambda: columns_of(rowkit, Q.indptr, Q.indices, Q.data, n_genes, chosen, threads))
    obs = np.zeros((G, G), np.uint32)
    step("doublets", f"cells with one gene of each pair of {G} genes",
         lambda: doublets.compute_obs(detection, sub.indices, sub.indptr, obs, threads))
    S = np.zeros((G, G), np.float32)
    step("doublets", "log tail probabilities of the pairs", lambda: doublets.compute_S(obs, ps, n, S, threads))
    scores = np.empty(n, np.float32)
    step("doublets", "co-expression scores of the cells",
         lambda: doublets.compute_cxds(sub.indices, sub.indptr, S, scores, threads))
    seed = 1
    sim_indptr = np.empty(n + 1, sub.indptr.dtype)

    def simulate():
        bound = doublets.get_simulated_doublets_max_nnz(sub.indptr, n, seed)
        sim_indices = np.empty(bound, sub.indices.dtype)
        doublets.simulate_doublets(sub.data, sub.indices, sub.indptr, sim_indices, sim_indptr, n, seed)
        return sim_indices

    sim_indices = step("doublets", f"{n:,} simulated doublets", simulate)
    sim_scores = np.empty(n, np.float32)
    step("doublets", "co-expression scores of the simulated doublets",
         lambda: doublets.compute_cxds(sim_indices, sim_indptr, S, sim_scores, threads))
    singlet = np.empty(n, np.uint8)
    rate = 0.05
    median_sim = float(np.median(sim_scores))
    step("doublets", f"doublet calls at the expected rate of {rate:.0%}",
         lambda: doublets.call_doublets(scores, median_sim, None, np.empty(n, np.uint32), singlet, None, rate,
                                        threads))
    called = singlet == 0
    say(f"  {int(called.sum()):,} doublets called; {int((called & true_doublet).sum()):,} of the "
        f"{int(true_doublet.sum()):,} generated doublets among them; "
        f"{int((scores >= median_sim).sum()):,} cells score at least the simulated doublets' median")

    # PCA of the normalised values of the variable genes.
    variable = np.sort(top)
    n_pcs = 30

    def reduce():
        return pca(columns_of(rowkit, Q.indptr, Q.indices, normalized, n_genes, variable, threads), n_pcs, threads)

    PCs, explained = step("pca", f"PCA of {len(variable):,} genes, {n_pcs} components", reduce)
    say(f"  the first 5 components explain {100 * explained[:5].sum():.1f}% of the leading {n_pcs}")

    # Batch correction, with the defaults of the usual Python Harmony: at most
    # 10 rounds of at most 4 clustering iterations, stopping when the
    # objective gains less than 1e-3 (clustering) or 1e-2 (rounds) of itself.
    batch_labels = true_batch.astype(np.uint32)
    n_batches = int(batch_labels.max()) + 1
    Z = np.empty_like(PCs)
    harmonize.normalize_rows(PCs, Z, threads)
    K = int(min(100, max(2, round(n / 30))))
    Y = step("harmony", f"{K} starting clusters by k-means", lambda: spherical_kmeans(Z, K, threads=threads))
    R = np.empty((n, K), np.float32)
    step("harmony", f"batch correction over {n_batches} batches, {K} clusters",
         lambda: harmonize.harmony(PCs, Z, Y, R, batch_labels, n_batches, 10, 4, 0.05, 1e-2, True, 1e-3, 2.0,
                                   0.0, 0.2, 0.1, 1024, 0, False, threads))

    # The corrected components come back in the units of the PCs when the
    # correction converged, and scaled to unit length when it stopped at
    # max_iterations; the neighbours below work with either.
    if np.allclose(np.linalg.norm(Z, axis=1), 1, atol=1e-4):
        say("  the correction stopped at max_iterations (rows of unit length)")

    # Nearest neighbours in the corrected components.
    k = 15
    neighbors, nn_distances = step("knn", f"{k} nearest neighbours", lambda: nearest_neighbors(Z, k, threads))

    # Shared-neighbour graph and Leiden clustering.
    # Two cells are linked when their neighbour sets (each with the cell
    # itself) share at least 3 cells.  A stricter bar leaves many cells of a
    # large, uniform population without any link once there are 100,000
    # cells, and Leiden then cannot place them.
    graph_indptr = np.empty(n + 1, np.int64)
    graph_indices, graph_data = step("graph", "shared-neighbour graph",
                                     lambda: kshare.kshare(neighbors, None, graph_indptr, 3, None, threads))
    graph_indices = graph_indices.astype(np.int64)
    say(f"  {len(graph_indices):,} edges")
    clusters = np.empty(n, np.uint32)
    resolution = 0.1
    n_clusters, too_large, self_neighbors = step(
        "leiden", f"Leiden clustering at resolution {resolution:g}",
        lambda: leiden.leiden(graph_data, graph_indices, graph_indptr, neighbors, clusters, resolution, 10, 0,
                              False))
    if too_large or self_neighbors:
        say(f"  warning: too_large={too_large}, self_neighbors={self_neighbors}")
    ari = adjusted_rand_index(clusters, true_type)
    say(f"  {n_clusters} clusters of {np.bincount(clusters).min():,} to {np.bincount(clusters).max():,} cells; "
        f"adjusted Rand index against the generated types {ari:.3f}")
    resolutions = np.array([0.05, 0.1, 0.2, 0.5], np.float32)
    multi = np.empty((len(resolutions), n), np.uint32)
    multi_counts = np.empty(len(resolutions), np.uint32)
    step("leiden4", f"Leiden at {len(resolutions)} resolutions",
         lambda: leiden.leiden_multiresolution(graph_data, graph_indices, graph_indptr, neighbors, multi,
                                               multi_counts, resolutions, 10, 0, threads))
    say("  clusters (adjusted Rand index) per resolution: " + ", ".join(
        f"{r:g}: {c} ({adjusted_rand_index(m, true_type):.2f})" for r, c, m in zip(resolutions, multi_counts, multi)))
    if not np.array_equal(multi[list(resolutions).index(resolution)], clusters):
        say(f"  note: resolution {resolution:g} of the multi-resolution run differs from the single run")

    # UMAP layout.
    weights = np.empty(n * k, np.float32)
    step("graph", "UMAP fuzzy weights", lambda: embed.umap_fuzzy_weights(nn_distances, weights, threads))

    def symmetrise():
        W = sp.csr_matrix((weights, neighbors.ravel().astype(np.int64), np.arange(0, n * k + 1, k)), shape=(n, n))
        W = (W + W.T - W.multiply(W.T)).tocoo()
        W.data /= W.data.max()
        return W.row.astype(np.int64), W.col.astype(np.int64), W.data.astype(np.float32)

    head, tail, edge_weights = step("graph", "symmetric UMAP graph", symmetrise)
    layout = np.ascontiguousarray(PCs[:, :2])
    epochs = 200
    step("umap", f"UMAP layout, {epochs} epochs over {len(head):,} edges",
         lambda: embed.umap_optimize(layout, head, tail, edge_weights, epochs, 1.577, 0.895, 1.0, 1.0, 5, 0,
                                     threads))

    # Per-cluster counts, detection rates, fold changes and markers.
    order, ends = groups_of(clusters, n_clusters)
    counts_u32 = Q.data.astype(np.uint32)
    sums = np.empty((n_clusters, n_genes), np.uint32)
    step("markers", "count sums per cluster",
         lambda: groupstat.groupby_sum_csr(counts_u32, Q.indices, Q.indptr, order, ends, sums, threads))
    detected = np.empty((n_clusters, n_genes), np.uint32)
    step("markers", "detection counts per cluster",
         lambda: groupstat.groupby_getnnz_csr(Q.indices, Q.indptr, order, ends, detected, threads))
    assert np.array_equal(detected.sum(0), nonzero)
    cluster_sizes = np.diff(np.concatenate([[0], ends])).astype(np.uint32)
    rate = np.empty((n_clusters, n_genes), np.float32)
    fold = np.empty((n_clusters, n_genes), np.float32)
    marker = np.empty((n_clusters, n_genes), np.uint8)
    step("markers", "detection rates, fold changes, candidates",
         lambda: groupstat.get_detection_rate_and_fold_change_and_pareto_candidates(
             detected, nonzero, cluster_sizes, n, 0.1, 2.0, rate, fold, marker, threads))
    step("markers", "Pareto fronts of the candidates",
         lambda: groupstat.pareto_front(rate, fold, marker, threads))
    for c in range(min(n_clusters, 12)):
        genes_c = np.flatnonzero(marker[c])
        genes_c = genes_c[np.argsort(-fold[c, genes_c])][:3]
        shown = ", ".join(f"g{g} ({rate[c, g]:.2f}, x{fold[c, g]:.1f})" for g in genes_c)
        say(f"  cluster {c:2d} ({cluster_sizes[c]:,} cells): {shown or 'no markers'}")

    # Normalisation factors of the cluster pseudo-bulks.
    library = sums.sum(1, dtype=np.int64)
    upper = np.percentile(sums / library[:, None], 75, axis=1)
    reference = int(np.argmin(np.abs(upper - upper.mean())))
    factors = np.empty(n_clusters, np.float32)
    step("factors", "normalisation factors of the pseudo-bulks",
         lambda: sizefit.calc_sizefit(sums, 0.3, 0.05, -1e10, reference, factors, library, threads))
    say("  factors (effective library size / library size): " + " ".join(f"{f:.3f}" for f in factors / library))

    # Cluster labels on a scatter of the layout.
    if plot:
        try:
            import matplotlib  # noqa: F401
            labels = load("labels")
        except ImportError:
            labels = None
        if labels is not None:
            path = os.path.join(tempfile.gettempdir(), "tovan_pipeline_umap.png")
            step("plot", "labelled scatter of the layout",
                 lambda: draw_labelled_layout(layout, clusters, n_clusters, path, labels.label))
            say(f"  written to {path}")
    return dict(clusters=clusters, ari=ari, called=called, true_type=true_type, true_doublet=true_doublet,
                layout=layout, n_clusters=n_clusters, PCs=PCs, batch=batch_labels)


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
