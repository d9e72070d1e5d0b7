"""corekit data movement: all-zero columns, gathers, CSR hstack, concatenations, interrupt channel."""

import os
import signal
import socket
import threading
import traceback
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

from checks import signal_once_started
from tovan import load

ck = load("corekit")

THREADS = [0, 1, 2, 8]
rng = np.random.default_rng(1234)


# ---------------------------------------------------------------------------
# has_all_zero_columns

VALUE_DTYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[1, 0], [2, 0]], True),
        ([[1, 0], [0, 1]], False),
        ([[0, 0], [0, 0]], True),
        ([[3, 0, 7]], True),
        ([[3, 4, 7]], False),
    ],
)
def test_all_zero_columns_cases(dtype, rows, expected):
    assert ck.has_all_zero_columns(np.array(rows, dtype=dtype)) is expected


@pytest.mark.parametrize("shape, expected", [((0, 0), False), ((5, 0), False), ((0, 3), True)])
def test_all_zero_columns_empty_shapes(shape, expected):
    assert ck.has_all_zero_columns(np.zeros(shape, np.float64)) is expected


def test_all_zero_columns_negative_zero_none_and_random():
    assert ck.has_all_zero_columns(np.array([[-0.0, 1.0], [0.0, 2.0]])) is True
    assert ck.has_all_zero_columns(None) is False
    for dtype in VALUE_DTYPES:
        for _ in range(20):
            X = (rng.random((7, 5)) < 0.3).astype(dtype)
            assert ck.has_all_zero_columns(X) == bool((X == 0).all(axis=0).any())


def test_all_zero_columns_refusals():
    with pytest.raises(TypeError, match="^No matching signature found$"):
        ck.has_all_zero_columns(np.zeros(3, np.float64))
    with pytest.raises(ValueError):
        ck.has_all_zero_columns(np.asfortranarray(np.zeros((3, 2))))
    with pytest.raises(ValueError, match=r"Buffer has wrong number of dimensions \(expected 2, got 1\)"):
        ck.has_all_zero_columns.__signatures__["double"](np.zeros(3))


# ---------------------------------------------------------------------------
# parallel_subset_1d_vorn / parallel_subset_2d_vorn

WORDS = [np.uint32, np.uint64]
INDEX_TYPES = [np.int32, np.uint32, np.int64, np.uint64]


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("wtype", WORDS)
def test_gathers_match_take(wtype, itype, num_threads):
    info = np.iinfo(wtype)
    src = rng.integers(0, info.max, size=1000, dtype=wtype, endpoint=True)
    idx = rng.integers(0, src.size, size=2500).astype(itype)
    out = np.zeros(idx.size, wtype)
    ck.parallel_subset_1d_vorn(src, idx, out, num_threads)
    # NumPy 1.x's take refuses uint64 indices (no safe cast to intp); the oracle takes intp
    np.testing.assert_array_equal(out, np.take(src, idx.astype(np.intp)))

    src2 = rng.integers(0, info.max, size=(300, 7), dtype=wtype, endpoint=True)
    idx2 = rng.integers(0, 300, size=450).astype(itype)
    out2 = np.full((idx2.size + 3, 7), 77, wtype)
    ck.parallel_subset_2d_vorn(src2, idx2, out2, num_threads)
    np.testing.assert_array_equal(out2[: idx2.size], np.take(src2, idx2.astype(np.intp), axis=0))
    assert (out2[idx2.size :] == 77).all()   # rows past the selection keep their values


