"""groupstat: group sums and group non-zero counts over CSR and CSC input, against
scipy.sparse indicator-matrix products and np.bincount, at every key and several
thread counts."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from tovan import load

gs = load("groupstat")

VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDICES = [np.int32, np.int64]
KEYS = [(v, i) for v in VALUES for i in INDICES]
KEY_IDS = [f"{np.dtype(v).name}-{np.dtype(i).name}" for v, i in KEYS]
THREADS = [1, 2, 4, 7, 16, 0]
ROWS, GENES = 400, 37
U32 = 2**32


def matrix(seed=0, rows=ROWS, genes=GENES):
    """CSR arrays with unsorted rows, a few repeated columns, explicit zeros and empty rows.

    Values are integers in [-3, 12) plus, for the floating-point cases, a fraction.
    """
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 12, rows)
    lengths[rng.integers(0, rows, 20)] = 0
    indptr = np.zeros(rows + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = rng.integers(0, genes, nnz)
    whole = rng.integers(-3, 12, nnz)
    frac = rng.random(nnz).round(2)
    return indptr, indices, whole, frac


def values(whole, frac, dtype):
    if np.issubdtype(dtype, np.floating):
        return (whole + np.where(whole < 0, -frac, frac)).astype(dtype)
    return whole.astype(np.int64).astype(dtype)


def low32(v):
    """What a stored value adds to a group sum, as int64 in [0, 2^32)."""
    if v.dtype.kind == "f":
        return np.trunc(v.astype(np.float64)).astype(np.int64) % U32
    return (v.astype(np.uint64) & np.uint64(U32 - 1)).astype(np.int64)


def groups_csr(seed=1, rows=ROWS, num_groups=6):
    """Runs of cell numbers with repeats, a cell in two groups and an empty group."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(20, 120, num_groups)
    sizes[2] = 0
    cells = rng.integers(0, rows, int(sizes.sum())).astype(np.uint32)
    return cells, np.cumsum(sizes).astype(np.uint32)


def indicator(cells, ends, rows):
    """groups x rows matrix: how often each row is listed in each group."""
    starts = np.concatenate([[0], ends[:-1]]).astype(np.int64)
    g = np.repeat(np.arange(len(ends)), np.maximum(ends.astype(np.int64) - starts, 0))
    return sp.csr_matrix((np.ones(len(g), np.int64), (g, cells.astype(np.int64))), shape=(len(ends), rows))


def entries_of(cells, indptr):
    """Positions of the stored entries of the listed rows, in order."""
    if len(cells) == 0:
        return np.zeros(0, np.int64)
    return np.concatenate([np.arange(indptr[c], indptr[c + 1]) for c in cells])


def count_ref(cells, ends, indptr, indices, genes, weights=None):
    starts = np.concatenate([[0], ends[:-1]])
    out = np.zeros((len(ends), genes), np.float64 if weights is not None else np.int64)
    for g, (a, b) in enumerate(zip(starts, ends)):
        j = entries_of(cells[a:b], indptr) if a < b else np.zeros(0, np.int64)
        out[g] = np.bincount(indices[j], None if weights is None else weights[j], minlength=genes)
    return out


def to_csc(indptr, indices, data, genes):
    """CSC arrays of the same matrix, repeated entries kept in row order."""
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    order = np.argsort(indices, kind="stable")
    cptr = np.zeros(genes + 1, np.int64)
    np.cumsum(np.bincount(indices, minlength=genes), out=cptr[1:])
    return cptr, rows[order], data[order]


# --- group sums -------------------------------------------------------------------

@pytest.mark.parametrize("value, index", KEYS, ids=KEY_IDS)
def test_sum_csr_matches_indicator_product(value, index):
    indptr, indices, whole, frac = matrix()
    data = values(whole, frac, value)
    cells, ends = groups_csr()
    X = sp.csr_matrix((low32(data), indices, indptr), shape=(ROWS, GENES))
    expect = (indicator(cells, ends, ROWS) @ X).toarray() % U32
    for t in THREADS:
        result = np.full((len(ends) + 2, GENES), 77, np.uint32)
        gs.groupby_sum_csr(data, indices.astype(index), indptr.astype(index), cells, ends, result, t)
        assert np.array_equal(result[:-2], expect), t
        assert (result[-2:] == 77).all()   # rows past the groups are not touched


