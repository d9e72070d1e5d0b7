"""The whole analysis of examples/pipeline.py against the same analysis written
with scanpy, on one generated dataset.

Our side is the example itself: its `analyse` runs every step, and this
script only sums the step times into the rows below.  The scanpy side calls
what a scanpy user would: calculate_qc_metrics and filtering, normalize_total
and log1p, highly_variable_genes (seurat_v3 on the counts), Harmony
(harmonypy called as sc.external.pp.harmony_integrate would call it; the
wrapper itself fails on harmonypy 2's output shape), neighbors, leiden (igraph
flavour), umap, the aggregate-based form of the marker step (sc.get.aggregate
and the same detection rates, fold changes and Pareto fronts in NumPy), TMM
factors of the cluster pseudo-bulks in NumPy, and the labelled plot with
adjustText placing the same labels on the same scatter.  scrublet, the
doublet detection a scanpy user would run, needs far more memory and time than
everything else (15.9 GB at 30,000 cells x 20,000 genes), so it runs on a
sample of the cells, and its time there stands in scanpy's totals for its
time on all cells (which can only be longer); the totals without the doublet
rows are printed too.

PCA and the nearest-neighbour search are not the package's: both sides use
the example's (scanpy's neighbors through a transformer that calls it, so
scanpy computes its connectivities from the same neighbours); their rows are
marked and the kernel totals leave them out.

Both sides first run once on a small dataset, untimed, so that no
just-in-time compilation is counted: the peers compile their numba functions
there, on the first run after an install, and load them from numba's cache on
disk later.  The warm-up takes every path that a timed step takes: scrublet,
whose neighbour search changes with the number of cells, runs on a sample on
either side of that change.  bench/'s clock counts the functions that numba
compiles inside every timed step all the same: a row that includes any is
marked with their number, and a line before the last says that the figure is
not fair.  The last line is

    end to end: ours <seconds> s, scanpy <seconds> s, <ratio>x

With --first-call, our side runs alone and every one of its steps runs a
second time right after its first: the table gives both times and their
ratio, and the last line says whether every step's first call is within
1.2x of its second.  A module's first call after another module's parallel
call is where a slow start shows.

    python bench/bench_pipeline.py [--first-call] [cells] [genes] [scrublet cells]
                                            (default 100000 20000 10000)
"""

import argparse
import importlib.util
import os
import sys
import tempfile
import warnings
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import scipy.sparse as sp

from timer import Seconds, compile_note, not_fair, once, span


