"""normalize: per-cell scaling to a target sum with log1p, over CSR and CSC counts.

The oracle is a NumPy reference in float32 that follows the kernel's order of
operations, with the C library's log1pf / log1p (through ctypes) for
the log step, compared bit for bit.
"""

import ctypes
import ctypes.util
import functools
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from tovan import load

THREADS = [0, 1, 2, 3, 8]
INDEX = [np.int32, np.int64]
VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
METHODS = [0, 1, 2]
MASKS = ["none", "random"]
N_CELLS, N_GENES = 300, 60

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.log1pf.restype = ctypes.c_float
_libm.log1pf.argtypes = [ctypes.c_float]
_libm.log1p.restype = ctypes.c_double
_libm.log1p.argtypes = [ctypes.c_double]
_log1pf = np.frompyfunc(_libm.log1pf, 1, 1)
_log1p = np.frompyfunc(_libm.log1p, 1, 1)
F32 = np.float32


@pytest.fixture(scope="module")
def nm():
    return load("normalize")


def bits_equal(a, b):
    """Same float32 bits, any NaN matching any NaN."""
    a = np.asarray(a, np.float32)
    b = np.asarray(b, np.float32)
    return a.shape == b.shape and bool(np.all((a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))))


# ---------------------------------------------------------------------------
# Reference


def counts_u64(data):
    """Each stored value as the unsigned 64-bit addend of its cell's total."""
    if data.dtype.kind == "f":
        t = np.trunc(data.astype(np.float64))
        if np.all(np.abs(t) < 2.0**63):
            return t.astype(np.int64).view(np.uint64)
        # truncated and reduced modulo 2^64; NaN and infinities add nothing
        return np.array([int(v) % 2**64 if np.isfinite(v) else 0 for v in t], np.uint64)
    if data.dtype.kind == "i":
        return data.astype(np.int64).view(np.uint64)
    return data.astype(np.uint64)


def _on_unique(fn, v, dtype):
    """fn over the distinct bit patterns of v (so -0.0 stays apart from 0.0)."""
    u, inv = np.unique(v.view(np.uint32 if v.dtype == F32 else np.uint64), return_inverse=True)
    return fn(u.view(v.dtype)).astype(dtype)[inv]


def log_values(data, f):
    """log1p of the scaled values in the precision of the value type."""
    if data.dtype == np.float64:
        return _on_unique(_log1p, f.astype(np.float64) * data, np.float64).astype(F32)
    x = data if data.dtype == np.float32 else data.astype(F32)
    return _on_unique(_log1pf, f * x, F32)


def reference(data, cell, n, mask, method):
    """(row_sums, normalized values) for entries `data` of cells `cell`.

    Within a cell, entries are taken in storage order (the order given).
    """
    with np.errstate(all="ignore"):
        row_sums = np.zeros(n, np.uint64)
        np.add.at(row_sums, cell, counts_u64(data))
        passing = np.ones(n, bool) if mask is None else mask != 0
        count = int(passing.sum())
        if method == 0:
            factor = F32(10000)
        else:
            total = int(row_sums[passing].astype(object).sum()) % 2**64 if count else 0
            factor = F32(float(total)) / F32(count)
        f = factor / row_sums.astype(F32)
        y = log_values(data, f[cell])
        if method != 2:
            return row_sums, y
        order = np.argsort(cell, kind="stable")
        starts = np.searchsorted(cell[order], np.arange(n + 1))
        new_row_sums = np.zeros(n, F32)
        for i in range(n):
            part = y[order[starts[i]:starts[i + 1]]]
            if len(part):
                new_row_sums[i] = np.cumsum(part, dtype=F32)[-1]
        kept = new_row_sums[passing]
        new_total = np.cumsum(kept, dtype=F32)[-1] if len(kept) else F32(0)
        new_factor = new_total / F32(count)
        return row_sums, (new_factor / new_row_sums[cell]) * y


# ---------------------------------------------------------------------------
# Data