@pytest.mark.parametrize("value, index", KEYS, ids=KEY_IDS)
def test_sum_csc_matches_indicator_product(value, index):
    indptr, indices, whole, frac = matrix(3)
    data = values(whole, frac, value)
    rng = np.random.default_rng(4)
    num_groups = 5
    group_map = rng.integers(-1, num_groups - 1, ROWS).astype(np.int32)   # group 4 has no cell
    X = sp.csr_matrix((low32(data), indices, indptr), shape=(ROWS, GENES))
    member = sp.csr_matrix((np.ones(ROWS, np.int64), (np.maximum(group_map, 0), np.arange(ROWS))),
                           shape=(num_groups, ROWS)).multiply((group_map >= 0)[None, :])
    expect = (member @ X).toarray() % U32
    cptr, cidx, cdata = to_csc(indptr, indices, data, GENES)
    for t in THREADS:
        result = np.full((num_groups, GENES), 77, np.uint32)
        gs.groupby_sum_csc(cdata, cidx.astype(index), cptr.astype(index), group_map, True, result, t)
        assert np.array_equal(result, expect), t
    # without -1 in the map, has_missing true and false agree
    full_map = np.abs(group_map)
    expect = (indicator(np.argsort(full_map, kind="stable").astype(np.uint32),
                        np.cumsum(np.bincount(full_map, minlength=num_groups)).astype(np.uint32), ROWS) @ X)
    for has_missing in (True, False):
        result = np.zeros((num_groups, GENES), np.uint32)
        gs.groupby_sum_csc(cdata, cidx.astype(index), cptr.astype(index), full_map, has_missing, result, 3)
        assert np.array_equal(result, expect.toarray() % U32)


@pytest.mark.parametrize("dtype, vals, expect", [
    (np.float64, [2.9, 0.999, -0.5], 2),
    (np.float32, [3.7, -1.5], 2),
    (np.float64, [-1.5], U32 - 1),
    (np.uint32, [U32 - 1, 2], 1),
    (np.int32, [-1], U32 - 1),
    (np.int64, [2**32 + 5], 5),
    (np.uint64, [2**64 - 1, 3], 2),
    (np.float64, [np.nan, np.inf, -np.inf, 7.2], 7),
    (np.float64, [2.0**63 + 2.0**40, 1], 1),
    (np.float64, [-(2.0**70) - 2.0**20, 0], U32 - 2**20),
])
@pytest.mark.parametrize("form", ["csr", "csc"])
def test_sum_value_conversion(dtype, vals, expect, form):
    data = np.array(vals, dtype)
    n = len(vals)
    result = np.zeros((1, 1), np.uint32)
    if form == "csr":
        gs.groupby_sum_csr(data, np.zeros(n, np.int32), np.array([0, n], np.int32), np.zeros(1, np.uint32),
                           np.ones(1, np.uint32), result, 1)
    else:
        gs.groupby_sum_csc(data, np.zeros(n, np.int32), np.array([0, n], np.int32), np.zeros(1, np.int32), False,
                           result, 1)
    assert result[0, 0] == expect


def test_sum_csr_edge_groups():
    data = np.array([1, 2, 4], np.int64)
    indices = np.array([0, 1, 1], np.int32)
    indptr = np.array([0, 2, 3], np.int32)
    result = np.full((4, 2), 9, np.uint32)
    gs.groupby_sum_csr(data, indices, indptr, np.zeros(0, np.uint32), np.zeros(0, np.uint32), result, 4)
    assert (result == 9).all()   # no groups: untouched
    # group 0: cell 1 twice; group 1 empty (end = previous end); group 2: cells 0 and 1
    cells = np.array([1, 1, 0, 1], np.uint32)
    ends = np.array([2, 2, 4], np.uint32)
    for t in (0, 1, 2, 3, 8):
        result = np.full((4, 2), 9, np.uint32)
        gs.groupby_sum_csr(data, indices, indptr, cells, ends, result, t)
        assert result.tolist() == [[0, 8], [0, 0], [1, 6], [9, 9]]
    # group_ends[0] = 0 and a decreasing end are empty runs
    result = np.full((3, 2), 9, np.uint32)
    gs.groupby_sum_csr(data, indices, indptr, cells, np.array([0, 3, 1], np.uint32), result, 2)
    assert result.tolist() == [[0, 0], [1, 10], [0, 0]]