def _example():
    """examples/pipeline.py as a module, imported from its file: the example
    is a script that sits beside the package, not a part of it."""
    path = Path(__file__).resolve().parent.parent / "examples" / "pipeline.py"
    spec = importlib.util.spec_from_file_location("pipeline", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


example = _example()

warnings.filterwarnings("ignore")

ROWS = [
    ("qc", "QC metrics and filter"),
    ("normalise", "normalise to 10,000 + log1p"),
    ("genes", "variable genes"),
    ("doublets", "doublets (scanpy: scrublet on a sample) +"),
    ("pca", "PCA (the example's on both) *"),
    ("harmony", "Harmony"),
    ("knn", "nearest neighbours (the example's on both) *"),
    ("graph", "neighbour graph weights"),
    ("leiden", "Leiden, one resolution"),
    ("leiden4", "Leiden at 4 resolutions"),
    ("umap", "UMAP, 200 epochs"),
    ("markers", "group sums, detection rates, markers"),
    ("factors", "pseudo-bulk size factors"),
    ("plot", "labelled plot (ours: labels; adjustText)"),
]
NOT_OURS = {"pca", "knn"}
SCANPY_RESOLUTION = 0.1
SCANPY_RESOLUTIONS = [0.05, 0.1, 0.2, 0.5]
SCRUBLET_THRESHOLD = 0.25
# The warm-up's dataset, and its scrublet samples: scanpy's neighbour search
# inside scrublet is exact (dense distances) while the cells and their
# simulated doublets (twice as many) number under 8,192 and PyNNDescent's
# approximate search above, each with numba functions of its own to compile.
WARM_CELLS = 4_000
WARM_SCRUBLET = (1_000, 3_500)
FIRST_CALL_LIMIT = 1.2


class Timer:
    """Step times summed by row, on bench/'s clock: each row a Seconds that
    carries the functions numba compiled within its steps.  With `twice`,
    every step runs a second time right after its first; the rows count the
    first, and `calls` keeps (row, name, first, second) of every step."""

    def __init__(self, twice=False):
        self.rows = {r: Seconds(0.0) for r, _ in ROWS}
        self.twice = twice
        self.calls = []

    def step(self, row, name, fn):
        first, result = once(fn)
        self.add(row, first)
        if self.twice:
            self.calls.append((row, name, first, once(fn)[0]))
        return result

    @contextmanager
    def row(self, row):
        """`with timer.row(row): ...` adds the block's time to the row."""
        with span() as s:
            yield
        self.add(row, s.seconds)

    def add(self, row, seconds):
        self.rows[row] += seconds
        if os.environ.get("BENCH_PIPELINE_MEMORY"):
            import resource
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
            print(f"  {row}: {seconds:.2f} s, peak memory so far {peak:.1f} GB", flush=True)


def quiet(*args, **kwargs):
    pass


def ours(data, threads, twice=False):
    X, mito, true_type, true_batch, true_doublet = data
    timer = Timer(twice)
    result = example.analyse(X, mito, true_type, true_batch, true_doublet, threads, timer.step, quiet)
    called, truth = result["called"], result["true_doublet"]
    return timer, dict(ari=result["ari"], clusters=result["n_clusters"], called=int(called.sum()),
                            true_called=int((called & truth).sum()), doublets=int(truth.sum())), \
        (result["PCs"], result["batch"])


class ExampleNeighbors:
    """scanpy's transformer interface around the example's neighbour search:
    the sparse matrix of each cell's distances to itself and its
    n_neighbors - 1 nearest cells, nearest first."""

    def __init__(self, n_neighbors, threads):
        self.n_neighbors = n_neighbors
        self.threads = threads
        self.seconds = Seconds(0.0)

    def get_params(self, deep=True):
        return {"n_neighbors": self.n_neighbors}

    def fit_transform(self, Z):
        seconds, (neighbors, distances) = once(lambda: example.nearest_neighbors(Z, self.n_neighbors, self.threads))
        self.seconds += seconds
        n, k = len(Z), self.n_neighbors
        cols = np.hstack([np.arange(n)[:, None], neighbors[:, :k - 1]]).ravel()
        vals = np.hstack([np.zeros((n, 1), np.float32), distances[:, :k - 1]]).ravel()
        return sp.csr_matrix((vals, cols, np.arange(0, n * k + 1, k)), shape=(n, n))


def markers_numpy(detected, sizes, min_rate=0.1, min_fold=2.0):
    """Detection rates, fold changes against all other cells, candidates and
    their Pareto fronts (highest rate and fold change), per group."""
    n = sizes.sum()
    rate = detected / sizes[:, None]
    rest = (detected.sum(0)[None, :] - detected) / np.maximum(n - sizes[:, None], 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        fold = np.where(rest > 0, rate / rest, np.inf)
    candidate = (rate >= min_rate) & (fold >= min_fold)
    front = np.zeros_like(candidate)
    for g in range(len(sizes)):
        genes = np.flatnonzero(candidate[g])
        order = genes[np.lexsort((-fold[g, genes], -rate[g, genes]))]
        best = np.maximum.accumulate(np.concatenate([[-np.inf], fold[g, order]]))[:-1]
        front[g, order[fold[g, order] > best]] = True
    return rate, fold, front


def tmm_factors(sums, logratio_trim=0.3, sum_trim=0.05, a_cutoff=-1e10):
    """Trimmed mean of M values of every pseudo-bulk against the one whose
    upper quartile is closest to the mean, with precision weights, scaled to
    a geometric mean of one, as a user would write it after the usual R
    method."""
    sums = sums.astype(np.float64)
    library = sums.sum(1)
    upper = np.percentile(sums / library[:, None], 75, axis=1)
    ref = int(np.argmin(np.abs(upper - upper.mean())))
    factors = np.ones(len(sums))
    for s in range(len(sums)):
        obs, refc = sums[s], sums[ref]
        ok = (obs > 0) & (refc > 0)
        o, r = obs[ok] / library[s], refc[ok] / library[ref]
        m = np.log2(o / r)
        a = 0.5 * np.log2(o * r)
        v = (library[s] - obs[ok]) / library[s] / obs[ok] + (library[ref] - refc[ok]) / library[ref] / refc[ok]
        keep = np.isfinite(m) & np.isfinite(a) & (a > a_cutoff)
        m, a, v = m[keep], a[keep], v[keep]
        if len(m) == 0 or np.abs(m).max() < 1e-6:
            continue
        nm, na = len(m), len(a)
        lo_m, hi_m = np.floor(nm * logratio_trim) + 1, nm + 1 - np.floor(nm * logratio_trim)
        lo_a, hi_a = np.floor(na * sum_trim) + 1, na + 1 - np.floor(na * sum_trim)
        rm = np.argsort(np.argsort(m, kind="stable"), kind="stable") + 1
        ra = np.argsort(np.argsort(a, kind="stable"), kind="stable") + 1
        use = (rm >= lo_m) & (rm <= hi_m) & (ra >= lo_a) & (ra <= hi_a)
        factors[s] = 2 ** (np.sum(m[use] / v[use]) / np.sum(1 / v[use]))
    return factors / np.exp(np.mean(np.log(factors))) * library


def place_with_adjusttext(ax, x, y, texts, x_scatter, y_scatter):
    from adjustText import adjust_text
    artists = [ax.text(a, b, s, fontsize=10, ha="center", va="center") for a, b, s in zip(x, y, texts)]
    adjust_text(artists, x=np.concatenate([x, x_scatter]), y=np.concatenate([y, y_scatter]), ax=ax,
                arrowprops=dict(arrowstyle="-", color="0.45", lw=0.6))


def patch_scanpy():
    """scanpy 1.11 reads neighbour counts with getnnz, which the sparse arrays
    that scikit-learn and PyNNDescent now return lack, so every neighbour
    search (scrublet's too) fails; hand it the same matrix as a csr_matrix."""
    from scanpy.neighbors import _common
    original = _common._ind_dist_shortcut
    if getattr(original, "patched", False):
        return

    def shortcut(d):
        return original(d if hasattr(d, "getnnz") else sp.csr_matrix(d))

    shortcut.patched = True
    _common._ind_dist_shortcut = shortcut


def scanpy_side(data, threads, scrublet_cells, warm_up=False):
    """The analysis written with scanpy: its step times by row, and its
    results.  With warm_up, scrublet runs on each of the WARM_SCRUBLET
    samples instead, and prints nothing."""
    import anndata as ad
    import harmonypy
    import scanpy as sc

    patch_scanpy()

    sc.settings.n_jobs = threads
    sc.settings.verbosity = 0
    X, mito, true_type, true_batch, true_doublet = data
    timer = Timer()
    adata = ad.AnnData(X.copy())
    adata.var_names = [f"g{i}" if not m else f"MT-{i}" for i, m in enumerate(mito)]
    adata.obs["batch"] = true_batch.astype(str)
    adata.var["mt"] = mito

    with timer.row("qc"):
        sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False, inplace=True)
        keep = ((adata.obs["n_genes_by_counts"] >= 200) & (adata.obs["pct_counts_mt"] <= 10)).to_numpy()
        adata = adata[keep].copy()
    true_type, true_doublet = true_type[keep], true_doublet[keep]

    for cells in WARM_SCRUBLET if warm_up else (scrublet_cells,):
        called, seconds = scrublet_apart(adata, true_doublet, cells, quiet if warm_up else print)
        timer.add("doublets", seconds)

    with timer.row("normalise"):
        adata.layers["counts"] = adata.X.copy()
        sc.pp.normalize_total(adata, target_sum=1e4)
        sc.pp.log1p(adata)

    with timer.row("genes"):
        sc.pp.highly_variable_genes(adata, flavor="seurat_v3", n_top_genes=2000, layer="counts")

    with timer.row("pca"):
        V = adata.X[:, adata.var["highly_variable"].to_numpy()].tocsr()
        adata.obsm["X_pca"] = example.pca(V, 30, threads)[0]

    with timer.row("harmony"):
        ho = harmonypy.run_harmony(adata.obsm["X_pca"], adata.obs, "batch", verbose=False)
        Zc = np.asarray(ho.Z_corr)
        adata.obsm["X_pca_harmony"] = Zc if Zc.shape[0] == adata.n_obs else Zc.T
    harmony_rounds = len(ho.objective_harmony) - 1

    transformer = ExampleNeighbors(15, threads)
    with span() as s:
        sc.pp.neighbors(adata, use_rep="X_pca_harmony", transformer=transformer)
    knn = transformer.seconds
    timer.add("knn", knn)
    timer.add("graph", s.seconds - knn)

    with timer.row("leiden"):
        sc.tl.leiden(adata, resolution=SCANPY_RESOLUTION, flavor="igraph", n_iterations=2, directed=False,
                     random_state=0)
    clusters = adata.obs["leiden"].cat.codes.to_numpy()
    n_clusters = int(clusters.max()) + 1
    ari = example.adjusted_rand_index(clusters, true_type)

    with timer.row("leiden4"):
        for r in SCANPY_RESOLUTIONS:
            sc.tl.leiden(adata, resolution=r, flavor="igraph", n_iterations=2, directed=False, random_state=0,
                         key_added=f"leiden_{r:g}")

    with timer.row("umap"):
        sc.tl.umap(adata)

    with timer.row("markers"):
        agg = sc.get.aggregate(adata, by="leiden", func=["sum", "count_nonzero"], layer="counts")
        sums = np.asarray(agg.layers["sum"])
        detected = np.asarray(agg.layers["count_nonzero"])
        sizes = adata.obs["leiden"].value_counts(sort=False).reindex(agg.obs_names).to_numpy()
        markers_numpy(detected, sizes)

    with timer.row("factors"):
        tmm_factors(sums)

    with timer.row("plot"):
        path = os.path.join(tempfile.gettempdir(), "tovan_bench_pipeline_scanpy.png")
        example.draw_labelled_layout(np.asarray(adata.obsm["X_umap"]), clusters, n_clusters, path,
                                     place_with_adjusttext)

    return timer.rows, dict(ari=ari, clusters=n_clusters, called=int(called.sum()),
                            true_called=int((called & true_doublet).sum()), doublets=int(true_doublet.sum()),
                            harmony_rounds=harmony_rounds, cells=int(adata.n_obs))


def scrublet_apart(adata, true_doublet, cells, say):
    """scrublet on a random sample of the filtered cells: on all of them it
    needs far more memory and time than the rest of the analysis (15.9 GB
    and over three minutes at 30,000 cells x 20,000 genes), so its time on
    the sample stands for its time on all cells, which it can only
    underestimate.  Returns its calls (False outside the sample) and its
    seconds, and hands its figures to `say`."""
    import scanpy as sc
    n = adata.n_obs
    sample = np.sort(np.random.default_rng(4).choice(n, min(n, cells), replace=False))
    part = adata[sample].copy()
    with span() as s:
        sc.pp.scrublet(part, threshold=None if _has("skimage") else SCRUBLET_THRESHOLD, random_state=0)
    seconds = s.seconds
    called = np.zeros(n, bool)
    called[sample] = part.obs["predicted_doublet"].to_numpy(bool)
    truth = true_doublet[sample]
    say(f"scrublet on a sample: {len(sample):,} of the {n:,} cells in {seconds:.1f} s; "
        f"{int(called.sum()):,} doublets called, {int((called[sample] & truth).sum()):,} of the "
        f"{int(truth.sum()):,} generated among them"
        + ("" if _has("skimage") else f" (threshold {SCRUBLET_THRESHOLD}: its automatic one needs scikit-image)")
        + compile_note(seconds.compiled), flush=True)
    return called, seconds


def harmony_parity(PCs, batch, threads):
    """Our harmony and harmonypy on the same components, both from k-means
    starting clusters (timed with the run): at the example's settings (the
    usual Python defaults) with the rounds each one ran, and at a fixed 10
    rounds of 4 clustering iterations (convergence tests off) at one thread
    and at all cores."""
    import contextlib
    import io

    import harmonypy
    from tovan import load
    hm = load("harmonize")
    n = len(PCs)
    B = int(batch.max()) + 1
    K = int(min(100, max(2, round(n / 30))))

    def mine(t, rounds, kmeans, tol, early, ctol):
        Z = np.empty_like(PCs)
        hm.normalize_rows(arr=PCs, out=Z, num_threads=t)
        Y = example.spherical_kmeans(Z, K, threads=t)
        R = np.empty((n, K), np.float32)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            hm.harmony(PCs=PCs, Z=Z, Y=Y, R=R, batch_labels=batch, num_batches=B, max_iterations=rounds,
                       max_clustering_iterations=kmeans, block_proportion=0.05, tolerance=tol, early_stopping=early,
                       clustering_tolerance=ctol, theta=2.0, tau=0.0, alpha=0.2, sigma=0.1, chunk_size=1024, seed=0,
                       verbose=True, num_threads=t)
        return sum(line.startswith("Completed") for line in out.getvalue().splitlines())

    def peer(t, **kw):
        ho = harmonypy.run_harmony(PCs, {"batch": batch.astype(str)}, "batch", verbose=False, ncores=t, **kw)
        return len(ho.objective_harmony) - 1

    print(f"Harmony on the same {n:,} x {PCs.shape[1]} components, {B} batches, {K} clusters:")
    a, ra = once(lambda: mine(threads, 10, 4, 1e-2, True, 1e-3))
    b, rb = once(lambda: peer(threads))
    print(f"  defaults, {threads} threads: ours {a:.2f} s ({ra} rounds), harmonypy {b:.2f} s ({rb} rounds)"
          + compile_note(a.compiled + b.compiled))
    for t in (1, threads):
        a, ra = once(lambda: mine(t, 10, 4, -1e30, False, 1e-3))
        b, rb = once(lambda: peer(t, epsilon_cluster=-1e30, epsilon_harmony=-1e30))
        print(f"  fixed {ra} rounds x 4 clustering iterations, {t} thread(s): ours {a:.2f} s, harmonypy {b:.2f} s "
              f"({rb} rounds), harmonypy / ours {b / a:.2f}" + compile_note(a.compiled + b.compiled))


def _has(module):
    from importlib.util import find_spec
    return find_spec(module) is not None


def first_calls(timer):
    """Every step's first and second call and their ratio, and whether every
    first call is within FIRST_CALL_LIMIT of its second."""
    header = f"{'step':<52} {'first (ms)':>11} {'second (ms)':>12} {'first/second':>13}"
    print(header)
    print("-" * len(header))
    over = []
    for row, name, first, second in timer.calls:
        ratio = first / second if second > 0 else float("inf")
        if ratio > FIRST_CALL_LIMIT:
            over.append((ratio, name, first))
        mark = " *" if row in NOT_OURS else ""
        print(f"{name + mark:<52} {1e3 * first:>11.2f} {1e3 * second:>12.2f} {ratio:>13.2f}"
              f"{'  over' if ratio > FIRST_CALL_LIMIT else ''}")
    print("-" * len(header))
    print("* not the package's: the example's own PCA and neighbour search")
    if not over:
        print(f"first calls: every step within {FIRST_CALL_LIMIT}x of its second call")
        return
    worst = max(over)
    short = sum(first < 1e-3 for _, _, first in over)
    print(f"first calls: {len(over)} of {len(timer.calls)} steps over {FIRST_CALL_LIMIT}x of their second call "
          f"({short} of them under 1 ms), the most {worst[0]:.2f}x ({worst[1]})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cells", type=int, nargs="?", default=100_000)
    parser.add_argument("genes", type=int, nargs="?", default=20_000)
    parser.add_argument("scrublet_cells", type=int, nargs="?", default=10_000)
    parser.add_argument("--first-call", action="store_true",
                        help="our side alone, every step run twice: first and second call times")
    args = parser.parse_args()
    n_cells, n_genes, scrublet_cells = args.cells, args.genes, args.scrublet_cells
    threads = len(os.sched_getaffinity(0))
    print(f"load before: {os.getloadavg()[0]:.1f} (1-minute average) on {os.cpu_count()} CPUs; {threads} threads")

    with span() as warm:
        small = example.generate(WARM_CELLS, 10_000, seed=1)
        ours(small, threads)
        if not args.first_call:
            scanpy_side(small, threads, None, warm_up=True)
    print(f"warm-up on {WARM_CELLS:,} cells: {warm.seconds:.1f} s"
          + (f" (numba compiled {warm.seconds.compiled} functions)" if warm.seconds.compiled else ""))

    with span() as made:
        data = example.generate(n_cells, n_genes, density=0.05)
    X = data[0]
    print(f"generated {X.shape[0]:,} cells x {X.shape[1]:,} genes, {X.nnz:,} stored counts "
          f"({X.nnz / X.shape[0] / X.shape[1]:.1%} non-zero) in {made.seconds:.1f} s")

    if args.first_call:
        timer = ours(data, threads, twice=True)[0]
        print(f"ours done; load {os.getloadavg()[0]:.1f}")
        print()
        first_calls(timer)
        return

    timer, mine_q, (PCs, batch) = ours(data, threads)
    mine = timer.rows
    print(f"ours done; load {os.getloadavg()[0]:.1f}", flush=True)
    theirs, theirs_q = scanpy_side(data, threads, scrublet_cells)
    print(f"scanpy done; load {os.getloadavg()[0]:.1f}")
    print()

    header = f"{'step':<46} {'ours (s)':>9} {'scanpy (s)':>11} {'scanpy/ours':>12}"
    print(header)
    print("-" * len(header))
    for row, label in ROWS:
        a, b = mine[row], theirs[row]
        print(f"{label:<46} {a:>9.2f} {b:>11.2f} {b / a if a > 0 else float('inf'):>12.1f}"
              + compile_note(a.compiled + b.compiled))
    print("-" * len(header))
    kernel_rows = [r for r, _ in ROWS if r not in NOT_OURS]
    ka, kb = sum(mine[r] for r in kernel_rows), sum(theirs[r] for r in kernel_rows)
    print(f"{'steps without the rows marked *':<46} {ka:>9.2f} {kb:>11.2f} {kb / ka:>12.1f}")
    ta, tb = sum(mine.values()), sum(theirs.values())
    print(f"{'total':<46} {ta:>9.2f} {tb:>11.2f} {tb / ta:>12.1f}")
    print("* not the package's: the same implementation (the example's) on both sides")
    print(f"+ scanpy's row is scrublet on {min(scrublet_cells, theirs_q['cells']):,} of the "
          f"{theirs_q['cells']:,} cells (ours: all of them), a lower bound of its time on all cells; "
          f"without this row: ours {ta - mine['doublets']:.1f} s, scanpy {tb - theirs['doublets']:.1f} s, "
          f"{(tb - theirs['doublets']) / (ta - mine['doublets']):.1f}x")
    print()
    print(f"ours    {mine_q['clusters']} clusters, adjusted Rand index against the generated types "
          f"{mine_q['ari']:.3f}; {mine_q['called']:,} doublets called, {mine_q['true_called']:,} of the "
          f"{mine_q['doublets']:,} generated among them")
    print(f"scanpy  {theirs_q['clusters']} clusters, adjusted Rand index against the generated types "
          f"{theirs_q['ari']:.3f}; doublets: the scrublet line above")
    print(f"scanpy side: Harmony ran {theirs_q['harmony_rounds']} round(s) (harmonypy defaults); leiden at "
          f"resolution {SCANPY_RESOLUTION:g} (and {', '.join(f'{r:g}' for r in SCANPY_RESOLUTIONS)}); "
          f"its doublets are scrublet's on the sample above")
    print()
    harmony_parity(PCs, batch, threads)
    print(f"load after: {os.getloadavg()[0]:.1f}")
    if ta.compiled + tb.compiled:
        print(not_fair(ta.compiled + tb.compiled))
    print(f"end to end: ours {ta:.1f} s, scanpy {tb:.1f} s, {tb / ta:.1f}x")


if __name__ == "__main__":
    main()
