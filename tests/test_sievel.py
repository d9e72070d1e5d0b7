"""sievel: per-cell quality metrics and cell masks against scipy.sparse."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from tovan import load

THREADS = [0, 1, 2, 3, 8]
VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX = [np.int32, np.int64]
KEYS = [(v, i) for v in VALUES for i in INDEX]
C_NAME = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
          np.float32: "float", np.float64: "double"}


@pytest.fixture(scope="module")
def sv():
    return load("sievel")


# ---------------------------------------------------------------------------
# Matrices and the independent oracle.

def random_counts(seed, n_cells, n_genes, value, index, max_row=30):
    """CSR arrays with empty rows, stored zeros, repeated columns and values
    that exercise the 32-bit addend (negative int32, uint64 beyond 2^32,
    fractional floats)."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, max_row, n_cells)
    lengths[rng.random(n_cells) < 0.15] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    nnz = int(indptr[-1])
    indices = rng.integers(0, n_genes, nnz).astype(index)   # unsorted, with repeats
    if np.issubdtype(value, np.floating):
        data = rng.random(nnz) * 40
        data[rng.random(nnz) < 0.1] = 0.0
        data[rng.random(nnz) < 0.05] = -0.5          # truncates to 0
        data[rng.random(nnz) < 0.05] = 0.9           # truncates to 0
        data = data.astype(value)
    else:
        data = rng.integers(0, 50, nnz).astype(value)
        data[rng.random(nnz) < 0.1] = 0
        if value == np.int32:
            data[rng.random(nnz) < 0.02] = -1
        if value == np.uint64:
            data[rng.random(nnz) < 0.02] = 2**32 + 5
        if value == np.int64:
            data[rng.random(nnz) < 0.02] = -(2**33) + 7
    # a few rows made entirely of stored zeros
    for r in rng.choice(n_cells, 5, replace=False):
        data[indptr[r]:indptr[r + 1]] = 0
    if value == np.float64:
        data[rng.random(nnz) < 0.02] = 3e9 + 0.5    # above 2^31, below 2^32
    mt = rng.random(n_genes) < 0.2
    return data, indices, indptr, mt


def marks(layout, n_genes, rng):
    """Mitochondrial marks: scattered, a few neighbouring genes, or none."""
    if layout == "scattered":
        return rng.random(n_genes) < 0.2
    mt = np.zeros(n_genes, np.uint8)
    if layout == "neighbours":
        mt[n_genes // 2:n_genes // 2 + 3] = [1, 2, 255]
    return mt


def addends(data):
    """Truncated toward zero; a float that is no 32-bit count adds 0."""
    if np.issubdtype(data.dtype, np.floating):
        with np.errstate(invalid="ignore"):
            ok = (data > -1) & (data < 2.0**32)
        return np.where(ok, np.trunc(np.where(ok, data, 0)), 0).astype(np.int64).astype(np.uint32)
    return data.astype(np.uint32)   # low 32 bits of the pattern


def oracle(data, indices, indptr, mt, n_genes):
    n = len(indptr) - 1
    U = sp.csr_matrix((addends(data).astype(np.uint64), indices, indptr), shape=(n, n_genes))
    total = np.asarray(U.sum(axis=1)).ravel().astype(np.uint32)
    mts = (U @ (mt != 0).astype(np.uint64)).astype(np.uint32)
    nnz = U.getnnz(axis=1).astype(np.uint32)
    with np.errstate(invalid="ignore", divide="ignore"):
        frac = mts.astype(np.float32) / total.astype(np.float32)
    return total, nnz, frac, mts


def to_csc(data, indices, indptr, n_genes):
    """CSC arrays of the same matrix, entries of one gene in row order."""
    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    order = np.argsort(indices, kind="stable")
    cptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=n_genes))]).astype(indptr.dtype)
    return data[order], rows[order].astype(indices.dtype), cptr


def same_floats(a, b):
    """Bitwise equal, NaN where the other is NaN."""
    na, nb = np.isnan(a), np.isnan(b)
    return np.array_equal(na, nb) and np.array_equal(a[~na].view(np.uint32), b[~nb].view(np.uint32))


def metrics(fn, data, indices, indptr, mt, n_cells, threads, fill=7):
    counts = np.full(n_cells, fill, np.uint32)
    genes = np.full(n_cells, fill, np.uint32)
    frac = np.full(n_cells, fill, np.float32)
    assert fn(data, indices, indptr, mt, counts, genes, frac, threads) is None
    return counts, genes, frac


