"""corekit's C-level function table, called through its capsules with ctypes,
and the Python-visible histograms."""

import bisect
import ctypes
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tovan import best_level, load

ck = load("corekit")
TABLE = ck.__tovan_capi__

# ---------------------------------------------------------------------------
# ctypes access to the capsules

_api = ctypes.pythonapi
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class View(ctypes.Structure):
    _fields_ = [
        ("owner", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("shape", ctypes.c_ssize_t * 8),
        ("strides", ctypes.c_ssize_t * 8),
        ("suboffsets", ctypes.c_ssize_t * 8),
    ]


class RowRange(ctypes.Structure):
    _fields_ = [("first", ctypes.c_uint32), ("end", ctypes.c_uint32)]


def view(a):
    v = View()
    if a is not None:
        v.data = a.ctypes.data
        v.shape[0] = a.shape[0]
        v.strides[0] = a.itemsize
    for i in range(8):
        v.suboffsets[i] = -1
    return v


def address(name):
    cap = TABLE[name]
    return _api.PyCapsule_GetPointer(cap, _api.PyCapsule_GetName(cap))


def cfunc(name, restype, *argtypes, factory=ctypes.CFUNCTYPE):
    return factory(restype, *argtypes)(address(name))


u32, u64, f32, i32 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_float, ctypes.c_int
P_u64, P_u32, P_f32 = ctypes.POINTER(u64), ctypes.POINTER(u32), ctypes.POINTER(f32)

srand = cfunc("srand", u64, u64)
rand_ = cfunc("rand", u32, P_u64)
randint = cfunc("randint", u32, u32, P_u64)
random_uniform = cfunc("random_uniform", f32, P_u64)
random_normal = cfunc("random_normal", f32, P_u64)
norm = cfunc("norm", f32, View)
HEAP = {name: cfunc(name, None, P_u32, P_f32, u32)
        for name in ("max_heap_pop", "max_heap_sort", "min_heap_pop", "min_heap_sort")}
REPLACE_TOP = {name: cfunc(name, None, P_u32, P_f32, u32, f32, u32)
               for name in ("max_heap_replace_top", "min_heap_replace_top")}
partial_distances = cfunc("partial_distances", None, P_f32, P_f32, P_f32, P_f32, u32, u32, u32, u32)
sgemm = cfunc("sgemm", None, ctypes.c_char, ctypes.c_char, i32, i32, i32, f32, P_f32, i32, P_f32, i32, f32,
              P_f32, i32)
sgemv = cfunc("sgemv", None, ctypes.c_char, i32, i32, f32, P_f32, i32, P_f32, i32, f32, P_f32, i32)


def ptr(a, t):
    return a.ctypes.data_as(ctypes.POINTER(t))


# ---------------------------------------------------------------------------
# The table

SIG_TO = "tovan_row_range (tovan_view, unsigned int const, unsigned int const)"
SIG_TOS = "void (tovan_view, unsigned int *, unsigned int const)"
SIG_BC = "void (tovan_view, tovan_view, unsigned int)"
SIG_RF = "float (uint64_t *)"
SIG_HEAP = "void (unsigned int *, float *, unsigned int const)"
SIG_RT = "void (unsigned int *, float *, unsigned int const, float const, unsigned int const)"
EXPECTED = [
    ("norm", "float (tovan_view)"),
    ("random_normal", SIG_RF),
    ("random_uniform", SIG_RF),
    ("__tovan_fuse_0get_thread_offset", SIG_TO),
    ("__tovan_fuse_1get_thread_offset", SIG_TO),
    ("get_thread_offset[const int[::1]]", SIG_TO),
    ("get_thread_offset[const long long[::1]]", SIG_TO),
    ("srand", "uint64_t (uint64_t const)"),
    ("rand", "unsigned int (uint64_t *)"),
    ("randint", "unsigned int (unsigned int const, uint64_t *)"),
    ("__tovan_fuse_0bin_count_nogil", SIG_BC),
    ("__tovan_fuse_1bin_count_nogil", SIG_BC),
    ("__tovan_fuse_2bin_count_nogil", SIG_BC),
    ("__tovan_fuse_3bin_count_nogil", SIG_BC),
    ("bin_count_nogil[const int[::1]]", SIG_BC),
    ("bin_count_nogil[const long long[::1]]", SIG_BC),
    ("bin_count_nogil[const unsigned int[::1]]", SIG_BC),
    ("bin_count_nogil[const unsigned long long[::1]]", SIG_BC),
    ("__tovan_fuse_0get_thread_offsets", SIG_TOS),
    ("__tovan_fuse_1get_thread_offsets", SIG_TOS),
    ("get_thread_offsets[const int[::1]]", SIG_TOS),
    ("get_thread_offsets[const long long[::1]]", SIG_TOS),
    ("sgemm", "void (char const, char const, int const, int const, int const, float const, float const *, "
              "int const, float const *, int const, float const, float *, int const)"),
    ("sgemv", "void (char const, int const, int const, float const, float const *, int const, float const *, "
              "int const, float const, float *, int const)"),
    ("partial_distances", "void (float const *, float const *, float const *, float *, unsigned int const, "
                          "unsigned int const, unsigned int const, unsigned int const)"),
    ("max_heap_pop", SIG_HEAP),
    ("max_heap_sort", SIG_HEAP),
    ("min_heap_pop", SIG_HEAP),
    ("min_heap_sort", SIG_HEAP),
    ("max_heap_replace_top", SIG_RT),
    ("min_heap_replace_top", SIG_RT),
]


def test_table_entries_in_order_with_signatures():
    assert type(TABLE) is dict
    assert [(k, _api.PyCapsule_GetName(c).decode()) for k, c in TABLE.items()] == EXPECTED
    assert all(type(c).__name__ == "PyCapsule" and address(k) for k, c in TABLE.items())


@pytest.mark.parametrize("fn,types", [
    ("get_thread_offset", ["int", "long long"]),
    ("get_thread_offsets", ["int", "long long"]),
    ("bin_count_nogil", ["int", "unsigned int", "long long", "unsigned long long"]),
])
def test_instance_and_bracket_names_share_address(fn, types):
    addrs = [address(f"__tovan_fuse_{i}{fn}") for i in range(len(types))]
    assert addrs == [address(f"{fn}[const {t}[::1]]") for t in types]
    assert len(set(addrs)) == len(addrs)


# ---------------------------------------------------------------------------
# Random numbers: a pure-Python PCG32 (64-bit state, XSH-RR, default stream)

M64 = (1 << 64) - 1
MULT, INC = 6364136223846793005, 1442695040888963407
_libm = ctypes.CDLL("libm.so.6")
_libm.logf.restype = _libm.cosf.restype = ctypes.c_float
_libm.logf.argtypes = _libm.cosf.argtypes = [ctypes.c_float]


def ref_step(s):
    return (s * MULT + INC) & M64


def ref_seed(seed):
    # The generator's own seeding: advance from 0, add the seed, advance.
    return ref_step((ref_step(0) + seed) & M64)


def ref_rand(s):
    x = ((((s >> 18) ^ s) >> 27)) & 0xFFFFFFFF
    r = s >> 59
    return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF, ref_step(s)


def ref_randint(bound, s):
    x, s = ref_rand(s)
    m = x * bound
    if (m & 0xFFFFFFFF) < bound:
        t = ((1 << 32) - bound) % bound if bound else 0
        while (m & 0xFFFFFFFF) < t:
            x, s = ref_rand(s)
            m = x * bound
    return m >> 32, s


def ref_uniform(s):
    x, s = ref_rand(s)
    return np.float32(x) * np.float32(2.0 ** -32), s


def ref_normal(s):
    u1, s = ref_uniform(s)
    while u1 == 0:
        u1, s = ref_uniform(s)
    u2, s = ref_uniform(s)
    radius = math.sqrt(-2.0 * float(_libm.logf(float(u1))))
    angle = np.float32(6.283185307179586 * float(u2))
    return np.float32(radius) * np.float32(_libm.cosf(float(angle))), s


def state_for_output(out):
    """A state whose rand() gives `out` (rotation 0): invert the xorshift."""
    y = (out << 27) & M64
    return y ^ (y >> 18) ^ (y >> 36) ^ (y >> 54)


SEEDS = [0, 1, 42, 12345, 2**63 + 7, M64]


def test_srand_constants():
    assert srand(0) == 1876011003808476466
    assert srand(1) == (1876011003808476466 + MULT) & M64


@pytest.mark.parametrize("seed", SEEDS)
def test_pcg32_sequences(seed):
    assert srand(seed) == ref_seed(seed)
    st, s = u64(srand(seed)), ref_seed(seed)
    for _ in range(300):
        x, s = ref_rand(s)
        assert rand_(ctypes.byref(st)) == x and st.value == s


@pytest.mark.parametrize("bound", [0, 1, 2, 3, 7, 1000, 2**16, 3 * 2**30, 2**31 + 1, 2**32 - 1])
def test_randint_bounds_and_state(bound):
    st, s = u64(srand(bound)), ref_seed(bound)
    draws = 0
    for _ in range(400):
        x, s2 = ref_randint(bound, s)
        # count the draws the reference made
        t, n = s, 0
        while t != s2:
            t, n = ref_step(t), n + 1
        draws += n
        got = randint(bound, ctypes.byref(st))
        assert got == x and st.value == s2
        assert got < max(bound, 1)
        if bound in (0, 1) or bound & (bound - 1) == 0:
            assert n == 1  # no rejection
        s = s2
    if bound == 3 * 2**30:
        assert draws > 400  # the rejection path was taken


@pytest.mark.parametrize("seed", SEEDS)
def test_uniform_and_normal_bit_exact(seed):
    st, s = u64(srand(seed)), ref_seed(seed)
    for _ in range(200):
        u, s = ref_uniform(s)
        got = random_uniform(ctypes.byref(st))
        assert np.float32(got).tobytes() == u.tobytes() and st.value == s
        z, s = ref_normal(s)
        got = random_normal(ctypes.byref(st))
        assert np.float32(got).tobytes() == np.float32(z).tobytes() and st.value == s


def test_uniform_top_draws_give_one_and_normal_zero():
    for out in (2**32 - 128, 2**32 - 1):
        s = state_for_output(out)
        assert ref_rand(s)[0] == out
        st = u64(s)
        assert random_uniform(ctypes.byref(st)) == 1.0
    s = state_for_output(2**32 - 1)
    st = u64(s)
    assert random_normal(ctypes.byref(st)) == 0.0
    assert st.value == ref_step(ref_step(s))
    assert ref_rand(state_for_output(2**32 - 129))[0] == 2**32 - 129
    assert random_uniform(ctypes.byref(u64(state_for_output(2**32 - 129)))) < 1.0


def test_normal_discards_zero_u1():
    st = u64(0)  # rand() of state 0 is 0
    z, s = ref_normal(0)
    assert np.float32(random_normal(ctypes.byref(st))).tobytes() == np.float32(z).tobytes()
    assert st.value == ref_step(ref_step(ref_step(0)))


# ---------------------------------------------------------------------------
# Heaps

def heap_call(name, idx, dist, *args):
    idx = np.array(idx, np.uint32)
    dist = np.array(dist, np.float32)
    fn = HEAP.get(name) or REPLACE_TOP[name]
    fn(ptr(idx, u32), ptr(dist, f32), *args)
    return idx.tolist(), dist.tolist()


def test_heap_cases():
    # replace_top with ties: the right child moves up, the new element goes to position 3
    assert heap_call("max_heap_replace_top", [0, 1, 2], [5, 3, 3], 9, 3.0, 3) == ([2, 1, 9], [3, 3, 3])
    assert heap_call("max_heap_sort", [0, 1, 2, 3], [9, 4, 7, 1], 4) == ([3, 1, 2, 0], [1, 4, 7, 9])
    assert heap_call("min_heap_sort", [0, 1, 2, 3], [1, 4, 7, 9], 4) == ([3, 2, 1, 0], [9, 7, 4, 1])
    assert heap_call("max_heap_pop", [7], [2.5], 1) == ([7], [2.5])
    assert heap_call("max_heap_pop", [7, 8], [5, 2], 2) == ([8, 8], [2, 2])
    # equal distance at position `size`: its copy moves up and stays at `size`
    assert heap_call("max_heap_pop", [0, 1, 2], [5, 1, 3], 3) == ([2, 1, 2], [3, 1, 3])
    assert heap_call("max_heap_sort", [4, 5], [2, 1], 0) == ([4, 5], [2, 1])
    assert heap_call("max_heap_pop", [4, 5], [2, 1], 0) == ([4, 5], [2, 1])
    assert heap_call("max_heap_replace_top", [4], [9], 6, 1.0, 1) == ([6], [1])
    assert heap_call("min_heap_replace_top", [0, 1, 2], [1, 4, 4], 9, 4.0, 3) == ([2, 1, 9], [4, 4, 4])
    assert heap_call("min_heap_pop", [0, 1, 2], [1, 2, 3], 3) == ([1, 2, 2], [2, 3, 3])


def make_heap(dist, maximum):
    """A valid heap (1-based order) built by insertion with sift-up."""
    idx, d = [], []
    for i, x in enumerate(dist):
        idx.append(i)
        d.append(x)
        p = len(d)
        while p > 1 and (d[p // 2 - 1] < d[p - 1] if maximum else d[p // 2 - 1] > d[p - 1]):
            d[p // 2 - 1], d[p - 1] = d[p - 1], d[p // 2 - 1]
            idx[p // 2 - 1], idx[p - 1] = idx[p - 1], idx[p // 2 - 1]
            p //= 2
    return idx, d


@pytest.mark.parametrize("maximum", [True, False])
def test_heap_sort_orders_with_ties(maximum):
    rng = np.random.default_rng(5)
    for size in (1, 2, 3, 10, 63, 200):
        dist = rng.integers(0, 6, size).astype(np.float32).tolist()  # many ties
        idx, d = make_heap(dist, maximum)
        name = "max_heap_sort" if maximum else "min_heap_sort"
        oi, od = heap_call(name, idx, d, size)
        assert od == sorted(dist, reverse=not maximum)
        assert sorted(zip(oi, od)) == sorted(enumerate(dist))  # indices stay with their distances


def test_max_heap_replace_top_keeps_k_smallest_and_pop_drains():
    rng = np.random.default_rng(9)
    k = 16
    values = rng.integers(0, 50, 500).astype(np.float32)
    idx, d = make_heap(values[:k].tolist(), True)
    idx = np.array(idx, np.uint32)
    d = np.array(d, np.float32)
    for i in range(k, len(values)):
        if values[i] < d[0]:
            REPLACE_TOP["max_heap_replace_top"](ptr(idx, u32), ptr(d, f32), i, float(values[i]), k)
    assert sorted(d.tolist()) == sorted(values.tolist())[:k]
    assert all(values[j] == x for j, x in zip(idx, d))
    out = []
    for size in range(k, 0, -1):
        out.append(float(d[0]))
        HEAP["max_heap_pop"](ptr(idx, u32), ptr(d, f32), size)
    assert out == sorted(sorted(values.tolist())[:k], reverse=True)


# ---------------------------------------------------------------------------
# Thread partition

def ref_offset(indptr, t, T):
    n = len(indptr) - 1
    share = int(indptr[n]) // T
    b = lambda q: min(bisect.bisect_left([int(x) for x in indptr], q * share), n)
    return (0 if t == 0 else b(t), n if t == T - 1 else b(t + 1))


PARTITION_CASES = [
    ([0, 7, 9], 1, [(0, 2)]),
    ([0, 0, 0, 0], 3, [(0, 0), (0, 0), (0, 3)]),
    ([0, 1, 1, 2], 4, [(0, 0), (0, 0), (0, 0), (0, 3)]),
    ([0, 5, 10], 4, [(0, 1), (1, 1), (1, 2), (2, 2)]),
    ([0, 1, 2, 3, 4, 5, 6, 7, 8], 4, [(0, 2), (2, 4), (4, 6), (6, 8)]),
    ([0, 100, 101, 102], 2, [(0, 1), (1, 3)]),
    ([0, 2, 2, 2, 4], 2, [(0, 1), (1, 4)]),
    ([0, 2**33, 2**33 + 10, 3 * 2**32], 3, None),
]


@pytest.mark.parametrize("dtype,pos,indptr,T,expected", [
    (dtype, pos, *case) for dtype, pos in [(np.int32, 0), (np.int64, 1)] for case in PARTITION_CASES
    if dtype == np.int64 or case[0][-1] < 2**31])
def test_thread_partition(dtype, pos, indptr, T, expected):
    a = np.array(indptr, dtype)
    if expected is None:
        expected = [ref_offset(indptr, t, T) for t in range(T)]
    assert expected == [ref_offset(indptr, t, T) for t in range(T)]
    one = cfunc(f"__tovan_fuse_{pos}get_thread_offset", RowRange, View, u32, u32)
    got = [one(view(a), t, T) for t in range(T)]
    assert [(r.first, r.end) for r in got] == expected
    all_ = cfunc(f"__tovan_fuse_{pos}get_thread_offsets", None, View, P_u32, u32)
    offsets = np.full(T + 2, 77, np.uint32)
    all_(view(a), ptr(offsets, u32), T)
    assert offsets.tolist() == [e[0] for e in expected] + [expected[-1][1], 77]


# ---------------------------------------------------------------------------
# Dense helpers

def ref_norm(x):
    x = np.asarray(x, np.float32)
    n = len(x)
    if n < 4:
        s = np.float32(0)
        for v in x:
            s = np.float32(s + v * v)
    else:
        lanes = [np.float32(0)] * 4
        w = n - n % 4
        for i in range(w):
            lanes[i % 4] = np.float32(lanes[i % 4] + x[i] * x[i])
        s = np.float32((lanes[0] + lanes[2]) + (lanes[1] + lanes[3]))
        for i in range(w, n):
            s = np.float32(s + x[i] * x[i])
    return np.float32(np.sqrt(s))


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 7, 8, 1001])
def test_norm(n):
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32) * 3
    got = np.float32(norm(view(x)))
    assert got.tobytes() == ref_norm(x).tobytes()
    assert got == pytest.approx(np.linalg.norm(x.astype(np.float64)), rel=1e-5)
    assert norm(view(np.array([3, 4], np.float32))) == 5.0


def call_partial(x, y, out, out_stride):
    ysq = (y.astype(np.float64) ** 2).sum(axis=1).astype(np.float32) if len(y) else np.zeros(0, np.float32)
    dims = x.shape[1] if x.ndim == 2 and x.shape[1] else y.shape[1]
    partial_distances(ptr(x, f32), ptr(y, f32), ptr(ysq, f32), ptr(out, f32), len(x), len(y), out_stride, dims)
    return ysq


def test_partial_distances_example_and_padding():
    x = np.array([[1, 0]], np.float32)
    y = np.array([[1, 0], [0, 2]], np.float32)
    out = np.full(2, 9, np.float32)
    call_partial(x, y, out, 2)
    assert out.tolist() == [-1, 4]

    rng = np.random.default_rng(3)
    x = rng.standard_normal((5, 7)).astype(np.float32)
    y = rng.standard_normal((4, 7)).astype(np.float32)
    out = np.full((5, 6), 123.0, np.float32)
    ysq = call_partial(x, y, out, 6)
    d = ((x[:, None, :].astype(np.float64) - y[None, :, :]) ** 2).sum(-1) - (x.astype(np.float64) ** 2).sum(1)[:, None]
    np.testing.assert_allclose(out[:, :4], d, rtol=1e-4, atol=1e-4)
    assert (out[:, 4:] == 123.0).all()
    np.testing.assert_allclose(out[:, :4], ysq[None, :] - 2 * x.astype(np.float64) @ y.T.astype(np.float64),
                               rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("nx,ny", [(0, 3), (3, 0)])
def test_partial_distances_empty_writes_nothing(nx, ny):
    x = np.ones((nx, 2), np.float32)
    y = np.ones((ny, 2), np.float32)
    out = np.full(12, 5.0, np.float32)
    ysq = np.ones(max(ny, 1), np.float32)
    partial_distances(ptr(x, f32), ptr(y, f32), ptr(ysq, f32), ptr(out, f32), nx, ny, 3, 2)
    assert (out == 5.0).all()


def test_sgemm_sgemv_wrappers():
    rng = np.random.default_rng(1)
    # column-major a (m x k) and b (k x n): store the transposes row-major
    m, n, k = 4, 3, 5
    a = rng.standard_normal((k, m)).astype(np.float32)  # column-major m x k
    b = rng.standard_normal((n, k)).astype(np.float32)  # column-major k x n
    c = rng.standard_normal((n, m)).astype(np.float32)  # column-major m x n
    expect = 2.0 * a.T.astype(np.float64) @ b.T + 0.5 * c.T
    sgemm(b"N", b"N", m, n, k, 2.0, ptr(a, f32), m, ptr(b, f32), k, 0.5, ptr(c, f32), m)
    np.testing.assert_allclose(c.T, expect, rtol=1e-5, atol=1e-5)
    x = rng.standard_normal(m).astype(np.float32)
    y = rng.standard_normal(k).astype(np.float32)
    expect = 1.5 * a.astype(np.float64) @ x - y  # op(a) = a^T (k x m) times x
    sgemv(b"T", m, k, 1.5, ptr(a, f32), m, ptr(x, f32), 1, -1.0, ptr(y, f32), 1)
    np.testing.assert_allclose(y, expect, rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------------------
# Histograms

INT_TYPES = {"int": np.int32, "unsigned int": np.uint32, "long long": np.int64, "unsigned long long": np.uint64}
VALUE_TYPES = dict(INT_TYPES, float=np.float32, double=np.float64)
THREADS = [0, 1, 2, 8]


def ref_weighted(arr, w, B, num_threads, dtype):
    """The documented summation: chunks of ceil(n / T); the last chunk first,
    then the other chunks' sums added in thread order."""
    n = len(arr)
    T = min(num_threads, n)
    def part(a, b):
        s = np.zeros(B, dtype)
        np.add.at(s, arr[a:b].astype(np.int64), w[a:b])
        return s
    if T <= 1:
        return part(0, n)
    chunk = (n + T - 1) // T
    out = part(min((T - 1) * chunk, n), n)
    with np.errstate(over="ignore"):
        for t in range(T - 1):
            out = (out + part(min(t * chunk, n), min(n, t * chunk + chunk))).astype(dtype)
    return out


@pytest.mark.parametrize("key", list(INT_TYPES))
@pytest.mark.parametrize("num_threads", THREADS)
def test_bin_count(key, num_threads):
    rng = np.random.default_rng(len(key) + num_threads)
    for n, B in [(0, 3), (1, 1), (5, 4), (1000, 37), (20011, 300)]:
        arr = rng.integers(0, B, n).astype(INT_TYPES[key])
        counts = np.full(B, 0xDEAD, np.uint32)
        ck.bin_count(arr, counts, num_threads)
        assert counts.tolist() == np.bincount(arr.astype(np.int64), minlength=B).tolist()
    assert ck.bin_count.__signatures__[key].__qualname__ == f"bin_count[const {key}[::1]]"


@pytest.mark.parametrize("ikey", list(INT_TYPES))
@pytest.mark.parametrize("vkey", list(VALUE_TYPES))
def test_weighted_bin_count(ikey, vkey):
    rng = np.random.default_rng(7)
    vt = VALUE_TYPES[vkey]
    n, B = 3001, 41
    arr = rng.integers(0, B, n).astype(INT_TYPES[ikey])
    if np.issubdtype(vt, np.integer):
        info = np.iinfo(vt)
        w = rng.integers(info.min // 2, info.max // 2, n, dtype=vt, endpoint=True)  # sums wrap
    else:
        w = (rng.standard_normal(n) * 1000).astype(vt)
    for num_threads in THREADS:
        counts = np.full(B, 3, vt)
        ck.weighted_bin_count(arr, w, counts, num_threads)
        assert counts.tobytes() == ref_weighted(arr, w, B, num_threads, vt).tobytes()
        if np.issubdtype(vt, np.floating):
            np.testing.assert_allclose(counts, np.bincount(arr.astype(np.int64), w, B), rtol=1e-3, atol=1)
    inst = ck.weighted_bin_count.__signatures__[f"{ikey}|{vkey}"]
    assert inst.__qualname__ == f"weighted_bin_count[const {ikey}[::1],const {vkey}[::1],{vkey}[::1]]"


def test_histogram_edge_cases():
    c = np.array([9, 9, 9], np.uint32)
    ck.bin_count(np.zeros(0, np.int32), c, 4)
    assert c.tolist() == [0, 0, 0]
    ck.bin_count(None, c, 4)
    assert c.tolist() == [0, 0, 0]
    for T in THREADS:
        c = np.full(4, 5, np.uint32)
        ck.bin_count(np.array([1, 1, 3], np.int64), c, T)
        assert c.tolist() == [0, 2, 0, 1]
    with pytest.raises(ValueError, match="counts has no bins, but arr has 3 elements"):
        ck.bin_count(np.array([0, 0, 0], np.int32), None, 2)
    with pytest.raises(ValueError, match="counts has no bins, but arr has 2 elements"):
        ck.weighted_bin_count(np.array([0, 0], np.int32), np.ones(2), np.zeros(0), 1)
    with pytest.raises(ValueError, match="weights has 2 elements, but arr has 3"):
        ck.weighted_bin_count(np.array([0, 1, 0], np.int32), np.ones(2), np.zeros(2), 2)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        ck.weighted_bin_count(np.zeros(2, bool), np.ones(2), np.zeros(2), 1)


@pytest.mark.parametrize("key,bad,text", [("int", -1, "-1"), ("int", 4, "4"), ("unsigned int", 2**32 - 1, "4294967295"),
                                          ("long long", -(2**63), str(-(2**63))),
                                          ("unsigned long long", 2**64 - 1, str(2**64 - 1))])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_values_outside_the_bins_are_refused(key, bad, text, num_threads):
    arr = np.array([0, 1, 3, 2, 1, 0, 3], INT_TYPES[key])
    arr[5] = bad
    message = f"arr[5] = {text} is not a bin number below 4 (the length of counts)"
    with pytest.raises(ValueError, match=re.escape(message)):
        ck.bin_count(arr, np.zeros(4, np.uint32), num_threads)
    with pytest.raises(ValueError, match=re.escape(message)):
        ck.weighted_bin_count(arr, np.ones(7), np.zeros(4), num_threads)


def nogil(pos, factory=ctypes.CFUNCTYPE):
    return cfunc(f"__tovan_fuse_{pos}bin_count_nogil", None, View, View, u32, factory=factory)


@pytest.mark.parametrize("pos,key", list(enumerate(INT_TYPES)))
@pytest.mark.parametrize("num_threads", THREADS + [5])
def test_bin_count_nogil(pos, key, num_threads):
    rng = np.random.default_rng(pos)
    for n, B in [(0, 3), (5, 4), (4099, 100)]:
        arr = rng.integers(0, B, n).astype(INT_TYPES[key])
        counts = np.full(B, 0xBEEF, np.uint32)
        nogil(pos)(view(arr), view(counts), num_threads)  # lock released by ctypes
        assert counts.tolist() == np.bincount(arr.astype(np.int64), minlength=B).tolist()
        counts[:] = 1
        nogil(pos, ctypes.PYFUNCTYPE)(view(arr), view(counts), num_threads)  # lock held
        assert counts.tolist() == np.bincount(arr.astype(np.int64), minlength=B).tolist()


SHORT_TEAM = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    import test_corekit_capi as t
    rng = np.random.default_rng(0)
    arr = rng.integers(0, 50, 10007).astype(np.int64)
    ref = np.bincount(arr, minlength=50)
    w = rng.standard_normal(10007)
    for T in (2, 3, 8):
        c = np.zeros(50, np.uint32)
        t.ck.bin_count(arr, c, T)
        assert (c == ref).all()
        c[:] = 7
        t.nogil(2)(t.view(arr), t.view(c), T)
        assert (c == ref).all()
        wc = np.zeros(50)
        t.ck.weighted_bin_count(arr, w, wc, T)
        assert wc.tobytes() == t.ref_weighted(arr, w, 50, T, np.float64).tobytes()
    print("ok")
""")


def test_histograms_with_short_teams():
    env = dict(os.environ, OMP_THREAD_LIMIT="1", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-P", "-c", SHORT_TEAM, os.path.dirname(__file__)], capture_output=True,
                       text=True, env=env, timeout=60)
    assert r.stdout.strip() == "ok", r.stderr


def test_bin_count_nogil_failure_reaches_caller(monkeypatch, capsys):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value), u.object)))
    arr = np.zeros(3, np.int32)
    # called with the lock held: the exception is left pending, so the call raises
    with pytest.raises(ValueError, match="counts has no bins, but arr has 3 elements"):
        nogil(0, ctypes.PYFUNCTYPE)(view(arr), view(None), 2)
    name = f"tovan.x86_64_v{best_level()}.corekit.bin_count_nogil"
    assert seen == [(ValueError, "counts has no bins, but arr has 3 elements", name)]
    assert "ValueError: counts has no bins" in capsys.readouterr().err
    # called with the lock released: still pending in the calling thread
    with pytest.raises(BaseException) as info:
        nogil(0)(view(arr), view(None), 0)
    assert "counts has no bins" in repr(info.value) + repr(info.value.__cause__)
    assert len(seen) == 2
    # a value outside the bins, serial and parallel forms
    for T in (1, 3):
        bad = np.array([0, 1, 9], np.int32)
        with pytest.raises(ValueError, match=re.escape("arr[2] = 9 is not a bin number below 2")):
            nogil(0, ctypes.PYFUNCTYPE)(view(bad), view(np.zeros(2, np.uint32)), T)
    assert len(seen) == 4


# ---------------------------------------------------------------------------
# Binding errors, on corekit's own binding of SciPy's BLAS table: a fresh
# interpreter edits that table before importing corekit.

BINDER = textwrap.dedent("""
    import ctypes, sys
    import scipy.linalg.cython_blas as blas
    api = ctypes.pythonapi
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_New.restype = ctypes.py_object
    api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    table = blas.__pyx_capi__
    name, case = sys.argv[1], sys.argv[2]
    if case == "missing":
        del table[name]
    else:
        cap = table[name]
        sig = api.PyCapsule_GetName(cap)
        KEEP = sig.replace(b"int *)", b"int * )")  # one blank more
        table[name] = api.PyCapsule_New(api.PyCapsule_GetPointer(cap, sig), KEEP, None)
    from tovan import load
    try:
        load("corekit")
    except Exception as e:
        print(type(e).__name__)
        print(e)
""")


def run_binder(name, case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-P", "-c", BINDER, name, case], capture_output=True, text=True, env=env,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


@pytest.mark.parametrize("name", ["sgemm", "sgemv"])
def test_binding_missing_name(name):
    assert run_binder(name, "missing") == [
        "ImportError", f"scipy.linalg.cython_blas does not export expected C function {name}"]


def test_binding_wrong_signature():
    import scipy.linalg.cython_blas as blas
    expected = _api.PyCapsule_GetName(blas.__pyx_capi__["sgemv"]).decode()
    got = expected.replace("int *)", "int * )")
    assert run_binder("sgemv", "wrong") == [
        "TypeError",
        f"C function scipy.linalg.cython_blas.sgemv has wrong signature (expected {expected}, got {got})"]
