"""rowkit: column and outer indexing, submatrix extraction (two passes each).

Oracles: the worked examples, a NumPy two-pass reference with a stable
col_order (compared exactly), and dense equality with scipy.sparse slicing.
"""


import numpy as np
import pytest
import scipy.sparse as sp

from tovan import load

from checks import raised_at_first_check
from sparse_cases import random_pattern

INDEX = [np.int32, np.int64]
THREADS = [1, 2, 4, 8]


@pytest.fixture(scope="module")
def rk():
    return load("rowkit")


def random_csr(rng, n_row, n_col, index, max_row=30, sorted_rows=False, dups=True):
    """CSR arrays with empty rows, unsorted rows and repeated columns."""
    Ap, Aj = random_pattern(rng, n_row, n_col, index, max_row, dups, sorted_rows)
    Ax = rng.integers(1, 2**32, len(Aj), dtype=np.uint64).astype(np.uint32)
    return Ap, Aj, Ax


def dense(Ap, Aj, Ax, n_col, dtype=np.float64):
    m = sp.csr_matrix((Ax.astype(dtype), Aj.astype(np.int64), Ap.astype(np.int64)), shape=(len(Ap) - 1, n_col))
    return m.toarray()


def ref_column_index(Ap, Aj, Ax, rows, sel):
    """Two-pass reference: rows of A in order, entries in stored order, each
    entry repeated once per selection position of its column (stable order)."""
    order = np.argsort(sel, kind="stable")
    by_col = {}
    for k in order:
        by_col.setdefault(int(sel[k]), []).append(int(k))
    Bp, Bj, Bx = [0], [], []
    for r in rows:
        for jj in range(int(Ap[r]), int(Ap[r + 1])):
            for k in by_col.get(int(Aj[jj]), []):
                Bj.append(k)
                Bx.append(Ax[jj])
        Bp.append(len(Bj))
    return np.array(Bp), np.array(Bj, dtype=np.int64), np.array(Bx, dtype=Ax.dtype)


def col_order_of(sel):
    return np.argsort(sel, kind="stable").astype(np.int64)


def column_index(rk, Ap, Aj, Ax, sel, n_col, threads, sel_dtype=np.int32):
    index = Ap.dtype
    n_row = len(Ap) - 1
    co = np.full(n_col, -5, index)
    Bp = np.full(n_row + 1, -5, index)
    rk.csr_column_index1(len(sel), np.asarray(sel, sel_dtype), n_row, n_col, Ap, Aj, co, Bp, threads)
    nnz = int(Bp[-1])
    Bj = np.full(nnz, -1, index)
    Bx = np.zeros(nnz, Ax.dtype)
    rk.csr_column_index2(col_order_of(sel), co, int(Ap[-1]), Ap, Aj, Ax, Bp, Bj, Bx, threads)
    return co, Bp, Bj, Bx


def outer_index(rk, Ap, Aj, Ax, rows, sel, n_col, threads, row_dtype=np.int64, sel_dtype=np.int32):
    index = Ap.dtype
    co = np.full(n_col, -5, index)
    Bp = np.full(len(rows) + 1, -5, index)
    rows = np.asarray(rows, row_dtype)
    rk.csr_outer_index1(rows, np.asarray(sel, sel_dtype), n_col, Ap, Aj, co, Bp, threads)
    nnz = int(Bp[-1])
    Bj = np.full(nnz, -1, index)
    Bx = np.zeros(nnz, Ax.dtype)
    rk.csr_outer_index2(rows, col_order_of(sel), co, 0, Ap, Aj, Ax, Bp, Bj, Bx, threads)
    return co, Bp, Bj, Bx