# ---------------------------------------------------------------------------
# Metrics.

@pytest.mark.parametrize("layout", ["scattered", "neighbours", "none"])
@pytest.mark.parametrize("value,index", KEYS)
def test_metrics_against_scipy(sv, value, index, layout):
    n_cells, n_genes = 600, 70
    data, indices, indptr, _ = random_counts(11, n_cells, n_genes, value, index)
    mt = marks(layout, n_genes, np.random.default_rng(4))
    total, nnz, frac, _ = oracle(data, indices, indptr, mt, n_genes)
    cd, ci, cp = to_csc(data, indices, indptr, n_genes)
    first = None
    for threads in THREADS:
        for fn, args in ((sv.sievel_metrics_csr, (data, indices, indptr)),
                         (sv.sievel_metrics_csc, (cd, ci, cp))):
            c, g, f = metrics(fn, *args, mt, n_cells, threads)
            assert np.array_equal(c, total)
            assert np.array_equal(g, nnz)
            assert same_floats(f, frac)
            if first is None:
                first = f
            # every form and thread count writes the same bits, NaNs included
            assert np.array_equal(f.view(np.uint32), first.view(np.uint32))
    assert np.isnan(frac).any() and not np.isnan(frac).all()
    assert (frac > 0).any() == (layout != "none")


def test_metrics_hand_cases(sv):
    # cell 0: 2.7, 0.9, 1.0 (mito) -> 3 counts, 3 entries, 1/3
    # cell 1: empty; cell 2: two stored zeros; cell 3: mt 2^24 + 1 of 2^24 + 3
    data = np.array([2.7, 0.9, 1.0, 0.0, 0.0, 2**24 + 1, 2.0], np.float64)
    indices = np.array([0, 1, 2, 0, 2, 2, 1], np.int32)
    indptr = np.array([0, 3, 3, 5, 7], np.int32)
    mt = np.array([0, 0, 255], np.uint8)
    for threads in (1, 3):
        c, g, f = metrics(sv.sievel_metrics_csr, data, indices, indptr, mt, 4, threads)
        assert c.tolist() == [3, 0, 0, 2**24 + 3]
        assert g.tolist() == [3, 0, 2, 2]
        assert f[0] == np.float32(0.33333334)
        assert np.isnan(f[1]) and np.isnan(f[2])
        # both sums rounded to float32 before the division
        assert f[3] == np.float32(0.99999976)
        assert f[3] == np.float32(2**24) / np.float32(2**24 + 4)


@pytest.mark.parametrize("value,stored,adds", [
    (np.uint64, 2**32 + 5, 5),
    (np.int32, -1, 2**32 - 1),
    (np.int64, -2, 2**32 - 2),
    (np.float32, 2.7, 2),
    (np.float64, -0.5, 0),
    (np.float32, -0.0, 0),
    (np.float64, 3e9 + 0.9, 3_000_000_000),
    (np.float32, 2.0**32 - 256, 2**32 - 256),
    (np.float32, 2.0**31, 2**31),
    # floats that are no 32-bit count add nothing
    (np.float32, -1.0, 0),
    (np.float64, -7.5, 0),
    (np.float32, 2.0**32, 0),
    (np.float64, 1e300, 0),
    (np.float32, np.inf, 0),
    (np.float64, -np.inf, 0),
    (np.float32, np.nan, 0),
])
@pytest.mark.parametrize("where", [0, 5, 9])
def test_addend_rules(sv, value, stored, adds, where):
    # one row of ten entries (long enough for the vector paths): nine ones in
    # ordinary genes and the value under test in the one mitochondrial gene
    data = np.ones(10, value)
    data[where] = stored
    indices = np.arange(10, dtype=np.int64)
    indptr = np.array([0, 10], np.int64)
    mt = np.zeros(10, bool)
    mt[where] = True
    c, g, f = metrics(sv.sievel_metrics_csr, data, indices, indptr, mt, 1, 1)
    total = (9 + adds) % 2**32
    assert c[0] == total and g[0] == 10
    assert f[0] == np.float32(adds) / np.float32(total)
    C = to_csc(data, indices, indptr, 10)
    c2, g2, f2 = metrics(sv.sievel_metrics_csc, *C, mt, 1, 1)
    assert c2[0] == c[0] and g2[0] == 10 and f2[0] == f[0]


