"""rowkit: value sampling, index sorting, zero elimination, format checks, casting.

Oracles: dense scipy matrices (duplicates summed in storage order), scipy's
sort_indices / eliminate_zeros / format flags on fresh objects, NumPy astype.
"""

import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from tovan import load

from sparse_cases import random_pattern

INDEX = [np.int32, np.int64]
VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
SELECTORS = [np.int32, np.uint32, np.int64, np.uint64]


@pytest.fixture(scope="module")
def rk():
    return load("rowkit")


def random_csr(rng, n_row, n_col, index, dtype, max_row=25, dups=True):
    Ap, Aj = random_pattern(rng, n_row, n_col, index, max_row, dups)
    nnz = len(Aj)
    if np.issubdtype(dtype, np.floating):
        Ax = (rng.standard_normal(nnz) * 100).astype(dtype)
    else:
        Ax = rng.integers(1, 1000, nnz).astype(dtype)
    return Ap, Aj, Ax


def scipy_csr(Ap, Aj, Ax, n_col):
    return sp.csr_matrix((Ax, Aj, Ap), shape=(len(Ap) - 1, n_col))


# ---------------------------------------------------------------------------
# Sampling


def samples(rng, n_row, n_col, n, rdt, cdt):
    Bi = rng.integers(0, n_row, n)
    Bj = rng.integers(0, n_col, n)
    Bi[:3] = Bi[3]
    Bj[:3] = Bj[3]  # one coordinate listed several times
    return Bi.astype(rdt), Bj.astype(cdt)


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("dtype", VALUES)
def test_sample_values_against_dense(rk, index, dtype):
    rng = np.random.default_rng(5)
    n_row, n_col = 300, 40
    Ap, Aj, Ax = random_csr(rng, n_row, n_col, index, dtype)
    D = scipy_csr(Ap, Aj, Ax, n_col).toarray()  # sums duplicates in storage order
    Bi, Bj = samples(rng, n_row, n_col, 20_000, np.int64, np.uint32)
    expect = D[Bi, Bj]
    outs = []
    for threads in [1, 4, 8]:
        Bx = np.full(len(Bi), 77, dtype)
        rk.csr_sample_values(n_row, Ap, Aj, Ax, len(Bi), Bi, Bj, Bx, threads)
        assert np.array_equal(Bx, expect)
        outs.append(Bx)
    # sorted rows (duplicates kept): the sorted kernel sums the run
    S = scipy_csr(Ap, Aj, Ax, n_col)
    S.has_sorted_indices = False
    S.sort_indices()
    Ds = S.toarray()
    for threads in [1, 4, 8]:
        Bx = np.full(len(Bi), 77, dtype)
        rk.csr_sample_values_sorted(n_row, S.indptr, S.indices, S.data, len(Bi), Bi, Bj, Bx, threads)
        assert np.array_equal(Bx, Ds[Bi, Bj])
    # canonical rows, sampled as raw words
    S.sum_duplicates()
    word = np.uint32 if np.dtype(dtype).itemsize == 4 else np.uint64
    for threads in [1, 4, 8]:
        Bx = np.full(len(Bi), 77, dtype)
        rk.csr_sample_values_canonical(n_row, S.indptr, S.indices, S.data.view(word), len(Bi), Bi, Bj,
                                       Bx.view(word), threads)
        assert np.array_equal(Bx, S.toarray()[Bi, Bj])


@pytest.mark.parametrize("rdt", SELECTORS)
@pytest.mark.parametrize("cdt", SELECTORS)
def test_sample_selector_types(rk, rdt, cdt):
    rng = np.random.default_rng(6)
    Ap, Aj, Ax = random_csr(rng, 50, 20, np.int32, np.float64)
    Bi, Bj = samples(rng, 50, 20, 500, rdt, cdt)
    Bx = np.zeros(500)
    rk.csr_sample_values(50, Ap, Aj, Ax, 500, Bi, Bj, Bx, 2)
    assert np.array_equal(Bx, scipy_csr(Ap, Aj, Ax, 20).toarray()[Bi.astype(int), Bj.astype(int)])


