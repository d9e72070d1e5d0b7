"""Row and column pointers outside the stored entries, in every kernel that walks them.

One small matrix of 2 rows, 2 columns and 4 stored entries serves as CSR and as
CSC.  Its pointer array is replaced by one whose first and last pointers are
sound (0 and 4) but whose middle pointer is not, so that only a check of every
row or column can refuse it.  Each kernel must raise ValueError naming the
pointer, with a message computed here from the rule the kernel follows, on one
thread and on several.  The middle pointer is chosen so that exactly one row
fails, which keeps the message independent of which thread finds it first.
"""

import re
from types import SimpleNamespace

import numpy as np
import pytest

from tovan import load

LIMIT = 4          # stored entries of the matrix
INDEX = [np.int32, np.int64]
THREADS = [1, 2, 4]

# Middle pointers: past the entries, just below 0 (a 4-wide loop from there
# would wrap), and the extremes of the index type.
MIDDLE = ["past", "minus1", "minus3", "min", "max"]


def pointer(kind, index):
    info = np.iinfo(index)
    return {"past": 6, "minus1": -1, "minus3": -3, "min": int(info.min), "max": int(info.max)}[kind]


def first_bad_row(ptr, rule, what):
    """The message of the first row (or column) that the rule refuses.

    "unsigned": a row holds [lo, hi) when lo < hi as unsigned 64-bit numbers,
    and must then end within the entries.  "signed": a row holds [lo, hi) when
    lo < hi, and must then start at 0 or later and end within the entries."""
    for r in range(len(ptr) - 1):
        lo, hi = ptr[r], ptr[r + 1]
        if rule == "unsigned":
            if lo % 2**64 < hi % 2**64 and hi % 2**64 > LIMIT:
                return f"indptr[{r + 1}] = {hi} points past the {LIMIT} stored entries ({what} {r} ends there)"
        elif lo < hi:
            if lo < 0:
                return f"indptr[{r}] = {lo} points before the stored entries ({what} {r} starts there)"
            if hi > LIMIT:
                return f"indptr[{r + 1}] = {hi} points past the {LIMIT} stored entries ({what} {r} ends there)"
    return None


def matrix(index, value=np.float32):
    # rows (or columns) [0, 2) and [2, 4); every index names row/column 0 or 1
    return np.ones(LIMIT, value), np.array([0, 1, 0, 1], index)


# ---------------------------------------------------------------------------
# The kernels, each as call(ptr, index, threads).

ck, sv, dp, gs, nm, rk = (load(m) for m in ("corekit", "sievel", "dispick", "groupstat", "normalize", "rowkit"))


def u32(n):
    return np.full(n, 9, np.uint32)


def f32(n):
    return np.full(n, 9, np.float32)


def grid(dtype=np.uint32):
    return np.full((2, 2), 9, dtype)


def count_at_least(p, index, t):
    data, _ = matrix(index)
    ck.get_count_at_least_threshold_csr(data, p, 1, np.zeros(2, np.uint8), t)


def metrics(p, index, t, f):
    data, idx = matrix(index)
    f(data, idx, p, np.array([0, 1], bool), u32(2), u32(2), f32(2), t)


def mito(p, index, t, f):
    data, idx = matrix(index)
    f(data, idx, p, np.array([0, 1], bool), 0.5, np.zeros(2, np.uint8), t)


def malat1(p, index, t, f):
    _, idx = matrix(index)
    f(idx, p, 1, np.zeros(2, np.uint8), t)


def mean_var_csr(p, index, t):
    data, idx = matrix(index)
    dp.gene_mean_and_variance_csr(data, idx, p, np.array([0, 1]), 2, 2, f32(2), f32(2), u32(2), t)


def mean_var_csc(p, index, t):
    data, idx = matrix(index)
    dp.gene_mean_and_variance_csc(data, idx, p, None, 2, 2, f32(2), f32(2), u32(2), t)


def clipped_csr(p, index, t):
    data, idx = matrix(index)
    dp.clipped_sum_csr(data, idx, p, 2, 2, None, np.full(2, 9, np.float32), f32(2), f32(2), t)


def clipped_csc(p, index, t):
    data, idx = matrix(index)
    dp.clipped_sum_csc(data, idx, p, None, np.full(2, 9, np.float32), f32(2), f32(2), t)


CELLS = dict(group_indices=np.array([0, 1], np.uint32), group_ends=np.array([1, 2], np.uint32))