# ---------------------------------------------------------------------------
# Worked examples


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("word", [np.uint32, np.uint64])
@pytest.mark.parametrize("threads", THREADS)
def test_column_index_worked_example(rk, index, word, threads):
    a, b, c = 11, 22, 33
    Ap = np.array([0, 2, 3], index)
    Aj = np.array([0, 2, 2], index)
    Ax = np.array([a, b, c], word)
    co, Bp, Bj, Bx = column_index(rk, Ap, Aj, Ax, [2, 0, 2], 3, threads)
    assert Bp.tolist() == [0, 3, 5]
    assert co.tolist() == [1, 1, 3]
    assert Bj.tolist() == [1, 0, 2, 0, 2]
    assert Bx.tolist() == [a, b, b, c, c]


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("threads", THREADS)
def test_outer_index_worked_example(rk, index, threads):
    a, b, c = 11, 22, 33
    Ap = np.array([0, 2, 3], index)
    Aj = np.array([0, 2, 2], index)
    Ax = np.array([a, b, c], np.uint64)
    co, Bp, Bj, Bx = outer_index(rk, Ap, Aj, Ax, [1, 1, 0], [2, 0, 2], 3, threads)
    assert Bp.tolist() == [0, 2, 4, 7]
    assert co.tolist() == [1, 1, 3]
    assert Bj.tolist() == [0, 2, 0, 2, 1, 0, 2]
    assert Bx.tolist() == [c, c, c, c, a, b, b]


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("threads", [1, 8])
def test_submatrix_worked_examples(rk, index, threads):
    # rows: (5, 3) | (2, 2, 7) | (5, 1, 3) | (1, 2, 2, 4)
    Ap = np.array([0, 2, 5, 8, 12], index)
    Aj = np.array([5, 3, 2, 2, 7, 5, 1, 3, 1, 2, 2, 4], index)
    Ax = np.arange(100, 112, dtype=np.uint32)
    Bp = np.full(2, -1, index)
    assert rk.get_csr_submatrix1_check(4, 9, Ap, Aj, 0, 1, 0, 4, Bp, threads) == (False, False)
    assert Bp.tolist() == [0, 1]
    assert rk.get_csr_submatrix1_check(4, 9, Ap, Aj, 1, 2, 0, 5, Bp, threads) == (False, True)
    assert Bp.tolist() == [0, 2]
    rk.get_csr_submatrix1_sorted(4, 9, Ap, Aj, 1, 2, 0, 5, Bp, threads)
    assert Bp.tolist() == [0, 2]
    # (5, 1, 3) with columns [1, 4): (0, 2) in stored order, nothing sorted
    rk.get_csr_submatrix1(4, 9, Ap, Aj, 2, 3, 1, 4, Bp, threads)
    Bj = np.full(2, -1, index)
    Bx = np.zeros(2, np.uint32)
    rk.get_csr_submatrix2(4, 9, Ap, Aj, Ax, 2, 3, 1, 4, Bp, Bj, Bx, threads)
    assert Bj.tolist() == [0, 2] and Bx.tolist() == [106, 107]
    # sorted form, (1, 2, 2, 4) with columns [2, 4): both copies of column 2
    rk.get_csr_submatrix1_sorted(4, 9, Ap, Aj, 3, 4, 2, 4, Bp, threads)
    assert Bp.tolist() == [0, 2]
    rk.get_csr_submatrix2_sorted(4, 9, Ap, Aj, Ax, 3, 4, 2, 4, Bp, Bj, Bx, threads)
    assert Bj.tolist() == [0, 0] and Bx.tolist() == [109, 110]
    # ir0 == ir1: only Bp[0]; the second pass writes nothing
    Bp = np.full(3, -1, index)
    assert rk.get_csr_submatrix1_check(4, 9, Ap, Aj, 2, 2, 0, 9, Bp, threads) == (True, True)
    assert Bp.tolist() == [0, -1, -1]
    Bj[:] = -1
    rk.get_csr_submatrix2(4, 9, Ap, Aj, Ax, 2, 2, 0, 9, Bp, Bj, Bx, threads)
    assert Bj.tolist() == [-1, -1]
    # ic0 >= ic1: all counts 0, the order report still covers the rows
    Bp = np.full(5, -1, index)
    assert rk.get_csr_submatrix1_check(4, 9, Ap, Aj, 0, 4, 5, 5, Bp, threads) == (False, False)
    assert Bp.tolist() == [0, 0, 0, 0, 0]


