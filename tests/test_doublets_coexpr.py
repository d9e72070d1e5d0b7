"""doublets: co-expression counts, binomial tail log-probabilities and cxds
scores.

Counts are checked against scipy.sparse's co-occurrence product, the tails
against scipy.stats.binom (exact branch) and scipy.special.log_ndtr (normal
branch) and, to the bit, against a plain Python form of the computation over
the C library's own functions; scores against a NumPy float32 loop.
"""

import ctypes
import math

import numpy as np
import pytest
import scipy.sparse as sp
from scipy import special, stats

from tovan import load

dbl = load("doublets")

INDEX = [np.int32, np.int64]
THREADS = [0, 1, 2, 3, 8]


def pattern(rng, cells, genes, density, itype, empty_rows=True):
    mask = rng.random((cells, genes)) < density
    if empty_rows and cells > 4:
        mask[rng.integers(0, cells, cells // 5)] = False
        mask[1] = False
        mask[2, :] = False
        mask[2, genes // 2] = True                # a row with one entry
    m = sp.csr_matrix(mask.astype(np.float32))
    m.sort_indices()
    return m.indices.astype(itype), m.indptr.astype(itype), mask


# ---------------------------------------------------------------------------
# compute_obs

def obs_ref(mask, dc):
    B = sp.csr_matrix(mask.astype(np.int64))
    both = (B.T @ B).toarray()
    return (dc[:, None].astype(np.int64) + dc[None, :] - 2 * both) % (1 << 32)


@pytest.mark.parametrize("itype", INDEX)
@pytest.mark.parametrize("cells,genes,density", [(300, 37, 0.3), (5, 40, 0.5), (200, 3, 0.7), (64, 1, 0.5),
                                                 (300, 150, 0.02), (1000, 70, 0.5), (9000, 24, 0.4)])
def test_compute_obs_matches_scipy(itype, cells, genes, density):
    # dense patterns are counted by bit columns (9000 cells: in several blocks of
    # 4096), sparse ones (300 x 150) pair by pair
    rng = np.random.default_rng(cells * genes)
    indices, indptr, mask = pattern(rng, cells, genes, density, itype)
    dc = mask.sum(0).astype(np.uint32)
    ref = obs_ref(mask, dc)
    upper = np.triu(np.ones((genes, genes), bool), 1)
    results = []
    for t in THREADS:
        obs = np.full((genes, genes), 0xDEADBEEF, np.uint32)
        assert dbl.compute_obs(dc, indices, indptr, obs, t) is None
        assert np.array_equal(obs[upper], ref[upper])
        assert (obs[~upper] == 0xDEADBEEF).all()          # diagonal and lower triangle untouched
        results.append(obs)
    assert all(np.array_equal(r, results[0]) for r in results)


def test_compute_obs_small_cases():
    # one cell with genes 0, 2 and 5: those three pairs lose 2
    dc = np.array([3, 1, 4, 1, 5, 9], np.uint32)
    obs = np.zeros((6, 6), np.uint32)
    dbl.compute_obs(dc, np.array([0, 2, 5], np.int32), np.array([0, 3], np.int32), obs, 4)
    expect = (dc[:, None] + dc[None, :]).astype(np.int64)
    for i, j in [(0, 2), (0, 5), (2, 5)]:
        expect[i, j] -= 2
    assert np.array_equal(np.triu(obs, 1), np.triu(expect, 1))
    # no cells: only the sums of the detection counts
    obs = np.zeros((6, 6), np.uint32)
    dbl.compute_obs(dc, np.zeros(0, np.int64), np.zeros(1, np.int64), obs, 3)
    assert np.array_equal(np.triu(obs, 1), np.triu(dc[:, None] + dc[None, :], 1))
    # no genes: nothing written
    dbl.compute_obs(np.zeros(0, np.uint32), np.zeros(0, np.int32), np.zeros(3, np.int32), np.zeros((0, 0), np.uint32), 2)
    # a wider obs: only its first G columns of each row are used
    wide = np.full((6, 9), 7, np.uint32)
    dbl.compute_obs(dc, np.array([0, 2, 5], np.int32), np.array([0, 3], np.int32), wide, 2)
    assert np.array_equal(np.triu(wide[:, :6], 1), np.triu(expect, 1)) and (wide[:, 6:] == 7).all()


@pytest.mark.parametrize("itype", INDEX)
def test_compute_obs_argument_checks(itype):
    dc = np.array([2, 1, 1], np.uint32)
    indices, indptr = np.array([0, 2, 0, 1], itype), np.array([0, 2, 4], itype)
    obs = np.full((3, 3), 9, np.uint32)
    for t in (1, 4):
        with pytest.raises(ValueError, match="^indices\\[3\\] = 3 is not a gene number below 3, the size of "
                                             "detection_counts$"):
            dbl.compute_obs(dc, np.array([0, 2, 0, 3], itype), indptr, obs, t)
        with pytest.raises(ValueError, match="^indices\\[1\\] = -1 is not a gene number below 3"):
            dbl.compute_obs(dc, np.array([0, -1, 0, 1], itype), indptr, obs, t)
    with pytest.raises(ValueError, match="^obs has shape \\(3, 2\\), but detection_counts lists 3 genes"):
        dbl.compute_obs(dc, indices, indptr, np.zeros((3, 2), np.uint32), 1)
    with pytest.raises(ValueError, match="^indptr is empty"):
        dbl.compute_obs(dc, indices, np.zeros(0, itype), obs, 1)
    with pytest.raises(ValueError, match="^indptr ends at 5, but indices has 4 elements$"):
        dbl.compute_obs(dc, indices, np.array([0, 2, 5], itype), obs, 1)
    with pytest.raises(ValueError, match="^indptr decreases from 3 to 2 at row 1"):
        dbl.compute_obs(dc, indices, np.array([0, 3, 2, 4], itype), obs, 1)
    assert (obs == 9).all()                                   # nothing written on failure
    with pytest.raises(TypeError, match=r"^Expected at least 5 arguments, got 1$"):
        dbl.compute_obs(dc, indptr=indptr, obs=obs, num_threads=1)
    with pytest.raises(TypeError):
        dbl.compute_obs(None, indices, indptr, obs, 1)
    with pytest.raises(ValueError):                           # indptr of another type than indices
        dbl.compute_obs(dc, indices, indptr.astype(np.int16), obs, 1)


def test_compute_obs_signatures():
    assert {k: f.__qualname__ for k, f in dbl.compute_obs.__signatures__.items()} == {
        "int": "compute_obs[const int[::1],const int[::1]]",
        "long long": "compute_obs[const long long[::1],const long long[::1]]"}
    assert {k: f.__qualname__ for k, f in dbl.compute_cxds.__signatures__.items()} == {
        "int": "compute_cxds[const int[::1],const int[::1]]",
        "long long": "compute_cxds[const long long[::1],const long long[::1]]"}


# ---------------------------------------------------------------------------
# compute_S: a plain Python form over the C library's functions

_libm = ctypes.CDLL("libm.so.6")
for _name in ("erfc", "log", "exp", "log1p", "sqrt"):
    getattr(_libm, _name).restype = ctypes.c_double
    getattr(_libm, _name).argtypes = [ctypes.c_double]
c_erfc, c_log, c_exp, c_log1p = _libm.erfc, _libm.log, _libm.exp, _libm.log1p

SERIES = [0.00048204, -0.00142906, 0.0013200243174, 0.0009461589032, -0.0045563339802, 0.00556964649138,
          0.00125993961762116, -0.01621575378835404, 0.02629651521057465, -0.001829764677455021,
          -0.09439510239319526, 0.28613578213673563, 1.0, 1.0]
R = [0.5641895835477551, 1.2753666447299659, 5.019049726784267, 6.160209853109631, 7.409740605964742,
     2.978865626393993]
Q = [2.260528520767327, 9.396034016235054, 12.048951927855128, 17.081440747466004, 9.608965327192788,
     3.3690752069827528]
A = [0.0008116141674705085, -0.0005950619042843014, 0.0007936503404577169, -0.002777777777300997,
     0.08333333333333319]


def lgam(x):
    if x <= 12:
        z = 1.0
        f = x - 1.0
        while f >= 2:
            z *= f
            f -= 1.0
        return c_log(z)
    q = (x - 0.5) * c_log(x) + (0.9189385332046728 - x)
    if x > 1e8:
        return q
    z = 1.0 / (x * x)
    if x >= 1000:
        return q + ((0.0007936507936507937 * z - 0.002777777777777778) * z + 0.08333333333333333) / x
    return q + ((((A[0] * z + A[1]) * z + A[2]) * z + A[3]) * z + A[4]) / x


def ln_erfc_series(x):
    y = x * 0.5641895835477563
    p = SERIES[0]
    for c in SERIES[1:]:
        p = p * y + c
    return -2.0 * y * p


def ln_erfc(x):
    if x * x < 0.02460783300575925:
        return ln_erfc_series(x)
    if x <= 8:
        return c_log(c_erfc(x))
    return ln_erfc_asymptotic(x)


def ln_erfc_asymptotic(x):
    r = R[0]
    for c in R[1:]:
        r = r * x + c
    q = x + Q[0]
    for c in Q[1:]:
        q = q * x + c
    return c_log(r / q) - x * x


def is_normal(n, p):
    return n * p > 10 and n * (1 - p) > 10


def normal_x(k, n, p):
    return ((k - 1) + 0.5 - n * p) / math.sqrt((1 - p) * (n * p)) * 0.7071067811865476


def log_tail_ref(k, n, p):
    if k == 0:
        return 0.0
    if is_normal(n, p):
        return ln_erfc(normal_x(k, n, p)) - 0.6931471805599453
    lp, lq = c_log(p), c_log1p(-p)
    U = lgam(n + 1.0)
    m0 = math.floor(p * (n + 1))
    m = k if m0 <= k - 1 else m0
    X, Av = lgam(m + 1.0), lgam(n - m + 1.0)
    T1 = m * lp + U + (n - m) * lq
    s = 0.0
    for i in range(k, n + 1):
        s += c_exp(i * lp + (U - T1) + Av + X - lgam(n - i + 1.0) + ((n - i) * lq - lgam(i + 1.0)))
    return c_log(s) - Av + (T1 - X)


def pair_p(ps, i, j):
    pi, pj = float(ps[i]), float(ps[j])
    return (1 - pj) * pi + pj * (1 - pi)


def run_S(obs, ps, n, threads=1):
    G = len(ps)
    S = np.full((G, G), 123.0, np.float32)
    assert dbl.compute_S(obs, ps, n, S, threads) is None
    return S


def random_S_case(rng, G, n):
    ps = rng.uniform(0.002, 0.998, G).astype(np.float32)
    ps[:3] = [0.001, 0.5, 0.999]
    obs = np.zeros((G, G), np.uint32)
    for i in range(G):
        for j in range(i + 1, G):
            p = pair_p(ps, i, j)
            mean = n * p
            choice = rng.integers(0, 5)
            if choice == 0:
                k = rng.integers(0, n + 1)
            elif choice == 1:
                k = mean + rng.normal(0, 0.1) * math.sqrt(n * p * (1 - p))      # near the centre: the series
            else:
                k = mean + rng.normal(0, 6) * math.sqrt(n * p * (1 - p))
            obs[i, j] = int(min(max(round(k), 0), n))
    obs[0, 1] = 0
    obs[1, 2] = n
    return obs, ps


@pytest.mark.parametrize("G,n", [(12, 15), (24, 400), (20, 3000), (12, 1_000_000)])
def test_compute_S_matches_python_form_bit_for_bit(G, n):
    rng = np.random.default_rng(G + n)
    obs, ps = random_S_case(rng, G, n)
    S = run_S(obs, ps, n)
    branches = set()
    for i in range(G):
        for j in range(G):
            if j <= i:
                assert S[i, j] == np.float32(123.0)
                continue
            k, p = int(obs[i, j]), pair_p(ps, i, j)
            if k > 0 and is_normal(n, p):
                x = normal_x(k, n, p)
                branches.add("series" if x * x < 0.02460783300575925 else "erfc" if x <= 8 else "asymptotic")
            elif k > 0 and n - k > 5000:
                continue            # long exact tails: checked against scipy below
            else:
                branches.add("exact" if k else "zero")
            assert S[i, j] == np.float32(log_tail_ref(k, n, p)), (i, j, k, p)
    if 20 < n <= 3000:
        assert {"series", "erfc", "asymptotic", "exact"} <= branches
    for t in THREADS:
        assert np.array_equal(run_S(obs, ps, n, t), S)


@pytest.mark.parametrize("n", [12, 20, 150, 5000, 200_000])
def test_compute_S_against_scipy(n):
    rng = np.random.default_rng(n)
    obs, ps = random_S_case(rng, 30, n)
    S = run_S(obs, ps, n, 4)
    iu = np.triu_indices(30, 1)
    k = obs[iu].astype(np.int64)
    p = np.array([pair_p(ps, i, j) for i, j in zip(*iu)])
    got = S[iu].astype(np.float64)
    assert (got[k == 0] == 0).all()
    normal = (n * p > 10) & (n * (1 - p) > 10) & (k > 0)
    exact = ~normal & (k > 0)
    if n <= 20:
        assert not normal.any()
    # exact branch: the binomial upper tail ln P(X >= k)
    ref = stats.binom.logsf(k[exact] - 1, n, p[exact])
    fin = np.isfinite(ref)
    np.testing.assert_allclose(got[exact][fin], ref[fin], rtol=2e-6, atol=1e-6)
    # normal branch: ln(erfc(x) / 2) = ln Phi(-sqrt(2) x)
    x = ((k[normal] - 1) + 0.5 - n * p[normal]) / np.sqrt((1 - p[normal]) * (n * p[normal])) / math.sqrt(2)
    np.testing.assert_allclose(got[normal], special.log_ndtr(-math.sqrt(2) * x), rtol=2e-6, atol=1e-6)


def test_compute_S_edge_values():
    # p = 0.5 exactly: 0.5 * 0.5 + 0.5 * 0.5
    ps = np.array([0.5, 0.5], np.float32)

    def one(k, n):
        return float(run_S(np.array([[0, k], [0, 0]], np.uint32), ps, n)[0, 1])

    assert one(0, 50) == 0.0
    # k = n in the exact branch: ln of p^n
    assert one(14, 14) == pytest.approx(14 * math.log(0.5), rel=1e-6)
    # k at or below the mode: the tail from k, near 1
    assert one(3, 14) == pytest.approx(stats.binom.logsf(2, 14, 0.5), rel=1e-6)
    # far in the tail, where erfc itself underflows: finite and strongly negative
    n = 20000
    k = 15000
    x = (k - 0.5 - n / 2) / math.sqrt(n / 4) / math.sqrt(2)
    assert math.erfc(x) == 0.0
    assert one(k, n) == pytest.approx(special.log_ndtr(-math.sqrt(2) * x), rel=1e-6)
    assert ln_erfc(50.0) == pytest.approx(-2504.4845878484, abs=1e-9)
    # the three forms of ln erfc meet without a step
    for x in (math.sqrt(0.02460783300575925), -math.sqrt(0.02460783300575925)):
        assert abs(ln_erfc_series(x) - c_log(c_erfc(x))) < 1e-14
    assert abs(ln_erfc_asymptotic(8.0) - c_log(c_erfc(8.0))) < 1e-12


def test_compute_S_argument_checks():
    ps = np.array([0.5, 0.25, 0.75], np.float32)
    obs = np.ones((3, 3), np.uint32)
    S = np.full((3, 3), 5, np.float32)
    with pytest.raises(ValueError, match="^S has shape \\(2, 3\\), but ps lists 3 genes need at least \\(3, 3\\)$"):
        dbl.compute_S(obs, ps, 10, np.zeros((2, 3), np.float32), 1)
    with pytest.raises(ValueError, match="^obs has shape \\(3, 2\\)"):
        dbl.compute_S(np.ones((3, 2), np.uint32), ps, 10, S, 1)
    assert (S == 5).all()
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        dbl.compute_S(obs, ps, -1, S, 1)
    with pytest.raises(OverflowError, match="^value too large to convert to unsigned int$"):
        dbl.compute_S(obs, ps, 10, S, 1 << 32)
    with pytest.raises(TypeError):
        dbl.compute_S(obs, None, 10, S, 1)
    with pytest.raises(ValueError):          # a one-dimensional S
        dbl.compute_S(obs, ps, 10, np.zeros(9, np.float32), 1)
    # no genes, one gene: nothing to write
    dbl.compute_S(np.zeros((0, 0), np.uint32), np.zeros(0, np.float32), 10, np.zeros((0, 0), np.float32), 4)
    one = np.full((1, 1), 5, np.float32)
    dbl.compute_S(np.ones((1, 1), np.uint32), ps[:1], 10, one, 4)
    assert one[0, 0] == 5


# ---------------------------------------------------------------------------
# compute_cxds

def cxds_ref(indices, indptr, S):
    out = []
    for c in range(len(indptr) - 1):
        g = indices[indptr[c]:indptr[c + 1]].tolist()
        s = np.float32(0)
        for a in range(len(g)):
            for b in range(a + 1, len(g)):
                s = np.float32(s - S[g[a], g[b]])
        out.append(s)
    return np.array(out, np.float32)


@pytest.mark.parametrize("itype", INDEX)
@pytest.mark.parametrize("cells,genes,density", [(400, 30, 0.4), (3, 50, 0.4), (1, 5, 0.4), (7, 60, None),
                                                 (301, 60, None)])
def test_compute_cxds_matches_float32_loop(itype, cells, genes, density):
    rng = np.random.default_rng(cells)
    if density is None:     # rows of very different lengths
        density = rng.choice([0.0, 0.05, 0.9, 0.5], cells)[:, None]
    indices, indptr, _ = pattern(rng, cells, genes, density, itype)
    S = (-rng.exponential(30, (genes, genes))).astype(np.float32)
    S[np.tril_indices(genes)] = np.nan                 # never read
    ref = cxds_ref(indices, indptr, S)
    for t in THREADS:
        out = np.full(cells + 2, 99, np.float32)
        assert dbl.compute_cxds(indices, indptr, S, out, t) is None
        assert np.array_equal(out[:cells], ref) and (out[cells:] == 99).all()


def test_compute_cxds_small_cases():
    S = np.arange(25, dtype=np.float32).reshape(5, 5) / 7
    indices = np.array([1, 3, 4, 2], np.int64)
    indptr = np.array([0, 0, 3, 4], np.int64)
    out = np.full(3, 99, np.float32)
    dbl.compute_cxds(indices, indptr, S, out, 2)
    assert out[0] == 0 and out[2] == 0
    assert out[1] == np.float32(np.float32(np.float32(0 - S[1, 3]) - S[1, 4]) - S[3, 4])
    dbl.compute_cxds(np.zeros(0, np.int64), np.zeros(1, np.int64), S, np.zeros(0, np.float32), 8)


@pytest.mark.parametrize("itype", INDEX)
def test_compute_cxds_argument_checks(itype):
    S = np.zeros((4, 4), np.float32)
    indptr = np.array([0, 2, 3], itype)
    out = np.full(2, 99, np.float32)
    for t in (1, 2):
        with pytest.raises(ValueError, match="^indices\\[2\\] = 4 is not a gene number below 4, the size of S$"):
            dbl.compute_cxds(np.array([0, 1, 4], itype), indptr, S, out, t)
    with pytest.raises(ValueError, match="^indices\\[1\\] = 3 is not a gene number below 3"):
        dbl.compute_cxds(np.array([0, 3, 1], itype), indptr, np.zeros((3, 4), np.float32), out, 1)
    with pytest.raises(ValueError, match="^cxds_scores has 1 elements, but the matrix has 2 cells$"):
        dbl.compute_cxds(np.array([0, 1, 2], itype), indptr, S, out[:1], 1)
    with pytest.raises(ValueError, match="^indptr ends at 3, but indices has 2 elements$"):
        dbl.compute_cxds(np.array([0, 1], itype), indptr, S, out, 1)
    assert (out == 99).all()
    with pytest.raises(TypeError, match=r"^Expected at least 5 arguments, got 0$"):
        dbl.compute_cxds(indptr=indptr, S=S, cxds_scores=out, num_threads=1)
    with pytest.raises(TypeError):
        dbl.compute_cxds(np.array([0, 1, 2], itype), indptr, None, out, 1)


def test_pipeline_flags_simulated_doublets():
    # Two cell types with disjoint marker genes; doublets of both types carry the
    # two marker sets together, which the co-expression score picks out.
    rng = np.random.default_rng(0)
    n, genes = 2000, 60
    kind = rng.integers(0, 2, n)
    p = np.where(kind[:, None] == (np.arange(genes)[None, :] % 2), 0.6, 0.05)
    mask = rng.random((n, genes)) < p
    partner = rng.integers(0, n, n)
    doublet = (rng.random(n) < 0.05) & (kind[partner] != kind)
    mask[doublet] |= mask[partner[doublet]]
    m = sp.csr_matrix(mask.astype(np.float32))
    counts = mask.sum(0).astype(np.uint32)
    k = 40
    dc, ps = np.zeros(k, np.uint32), np.zeros(k, np.float32)
    chosen, dist = np.zeros(k, np.uint32), np.zeros(k, np.float32)
    G = dbl.get_dispicks(counts, dc, ps, chosen, dist, n, genes, k)
    sub = m[:, chosen[:G]].tocsr()
    sub.sort_indices()
    obs = np.zeros((G, G), np.uint32)
    dbl.compute_obs(dc[:G], sub.indices, sub.indptr, obs, 4)
    S = np.zeros((G, G), np.float32)
    dbl.compute_S(obs, ps[:G], n, S, 4)
    scores = np.zeros(n, np.float32)
    dbl.compute_cxds(sub.indices, sub.indptr, S, scores, 4)
    singlets = np.zeros(n, np.uint8)
    dbl.call_doublets(scores, 0.0, None, np.zeros(n, np.uint32), singlets, None, float(doublet.mean()), 4)
    called = singlets == 0
    assert (called & doublet).sum() > 0.8 * doublet.sum()


def test_short_teams_give_the_same_results():
    # The runtime may grant fewer threads than asked for; every share still runs once.
    import subprocess
    import sys
    code = """
import numpy as np, scipy.sparse as sp
from tovan import load
d = load("doublets")
rng = np.random.default_rng(1)
m = sp.csr_matrix((rng.random((3000, 40)) < 0.4).astype(np.float32)); m.sort_indices()
dc = np.diff(m.tocsc().indptr).astype(np.uint32)
ps = (dc / 3000).astype(np.float32)
out = []
for t in (1, 8):
    obs = np.zeros((40, 40), np.uint32); S = np.zeros((40, 40), np.float32); sc = np.zeros(3000, np.float32)
    d.compute_obs(dc, m.indices, m.indptr, obs, t)
    d.compute_S(obs, ps, 3000, S, t)
    d.compute_cxds(m.indices, m.indptr, S, sc, t)
    out.append((obs, S, sc))
print(all(np.array_equal(a, b) for a, b in zip(*out)))
"""
    import os
    env = dict(os.environ, OMP_THREAD_LIMIT="2")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert r.stdout.strip() == "True", r.stderr