def test_sum_csc_overwrites_every_group():
    result = np.full((3, 2), 9, np.uint32)
    gs.groupby_sum_csc(np.array([5, 6], np.uint32), np.array([0, 1], np.int64), np.array([0, 1, 2], np.int64),
                       np.array([2, -1], np.int32), True, result, 2)
    assert result.tolist() == [[0, 0], [0, 0], [5, 0]]
    empty = np.zeros((0, 0), np.uint32)
    gs.groupby_sum_csc(np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(1, np.int32),
                       np.zeros(0, np.int32), False, empty, 4)


# --- non-zero counts over CSR ----------------------------------------------------

@pytest.mark.parametrize("index", INDICES)
@pytest.mark.parametrize("t", [1, 2, 6, 0, 7, 16])   # serial, groups, groups, default, chunks, chunks
def test_getnnz_csr_matches_bincount(index, t):
    indptr, indices, _, _ = matrix(5)
    cells, ends = groups_csr(6)
    expect = count_ref(cells, ends, indptr, indices, GENES)
    nnz = np.full((len(ends) + 1, GENES), 5, np.uint32)
    gs.groupby_getnnz_csr(indices.astype(index), indptr.astype(index), cells, ends, nnz, t)
    assert np.array_equal(nnz[:-1], expect)
    assert (nnz[-1] == 5).all()


@pytest.mark.parametrize("value, index", KEYS, ids=KEY_IDS)
def test_getnnz_and_total_csr_subset(value, index):
    indptr, indices, whole, frac = matrix(7)
    data = values(whole, frac, value)
    cells, ends = groups_csr(8)
    rng = np.random.default_rng(9)
    S = 11
    gene_map = rng.integers(-1, S, GENES).astype(np.int32)
    gene_map[[3, 4]] = [2, 2]   # two genes into one output column
    keep = gene_map[indices] >= 0
    col = np.where(keep, gene_map[indices], 0)
    w = data.astype(np.float64)
    # counts and totals over the subset, by bincount on the mapped columns
    starts = np.concatenate([[0], ends[:-1]])
    expect_n = np.zeros((len(ends), S), np.int64)
    expect_t = np.zeros((len(ends), S))
    for g, (a, b) in enumerate(zip(starts, ends)):
        j = entries_of(cells[a:b], indptr)
        j = j[keep[j]]
        expect_n[g] = np.bincount(col[j], minlength=S)
        expect_t[g] = np.bincount(col[j], w[j], minlength=S)
    for t in (1, 3, 0, 16):
        nnz = np.full((len(ends), S), 5, np.uint32)
        gs.groupby_getnnz_csr_for_gene_subset(indices.astype(index), indptr.astype(index), cells, ends, gene_map,
                                              nnz, t)
        assert np.array_equal(nnz, expect_n), t
        nnz = np.full((len(ends), S), 5, np.uint32)
        total = np.full((len(ends), S), 5.0)
        gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices.astype(index), indptr.astype(index), cells,
                                                        ends, gene_map, nnz, total, t)
        assert np.array_equal(nnz, expect_n), t
        if value in (np.float32, np.float64):
            np.testing.assert_allclose(total, expect_t, rtol=1e-12, atol=1e-9)
        else:
            assert np.array_equal(total, expect_t), t   # integral values: exact in any order


def test_chunk_strategy_small_and_single_groups():
    indptr, indices, whole, _ = matrix(11)
    data = whole.astype(np.float64)
    for cells, ends in [(np.arange(ROWS, dtype=np.uint32), np.array([ROWS], np.uint32)),   # one group
                        (np.array([5, 9, 5], np.uint32), np.array([2, 2, 3], np.uint32)),   # tiny groups
                        (np.array([1], np.uint32), np.array([0, 0, 1], np.uint32))]:
        expect = count_ref(cells, ends, indptr, indices, GENES)
        totals = count_ref(cells, ends, indptr, indices, GENES, data)
        for t in (1, 8, 5, 64):
            nnz = np.zeros((len(ends), GENES), np.uint32)
            gs.groupby_getnnz_csr(indices, indptr, cells, ends, nnz, t)
            assert np.array_equal(nnz, expect)
            total = np.zeros((len(ends), GENES))
            gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells, ends,
                                                            np.arange(GENES, dtype=np.int32), nnz, total, t)
            assert np.array_equal(nnz, expect) and np.array_equal(total, totals)


