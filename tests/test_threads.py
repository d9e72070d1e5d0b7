"""Results do not depend on how many threads run a call.

The frame runs a call's shares on as many threads as its work pays for and
the free cores allow; a test-only environment variable, TOVAN_TEST_GRAIN,
forces every grain to 1 (every share on a thread of its own, whatever the
input's size) or to a huge value (everything on the calling thread, the
shares kept).  A script computes one or more kernels of every module at
several thread counts and prints a digest of all outputs; it runs with the
default grain, with both extremes, and with grain 1 on a runtime that grants
at most two threads.  Every digest must be the same.  (UMAP's parallel
epochs update the layout from all threads at once, so their result is not
repeatable; its tests bound it instead.)
"""

import os
import subprocess
import sys

import pytest

from tovan._native import stage

SCRIPT = r"""
import hashlib, os, sys, tempfile
import numpy as np
import scipy.sparse as sp
from tovan import load

which = sys.argv[1]
rng = np.random.default_rng(5)
n, G = 3000, 400
X = sp.random(n, G, density=0.08, format="csr", random_state=7, dtype=np.float64)
X.data = rng.integers(1, 30, X.nnz).astype(np.float32)
X = X.astype(np.float32)
X.sort_indices()
C = X.tocsc()
C.sort_indices()
i32 = lambda a: np.ascontiguousarray(a, np.int32)

def digest(arrays):
    h = hashlib.sha256()
    for a in arrays:
        a = np.ascontiguousarray(a)
        h.update(str(a.dtype).encode() + str(a.shape).encode() + a.tobytes())
    return h.hexdigest()[:16]

def corekit(t):
    ck = load("corekit")
    a = rng_fixed.integers(0, 50, 200_000).astype(np.int64)
    c = np.zeros(50, np.uint32); ck.bin_count(a, c, t)
    nz = np.zeros(n, np.uint32); ck.getnnz_csr(i32(X.indptr), nz, t)
    m = np.zeros(n, np.uint8); ck.get_count_at_least_threshold_csr(X.data, i32(X.indptr), 300, m, t)
    return [c, nz, m]

def sievel(t):
    sv = load("sievel")
    mt = np.zeros(G, np.uint8); mt[::37] = 1
    outs = []
    for M in (X, C):
        cnt, gen, frac = np.zeros(n, np.uint32), np.zeros(n, np.uint32), np.zeros(n, np.float32)
        f = sv.sievel_metrics_csr if M is X else sv.sievel_metrics_csc
        f(M.data, i32(M.indices), i32(M.indptr), mt, cnt, gen, frac, t)
        outs += [cnt, gen, frac]
    return outs

def normalize(t):
    nm = load("normalize")
    outs = []
    keep = (np.arange(n) % 3 != 0).astype(np.uint8)
    for M, f in ((X, nm.normalize_csr), (C, nm.normalize_csc)):
        for method in (0, 1, 2):
            out, rs = np.zeros(M.nnz, np.float32), np.zeros(n, np.uint64)
            f(M.data, i32(M.indices), i32(M.indptr), keep if method else None, out, rs, n, method, t)
            outs += [out, rs]
    return outs

def dispick(t):
    dp = load("dispick")
    mean, var, nz = np.zeros(G, np.float32), np.zeros(G, np.float32), np.zeros(G, np.uint32)
    dp.gene_mean_and_variance_csr(X.data, i32(X.indices), i32(X.indptr), None, n, G, mean, var, nz, t)
    clip = np.full(G, 7.0, np.float32)
    s, q = np.zeros(G, np.float32), np.zeros(G, np.float32)
    dp.clipped_sum_csc(C.data, i32(C.indices), i32(C.indptr), None, clip, s, q, t)
    return [mean, var, nz, s, q]

def groupstat(t):
    gs = load("groupstat")
    labels = np.arange(n) % 7
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(labels)).astype(np.uint32)
    r = np.zeros((7, G), np.uint32); gs.groupby_sum_csr(X.data, i32(X.indices), i32(X.indptr), order, ends, r, t)
    z = np.zeros((7, G), np.uint32); gs.groupby_getnnz_csc(i32(C.indices), i32(C.indptr), labels.astype(np.int32), False, z, t)
    rate = rng_fixed.random((7, G)).astype(np.float32); fold = rng_fixed.random((7, G)).astype(np.float32)
    front = np.zeros((7, G), np.uint8); gs.pareto_front(rate, fold, front, t)
    return [r, z, front]

def sizefit(t):
    sf = load("sizefit")
    S = rng_fixed.poisson(5.0, (40, 3000)).astype(np.int32)
    lib = S.sum(1, dtype=np.int64)
    out = np.zeros(40, np.float32)
    sf.calc_sizefit(S, 0.3, 0.05, -1e10, 0, out, lib, t)
    return [out]

def doublets(t):
    dbl = load("doublets")
    B = X[:, :120].tocsr(); B.sort_indices()
    dc = np.diff(B.tocsc().indptr).astype(np.uint32)
    obs = np.zeros((120, 120), np.uint32)
    dbl.compute_obs(dc, i32(B.indices), i32(B.indptr), obs, t)
    ps = (dc / n).astype(np.float32)
    S = np.zeros((120, 120), np.float32)
    dbl.compute_S(obs, ps, n, S, t)
    scores = np.zeros(n, np.float32)
    dbl.compute_cxds(i32(B.indices), i32(B.indptr), S, scores, t)
    return [obs, S, scores]

def leiden(t):
    lm = load("leiden")
    k = 8
    base = (np.arange(600) // 60) * 60
    nb = (base[:, None] + (np.arange(600)[:, None] - base[:, None] + 1 + rng_fixed.integers(0, 59, (600, k))) % 60)
    A = sp.csr_matrix((np.ones(600 * k, np.float32), nb.ravel(), np.arange(0, 600 * k + 1, k)), shape=(600, 600))
    A = ((A + A.T) > 0).astype(np.float32).tocsr(); A.setdiag(0); A.eliminate_zeros(); A.sort_indices()
    res = np.array([0.3, 0.5, 0.8, 1.0, 1.3], np.float32)
    fc = np.zeros((5, 600), np.uint32); nfc = np.zeros(5, np.uint32)
    lm.leiden_multiresolution(A.data, i32(A.indices), i32(A.indptr), None, fc, nfc, res, 1, 3, t)
    return [fc, nfc]

def hdf5(t):
    import h5py
    hd = load("hdf5")
    path = os.path.join(tempfile.mkdtemp(), "f.h5")
    with h5py.File(path, "w") as f:
        for k in range(5):
            f[f"d{k}"] = rng_fixed.integers(0, 255, 30_000 * (k + 1), dtype=np.uint8)
    with h5py.File(path, "r") as f:
        ds = [f[f"d{k}"] for k in range(5)]
        outs = [np.zeros(d.shape, d.dtype) for d in ds]
        offs = np.array([d.id.get_offset() for d in ds], np.uint64)
    fd = os.open(path, os.O_RDONLY)
    try:
        hd.read_all_datasets(fd, outs, offs, None, None, None, np.zeros(t + 1, np.uint64), None, None, 8, 8, t)
    finally:
        os.close(fd)
    return outs

def rowkit(t):
    rk = load("rowkit")
    Ap, Aj, Ax = i32(X.indptr), i32(X.indices), X.data.view(np.uint32)
    Bp, Bi, Bx = np.zeros(G + 1, np.int32), np.zeros(X.nnz, np.int32), np.zeros(X.nnz, np.uint32)
    rk.csr_tocsc(n, G, Ap, Aj, Ax, Bp, Bi, Bx, t)
    Sj, Sx = Aj.copy(), Ax.copy()
    perm = rng_fixed.permutation(Sj.size)   # shuffle within rows by sorting keys
    for r in range(0, n, 97):
        a, b = Ap[r], Ap[r + 1]; Sj[a:b] = Sj[a:b][::-1].copy(); Sx[a:b] = Sx[a:b][::-1].copy()
    rk.csr_sort_indices(n, Ap, Sj, Sx, t)
    sel = i32(rng_fixed.integers(0, G, 150))
    co, cp = np.zeros(G, np.int32), np.zeros(n + 1, np.int32)
    rk.csr_column_index1(len(sel), sel, n, G, Ap, Aj, co, cp, t)
    cj, cx = np.zeros(int(cp[-1]), np.int32), np.zeros(int(cp[-1]), np.uint32)
    rk.csr_column_index2(np.argsort(sel, kind="stable").astype(np.int64), co, int(Ap[-1]), Ap, Aj, Ax, cp, cj, cx, t)
    sp1 = np.zeros(1001, np.int32)
    rk.get_csr_submatrix1(n, G, Ap, Aj, 1000, 2000, 50, 300, sp1, t)
    sj, sx = np.zeros(int(sp1[-1]), np.int32), np.zeros(int(sp1[-1]), np.uint32)
    rk.get_csr_submatrix2(n, G, Ap, Aj, Ax, 1000, 2000, 50, 300, sp1, sj, sx, t)
    return [Bp, Bi, Bx, Sj, Sx, co, cp, cj, cx, sp1, sj, sx]

def harmonize(t):
    hm = load("harmonize")
    N, d, K, B = 500, 8, 6, 3
    lab = rng_fixed.integers(0, B, N).astype(np.uint32)
    PCs = (rng_fixed.standard_normal((4, d))[rng_fixed.integers(0, 4, N)] * 3
           + rng_fixed.standard_normal((B, d))[lab] + rng_fixed.standard_normal((N, d)) * 0.5).astype(np.float32)
    Z = np.zeros_like(PCs); hm.normalize_rows(PCs, Z, t)
    Y = Z[rng_fixed.choice(N, K, replace=False)].copy()
    R = np.zeros((N, K), np.float32)
    hm.harmony(PCs, Z, Y, R, lab, B, 2, 3, 0.2, -1e30, False, 1e-5, 2.0, 0.0, 1.0, 0.1, 32, 7, False, t)
    nb = rng_fixed.integers(0, 700, (N, 15)).astype(np.uint32)
    codes = rng_fixed.integers(0, 9, 700).astype(np.uint32)
    t1, t2 = np.zeros(N, np.uint32), np.zeros(N, np.uint32)
    c1, c2 = np.zeros(N, np.float32), np.zeros(N, np.float32)
    hm.label_transfer(nb, codes, 9, t1, c1, t2, c2, t)
    u1, v1 = np.zeros(N, np.uint32), np.zeros(N, np.float32)
    hm.label_transfer(nb, codes, 9, u1, v1, None, None, t)
    return [Z, Y, R, t1, c1, t2, c2, u1, v1]

def knn_of(P, k):
    d2 = ((P[:, None, :].astype(np.float64) - P[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    nb = np.argsort(d2, axis=1, kind="stable")[:, :k]
    return nb.astype(np.uint32), np.take_along_axis(d2, nb, axis=1).astype(np.float32)

def kshare(t):
    ks = load("kshare")
    nb, _ = knn_of(rng_fixed.normal(size=(600, 4)), 12)
    indptr = np.zeros(601, np.int64)
    indices, data = ks.kshare(nb, None, indptr, 2, None, t)
    return [indptr, indices, data]

def embed(t):
    em = load("embed")
    n, P, M, F = 300, 10, 5, 20
    Xp = rng_fixed.normal(size=(n, 6)).astype(np.float32)
    Xp[: n // 2] += 3
    nb, dist = knn_of(Xp, 15)
    outs = []
    for fn in ("pacmap", "localmap"):
        A = dict(embedding=np.zeros((n, 2), np.float32), momentum=np.zeros((n, 2), np.float32),
                 velocity=np.zeros((n, 2), np.float32), gradients=np.zeros((n, 2), np.float32),
                 average_distances=np.zeros(n, np.float32), neighbor_pairs=np.zeros((n, P), np.uint32),
                 mid_near_pairs=np.zeros((n, M), np.uint32), further_pairs=np.zeros((n, F), np.uint32))
        for kind, m in (("neighbor", P), ("mid_near", M), ("further", F)):
            A[kind + "_pair_indices"] = np.zeros(2 * n * m, np.uint32)
            A[kind + "_pair_indptr"] = np.zeros(n + 1, np.uint32)
        kw = dict(PCs=Xp, **A, neighbors=nb, distances=dist, num_neighbors=P, num_extra_neighbors=5,
                  num_mid_near_pairs=M, num_further_pairs=F, num_phase_1_iterations=4, num_phase_2_iterations=4,
                  num_phase_3_iterations=6, learning_rate=1.0, seed=5, match_parallel=True, neighbors_key="X_pca",
                  num_threads=t)
        if fn == "localmap":
            kw["max_distance"] = 2.0
        getattr(em, fn)(**kw)
        outs += [A[k] for k in sorted(A)]
    mid = np.zeros((n, 7), np.uint32)
    em.sample_mid_near_pairs(Xp, mid, 99, t)
    w = np.zeros(nb.size, np.float32)
    em.umap_fuzzy_weights(np.sqrt(dist), w, t)
    return outs + [mid, w]

for name in which.split(","):
    for t in (1, 2, 3, 8):
        rng_fixed = np.random.default_rng(11)
        print(name, t, digest(globals()[name](t)))
"""

