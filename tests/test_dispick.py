"""dispick: per-gene mean, variance and clipped sums, checked bit for bit.

The reference forms the integer totals with NumPy's wrapping uint64 arithmetic
and rounds every floating-point step exactly with fractions.Fraction, so each
output element must match to the last bit, for every value and index type,
every thread count, and in CSR and CSC form.
"""

import functools
import math
import os
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

from tovan import load

dispick = load("dispick")

VALUES = [(np.int32, "int"), (np.uint32, "unsigned int"), (np.int64, "long long"),
          (np.uint64, "unsigned long long"), (np.float32, "float"), (np.float64, "double")]
INDEX = [(np.int32, "int"), (np.int64, "long long")]
KEYS = [(v, i) for v in VALUES for i in INDEX]
KEY_IDS = [f"{v[1]}|{i[1]}" for v, i in KEYS]
THREADS = [0, 1, 2, 7]
ROWS, GENES = 61, 23
MOD = 1 << 64


# --------------------------------------------------------------------------
# Exact rounding.

def _round(q, p, emin, emax):
    """q rounded to nearest (ties to even) with p significand bits."""
    q = Fraction(q)
    if q == 0:
        return 0.0
    a = abs(q)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    e = max(e, emin)
    ulp = Fraction(2) ** (e - p + 1)
    r = round(a / ulp) * ulp
    r = math.inf if r >= Fraction(2) ** (emax + 1) else float(r)
    return math.copysign(r, q)


def f32(q):
    return _round(q, 24, -126, 127)


def f64(q):
    return _round(q, 53, -1022, 1023)


def F(x):
    return Fraction(float(x))


def mean_var_ref(S, Q, C, n):
    """Mean, sample variance and count per gene from the integer totals."""
    inv_n = f32(f64(1 / F(f64(n))))
    inv_pairs = f32(f64(1 / F(f64(n * (n - 1) % MOD))))
    mean, var = [], []
    for s, q in zip(S.tolist(), Q.tolist()):
        mean.append(f32(F(f32(s)) * F(inv_n)))
        sd = f64(s)
        d = f64(F(f64(q)) * F(f64(n)) - F(f64(F(sd) * F(sd))))
        var.append(f32(f64(F(inv_pairs) * F(d))))
    return np.array(mean, np.float32), np.array(var, np.float32), C.astype(np.uint32)


def clipped_ref(S, Q, N, clip):
    out_s, out_q = [], []
    for s, q, k, c in zip(S.tolist(), Q.tolist(), N.tolist(), clip.tolist()):
        nf = F(f32(k))
        out_s.append(f32(nf * F(c) + F(f32(s))))
        out_q.append(f32(F(f32(F(c) * F(c))) * nf + F(f32(q))))
    return np.array(out_s, np.float32), np.array(out_q, np.float32)


def bits_equal(a, b):
    return a.dtype == b.dtype and np.array_equal(a.view(np.uint8), b.view(np.uint8))


# --------------------------------------------------------------------------
# Test matrices: the same pattern and values for every type, with an empty row,
# an empty gene, explicit zeros, fractions and values large enough that the
# 64-bit squares wrap and the float conversions round.

BIG = {"int": 2**31 - 1, "unsigned int": 2**32 - 1, "long long": 2**62, "unsigned long long": MOD - 1,
       "float": 2**30, "double": 2**60}


@functools.lru_cache(None)
def pattern():
    rng = np.random.default_rng(11)
    present = rng.random((ROWS, GENES)) < 0.35
    present[:, GENES - 1] = False
    present[5, :] = False
    rows, cols = np.nonzero(present)
    indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=ROWS))])
    return rows, cols, indptr