# ---------------------------------------------------------------------------
# Random matrices: exact two-pass reference and scipy slicing


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("sel_dtype", [np.int32, np.uint64])
def test_column_index_reference(rk, index, sel_dtype):
    rng = np.random.default_rng(1)
    n_row, n_col = 700, 60
    Ap, Aj, Ax = random_csr(rng, n_row, n_col, index)
    sel = rng.integers(0, n_col, 45)
    sel[:5] = sel[5]  # one column chosen several times
    rBp, rBj, rBx = ref_column_index(Ap, Aj, Ax, range(n_row), sel)
    counts = np.bincount(sel, minlength=n_col)
    results = []
    for threads in THREADS:
        co, Bp, Bj, Bx = column_index(rk, Ap, Aj, Ax, sel, n_col, threads, sel_dtype)
        assert np.array_equal(co, np.cumsum(counts))
        assert np.array_equal(Bp, rBp) and np.array_equal(Bj, rBj) and np.array_equal(Bx, rBx)
        results.append((Bp, Bj, Bx))
    A = dense(Ap, Aj, Ax, n_col)
    B = dense(Bp, Bj, Bx, len(sel))
    S = sp.csr_matrix(A)[:, sel].toarray()
    assert np.array_equal(B, S)


@pytest.mark.parametrize("n_col,repeat", [(70_000, 2), (50, 300)])
def test_column_index_wide_and_repeated(rk, n_col, repeat):
    """Many columns, or one column chosen hundreds of times."""
    rng = np.random.default_rng(9)
    Ap, Aj, Ax = random_csr(rng, 300, n_col, np.int32, max_row=60)
    sel = np.concatenate([rng.integers(0, n_col, 40), np.full(repeat, Aj[0])])
    rng.shuffle(sel)
    rBp, rBj, rBx = ref_column_index(Ap, Aj, Ax, range(300), sel)
    for threads in [1, 4]:
        co, Bp, Bj, Bx = column_index(rk, Ap, Aj, Ax, sel, n_col, threads)
        assert np.array_equal(Bp, rBp) and np.array_equal(Bj, rBj) and np.array_equal(Bx, rBx)
        # col_offsets longer than n_col, its tail left as it was by a parallel first pass
        co2 = np.concatenate([co, [-3, 10**6]]).astype(np.int32)
        Bj2 = np.full_like(Bj, -1)
        Bx2 = np.zeros_like(Bx)
        rk.csr_column_index2(col_order_of(sel), co2, int(Ap[-1]), Ap, Aj, Ax, Bp, Bj2, Bx2, threads)
        assert np.array_equal(Bj2, rBj) and np.array_equal(Bx2, rBx)


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("row_dtype,sel_dtype", [(np.int64, np.int32), (np.uint32, np.int64)])
def test_outer_index_reference(rk, index, row_dtype, sel_dtype):
    rng = np.random.default_rng(2)
    n_row, n_col = 400, 50
    Ap, Aj, Ax = random_csr(rng, n_row, n_col, index)
    rows = rng.integers(0, n_row, 300)
    rows[:4] = rows[10]
    sel = rng.integers(0, n_col, 30)
    rBp, rBj, rBx = ref_column_index(Ap, Aj, Ax, rows, sel)
    for threads in THREADS:
        co, Bp, Bj, Bx = outer_index(rk, Ap, Aj, Ax, rows, sel, n_col, threads, row_dtype, sel_dtype)
        assert np.array_equal(Bp, rBp) and np.array_equal(Bj, rBj) and np.array_equal(Bx, rBx)
    A = sp.csr_matrix(dense(Ap, Aj, Ax, n_col))
    assert np.array_equal(dense(Bp, Bj, Bx, len(sel)), A[rows][:, sel].toarray())


