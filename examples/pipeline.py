"""Example pipeline on a generated count matrix.

Generates a sparse cells x genes count matrix with single-cell-like sparsity
and some real structure (cell types with their own gene programs, batches
with a small shift, a few doublets, some cells with a high mitochondrial
fraction) and runs a whole analysis on it with the native kernels: quality
control, subsetting of the cells that pass, normalisation, gene statistics
for variable-gene selection, a CSC copy of the normalised values, doublet
scores, PCA, batch correction, nearest neighbours, a shared-neighbour graph,
Leiden clustering, a UMAP layout, per-cluster marker statistics and
normalisation factors of the cluster pseudo-bulks.  Each step is timed.

Run with an argument to change the number of cells, e.g.
``python examples/pipeline.py 100000``.
"""

import os
import sys
import tempfile
import time

import numpy as np
import scipy.linalg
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


def step(name, fn):
    t0 = time.perf_counter()
    result = fn()
    print(f"  {name:<46} {1e3 * (time.perf_counter() - t0):8.1f} ms")
    return result


def pca(X, n_components, chunk=4096):
    """Principal components of the standardised columns of a sparse matrix,
    from the eigenvectors of their correlation matrix (the covariance is
    summed over dense blocks of rows)."""
    n, G = X.shape
    mean = np.asarray(X.mean(axis=0), np.float64).ravel()
    gram = np.zeros((G, G))
    for first in range(0, n, chunk):
        block = X[first:first + chunk].toarray()
        gram += block.T @ block
    cov = gram / n - np.outer(mean, mean)
    sd = np.sqrt(np.maximum(np.diag(cov), 1e-12))
    corr = cov / np.outer(sd, sd)
    values, vectors = scipy.linalg.eigh(corr, subset_by_index=[G - n_components, G - 1])
    vectors = vectors[:, ::-1] / sd[:, None]
    pcs = X @ vectors - mean @ vectors
    return np.ascontiguousarray(pcs, dtype=np.float32), values[::-1] / values.sum()


def nearest_neighbors(Z, k, threads, chunk=512, stride=8):
    """The k nearest other cells of every cell and their Euclidean
    distances, by brute force over blocks of cells on a thread pool.  The
    k-th smallest distance to every stride-th cell bounds the k-th smallest
    distance to all cells, so only the cells within that bound are sorted."""
    from concurrent.futures import ThreadPoolExecutor
    n = Z.shape[0]
    if n <= k:
        raise ValueError(f"{n} cells have fewer than {k} neighbours each")
    if n // stride <= k:
        stride = 1
    squares = np.einsum("ij,ij->i", Z, Z)
    neighbors = np.empty((n, k), np.uint32)
    distances = np.empty((n, k), np.float32)

    def block(first):
        end = min(first + chunk, n)
        rows = np.arange(end - first)
        d2 = Z[first:end] @ Z.T            # squared distance less the row's own square
        d2 *= -2
        d2 += squares[None, :]
        d2[rows, np.arange(first, end)] = np.inf
        bound = np.partition(d2[:, ::stride], k - 1, axis=1)[:, k - 1]
        at = np.flatnonzero(d2 <= bound[:, None])
        r = at // n
        c = at - r * n
        v = d2.ravel()[at]
        order = np.lexsort((v, r))
        c, v = c[order], v[order]
        take = np.searchsorted(r[order], rows)[:, None] + np.arange(k)
        neighbors[first:end] = c[take]
        distances[first:end] = np.sqrt(np.maximum(v[take] + squares[first:end, None], 0))

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(block, range(0, n, chunk)))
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