def test_sample_worked_examples(rk):
    # (column 3: 1.0), (column 1: 5.0), (column 3: 2.0)
    Ap = np.array([0, 3, 6, 8, 8], np.int32)
    Aj = np.array([3, 1, 3, 1, 3, 3, 2, 2], np.int32)
    Ax = np.array([1.0, 5.0, 2.0, 5.0, 1.0, 2.0, 16777216.0, 1.0], np.float32)
    Bi = np.array([0, 1, 1, 2, 3, 0, 0], np.int32)
    Bj = np.array([3, 3, 3, 2, 3, -1, 7], np.int32)
    Bx = np.full(7, 9, np.float32)
    rk.csr_sample_values(4, Ap, Aj, Ax, 7, Bi, Bj, Bx, 1)
    assert Bx.tolist() == [3.0, 3.0, 3.0, 16777216.0, 0.0, 0.0, 0.0]
    rk.csr_sample_values_sorted(4, Ap, Aj, Ax, 5, Bi[1:], Bj[1:], Bx, 1)
    assert Bx[:4].tolist() == [3.0, 3.0, 16777216.0, 0.0]
    W = np.zeros(7, np.uint32)
    rk.csr_sample_values_canonical(4, Ap, Aj, Ax.view(np.uint32), 2, Bi[1:], Bj[1:], W, 1)
    assert W.view(np.float32)[:2].tolist() == [1.0, 1.0]  # the first entry of the run
    # unsigned sums wrap
    Ax = np.array([2**32 - 10, 20], np.uint32)
    Bx = np.zeros(1, np.uint32)
    rk.csr_sample_values(1, np.array([0, 2], np.int64), np.array([4, 4], np.int64), Ax, 1,
                         np.array([0], np.int64), np.array([4], np.int64), Bx, 1)
    assert Bx.tolist() == [10]
    # an int32 index with a uint64 column 2**32 + 5 reads column 5
    rk.csr_sample_values(1, np.array([0, 1], np.int32), np.array([5], np.int32), np.array([7], np.uint32), 1,
                         np.array([0], np.uint64), np.array([2**32 + 5], np.uint64), Bx, 1)
    assert Bx.tolist() == [7]


def test_sample_nan_and_negative_zero_copied(rk):
    vals = np.array([-0.0, np.nan], np.float64)
    vals.view(np.uint64)[1] |= np.uint64(0xBEEF)
    Bx = np.zeros(2, np.uint64)
    rk.csr_sample_values_canonical(1, np.array([0, 2], np.int32), np.array([1, 4], np.int32), vals.view(np.uint64),
                                   2, np.array([0, 0], np.int32), np.array([1, 4], np.int32), Bx, 2)
    assert np.array_equal(Bx, vals.view(np.uint64))


@pytest.mark.parametrize("fn", ["csr_sample_values", "csr_sample_values_sorted", "csr_sample_values_canonical"])
@pytest.mark.parametrize("threads", [1, 4])
def test_sample_rows_checked(rk, fn, threads):
    Ap = np.array([0, 1, 2, 3], np.int32)
    Aj = np.array([0, 1, 2], np.int32)
    Ax = np.array([1, 2, 3], np.uint32)
    Bx = np.zeros(4, np.uint32)
    ok = np.zeros(4, np.int32)
    for n_row, Bi, rows in [(3, [0, 1, 3, 0], 3), (2, [0, 2, 1, 0], 2), (5, [0, 0, 0, 3], 3), (3, [0, -1, 0, 0], 3)]:
        with pytest.raises(ValueError, match=f"reads row -?\\d+ of a matrix with {rows} rows"):
            getattr(rk, fn)(n_row, Ap, Aj, Ax, 4, np.array(Bi, np.int32), ok, Bx, threads)
    with pytest.raises(ValueError, match="must hold n_samples = 5"):
        getattr(rk, fn)(3, Ap, Aj, Ax, 5, ok, ok, Bx, threads)
    # nothing to do for a non-positive count, whatever the arrays
    getattr(rk, fn)(3, Ap, Aj, Ax, -3, None, None, None, threads)


# ---------------------------------------------------------------------------
# Index sorting


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("word", [np.uint32, np.uint64])
def test_sort_indices_without_duplicates(rk, index, word):
    rng = np.random.default_rng(7)
    Ap, Aj, Ax = random_csr(rng, 400, 200, index, word, max_row=60, dups=False)
    S = scipy_csr(Ap, Aj.copy(), Ax.copy(), 200)
    S.has_sorted_indices = False
    S.sort_indices()
    for threads in [1, 4, 8]:
        j, x = Aj.copy(), Ax.copy()
        rk.csr_sort_indices(400, Ap, j, x, threads)
        assert np.array_equal(j, S.indices) and np.array_equal(x, S.data)