def group_csr(p, index, t, name):
    data, idx = matrix(index)
    gi, ge = CELLS["group_indices"], CELLS["group_ends"]
    gene_map = np.array([0, 1], np.int32)
    args = {
        "groupby_sum_csr": (data, idx, p, gi, ge, grid()),
        "groupby_getnnz_csr": (idx, p, gi, ge, grid()),
        "groupby_getnnz_csr_for_gene_subset": (idx, p, gi, ge, gene_map, grid()),
        "groupby_getnnz_and_total_csr_for_gene_subset": (data, idx, p, gi, ge, gene_map, grid(), grid(np.float64)),
    }[name]
    getattr(gs, name)(*args, t)


def group_csc(p, index, t, name):
    data, idx = matrix(index)
    gm = np.array([0, 1], np.int32)
    gene_map = np.array([0, 1], np.uint32)
    args = {
        "groupby_sum_csc": (data, idx, p, gm, False, grid()),
        "groupby_getnnz_csc": (idx, p, gm, False, grid()),
        "groupby_getnnz_csc_for_gene_subset": (idx, p, gm, gene_map, False, grid()),
        "groupby_getnnz_and_total_csc_for_gene_subset": (data, idx, p, gm, gene_map, False, grid(), grid(np.float64)),
    }[name]
    getattr(gs, name)(*args, t)


# (id, call, rule, "row" or "column") for the kernels with the frame's messages.
FRAME_KERNELS = [
    ("corekit.get_count_at_least_threshold_csr", count_at_least, "unsigned", "row"),
    ("sievel.sievel_metrics_csr", lambda p, i, t: metrics(p, i, t, sv.sievel_metrics_csr), "unsigned", "row"),
    ("sievel.sievel_metrics_csc", lambda p, i, t: metrics(p, i, t, sv.sievel_metrics_csc), "unsigned", "column"),
    ("sievel.mito_mask_csr", lambda p, i, t: mito(p, i, t, sv.mito_mask_csr), "unsigned", "row"),
    ("sievel.mito_mask_csc", lambda p, i, t: mito(p, i, t, sv.mito_mask_csc), "unsigned", "column"),
    ("sievel.malat1_mask_csr", lambda p, i, t: malat1(p, i, t, sv.malat1_mask_csr), "signed", "row"),
    ("sievel.malat1_mask_csr_scan", lambda p, i, t: malat1(p, i, t, sv.malat1_mask_csr_scan), "signed", "row"),
    ("sievel.malat1_mask_csr_check", lambda p, i, t: malat1(p, i, t, sv.malat1_mask_csr_check), "signed", "row"),
    ("dispick.gene_mean_and_variance_csr", mean_var_csr, "unsigned", "row"),
    ("dispick.gene_mean_and_variance_csc", mean_var_csc, "unsigned", "column"),
    ("dispick.clipped_sum_csr", clipped_csr, "unsigned", "row"),
    ("dispick.clipped_sum_csc", clipped_csc, "unsigned", "column"),
] + [
    (f"groupstat.{name}", (lambda name: lambda p, i, t: group_csr(p, i, t, name))(name), "unsigned", "row")
    for name in ("groupby_sum_csr", "groupby_getnnz_csr", "groupby_getnnz_csr_for_gene_subset",
                 "groupby_getnnz_and_total_csr_for_gene_subset")
] + [
    (f"groupstat.{name}", (lambda name: lambda p, i, t: group_csc(p, i, t, name))(name), "unsigned", "column")
    for name in ("groupby_sum_csc", "groupby_getnnz_csc", "groupby_getnnz_csc_for_gene_subset",
                 "groupby_getnnz_and_total_csc_for_gene_subset")
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("index", INDEX, ids=["int32", "int64"])
@pytest.mark.parametrize("middle", MIDDLE)
@pytest.mark.parametrize("name,call,rule,what", FRAME_KERNELS, ids=[k[0] for k in FRAME_KERNELS])
def test_middle_pointer_refused_by_the_frame(name, call, rule, what, middle, index, threads):
    p = np.array([0, pointer(middle, index), LIMIT], index)
    msg = first_bad_row(p.tolist(), rule, what)
    assert msg is not None
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        call(p, index, threads)


# ---------------------------------------------------------------------------
# Kernels with messages of their own family.

def normalize_csr(p, index, t):
    data, idx = matrix(index)
    nm.normalize_csr(data, idx, p, None, f32(LIMIT), np.zeros(2, np.uint64), 2, 0, t)


def has_sorted(p, index, t):
    return rk.csr_has_sorted_indices(len(p) - 1, p, np.array([0, 1, 0, 1], index), t)


def has_canonical(p, index, t):
    return rk.csr_has_canonical_format(len(p) - 1, p, np.array([0, 1, 0, 1], index), t)


def sort_indices(p, index, t):
    rk.csr_sort_indices(len(p) - 1, p, np.array([1, 0, 1, 0], index), np.zeros(LIMIT, np.uint64), t)


def normalize_message(ptr):
    for r in range(len(ptr) - 1):
        lo, hi = ptr[r], ptr[r + 1]
        if lo < hi and (lo < 0 or hi > LIMIT):
            return f"indptr must lie within data (row {r} spans [{lo}, {hi}), len(data) = {LIMIT})"


def rowkit_message(ptr):
    for r in range(len(ptr) - 1):
        lo, hi = ptr[r], ptr[r + 1]
        if lo < hi and (lo < 0 or hi > LIMIT):
            return f"row {r} of the matrix spans positions {lo} to {hi}, outside its {LIMIT} stored entries"


def own_cases():
    cases = []
    for index in INDEX:
        info = np.iinfo(index)
        lo, hi = int(info.min), int(info.max)
        middles = [pointer(m, index) for m in MIDDLE]
        for v in middles:
            p = [0, v, LIMIT]
            cases.append(("normalize.normalize_csr", normalize_csr, index, p, normalize_message(p)))
            for name, call in (("rowkit.csr_has_sorted_indices", has_sorted), ("rowkit.csr_sort_indices", sort_indices)):
                cases.append((name, call, index, p, rowkit_message(p)))
        # a row from the type's minimum, the only pointer that is wrong (the
        # difference of its two pointers does not fit the index type)
        for p in ([lo, 2, LIMIT], [lo, LIMIT], [-1, 2, LIMIT], [0, 2, 9], [0, 2, hi]):
            for name, call in (("rowkit.csr_has_sorted_indices", has_sorted),
                               ("rowkit.csr_has_canonical_format", has_canonical),
                               ("rowkit.csr_sort_indices", sort_indices)):
                cases.append((name, call, index, p, rowkit_message(p)))
    return cases


OWN = own_cases()


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name,call,index,ptr,msg", OWN,
                         ids=[f"{c[0]}-{np.dtype(c[2]).name}-{c[3]}" for c in OWN])