def test_total_wraps_modulo_2_32(sv):
    data = np.array([2**31, 2**31, 3], np.uint32)
    indices = np.array([0, 1, 1], np.int32)
    indptr = np.array([0, 3], np.int32)
    mt = np.array([1, 0], np.uint8)
    c, g, f = metrics(sv.sievel_metrics_csr, data, indices, indptr, mt, 1, 1)
    assert c[0] == 3 and g[0] == 3
    assert f[0] == np.float32(2**31) / np.float32(3)
    # a wrapped total of 0 with a mitochondrial sum: +infinity
    data = np.array([2**31, 2**31], np.uint32)
    c, g, f = metrics(sv.sievel_metrics_csr, data, indices[:2], np.array([0, 2], np.int32), mt, 1, 1)
    assert c[0] == 0 and f[0] == np.inf


def test_csc_extra_entries(sv):
    # The serial form clears num_counts and num_genes_per_cell over their
    # whole length; the threaded form writes exactly one entry per cell.
    data = np.array([1, 2, 3], np.int32)
    indices = np.array([0, 1, 1], np.int32)
    indptr = np.array([0, 1, 2, 3], np.int32)
    mt = np.zeros(3, bool)
    for threads, tail in ((1, 0), (3, 9)):
        counts = np.full(2, 9, np.uint32)
        genes = np.full(4, 9, np.uint32)
        frac = np.full(3, 9, np.float32)
        sv.sievel_metrics_csc(data, indices, indptr, mt, counts, genes, frac, threads)
        assert counts.tolist() == [1, 5]
        assert genes.tolist() == [1, 2, tail, tail]
        assert frac.tolist() == [0, 0, 9]


@pytest.mark.parametrize("threads", [1, 4])
def test_no_cells(sv, threads):
    empty_i = np.zeros(0, np.int32)
    out = np.zeros(0, np.uint32)
    frac = np.zeros(0, np.float32)
    sv.sievel_metrics_csr(np.zeros(0, np.float32), empty_i, np.zeros(1, np.int32), np.zeros(0, bool), out, out,
                          frac, threads)
    # CSC: five genes, no entries, no cells
    sv.sievel_metrics_csc(np.zeros(0, np.float32), empty_i, np.zeros(6, np.int32), np.zeros(5, bool), out, out,
                          frac, threads)
    sv.mito_mask_csc(np.zeros(0, np.float32), empty_i, np.zeros(6, np.int32), np.zeros(5, bool), 0.5,
                     np.zeros(0, bool), threads)
    sv.mito_mask_csr(np.zeros(0, np.float32), empty_i, np.zeros(1, np.int32), np.zeros(0, bool), 0.5,
                     np.zeros(0, bool), threads)
    for fn in (sv.malat1_mask_csr, sv.malat1_mask_csr_scan):
        assert fn(empty_i, np.zeros(1, np.int32), 3, np.zeros(0, bool), threads) is None
    assert sv.malat1_mask_csr_check(empty_i, np.zeros(1, np.int32), 3, np.zeros(0, bool), threads) == (True, True)


# ---------------------------------------------------------------------------
# Mitochondrial mask.

@pytest.mark.parametrize("layout", ["scattered", "neighbours"])
@pytest.mark.parametrize("value,index", KEYS)
def test_mito_mask_against_scipy(sv, value, index, layout):
    n_cells, n_genes = 500, 60
    data, indices, indptr, _ = random_counts(12, n_cells, n_genes, value, index)
    mt = marks(layout, n_genes, np.random.default_rng(5))
    total, _, _, mts = oracle(data, indices, indptr, mt, n_genes)
    cd, ci, cp = to_csc(data, indices, indptr, n_genes)
    with np.errstate(invalid="ignore", divide="ignore"):
        q = mts.astype(np.float32) / total.astype(np.float32)
    for thr in (0.0, 0.1, 1 / 3, 1.0):
        expect = ((total > 0) & (q <= np.float32(thr))).astype(np.uint8)
        for threads in THREADS:
            for fn, args in ((sv.mito_mask_csr, (data, indices, indptr)), (sv.mito_mask_csc, (cd, ci, cp))):
                mask = np.full(n_cells, 7, np.uint8)
                assert fn(*args, mt, thr, mask, threads) is None
                assert np.array_equal(mask, expect), (fn, thr, threads)