@pytest.mark.parametrize("index", INDEX)
def test_sort_indices_with_duplicates(rk, index):
    rng = np.random.default_rng(8)
    Ap, Aj, Ax = random_csr(rng, 300, 6, index, np.uint64, max_row=40)  # many repeats
    Ax = np.arange(len(Ax), dtype=np.uint64)  # tags to follow the entries
    ref = None
    for threads in [1, 4, 8]:
        j, x = Aj.copy(), Ax.copy()
        rk.csr_sort_indices(300, Ap, j, x, threads)
        for r in range(300):
            a, b = Ap[r], Ap[r + 1]
            assert np.all(j[a:b][:-1] <= j[a:b][1:])
            assert sorted(zip(Aj[a:b], Ax[a:b])) == sorted(zip(j[a:b], x[a:b]))
            if b - a <= 16:  # insertion sort only: equal columns keep their order
                order = np.argsort(Aj[a:b], kind="stable")
                assert np.array_equal(x[a:b], Ax[a:b][order])
        if ref is None:
            ref = (j, x)
        assert np.array_equal(j, ref[0]) and np.array_equal(x, ref[1])


@pytest.mark.parametrize("index,lo,hi", [
    (np.int32, -(2**31), 2**31 - 1),      # full 32-bit span, negative columns
    (np.int32, -5, 5),                    # tiny span, many repeats
    (np.int64, -(2**62), 2**62),          # span too wide for the radix passes
    (np.int64, 2**40, 2**40 + 2**30),     # three digits above a large offset
])
def test_sort_indices_key_spans(rk, index, lo, hi):
    rng = np.random.default_rng(9)
    lengths = np.array([0, 1, 16, 17, 40, 300, 2000, 5])
    Ap = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    Aj = rng.integers(lo, hi, int(Ap[-1]), dtype=np.int64, endpoint=True).astype(index)
    Aj[Ap[4]:Ap[4] + 10] = Aj[Ap[4]]  # a run of one column in a longer row
    Ax = np.arange(len(Aj), dtype=np.uint64)
    for threads in [1, 3]:
        j, x = Aj.copy(), Ax.copy()
        rk.csr_sort_indices(len(lengths), Ap, j, x, threads)
        for r in range(len(lengths)):
            a, b = Ap[r], Ap[r + 1]
            assert np.array_equal(j[a:b], np.sort(Aj[a:b]))
            assert np.array_equal(Aj[x[a:b]], j[a:b])  # values moved with their columns
            assert sorted(x[a:b]) == list(range(a, b))


def test_sort_indices_examples(rk):
    Ap = np.array([0, 3, 3, 4, 6], np.int32)
    Aj = np.array([3, 1, 2, 9, 5, 4], np.int32)
    Ax = np.array([30, 10, 20, 90, 50, 40], np.uint32)
    rk.csr_sort_indices(3, Ap, Aj, Ax, 2)
    # only the first n_row rows are sorted
    assert Aj.tolist() == [1, 2, 3, 9, 5, 4] and Ax.tolist() == [10, 20, 30, 90, 50, 40]
    rk.csr_sort_indices(0, None, None, None, 4)
    with pytest.raises(ValueError, match="fewer than n_row"):
        rk.csr_sort_indices(5, Ap, Aj, Ax, 1)


# ---------------------------------------------------------------------------
# Zero elimination


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("dtype", VALUES)
def test_eliminate_zeros(rk, index, dtype):
    rng = np.random.default_rng(9)
    Ap, Aj, Ax = random_csr(rng, 200, 30, index, dtype)
    Ax[rng.random(len(Ax)) < 0.4] = 0
    if np.issubdtype(dtype, np.floating):
        Ax[1] = -0.0
        Ax[2] = np.nan  # a NaN is not zero and stays
        Ax[3] = np.finfo(dtype).smallest_subnormal
    S = scipy_csr(Ap.copy(), Aj.copy(), Ax.copy(), 30)
    S.eliminate_zeros()
    p, j, x = Ap.copy(), Aj.copy(), Ax.copy()
    rk.csr_eliminate_zeros(200, 30, p, j, x)
    n = int(p[-1])
    assert np.array_equal(p, S.indptr)
    assert np.array_equal(j[:n], S.indices) and np.array_equal(x[:n], S.data, equal_nan=True)
    assert np.array_equal(j[n:], Aj[n:]) and np.array_equal(x[n:], Ax[n:], equal_nan=True)


