"""sizefit: trimmed-mean-of-M-values factors, rescaled and times library sizes.

The oracle is a NumPy reference of the TMM computation written here, step by
step in the stated precisions (float32 scalars, the C library's log2f/log2,
logf, expf and exp2f through ctypes), so results are compared bit for bit;
a hand-checked case and the edge cases stand beside it.
"""

import ctypes
import ctypes.util
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from checks import assert_short_team_output  # noqa: E402
from tovan import load

F32, F64 = np.float32, np.float64
X_TYPES = [(np.int32, "int"), (np.uint32, "unsigned int"), (np.int64, "long long"),
           (np.uint64, "unsigned long long"), (np.float32, "float"), (np.float64, "double")]
L_TYPES = [(np.int64, "long long"), (np.uint64, "unsigned long long"), (np.float32, "float"), (np.float64, "double")]
THREADS = [0, 1, 3, 8]

_m = ctypes.CDLL(ctypes.util.find_library("m"))
for _name, _t in [("log2f", ctypes.c_float), ("logf", ctypes.c_float), ("expf", ctypes.c_float),
                  ("exp2f", ctypes.c_float), ("log2", ctypes.c_double)]:
    getattr(_m, _name).restype = _t
    getattr(_m, _name).argtypes = [_t]


def log2f(x):
    return F32(_m.log2f(float(x)))


@pytest.fixture(scope="module")
def sf():
    return load("sizefit")


# ---------------------------------------------------------------------------
# Reference

def to_f32(v):
    """C conversion of one NumPy scalar to float32 (no detour through double)."""
    return np.array([v]).astype(F32)[0]


def to_f64(v):
    return np.array([v]).astype(F64)[0]


def average_ranks(v):
    order = sorted(range(len(v)), key=lambda i: (math.isnan(v[i]), 0.0 if math.isnan(v[i]) else v[i]))
    rank = [F32(0)] * len(v)
    s = 0
    while s < len(v):
        e = s + 1
        while e < len(v) and v[order[e]] == v[order[s]]:
            e += 1
        for p in range(s, e):
            rank[order[p]] = F32((s + e + 1) / 2.0)
        s = e
    return rank


def window(n, trim):
    p = F32(n) * F32(trim)
    c = 0 if math.isnan(p) else max(min(int(p), 2**63 - 1), -2**63) if math.isfinite(p) else (
        2**63 - 1 if p > 0 else -2**63)
    return F32((c + 1) % 2**32), F32((n - c) % 2**32)


def tmm_reference(X, lt, st, cutoff, ref, lib):
    wide = X.dtype == np.float64
    lt, st, cutoff = F32(lt), F32(st), F32(cutoff)

    def inverse(l):
        return F32(1) / l if lib.dtype == F32 else F32(1.0 / to_f64(l))

    def relative(rl, l):
        return F32(F64(rl) / l) if lib.dtype == F64 else rl / to_f32(l)

    S, G = X.shape
    ref_lib = to_f32(lib[ref])
    inv_ref = inverse(lib[ref])
    inv_rel = [relative(ref_lib, lib[i]) for i in range(S)]
    if wide:
        lref = [F32(_m.log2(float(X[ref, j]) * float(inv_ref))) for j in range(G)]
    else:
        lref = [log2f(to_f32(X[ref, j]) * inv_ref) for j in range(G)]
    out = []
    for k in range(S):
        inv_lib = inverse(lib[k])
        total_inv = inv_lib + inv_ref
        logR, absE, cnt, rcnt = [], [], [], []
        for j in range(G):
            c, rc = X[k, j], X[ref, j]
            if c == 0 or rc == 0:
                continue
            if wide:
                a = F32((float(lref[j]) + _m.log2(float(inv_lib) * float(c))) * 0.5)
            else:
                a = (lref[j] + log2f(inv_lib * to_f32(c))) * F32(0.5)
            if not a > cutoff:
                continue
            cf = to_f32(c)
            if wide:
                m = F32(_m.log2(float(cf) / float(rc) * float(inv_rel[k])))
            else:
                m = log2f(cf / to_f32(rc) * inv_rel[k])
            logR.append(m)
            absE.append(a)
            cnt.append(c)
            rcnt.append(rc)
        if not any(abs(float(m)) >= 1e-6 for m in logR):
            out.append(F32(1))
            continue
        rl, ra = average_ranks(logR), average_ranks(absE)
        n = len(logR)
        loL, hiL = window(n, lt)
        loS, hiS = window(n, st)
        tw, ws, inside = F32(0), F32(0), 0
        for i in range(n):
            if loL <= rl[i] <= hiL and loS <= ra[i] <= hiS:
                var = F32(1.0 / to_f64(cnt[i]) + 1.0 / to_f64(rcnt[i]) - float(total_inv))
                w = F32(1) / var
                tw = tw + w
                ws = ws + logR[i] * w
                inside += 1
        out.append(F32(_m.exp2f(float(ws / tw))) if inside else F32(1))
    log_sum = F32(0)
    for f in out:
        log_sum = log_sum + F32(_m.logf(float(f)))
    scale = F32(_m.expf(float(-log_sum / F32(S))))
    res = []
    for k in range(S):
        f = out[k] * scale
        res.append(F32(F64(f) * lib[k]) if lib.dtype == F64 else f * to_f32(lib[k]))
    return np.array(res, F32)