@pytest.mark.parametrize("wtype, cols", [(np.uint32, 7), (np.uint64, 5), (np.uint32, 1)])
def test_gather_large_output(wtype, cols):
    # outputs of several MiB take the streaming-store path; odd row widths
    # leave rows that start and end off a 16-byte boundary
    src = rng.integers(0, 2**32, size=(2_000_000 // cols + 3, cols)).astype(wtype)
    idx = rng.integers(0, src.shape[0], size=src.shape[0] + 1000)
    for num_threads in (1, 3):
        out = np.zeros((idx.size, cols), wtype)
        ck.parallel_subset_2d_vorn(src, idx, out, num_threads)
        np.testing.assert_array_equal(out, src[idx])


def test_gather_small_cases_and_bits():
    out = np.zeros(3, np.uint32)
    ck.parallel_subset_1d_vorn(np.array([10, 20, 30, 40], np.uint32), np.array([3, 0, 3], np.int64), out, 64)
    assert out.tolist() == [40, 10, 40]
    out = np.zeros((2, 2), np.uint64)
    ck.parallel_subset_2d_vorn(np.array([[1, 2], [3, 4], [5, 6]], np.uint64), np.array([2, 0], np.uint64), out, 1)
    assert out.tolist() == [[5, 6], [1, 2]]
    # float32 words keep every bit: NaN payloads and -0.0
    f = np.array([np.nan, -0.0, 1.5], np.float32).view(np.uint32).copy()
    f[0] |= 0x1234
    out = np.zeros(3, np.uint32)
    ck.parallel_subset_1d_vorn(f, np.array([0, 1, 2], np.int32), out, 2)
    assert out.tobytes() == f.tobytes()
    # no indices: nothing copied; zero columns: nothing copied
    ck.parallel_subset_1d_vorn(f, np.zeros(0, np.int32), np.zeros(0, np.uint32), 0)
    dst = np.full((2, 0), 1, np.uint32)
    ck.parallel_subset_2d_vorn(np.zeros((3, 0), np.uint32), np.array([9, 9], np.int32), dst, 4)


def test_gather_refusals():
    src = np.arange(4, dtype=np.uint32)
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        ck.parallel_subset_1d_vorn(src.astype(np.float32), np.zeros(1, np.int32), np.zeros(1, np.float32), 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned long'"):
        ck.parallel_subset_1d_vorn(src, np.zeros(1, np.int32), np.zeros(1, np.uint64), 1)
    with pytest.raises(ValueError, match="^output_arr has 1 elements, but indices selects 2$"):
        ck.parallel_subset_1d_vorn(src, np.zeros(2, np.int32), np.zeros(1, np.uint32), 2)
    with pytest.raises(ValueError, match="^output_arr has 2 columns, but input_arr has 3$"):
        ck.parallel_subset_2d_vorn(np.zeros((4, 3), np.uint32), np.zeros(2, np.int32), np.zeros((2, 2), np.uint32), 2)
    with pytest.raises(ValueError, match="^output_arr has 1 rows, but indices selects 2$"):
        ck.parallel_subset_2d_vorn(np.zeros((4, 3), np.uint32), np.zeros(2, np.int32), np.zeros((1, 3), np.uint32), 2)
    for num_threads in (1, 4):
        with pytest.raises(IndexError, match=r"^indices\[1\] = 4 is out of range for input_arr with 4 elements$"):
            ck.parallel_subset_1d_vorn(src, np.array([0, 4], np.int64), np.zeros(2, np.uint32), num_threads)
        with pytest.raises(IndexError, match=r"^indices\[0\] = -1 is out of range for input_arr with 4 rows$"):
            ck.parallel_subset_2d_vorn(np.zeros((4, 2), np.uint32), np.array([-1], np.int32),
                                       np.zeros((1, 2), np.uint32), num_threads)


# ---------------------------------------------------------------------------
# csr_hstack


def csr_parts(n_rows, n_cols, density, vtype, itype, skip=0):
    """A CSR matrix and the (data, indices, indptr) object the kernel reads.

    With skip > 0 the object's row pointers are a row range of a larger matrix,
    so they do not start at 0."""
    big = sp.random(n_rows + 2 * skip, n_cols, density=density, format="csr", random_state=rng, dtype=vtype)
    big.data = (big.data * 100 - 50).astype(vtype)
    big.indices = big.indices.astype(itype)
    big.indptr = big.indptr.astype(itype)
    sub = big[skip : skip + n_rows]
    obj = SimpleNamespace(data=big.data, indices=big.indices, indptr=big.indptr[skip : skip + n_rows + 1])
    return sub, obj


HSTACK_KEYS = [(np.int32, np.uint32), (np.int32, np.uint64), (np.int64, np.uint32), (np.int64, np.uint64)]


def hstack(objs, offsets, n, itype, wtype, num_threads, nnz):
    data = np.zeros(nnz, wtype)
    indices = np.zeros(nnz, itype)
    indptr = np.full(n + 1, -7, itype)
    ck.csr_hstack(objs, np.asarray(offsets, itype), data, indices, indptr, n, num_threads)
    return data, indices, indptr


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("itype, wtype", HSTACK_KEYS)
def test_csr_hstack_matches_scipy(itype, wtype, num_threads):
    vtype = np.float32 if wtype == np.uint32 else np.float64
    n = 53
    parts = [csr_parts(n, c, d, vtype, itype, skip) for c, d, skip in [(11, 0.3, 0), (5, 0.0, 3), (17, 0.2, 4), (1, 0.9, 0)]]
    mats = [p[0] for p in parts]
    objs = [p[1] for p in parts]
    offsets = np.cumsum([0] + [m.shape[1] for m in mats[:-1]])
    expected = sp.hstack(mats, format="csr")
    data, indices, indptr = hstack(objs, offsets, n, itype, wtype, num_threads, expected.nnz)
    np.testing.assert_array_equal(indptr, expected.indptr)
    np.testing.assert_array_equal(indices, expected.indices)
    assert data.tobytes() == expected.data.astype(vtype).tobytes()


@pytest.mark.parametrize("itype, wtype", [(np.int32, np.uint32), (np.int64, np.uint64)])
def test_csr_hstack_large_output(itype, wtype):
    # a stacked matrix of several MiB takes the streaming-store path
    n = 30_000
    objs, rows, which, cols_shifted, values = [], [], [], [], []
    offset = 0
    for k, (cols, per_row) in enumerate([(300, 37), (50, 13), (7, 3)]):
        lengths = rng.integers(0, 2 * per_row, n)
        indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(itype)
        indices = rng.integers(0, cols, int(indptr[-1])).astype(itype)
        data = rng.integers(0, 2**32, int(indptr[-1])).astype(wtype)
        objs.append(SimpleNamespace(data=data, indices=indices, indptr=indptr))
        rows.append(np.repeat(np.arange(n), lengths))
        which.append(np.full(indices.size, k))
        cols_shifted.append(indices.astype(np.int64) + offset)
        values.append(data)
        offset += cols
    order = np.lexsort((np.concatenate(which), np.concatenate(rows)))   # by row, then matrix; stable
    nnz = order.size
    expected_indptr = np.concatenate([[0], np.cumsum(np.bincount(np.concatenate(rows), minlength=n))])
    for num_threads in (1, 3):
        data, indices, indptr = hstack(objs, [0, 300, 350], n, itype, wtype, num_threads, nnz)
        np.testing.assert_array_equal(indptr, expected_indptr)
        np.testing.assert_array_equal(indices, np.concatenate(cols_shifted)[order])
        np.testing.assert_array_equal(data, np.concatenate(values)[order])


def test_csr_hstack_cases():
    a = SimpleNamespace(data=np.array([1, 2, 3], np.uint32), indices=np.array([0, 1, 1], np.int64),
                        indptr=np.array([0, 2, 2, 3], np.int64))
    # one matrix: entries unchanged, offsets[0] has no effect
    data, indices, indptr = hstack([a], [99], 3, np.int64, np.uint32, 1, 3)
    assert (data.tolist(), indices.tolist(), indptr.tolist()) == ([1, 2, 3], [0, 1, 1], [0, 2, 2, 3])
    # int64 column offsets are added in full, not modulo 2**32
    for num_threads in (1, 3):
        data, indices, indptr = hstack([a, a], [0, 2**32 + 5], 3, np.int64, np.uint32, num_threads, 6)
        assert indices.tolist() == [0, 1, 2**32 + 5, 2**32 + 6, 1, 2**32 + 6]
        assert indptr.tolist() == [0, 4, 4, 6]
        assert data.tolist() == [1, 2, 1, 2, 3, 3]
    # float64 words, NaN payload and -0.0 survive bit for bit
    vals = np.array([np.nan, -0.0], np.float64).view(np.uint64).copy()
    vals[0] |= np.uint64(0xBEEF)
    b = SimpleNamespace(data=vals, indices=np.array([0, 0], np.int32), indptr=np.array([0, 1, 2], np.int32))
    data, _, _ = hstack([b, b], [0, 1], 2, np.int32, np.uint64, 4, 4)
    assert data.tolist() == [vals[0], vals[0], vals[1], vals[1]]
    # num_major 0: only indptr[0] is written
    indptr = np.full(3, 9, np.int32)
    ck.csr_hstack([b], np.zeros(1, np.int32), np.zeros(0, np.uint64), np.zeros(0, np.int32), indptr, 0, 4)
    assert indptr.tolist() == [0, 9, 9]
    # no matrices: empty rows
    data, indices, indptr = hstack([], [], 2, np.int32, np.uint32, 2, 0)
    assert indptr.tolist() == [0, 0, 0]


def test_csr_hstack_refusals():
    good = SimpleNamespace(data=np.arange(3, dtype=np.float32), indices=np.array([0, 1, 0], np.int32),
                           indptr=np.array([0, 2, 3], np.int32))

    def call(objs, nnz=6, n=2, offsets=(0, 2), indptr_len=None):
        ck.csr_hstack(objs, np.array(offsets, np.int32), np.zeros(nnz, np.uint32), np.zeros(nnz, np.int32),
                      np.zeros(indptr_len or n + 1, np.int32), n, 1)

    with pytest.raises(TypeError, match=r"^Argument 'arrays' has incorrect type \(expected list, got tuple\)$"):
        call((good, good))
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        call(None)
    bad = SimpleNamespace(data=good.data, indices=good.indices, indptr=[0, 2, 3])
    with pytest.raises(TypeError, match="^Cannot convert list to numpy.ndarray$"):
        call([good, bad])
    with pytest.raises(AttributeError):
        call([good, SimpleNamespace(data=good.data, indices=good.indices)])
    cases = [
        (dict(indices=good.indices.astype(np.int64)), r"^arrays\[1\].indices must have dtype int32 \(got int64\)$"),
        (dict(data=good.data.astype(np.float64)), r"^arrays\[1\].data must have 4-byte elements like data \(got float64\)$"),
        (dict(indptr=np.array([0, 2, 3, 0], np.int32)[::2]), r"^arrays\[1\].indptr must be C-contiguous$"),
        (dict(indptr=good.indptr[:2]), r"^arrays\[1\].indptr has 2 entries, but num_major = 2 needs 3$"),
        (dict(indptr=np.array([0, 2, 4], np.int32)), r"^arrays\[1\].indptr\[2\] = 4 lies beyond its data"),
        (dict(indptr=np.array([-1, 2, 3], np.int32)), r"^arrays\[1\].indptr\[0\] is negative \(-1\)$"),
        (dict(indptr=np.array([0, 3, 1], np.int32)), r"^arrays\[1\].indptr decreases at row 1 "),
        (dict(data=np.array([None] * 3, object)), r"^arrays\[1\].data holds Python objects"),
    ]
    for change, message in cases:
        other = SimpleNamespace(**{**vars(good), **change})
        with pytest.raises(ValueError, match=message):
            call([good, other])
    with pytest.raises(ValueError, match="^data has 5 elements, but the stacked matrix has 6 stored entries$"):
        call([good, good], nnz=5)
    with pytest.raises(ValueError, match="^offsets has 1 entries, but arrays holds 2 matrices$"):
        call([good, good], offsets=(0,))
    with pytest.raises(ValueError, match="^indptr has 2 entries, but num_major = 2 needs 3$"):
        call([good, good], indptr_len=2)


# ---------------------------------------------------------------------------
# concatenate_indptrs_int32 / concatenate_indptrs_int64

INDPTR_FORMS = [(ck.concatenate_indptrs_int32, np.int32), (ck.concatenate_indptrs_int64, np.int64)]


def indptr_oracle(arrays):
    parts, off = [np.zeros(1, np.int64)], 0
    for a in arrays:
        parts.append(a[1:].astype(np.int64) + off)
        off += int(a[-1])
    return np.concatenate(parts)


def random_indptr(n_rows, dtype):
    return np.concatenate([[0], np.cumsum(rng.integers(0, 6, n_rows))]).astype(dtype)


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("fn, dtype", INDPTR_FORMS)
def test_concatenate_indptrs_matches_numpy(fn, dtype, num_threads):
    lists = [
        [np.array([0, 2, 5], dtype), np.array([0, 1, 1, 4], dtype)],
        [np.array([0, 3, 7], dtype)],
        [np.array([0], dtype), np.array([0], dtype)],
        [np.array([5, 9], dtype), np.array([0, 1], dtype)],   # element 0 is ignored, not subtracted
        [random_indptr(n, dtype) for n in (0, 1, 15, 16, 17, 1000, 3, 0, 250)],
        [random_indptr(1, dtype) for _ in range(17)],
    ]
    for arrays in lists:
        out = fn(arrays, num_threads)
        assert out.dtype == dtype and out.flags.c_contiguous
        np.testing.assert_array_equal(out, indptr_oracle(arrays))
        assert out is not arrays[0]


@pytest.mark.parametrize("num_threads", [1, 4])
def test_concatenate_indptrs_overflow(num_threads):
    big = np.array([0, 2**31 - 1], np.int32)
    # the second array's values are shifted past 2**31 - 1: refused, not wrapped
    with pytest.raises(OverflowError, match=r"^index pointers of arrays\[1\] shifted by 2,147,483,647 do not fit in int32"):
        ck.concatenate_indptrs_int32([big, np.array([0, 1], np.int32)], num_threads)
    np.testing.assert_array_equal(
        ck.concatenate_indptrs_int32([big, np.array([0, 0], np.int32)], num_threads), [0, 2**31 - 1, 2**31 - 1])
    with pytest.raises(OverflowError, match="^value too large to convert to unsigned int$"):
        ck.concatenate_indptrs_int32([big, big, big], num_threads)
    for fn, dtype, name in [(ck.concatenate_indptrs_int32, np.int32, "unsigned int"),
                            (ck.concatenate_indptrs_int64, np.int64, "unsigned PY_LONG_LONG")]:
        with pytest.raises(OverflowError, match=f"^can't convert negative value to {name}$"):
            fn([np.array([0, 3], dtype), np.array([0, -5], dtype)], num_threads)
    huge = np.array([0, 2**63 - 1], np.int64)
    with pytest.raises(OverflowError, match=r"^index pointers of arrays\[1\] shifted by"):
        ck.concatenate_indptrs_int64([huge, np.array([0, 1], np.int64)], num_threads)


@pytest.mark.parametrize("fn, dtype", INDPTR_FORMS)
def test_concatenate_indptrs_refusals(fn, dtype):
    other = np.int64 if dtype == np.int32 else np.int32
    name = "int32" if dtype == np.int32 else "int64"
    ok = np.array([0, 1], dtype)
    with pytest.raises(TypeError, match=r"^Argument 'arrays' has incorrect type \(expected list, got tuple\)$"):
        fn((ok,), 1)
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        fn(None, 1)
    with pytest.raises(ValueError, match="^arrays must hold at least one array of index pointers$"):
        fn([], 2)
    with pytest.raises(TypeError, match="^Cannot convert list to numpy.ndarray$"):
        fn([ok, [0, 1]], 2)
    with pytest.raises(TypeError, match="^Cannot convert NoneType to numpy.ndarray$"):
        fn([ok, None], 2)
    with pytest.raises(IndexError, match=r"^arrays\[1\] is empty"):
        fn([ok, np.zeros(0, dtype)], 2)
    with pytest.raises(ValueError, match=rf"^arrays\[1\] must have dtype {name} \(got {np.dtype(other)}\)$"):
        fn([ok, np.array([0, 1], other)], 2)
    with pytest.raises(ValueError, match=rf"^arrays\[0\] must have dtype {name} \(got >"):
        fn([np.array([0, 1], np.dtype(dtype).newbyteorder(">"))], 2)
    with pytest.raises(ValueError, match=r"^arrays\[1\] must be one-dimensional \(got 2 dimensions\)$"):
        fn([ok, np.zeros((2, 2), dtype)], 2)
    with pytest.raises(ValueError, match=r"^arrays\[1\] must be C-contiguous$"):
        fn([ok, np.arange(6, dtype=dtype)[::2]], 2)


# ---------------------------------------------------------------------------
# concatenate_dense


def dense_lists():
    f32 = [rng.random((2, 3), dtype=np.float32), rng.random((1, 3), dtype=np.float32)]
    ints = [np.array([1, 2], np.int64), np.array([3], np.int64)]
    many = [rng.integers(0, 255, (r, 5), dtype=np.uint8) for r in (0, 3, 13, 0, 200, 1, 64)]
    chunks = [rng.random(250, dtype=np.float32), rng.random(10, dtype=np.float32)]
    three_d = [rng.random((r, 2, 3)) for r in (4, 0, 5)]
    empty = [np.zeros((0, 4)), np.zeros((0, 4))]
    return [f32, ints, many, chunks, three_d, empty, [np.arange(10.0)]]


@pytest.mark.parametrize("num_threads", THREADS)
def test_concatenate_dense_matches_numpy(num_threads):
    for arrays in dense_lists():
        out = ck.concatenate_dense(arrays, num_threads)
        expected = np.concatenate(arrays)
        assert out.dtype == expected.dtype and out.shape == expected.shape
        assert out.tobytes() == expected.tobytes()
        assert out is not arrays[0] and not np.shares_memory(out, arrays[0])


def test_concatenate_dense_refusals():
    a = np.zeros((2, 3), np.float32)
    with pytest.raises(TypeError, match=r"^Argument 'arrays' has incorrect type \(expected list, got tuple\)$"):
        ck.concatenate_dense((a,), 1)
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        ck.concatenate_dense(None, 1)
    with pytest.raises(TypeError, match="^Cannot convert list to numpy.ndarray$"):
        ck.concatenate_dense([a, [1, 2]], 2)
    with pytest.raises(AttributeError, match="itemsize"):
        ck.concatenate_dense([[1, 2], a], 2)
    with pytest.raises(ValueError, match="^need at least one array to concatenate$"):
        ck.concatenate_dense([], 2)
    cases = [
        ([a, np.zeros((1, 3), np.float64)], r"^all arrays must have the same dtype: arrays\[0\] has float32, arrays\[1\] has float64$"),
        ([a, np.zeros(3, np.float32)], r"^all arrays must have the same number of dimensions: arrays\[0\] has 2, arrays\[1\] has 1$"),
        ([a, np.zeros((4, 2), np.float32)], r"^all arrays must have the same shape after the first axis: arrays\[0\] has \(3,\), arrays\[1\] has \(2,\)$"),
        ([np.zeros((2, 2, 3)), np.zeros((2, 2, 4))], r"arrays\[0\] has \(2, 3\), arrays\[1\] has \(2, 4\)$"),
        ([a, np.zeros((3, 6), np.float32)[:, ::2]], r"^arrays\[1\] must be C-contiguous$"),
        ([np.array([None, 1], object)], r"^arrays\[0\] holds Python objects"),
        ([np.array(1.0, np.float32)], r"^arrays\[0\] has no dimensions"),
        ([np.zeros(2, "<i4"), np.zeros(2, ">i4")], r"^all arrays must have the same dtype"),
    ]
    for arrays, message in cases:
        for num_threads in (1, 2):
            with pytest.raises(ValueError, match=message):
                ck.concatenate_dense(arrays, num_threads)


# ---------------------------------------------------------------------------
# Interrupt channel, through the parallel form of concatenate_dense

BIG = [np.ones(16 << 20, np.float32) for _ in range(4)]   # 4 x 64 MiB


def raised_by_kernel(exc):
    return any(e.filename.startswith("tovan/x86_64_v") for e in traceback.extract_tb(exc.__traceback__))


@pytest.fixture
def wakeup_pair():
    """A wake-up descriptor registered before the call, as an event loop would."""
    r, w = socket.socketpair()
    r.setblocking(False)
    w.setblocking(False)
    old = signal.set_wakeup_fd(w.fileno())
    yield r, w
    assert signal.set_wakeup_fd(old) == w.fileno(), "the previous wake-up descriptor was not restored"
    r.close()
    w.close()


def drain(sock):
    got = b""
    while True:
        try:
            b = sock.recv(4096)
        except BlockingIOError:
            return got
        if not b:
            return got
        got += b


def interrupted_copy(exc_type, signum, num_threads):
    """The copy is held after its first piece until `signum` arrives: the call
    must raise, from inside the kernel, never return."""
    with pytest.raises(exc_type) as info:
        with signal_once_started(signum, serial=num_threads == 1):
            ck.concatenate_dense(BIG, num_threads)
    assert raised_by_kernel(info.value)
    (lambda: None)()   # a signal still pending would have its handler run here
    return info.value


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def test_sigint_during_parallel_copy_raises_keyboardinterrupt(wakeup_pair):
    r, w = wakeup_pair
    drain(r)
    fds = open_fds()
    interrupted_copy(KeyboardInterrupt, signal.SIGINT, 0)
    assert open_fds() == fds   # both sockets of the channel are closed
    # The signal's byte went to the channel while it was open; the channel
    # forwarded it to the earlier descriptor when it closed.
    assert bytes([signal.SIGINT]) in drain(r)
    assert signal.set_wakeup_fd(w.fileno()) == w.fileno()   # still registered


def test_interrupt_during_serial_copy():
    # The serial form holds the interpreter lock: the signal comes from
    # another process, and its handler raises KeyboardInterrupt.
    old = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        interrupted_copy(KeyboardInterrupt, signal.SIGALRM, 1)
    finally:
        signal.signal(signal.SIGALRM, old)


class Stop(Exception):
    pass


def test_raising_handler_exception_is_raised():
    fired = []

    def handler(signum, frame):
        fired.append(signum)
        raise Stop()

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        interrupted_copy(Stop, signal.SIGUSR1, 4)
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert fired == [signal.SIGUSR1]


def test_non_raising_handler_lets_copy_finish(wakeup_pair):
    r, _ = wakeup_pair
    seen = []
    old = signal.signal(signal.SIGUSR1, lambda s, f: seen.append(s))
    try:
        with signal_once_started(signal.SIGUSR1, serial=False):
            out = ck.concatenate_dense(BIG, 4)
        (lambda: None)()
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert out is not None and out.shape == (64 << 20,)
    assert out.min() == 1.0 and out.max() == 1.0
    assert seen == [signal.SIGUSR1]   # handled inside the call, which then went on
    assert bytes([signal.SIGUSR1]) in drain(r)


def test_channel_registers_only_on_the_main_thread(monkeypatch):
    calls = []
    real = ck.set_wakeup_fd

    def spy(fd):
        calls.append(fd)
        return real(fd)

    monkeypatch.setattr(ck, "set_wakeup_fd", spy)
    arrays = [np.arange(1000.0), np.arange(5.0)]
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("out", ck.concatenate_dense(arrays, 2)))
    t.start()
    t.join()
    np.testing.assert_array_equal(result["out"], np.concatenate(arrays))
    assert calls == []
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    ck.concatenate_dense(arrays, 2)
    assert len(calls) == 2 and calls[1] == before   # registered, then the previous one again
    assert signal.set_wakeup_fd(before) == before
    ck.concatenate_dense(arrays, 1)   # the serial form opens no channel
    assert len(calls) == 2


def test_channel_setup_failure_registers_nothing(monkeypatch):
    monkeypatch.setattr(ck, "socketpair", lambda: (socket.socket(),))
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        ck.concatenate_dense([np.zeros(3)], 2)
    assert signal.set_wakeup_fd(before) == before
