"""rowkit: row indexing, row slicing and CSR-to-CSC conversion against scipy.sparse."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

from checks import raised_at_first_check
from tovan import load

rk = load("rowkit")

N_ROW, N_COL = 3000, 257
INDEX = [np.int32, np.int64]
WORD = {np.uint32: np.float32, np.uint64: np.float64}   # word type -> value type viewed as words
SELECTORS = [np.int32, np.uint32, np.int64, np.uint64]
THREADS = [1, 2, 4, 8]


def make_csr(index, value, n_row=N_ROW, n_col=N_COL, seed=0, unsorted=True):
    """A CSR matrix with empty rows, unsorted columns and duplicates; values
    include NaN, -0.0 and infinities so that only a bit copy matches."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 12, n_row)
    lengths[rng.integers(0, n_row, n_row // 10)] = 0
    indptr = np.zeros(n_row + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = rng.integers(0, n_col, nnz)
    if not unsorted:
        for r in range(n_row):
            indices[indptr[r]:indptr[r + 1]].sort()
    data = rng.standard_normal(nnz).astype(value)
    data[rng.integers(0, nnz, 20)] = np.nan
    data[rng.integers(0, nnz, 20)] = -0.0
    data[rng.integers(0, nnz, 5)] = np.inf
    A = sp.csr_matrix((data, indices, indptr), shape=(n_row, n_col))
    A.indices = indices.astype(index)
    A.indptr = indptr.astype(index)
    assert A.indices.dtype == index and A.indptr.dtype == index
    return A


def words(a, word):
    return np.ascontiguousarray(a).view(word)


def row_pointers(A, rows, index):
    lengths = np.diff(A.indptr.astype(np.int64))[np.asarray(rows, np.int64)]
    Bp = np.zeros(len(rows) + 1, index)
    np.cumsum(lengths, out=Bp[1:])
    return Bp


def order_report(B):
    """(canonical, sorted) from per-row differences of the selected rows B."""
    d = np.diff(B.indices.astype(np.int64))
    inside = np.ones(len(d), bool)
    starts = B.indptr[1:-1].astype(np.int64)
    starts = starts[(starts > 0) & (starts < B.nnz)]
    inside[starts - 1] = False   # the last entry of a row is not compared with the next row
    return bool(np.all(d[inside] > 0)), bool(np.all(d[inside] >= 0))


def same(ref, Bj, Bx, word):
    assert np.array_equal(Bj, ref.indices)
    assert np.array_equal(Bx, words(ref.data, word))


# --- row indexing ------------------------------------------------------------

@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("word", list(WORD))
@pytest.mark.parametrize("selector", SELECTORS)
@pytest.mark.parametrize("num_threads", THREADS)
def test_row_index_matches_scipy(index, word, selector, num_threads):
    A = make_csr(index, WORD[word], seed=1, unsorted=index == np.int32)
    rows = np.random.default_rng(2).integers(0, N_ROW, 1500).astype(selector)
    rows[:3] = [2, 0, 2]   # repeats in any order
    ref = A[rows.astype(np.int64)]
    Bp = row_pointers(A, rows, index)
    for check in (False, True):
        Bj = np.full(ref.nnz, -1, index)
        Bx = np.zeros(ref.nnz, word)
        fn = rk.csr_row_index_check if check else rk.csr_row_index
        r = fn(len(rows), rows, A.indptr, A.indices, words(A.data, word), Bp, Bj, Bx, num_threads)
        same(ref, Bj, Bx, word)
        assert r == (order_report(ref) if check else None)
        assert np.array_equal(Bp, row_pointers(A, rows, index))   # never written


@pytest.mark.parametrize("cols, report", [
    ([[1, 3, 5], [2, 2]], (False, True)),
    ([[4, 2]], (False, False)),
    ([[1, 5], [2, 3]], (True, True)),
    ([[], [7], [1, 5]], (True, True)),
])
@pytest.mark.parametrize("num_threads", [1, 8])
def test_row_index_order_report(cols, report, num_threads):
    # Row 0 is never selected and is unsorted: rows not selected do not count.
    rows_cols = [[9, 1, 1]] + cols
    indptr = np.cumsum([0] + [len(c) for c in rows_cols]).astype(np.int32)
    Aj = np.array(sum(rows_cols, []), np.int32)
    Ax = np.arange(len(Aj), dtype=np.uint32)
    rows = np.arange(1, len(rows_cols), dtype=np.int32)
    A = sp.csr_matrix((Ax, Aj, indptr), shape=(len(rows_cols), 10))
    Bp = row_pointers(A, rows, np.int32)
    Bj = np.zeros(Bp[-1], np.int32)
    Bx = np.zeros(Bp[-1], np.uint32)
    assert rk.csr_row_index_check(len(rows), rows, indptr, Aj, Ax, Bp, Bj, Bx, num_threads) == report
    assert Bj.tolist() == sum(cols, [])


@pytest.mark.parametrize("num_threads", [0, 1, 8])
def test_row_index_empty_selection(num_threads):
    A = make_csr(np.int32, np.float32)
    Bj = np.full(3, -1, np.int32)
    Bx = np.full(3, 5, np.uint32)
    args = (np.zeros(0, np.int64), A.indptr, A.indices, words(A.data, np.uint32), None, Bj, Bx, num_threads)
    assert rk.csr_row_index(0, *args) is None
    assert rk.csr_row_index_check(0, *args) == (True, True)
    assert rk.csr_row_index_check(0, None, None, None, None, None, None, None, num_threads) == (True, True)
    assert Bj.tolist() == [-1] * 3 and Bx.tolist() == [5] * 3


# --- row slicing -------------------------------------------------------------

SLICES = [(0, 10, 3), (5, 1, -2), (N_ROW - 1, -1, -1), (0, N_ROW, 1), (1, N_ROW, 7), (N_ROW - 1, 0, -5),
          (100, 2000, 1), (3, 3, 1), (5, 2, 1), (2, 5, -1), (7, 8, 1)]


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("word", list(WORD))
@pytest.mark.parametrize("num_threads", THREADS)
def test_row_slice_matches_scipy(index, word, num_threads):
    A = make_csr(index, WORD[word], seed=3, unsorted=word == np.uint32)
    Ax = words(A.data, word)
    for start, stop, step in SLICES:
        ref = A[start::step] if stop < 0 else A[start:stop:step]
        rows = np.arange(start, stop, step)
        Bp = row_pointers(A, rows, index)
        for check in (False, True):
            Bj = np.full(ref.nnz, -1, index)
            Bx = np.zeros(ref.nnz, word)
            fn = rk.csr_row_slice_check if check else rk.csr_row_slice
            r = fn(start, stop, step, A.indptr, A.indices, Ax, Bp, Bj, Bx, num_threads)
            same(ref, Bj, Bx, word)
            assert r == (order_report(ref) if check else None)


def test_row_slice_order_report_compares_inside_rows_only():
    indptr = np.array([0, 2, 4, 6], np.int64)
    Aj = np.array([1, 5, 2, 3, 3, 1], np.int64)
    Ax = np.arange(6, dtype=np.uint64)
    Bj = np.zeros(4, np.int64)
    Bx = np.zeros(4, np.uint64)
    Bp = np.array([0, 2, 4], np.int64)
    for nt in (1, 2):
        assert rk.csr_row_slice_check(0, 2, 1, indptr, Aj, Ax, Bp, Bj, Bx, nt) == (True, True)
        assert rk.csr_row_slice_check(2, 0, -1, indptr, Aj, Ax, Bp, Bj, Bx, nt) == (False, False)
        assert Bj.tolist() == [3, 1, 2, 3]


@pytest.mark.parametrize("num_threads", [1, 8])
def test_row_slice_zero_step(num_threads):
    A = make_csr(np.int32, np.float32)
    Bj = np.full(4, -1, np.int32)
    Bx = np.full(4, 9, np.uint32)
    args = (A.indptr, A.indices, words(A.data, np.uint32), None, Bj, Bx, num_threads)
    with pytest.raises(ValueError) as e:
        rk.csr_row_slice(0, 10, 0, *args)
    with pytest.raises(ValueError) as ref:
        range(0, 10, 0)
    assert str(e.value) == str(ref.value)
    assert rk.csr_row_slice_check(0, 10, 0, *args) == (True, True)
    assert rk.csr_row_slice_check(5, 1, 1, *args) == (True, True)
    assert rk.csr_row_slice(5, 1, 1, *args) is None
    assert Bj.tolist() == [-1] * 4 and Bx.tolist() == [9] * 4


def test_row_slice_serial_negative_row():
    # range(2, -3, -1) reaches row -1 after rows 2, 1 and 0 are in place.
    A = make_csr(np.int64, np.float64, n_row=5, seed=4)
    rows = [2, 1, 0]
    ref = A[rows]
    Bj = np.full(ref.nnz + 20, -1, np.int64)
    Bx = np.zeros(ref.nnz + 20, np.uint64)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        rk.csr_row_slice(2, -3, -1, A.indptr, A.indices, words(A.data, np.uint64), None, Bj, Bx, 1)
    assert np.array_equal(Bj[:ref.nnz], ref.indices)
    assert np.all(Bj[ref.nnz:] == -1)


# --- CSR to CSC --------------------------------------------------------------

def tocsc(A, index, word, num_threads, n_row=None, Ax=None):
    n_row = A.shape[0] if n_row is None else n_row
    nnz = int(A.indptr[n_row])
    Bp = np.full(A.shape[1] + 1, -7, index)
    Bi = np.full(nnz, -7, index)
    Bx = np.zeros(nnz, word)
    Ax = words(A.data, word) if Ax is None else Ax
    assert rk.csr_tocsc(n_row, A.shape[1], A.indptr, A.indices, Ax, Bp, Bi, Bx, num_threads) is None
    return Bp, Bi, Bx


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("word", list(WORD))
@pytest.mark.parametrize("num_threads", THREADS)
def test_tocsc_matches_scipy(index, word, num_threads):
    A = make_csr(index, WORD[word], seed=5)
    ref = A.tocsc()
    Bp, Bi, Bx = tocsc(A, index, word, num_threads)
    assert np.array_equal(Bp, ref.indptr)
    same(ref, Bi, Bx, word)


def test_tocsc_duplicates_keep_stored_order():
    A = sp.csr_matrix((np.array([1, 2, 3, 4], np.uint32), np.array([4, 1, 4, 0], np.int32),
                       np.array([0, 3, 4], np.int32)), shape=(2, 5))
    for nt in (1, 2):
        Bp, Bi, Bx = tocsc(A, np.int32, np.uint32, nt, Ax=A.data)
        assert Bp.tolist() == [0, 1, 2, 2, 2, 4]
        assert Bi.tolist() == [1, 0, 0, 0]
        assert Bx.tolist() == [4, 2, 1, 3]


@pytest.mark.parametrize("num_threads", [1, 3, 8])
def test_tocsc_reads_only_n_row_rows(num_threads):
    A = make_csr(np.int64, np.float32, seed=6)
    n_row = 1234
    ref = A[:n_row].tocsc()
    Bp, Bi, Bx = tocsc(A, np.int64, np.uint32, num_threads, n_row=n_row)
    assert np.array_equal(Bp, ref.indptr)
    same(ref, Bi, Bx, np.uint32)


@pytest.mark.parametrize("num_threads", [1, 8, 50])
def test_tocsc_edges(num_threads):
    Bp = np.full(4, 5, np.int32)
    rk.csr_tocsc(0, 3, np.zeros(1, np.int32), None, None, Bp, None, None, num_threads)
    assert Bp.tolist() == [0, 0, 0, 0]
    Bp = np.full(1, 5, np.int64)
    rk.csr_tocsc(4, 0, np.zeros(5, np.int64), None, None, Bp, None, None, num_threads)
    assert Bp.tolist() == [0]
    # fewer stored entries than threads: the last share takes every row
    A = sp.csr_matrix((np.ones(2, np.float32), np.array([2, 0], np.int32), np.array([0, 0, 1, 1, 1, 2], np.int32)),
                      shape=(5, 3))
    ref = A.tocsc()
    Bp, Bi, Bx = tocsc(A, np.int32, np.uint32, num_threads)
    assert np.array_equal(Bp, ref.indptr) and np.array_equal(Bi, ref.indices)


# --- refused input -------------------------------------------------------------

@pytest.mark.parametrize("num_threads", [1, 4])
def test_row_index_refuses_what_does_not_fit(num_threads):
    A = make_csr(np.int32, np.float32, seed=7)
    Ax = words(A.data, np.uint32)
    rows = np.arange(10, dtype=np.int64)
    Bp = row_pointers(A, rows, np.int32)
    nnz = int(Bp[-1])
    big = lambda: (np.zeros(nnz + 50, np.int32), np.zeros(nnz + 50, np.uint32))

    for bad, shown in [(N_ROW, "3000"), (-1, "-1")]:
        r = rows.copy()
        r[7] = bad
        with pytest.raises(IndexError, match=f"^row {shown} is out of range for a matrix of 3,000 rows$"):
            rk.csr_row_index(10, r, A.indptr, A.indices, Ax, Bp, *big(), num_threads)
    with pytest.raises(ValueError, match="^rows holds 10 entries, fewer than n_row_idx = 11$"):
        rk.csr_row_index(11, rows, A.indptr, A.indices, Ax, Bp, *big(), num_threads)
    with pytest.raises(ValueError, match="too few"):
        rk.csr_row_index(10, rows, A.indptr, A.indices, Ax, Bp, np.zeros(nnz, np.int32),
                         np.zeros(nnz - 1, np.uint32), num_threads)
    with pytest.raises(ValueError, match="outside Aj and Ax"):
        rk.csr_row_index(10, rows, A.indptr, A.indices[:5], Ax, Bp, *big(), num_threads)
    if num_threads > 1:
        shifted = Bp + 60   # places rows past the end of Bj and Bx
        with pytest.raises(ValueError, match="too few"):
            rk.csr_row_index(10, rows, A.indptr, A.indices, Ax, shifted, *big(), num_threads)
        with pytest.raises(ValueError, match="^Bp holds 5 entries, fewer than the 10 selected rows$"):
            rk.csr_row_index(10, rows, A.indptr, A.indices, Ax, Bp[:5], *big(), num_threads)


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("check", [False, True])
def test_row_slice_refuses_rows_outside(num_threads, check):
    A = make_csr(np.int32, np.float32, seed=8)
    fn = rk.csr_row_slice_check if check else rk.csr_row_slice
    Bj = np.zeros(A.nnz, np.int32)
    Bx = np.zeros(A.nnz, np.uint32)
    Bp = np.zeros(N_ROW + 10, np.int32)
    with pytest.raises(IndexError, match="is out of range for a matrix of 3,000 rows"):
        fn(N_ROW - 5, N_ROW + 5, 1, A.indptr, A.indices, words(A.data, np.uint32), Bp, Bj, Bx, num_threads)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_tocsc_refuses_bad_input(num_threads):
    A = make_csr(np.int32, np.float32, seed=9)
    Ax = words(A.data, np.uint32)
    out = lambda nnz=A.nnz: (np.zeros(N_COL + 1, np.int32), np.zeros(nnz, np.int32), np.zeros(nnz, np.uint32))
    Aj = A.indices.copy()
    Aj[A.nnz // 2] = N_COL
    with pytest.raises(ValueError, match=f"^column index {N_COL} at position .* is out of range for 257 columns$"):
        rk.csr_tocsc(N_ROW, N_COL, A.indptr, Aj, Ax, *out(), num_threads)
    with pytest.raises(ValueError, match="^Ap holds 3,001 entries, fewer than n_row \\+ 1 = 3,002$"):
        rk.csr_tocsc(N_ROW + 1, N_COL, A.indptr, A.indices, Ax, *out(), num_threads)
    with pytest.raises(ValueError, match="^Bi and Bx hold"):
        rk.csr_tocsc(N_ROW, N_COL, A.indptr, A.indices, Ax, *out(A.nnz - 1), num_threads)
    with pytest.raises(ValueError, match="^Bp holds 257 entries, fewer than n_col \\+ 1 = 258$"):
        rk.csr_tocsc(N_ROW, N_COL, A.indptr, A.indices, Ax, np.zeros(N_COL, np.int32), *out()[1:], num_threads)
    Ap = A.indptr.copy()
    Ap[N_ROW // 2] = Ap[-1] + 100   # not non-decreasing, points past the end
    with pytest.raises(ValueError, match="^Ap is not a valid row pointer array"):
        rk.csr_tocsc(N_ROW, N_COL, Ap, A.indices, Ax, *out(), num_threads)
    for bad in (-1, -2**31):   # a row that starts below 0 and ends within the entries
        Ap = A.indptr.copy()
        Ap[N_ROW // 2] = bad
        with pytest.raises(ValueError, match="^Ap is not a valid row pointer array"):
            rk.csr_tocsc(N_ROW, N_COL, Ap, A.indices, Ax, *out(), num_threads)


# --- short thread teams and interruption ----------------------------------------

def test_short_thread_team_runs_every_share():
    code = textwrap.dedent("""
        import numpy as np, scipy.sparse as sp
        from tovan import load
        rk = load("rowkit")
        for n_col in (300, 5000):
            A = sp.random(4000, n_col, density=0.02, format="csr", dtype=np.float32, random_state=1)
            ref = A.tocsc()
            Bp = np.zeros(n_col + 1, np.int32); Bi = np.zeros(A.nnz, np.int32); Bx = np.zeros(A.nnz, np.uint32)
            rk.csr_tocsc(4000, n_col, A.indptr, A.indices, A.data.view(np.uint32), Bp, Bi, Bx, 8)
            assert (Bp == ref.indptr).all() and (Bi == ref.indices).all()
            assert (Bx == ref.data.view(np.uint32)).all()
        rows = np.arange(3999, -1, -3)
        r = A[rows]
        Bj = np.zeros(r.nnz, np.int32); Bx = np.zeros(r.nnz, np.uint32)
        rk.csr_row_index(len(rows), rows, A.indptr, A.indices, A.data.view(np.uint32), r.indptr, Bj, Bx, 8)
        assert (Bj == r.indices).all() and (Bx == r.data.view(np.uint32)).all()
        assert rk.check_bounds_and_wrap_around(np.arange(-50, 50), 10, 8) is True
        print("ok")
    """)
    env = dict(os.environ, OMP_THREAD_LIMIT="2", OMP_DYNAMIC="false")
    root = Path(rk.__file__).resolve().parents[2]   # the folder that holds this tovan package
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=root, capture_output=True, text=True,
                         timeout=120)
    assert out.stdout.strip() == "ok", out.stderr


class Interrupted(Exception):
    pass


def interrupted_at_first_check():
    return raised_at_first_check(Interrupted)


def test_serial_row_index_stops_at_signal_check():
    # 100 rows of 4 entries, selected 2,000,000 times: a long serial loop.
    n_sel = 2_000_000
    indptr = np.arange(0, 404, 4, dtype=np.int32)
    Aj = np.tile(np.arange(4, dtype=np.int32), 100)
    Ax = np.arange(400, dtype=np.uint32)
    rows = np.random.default_rng(0).integers(0, 100, n_sel).astype(np.int32)
    Bp = None
    Bj = np.full(4 * n_sel, -1, np.int32)
    Bx = np.zeros(4 * n_sel, np.uint32)
    with interrupted_at_first_check():
        rk.csr_row_index(n_sel, rows, indptr, Aj, Ax, Bp, Bj, Bx, 1)
    done = int(np.count_nonzero(Bj != -1)) // 4
    assert 0 < done < n_sel and done % 8192 == 0
    expect = Aj.reshape(100, 4)[rows[:done]].ravel()
    assert np.array_equal(Bj[:4 * done], expect)
    assert np.all(Bj[4 * done:] == -1)


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("num_threads", [1, 3, 8])
def test_tocsc_many_columns(index, num_threads):
    # More columns than fit one cache block and more entries than one row group.
    rng = np.random.default_rng(11)
    n_row, n_col = 20_000, 5_000
    lengths = rng.integers(0, 60, n_row)
    lengths[:3] = [1_100_000, 0, 3]   # a row longer than a group on its own
    indptr = np.zeros(n_row + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    indices = rng.integers(0, n_col, int(indptr[-1]))
    A = sp.csr_matrix((rng.random(len(indices)).astype(np.float32), indices, indptr), shape=(n_row, n_col))
    A.indices, A.indptr = indices.astype(index), indptr.astype(index)
    ref = A.tocsc()
    Bp, Bi, Bx = tocsc(A, index, np.uint32, num_threads)
    assert np.array_equal(Bp, ref.indptr)
    same(ref, Bi, Bx, np.uint32)


def test_serial_tocsc_stops_after_row_group():
    rng = np.random.default_rng(12)
    n_row, n_col = 400_000, 5_000
    indptr = np.arange(0, 8 * n_row + 1, 8, dtype=np.int32)
    indices = rng.integers(0, n_col, 8 * n_row).astype(np.int32)
    Ax = np.arange(8 * n_row, dtype=np.uint32)
    A = sp.csr_matrix((Ax, indices, indptr), shape=(n_row, n_col))
    ref = A.tocsc()
    Bp = np.zeros(n_col + 1, np.int32)
    Bi = np.full(A.nnz, -1, np.int32)
    Bx = np.zeros(A.nnz, np.uint32)
    with interrupted_at_first_check():
        rk.csr_tocsc(n_row, n_col, indptr, indices, Ax, Bp, Bi, Bx, 1)
    placed = Bp[:-1].astype(np.int64) - ref.indptr[:-1]
    rows_done = int(placed.sum()) // 8
    assert 0 < rows_done < n_row and rows_done % 8192 == 0
    # Bp holds the column starts advanced by what was placed: rows 0 .. r.
    expect = np.bincount(indices[: 8 * rows_done], minlength=n_col)
    assert np.array_equal(placed, expect)
    for c in rng.integers(0, n_col, 50):
        lo = ref.indptr[c]
        assert np.array_equal(Bi[lo:lo + expect[c]], ref.indices[lo:lo + expect[c]])
        assert np.all(Bi[lo + expect[c]:ref.indptr[c + 1]] == -1)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_large_results_match_scipy(num_threads):
    # Results of several MiB are written past the cache; rows of every length.
    rng = np.random.default_rng(13)
    n_row, n_col = 20_000, 100_000
    lengths = rng.choice([0, 1, 7, 63, 64, 65, 300, 1000], n_row)
    indptr = np.zeros(n_row + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    indices = rng.integers(0, n_col, int(indptr[-1])).astype(np.int32)
    data = rng.integers(0, 2**63, len(indices), dtype=np.uint64)
    A = sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(n_row, n_col))
    rows = rng.permutation(n_row)
    ref = A[rows]
    Bp = row_pointers(A, rows, np.int32)
    Bj = np.zeros(ref.nnz, np.int32)
    Bx = np.zeros(ref.nnz, np.uint64)
    rk.csr_row_index(n_row, rows, A.indptr, A.indices, A.data, Bp, Bj, Bx, num_threads)
    same(ref, Bj, Bx, np.uint64)
    ref = A[1::3]
    Bp = row_pointers(A, np.arange(1, n_row, 3), np.int32)
    Bj = np.zeros(ref.nnz, np.int32)
    Bx = np.zeros(ref.nnz, np.uint64)
    assert rk.csr_row_slice_check(1, n_row, 3, A.indptr, A.indices, A.data, Bp, Bj, Bx, num_threads) == (False, False)
    same(ref, Bj, Bx, np.uint64)