def ref_submatrix(Ap, Aj, Ax, ir0, ir1, ic0, ic1):
    Bp, Bj, Bx = [0], [], []
    order_c = order_s = True
    for r in range(ir0, ir1):
        row = Aj[Ap[r]:Ap[r + 1]].astype(np.int64)
        order_c &= bool(np.all(row[:-1] < row[1:]))
        order_s &= bool(np.all(row[:-1] <= row[1:]))
        keep = (row >= ic0) & (row < ic1)
        Bj.extend(row[keep] - ic0)
        Bx.extend(Ax[Ap[r]:Ap[r + 1]][keep])
        Bp.append(len(Bj))
    return np.array(Bp), np.array(Bj, np.int64), np.array(Bx, Ax.dtype), (order_c, order_s)


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("sorted_rows,dups", [(False, True), (True, True), (True, False)])
def test_submatrix_reference(rk, index, sorted_rows, dups):
    rng = np.random.default_rng(3)
    n_row, n_col = 900, 80
    Ap, Aj, Ax = random_csr(rng, n_row, n_col, index, sorted_rows=sorted_rows, dups=dups)
    A = sp.csr_matrix(dense(Ap, Aj, Ax, n_col))
    for ir0, ir1, ic0, ic1 in [(0, n_row, 0, n_col), (650, 900, 10, 35), (3, 500, -5, 40), (100, 101, 0, 80)]:
        rBp, rBj, rBx, flags = ref_submatrix(Ap, Aj, Ax, ir0, ir1, ic0, ic1)
        forms = [("get_csr_submatrix1", "get_csr_submatrix2"), ("get_csr_submatrix1_check", "get_csr_submatrix2")]
        if sorted_rows:
            forms.append(("get_csr_submatrix1_sorted", "get_csr_submatrix2_sorted"))
        for first, second in forms:
            for threads in THREADS:
                Bp = np.full(ir1 - ir0 + 1, -9, index)
                got = getattr(rk, first)(n_row, n_col, Ap, Aj, ir0, ir1, ic0, ic1, Bp, threads)
                if first.endswith("_check"):
                    assert got == flags
                assert np.array_equal(Bp, rBp)
                Bj = np.full(int(Bp[-1]), -1, index)
                Bx = np.zeros(int(Bp[-1]), np.uint32)
                getattr(rk, second)(n_row, n_col, Ap, Aj, Ax, ir0, ir1, ic0, ic1, Bp, Bj, Bx, threads)
                assert np.array_equal(Bj, rBj) and np.array_equal(Bx, rBx)
        lo, hi = max(ic0, 0), ic1
        B = dense(Bp, Bj, Bx, ic1 - ic0)[:, lo - ic0:]
        assert np.array_equal(B, A[ir0:ir1, lo:hi].toarray())


def test_submatrix_rows_late_in_large_matrix(rk):
    # a selection of the last rows: low-numbered threads get empty ranges
    rng = np.random.default_rng(4)
    Ap, Aj, Ax = random_csr(rng, 5000, 40, np.int64)
    ref = None
    for threads in THREADS:
        Bp = np.zeros(201, np.int64)
        flags = rk.get_csr_submatrix1_check(5000, 40, Ap, Aj, 4800, 5000, 5, 30, Bp, threads)
        Bj = np.zeros(int(Bp[-1]), np.int64)
        Bx = np.zeros(int(Bp[-1]), np.uint32)
        rk.get_csr_submatrix2(5000, 40, Ap, Aj, Ax, 4800, 5000, 5, 30, Bp, Bj, Bx, threads)
        if ref is None:
            ref = (Bp, Bj, Bx, flags)
        assert np.array_equal(Bp, ref[0]) and np.array_equal(Bj, ref[1]) and np.array_equal(Bx, ref[2])
        assert flags == ref[3]


# ---------------------------------------------------------------------------
# Edge cases


@pytest.mark.parametrize("threads", [1, 8])
def test_empty_selections(rk, threads):
    Ap = np.array([0, 2, 3], np.int32)
    Aj = np.array([0, 2, 2], np.int32)
    Ax = np.array([1, 2, 3], np.uint32)
    co, Bp, Bj, Bx = column_index(rk, Ap, Aj, Ax, [], 3, threads)
    assert co.tolist() == [0, 0, 0] and Bp.tolist() == [0, 0, 0] and len(Bj) == 0
    co, Bp, Bj, Bx = outer_index(rk, Ap, Aj, Ax, [], [1, 2], 3, threads)
    assert Bp.tolist() == [0] and co.tolist() == [0, 1, 2]
    co, Bp, Bj, Bx = outer_index(rk, Ap, Aj, Ax, [0, 1], [], 3, threads)
    assert Bp.tolist() == [0, 0, 0]
    # n_row = 0: only Bp[0] and col_offsets
    co = np.full(3, 9, np.int32)
    Bp = np.full(1, 9, np.int32)
    rk.csr_column_index1(2, np.array([1, 1], np.int32), 0, 3, np.zeros(1, np.int32), None, co, Bp, threads)
    assert Bp.tolist() == [0] and co.tolist() == [0, 2, 2]


def test_col_offsets_tail(rk):
    """A serial first pass clears all of col_offsets; a parallel one only n_col."""
    Ap = np.array([0, 1, 2, 3], np.int32)
    Aj = np.array([0, 1, 0], np.int32)
    for threads, tail in [(1, 0), (3, 7)]:
        co = np.full(4, 7, np.int32)
        Bp = np.zeros(4, np.int32)
        rk.csr_column_index1(1, np.array([0], np.int32), 3, 2, Ap, Aj, co, Bp, threads)
        assert co.tolist() == [1, 1, tail, tail] and Bp.tolist() == [0, 1, 1, 2]