# Against a stage of a few modules (dev/build), the modules it holds.
STAGE = stage()


def staged(*names):
    return STAGE is None or set(names) <= set(STAGE.modules)


MODULES = [m for m in ["corekit", "sievel", "normalize", "dispick", "groupstat", "sizefit", "doublets", "leiden",
                       "hdf5", "rowkit", "harmonize", "kshare", "embed"] if staged(m)]


def run(modules, **env):
    e = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    e.pop("TOVAN_TEST_GRAIN", None)
    e.update(env)
    r = subprocess.run([sys.executable, "-c", SCRIPT, ",".join(modules)], capture_output=True, text=True, env=e,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = [line.split() for line in r.stdout.splitlines()]
    assert len(lines) == 4 * len(modules)
    return lines


@pytest.fixture(scope="module")
def reference():
    if not MODULES:
        pytest.skip("the stage holds none of the modules these digests cover")
    ref = {}
    for name, t, digest in run(MODULES):
        ref[name, t] = digest
        assert ref[name, t] == ref[name, "1"], name   # thread counts 1, 2, 3 and 8 agree
    return ref


@pytest.mark.parametrize("env", [
    {},                                                   # the frame's own grains and the free cores
    {"TOVAN_TEST_GRAIN": "1"},                            # a thread for every share
    {"TOVAN_TEST_GRAIN": str(2**64 - 1)},                 # every share on the calling thread
    {"TOVAN_TEST_GRAIN": "1", "OMP_THREAD_LIMIT": "2"},   # more shares than the runtime grants threads
], ids=["default", "grain-1", "grain-huge", "grain-1-short-team"])
def test_same_result_at_every_thread_count_and_grain(reference, env):
    got = run(MODULES, **env)
    for name, t, digest in got:
        assert digest == reference[name, t], (name, t, env)


# --- the team of a call right after other parallel work -----------------------
#
# One picture of the machine's load serves every module of a process, and it
# counts other work without this process's own threads.  With
# OMP_WAIT_POLICY=active the OpenMP workers of an ended region spin for good,
# so a module that took them for other work would run its first call on fewer
# threads than its later ones.  Two test-only settings make this exact:
# TOVAN_TEST_PROC=dir has the frame read the system's runnable threads and
# busy time from dir/loadavg and dir/stat, which the script writes so that
# no other process does any work (the runnable threads are this process's
# own: the calling one and the spinning workers), and from dir/cpuinfo the
# loader reads the CPU's flags, which the test copies from /proc so that the
# script loads the level it would load anyway; TOVAN_TEST_TEAMS=1 reports
# every team the frame picks ("tovan-team <kernel> <team>" on standard error),
# and the script marks which call each report belongs to.

TEAM_SCRIPT = r"""
import ctypes, os, sys
import numpy as np
from tovan import load

before, proc = sys.argv[1], os.environ["TOVAN_TEST_PROC"]
T = len(os.sched_getaffinity(0))
with open(os.path.join(proc, "stat"), "w") as f:
    f.write("cpu 1000 0 1000 100000 0 0 0 0\n")

def runnable(threads):
    # This process's threads that run or wait for a core, and no others.
    with open(os.path.join(proc, "loadavg"), "w") as f:
        f.write(f"0.00 0.00 0.00 {threads}/200 1\n")

def mark(what):
    sys.stderr.write(f"mark {what}\n")
    sys.stderr.flush()

rng = np.random.default_rng(3)
# A million stored entries: worth a thread per core, but far from the work
# for which a call takes threads beyond the free cores.
n, G, per_row = 20_000, 2_000, 50
indptr = np.arange(0, n * per_row + 1, per_row, dtype=np.int32)
indices = np.sort(rng.integers(0, G, (n, per_row)), axis=1).astype(np.int32).ravel()
data = rng.integers(1, 30, n * per_row).astype(np.float32)
nm, sv = load("normalize"), load("sievel")
runnable(1)
if before == "module":
    mt = np.zeros(G, np.uint8)
    sv.sievel_metrics_csr(data, indices, indptr, mt, np.zeros(n, np.uint32), np.zeros(n, np.uint32),
                          np.zeros(n, np.float32), T)
elif before == "openmp":
    # A region of another OpenMP library, started through the runtime itself
    # (each thread calls sched_yield), before any call of ours.
    gomp, libc = ctypes.CDLL("libgomp.so.1"), ctypes.CDLL(None)
    gomp.GOMP_parallel.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
    gomp.GOMP_parallel(ctypes.cast(libc.sched_yield, ctypes.c_void_p), None, T, 0)
if before != "none":
    runnable(T)   # the calling thread and T - 1 spinning workers
for call in ("first", "again"):
    mark(call)
    out, sums = np.zeros(data.size, np.float32), np.zeros(n, np.uint64)
    nm.normalize_csr(data, indices, indptr, None, out, sums, n, 0, T)
    runnable(T)
mark("end")
"""


def teams_of(before, tmp_path):
    with open("/proc/cpuinfo") as f:
        (tmp_path / "cpuinfo").write_text(f.read())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TOVAN_TEST_TEAMS="1",
               TOVAN_TEST_PROC=str(tmp_path), OMP_WAIT_POLICY="active")
    env.pop("TOVAN_TEST_GRAIN", None)
    r = subprocess.run([sys.executable, "-c", TEAM_SCRIPT, before], capture_output=True, text=True, env=env,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    teams, current = {}, None
    for line in r.stderr.splitlines():
        word = line.split()
        if word[:1] == ["mark"]:
            current = word[1]
            teams[current] = []
        elif word[:1] == ["tovan-team"] and current is not None:
            assert word[1].endswith(".normalize.normalize_csr"), line
            teams[current].append(int(word[2]))
    return teams


CORES = len(os.sched_getaffinity(0))


@pytest.mark.skipif(CORES < 2, reason="one core: every call runs on it")
@pytest.mark.skipif(not staged("normalize", "sievel"), reason="the stage holds no normalize and sievel")
@pytest.mark.parametrize("before", ["module", "openmp", "none"], ids=[
    "after-another-module", "after-another-openmp-library", "first-of-process"])
def test_large_call_gets_every_free_core_whatever_ran_before(before, tmp_path):
    teams = teams_of(before, tmp_path)
    assert teams["first"] and teams["first"] == teams["again"]
    assert set(teams["first"]) == {CORES}