def counts(S, G, dtype, seed):
    """Negative-binomial-like counts with per-sample depth and some zero genes."""
    rng = np.random.default_rng(seed)
    depth = rng.uniform(0.5, 2.0, S)
    rate = rng.lognormal(1.0, 1.5, G)
    X = rng.poisson(depth[:, None] * rate[None, :] * rng.gamma(5.0, 0.2, (S, G)))
    X[:, rng.random(G) < 0.05] = 0
    if np.dtype(dtype).kind == "f":
        return (X * rng.choice([1.0, 0.5, 1.25], (S, G))).astype(dtype)
    return X.astype(dtype)


def call(sf, X, lt, st, cutoff, ref, lib, threads, out_len=None):
    out = np.full(out_len or X.shape[0], -3.0, F32)
    sf.calc_sizefit(X, lt, st, cutoff, ref, out, lib, threads)
    return out


def bits(a):
    return np.asarray(a, F32).view(np.uint32)


# ---------------------------------------------------------------------------
# Against the reference

@pytest.mark.parametrize("xt", X_TYPES, ids=[n for _, n in X_TYPES])
@pytest.mark.parametrize("lt", L_TYPES, ids=[n for _, n in L_TYPES])
def test_every_type_against_reference(sf, xt, lt):
    X = counts(7, 240, xt[0], 1)
    lib = X.astype(np.float64).sum(1)
    lib = (lib * np.array([1, 1.1, 0.9, 1, 1.3, 0.7, 1])).astype(lt[0])
    ref = tmm_reference(X, 0.3, 0.05, -1e10, 2, lib)
    for t in THREADS:
        assert np.array_equal(bits(call(sf, X, 0.3, 0.05, -1e10, 2, lib, t)), bits(ref))
    inst = sf.calc_sizefit.__signatures__[f"{xt[1]}|{lt[1]}"]
    out = np.zeros(7, F32)
    inst(X, 0.3, 0.05, -1e10, 2, out, lib, 2)
    assert np.array_equal(bits(out), bits(ref))


@pytest.mark.parametrize("lt,st,cutoff,ref_sample", [(0.3, 0.05, -1e10, 0), (0.1, 0.2, 2.0, 5), (0.0, 0.0, -20.0, 3),
                                                     (0.45, 0.45, -1e10, 1), (0.6, 0.05, -1e10, 0)])
def test_trims_and_cutoffs_against_reference(sf, lt, st, cutoff, ref_sample):
    X = counts(9, 400, np.float32, 2)
    lib = X.sum(1).astype(np.float64)
    ref = tmm_reference(X, lt, st, cutoff, ref_sample, lib)
    assert np.all(np.isfinite(ref))
    for t in [0, 4]:
        assert np.array_equal(bits(call(sf, X, lt, st, cutoff, ref_sample, lib, t)), bits(ref))


def test_cutoff_equal_to_an_abundance_drops_that_gene(sf):
    X = np.array([[4, 8, 16, 2, 6], [8, 8, 2, 16, 5]], np.float64)
    lib = np.array([30.0, 39.0])
    inv_ref, inv = F32(1 / 30.0), F32(1 / 39.0)
    a0 = F32((float(F32(_m.log2(4 * float(inv_ref)))) + _m.log2(float(inv) * 8)) * 0.5)
    ref = tmm_reference(X, 0.0, 0.0, float(a0), 0, lib)
    assert np.array_equal(bits(call(sf, X, 0.0, 0.0, float(a0), 0, lib, 0)), bits(ref))
    below = tmm_reference(X, 0.0, 0.0, float(np.nextafter(a0, F32(-np.inf))), 0, lib)
    assert not np.array_equal(bits(ref), bits(below))


