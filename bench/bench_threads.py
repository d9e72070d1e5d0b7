"""Threads that pay for themselves: one kernel of every module at 1, 2, 4 and
all cores, on a tiny input (about 10 rows), a medium one (about 10,000 rows)
and a large one, first on the machine as it is, then beside a background load
of as many busy processes as cores (started and stopped by this script).

Every figure is a median over interleaved rounds (each round times every
thread count once, so a change in the machine's load hits them alike),
printed as the kernel's time at one thread and, per thread count, its time
over the one-thread time (above 1: slower than one thread), then the peer's
time (scipy, NumPy, h5py, ...) over our best time.  The load average is
printed with each block and line.

Sizes: count matrices of 10 x 50, 10,000 x 2,000 and 100,000 x 5,000 cells x
genes (5% stored, bench/data.py); kNN graphs of 10, 10,000 and 100,000 cells;
exceptions: harmony 240 cells (it needs more cells than its 100 clusters),
10,000 and 30,000; leiden_multiresolution 10, 10,000 and 30,000 cells; sizefit
10, 100 and 1,000 samples; hdf5 10 datasets of 40 B and 40 kB, 100 of 1 MiB;
labels 10, 50 and 100 labels (serial: no thread count).

    python bench/bench_threads.py [--modules rowkit,sievel] [--sizes tiny,medium]
                                  [--loads quiet,busy] [--threads 1,2,4,8] [--budget 1.0]
                                  [--sample 0.002]

The same choices can be made with BENCH_MODULES, BENCH_SIZES, BENCH_LOADS,
BENCH_THREADS, BENCH_BUDGET (seconds of timing per case and load) and
BENCH_SAMPLE (seconds per timed sample of a short call; ten times that under
the load, so that a time slice lost to the busy processes hits every thread
count alike).
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).parent))
from data import counts_csr  # noqa: E402
from runner import all_cores  # noqa: E402

from tovan import load  # noqa: E402

MODULES = ["corekit", "sievel", "normalize", "dispick", "groupstat", "sizefit", "doublets", "leiden", "hdf5",
           "rowkit", "harmonize", "kshare", "embed", "labels"]
SIZES = {"tiny": 10, "medium": 10_000, "large": 100_000}
CACHE = Path(tempfile.gettempdir()) / "tovan_bench_threads"


# ---------------------------------------------------------------------------
# Inputs.

def matrix(rows, genes=2000, density=0.05):
    """Counts of `rows` cells (cached on disk: the large one takes a while)."""
    CACHE.mkdir(exist_ok=True)
    path = CACHE / f"counts_{rows}_{genes}_{density}.npz"
    if path.exists():
        z = np.load(path)
        return sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=tuple(z["shape"]))
    X = counts_csr(rows, genes, density, seed=rows)
    np.savez(path, data=X.data, indices=X.indices, indptr=X.indptr, shape=np.array(X.shape))
    return X


def genes_for(size):
    return {"tiny": 50, "medium": 2000, "large": 5000}[size]


def knn(n, k, seed=0):
    """k neighbours per cell (itself excluded) drawn within clusters of 50."""
    rng = np.random.default_rng(seed)
    base = (np.arange(n) // 50) * 50
    span = np.minimum(50, n - base)
    nb = (base[:, None] + rng.integers(1, 50, (n, k)) % span[:, None] + np.arange(n)[:, None] - base[:, None]) % span[:, None] + base[:, None]
    nb = np.where(nb == np.arange(n)[:, None], (nb + 1 - base[:, None]) % span[:, None] + base[:, None], nb)
    return nb.astype(np.uint32)


def snn(n, k=10):
    nb = knn(n, k)
    A = sp.csr_matrix((np.ones(n * k, np.float32), nb.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    A = ((A + A.T) > 0).astype(np.float32).tocsr()
    A.setdiag(0)
    A.eliminate_zeros()
    A.sort_indices()
    return A


# ---------------------------------------------------------------------------
# One case per module and size: (label, ours(t), peer() or None, setup() or None).

def case_corekit(size):
    ck = load("corekit")
    X = matrix(SIZES[size], genes_for(size))
    out = np.zeros(X.shape[0], np.uint8)
    return ("get_count_at_least_threshold_csr", lambda t: ck.get_count_at_least_threshold_csr(X.data, X.indptr, 100, out, t),
            lambda: np.asarray(X.sum(axis=1)).ravel() >= 100, None)


def case_sievel(size):
    sv = load("sievel")
    X = matrix(SIZES[size], genes_for(size))
    n, G = X.shape
    mt = np.zeros(G, np.uint8)
    mt[:13] = 1
    c, g, f = np.zeros(n, np.uint32), np.zeros(n, np.uint32), np.zeros(n, np.float32)
    mtb = mt.astype(bool)

    def peer():
        tot = np.asarray(X.sum(axis=1)).ravel()
        return tot, X.getnnz(axis=1), np.asarray(X[:, mtb].sum(axis=1)).ravel() / np.maximum(tot, 1)
    return ("sievel_metrics_csr", lambda t: sv.sievel_metrics_csr(X.data, X.indices, X.indptr, mt, c, g, f, t), peer, None)


def case_normalize(size):
    nm = load("normalize")
    X = matrix(SIZES[size], genes_for(size))
    n = X.shape[0]
    out = np.zeros(X.nnz, np.float32)
    rs = np.zeros(n, np.uint64)

    def peer():
        tot = np.asarray(X.sum(axis=1)).ravel()
        Y = sp.diags((tot.mean() / tot).astype(np.float32)) @ X
        np.log1p(Y.data, out=Y.data)
        return Y
    return ("normalize_csr (method 1)",
            lambda t: nm.normalize_csr(X.data, X.indices, X.indptr, None, out, rs, n, 1, t), peer, None)


def case_dispick(size):
    dp = load("dispick")
    X = matrix(SIZES[size], genes_for(size))
    n, G = X.shape
    mean, var, nz = np.zeros(G, np.float32), np.zeros(G, np.float32), np.zeros(G, np.uint32)

    def peer():
        m = np.asarray(X.mean(axis=0)).ravel()
        return m, np.asarray(X.multiply(X).mean(axis=0)).ravel() - m * m, X.getnnz(axis=0)
    return ("gene_mean_and_variance_csr",
            lambda t: dp.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, n, G, mean, var, nz, t),
            peer, None)


def case_groupstat(size):
    gs = load("groupstat")
    X = matrix(SIZES[size], genes_for(size))
    n, G = X.shape
    groups = 20
    labels = np.random.default_rng(1).integers(0, groups, n)
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(labels, minlength=groups)).astype(np.uint32)
    result = np.zeros((groups, G), np.uint32)
    A = sp.csr_matrix((np.ones(n, np.float32), (labels, np.arange(n))), shape=(groups, n))
    return ("groupby_sum_csr", lambda t: gs.groupby_sum_csr(X.data, X.indices, X.indptr, order, ends, result, t),
            lambda: A @ X, None)


def case_sizefit(size):
    sf = load("sizefit")
    from bench_sizefit import samples, tmm_numpy
    S = {"tiny": 10, "medium": 100, "large": 1000}[size]
    X = samples(S, 30_000 if size != "tiny" else 2000)
    lib = X.sum(1, dtype=np.int64)
    out = np.zeros(S, np.float32)
    return (f"calc_sizefit ({S} samples)", lambda t: sf.calc_sizefit(X, 0.3, 0.05, -1e10, 0, out, lib, t),
            (lambda: tmm_numpy(X, 0.3, 0.05, -1e10, 0, lib)) if size != "large" else None, None)


def case_doublets(size):
    dbl = load("doublets")
    X = matrix(SIZES[size], genes_for(size))
    G = min(500, X.shape[1])
    B = X[:, :G].tocsr()
    B.data[:] = 1
    n = B.shape[0]
    S = np.random.default_rng(2).standard_normal((G, G)).astype(np.float32)
    S = np.triu(S, 1)
    S = S + S.T
    scores = np.zeros(n, np.float32)
    idx, ptr = B.indices.astype(np.int32), B.indptr.astype(np.int32)

    def peer():
        return np.asarray(B.multiply(B @ S).sum(axis=1)).ravel() / 2
    return ("compute_cxds", lambda t: dbl.compute_cxds(idx, ptr, S, scores, t), peer, None)


def case_leiden(size):
    lm = load("leiden")
    n = {"tiny": 10, "medium": 10_000, "large": 30_000}[size]   # 8 resolutions of 100k cells take minutes
    A = snn(n, min(10, n - 1))
    data, indices, indptr = A.data, A.indices.astype(np.int32), A.indptr.astype(np.int32)
    res = np.array([0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.5, 2.0], np.float32) / (8 if size == "tiny" else 1)
    fc = np.zeros((len(res), n), np.uint32)
    nfc = np.zeros(len(res), np.uint32)
    return ("leiden_multiresolution (8 resolutions)",
            lambda t: lm.leiden_multiresolution(data, indices, indptr, None, fc, nfc, res, 1, 0, t), None, None)


def case_hdf5(size):
    import h5py
    hd = load("hdf5")
    per = {"tiny": 40, "medium": 40_000, "large": 1 << 20}[size]
    CACHE.mkdir(exist_ok=True)
    path = CACHE / f"datasets_{per}.h5"
    if not path.exists():
        rng = np.random.default_rng(0)
        with h5py.File(path, "w") as f:
            for k in range(100 if size == "large" else 10):
                f[f"d{k}"] = rng.integers(0, 255, per, dtype=np.uint8)
    f = h5py.File(path, "r")
    dsets = [f[k] for k in sorted(f.keys())]
    outs = [np.empty(d.shape, d.dtype) for d in dsets]
    offs = np.array([d.id.get_offset() for d in dsets], np.uint64)
    fd = os.open(path, os.O_RDONLY)

    def peer():
        for d, o in zip(dsets, outs):
            d.read_direct(o)
    return (f"read_all_datasets ({len(dsets)} x {per:,} B)",
            lambda t: hd.read_all_datasets(fd, outs, offs, None, None, None, np.zeros(t + 1, np.uint64), None, None,
                                           8, 8, t), peer, None)


def case_rowkit(size):
    rk = load("rowkit")
    X = matrix(SIZES[size], genes_for(size))
    n, G = X.shape
    Ax = X.data.view(np.uint32)
    Bp, Bi, Bx = np.zeros(G + 1, np.int32), np.zeros(X.nnz, np.int32), np.zeros(X.nnz, np.uint32)
    return ("csr_tocsc", lambda t: rk.csr_tocsc(n, G, X.indptr, X.indices, Ax, Bp, Bi, Bx, t), lambda: X.tocsc(), None)


def case_harmonize(size):
    hm = load("harmonize")
    from bench_harmonize import B, ITER, KMEANS, K, embedding
    n = {"tiny": 240, "medium": 10_000, "large": 30_000}[size]
    X, labels = embedding(n)
    rng = np.random.default_rng(1)
    Z0 = X / np.linalg.norm(X, axis=1, keepdims=True)
    Y0 = Z0[rng.choice(n, K, replace=False)].copy()
    Z, Y, R = Z0.copy(), Y0.copy(), np.empty((n, K), np.float32)
    common = (B, ITER, KMEANS, 0.05, -1e30, False, 1e-5, 2.0, 0.0, 1.0, 0.1, 256, 1, False)

    def reset():
        Z[:] = Z0
        Y[:] = Y0
    return (f"harmony ({n:,} x 50, {K} clusters)", lambda t: hm.harmony(X, Z, Y, R, labels, *common, t), None, reset)


def case_kshare(size):
    ks = load("kshare")
    n = SIZES[size]
    k = min(15, n - 1)
    nb = knn(n, k)
    indptr = np.zeros(n + 1, np.int64)
    return (f"kshare (k={k})", lambda t: ks.kshare(nb, None, indptr, 5, None, t), None, None)


def case_embed(size):
    em = load("embed")
    n = SIZES[size]
    k = min(15, n - 1)
    nb = knn(n, k)
    head = np.repeat(np.arange(n, dtype=np.int32), k)
    tail = nb.ravel().astype(np.int32)
    weights = np.random.default_rng(3).uniform(0.1, 1.0, n * k).astype(np.float32)
    start = np.random.default_rng(1).uniform(0, 10, (n, 2)).astype(np.float32)
    emb = start.copy()

    def reset():
        emb[:] = start
    return ("umap_optimize (20 epochs)",
            lambda t: em.umap_optimize(emb, head, tail, weights, 20, 1.577, 0.895, 1.0, 1.0, 5, 0, t), None, reset)


def case_labels(size):
    lab = load("labels")
    from bench_labels import Plot, umap_like, ours
    n, m = {"tiny": (10, 500), "medium": (50, 2000), "large": (100, 3000)}[size]
    plot = Plot(umap_like(m, seed=n), 8 if n < 100 else 10)
    idx = np.random.default_rng(n).choice(m, n, replace=False)
    texts = [f"GENE{i}" for i in range(n)]
    return (f"label ({n} labels; serial, no threads)", lambda t: ours(lab, plot, idx, texts), None, plot.fresh)


# ---------------------------------------------------------------------------
# Timing.

def batch_of(fn, setup, target):
    """Calls per timed sample: enough for about `target` seconds (one when a
    setup runs)."""
    if setup is not None:
        return 1
    t0 = time.perf_counter()
    fn()
    dt = time.perf_counter() - t0
    return max(1, min(20000, int(target / max(dt, 1e-7))))


def sample(fn, setup, batch):
    if setup is not None:
        setup()
    t0 = time.perf_counter()
    for _ in range(batch):
        fn()
    return (time.perf_counter() - t0) / batch


def measure(ours, peer, setup, threads, budget, target):
    """Median seconds per thread count (and of the peer) over interleaved rounds."""
    for t in threads:   # warm: threads started, pages touched
        if setup is not None:
            setup()
        ours(t)
    batches = {t: batch_of(lambda t=t: ours(t), setup, target) for t in threads}
    pb = batch_of(peer, None, target) if peer is not None else 0
    times = {t: [] for t in threads}
    ptimes = []
    start = time.perf_counter()
    rounds = 0
    while rounds < 3 or (time.perf_counter() - start < budget and rounds < 25):
        for t in threads:
            times[t].append(sample(lambda t=t: ours(t), setup, batches[t]))
        if peer is not None:
            ptimes.append(sample(peer, None, pb))
        rounds += 1
    med = {t: statistics.median(v) for t, v in times.items()}
    low = {t: min(v) for t, v in times.items()}
    return med, low, (statistics.median(ptimes) if ptimes else float("nan")), rounds


# ---------------------------------------------------------------------------
# Background load.

BUSY = "import os\np = os.getppid()\nwhile os.getppid() == p:\n    for _ in range(200000): pass\n"


class BackgroundLoad:
    """As many busy processes as cores; each also stops when this process dies."""

    def __init__(self, n):
        self.n = n
        self.procs = []

    def __enter__(self):
        for _ in range(self.n):
            self.procs.append(subprocess.Popen([sys.executable, "-c", BUSY], stdin=subprocess.DEVNULL))
        time.sleep(1.0)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
        return False


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:4])


# ---------------------------------------------------------------------------

def options():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    env = os.environ.get
    ap.add_argument("--modules", default=env("BENCH_MODULES", ",".join(MODULES)))
    ap.add_argument("--sizes", default=env("BENCH_SIZES", "tiny,medium,large"))
    ap.add_argument("--loads", default=env("BENCH_LOADS", "quiet,busy"))
    ap.add_argument("--threads", default=env("BENCH_THREADS", f"1,2,4,{all_cores()}"))
    ap.add_argument("--budget", type=float, default=float(env("BENCH_BUDGET", "1.0")))
    ap.add_argument("--sample", type=float, default=float(env("BENCH_SAMPLE", "0.002")),
                    help="seconds per timed sample of a short call (ten times as long under the load)")
    a = ap.parse_args()
    a.modules = [m for m in a.modules.split(",") if m]
    a.sizes = [s for s in a.sizes.split(",") if s]
    a.loads = [s for s in a.loads.split(",") if s]
    a.threads = sorted({int(t) for t in a.threads.split(",")} | {1})
    bad = [m for m in a.modules if m not in MODULES] + [s for s in a.sizes if s not in SIZES]
    if bad:
        ap.error(f"unknown modules or sizes: {', '.join(bad)}")
    return a


def main():
    a = options()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))   # the load stops on termination too
    cases = {}
    for m in a.modules:
        for s in a.sizes:
            cases[m, s] = globals()[f"case_{m}"](s)
    cols = "  ".join(f"{'x' + str(t):>6}" for t in a.threads[1:])
    head = f"{'kernel':<44} {'size':<7} {'1 thr ms':>9}  {cols}  {'peer ms':>9} {'peer/best':>9} {'rounds':>6}"
    worst = {}
    for ld in a.loads:
        ctx = BackgroundLoad(all_cores()) if ld == "busy" else None
        try:
            if ctx:
                ctx.__enter__()
            print(f"\n== {ld}: load average {loadavg()} ({all_cores()} cores)")
            print(head)
            print("-" * len(head))
            for (m, s), (name, ours, peer, setup) in cases.items():
                # Under the load a sample spans several of the system's time
                # slices, so that a slice lost to the busy processes hits all
                # thread counts alike.
                target = a.sample * (10 if ld == "busy" else 1)
                med, low, pt, rounds = measure(ours, peer, setup, a.threads, a.budget, target)
                one = med[1]
                ratios = [med[t] / one for t in a.threads[1:]]
                low_ratios = [low[t] / low[1] for t in a.threads[1:]]
                best = min(med.values())
                worst[ld, m, s] = (max(ratios, default=1.0), ratios, max(low_ratios, default=1.0), low_ratios)
                r = "  ".join(f"{x:>6.2f}" for x in ratios)
                print(f"{name[:44]:<44} {s:<7} {one * 1e3:>9.3f}  {r}  {pt * 1e3:>9.3f} {pt / best:>9.2f} {rounds:>6}"
                      f"   [{loadavg()}]", flush=True)
        finally:
            if ctx:
                ctx.__exit__(None, None, None)
    # Targets: tiny and medium at most 1.2x one thread when quiet; at most
    # 1.5x under the load; large: more threads never slower than fewer (5%
    # tolerance).  Judged on the medians and, as a check on scheduling noise
    # (the same code path can differ by that much on a loaded machine), on
    # the best samples.
    print("\ntargets (median | best)")
    for (ld, m, s), (w, ratios, wl, low_ratios) in worst.items():
        if m == "labels":
            continue   # takes no thread count
        limit = 1.5 if ld == "busy" else (1.2 if s in ("tiny", "medium") else None)
        if limit is not None:
            verdict = lambda x: "met" if x <= limit else "MISSED"   # noqa: E731
            print(f"  {ld:<6} {m:<10} {s:<7} worst {w:6.2f} {verdict(w):<7}| {wl:6.2f} {verdict(wl):<7}"
                  f"(limit {limit})")
        else:
            def mono(r):
                seq = [1.0] + r
                return all(seq[i + 1] <= seq[i] * 1.05 for i in range(len(seq) - 1))
            print(f"  {ld:<6} {m:<10} {s:<7} {' '.join(f'{x:.2f}' for x in [1.0] + ratios)} "
                  f"{'met' if mono(ratios) else 'MISSED':<7}| {' '.join(f'{x:.2f}' for x in [1.0] + low_ratios)} "
                  f"{'met' if mono(low_ratios) else 'MISSED'}  (more threads never slower)")


if __name__ == "__main__":
    main()