def test_mito_mask_agrees_with_metrics(sv):
    data, indices, indptr, mt = random_counts(5, 400, 50, np.float32, np.int32)
    _, _, frac = metrics(sv.sievel_metrics_csr, data, indices, indptr, mt, 400, 2)
    for thr in (0.05, 0.2, 0.5):
        mask = np.zeros(400, bool)
        sv.mito_mask_csr(data, indices, indptr, mt, thr, mask, 3)
        assert np.array_equal(mask, frac <= np.float32(thr))   # NaN never passes


def test_mito_mask_hand_cases(sv):
    # cell 0: 1 of 3 mitochondrial; cell 1: all mitochondrial; cell 2: only
    # values below 1; cell 3: empty; cell 4: nothing mitochondrial
    data = np.array([1.0, 2.0, 5.0, 0.9, 0.5, 4.0], np.float32)
    indices = np.array([0, 1, 0, 0, 1, 1], np.int64)
    indptr = np.array([0, 2, 3, 5, 5, 6], np.int64)
    mt = np.array([1, 0], bool)
    cases = {1 / 3: [1, 0, 0, 0, 1], 0.0: [0, 0, 0, 0, 1], 1.0: [1, 1, 0, 0, 1], 5.0: [1, 1, 0, 0, 1],
             0.3333: [0, 0, 0, 0, 1]}
    for thr, expect in cases.items():
        mask = np.full(5, 3, np.int8)
        sv.mito_mask_csr(data, indices, indptr, mt, thr, mask, 1)
        assert mask.tolist() == expect, thr


# ---------------------------------------------------------------------------
# MALAT1 masks.

def malat1_matrix(seed, kind, index, n_cells=400, n_genes=40):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 12, n_cells)
    lengths[:20] = 0
    lengths[20:40] = 1
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    rows = []
    for n in lengths:
        if kind == "sorted":
            r = np.sort(rng.choice(n_genes, n, replace=False))
        elif kind == "duplicated":
            r = np.sort(rng.integers(0, n_genes, n))
        else:
            r = rng.choice(n_genes, n, replace=False)
        rows.append(r)
    indices = np.concatenate(rows).astype(index)
    if kind == "duplicated":   # make sure some row repeats a column
        r = int(np.argmax(lengths >= 3))
        indices[indptr[r] + 1] = indices[indptr[r]]
    return indices, indptr


def scipy_flags(indices, indptr):
    X = sp.csr_matrix((np.ones(len(indices), np.float32), indices, indptr), shape=(len(indptr) - 1, 1000))
    return bool(X.has_canonical_format), bool(X.has_sorted_indices)


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("kind", ["sorted", "duplicated", "unsorted"])
def test_malat1_masks(sv, index, kind):
    indices, indptr = malat1_matrix(21, kind, index)
    n = len(indptr) - 1
    flags = scipy_flags(indices, indptr)
    assert flags == {"sorted": (True, True), "duplicated": (False, True), "unsorted": (False, False)}[kind]
    for x in (0, 7, 39, -1, 1000):
        expect = np.array([x in indices[indptr[r]:indptr[r + 1]] for r in range(n)], np.uint8)
        for threads in THREADS:
            scan = np.full(n, 5, np.uint8)
            sv.malat1_mask_csr_scan(indices, indptr, x, scan, threads)
            assert np.array_equal(scan, expect)
            check = np.full(n, 5, np.uint8)
            assert sv.malat1_mask_csr_check(indices, indptr, x, check, threads) == flags
            assert np.array_equal(check, expect)
            bs = np.full(n, 5, np.uint8)
            sv.malat1_mask_csr(indices, indptr, x, bs, threads)
            if kind != "unsorted":
                assert np.array_equal(bs, expect)
            else:   # never a hit that is not there
                assert not (bs & ~expect.astype(bool)).any() and set(np.unique(bs)) <= {0, 1}