def make_csr(dtype, index, seed=7):
    """Counts with empty rows, stored zeros, values past the small range and,
    for floats, fractional values (0.7 adds nothing to its row's total)."""
    rng = np.random.default_rng(seed)
    dense = np.zeros((N_CELLS, N_GENES))
    for i in range(N_CELLS):
        if rng.random() < 0.15:
            continue
        k = rng.integers(1, 30)
        cols = np.sort(rng.choice(N_GENES, k, replace=False))
        dense[i, cols] = rng.geometric(0.3, k)
        dense[i, cols[rng.random(k) < 0.1]] = 1000 + rng.integers(0, 5000)
    X = sp.csr_matrix(dense)
    # stored zeros, kept as explicit entries
    X.data[rng.random(X.nnz) < 0.05] = 0
    X.data[0] = 3  # every row with entries keeps a positive total
    if np.dtype(dtype).kind == "f":
        frac = rng.random(X.nnz) < 0.1
        X.data[frac] += 0.7
        X.data[1] = 0.7
    for r in range(N_CELLS):
        a, b = X.indptr[r], X.indptr[r + 1]
        if b > a and counts_u64(X.data[a:b].astype(dtype)).sum() == 0:
            X.data[a] = 2
    X.data = X.data.astype(dtype)
    X.indices = X.indices.astype(index)
    X.indptr = X.indptr.astype(index)
    assert X.has_sorted_indices
    return X


def make_mask(kind, seed=11):
    if kind == "none":
        return None
    if kind == "zeros":
        return np.zeros(N_CELLS, np.uint8)
    return (np.random.default_rng(seed).random(N_CELLS) < 0.7).astype(np.bool_)


def csr_cells(X):
    return np.repeat(np.arange(X.shape[0]), np.diff(X.indptr))


@functools.lru_cache(maxsize=None)
def csr_case(dtype, method, mask_kind):
    X = make_csr(dtype, np.int64)
    mask = make_mask(mask_kind)
    return X, mask, reference(X.data, csr_cells(X), N_CELLS, mask, method)


@functools.lru_cache(maxsize=None)
def csc_case(dtype, method, mask_kind):
    X = make_csr(dtype, np.int64)
    C = X.tocsc()
    mask = make_mask(mask_kind)
    return C, mask, reference(C.data, C.indices.astype(np.int64), N_CELLS, mask, method)


def run(fn, X, mask, method, threads, n=N_CELLS):
    out = np.full(X.nnz, -5.0, np.float32)
    row_sums = np.full(n, 12345, np.uint64)
    fn(X.data, X.indices, X.indptr, mask, out, row_sums, n, method, threads)
    return out, row_sums


# ---------------------------------------------------------------------------
# Results against the reference


@pytest.mark.parametrize("mask_kind", MASKS)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("dtype", VALUES)
def test_csr_matches_reference(nm, dtype, index, method, mask_kind):
    X, mask, (want_sums, want) = csr_case(dtype, method, mask_kind)
    X = X.copy()
    X.indices = X.indices.astype(index)
    X.indptr = X.indptr.astype(index)
    for threads in THREADS:
        out, row_sums = run(nm.normalize_csr, X, mask, method, threads)
        assert np.array_equal(row_sums, want_sums), threads
        assert bits_equal(out, want), threads


@pytest.mark.parametrize("mask_kind", MASKS)
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("dtype", VALUES)
def test_csc_matches_reference(nm, dtype, index, method, mask_kind):
    C, mask, (want_sums, want) = csc_case(dtype, method, mask_kind)
    C = C.copy()
    C.indices = C.indices.astype(index)
    C.indptr = C.indptr.astype(index)
    for threads in THREADS:
        out, row_sums = run(nm.normalize_csc, C, mask, method, threads)
        assert np.array_equal(row_sums, want_sums), threads
        assert bits_equal(out, want), threads


@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("form", ["csr", "csc"])
@pytest.mark.parametrize("dtype", VALUES)
def test_no_passing_cell(nm, dtype, form, method):
    """A mask of zeros: totals still right, every written value NaN."""
    case = csr_case if form == "csr" else csc_case
    X, mask, (want_sums, want) = case(dtype, method, "zeros")
    fn = nm.normalize_csr if form == "csr" else nm.normalize_csc
    for threads in [1, 8]:
        out, row_sums = run(fn, X, mask, method, threads)
        assert np.array_equal(row_sums, want_sums) and np.isnan(out).all() and bits_equal(out, want)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("dtype", [np.int32, np.float32, np.float64])