def test_eliminate_zeros_example(rk):
    Ap = np.array([0, 2, 6], np.int64)
    Aj = np.array([1, 2, 3, 4, 5, 6], np.int64)
    Ax = np.array([0, 5, 7, 0, 0, 9], np.float64)
    rk.csr_eliminate_zeros(2, 7, Ap, Aj, Ax)
    assert Ap.tolist() == [0, 1, 3] and Aj[:3].tolist() == [2, 3, 6] and Ax[:3].tolist() == [5, 7, 9]
    with pytest.raises(ValueError, match="beyond the 6 entries of Aj and Ax"):
        rk.csr_eliminate_zeros(2, 7, np.array([0, 2, 9], np.int64), Aj, Ax)


@pytest.mark.parametrize("Ap,msg", [
    ([0, 4, 2, 6], "Ap[2] = 2 is below Ap[1] = 4; row pointers must not decrease"),
    ([0, -1, 3, 6], "Ap[1] = -1 is below 0, where the first row starts"),
    ([0, 2, -2**31, 6], f"Ap[2] = {-2**31} is below Ap[1] = 2; row pointers must not decrease"),
])
def test_eliminate_zeros_refuses_decreasing_pointers(rk, Ap, msg):
    # compaction runs in place row after row: a row that ends before the one
    # above it would move entries again, past the end of the arrays
    for index in (np.int32, np.int64):
        p = np.array(Ap, index)
        Aj = np.arange(6, dtype=index)
        Ax = np.array([0, 5, 0, 7, 0, 9], np.float32)
        with pytest.raises(ValueError, match=re.escape(msg)):
            rk.csr_eliminate_zeros(3, 7, p, Aj, Ax)
        assert p.tolist() == Ap and Aj.tolist() == list(range(6))


# ---------------------------------------------------------------------------
# Format checks


def fresh_flags(Ap, Aj, n_col):
    m = sp.csr_matrix((np.ones(len(Aj)), Aj, Ap), shape=(len(Ap) - 1, n_col))
    return bool(m.has_canonical_format), bool(m.has_sorted_indices)


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("kind", ["canonical", "sorted_dups", "unsorted", "last_row"])
def test_format_checks(rk, index, kind):
    rng = np.random.default_rng(10)
    Ap, Aj, _ = random_csr(rng, 500, 40, index, np.float64, max_row=30, dups=kind == "sorted_dups")
    for r in range(500):
        Aj[Ap[r]:Ap[r + 1]].sort()
    if kind == "unsorted":
        r = 250 + np.argmax(np.diff(Ap[250:]) >= 3)
        Aj[Ap[r]], Aj[Ap[r] + 1] = Aj[Ap[r] + 1], Aj[Ap[r]]
    if kind == "last_row":
        Ap = np.concatenate([Ap, [Ap[-1] + 2]]).astype(index)
        Aj = np.concatenate([Aj, [7, 7]]).astype(index)
    expect = fresh_flags(Ap, Aj, 40)
    n_row = len(Ap) - 1
    for threads in [1, 4, 8, 16]:
        got = (rk.csr_has_canonical_format(n_row, Ap, Aj, threads), rk.csr_has_sorted_indices(n_row, Ap, Aj, threads))
        assert got == expect


@pytest.mark.parametrize("threads", [1, 3])
def test_format_check_examples(rk, threads):
    cases = [
        ([0, 2], [3, 3], (False, True)),
        ([0, 2], [5, 2], (False, False)),
        ([0, 3, 2], [1, 2, 3], (False, True)),  # the second row's pointers decrease
        ([0, 2, 4], [1, 9, 0, 3], (True, True)),  # rows are tested separately
        ([0, 0, 1, 1], [4], (True, True)),
        ([0], [], (True, True)),
    ]
    for Ap, Aj, (canon, srt) in cases:
        Ap = np.array(Ap, np.int32)
        Aj = np.array(Aj, np.int32)
        n = len(Ap) - 1
        assert rk.csr_has_canonical_format(n, Ap, Aj, threads) is canon
        assert rk.csr_has_sorted_indices(n, Ap, Aj, threads) is srt


# ---------------------------------------------------------------------------
# Casting

INT_RANGE = {np.int32: (-1000, 1000), np.uint32: (0, 2000), np.int64: (-1000, 1000), np.uint64: (0, 2000)}