def test_second_pass_empty_ap_runs_serially(rk):
    """An Ap without rows must not ask for 2^32 - 1 threads."""
    Bj = np.zeros(0, np.int32)
    Bx = np.zeros(0, np.uint32)
    co = np.zeros(1, np.int32)
    for Ap in [None, np.zeros(0, np.int32)]:
        rk.csr_column_index2(np.zeros(0, np.int64), co, 0, Ap, None, None, None, Bj, Bx, 8)
        rk.csr_outer_index2(np.zeros(0, np.int32), np.zeros(0, np.int64), co, 0, Ap, None, None,
                            np.zeros(1, np.int32), Bj, Bx, 8)


@pytest.mark.parametrize("threads", [1, 4])
def test_first_pass_nnz_overflow(rk, threads):
    """More result entries than int32 can count is an OverflowError."""
    m = 50_000
    Ap = np.array([0, m // 2, m], np.int32)
    Aj = np.zeros(m, np.int32)
    sel = np.zeros(m, np.int32)  # column 0 chosen m times: m * m entries
    co = np.zeros(1, np.int32)
    Bp = np.zeros(3, np.int32)
    with pytest.raises(OverflowError, match="stored entries"):
        rk.csr_column_index1(m, sel, 2, 1, Ap, Aj, co, Bp, threads)
    with pytest.raises(OverflowError, match="stored entries"):
        rk.csr_outer_index1(np.array([0, 1, 1], np.int32), sel, 1, Ap, Aj, co, np.zeros(4, np.int32), threads)
    # the same with int64 indices fits
    Bp64 = np.zeros(3, np.int64)
    rk.csr_column_index1(m, sel, 2, 1, Ap.astype(np.int64), Aj.astype(np.int64), co.astype(np.int64), Bp64, threads)
    assert Bp64[-1] == m * m


def test_submatrix_first_pass_overflow(rk):
    # rows that re-read the same stored entries (a decreasing Ap in between)
    n = 1 << 20
    Ap = np.tile(np.array([0, n], np.int32), 2100)[:4100]
    Aj = np.zeros(n, np.int32)
    Bp = np.zeros(4100, np.int32)
    for fn, threads in [("get_csr_submatrix1_sorted", 1), ("get_csr_submatrix1_sorted", 4), ("get_csr_submatrix1", 8)]:
        with pytest.raises(OverflowError, match="stored entries"):
            getattr(rk, fn)(4099, 1, Ap, Aj, 0, 4099, 0, 1, Bp, threads)


@pytest.mark.parametrize("threads", [1, 4])
def test_selectors_and_ranges_checked(rk, threads):
    Ap = np.array([0, 2, 3, 3], np.int32)
    Aj = np.array([0, 2, 2], np.int32)
    Ax = np.array([1, 2, 3], np.uint32)
    co = np.zeros(3, np.int32)
    Bp = np.zeros(4, np.int32)
    with pytest.raises(ValueError, match=r"col_idxs\[1\] selects column 3 of a matrix with 3 columns"):
        rk.csr_column_index1(2, np.array([0, 3], np.int32), 3, 3, Ap, Aj, co, Bp, threads)
    with pytest.raises(ValueError, match="selects column"):
        rk.csr_column_index1(1, np.array([-1], np.int64), 3, 3, Ap, Aj, co, Bp, threads)
    with pytest.raises(ValueError, match=r"Aj\[[12]\] = 2 is not a column"):
        rk.csr_column_index1(1, np.array([0], np.int32), 3, 2, Ap, Aj, co, Bp, threads)
    with pytest.raises(ValueError, match="fewer than n_col"):
        rk.csr_column_index1(1, np.array([0], np.int32), 3, 4, Ap, Aj, co, Bp, threads)
    with pytest.raises(ValueError, match=r"row_indices\[0\] selects row 3 of a matrix with 3 rows"):
        rk.csr_outer_index1(np.array([3], np.int32), np.array([0], np.int32), 3, Ap, Aj, co, Bp, threads)
    with pytest.raises(ValueError, match="selects row"):
        rk.csr_outer_index2(np.array([0, 7], np.int32), np.zeros(1, np.int64), co, 0, Ap, Aj, Ax, Bp,
                            np.zeros(9, np.int32), np.zeros(9, np.uint32), threads)
    for ir0, ir1 in [(-1, 2), (2, 1), (0, 4)]:
        with pytest.raises(ValueError, match="not a range of the 3 rows"):
            rk.get_csr_submatrix1(3, 3, Ap, Aj, ir0, ir1, 0, 3, Bp, threads)
        with pytest.raises(ValueError, match="not a range of the 3 rows"):
            rk.get_csr_submatrix2(3, 3, Ap, Aj, Ax, ir0, ir1, 0, 3, Bp, np.zeros(3, np.int32), np.zeros(3, np.uint32),
                                  threads)
    with pytest.raises(ValueError, match="Bp holds 0 entries"):
        rk.get_csr_submatrix1(3, 3, Ap, Aj, 0, 0, 0, 3, np.zeros(0, np.int32), threads)
    with pytest.raises(ValueError, match="Bp holds 1 entries"):
        rk.csr_column_index1(0, None, 3, 3, Ap, Aj, co, np.zeros(1, np.int32), threads)
    # outputs too short for the result
    with pytest.raises(ValueError, match="more than the 2 entries of Bj and Bx"):
        rk.get_csr_submatrix2(3, 3, Ap, Aj, Ax, 0, 3, 0, 3, np.array([0, 2, 3, 3], np.int32),
                              np.zeros(2, np.int32), np.zeros(2, np.uint32), 1)
    co = np.array([1, 1, 3], np.int32)
    with pytest.raises(ValueError, match="more than the 4 entries of Bj and Bx"):
        rk.csr_column_index2(np.array([1, 0, 2], np.int64), co, 3, Ap, Aj, Ax, np.array([0, 3, 5, 5], np.int32),
                             np.zeros(4, np.int32), np.zeros(4, np.uint32), threads)
    # a row pointer beyond Aj
    with pytest.raises(ValueError, match="outside its 3 stored entries"):
        rk.get_csr_submatrix1(3, 3, np.array([0, 2, 9, 9], np.int32), Aj, 0, 3, 0, 3, Bp, threads)


def test_bit_patterns_move_unchanged(rk):
    vals = np.array([-0.0, np.nan, 1.5, -np.inf], np.float64)
    vals.view(np.uint64)[1] |= np.uint64(0xDEAD)  # a NaN payload
    Ap = np.array([0, 4], np.int64)
    Aj = np.array([3, 1, 0, 2], np.int64)
    for threads in [1, 2]:
        co, Bp, Bj, Bx = column_index(rk, Ap, Aj, vals.view(np.uint64), [1, 3, 0], 4, threads)
        assert np.array_equal(Bx, vals.view(np.uint64)[[0, 1, 2]])


# ---------------------------------------------------------------------------
# Interruption


def interrupted_at_first_check():
    return raised_at_first_check(KeyboardInterrupt)


def test_interrupt_submatrix_first_pass_serial(rk):
    """The serial scan stops at a test after a row offset of 8191 mod 8192."""
    n_row = 2_000_000
    Ap = np.arange(n_row + 1, dtype=np.int64)
    Aj = np.zeros(n_row, np.int64)
    Bp = np.full(n_row + 1, -1, np.int64)
    with interrupted_at_first_check():
        rk.get_csr_submatrix1(n_row, 1, Ap, Aj, 0, n_row, 0, 1, Bp, 1)
    done = int(np.count_nonzero(Bp >= 0))
    assert done > 1   # raised inside the kernel, not before it
    assert (done - 1) % 8192 == 0
    assert np.array_equal(Bp[:done], np.arange(done)) and np.all(Bp[done:] == -1)


@pytest.mark.parametrize("threads", [1, 4])
def test_interrupt_sampling(rk, threads):
    n = 3_000_000
    Ap = np.array([0, 1], np.int32)
    Aj = np.array([0], np.int32)
    Ax = np.array([5.0])
    Bi = np.zeros(n, np.int32)
    Bx = np.zeros(n)
    with interrupted_at_first_check():
        rk.csr_sample_values(1, Ap, Aj, Ax, n, Bi, Bi, Bx, threads)
    assert 0 < np.count_nonzero(Bx) < n
    if threads == 1:
        done = int(np.count_nonzero(Bx))
        assert done % 8192 == 0 and np.all(Bx[:done] == 5.0)