def test_getnnz_csr_counts_repeats_and_zeros():
    # row 0 stores column 1 twice and an explicit zero; cell 0 is in two groups
    indices = np.array([1, 1, 0], np.int32)
    indptr = np.array([0, 3], np.int32)
    nnz = np.zeros((2, 2), np.uint32)
    gs.groupby_getnnz_csr(indices, indptr, np.array([0, 0], np.uint32), np.array([1, 2], np.uint32), nnz, 1)
    assert nnz.tolist() == [[1, 2], [1, 2]]
    total = np.zeros((2, 2))
    gs.groupby_getnnz_and_total_csr_for_gene_subset(
        np.array([2**64 - 1, 0, 0], np.uint64), indices, indptr, np.array([0, 0], np.uint32),
        np.array([1, 2], np.uint32), np.array([-1, 0], np.int32), nnz, total, 4)
    assert nnz.tolist() == [[2, 0], [2, 0]]
    assert total.tolist() == [[2.0**64, 0], [2.0**64, 0]]


def test_getnnz_csr_empty_output_columns():
    args = (np.zeros(0, np.int32), np.array([0], np.int32), np.zeros(0, np.uint32), np.zeros(1, np.uint32))
    assert gs.groupby_getnnz_csr(*args, np.zeros((1, 0), np.uint32), 1) is None
    assert gs.groupby_getnnz_csr(*args, np.zeros((1, 0), np.uint32), 0) is None   # group strategy
    with pytest.raises(ValueError, match=r"^Cannot create array view from a NULL pointer \(empty work buffer\)$"):
        gs.groupby_getnnz_csr(*args, np.zeros((1, 0), np.uint32), 2)
    with pytest.raises(ValueError):   # no groups at all, still the chunk strategy
        gs.groupby_getnnz_csr(args[0], args[1], args[2], np.zeros(0, np.uint32), np.zeros((0, 0), np.uint32), 2)
    nnz = np.full((2, 3), 4, np.uint32)
    gs.groupby_getnnz_csr(args[0], args[1], args[2], np.zeros(0, np.uint32), nnz, 1)
    assert (nnz == 4).all()


# --- non-zero counts over CSC, and CSR == CSC --------------------------------------

def csc_case(seed):
    indptr, indices, whole, frac = matrix(seed)
    rng = np.random.default_rng(seed + 1)
    num_groups = 7
    group_map = rng.integers(-1, num_groups, ROWS).astype(np.int32)
    # the same groups as runs of cells for the CSR kernels
    members = np.flatnonzero(group_map >= 0)
    order = members[np.argsort(group_map[members], kind="stable")].astype(np.uint32)
    ends = np.cumsum(np.bincount(group_map[members], minlength=num_groups)).astype(np.uint32)
    return indptr, indices, whole, frac, group_map, order, ends


@pytest.mark.parametrize("value, index", KEYS, ids=KEY_IDS)
def test_csc_counts_equal_csr_counts(value, index):
    indptr, indices, whole, frac, group_map, cells, ends = csc_case(20)
    data = values(whole, frac, value)
    cptr, cidx, cdata = to_csc(indptr, indices, data, GENES)
    cptr, cidx = cptr.astype(index), cidx.astype(index)
    ref = np.zeros((len(ends), GENES), np.uint32)
    gs.groupby_getnnz_csr(indices.astype(index), indptr.astype(index), cells, ends, ref, 1)
    assert np.array_equal(ref, count_ref(cells, ends, indptr, indices, GENES))
    ref_total = np.zeros((len(ends), GENES))
    gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices.astype(index), indptr.astype(index), cells, ends,
                                                    np.arange(GENES, dtype=np.int32), ref.copy(), ref_total, 1)
    rng = np.random.default_rng(21)
    subset = rng.integers(0, GENES, 15).astype(np.uint32)
    subset[[4, 5]] = subset[0]   # a gene listed three times
    first = None
    for t in (1, 2, 5, 15, 40, 0):
        nnz = np.full((len(ends), GENES), 3, np.uint32)
        gs.groupby_getnnz_csc(cidx, cptr, group_map, True, nnz, t)
        assert np.array_equal(nnz, ref), t
        sub = np.full((len(ends), len(subset)), 3, np.uint32)
        gs.groupby_getnnz_csc_for_gene_subset(cidx, cptr, group_map, gene_map=subset, has_missing=True, nnz=sub,
                                              num_threads=t)
        assert np.array_equal(sub, ref[:, subset])
        total = np.full((len(ends), len(subset)), 3.0)
        gs.groupby_getnnz_and_total_csc_for_gene_subset(cdata, cidx, cptr, group_map, subset, True, sub, total, t)
        assert np.array_equal(sub, ref[:, subset])
        # cells of a group are added in row order in both layouts: the same bits
        assert np.array_equal(total, ref_total[:, subset])
        first = total if first is None else first
        assert np.array_equal(total.view(np.uint64), first.view(np.uint64))