@pytest.mark.parametrize("src", VALUES)
@pytest.mark.parametrize("dst", VALUES)
def test_cast_against_astype(rk, src, dst):
    rng = np.random.default_rng(11)
    n = 50_001
    if np.issubdtype(src, np.floating):
        lo = 0 if dst in (np.uint32, np.uint64) else -1000
        x = rng.uniform(lo, 1000, n).astype(src)
    else:
        x = rng.integers(*INT_RANGE[src], n).astype(src)
    expect = x.astype(dst)
    for threads in [1, 0, 4, 8]:
        out = np.full(n + 3, 5, dst)
        rk.cast(x, out, threads)
        assert np.array_equal(out[:n], expect) and np.all(out[n:] == 5)


@pytest.mark.parametrize("threads", [1, 3])
def test_cast_large_misaligned_output(rk, threads):
    """Outputs beyond the cache size take the streaming path; start unaligned."""
    n = 2_500_003
    x = np.random.default_rng(12).integers(-(2**31), 2**31, n).astype(np.int64)
    buf = np.full(n + 2, 7, np.float64)
    out = buf[1:-1]  # contiguous, 8 bytes past a 16-byte boundary at best
    rk.cast(x, out, threads)
    assert np.array_equal(out, x.astype(np.float64)) and buf[0] == 7 and buf[-1] == 7
    f = np.random.default_rng(13).random(n).astype(np.float32)
    rk.cast(f, out, threads)
    assert np.array_equal(out, f.astype(np.float64))
    # 64-bit integers to their low 32 bits (n * 4 bytes past the threshold)
    m = 4_500_001
    w = np.random.default_rng(14).integers(-(2**62), 2**62, m)
    for dst in (np.int32, np.uint32):
        buf32 = np.full(m + 2, 3, dst)
        rk.cast(w, buf32[1:-1], threads)
        assert np.array_equal(buf32[1:-1], w.astype(dst)) and buf32[0] == 3 and buf32[-1] == 3


def test_cast_examples(rk):
    out = np.zeros(2, np.int32)
    rk.cast(np.array([2.9, -2.9]), out, 1)
    assert out.tolist() == [2, -2]
    u = np.full(1, 9, np.uint32)
    rk.cast(np.array([-0.5], np.float32), u, 1)
    assert u.tolist() == [0]
    rk.cast(np.array([2147483648], np.int64), out, 8)
    assert out[0] == -2147483648
    rk.cast(np.array([-1], np.int32), u, 1)
    assert u.tolist() == [4294967295]
    f = np.zeros(1, np.float32)
    rk.cast(np.array([2**64 - 1], np.uint64), f, 1)
    assert f[0] == np.float32(2.0**64)
    rk.cast(np.array([1e300]), f, 1)
    assert f[0] == np.inf
    nan = np.array([np.nan], np.float64)
    nan.view(np.uint64)[0] |= np.uint64(0x1234)
    same = np.zeros(1)
    rk.cast(nan, same, 2)
    assert same.view(np.uint64)[0] == nan.view(np.uint64)[0]
    rk.cast(np.zeros(0), None, 8)  # nothing to convert
    with pytest.raises(ValueError, match="output holds 2 elements, fewer than the 3 of input"):
        rk.cast(np.zeros(3), np.zeros(2, np.float32), 1)


def test_kernels_run_on_a_thread_with_a_small_stack():
    # Work buffers live on the heap: a caller's thread with a 64 KiB stack
    # must not overflow it (it used to crash the process).
    code = (
        "import threading, numpy as np, scipy.sparse as sp\n"
        "from tovan import load\n"
        "rk = load('rowkit')\n"
        "A = sp.random(200, 3000, density=0.2, format='csr', dtype=np.float32, random_state=1)\n"
        "res = []\n"
        "def work():\n"
        "    Ap, Aj, Ax = A.indptr.copy(), A.indices[::-1].copy(), A.data.view(np.uint32).copy()\n"
        "    rk.csr_sort_indices(200, Ap, Aj, Ax, 1)\n"
        "    cols = np.arange(0, 3000, 7, dtype=np.int64)\n"
        "    co, Bp = np.empty(3000, np.int32), np.empty(201, np.int32)\n"
        "    rk.csr_column_index1(len(cols), cols, 200, 3000, Ap, Aj, co, Bp, 1)\n"
        "    res.append(int(Bp[-1]))\n"
        "threading.stack_size(64 * 1024)\n"
        "t = threading.Thread(target=work)\n"
        "t.start()\n"
        "t.join()\n"
        "print(res[0])\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    A = sp.random(200, 3000, density=0.2, format="csr", dtype=np.float32, random_state=1)
    assert int(r.stdout) == A[:, np.arange(0, 3000, 7)].nnz