@functools.lru_cache(None)
def values(vname):
    rows, cols, _ = pattern()
    nnz = len(rows)
    rng = np.random.default_rng(hash(vname) % 1000)
    dtype = dict((n, t) for t, n in VALUES)[vname]
    v = rng.geometric(0.3, nnz).astype(np.float64)
    v[rng.random(nnz) < 0.1] = 0
    big = rng.random(nnz) < 0.05
    if dtype in (np.float32, np.float64):
        v += np.round(rng.random(nnz), 2)
        v[rng.random(nnz) < 0.05] = 0.4
        x = v.astype(dtype)
        x[big] = dtype(BIG[vname]) + (dtype(2) if dtype == np.float64 else 0)
        ints = [int(math.trunc(float(e))) for e in x]
    else:
        ints = [int(e) for e in v]
        for j in np.flatnonzero(big):
            ints[j] = int(rng.integers(BIG[vname] // 2, BIG[vname], dtype=np.uint64, endpoint=True))
        x = np.array(ints, dtype=dtype)
    return x, np.array([i % MOD for i in ints], np.uint64)


@functools.lru_cache(None)
def ceilings(vname):
    """Per-gene ceilings between the gene's values, some equal to one of them."""
    _, cols, _ = pattern()
    _, u = values(vname)
    rng = np.random.default_rng(5)
    clip = np.empty(GENES, np.float32)
    for g in range(GENES):
        vals = u[cols == g]
        if len(vals) == 0:
            clip[g] = 1.5
        elif g % 3 == 0:
            clip[g] = np.float32(f32(int(rng.choice(vals))))
        else:
            clip[g] = np.float32(np.quantile(vals.astype(np.float64), rng.uniform(0.3, 0.95)))
    return clip


SUBSETS = ["all", "cells", "repeat"]


def cell_list(subset):
    rng = np.random.default_rng(7)
    if subset == "cells":
        return rng.permutation(ROWS)[:40].astype(np.int64)
    if subset == "repeat":
        return np.concatenate([rng.permutation(ROWS)[:30], [3, 3, 17]]).astype(np.int64)
    return None


def selected(subset):
    """Positions of the selected stored entries (repeats included)."""
    _, _, indptr = pattern()
    cells = cell_list(subset)
    if cells is None:
        return np.arange(indptr[-1]), ROWS
    return np.concatenate([np.arange(indptr[r], indptr[r + 1]) for r in cells]).astype(np.int64), len(cells)


def int_totals(u, genes, keep=None):
    S = np.zeros(GENES, np.uint64)
    Q = np.zeros(GENES, np.uint64)
    w = u if keep is None else u[keep]
    g = genes if keep is None else genes[keep]
    np.add.at(S, g, w)
    np.add.at(Q, g, w * w)
    return S, Q


@functools.lru_cache(None)
def ref_mean_var(vname, subset):
    _, cols, _ = pattern()
    _, u = values(vname)
    sel, n = selected(subset)
    S, Q = int_totals(u[sel], cols[sel])
    return mean_var_ref(S, Q, np.bincount(cols[sel], minlength=GENES), n)


@functools.lru_cache(None)
def ref_clipped(vname, subset):
    _, cols, _ = pattern()
    _, u = values(vname)
    clip = ceilings(vname)
    sel, _ = selected(subset)
    uu, gg = u[sel], cols[sel]
    over = np.array([f32(int(v)) > float(clip[g]) for v, g in zip(uu.tolist(), gg.tolist())], bool)
    S, Q = int_totals(uu, gg, ~over)
    N = np.bincount(gg[over], minlength=GENES)
    return clipped_ref(S, Q, N, clip)


def arrays(vtype, itype):
    """CSR and CSC forms of the test matrix."""
    rows, cols, indptr = pattern()
    x, _ = values(dict((t, n) for t, n in VALUES)[vtype])
    order = np.lexsort((rows, cols))
    cptr = np.concatenate([[0], np.cumsum(np.bincount(cols, minlength=GENES))])
    csr = (x, cols.astype(itype), indptr.astype(itype))
    csc = (np.ascontiguousarray(x[order]), rows[order].astype(itype), cptr.astype(itype))
    return csr, csc


def mask_of(subset, t):
    cells = cell_list(subset)
    if cells is None:
        return None if t % 2 else np.empty(0, np.uint8)
    m = np.zeros(ROWS, np.uint8)
    m[cells] = np.arange(len(cells)) % 255 + 1   # any nonzero byte selects
    return m


def outputs(dtype, extra=2):
    """Outputs longer than the gene count; the tail must stay untouched."""
    return np.full(GENES + extra, 77 if dtype == np.uint32 else np.nan, dtype)


# --------------------------------------------------------------------------
# Exact results for every key, thread count and cell selection; CSR == CSC.

@pytest.mark.parametrize("subset", SUBSETS)
@pytest.mark.parametrize("key", KEYS, ids=KEY_IDS)
def test_mean_and_variance_exact(key, subset):
    (vtype, vname), (itype, _) = key
    want = ref_mean_var(vname, subset)
    csr, csc = arrays(vtype, itype)
    cells = cell_list(subset)
    n = ROWS if cells is None else len(cells)
    for t in THREADS:
        outs = [outputs(np.float32), outputs(np.float32), outputs(np.uint32)]
        ci = cells if cells is not None else (None if t % 2 else np.empty(0, np.int64))
        dispick.gene_mean_and_variance_csr(*csr, ci, n, GENES, *outs, t)
        for got, ref in zip(outs, want):
            assert bits_equal(got[:GENES], ref), (t, got[:GENES], ref)
            assert bits_equal(got[GENES:], outputs(got.dtype)[GENES:])
        if subset == "repeat":
            continue
        outs = [outputs(np.float32), outputs(np.float32), outputs(np.uint32)]
        dispick.gene_mean_and_variance_csc(*csc, mask_of(subset, t), n, GENES, *outs, t)
        for got, ref in zip(outs, want):
            assert bits_equal(got[:GENES], ref), (t, got[:GENES], ref)


@pytest.mark.parametrize("subset", SUBSETS)
@pytest.mark.parametrize("key", KEYS, ids=KEY_IDS)
def test_clipped_sums_exact(key, subset):
    (vtype, vname), (itype, _) = key
    want = ref_clipped(vname, subset)
    clip = ceilings(vname)
    csr, csc = arrays(vtype, itype)
    cells = cell_list(subset)
    n = ROWS if cells is None else len(cells)
    for t in THREADS:
        outs = [outputs(np.float32), outputs(np.float32)]
        ci = cells if cells is not None else (None if t % 2 else np.empty(0, np.int64))
        dispick.clipped_sum_csr(*csr, n, GENES, ci, clip, *outs, t)
        for got, ref in zip(outs, want):
            assert bits_equal(got[:GENES], ref), (t, got[:GENES], ref)
            assert np.isnan(got[GENES:]).all()
        if subset == "repeat":
            continue
        outs = [outputs(np.float32), outputs(np.float32)]
        dispick.clipped_sum_csc(*csc, mask_of(subset, t), clip, *outs, t)
        for got, ref in zip(outs, want):
            assert bits_equal(got[:GENES], ref), (t, got[:GENES], ref)


# --------------------------------------------------------------------------
# Hand-computed cases.

def one_row(values, genes, itype=np.int32):
    """A one-row CSR matrix, which is also the CSC matrix of its transpose."""
    return np.asarray(values), np.asarray(genes, itype), np.array([0, len(values)], itype)


@pytest.mark.parametrize("t", [1, 3])
def test_clipping_by_hand(t):
    data, idx, ptr = one_row(np.array([3.7, 4.2, 3.0, 0.4], np.float32), [0, 1, 2, 3])
    clip = np.array([3.0, 3.5, 3.0, 0.0], np.float32)
    s, q = np.zeros(4, np.float32), np.zeros(4, np.float32)
    dispick.clipped_sum_csr(data, idx, ptr, 1, 4, None, clip, s, q, t)
    assert s.tolist() == [3.0, 3.5, 3.0, 0.0] and q.tolist() == [9.0, 12.25, 9.0, 0.0]
    # 2^24 + 1 rounds to the ceiling 2^24 in single precision: summed in full
    data = np.array([2**24 + 1, 2**24 + 1], np.int64)
    cptr = np.array([0, 2], np.int32)
    s, q = np.zeros(1, np.float32), np.zeros(1, np.float32)
    dispick.clipped_sum_csc(data, np.array([0, 1], np.int32), cptr, None, np.array([2**24], np.float32), s, q, t)
    assert q[0] == np.float32(2**49 + 2**26)
    dispick.clipped_sum_csc(data, np.array([0, 1], np.int32), cptr, None, np.array([2**23], np.float32), s, q, t)
    assert s[0] == 2**24 and q[0] == 2**47


def test_mean_and_variance_by_hand():
    data, idx, ptr = one_row(np.array([2.9, 0.4, 0.0]), [0, 0, 1])
    mean, var, nz = np.zeros(3, np.float32), np.zeros(3, np.float32), np.zeros(3, np.uint32)
    dispick.gene_mean_and_variance_csr(data, idx, ptr, None, 4, 3, mean, var, nz, 2)
    assert mean.tolist() == [0.5, 0, 0] and var.tolist() == [1.0, 0, 0] and nz.tolist() == [2, 1, 0]
    # one cell: the variance has no pairs (NaN); no cells: the means are not finite either
    dispick.gene_mean_and_variance_csr(data, idx, ptr, None, 1, 3, mean, var, nz, 1)
    assert mean.tolist() == [2, 0, 0] and np.isnan(var).all()
    dispick.gene_mean_and_variance_csr(data, idx, ptr, None, 0, 3, mean, var, nz, 1)
    assert not np.isfinite(mean).any()


@pytest.mark.parametrize("t", [1, 2])
def test_variance_product_is_fused(t):
    """A constant gene: n*Q and S^2 are the same integer, but S^2 is rounded
    first, so the fused difference is the rounding error of S^2, not 0."""
    n, x = 61, 2**26 + 1
    data = np.full(n, x, np.int64)
    S, Q = np.array([n * x], np.uint64), np.array([n * x * x], np.uint64)
    want = mean_var_ref(S, Q, np.array([n]), n)
    assert want[1][0] != 0
    mean, var, nz = np.zeros(1, np.float32), np.zeros(1, np.float32), np.zeros(1, np.uint32)
    dispick.gene_mean_and_variance_csc(data, np.arange(n), np.array([0, n]), None, n, 1, mean, var, nz, t)
    for got, ref in zip((mean, var, nz), want):
        assert bits_equal(got, ref)
    dispick.gene_mean_and_variance_csr(data, np.zeros(n, np.int64), np.arange(n + 1), np.arange(n), n, 1,
                                       mean, var, nz, t)
    for got, ref in zip((mean, var, nz), want):
        assert bits_equal(got, ref)


def test_mask_of_zeros_selects_nothing():
    _, csc = arrays(np.float32, np.int32)
    mean, var, nz = np.ones(GENES, np.float32), np.ones(GENES, np.float32), np.ones(GENES, np.uint32)
    dispick.gene_mean_and_variance_csc(*csc, np.zeros(ROWS, bool), 5, GENES, mean, var, nz, 3)
    assert not mean.any() and not var.any() and not nz.any()


@pytest.mark.parametrize("t", [1, 4])
def test_zero_genes_is_nothing_to_do(t):
    s = np.full(2, 5, np.float32)
    # an empty indptr holds no genes at all
    for ptr in (np.empty(0, np.int32), np.zeros(1, np.int32)):
        dispick.clipped_sum_csc(np.empty(0, np.float32), np.empty(0, np.int32), ptr, None,
                                np.empty(0, np.float32), s, s, t)
    dispick.gene_mean_and_variance_csc(np.empty(0, np.float32), np.empty(0, np.int32), np.zeros(1, np.int32),
                                       None, 4, 0, s, s, np.zeros(0, np.uint32), t)
    dispick.gene_mean_and_variance_csr(np.empty(0, np.float32), np.empty(0, np.int32), np.zeros(1, np.int32),
                                       None, 4, 0, s, s, np.zeros(0, np.uint32), t)
    assert s.tolist() == [5, 5]


# --------------------------------------------------------------------------
# Dispatch.

def test_signatures_and_dispatch():
    for name in ["gene_mean_and_variance_csr", "gene_mean_and_variance_csc", "clipped_sum_csr", "clipped_sum_csc"]:
        assert list(getattr(dispick, name).__signatures__) == KEY_IDS
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        dispick.clipped_sum_csc(np.zeros(1, np.float32), np.zeros(1, np.uint32), None, None, None, None, None, 1)
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        dispick.clipped_sum_csc(np.zeros(1, np.int16), np.zeros(1, np.int32), None, None, None, None, None, 1)
    with pytest.raises(TypeError, match=r"^Expected at least 10 arguments, got 1$"):
        dispick.gene_mean_and_variance_csr(np.zeros(1, np.float32))
    with pytest.raises(TypeError, match=r"^Expected at least 8 arguments, got 0$"):
        dispick.clipped_sum_csc()
    # indptr must have the index type of indices
    csr, _ = arrays(np.float32, np.int64)
    with pytest.raises(ValueError):
        dispick.clipped_sum_csr(csr[0], csr[1], csr[2].astype(np.int32), ROWS, GENES, None,
                                ceilings("float"), *outputs(np.float32, 0).reshape(1, -1).repeat(2, 0), 1)


def test_keywords_dispatch_like_positions():
    (data, idx, ptr), _ = arrays(np.float64, np.int64)
    clip = ceilings("double")
    a = [np.zeros(GENES, np.float32) for _ in range(4)]
    dispick.clipped_sum_csr(data, idx, ptr, ROWS, GENES, None, clip, a[0], a[1], 2)
    dispick.clipped_sum_csr(num_threads=2, squared_batch_counts_sum=a[3], batch_counts_sum=a[2], clip_val=clip,
                            cell_indices=None, num_dataset_genes=GENES, num_cells=ROWS, indptr=ptr, indices=idx,
                            data=data)
    assert bits_equal(a[0], a[2]) and bits_equal(a[1], a[3])


# --------------------------------------------------------------------------
# Argument checks: refused before any output is written.

def call_args(name):
    csr, csc = arrays(np.float32, np.int32)
    clip = ceilings("float")
    o = lambda d=np.float32: np.full(GENES, 9, d)  # noqa: E731
    return {
        "mv_csr": dict(data=csr[0], indices=csr[1], indptr=csr[2], cell_indices=None, num_cells=ROWS,
                       num_dataset_genes=GENES, mean=o(), var=o(), nonzero_count=o(np.uint32), num_threads=3),
        "mv_csc": dict(data=csc[0], indices=csc[1], indptr=csc[2], cell_mask=None, num_cells=ROWS,
                       num_dataset_genes=GENES, mean=o(), var=o(), nonzero_count=o(np.uint32), num_threads=3),
        "cl_csr": dict(data=csr[0], indices=csr[1], indptr=csr[2], num_cells=ROWS, num_dataset_genes=GENES,
                       cell_indices=None, clip_val=clip, batch_counts_sum=o(), squared_batch_counts_sum=o(),
                       num_threads=3),
        "cl_csc": dict(data=csc[0], indices=csc[1], indptr=csc[2], cell_mask=None, clip_val=clip,
                       batch_counts_sum=o(), squared_batch_counts_sum=o(), num_threads=3),
    }[name]


FUNCS = {"mv_csr": "gene_mean_and_variance_csr", "mv_csc": "gene_mean_and_variance_csc",
         "cl_csr": "clipped_sum_csr", "cl_csc": "clipped_sum_csc"}


def read_only(a):
    a.flags.writeable = False
    return a


def bad_ptr(p, at, value):
    p = p.copy()
    p[at] = value
    return p


def bad_idx(name, value):
    a = call_args(name)
    i = a["indices"].copy()
    # NumPy 2 refuses to store a Python integer the type cannot hold; NumPy 1.x wraps it
    # (with a warning): refuse it on both
    if not np.iinfo(i.dtype).min <= value <= np.iinfo(i.dtype).max:
        raise OverflowError(f"{value} does not fit {i.dtype}")
    i[10] = value
    return i


ERRORS = [
    ("mv_csr", lambda a: dict(indices=a["indices"][:-1]),
     ValueError, r"^data has \d+ elements but indices has \d+; a matrix has one of each per stored entry$"),
    ("mv_csr", lambda a: dict(var=a["var"][:-1]), ValueError, r"^var has 22 elements, but there are 23 genes$"),
    ("mv_csr", lambda a: dict(cell_indices=np.array([0, 61]), num_cells=2),
     ValueError, r"^cell_indices\[1\] = 61 is outside the matrix's 61 rows$"),
    ("mv_csr", lambda a: dict(cell_indices=np.array([-1]), num_cells=1),
     ValueError, r"^cell_indices\[0\] = -1 is outside the matrix's 61 rows$"),
    ("mv_csr", lambda a: dict(cell_indices=np.array([1, 2]), num_cells=3),
     ValueError, r"^cell_indices has 2 elements, fewer than num_cells \(3\)$"),
    ("mv_csr", lambda a: dict(indices=bad_idx("mv_csr", 23)),
     ValueError, r"^indices\[10\] = 23 is not a gene number below 23$"),
    ("mv_csr", lambda a: dict(indices=bad_idx("mv_csr", -1), num_threads=1),
     ValueError, r"^indices\[10\] = -1 is not a gene number below 23$"),
    ("mv_csr", lambda a: dict(indptr=bad_ptr(a["indptr"], 4, 10**6), cell_indices=np.arange(61), num_cells=61),
     ValueError, r"^indptr\[4\] = 1000000 points past the \d+ stored entries \(row 3 ends there\)$"),
    ("mv_csr", lambda a: dict(indptr=None), TypeError, None),
    ("mv_csr", lambda a: dict(mean=None), TypeError, None),
    ("mv_csc", lambda a: dict(indptr=a["indptr"][:-1]),
     ValueError, r"^indptr has 23 entries, but 23 genes need 24 column pointers$"),
    ("mv_csc", lambda a: dict(nonzero_count=a["nonzero_count"][:3]),
     ValueError, r"^nonzero_count has 3 elements, but there are 23 genes$"),
    ("mv_csc", lambda a: dict(cell_mask=np.ones(60, bool)),
     ValueError, r"^indices\[\d+\] = 60 is outside cell_mask, which has 60 elements$"),
    ("mv_csc", lambda a: dict(data=a["data"][:-1]),
     ValueError, r"^indptr\[22\] = \d+ points past the \d+ stored entries \(column 21 ends there\)$"),
    ("mv_csc", lambda a: dict(data=None), TypeError, None),
    ("mv_csc", lambda a: dict(cell_mask=read_only(np.ones(ROWS, bool))), ValueError, "read-only"),
    ("cl_csr", lambda a: dict(num_cells=60),
     ValueError, r"^indptr has 62 entries, but num_cells = 60 rows need 61 row pointers$"),
    ("cl_csr", lambda a: dict(cell_indices=np.arange(5), num_cells=4),
     ValueError, r"^cell_indices has 5 elements, but num_cells is 4$"),
    ("cl_csr", lambda a: dict(cell_indices=np.array([2, 99]), num_cells=2),
     ValueError, r"^cell_indices\[1\] = 99 is outside the matrix's 61 rows$"),
    ("cl_csr", lambda a: dict(clip_val=a["clip_val"][:-1]),
     ValueError, r"^clip_val has 22 elements, but there are 23 genes$"),
    ("cl_csr", lambda a: dict(indices=bad_idx("cl_csr", 2**32 + 1)),
     ValueError, None),   # int32 indices cannot hold it: the conversion refuses
    ("cl_csr", lambda a: dict(clip_val=None), TypeError, None),
    ("cl_csc", lambda a: dict(squared_batch_counts_sum=a["squared_batch_counts_sum"][:1]),
     ValueError, r"^squared_batch_counts_sum has 1 elements, but there are 23 genes$"),
    ("cl_csc", lambda a: dict(cell_mask=np.ones(3, np.uint8)),
     ValueError, r"^indices\[\d+\] = \d+ is outside cell_mask, which has 3 elements$"),
    ("cl_csc", lambda a: dict(indptr=bad_ptr(a["indptr"], 23, 10**7)),
     ValueError, r"^indptr\[23\] = 10000000 points past the \d+ stored entries \(column 22 ends there\)$"),
    ("cl_csc", lambda a: dict(indices=None), TypeError, None),
]


@pytest.mark.parametrize("name,change,exc,msg", ERRORS)
def test_refused_before_any_write(name, change, exc, msg):
    a = call_args(name)
    try:
        a.update(change(a))
    except OverflowError:   # a value the index type cannot hold
        return
    before = {k: v.copy() for k, v in a.items() if isinstance(v, np.ndarray) and v.flags.writeable}
    with pytest.raises(exc, match=msg):
        getattr(dispick, FUNCS[name])(**a)
    for k, v in before.items():
        assert bits_equal(a[k], v), k


def test_wide_gene_number_is_refused():
    """An int64 column index is used at full width, not by its low 32 bits."""
    (data, idx, ptr), _ = arrays(np.float32, np.int64)
    idx = idx.copy()
    idx[0] = 2**32
    o = np.zeros(GENES, np.float32)
    with pytest.raises(ValueError, match=r"^indices\[0\] = 4294967296 is not a gene number below 23$"):
        dispick.clipped_sum_csr(data, idx, ptr, ROWS, GENES, None, ceilings("float"), o, o, 2)


def test_short_team_gives_the_same_bits():
    """With the runtime granting fewer threads than asked, every share still runs."""
    code = (
        "import numpy as np, test_dispick as t\n"
        "for key in t.KEYS[8:10]:\n"
        "    t.test_mean_and_variance_exact(key, 'cells')\n"
        "    t.test_clipped_sums_exact(key, 'all')\n"
        "    t.test_clipped_sums_exact(key, 'repeat')\n"
    )
    env = dict(os.environ, OMP_THREAD_LIMIT="2", PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(__file__), env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
