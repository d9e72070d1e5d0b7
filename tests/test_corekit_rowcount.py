"""corekit: CSR row counts and threshold tests against NumPy."""

import re

import numpy as np
import pytest

THREADS = [0, 1, 2, 8]
INDEX = [np.int32, np.int64]
VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


def random_csr(rng, n, index, max_row=40, dtype=np.float64):
    lengths = rng.integers(0, max_row, n)
    lengths[rng.random(n) < 0.2] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index)
    if np.issubdtype(dtype, np.floating):
        data = rng.random(int(indptr[-1])).astype(dtype) * 4
    else:
        data = rng.integers(0, 9, int(indptr[-1])).astype(dtype)
    return data, indptr


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("threads", THREADS)
def test_getnnz(corekit, index, threads):
    rng = np.random.default_rng(3)
    _, indptr = random_csr(rng, 997, index)
    out = np.full(997, 7, np.uint32)
    corekit.getnnz_csr(indptr, out, threads)
    assert np.array_equal(out, np.diff(indptr).astype(np.uint32))
    # only the first len(output) rows
    short = np.zeros(10, np.uint32)
    corekit.getnnz_csr(indptr, short, threads)
    assert np.array_equal(short, np.diff(indptr)[:10])


@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("threshold", [-1, 0, 2, 4, 17])
def test_getnnz_at_least(corekit, index, threads, threshold):
    rng = np.random.default_rng(4)
    _, indptr = random_csr(rng, 501, index)
    out = np.full(501, 9, np.uint8)
    corekit.getnnz_at_least_threshold_csr(indptr, threshold, out, threads)
    assert np.array_equal(out, (np.diff(indptr) >= threshold).astype(np.uint8))


def test_hand_cases(corekit):
    p = np.array([0, 2, 2, 5], np.int32)
    out = np.zeros(3, np.uint32)
    corekit.getnnz_csr(p, out, 1)
    assert out.tolist() == [2, 0, 3]
    for t, want in [(2, [1, 0, 1]), (0, [1, 1, 1]), (-1, [1, 1, 1]), (4, [0, 0, 0])]:
        m = np.zeros(3, bool)
        corekit.getnnz_at_least_threshold_csr(p, t, m, 2)
        assert m.astype(int).tolist() == want
    m = np.zeros(3, bool)
    corekit.greater_than_or_equal(np.array([-3, 0, 5], np.int32), -3, m, 1)
    assert m.tolist() == [True] * 3
    corekit.greater_than_or_equal(np.array([-3, 0, 5], np.int32), 1, m, 1)
    assert m.tolist() == [False, False, True]
    big = np.array([2 ** 64 - 1, 0, 2 ** 64 - 2], np.uint64)
    corekit.greater_than_or_equal(big, 2 ** 64 - 1, m, 3)
    assert m.tolist() == [True, False, False]
    d = np.array([1, 2, 3, 4, 5], np.int64)
    for t, want in [(3, [1, 0, 1]), (0, [1, 1, 1]), (13, [0, 0, 0])]:
        corekit.get_count_at_least_threshold_csr(d, p, t, m, 2)
        assert m.astype(int).tolist() == want
    m1 = np.zeros(1, bool)
    corekit.get_count_at_least_threshold_csr(np.array([0.5, 0.5], np.float32), np.array([0, 2], np.int32), 1, m1, 1)
    assert m1.tolist() == [True]


@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("threads", THREADS)
def test_greater_than_or_equal(corekit, dtype, threads):
    rng = np.random.default_rng(5)
    info = np.iinfo(dtype)
    nnz = rng.integers(max(info.min, -1000), 1000, 333).astype(dtype)
    for threshold in [0, 5, int(nnz.max())]:
        out = np.zeros(333, np.int8)
        corekit.greater_than_or_equal(nnz, threshold, out, threads)
        assert np.array_equal(out, (nnz >= np.asarray(threshold).astype(dtype)).astype(np.int8))


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("threads", THREADS)
def test_count_at_least_threshold(corekit, value, index, threads):
    rng = np.random.default_rng(6)
    data, indptr = random_csr(rng, 700, index, dtype=value)
    sums = np.array([data[a:b].sum(dtype=np.float64) for a, b in zip(indptr[:-1], indptr[1:])])
    for threshold in [0, 1, 20, 60]:
        out = np.zeros(700, np.uint8)
        corekit.get_count_at_least_threshold_csr(data, indptr, threshold, out, threads)
        want = sums >= threshold
        if np.issubdtype(value, np.floating):
            # sums close to the threshold may round either way
            close = np.abs(sums - threshold) < 1e-3 * max(threshold, 1)
            assert np.array_equal(out.astype(bool)[~close], want[~close])
        else:
            assert np.array_equal(out.astype(bool), want)
        serial = np.zeros(700, np.uint8)
        corekit.get_count_at_least_threshold_csr(data, indptr, threshold, serial, 1)
        assert np.array_equal(out, serial)


def test_int32_threshold_bits_and_wrapping(corekit):
    # the unsigned threshold's 32 bits read as int32
    m = np.zeros(1, bool)
    corekit.get_count_at_least_threshold_csr(np.array([-5], np.int32), np.array([0, 1], np.int32), 2 ** 32 - 6, m, 1)
    assert m.tolist() == [True]
    corekit.get_count_at_least_threshold_csr(np.array([2 ** 31 - 1, 1], np.int32), np.array([0, 2], np.int32), 0, m, 1)
    assert m.tolist() == [False]   # the int32 sum wraps to -2**31


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("inner", [9, -1])
def test_inner_pointer_outside_data(corekit, threads, inner):
    # the first and last pointers are sound; one between them is not
    for index in (np.int32, np.int64):
        out = np.full(2, 7, np.uint8)
        with pytest.raises(ValueError, match=re.escape(f"indptr[1] = {inner} points past the 3 stored entries "
                                                       "(row 0 ends there)")):
            corekit.get_count_at_least_threshold_csr(np.ones(3), np.array([0, inner, 3], index), 1, out, threads)


def test_skewed_rows_split_by_entries(corekit):
    p = np.array([0, 100, 101, 102, 103, 104], np.int64)
    d = np.ones(104, np.float64)
    par = np.zeros(5, np.uint8)
    corekit.get_count_at_least_threshold_csr(d, p, 1, par, 4)
    assert par.tolist() == [1, 1, 1, 1, 1]


@pytest.mark.parametrize("call", [
    lambda ck: ck.getnnz_csr(np.array([0, 1], np.int32), np.zeros(2, np.uint32), 1),
    lambda ck: ck.getnnz_at_least_threshold_csr(np.array([0, 1], np.int64), 1, np.zeros(3, bool), 4),
    lambda ck: ck.greater_than_or_equal(np.zeros(2, np.uint32), 1, np.zeros(3, bool), 1),
    lambda ck: ck.get_count_at_least_threshold_csr(np.ones(3), np.array([0, 1, 3, 3], np.int32), 1,
                                                   np.zeros(2, bool), 1),
    lambda ck: ck.get_count_at_least_threshold_csr(np.ones(2), np.array([0, 1, 3], np.int32), 1,
                                                   np.zeros(2, bool), 1),
])
def test_lengths_checked_before_any_write(corekit, call):
    with pytest.raises(ValueError):
        call(corekit)


def test_empty_output_reads_nothing(corekit):
    corekit.get_count_at_least_threshold_csr(np.zeros(0), np.zeros(0, np.int32), 1, np.zeros(0, bool), 8)
    corekit.getnnz_csr(np.zeros(0, np.int64), np.zeros(0, np.uint32), 8)