def test_csr_equals_csc(nm, dtype, method):
    X = make_csr(dtype, np.int32)
    mask = make_mask("random")
    out_r, sums_r = run(nm.normalize_csr, X, mask, method, 3)
    C = X.tocsc()
    out_c, sums_c = run(nm.normalize_csc, C, mask, method, 3)
    back = sp.csc_matrix((out_c, C.indices, C.indptr), shape=X.shape).tocsr()
    assert np.array_equal(back.indices, X.indices)
    assert np.array_equal(sums_r, sums_c)
    if method == 2:
        # each cell's log sum is accumulated in its own storage order
        np.testing.assert_allclose(back.data, out_r, rtol=2e-6)
    else:
        assert bits_equal(back.data, out_r)


def test_methods_share_rules(nm):
    """Method 3 is method 1; method 0 never reads the mask; method 2 rows sum
    to the mean of the passing rows' log sums (empty passing rows count)."""
    X = make_csr(np.float32, np.int32)
    mask = make_mask("random")
    one, _ = run(nm.normalize_csr, X, mask, 1, 2)
    three, _ = run(nm.normalize_csr, X, mask, 7, 2)
    assert bits_equal(one, three)
    a, _ = run(nm.normalize_csr, X, None, 0, 2)
    b, _ = run(nm.normalize_csr, X, np.zeros(3, np.uint8), 0, 2)   # short: not read
    assert bits_equal(a, b)
    logs, _ = run(nm.normalize_csr, X, mask, 1, 2)
    two, _ = run(nm.normalize_csr, X, mask, 2, 2)
    sums1 = np.add.reduceat(np.r_[logs, 0].astype(np.float64), X.indptr[:-1])
    sums2 = np.add.reduceat(np.r_[two, 0].astype(np.float64), X.indptr[:-1])
    nonempty = np.diff(X.indptr) > 0
    sums1[~nonempty] = 0
    target = sums1[mask].mean()
    np.testing.assert_allclose(sums2[nonempty], target, rtol=1e-5)


def test_mean_of_all_rows_without_mask(nm):
    """Method 1 without a mask: every row counts, empty rows lower the mean."""
    data = np.array([2, 2, 4], np.int32)
    indptr = np.array([0, 2, 2, 3], np.int32)
    out = np.zeros(3, np.float32)
    rs = np.zeros(3, np.uint64)
    nm.normalize_csr(data, np.zeros(3, np.int32), indptr, None, out, rs, 3, 1, 1)
    assert rs.tolist() == [4, 0, 4]
    factor = F32(8) / F32(3)
    want = np.log1p(np.array([factor / F32(4) * F32(2)] * 2 + [factor / F32(4) * F32(4)], F32))
    assert bits_equal(out, want)


@pytest.mark.parametrize("form", ["csr", "csc"])
def test_zero_total_row(nm, form):
    """A row whose values all truncate to 0: positive values become +inf and
    stored zeros NaN; with method 2 every rescaled value is inf or NaN."""
    X = sp.csr_matrix((np.array([0.5, 0.0, 0.25, 1.0, 0.0]), np.array([0, 1, 2, 0, 2]), np.array([0, 3, 5])),
                      shape=(2, 3))
    Y = X if form == "csr" else X.tocsc()
    fn = nm.normalize_csr if form == "csr" else nm.normalize_csc
    out, rs = run(fn, Y, None, 1, 1, n=2)
    if form == "csc":
        out = sp.csc_matrix((out, Y.indices, Y.indptr), shape=Y.shape).tocsr().data
    assert rs.tolist() == [0, 1]
    assert np.isposinf(out[0]) and np.isnan(out[1]) and np.isposinf(out[2])
    assert np.isfinite(out[3])
    out2, _ = run(fn, Y, None, 2, 1, n=2)
    assert not np.isfinite(out2).any()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_count_conversion(nm, dtype):
    """Floats truncate toward zero into the full unsigned range; negative
    values wrap like negative integers; NaN and infinities add nothing."""
    rows = [[0.7, 3.9], [2.0**63, 2.0**63, 5.0], [7.0, -2.5], [np.nan, np.inf, -np.inf, 4.0], [2.0**64]]
    data = np.array([v for r in rows for v in r], dtype)
    indptr = np.array([0] + list(np.cumsum([len(r) for r in rows])), np.int64)
    out = np.zeros(len(data), np.float32)
    for form, fn in [("csr", nm.normalize_csr), ("csc", nm.normalize_csc)]:
        rs = np.zeros(len(rows), np.uint64)
        cells = np.repeat(np.arange(len(rows)), [len(r) for r in rows]).astype(np.int64)
        fn(data, cells, indptr, None, out, rs, len(rows), 0, 1)
        assert rs.tolist() == [3, 5, 5, 4, 0], form