@pytest.mark.parametrize("row,x,expect,flags", [
    ([3, 3], 3, (1, 1, 1), (False, True)),
    ([5, 2], 2, (0, 1, 1), (False, False)),
    ([2, 5], 5, (1, 1, 1), (True, True)),
    ([4], 4, (1, 1, 1), (True, True)),
])
def test_malat1_hand_cases(sv, row, x, expect, flags):
    indices = np.array(row, np.int32)
    indptr = np.array([0, 0, len(row)], np.int32)
    got = []
    for fn in (sv.malat1_mask_csr, sv.malat1_mask_csr_scan, sv.malat1_mask_csr_check):
        mask = np.full(2, 9, np.uint8)
        r = fn(indices, indptr, x, mask, 1)
        assert mask[0] == 0
        got.append(int(mask[1]))
        if fn is sv.malat1_mask_csr_check:
            assert r == flags
    assert tuple(got) == expect


def test_malat1_index_out_of_range(sv):
    indices = np.array([0, 1], np.int32)
    indptr = np.array([0, 2], np.int32)
    mask = np.full(1, 9, np.uint8)
    with pytest.raises(OverflowError):
        sv.malat1_mask_csr(indices, indptr, 2**31, mask, 1)
    assert mask[0] == 9
    sv.malat1_mask_csr(indices.astype(np.int64), indptr.astype(np.int64), 2**31, mask, 1)
    assert mask[0] == 0


# ---------------------------------------------------------------------------
# Sound behaviour on bad input: checked before anything is written.

def small_csr():
    data = np.array([1, 2, 3], np.float32)
    indices = np.array([0, 1, 1], np.int32)
    indptr = np.array([0, 1, 3], np.int32)
    return data, indices, indptr, np.array([1, 0], bool)


@pytest.mark.parametrize("which,length,msg", [
    ("num_counts", 1, "num_counts has 1 elements, but the matrix has 2 cells"),
    ("num_genes_per_cell", 0, "num_genes_per_cell has 0 elements, but the matrix has 2 cells"),
    ("mito_fraction", 1, "mito_fraction has 1 elements, but the matrix has 2 cells"),
])
def test_metrics_csr_short_outputs(sv, which, length, msg):
    data, indices, indptr, mt = small_csr()
    outs = {"num_counts": np.full(2, 9, np.uint32), "num_genes_per_cell": np.full(2, 9, np.uint32),
            "mito_fraction": np.full(2, 9, np.float32)}
    outs[which] = outs[which][:length]
    with pytest.raises(ValueError, match=msg):
        sv.sievel_metrics_csr(data, indices, indptr, mt, *outs.values(), 2)
    assert all((o == 9).all() for o in outs.values())


def test_csc_short_outputs_and_genes(sv):
    data, indices, indptr, mt = small_csr()   # read as CSC: 2 genes, cells 0..1
    counts, genes, frac = np.full(2, 9, np.uint32), np.full(1, 9, np.uint32), np.full(2, 9, np.float32)
    with pytest.raises(ValueError, match=r"num_genes_per_cell has 1 elements, but num_counts has 2 \(one per cell\)"):
        sv.sievel_metrics_csc(data, indices, indptr, mt, counts, genes, frac, 1)
    with pytest.raises(ValueError, match=r"mito_fraction has 1 elements, but num_counts has 2 \(one per cell\)"):
        sv.sievel_metrics_csc(data, indices, indptr, mt, counts, np.zeros(2, np.uint32), frac[:1], 1)
    for fn, args in ((sv.sievel_metrics_csc, (counts, np.zeros(2, np.uint32), frac)),
                     (sv.mito_mask_csc, (0.5, np.zeros(2, bool)))):
        with pytest.raises(ValueError, match="mt_genes has 1 elements, but the matrix has 2 genes"):
            fn(data, indices, indptr, mt[:1], *args, 2)
    assert (counts == 9).all()