def test_csc_has_missing_and_empty_outputs():
    indices = np.array([0, 1, 2, 1], np.int32)
    indptr = np.array([0, 3, 4], np.int32)
    group_map = np.array([1, -1, 0], np.int32)
    nnz = np.full((3, 2), 8, np.uint32)
    gs.groupby_getnnz_csc(indices, indptr, group_map, True, nnz, 2)
    assert nnz.tolist() == [[1, 0], [1, 0], [0, 0]]
    gs.groupby_getnnz_csc(indices, indptr, np.abs(group_map), False, nnz, 2)
    assert nnz.tolist() == [[1, 0], [2, 1], [0, 0]]
    # no output columns: nothing is read
    assert gs.groupby_getnnz_csc_for_gene_subset(indices, indptr, group_map, np.zeros(0, np.uint32), True,
                                                 np.zeros((3, 0), np.uint32), 4) is None


# --- refused inputs -------------------------------------------------------------

def base_args():
    return dict(
        data=np.array([1.0, 2.0, 3.0]), indices=np.array([0, 1, 1], np.int32), indptr=np.array([0, 2, 3], np.int32),
        group_indices=np.array([0, 1], np.uint32), group_ends=np.array([1, 2], np.uint32),
        group_map=np.array([0, 1], np.int32), csr_gene_map=np.array([0, 1], np.int32),
        csc_gene_map=np.array([1, 0], np.uint32))


FUNCS = {
    "sum_csr": ("groupby_sum_csr", "data indices indptr group_indices group_ends result"),
    "sum_csc": ("groupby_sum_csc", "data indices indptr group_map has_missing result"),
    "nnz_csr": ("groupby_getnnz_csr", "indices indptr group_indices group_ends nnz"),
    "sub_csr": ("groupby_getnnz_and_total_csr_for_gene_subset",
                "data indices indptr group_indices group_ends csr_gene_map nnz total"),
    "nnz_csc": ("groupby_getnnz_csc", "indices indptr group_map has_missing nnz"),
    "sub_csc": ("groupby_getnnz_and_total_csc_for_gene_subset",
                "data indices indptr group_map csc_gene_map has_missing nnz total"),
}


def call_args(name, threads):
    base = base_args()
    out = {}
    for arg in FUNCS[name][1].split():
        if arg in ("result", "nnz"):
            out[arg] = np.full((2, 2), 9, np.uint32)
        elif arg == "total":
            out[arg] = np.full((2, 2), 9.0)
        elif arg == "has_missing":
            out[arg] = False
        elif arg.endswith("gene_map"):
            out["gene_map"] = base[arg]
        else:
            out[arg] = base[arg]
    out["num_threads"] = threads
    return out