def test_integer_rows_wrap(nm):
    data = np.array([5, -3, -1], np.int64)
    out = np.zeros(3, np.float32)
    rs = np.zeros(2, np.uint64)
    nm.normalize_csr(data, np.zeros(3, np.int64), np.array([0, 2, 3], np.int64), None, out, rs, 2, 0, 2)
    assert rs.tolist() == [2, 2**64 - 1]


# ---------------------------------------------------------------------------
# Edges of the inputs


@pytest.mark.parametrize("method", [0, 1, 2])
def test_no_cells(nm, method):
    out = np.full(4, 9.0, np.float32)
    rs = np.full(3, 9, np.uint64)
    data = np.ones(4, np.float32)
    nm.normalize_csr(data, np.zeros(4, np.int32), np.zeros(1, np.int32), None, out, rs, 0, method, 4)
    nm.normalize_csc(data, np.zeros(4, np.int32), np.zeros(1, np.int32), None, out, rs, 0, method, 4)
    assert (out == 9).all() and (rs == 9).all()


@pytest.mark.parametrize("threads", [1, 3])
def test_csr_positions_outside_rows_untouched(nm, threads):
    data = np.array([100, 100, 1, 2, 3, 4, 100], np.float32)
    indptr = np.array([2, 4, 4, 6], np.int32)
    out = np.full(7, -1.0, np.float32)
    rs = np.zeros(3, np.uint64)
    nm.normalize_csr(data, np.zeros(7, np.int32), indptr, None, out, rs, 3, 2, threads)
    assert out[[0, 1, 6]].tolist() == [-1.0, -1.0, -1.0]
    assert rs.tolist() == [3, 0, 7]
    _, want = reference(data[2:6], np.array([0, 0, 2, 2]), 3, None, 2)
    assert bits_equal(out[2:6], want)


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_csc_entries_and_threads(nm, threads):
    """Garbage row_sums become exact totals over their whole length; 8
    threads over 3 entries; indptr is never read."""
    data = np.array([3, 1, 4], np.uint32)
    cells = np.array([7, 2, 7], np.int32)
    rs = np.full(12, 99, np.uint64)
    out = np.full(4, -1.0, np.float32)
    nm.normalize_csc(data, cells, np.array([5, 1], np.int32), None, out, rs, 10, 1, threads)
    want_sums = np.zeros(12, np.uint64)
    want_sums[[2, 7]] = [1, 7]
    assert np.array_equal(rs, want_sums)
    _, want = reference(data, cells.astype(np.int64), 10, None, 1)
    assert bits_equal(out[:3], want) and out[3] == -1.0


def test_csc_no_entries(nm):
    rs = np.full(5, 99, np.uint64)
    out = np.full(2, -1.0, np.float32)
    e = np.zeros(0, np.int64)
    for method in [0, 1, 2]:
        nm.normalize_csc(np.zeros(0, np.float64), e, e, None, out, rs, 3, method, 4)
        assert (rs == 0).all() and (out == -1).all()


def test_short_team(nm):
    """With the runtime granting fewer threads than asked, every share still runs."""
    code = textwrap.dedent("""
        import numpy as np, scipy.sparse as sp
        from tovan import load
        nm = load("normalize")
        X = sp.random(2000, 50, 0.2, format="csr", random_state=1, dtype=np.float32)
        X.data = np.ceil(X.data * 9)
        res = []
        for t in (1, 8):
            for fn, Y in ((nm.normalize_csr, X), (nm.normalize_csc, X.tocsc())):
                out = np.full(Y.nnz, np.nan, np.float32); rs = np.zeros(2000, np.uint64)
                fn(Y.data, Y.indices, Y.indptr, None, out, rs, 2000, 2, t)
                res.append((out, rs))
        assert all(np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]) for a, b in zip(res[:2], res[2:]))
        print("ok")
    """)
    env = dict(os.environ, OMP_THREAD_LIMIT="2", OMP_DYNAMIC="true")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


# ---------------------------------------------------------------------------
# Argument checks: refused before anything is written


def small_csr():
    data = np.array([1, 2, 3], np.float32)
    return data, np.array([0, 1, 0], np.int32), np.array([0, 2, 3], np.int32)