def test_short_masks(sv):
    data, indices, indptr, mt = small_csr()
    mask = np.full(1, 9, np.uint8)
    with pytest.raises(ValueError, match="mito_mask has 1 elements, but the matrix has 2 cells"):
        sv.mito_mask_csr(data, indices, indptr, mt, 0.5, mask, 2)
    for fn in (sv.malat1_mask_csr, sv.malat1_mask_csr_scan, sv.malat1_mask_csr_check):
        with pytest.raises(ValueError, match="MALAT1_mask has 1 elements, but the matrix has 2 cells"):
            fn(indices, indptr, 1, mask, 2)
    assert mask[0] == 9


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("bad", [2, -1])
def test_csc_cell_out_of_range(sv, threads, bad):
    # CSC entries name their cell; one past the outputs is refused before
    # any output is written
    data = np.array([1, 2, 3, 4], np.int64)
    indices = np.array([0, 1, bad, 0], np.int64)
    indptr = np.array([0, 2, 3, 4], np.int64)
    mt = np.array([0, 1, 0], bool)
    counts, genes, frac = np.full(2, 9, np.uint32), np.full(2, 9, np.uint32), np.full(2, 9, np.float32)
    msg = rf"indices\[2\] = {bad} is not a cell: %s has 2 elements \(one per cell\)"
    with pytest.raises(ValueError, match=msg % "num_counts"):
        sv.sievel_metrics_csc(data, indices, indptr, mt, counts, genes, frac, threads)
    mask = np.full(2, 9, np.uint8)
    with pytest.raises(ValueError, match=msg % "mito_mask"):
        sv.mito_mask_csc(data, indices, indptr, mt, 0.5, mask, threads)
    assert (counts == 9).all() and (genes == 9).all() and (frac == 9).all() and (mask == 9).all()


@pytest.mark.parametrize("indptr,msg", [
    ([0, 1, 4], r"indptr must point within data and indices \(indptr\[0\] = 0, indptr\[-1\] = 4, "
                r"len\(data\) = 3, len\(indices\) = 3\)"),
    ([-1, 1, 3], r"indptr\[0\] = -1"),
    ([2, 1, 1], r"indptr\[0\] = 2, indptr\[-1\] = 1"),
])
def test_indptr_outside_entries(sv, indptr, msg):
    data, indices, _, mt = small_csr()
    p = np.array(indptr, np.int32)
    out = np.full(2, 9, np.uint32)
    frac = np.full(2, 9, np.float32)
    mask = np.full(2, 9, np.uint8)
    with pytest.raises(ValueError, match=msg):
        sv.sievel_metrics_csr(data, indices, p, mt, out, out, frac, 2)
    with pytest.raises(ValueError, match=msg):
        sv.mito_mask_csr(data, indices, p, mt, 0.5, mask, 2)
    with pytest.raises(ValueError, match=msg):
        sv.sievel_metrics_csc(data, indices, p, np.ones(2, bool), out, out, frac, 2)
    with pytest.raises(ValueError, match=msg):
        sv.mito_mask_csc(data, indices, p, np.ones(2, bool), 0.5, mask, 2)
    with pytest.raises(ValueError, match="indptr must point within indices"):
        sv.malat1_mask_csr_check(indices, p, 1, mask, 2)
    assert (out == 9).all() and (mask == 9).all() and (frac == 9).all()


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("inner,msg,malat1_msg", [
    (9, "indptr[1] = 9 points past the 3 stored entries (row 0 ends there)",
     "indptr[1] = 9 points past the 3 stored entries (row 0 ends there)"),
    (-1, "indptr[1] = -1 points past the 3 stored entries (row 0 ends there)",
     "indptr[1] = -1 points before the stored entries (row 1 starts there)"),
])
def test_inner_pointer_outside_entries(sv, threads, inner, msg, malat1_msg):
    # the first and last pointers are sound; a pointer between them is not
    data, indices, _, mt = small_csr()
    for index in (np.int32, np.int64):
        p = np.array([0, inner, 3], index)
        idx = indices.astype(index)
        out = np.full(2, 9, np.uint32)
        frac = np.full(2, 9, np.float32)
        mask = np.full(2, 9, np.uint8)
        with pytest.raises(ValueError, match=re.escape(msg)):
            sv.sievel_metrics_csr(data, idx, p, mt, out, out, frac, threads)
        with pytest.raises(ValueError, match=re.escape(msg)):
            sv.mito_mask_csr(data, idx, p, mt, 0.5, mask, threads)
        for f in (sv.malat1_mask_csr, sv.malat1_mask_csr_scan, sv.malat1_mask_csr_check):
            with pytest.raises(ValueError, match=re.escape(malat1_msg)):
                f(idx, p, 1, mask, threads)


@pytest.mark.parametrize("threads", [1, 2])
def test_row_ending_far_below_its_start(sv, threads):
    # row 0 runs from 1 down to -2**63: empty, with no length taken from the
    # difference; row 1 then starts below the entries
    _, indices, _, _ = small_csr()
    p = np.array([1, -2**63, 3], np.int64)
    mask = np.full(2, 9, np.uint8)
    msg = f"indptr[1] = {-2**63} points before the stored entries (row 1 starts there)"
    for f in (sv.malat1_mask_csr, sv.malat1_mask_csr_scan, sv.malat1_mask_csr_check):
        with pytest.raises(ValueError, match=re.escape(msg)):
            f(indices.astype(np.int64), p, 1, mask, threads)