ERRORS = [
    ("sum_csr", dict(data=np.ones(2)), r"^data has 2 elements but indices has 3; a matrix has one of each per "
     r"stored entry$"),
    ("sum_csr", dict(result=np.zeros((1, 2), np.uint32)), r"^result has 1 rows, fewer than the 2 groups in "
     r"group_ends$"),
    ("sum_csr", dict(group_ends=np.array([1, 3], np.uint32)), r"^group_ends\[1\] = 3 points past the 2 cells of "
     r"group_indices$"),
    ("sum_csr", dict(group_indices=np.array([0, 2], np.uint32)), r"^group_indices\[1\] = 2 is not a row of the "
     r"matrix, which has 2 rows$"),
    ("sum_csr", dict(indices=np.array([0, 1, 2], np.int32)), r"^indices\[2\] = 2 is not a column of result below 2$"),
    ("sum_csr", dict(indptr=np.array([0, 2, 4], np.int32)), r"^indptr\[2\] = 4 points past the 3 stored entries "
     r"\(row 1 ends there\)$"),
    ("sum_csc", dict(indptr=np.array([0, 3], np.int32)), r"^indptr has 2 entries, but result has 2 columns, which "
     r"need 3 column pointers$"),
    ("sum_csc", dict(group_map=np.array([0, -1], np.int32)), r"^group_map\[1\] is -1, but has_missing is false$"),
    ("sum_csc", dict(group_map=np.array([0, 2], np.int32), has_missing=True), r"^group_map\[1\] = 2 is not a group "
     r"of result, which has 2 rows$"),
    ("sum_csc", dict(group_map=np.array([0], np.int32)), r"^indices\[[12]\] = 1 is not a cell of group_map below 1$"),
    ("nnz_csr", dict(nnz=np.zeros((2, 1), np.uint32)), r"^indices\[1\] = 1 is not a column of nnz below 1$"),
    ("nnz_csr", dict(indices=np.array([0, -1, 1], np.int32)), r"^indices\[1\] = -1 is not a column of nnz below 2$"),
    ("sub_csr", dict(total=np.zeros((2, 3))), r"^total has shape \(2, 3\) but nnz has shape \(2, 2\)$"),
    ("sub_csr", dict(gene_map=np.array([0, 5], np.int32)), r"^gene_map\[1\] = 5 is neither -1 nor a column of nnz, "
     r"which has 2$"),
    ("sub_csr", dict(gene_map=np.array([0], np.int32)), r"^indices\[1\] = 1 is not a gene of gene_map below 1$"),
    ("nnz_csc", dict(nnz=np.zeros((2, 3), np.uint32)), r"^indptr has 3 entries, but nnz has 3 columns, which need "
     r"4 column pointers$"),
    ("sub_csc", dict(gene_map=np.array([1, 2], np.uint32)), r"^gene_map\[1\] = 2 is not a column of the matrix, "
     r"which has 2$"),
    ("sub_csc", dict(gene_map=np.array([1], np.uint32)), r"^gene_map has 1 elements, but nnz has 2 columns$"),
    ("sub_csc", dict(data=np.ones(4)), r"^data has 4 elements but indices has 3"),
]


@pytest.mark.parametrize("name, change, message", ERRORS)
@pytest.mark.parametrize("threads", [1, 3])
def test_inconsistent_inputs_are_refused(name, change, message, threads):
    a = call_args(name, threads)
    a.update(change)
    outputs = {k: v.copy() for k, v in a.items() if k in ("result", "nnz", "total")}
    with pytest.raises(ValueError, match=message):
        getattr(gs, FUNCS[name][0])(**a)
    if any(w in message for w in ("elements", "shape", "rows, fewer", "column pointers", "cells of group_indices")):
        for k, v in outputs.items():   # size checks come before any write
            assert np.array_equal(a[k], v), k


def test_wide_index_is_not_truncated():
    a = call_args("nnz_csr", 1)
    a["indices"] = np.array([0, 2**32, 1], np.int64)
    a["indptr"] = a["indptr"].astype(np.int64)
    with pytest.raises(ValueError, match=r"^indices\[1\] = 4294967296 is not a column of nnz below 2$"):
        gs.groupby_getnnz_csr(**a)


def test_chunk_strategy_with_huge_thread_count():
    """num_threads x genes past 2^32 neither wraps nor asks for a buffer row per requested thread."""
    indices = np.array([0, 1, 1, 0], np.int32)
    indptr = np.array([0, 2, 3, 4], np.int32)
    cells = np.array([0, 1, 2], np.uint32)
    for t in (2**32 - 1, 2**31 + 1):
        nnz = np.zeros((1, 2), np.uint32)
        total = np.zeros((1, 2))
        gs.groupby_getnnz_and_total_csr_for_gene_subset(np.array([1.0, 2.0, 4.0, 8.0]), indices, indptr, cells,
                                                        np.array([3], np.uint32), np.array([0, 1], np.int32), nnz,
                                                        total, t)
        assert nnz.tolist() == [[2, 2]] and total.tolist() == [[9.0, 6.0]]


# --- short thread teams ------------------------------------------------------------

def test_short_thread_team_gives_the_same_results():
    code = (
        "import test_groupstat_counts as t\n"
        "t.test_getnnz_csr_matches_bincount(t.np.int64, 16)\n"
        "t.test_chunk_strategy_small_and_single_groups()\n"
        "t.test_sum_csr_matches_indicator_product(t.np.float32, t.np.int32)\n"
        "t.test_sum_csc_matches_indicator_product(t.np.int64, t.np.int64)\n"
        "t.test_csc_counts_equal_csr_counts(t.np.float64, t.np.int32)\n"
        "print('ok')\n"
    )
    env = dict(os.environ, OMP_THREAD_LIMIT="2", OMP_DYNAMIC="false", PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(__file__), env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.stdout.strip() == "ok", r.stderr