def test_pointer_refused_by_own_message(name, call, index, ptr, msg, threads):
    assert msg is not None
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        call(np.array(ptr, index), index, threads)


# ---------------------------------------------------------------------------
# csr_hstack: a row of the second matrix leaves its first and last pointers,
# which alone were checked against its arrays: the pointers must decrease
# somewhere, and the first row that does is named before any row is copied
# from outside the arrays.

def hstack(ptr, index, threads):
    good = SimpleNamespace(data=np.ones(LIMIT, np.float32), indices=np.zeros(LIMIT, index),
                           indptr=np.array([0, 1, 2, 3, 4], index))
    bad = SimpleNamespace(data=good.data, indices=good.indices, indptr=np.array(ptr, index))
    data, indices = np.full(2 * LIMIT, 9, np.uint32), np.full(2 * LIMIT, 9, index)
    ck.csr_hstack([good, bad], np.array([0, 1], index), data, indices, np.zeros(5, index), 4, threads)


def hstack_cases():
    cases = []
    for index in INDEX:
        info = np.iinfo(index)
        lo, hi = int(info.min), int(info.max)
        for v in (6, 1000, hi):
            cases += [(index, [0, v, 2, 3, 4], 1), (index, [0, 1, 2, v, 4], 3), (index, [0, 1, v, 3, 4], 2)]
        for v in (-1, -3, lo):
            cases += [(index, [0, v, 2, 3, 4], 0), (index, [0, 1, 2, v, 4], 2), (index, [0, 1, v, 3, 4], 1)]
    return cases


HSTACK = hstack_cases()


@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("index,ptr,row", HSTACK, ids=[f"{np.dtype(c[0]).name}-{c[1]}" for c in HSTACK])
def test_hstack_row_outside_its_pointers(index, ptr, row, threads):
    msg = f"arrays[1].indptr decreases at row {row} (row pointers must not decrease)"
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        hstack(ptr, index, threads)


# ---------------------------------------------------------------------------
# getnnz_at_least_threshold_csr: the row length is the difference of its two
# pointers in the signed index type, wrapping like NumPy's at the extremes.

@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("index", INDEX, ids=["int32", "int64"])
def test_getnnz_at_least_at_the_extremes(index, threads):
    info = np.iinfo(index)
    lo, hi = int(info.min), int(info.max)
    p = np.array([lo, 2, 2, lo, hi, lo, 0, hi, -1, lo], index)
    with np.errstate(over="ignore"):
        lengths = np.diff(p)   # wraps in the index type
    for threshold in (lo, -1, 0, 2, hi):
        out = np.full(len(p) - 1, 9, np.uint8)
        ck.getnnz_at_least_threshold_csr(p, index(threshold), out, threads)
        assert out.tolist() == (lengths >= threshold).astype(np.uint8).tolist()