def main():
    threads = len(os.sched_getaffinity(0))
    n_cells = int(sys.argv[1]) if len(sys.argv) > 1 else 30_000
    names = ("corekit", "sievel", "normalize", "dispick", "rowkit", "doublets", "harmonize", "kshare", "leiden",
             "embed", "groupstat", "sizefit")
    (corekit, sievel, normalize, dispick, rowkit, doublets, harmonize, kshare, leiden, embed, groupstat,
     sizefit) = (load(m) for m in names)
    print(f"tovan native modules, level x86-64-v{best_level()}, {threads} threads")
    t_start = time.perf_counter()
    X, mito, true_type, true_batch, true_doublet = generate(n_cells)
    n_cells, n_genes = X.shape
    print(f"generated {n_cells:,} cells x {n_genes:,} genes, {X.nnz:,} stored counts "
          f"({len(np.unique(true_type))} cell types, {len(np.unique(true_batch))} batches, "
          f"{int(true_doublet.sum()):,} doublets) in {time.perf_counter() - t_start:.1f} s")
    t_start = time.perf_counter()

    # Quality control.
    counts = np.empty(n_cells, np.uint32)
    genes = np.empty(n_cells, np.uint32)
    mito_fraction = np.empty(n_cells, np.float32)
    step("per-cell counts, genes, mitochondrial fraction",
         lambda: sievel.sievel_metrics_csr(X.data, X.indices, X.indptr, mito, counts, genes, mito_fraction, threads))
    low_mito = np.empty(n_cells, bool)
    step("cells with mitochondrial fraction <= 0.1",
         lambda: sievel.mito_mask_csr(X.data, X.indices, X.indptr, mito, 0.1, low_mito, threads))
    enough_genes = np.empty(n_cells, bool)
    step("cells with >= 200 genes", lambda: corekit.greater_than_or_equal(genes, 200, enough_genes, threads))
    keep = np.flatnonzero(low_mito & enough_genes).astype(np.int64)
    print(f"  kept {len(keep):,} of {n_cells:,} cells (median {int(np.median(counts)):,} counts, "
          f"{int(np.median(genes)):,} genes)")
    true_type, true_batch, true_doublet = true_type[keep], true_batch[keep], true_doublet[keep]

    # The cells that passed, as a new CSR matrix.
    lengths = np.diff(X.indptr)[keep]
    Bp = np.zeros(len(keep) + 1, X.indptr.dtype)
    np.cumsum(lengths, out=Bp[1:])
    Bj = np.empty(int(Bp[-1]), X.indices.dtype)
    Bx = np.empty(int(Bp[-1]), np.float32)
    step("row subset of the passing cells",
         lambda: rowkit.csr_row_index(len(keep), keep, X.indptr, X.indices, X.data.view(np.uint32), Bp, Bj,
                                      Bx.view(np.uint32), threads))
    Q = sp.csr_matrix((Bx, Bj, Bp), shape=(len(keep), n_genes))
    n = Q.shape[0]

    # Normalisation to 10,000 counts per cell and log1p.
    normalized = np.empty(Q.nnz, np.float32)
    totals = np.empty(n, np.uint64)
    step("normalise to 10,000 counts and log1p",
         lambda: normalize.normalize_csr(Q.data, Q.indices, Q.indptr, None, normalized, totals, n, 0, threads))

    # Gene statistics for variable-gene selection.
    mean = np.empty(n_genes, np.float32)
    var = np.empty(n_genes, np.float32)
    nonzero = np.empty(n_genes, np.uint32)
    step("per-gene mean and variance of counts",
         lambda: dispick.gene_mean_and_variance_csr(Q.data, Q.indices, Q.indptr, None, n, n_genes, mean, var,
                                                    nonzero, threads))
    with np.errstate(divide="ignore", invalid="ignore"):
        dispersion = np.where(mean > 0, var / mean, 0)
    top = np.argsort(dispersion)[::-1][:2000]
    print(f"  2,000 most variable genes: dispersion {dispersion[top[-1]]:.2f} to {dispersion[top[0]]:.2f}")

    # A CSC copy of the normalised values, for per-gene access.
    Cp = np.empty(n_genes + 1, Q.indptr.dtype)
    Ci = np.empty(Q.nnz, Q.indices.dtype)
    Cx = np.empty(Q.nnz, np.float32)
    step("CSR to CSC of the normalised values",
         lambda: rowkit.csr_tocsc(n, n_genes, Q.indptr, Q.indices, normalized.view(np.uint32), Cp, Ci,
                                  Cx.view(np.uint32), threads))
    assert int(Cp[-1]) == Q.nnz

    # Doublet scores from gene co-expression: the genes detected in about half
    # of the cells, the number of cells holding exactly one gene of every pair
    # of them, the log tail probability of that number, and each cell's score
    # from the pairs it holds; simulated doublets (pairs of cells merged) give
    # the score above which a cell is called.
    k_genes = 500
    detection = np.empty(k_genes, np.uint32)
    ps = np.empty(k_genes, np.float32)
    chosen = np.empty(k_genes, np.uint32)
    distances = np.empty(k_genes, np.float32)
    G = step("genes detected in about half of the cells",
             lambda: doublets.get_dispicks(nonzero, detection, ps, chosen, distances, n, n_genes, k_genes))
    detection, ps, chosen = detection[:G], ps[:G], chosen[:G]
    sub = Q[:, chosen].tocsr()
    sub.sort_indices()
    obs = np.zeros((G, G), np.uint32)
    step(f"cells with one gene of each pair of {G} genes",
         lambda: doublets.compute_obs(detection, sub.indices, sub.indptr, obs, threads))
    S = np.zeros((G, G), np.float32)
    step("log tail probabilities of the pairs", lambda: doublets.compute_S(obs, ps, n, S, threads))
    scores = np.empty(n, np.float32)
    step("co-expression scores of the cells",
         lambda: doublets.compute_cxds(sub.indices, sub.indptr, S, scores, threads))
    seed = 1
    sim_indptr = np.empty(n + 1, sub.indptr.dtype)

    def simulate():
        bound = doublets.get_simulated_doublets_max_nnz(sub.indptr, n, seed)
        sim_indices = np.empty(bound, sub.indices.dtype)
        doublets.simulate_doublets(sub.data, sub.indices, sub.indptr, sim_indices, sim_indptr, n, seed)
        return sim_indices

    sim_indices = step(f"{n:,} simulated doublets", simulate)
    sim_scores = np.empty(n, np.float32)
    step("co-expression scores of the simulated doublets",
         lambda: doublets.compute_cxds(sim_indices, sim_indptr, S, sim_scores, threads))
    singlet = np.empty(n, np.uint8)
    step("doublet calls at the simulated median score",
         lambda: doublets.call_doublets(scores, float(np.median(sim_scores)), None, np.empty(n, np.uint32), singlet,
                                        None, -1.0, threads))
    called = singlet == 0
    print(f"  {int(called.sum()):,} doublets called; {int((called & true_doublet).sum()):,} of the "
          f"{int(true_doublet.sum()):,} generated doublets among them")

    # PCA of the normalised values of the variable genes.
    variable = np.sort(top)
    V = sp.csc_matrix((Cx, Ci, Cp), shape=(n, n_genes))[:, variable].tocsr()
    n_pcs = 30
    PCs, explained = step(f"PCA of {len(variable):,} genes, {n_pcs} components", lambda: pca(V, n_pcs))
    print(f"  the first 5 components explain {100 * explained[:5].sum():.1f}% of the leading {n_pcs}")

    # Batch correction.
    batch_labels = true_batch.astype(np.uint32)
    n_batches = int(batch_labels.max()) + 1
    Z = np.empty_like(PCs)
    harmonize.normalize_rows(PCs, Z, threads)
    K = int(min(100, max(2, n // 30)))
    Y = np.ascontiguousarray(Z[np.random.default_rng(2).choice(n, K, replace=False)])
    R = np.empty((n, K), np.float32)
    step(f"batch correction over {n_batches} batches, {K} clusters",
         lambda: harmonize.harmony(PCs, Z, Y, R, batch_labels, n_batches, 10, 20, 0.05, 1e-4, True, 1e-5, 2.0,
                                   0.0, 0.2, 0.1, 1024, 0, False, threads))

    # The corrected components come back in the units of the PCs when the
    # correction converged, and scaled to unit length when it stopped at
    # max_iterations; the neighbours below work with either.
    if np.allclose(np.linalg.norm(Z, axis=1), 1, atol=1e-4):
        print("  the correction stopped at max_iterations (rows of unit length)")

    # Nearest neighbours in the corrected components.
    k = 15
    neighbors, nn_distances = step(f"{k} nearest neighbours", lambda: nearest_neighbors(Z, k, threads))

    # Shared-neighbour graph and Leiden clustering.
    graph_indptr = np.empty(n + 1, np.int64)
    graph_indices, graph_data = step("shared-neighbour graph",
                                     lambda: kshare.kshare(neighbors, None, graph_indptr, 5, None, threads))
    graph_indices = graph_indices.astype(np.int64)
    print(f"  {len(graph_indices):,} edges")
    clusters = np.empty(n, np.uint32)
    resolution = 0.1
    n_clusters, too_large, self_neighbors = step(
        f"Leiden clustering at resolution {resolution:g}",
        lambda: leiden.leiden(graph_data, graph_indices, graph_indptr, neighbors, clusters, resolution, 10, 0,
                              False))
    if too_large or self_neighbors:
        print(f"  warning: too_large={too_large}, self_neighbors={self_neighbors}")
    print(f"  {n_clusters} clusters of {np.bincount(clusters).min():,} to {np.bincount(clusters).max():,} cells; "
          f"adjusted Rand index against the generated types {adjusted_rand_index(clusters, true_type):.3f}")
    resolutions = np.array([0.05, 0.1, 0.2, 0.5], np.float32)
    multi = np.empty((len(resolutions), n), np.uint32)
    multi_counts = np.empty(len(resolutions), np.uint32)
    step(f"Leiden at {len(resolutions)} resolutions",
         lambda: leiden.leiden_multiresolution(graph_data, graph_indices, graph_indptr, neighbors, multi,
                                               multi_counts, resolutions, 10, 0, threads))
    print("  clusters (adjusted Rand index) per resolution: " + ", ".join(
        f"{r:g}: {c} ({adjusted_rand_index(m, true_type):.2f})" for r, c, m in zip(resolutions, multi_counts, multi)))
    if not np.array_equal(multi[list(resolutions).index(resolution)], clusters):
        print(f"  note: resolution {resolution:g} of the multi-resolution run differs from the single run")

    # UMAP layout.
    weights = np.empty(n * k, np.float32)
    step("UMAP fuzzy weights", lambda: embed.umap_fuzzy_weights(nn_distances, weights, threads))
    W = sp.csr_matrix((weights, neighbors.ravel().astype(np.int64), np.arange(0, n * k + 1, k)), shape=(n, n))
    W = (W + W.T - W.multiply(W.T)).tocoo()
    W.data /= W.data.max()
    head, tail = W.row.astype(np.int64), W.col.astype(np.int64)
    edge_weights = W.data.astype(np.float32)
    layout = np.ascontiguousarray(PCs[:, :2])
    epochs = 200
    step(f"UMAP layout, {epochs} epochs over {len(head):,} edges",
         lambda: embed.umap_optimize(layout, head, tail, edge_weights, epochs, 1.577, 0.895, 1.0, 1.0, 5, 0,
                                     threads))

    # Per-cluster counts, detection rates, fold changes and markers.
    order, ends = groups_of(clusters, n_clusters)
    counts_u32 = Q.data.astype(np.uint32)
    sums = np.empty((n_clusters, n_genes), np.uint32)
    step("count sums per cluster",
         lambda: groupstat.groupby_sum_csr(counts_u32, Q.indices, Q.indptr, order, ends, sums, threads))
    detected = np.empty((n_clusters, n_genes), np.uint32)
    step("detection counts per cluster",
         lambda: groupstat.groupby_getnnz_csr(Q.indices, Q.indptr, order, ends, detected, threads))
    assert np.array_equal(detected.sum(0), nonzero)
    cluster_sizes = np.diff(np.concatenate([[0], ends])).astype(np.uint32)
    rate = np.empty((n_clusters, n_genes), np.float32)
    fold = np.empty((n_clusters, n_genes), np.float32)
    marker = np.empty((n_clusters, n_genes), np.uint8)
    step("detection rates, fold changes, candidates",
         lambda: groupstat.get_detection_rate_and_fold_change_and_pareto_candidates(
             detected, nonzero, cluster_sizes, n, 0.1, 2.0, rate, fold, marker, threads))
    step("Pareto fronts of the candidates",
         lambda: groupstat.pareto_front(rate, fold, marker, threads))
    for c in range(min(n_clusters, 12)):
        genes_c = np.flatnonzero(marker[c])
        genes_c = genes_c[np.argsort(-fold[c, genes_c])][:3]
        shown = ", ".join(f"g{g} ({rate[c, g]:.2f}, x{fold[c, g]:.1f})" for g in genes_c)
        print(f"  cluster {c:2d} ({cluster_sizes[c]:,} cells): {shown or 'no markers'}")

    # Normalisation factors of the cluster pseudo-bulks.
    library = sums.sum(1, dtype=np.int64)
    upper = np.percentile(sums / library[:, None], 75, axis=1)
    reference = int(np.argmin(np.abs(upper - upper.mean())))
    factors = np.empty(n_clusters, np.float32)
    step("normalisation factors of the pseudo-bulks",
         lambda: sizefit.calc_sizefit(sums, 0.3, 0.05, -1e10, reference, factors, library, threads))
    print("  factors (effective library size / library size): "
          + " ".join(f"{f:.3f}" for f in factors / library))

    # Cluster labels on a scatter of the layout.
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        labels = load("labels")
    except ImportError:
        labels = None
    if labels is not None:
        path = os.path.join(tempfile.gettempdir(), "tovan_pipeline_umap.png")

        def draw():
            fig, ax = plt.subplots(figsize=(7, 7))
            ax.scatter(layout[:, 0], layout[:, 1], c=clusters, s=1, cmap="tab20", rasterized=True)
            centres = np.array([np.median(layout[clusters == c], axis=0) for c in range(n_clusters)])
            background = layout[np.random.default_rng(3).choice(n, min(n, 2000), replace=False)]
            labels.label(ax, centres[:, 0], centres[:, 1], [str(c) for c in range(n_clusters)], background[:, 0],
                         background[:, 1])
            fig.savefig(path, dpi=80)
            plt.close(fig)

        step("labelled scatter of the layout", draw)
        print(f"  written to {path}")
    print(f"done: {n:,} cells x {n_genes:,} genes in {time.perf_counter() - t_start:.1f} s")


if __name__ == "__main__":
    main()