# ---------------------------------------------------------------------------
# Hand-checked cases

def test_hand_checked_single_gene_window(sf):
    # logR of sample 1 is -2, 1, 3; the trim keeps rank 2 only, so the factor
    # is 2^1; the geometric mean of (1, 2) is sqrt(2).
    X = np.array([[8, 8, 8], [2, 16, 64]], np.int32)
    lib = np.array([24, 24], np.int64)
    out = call(sf, X, 0.34, 0.0, -1e10, 0, lib, 0)
    assert np.allclose(out, [24 / math.sqrt(2), 24 * math.sqrt(2)], rtol=1e-6)


def test_proportional_samples_give_their_library_sizes(sf):
    base = np.array([3, 0, 7, 12, 5, 40, 1, 9], np.int64)
    X = np.stack([base * m for m in (1, 2, 4, 8)])
    lib = X.sum(1).astype(np.float64)
    out = call(sf, X, 0.3, 0.05, -1e10, 1, lib, 3)
    assert np.array_equal(out, lib.astype(F32))


@pytest.mark.parametrize("lt", L_TYPES, ids=[n for _, n in L_TYPES])
def test_single_sample(sf, lt):
    lib = np.array([12345.678], F64).astype(lt[0])
    out = call(sf, np.array([[1.0, 5.0, 9.0]]), 0.3, 0.05, -1e10, 0, lib, 8)
    assert bits(out)[0] == bits(to_f32(lib[0]) if lt[0] != F64 else F32(lib[0]))


def test_average_ranks_of_the_example(sf):
    assert average_ranks([0.7, -0.2, 0.7, 0.1]) == [3.5, 1, 3.5, 2]


# ---------------------------------------------------------------------------
# No gene inside both windows

def test_tied_pairs_outside_the_window_give_factor_one(sf):
    # sample 1: logR -1, -1, 1, 1 -> ranks 1.5, 1.5, 3.5, 3.5; the window [2, 3] is empty
    X = np.array([[4, 4, 4, 4], [2, 2, 8, 8]], np.float32)
    lib = np.array([16.0, 20.0], np.float32)
    out = call(sf, X, 0.3, 0.0, -1e10, 0, lib, 0)
    assert np.array_equal(out, lib)   # both factors 1, scale 1


def test_trims_beyond_one_half_give_factor_one(sf):
    X = counts(5, 100, np.int32, 3)
    lib = X.sum(1).astype(np.int64)
    out = call(sf, X, 0.7, 0.7, -1e10, 0, lib, 2)
    assert np.array_equal(out, lib.astype(F32))


def test_factor_one_without_large_log_ratios(sf):
    X = np.array([[0, 5, 0, 7], [0, 0, 3, 0], [10, 10, 14, 14]], np.int64)
    lib = np.array([12, 3, 24], np.int64)   # sample 1 keeps no gene, sample 2 is proportional
    out = call(sf, X, 0.3, 0.05, -1e10, 0, lib, 0)
    assert np.array_equal(out, lib.astype(F32))


# ---------------------------------------------------------------------------
# Values outside the usual range

def test_nan_trims_mean_no_trimming(sf):
    X = counts(6, 200, np.float64, 4)
    lib = X.sum(1)
    a = call(sf, X, float("nan"), float("nan"), -1e10, 0, lib, 0)
    b = call(sf, X, 0.0, 0.0, -1e10, 0, lib, 0)
    assert np.array_equal(bits(a), bits(b))
    assert np.array_equal(bits(call(sf, X, 1e30, -1e30, -1e10, 0, lib, 3)),
                          bits(tmm_reference(X, 1e30, -1e30, -1e10, 0, lib)))


def test_nan_log_ratios_rank_last(sf):
    # infinite counts in both rows give NaN log ratios; the ranking puts them
    # last (each a run of its own), outside the trimmed window
    X = counts(6, 300, np.float64, 5)
    lib = X.sum(1)
    X[0, 10:20] = np.inf
    X[2, 5:20] = np.inf
    ref = tmm_reference(X, 0.3, 0.05, -1e10, 0, lib)
    assert np.all(np.isfinite(ref))
    for t in THREADS:
        assert np.array_equal(bits(call(sf, X, 0.3, 0.05, -1e10, 0, lib, t)), bits(ref))