CSR_BAD = [
    ("long indptr", dict(indptr=np.array([0, 1, 2, 3], np.int32)),
     "indptr has 4 entries, but num_cells is 2 (indptr needs exactly num_cells + 1)"),
    ("short indptr", dict(indptr=np.array([0, 3], np.int32)),
     "indptr has 2 entries, but num_cells is 2 (indptr needs exactly num_cells + 1)"),
    ("empty indptr", dict(indptr=np.zeros(0, np.int32)),
     "indptr has 0 entries, but num_cells is 2 (indptr needs exactly num_cells + 1)"),
    ("short row_sums", dict(row_sums=np.full(1, 7, np.uint64)), "row_sums has 1 elements, but num_cells is 2"),
    ("short output", dict(normalized_data=np.full(2, -1.0, np.float32)), "normalized_data has 2 elements, but data has 3"),
    ("short mask", dict(SIEVEL_column=np.ones(1, bool), method_number=1),
     "SIEVEL_column has 1 elements, but num_cells is 2"),
    ("indptr past data", dict(indptr=np.array([0, 2, 4], np.int32)),
     "indptr must lie within data (indptr[0] = 0, indptr[-1] = 4, len(data) = 3)"),
    ("negative indptr", dict(indptr=np.array([-1, 2, 3], np.int32)),
     "indptr must lie within data (indptr[0] = -1, indptr[-1] = 3, len(data) = 3)"),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("case", CSR_BAD, ids=[c[0] for c in CSR_BAD])
def test_csr_refused(nm, case, threads):
    _, change, message = case
    data, indices, indptr = small_csr()
    args = dict(data=data, indices=indices, indptr=indptr, SIEVEL_column=None,
                normalized_data=np.full(3, -1.0, np.float32), row_sums=np.full(2, 7, np.uint64),
                num_cells=2, method_number=2, num_threads=threads)
    args.update(change)
    with pytest.raises(ValueError) as e:
        nm.normalize_csr(**args)
    assert str(e.value) == message
    assert (args["normalized_data"] == -1).all() and (args["row_sums"] == 7).all()


@pytest.mark.parametrize("threads", [1, 2])
def test_csr_row_outside_data(nm, threads):
    """A row pointer inside indptr that leaves data is refused, not followed."""
    data, indices, _ = small_csr()
    indptr = np.array([0, 50, 3], np.int32)
    with pytest.raises(ValueError, match=r"indptr must lie within data \(row 0 spans \[0, 50\), len\(data\) = 3\)"):
        nm.normalize_csr(data, indices, indptr, None, np.zeros(3, np.float32), np.zeros(2, np.uint64), 2, 1,
                         threads)


CSC_BAD = [
    ("short indices", dict(indices=np.array([0, 1], np.int32)), "indices has 2 elements, but data has 3"),
    ("short row_sums", dict(row_sums=np.full(1, 7, np.uint64)), "row_sums has 1 elements, but num_cells is 2"),
    ("short output", dict(normalized_data=np.full(2, -1.0, np.float32)), "normalized_data has 2 elements, but data has 3"),
    ("short mask", dict(SIEVEL_column=np.ones(1, np.int8), method_number=1),
     "SIEVEL_column has 1 elements, but num_cells is 2"),
]


@pytest.mark.parametrize("case", CSC_BAD, ids=[c[0] for c in CSC_BAD])
def test_csc_refused(nm, case):
    _, change, message = case
    data, indices, indptr = small_csr()
    args = dict(data=data, indices=indices, indptr=indptr, SIEVEL_column=None,
                normalized_data=np.full(3, -1.0, np.float32), row_sums=np.full(2, 7, np.uint64),
                num_cells=2, method_number=2, num_threads=2)
    args.update(change)
    with pytest.raises(ValueError) as e:
        nm.normalize_csc(**args)
    assert str(e.value) == message
    assert (args["normalized_data"] == -1).all() and (args["row_sums"] == 7).all()


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("bad", [2, -1])
def test_csc_cell_out_of_range(nm, bad, threads):
    data, _, indptr = small_csr()
    cells = np.array([0, bad, 1], np.int64)
    out = np.full(3, -1.0, np.float32)
    with pytest.raises(ValueError) as e:
        nm.normalize_csc(data, cells, indptr.astype(np.int64), None, out, np.zeros(2, np.uint64), 2, 1, threads)
    assert str(e.value) == f"indices must lie in [0, num_cells): indices[1] = {bad}, num_cells = 2"
    assert (out == -1).all()


@pytest.mark.parametrize("name", ["normalize_csr", "normalize_csc"])
@pytest.mark.parametrize("which", ["data", "indices", "indptr", "normalized_data", "row_sums"])
def test_none_for_required_array(nm, name, which):
    data, indices, indptr = small_csr()
    args = dict(data=data, indices=indices, indptr=indptr, SIEVEL_column=None,
                normalized_data=np.zeros(3, np.float32), row_sums=np.zeros(2, np.uint64),
                num_cells=2, method_number=1, num_threads=1)
    args[which] = None
    with pytest.raises(TypeError):
        getattr(nm, name)(**args)


def test_mask_forms(nm):
    """bool, int8 and uint8 masks select alike; a read-only mask is refused."""
    data, indices, indptr = small_csr()
    outs = []
    for dt in [np.bool_, np.int8, np.uint8]:
        out = np.zeros(3, np.float32)
        nm.normalize_csr(data, indices, indptr, np.array([0, 5 if dt != np.bool_ else 1], dt), out,
                         np.zeros(2, np.uint64), 2, 1, 1)
        outs.append(out)
    assert bits_equal(outs[0], outs[1]) and bits_equal(outs[0], outs[2])
    ro = np.ones(2, bool)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        nm.normalize_csr(data, indices, indptr, ro, np.zeros(3, np.float32), np.zeros(2, np.uint64), 2, 1, 1)


def test_signatures(nm):
    keys = [f"{v}|{i}" for v in ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
            for i in ["int", "long long"]]
    public = sorted(k for k in vars(nm) if not k.startswith("__"))
    assert public == ["normalize_csc", "normalize_csr"]
    for name in public:
        sigs = getattr(nm, name).__signatures__
        assert list(sigs) == keys
    assert "normalize_csr[const double[::1],const int[::1],const int[::1]]" in repr(
        nm.normalize_csr.__signatures__["double|int"])
    assert "normalize_csc[const double[::1],const long long[::1],const long long[::1]]" in repr(
        nm.normalize_csc.__signatures__["double|long long"])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("form", ["csr", "csc"])
def test_signed_zero_and_special_values(nm, dtype, form):
    """-0.0 keeps its sign through the log; NaN, infinities, negative and
    large values next to small counts are each computed on their own."""
    rows = [[1, -0.0, 2, 0.0, 3, 1, 2], [1, 2, np.nan, 2, 1], [255, 256, 255.5, 3], [1, -1, -0.5, 2, 1],
            [2**40, 7, 7]]
    data = np.array([v for r in rows for v in r], dtype)
    lengths = [len(r) for r in rows]
    cells = np.repeat(np.arange(len(rows)), lengths)
    X = sp.csr_matrix((data, np.arange(len(data)) % 9, np.r_[0, np.cumsum(lengths)]), shape=(len(rows), 9))
    Y = X if form == "csr" else X.tocsc()
    fn = nm.normalize_csr if form == "csr" else nm.normalize_csc
    out, rs = run(fn, Y, None, 1, 2, n=len(rows))
    _, want = reference(Y.data, cells if form == "csr" else Y.indices.astype(np.int64), len(rows), None, 1)
    assert bits_equal(out, want)
    if form == "csr":
        assert np.signbit(out[1]) and not np.signbit(out[3])


@pytest.mark.parametrize("method", [0, 2])
@pytest.mark.parametrize("dtype", VALUES)
def test_csc_many_entries_per_cell(nm, dtype, method):
    """Cells with many entries (their small counts tabulated per cell)."""
    rng = np.random.default_rng(9)
    dense = rng.geometric(0.35, (40, 70)) - 1.0
    dense[rng.random(dense.shape) < 0.05] = 300
    if np.dtype(dtype).kind == "f":
        dense[rng.random(dense.shape) < 0.05] += 0.5
    X = sp.csr_matrix(dense)
    X.data[rng.random(X.nnz) < 0.05] = 0   # stored zeros
    X.data = X.data.astype(dtype)
    if np.dtype(dtype).kind == "f":
        X.data[:: 37] = -0.0
    C = X.tocsc()
    assert C.nnz >= 4 * 8 * 40
    _, want = reference(C.data, C.indices.astype(np.int64), 40, None, method)
    for threads in [1, 3]:
        out, _ = run(nm.normalize_csc, C, None, method, threads, n=40)
        assert bits_equal(out, want)