def test_none_and_read_only(sv):
    data, indices, indptr, mt = small_csr()
    out, frac = np.zeros(2, np.uint32), np.zeros(2, np.float32)
    for pos in range(7):
        args = [data, indices, indptr, mt, out, out, frac]
        args[pos] = None
        with pytest.raises(TypeError):
            sv.sievel_metrics_csr["float|int"](*args, 1)
    with pytest.raises(TypeError):
        sv.malat1_mask_csr_scan(indices, indptr, 1, None, 1)
    ro = mt.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        sv.mito_mask_csr(data, indices, indptr, ro, 0.5, np.zeros(2, bool), 1)


def test_module_layout(sv):
    names = [k for k in vars(sv) if not k.startswith("__")]
    assert names == ["malat1_mask_csr", "malat1_mask_csr_check", "malat1_mask_csr_scan", "mito_mask_csr",
                     "mito_mask_csc", "sievel_metrics_csr", "sievel_metrics_csc"]
    assert sv.__test__ == {}
    keys = [f"{C_NAME[v]}|{C_NAME[i]}" for v, i in KEYS]
    for name in names[3:]:
        assert list(getattr(sv, name).__signatures__) == keys
    assert list(sv.malat1_mask_csr.__signatures__) == ["int", "long long"]
    inst = sv.sievel_metrics_csr.__signatures__["unsigned long long|long long"]
    assert "sievel_metrics_csr[const unsigned long long[::1],const long long[::1],const long long[::1]]" in repr(inst)
    inst = sv.malat1_mask_csr_check.__signatures__["long long"]
    assert "malat1_mask_csr_check[const long long[::1],const long long[::1],long long]" in repr(inst)


def test_short_team_gives_the_same_results(tmp_path):
    # The runtime may grant fewer threads than asked; every share still runs.
    code = (
        "import numpy as np, hashlib\n"
        "from tovan import load\n"
        "sv = load('sievel')\n"
        "rng = np.random.default_rng(2)\n"
        "n, G = 3000, 200\n"
        "p = np.concatenate([[0], np.cumsum(rng.integers(0, 40, n))]).astype(np.int32)\n"
        "idx = rng.integers(0, G, int(p[-1])).astype(np.int32)\n"
        "d = (rng.random(int(p[-1])) * 20).astype(np.float32)\n"
        "mt = rng.random(G) < 0.2\n"
        "h = hashlib.sha1()\n"
        "c = np.zeros(n, np.uint32); g = np.zeros(n, np.uint32); f = np.zeros(n, np.float32)\n"
        "sv.sievel_metrics_csr(d, idx, p, mt, c, g, f, 8); h.update(c); h.update(g); h.update(f)\n"
        "rows = np.repeat(np.arange(n), np.diff(p)).astype(np.int32); o = np.argsort(idx, kind='stable')\n"
        "cp = np.concatenate([[0], np.cumsum(np.bincount(idx, minlength=G))]).astype(np.int32)\n"
        "sv.sievel_metrics_csc(d[o], rows[o], cp, mt, c, g, f, 8); h.update(c); h.update(g); h.update(f)\n"
        "m = np.zeros(n, np.uint8)\n"
        "sv.mito_mask_csr(d, idx, p, mt, 0.2, m, 8); h.update(m)\n"
        "sv.mito_mask_csc(d[o], rows[o], cp, mt, 0.2, m, 8); h.update(m)\n"
        "h.update(repr(sv.malat1_mask_csr_check(idx, p, 5, m, 8)).encode()); h.update(m)\n"
        "print(h.hexdigest())\n"
    )
    env = dict(os.environ, OMP_THREAD_LIMIT="2", OMP_DYNAMIC="true")
    a = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path)
    env["OMP_THREAD_LIMIT"] = "64"
    env["OMP_DYNAMIC"] = "false"
    b = subprocess.run([sys.executable, "-c", code.replace(", 8)", ", 1)")], capture_output=True, text=True,
                       env=env, cwd=tmp_path)
    assert a.returncode == 0, a.stderr
    assert b.returncode == 0, b.stderr
    assert a.stdout == b.stdout