# ---------------------------------------------------------------------------
# Failures

@pytest.mark.parametrize("X", [np.zeros((0, 5), np.int32), np.zeros((3, 0), np.int32), None])
def test_empty_matrix(sf, X):
    out = np.full(3, 7.0, F32)
    with pytest.raises(ValueError, match="X must have at least one sample and one gene"):
        sf.calc_sizefit(X, 0.3, 0.05, 0.0, 0, out, np.ones(3, np.int64), 2)
    assert (out == 7).all()


def test_argument_checks(sf):
    X = counts(4, 20, np.int32, 6)
    lib = np.ones(4, np.int64)
    out = np.full(4, 7.0, F32)
    with pytest.raises(ValueError, match=r"^ref_sample is 4, but X has only 4 samples$"):
        sf.calc_sizefit(X, 0.3, 0.05, 0.0, 4, out, lib, 2)
    with pytest.raises(ValueError, match=r"^sizefit has 3 entries, fewer than the 4 samples of X$"):
        sf.calc_sizefit(X, 0.3, 0.05, 0.0, 0, out[:3], lib, 2)
    with pytest.raises(ValueError, match=r"^library_size has 3 entries, fewer than the 4 samples of X$"):
        sf.calc_sizefit(X, 0.3, 0.05, 0.0, 0, out, lib[:3], 2)
    assert (out == 7).all()
    for args in [(X, 0.3, 0.05, 0.0, 0, out, lib.astype(np.int32), 1), (X[0], 0.3, 0.05, 0.0, 0, out, lib, 1)]:
        with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
            sf.calc_sizefit(*args)
    with pytest.raises(TypeError, match=r"^Expected at least 8 arguments, got 5$"):
        sf.calc_sizefit(X, 0.3, 0.05, 0.0, 0)
    with pytest.raises(ValueError):
        sf.calc_sizefit(X, 0.3, 0.05, 0.0, 0, out.astype(F64), lib, 1)
    ro = lib.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        sf.calc_sizefit(X, 0.3, 0.05, 0.0, 0, out, ro, 1)
    with pytest.raises(ValueError):
        sf.calc_sizefit(np.asfortranarray(X), 0.3, 0.05, 0.0, 0, out, lib, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        sf.calc_sizefit(X, 0.3, 0.05, 0.0, -1, out, lib, 1)
    for pos in (5, 6):
        args = [X, 0.3, 0.05, 0.0, 0, out, lib, 1]
        args[pos] = None
        with pytest.raises(TypeError):
            sf.calc_sizefit(*args)
    assert (out == 7).all()


def test_read_only_counts_and_keywords(sf):
    X = counts(5, 60, np.uint64, 7)
    X.flags.writeable = False
    lib = X.sum(1).astype(np.uint64)
    out = np.zeros(5, F32)
    sf.calc_sizefit(X=X, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=1, sizefit=out,
                    library_size=lib, num_threads=2)
    assert np.array_equal(bits(out), bits(tmm_reference(X, 0.3, 0.05, -1e10, 1, lib)))


def test_module_layout(sf):
    assert [k for k in vars(sf) if not k.startswith("__")] == ["calc_sizefit"]
    assert sf.__test__ == {}
    keys = [f"{x}|{l}" for _, x in X_TYPES for _, l in L_TYPES]
    assert list(sf.calc_sizefit.__signatures__) == keys
    inst = sf.calc_sizefit["unsigned int|float"]
    assert inst.__qualname__ == "calc_sizefit[const unsigned int[:, ::1],float[::1]]"
    assert inst.__signatures__ is None


def test_short_team_gives_the_same_factors(tmp_path):
    code = ("import numpy as np\nfrom tovan import load\nsf = load('sizefit')\n"
            "rng = np.random.default_rng(3)\nX = rng.poisson(4, (40, 500)).astype(np.float32)\n"
            "out = np.zeros(40, np.float32)\n"
            "sf.calc_sizefit(X, 0.3, 0.05, -1e10, 0, out, X.sum(1).astype(np.float64), THREADS)\n"
            "print(out.view(np.uint32).tolist())\n")
    assert_short_team_output(code, tmp_path)
