"""Threads that pay for themselves, in two sections.

scaling: one kernel of every module at 1, 2, 4 and all cores, on a tiny input
(about 10 rows), a medium one (about 10,000 rows) and a large one, first on
the machine as it is, then beside a background load of as many busy
processes as cores (started and stopped by this script).  Every figure is a
median over interleaved rounds (each round times every thread count once, so
a change in the machine's load hits them alike), printed as the kernel's
time at one thread and, per thread count, its time over the one-thread time
(above 1: slower than one thread), then the peer's time (scipy, NumPy, h5py,
...) over our best time.  The load average is printed with each block and
line.

first-call: the same kernels on their large input, each in a fresh process,
called right after another module's parallel call and right after a NumPy
BLAS product, then called again: printed as the first call's time, the later
calls' median and their ratio, and the number of threads each ran on (the
team the frame picked, which it writes to stderr under TOVAN_TEST_TEAMS=1).

Inputs are made by each module's own benchmark (bench_<module>.py) at these
sizes: count matrices of 10 x 50, 10,000 x 2,000 and 100,000 x 5,000 cells x
genes (5% stored, bench/data.py); neighbour graphs of 10, 10,000 and 100,000
cells; exceptions: harmony 240 cells (it needs more cells than its 100
clusters), 10,000 and 30,000; leiden_multiresolution 10, 10,000 and 30,000
cells; sizefit 10, 100 and 1,000 samples; hdf5 10 datasets of 40 B and 40 kB,
100 of 1 MiB; labels 10, 50 and 100 labels (serial: no thread count).

    python bench/bench_threads.py [--sections scaling,first-call] [--modules rowkit,sievel]
                                  [--sizes tiny,medium] [--loads quiet,busy] [--threads 1,2,4,8]
                                  [--budget 1.0] [--sample 0.002]

--sections first-call runs the first calls alone (about two minutes).  The
same choices can be made with BENCH_SECTIONS, BENCH_MODULES, BENCH_SIZES,
BENCH_LOADS, BENCH_THREADS, BENCH_BUDGET (seconds of timing per case and
load) and BENCH_SAMPLE (seconds per timed sample of a short call; ten times
that under the load, so that a time slice lost to the busy processes hits
every thread count alike); sizes, loads, threads, budget and sample are the
scaling section's.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
from collections import Counter

import numpy as np

from data import CACHE, cached_counts_csr
from machine import BackgroundLoad, all_cores, loadavg
from timer import compile_note, median, not_fair, once, times

from tovan import load

MODULES = ["corekit", "sievel", "normalize", "dispick", "groupstat", "sizefit", "doublets", "leiden", "hdf5",
           "rowkit", "harmonize", "kshare", "embed", "labels"]
SIZES = {"tiny": 10, "medium": 10_000, "large": 100_000}
SECTIONS = ["scaling", "first-call"]


# ---------------------------------------------------------------------------
# Inputs: each module's own benchmark makes them, at the sizes asked for here.

def matrix(size):
    """Counts of 10 x 50, 10,000 x 2,000 or 100,000 x 5,000 cells x genes."""
    rows = SIZES[size]
    return cached_counts_csr(rows, {"tiny": 50, "medium": 2000, "large": 5000}[size], 0.05, seed=rows)


# ---------------------------------------------------------------------------
# One case per module and size: (label, ours(t), peer() or None, setup() or None).

def case_corekit(size):
    import bench_corekit
    ck = load("corekit")
    inp = bench_corekit.inputs(matrix(size))
    X, out = inp.X, inp.out
    return ("get_count_at_least_threshold_csr", lambda t: ck.get_count_at_least_threshold_csr(X.data, X.indptr, 100, out, t),
            lambda: np.asarray(X.sum(axis=1)).ravel() >= 100, None)


def case_sievel(size):
    import bench_sievel
    sv = load("sievel")
    inp = bench_sievel.inputs(matrix(size))
    X, mt = inp.X, inp.mt
    return ("sievel_metrics_csr",
            lambda t: sv.sievel_metrics_csr(X.data, X.indices, X.indptr, mt, inp.counts, inp.genes, inp.frac, t),
            lambda: bench_sievel.scipy_metrics(X, mt), None)


def case_normalize(size):
    import scipy.sparse as sp

    import bench_normalize
    nm = load("normalize")
    inp = bench_normalize.inputs(matrix(size))
    X = inp.X
    n = X.shape[0]

    def peer():
        tot = np.asarray(X.sum(axis=1)).ravel()
        Y = sp.diags((tot.mean() / tot).astype(np.float32)) @ X
        np.log1p(Y.data, out=Y.data)
        return Y
    return ("normalize_csr (method 1)",
            lambda t: nm.normalize_csr(X.data, X.indices, X.indptr, None, inp.out, inp.row_sums, n, 1, t), peer, None)


def case_dispick(size):
    import bench_dispick
    dp = load("dispick")
    inp = bench_dispick.inputs(matrix(size))
    X = inp.X
    n, G = X.shape

    def peer():
        m = np.asarray(X.mean(axis=0)).ravel()
        return m, np.asarray(X.multiply(X).mean(axis=0)).ravel() - m * m, X.getnnz(axis=0)
    return ("gene_mean_and_variance_csr",
            lambda t: dp.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, None, n, G, inp.mean, inp.var,
                                                    inp.nz, t),
            peer, None)


def case_groupstat(size):
    import bench_groupstat
    gs = load("groupstat")
    X = matrix(size)
    groups = 20
    inp = bench_groupstat.inputs(X, np.random.default_rng(1).integers(0, groups, X.shape[0]), groups)
    return ("groupby_sum_csr",
            lambda t: gs.groupby_sum_csr(X.data, X.indices, X.indptr, inp.order, inp.ends, inp.result, t),
            lambda: inp.A @ X, None)


def case_sizefit(size):
    import bench_sizefit
    sf = load("sizefit")
    S = {"tiny": 10, "medium": 100, "large": 1000}[size]
    inp = bench_sizefit.inputs(S, 30_000 if size != "tiny" else 2000)
    X, lib, out = inp.X, inp.lib, inp.out
    return (f"calc_sizefit ({S} samples)", lambda t: sf.calc_sizefit(X, 0.3, 0.05, -1e10, 0, out, lib, t),
            (lambda: bench_sizefit.tmm_numpy(X, 0.3, 0.05, -1e10, 0, lib)) if size != "large" else None, None)


def case_doublets(size):
    import bench_doublets
    dbl = load("doublets")
    X = matrix(size)
    inp = bench_doublets.inputs(X, np.arange(min(500, X.shape[1])))
    B, S, scores = inp.B, inp.S, inp.scores
    idx, ptr = inp.sub.indices, inp.sub.indptr
    return ("compute_cxds", lambda t: dbl.compute_cxds(idx, ptr, S, scores, t),
            lambda: bench_doublets.scipy_cxds(B, S), None)


def case_leiden(size):
    import bench_leiden
    lm = load("leiden")
    n = {"tiny": 10, "medium": 10_000, "large": 30_000}[size]   # 8 resolutions of 100k cells take minutes
    inp = bench_leiden.inputs(n, min(15, n - 1))
    res = inp.resolutions / (8 if size == "tiny" else 1)
    return ("leiden_multiresolution (8 resolutions)",
            lambda t: lm.leiden_multiresolution(inp.data, inp.indices, inp.indptr, None, inp.fc, inp.nfc, res, 1, 0,
                                                t), None, None)


def case_hdf5(size):
    import h5py

    import bench_hdf5
    hd = load("hdf5")
    count, per = {"tiny": (10, 40), "medium": (10, 40_000), "large": (100, 1 << 20)}[size]
    CACHE.mkdir(exist_ok=True)
    path = CACHE / f"contiguous_{count}x{per}.h5"
    if not path.exists():
        with h5py.File(path, "w") as f:
            bench_hdf5.write_contiguous(f, count, per, np.random.default_rng(0))
    f = h5py.File(path, "r")
    inp = bench_hdf5.contiguous_inputs(f)
    fd = os.open(path, os.O_RDONLY)

    def peer():
        for d, o in zip(inp.dsets, inp.outs):
            d.read_direct(o)
    return (f"read_all_datasets ({count} x {per:,} B)",
            lambda t: hd.read_all_datasets(fd, inp.outs, inp.offs, None, None, None, np.zeros(t + 1, np.uint64), None,
                                           None, 8, 8, t), peer, None)


def case_rowkit(size):
    import bench_rowkit_rows
    rk = load("rowkit")
    X = matrix(size)
    n, G = X.shape
    inp = bench_rowkit_rows.tocsc_inputs(X)
    return ("csr_tocsc", lambda t: rk.csr_tocsc(n, G, X.indptr, X.indices, inp.Ax, inp.Cp, inp.Ci, inp.Cx, t),
            lambda: X.tocsc(), None)


def case_harmonize(size):
    import bench_harmonize
    hm = load("harmonize")
    n = {"tiny": 240, "medium": 10_000, "large": 30_000}[size]
    X, labels = bench_harmonize.embedding(n)
    inp = bench_harmonize.harmony_inputs(X, labels)
    K = bench_harmonize.K
    return (f"harmony ({n:,} x 50, {K} clusters)",
            lambda t: hm.harmony(X, inp.Z, inp.Y, inp.R, labels, *bench_harmonize.SETTINGS, t), None, inp.reset)


def case_kshare(size):
    import bench_kshare
    ks = load("kshare")
    n = SIZES[size]
    k = min(15, n - 1)
    inp = bench_kshare.inputs(n, k)
    return (f"kshare (k={k})", lambda t: ks.kshare(inp.nb, None, inp.indptr, 5, None, t), None, None)


def case_embed(size):
    import bench_embed
    em = load("embed")
    n = SIZES[size]
    inp = bench_embed.layout_inputs(n, min(15, n))
    return ("umap_optimize (20 epochs)",
            lambda t: em.umap_optimize(inp.emb, inp.head, inp.tail, inp.weights, 20, inp.a, inp.b, 1.0, 1.0, 5, 0, t),
            None, inp.reset)


def case_labels(size):
    import bench_labels
    lab = load("labels")
    n, m = {"tiny": (10, 500), "medium": (50, 2000), "large": (100, 3000)}[size]
    inp = bench_labels.inputs(n, m, 8 if n < 100 else 10)
    return (f"label ({n} labels; serial, no threads)", lambda t: bench_labels.ours(lab, inp.plot, inp.idx, inp.texts),
            None, inp.plot.fresh)


def case(module, size):
    return globals()[f"case_{module}"](size)


# ---------------------------------------------------------------------------
# Timing.

def measure(ours, peer, setup, threads, budget, target):
    """Median and least seconds per thread count, the peer's median seconds
    and the rounds, over interleaved rounds (timer.times)."""
    fns = {t: (lambda t=t: ours(t)) for t in threads}
    if peer is not None:
        fns["peer"] = peer
    got = times(fns, setup=setup, rounds=3, budget=budget, max_rounds=25, sample=target, warm=True)
    med = {t: median(got[t]) for t in threads}
    low = {t: min(got[t]) for t in threads}
    return med, low, (median(got["peer"]) if peer is not None else float("nan")), len(got[threads[0]])


# ---------------------------------------------------------------------------
# First calls.
#
# In an analysis each kernel runs once or a few times, each right after other
# parallel work: another module's kernel, whose threads may still be spinning
# when it returns, or NumPy's BLAS, whose threads do the same.  One fresh
# process per measurement: its inputs are made (untimed), then the preceding
# work runs, then the kernel's first call is timed, then the same call again.

# The modules in about the order an analysis calls them (read, quality
# control, normalise, genes, doublets, Harmony, graph, clusters, layout,
# markers, size factors; rowkit's conversion and the labels last): each
# module's first call follows the one before it here.
ANALYSIS = ["hdf5", "corekit", "sievel", "normalize", "dispick", "doublets", "harmonize", "kshare", "leiden", "embed",
            "groupstat", "sizefit", "rowkit", "labels"]
SERIAL = {"labels"}
BLAS = "blas"
MARK = "tovan-bench-call"


def preceding(module):
    """The parallel module called before `module` in an analysis."""
    parallel = [m for m in ANALYSIS if m not in SERIAL]
    if module in SERIAL:
        return parallel[-1]
    return parallel[parallel.index(module) - 1]


def first_call_child(module, before):
    """In this fresh process: `module`'s large case, first call right after
    `before` (a module's large parallel call, or BLAS: a NumPy float64 product
    of 2000 x 2000 matrices), then more calls; prints their seconds as JSON.
    Each call is marked on stderr, so that the team lines the frame writes
    under TOVAN_TEST_TEAMS=1 can be told apart."""
    cores = all_cores()
    name, ours, _, setup = case(module, "large")
    if before == BLAS:
        rng = np.random.default_rng(0)
        A, B = rng.standard_normal((2000, 2000)), rng.standard_normal((2000, 2000))
        work = lambda: A @ B   # noqa: E731
    else:
        _, pre, _, pre_setup = case(before, "large")
        if pre_setup is not None:
            pre_setup()
        work = lambda: pre(cores)   # noqa: E731

    def marked():
        os.write(2, f"{MARK}\n".encode())
        ours(cores)

    if setup is not None:
        setup()   # before the preceding work, so that nothing comes between it and the first call
    work()
    first, _ = once(marked)
    later = times({0: marked}, setup=setup, rounds=3, budget=1.0, max_rounds=10)[0]
    os.write(2, f"{MARK}\n".encode())
    print(json.dumps({"name": name, "first": first, "later": later}))


def calls_teams(stderr):
    """The largest team of each marked call, from the frame's team lines
    (None for a call that started no region of two or more shares)."""
    calls = []
    for line in stderr.splitlines():
        if line == MARK:
            calls.append(None)
        elif line.startswith("tovan-team ") and calls:
            team = int(line.split()[-1])
            calls[-1] = team if calls[-1] is None else max(calls[-1], team)
    return calls[:-1]   # the last mark only closes the last call


def first_calls(modules):
    """One line per module and preceding work; returns the lines' figures."""
    env = dict(os.environ, TOVAN_TEST_TEAMS="1")
    print(f"\n== first call, each in a fresh process: load average {loadavg()} ({all_cores()} cores)")
    head = (f"{'kernel (large input)':<44} {'after':<10} {'first ms':>9} {'later ms':>9} {'ratio':>6} "
            f"{'team first/later':>16}")
    print(head)
    print("-" * len(head))
    results = []
    for m in [m for m in ANALYSIS if m in modules]:
        for before in (preceding(m), BLAS):
            p = subprocess.run([sys.executable, os.path.abspath(__file__), "--first-call-child", f"{m},{before}"],
                               env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if p.returncode != 0:
                tail = " | ".join(p.stderr.strip().splitlines()[-3:])
                print(f"{m:<44} {before:<10} failed (exit {p.returncode}): {tail}", flush=True)
                results.append(dict(module=m, before=before, failed=True))
                continue
            got = json.loads(p.stdout.strip().splitlines()[-1])
            teams = calls_teams(p.stderr)
            first_team = teams[0] if teams else None
            later_teams = [t for t in teams[1:] if t is not None]
            later_team = Counter(later_teams).most_common(1)[0][0] if later_teams else None
            later = statistics.median(got["later"])
            ratio = got["first"] / later
            shown = "/".join("-" if t is None else str(t) for t in (first_team, later_team))
            print(f"{got['name'][:44]:<44} {before:<10} {got['first'] * 1e3:>9.2f} {later * 1e3:>9.2f} {ratio:>6.2f} "
                  f"{shown:>16}   [{loadavg()}]", flush=True)
            results.append(dict(module=m, before=before, ratio=ratio, later_team=later_team, any_team=bool(teams)
                                and any(t is not None for t in teams), failed=False))
    # Target: a first call at most 1.2x a later one wherever the later call
    # runs on more than one thread.  A build that writes no team lines at all
    # leaves the teams unknown: then every kernel that takes threads counts.
    known = any(r.get("any_team") for r in results)
    judged = [r for r in results
              if not r["failed"] and ((r["later_team"] or 0) > 1 if known else r["module"] not in SERIAL)]
    missed = [r for r in judged if r["ratio"] > 1.2]
    failed = [r for r in results if r["failed"]]
    note = "" if known else " (no team lines: this build does not write them; every parallel kernel judged)"
    verdict = "met" if not missed and not failed else "MISSED"
    print(f"first-call target (first / later <= 1.2 where the later call runs on more than one thread): {verdict}, "
          f"{len(judged) - len(missed)} of {len(judged)} within" + (f", {len(failed)} failed" if failed else "")
          + note)
    return results


# ---------------------------------------------------------------------------

def options():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    env = os.environ.get
    ap.add_argument("--sections", default=env("BENCH_SECTIONS", ",".join(SECTIONS)),
                    help="scaling (thread counts at each size and load), first-call, or both")
    ap.add_argument("--modules", default=env("BENCH_MODULES", ",".join(MODULES)))
    ap.add_argument("--sizes", default=env("BENCH_SIZES", "tiny,medium,large"))
    ap.add_argument("--loads", default=env("BENCH_LOADS", "quiet,busy"))
    ap.add_argument("--threads", default=env("BENCH_THREADS", f"1,2,4,{all_cores()}"))
    ap.add_argument("--budget", type=float, default=float(env("BENCH_BUDGET", "1.0")))
    ap.add_argument("--sample", type=float, default=float(env("BENCH_SAMPLE", "0.002")),
                    help="seconds per timed sample of a short call (ten times as long under the load)")
    ap.add_argument("--first-call-child", help=argparse.SUPPRESS)   # MODULE,BEFORE: one first-call measurement
    a = ap.parse_args()
    a.sections = [s for s in a.sections.split(",") if s]
    a.modules = [m for m in a.modules.split(",") if m]
    a.sizes = [s for s in a.sizes.split(",") if s]
    a.loads = [s for s in a.loads.split(",") if s]
    a.threads = sorted({int(t) for t in a.threads.split(",")} | {1})
    bad = ([m for m in a.modules if m not in MODULES] + [s for s in a.sizes if s not in SIZES]
           + [s for s in a.sections if s not in SECTIONS])
    if bad:
        ap.error(f"unknown modules, sizes or sections: {', '.join(bad)}")
    return a


def main():
    a = options()
    if a.first_call_child:
        first_call_child(*a.first_call_child.split(","))
        return
    if "scaling" in a.sections:
        scaling(a)
    if "first-call" in a.sections:
        first_calls(a.modules)


def scaling(a):
    """Every case at each thread count, on the machine as it is and beside
    the background load; then the targets."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))   # the load stops on termination too
    cases = {}
    for m in a.modules:
        for s in a.sizes:
            cases[m, s] = case(m, s)
    cols = "  ".join(f"{'x' + str(t):>6}" for t in a.threads[1:])
    head = f"{'kernel':<44} {'size':<7} {'1 thr ms':>9}  {cols}  {'peer ms':>9} {'peer/best':>9} {'rounds':>6}"
    worst = {}
    compiled = 0
    for ld in a.loads:
        ctx = BackgroundLoad(all_cores()) if ld == "busy" else None
        try:
            if ctx:
                ctx.start()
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
                row_compiled = sum(x.compiled for x in med.values()) + getattr(pt, "compiled", 0)
                compiled += row_compiled
                r = "  ".join(f"{x:>6.2f}" for x in ratios)
                print(f"{name[:44]:<44} {s:<7} {one * 1e3:>9.3f}  {r}  {pt * 1e3:>9.3f} {pt / best:>9.2f} {rounds:>6}"
                      f"   [{loadavg()}]" + compile_note(row_compiled), flush=True)
        finally:
            if ctx:
                ctx.stop()
    if compiled:
        print(not_fair(compiled))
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
