"""harmonize: module start-up, rows scaled to unit length, and the
nearest-neighbour label vote.

Oracles: NumPy in float64 for the row scaling (the kernel's factor is a
refined reciprocal-square-root estimate, a few units in the last place from
the exact one), and a NumPy bincount/argmax vote for label transfer.
"""

import subprocess
import sys

import numpy as np
import pytest

from checks import bits_equal  # noqa: E402
from tovan import best_level, load

THREADS = [0, 1, 2, 3, 8]


@pytest.fixture(scope="module")
def hm():
    return load("harmonize")


# ---------------------------------------------------------------------------
# Start-up


def test_namespace(hm):
    names = [n for n in vars(hm) if n in ("label_transfer", "normalize_rows", "harmony", "harmony_original",
                                          "__test__")]
    assert names == ["label_transfer", "normalize_rows", "harmony", "harmony_original", "__test__"]
    assert hm.__test__ == {}
    assert hm.harmony.__module__ == f"tovan.x86_64_v{best_level()}.harmonize"
    assert not hasattr(hm.harmony, "__signatures__") or hm.harmony.__signatures__ is None


BIND_PRELUDE = """
import ctypes
from tovan import load
ck = load("corekit")
table = ck.__tovan_capi__
"""


def import_after(edit):
    code = (BIND_PRELUDE + edit + "\ntry:\n    load('harmonize')\n    print('OK')\n"
            "except Exception as e:\n    print(type(e).__name__, e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_binding_failures():
    corekit = f"tovan.x86_64_v{best_level()}.corekit"
    assert import_after("del table['randint']") == (
        f"ImportError {corekit} does not export expected C function randint")
    # bracketed names missing: the instance names still bind all four
    assert import_after("for t in ['int', 'long long', 'unsigned int', 'unsigned long long']:\n"
                        "    del table[f'bin_count_nogil[const {t}[::1]]']") == "OK"
    assert import_after("del table['bin_count_nogil[const unsigned int[::1]]']\n"
                        "del table['__tovan_fuse_1bin_count_nogil']") == (
        f"ImportError {corekit} does not export expected C function __tovan_fuse_1bin_count_nogil")


def test_without_scipy_the_import_fails():
    code = ("import sys\nsys.modules['scipy'] = None\nfrom tovan import load\ntry:\n    load('harmonize')\n"
            "except ImportError as e:\n    print('ImportError', 'scipy' in str(e))\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.stdout.strip() == "ImportError True", r.stderr


# ---------------------------------------------------------------------------
# normalize_rows


def unit_rows64(a):
    a = a.astype(np.float64)
    return a / np.sqrt((a * a).sum(axis=1, keepdims=True))


@pytest.mark.parametrize("shape", [(1, 1), (7, 3), (100, 50), (33, 8), (5, 17)])
def test_normalize_rows_against_numpy(hm, shape):
    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    a = rng.standard_normal(shape).astype(np.float32) * rng.uniform(0.1, 30, (shape[0], 1)).astype(np.float32)
    ref = unit_rows64(a)
    outs = []
    for t in THREADS:
        out = np.empty_like(a)
        assert hm.normalize_rows(a, out, t) is None
        outs.append(out)
        np.testing.assert_allclose(out, ref, rtol=4e-7, atol=1e-7)
    assert all(bits_equal(outs[0], o) for o in outs)
    # in place leaves the values a separate out receives
    b = a.copy()
    hm.normalize_rows(b, b, 3)
    assert bits_equal(b, outs[0])
    # read-only input is accepted
    a.flags.writeable = False
    out = np.empty_like(a)
    hm.normalize_rows(a, out, 2)
    assert bits_equal(out, outs[0])


def test_normalize_rows_degenerate_rows(hm):
    a = np.array([[0, 0, 0], [1e-20, 0, 0], [3e30, 3e30, 0], [0, -5, 0], [0, 0, 2]], np.float32)
    out = np.full_like(a, 7.0)
    hm.normalize_rows(a, out, 1)
    assert np.isnan(out[:3]).all()         # no direction, or a sum of squares out of range
    np.testing.assert_allclose(out[3:], [[0, -1, 0], [0, 0, 1]], rtol=3e-7)


def test_normalize_rows_empty_and_shape_checks(hm):
    assert hm.normalize_rows(None, None, 4) is None
    hm.normalize_rows(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32), 4)
    a = np.ones((4, 3), np.float32)
    with pytest.raises(ValueError, match=r"^out has shape \(4, 2\), but arr has shape \(4, 3\); they must be equal$"):
        hm.normalize_rows(a, np.zeros((4, 2), np.float32), 1)
    with pytest.raises(ValueError, match=r"^out has shape \(3, 3\)"):
        hm.normalize_rows(a, np.zeros((3, 3), np.float32), 2)
    with pytest.raises(ValueError, match=r"^out is None, but arr has 4 rows$"):
        hm.normalize_rows(a, None, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const float' but got 'double'"):
        hm.normalize_rows(a.astype(np.float64), a, 1)
    ro = np.ones((4, 3), np.float32)
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        hm.normalize_rows(a, ro, 1)


# ---------------------------------------------------------------------------
# label_transfer


def vote_reference(neighbors, codes, num_types):
    cells, k = neighbors.shape
    inv = np.float32(1.0 / k) if k else np.float32(np.inf)
    t1 = np.zeros(cells, np.uint32)
    t2 = np.zeros(cells, np.uint32)
    c1 = np.zeros(cells, np.float32)
    c2 = np.zeros(cells, np.float32)
    for i in range(cells):
        counts = np.bincount(codes[neighbors[i]], minlength=num_types).astype(np.int64)
        w = int(np.argmax(counts))
        rest = counts.copy()
        rest[w] = -1
        s = int(np.argmax(rest))
        t1[i], t2[i] = w, s
        with np.errstate(invalid="ignore"):
            c1[i] = np.float32(counts[w]) * inv
            c2[i] = np.float32(counts[s]) * inv
    return t1, c1, t2, c2


def run_vote(hm, neighbors, codes, num_types, threads, second=True):
    cells = neighbors.shape[0]
    t1 = np.full(cells, 99, np.uint32)
    c1 = np.full(cells, -1, np.float32)
    t2 = np.full(cells, 99, np.uint32) if second else None
    c2 = np.full(cells, -1, np.float32) if second else None
    assert hm.label_transfer(neighbors, codes, num_types, t1, c1, t2, c2, threads) is None
    return t1, c1, t2, c2


@pytest.mark.parametrize("k,num_types", [(1, 2), (5, 3), (15, 7), (30, 40), (0, 3)])
def test_label_transfer_against_reference(hm, k, num_types):
    rng = np.random.default_rng(k * 31 + num_types)
    ref_cells, cells = 60, 97
    codes = rng.integers(0, num_types, ref_cells).astype(np.uint32)
    neighbors = rng.integers(0, ref_cells, (cells, k)).astype(np.uint32)
    ref = vote_reference(neighbors, codes, num_types)
    for t in THREADS:
        got = run_vote(hm, neighbors, codes, num_types, t)
        for g, r in zip(got, ref):
            assert bits_equal(g.view(np.float32), r.view(np.float32)) if g.dtype == np.uint32 else bits_equal(g, r)
        only = run_vote(hm, neighbors, codes, num_types, t, second=False)
        assert np.array_equal(only[0], ref[0]) and bits_equal(only[1], ref[1])
    # an empty second-best output behaves as None
    t1 = np.zeros(cells, np.uint32)
    c1 = np.zeros(cells, np.float32)
    hm.label_transfer(neighbors, codes, num_types, t1, c1, np.zeros(0, np.uint32), np.zeros(0, np.float32), 2)
    assert np.array_equal(t1, ref[0])


@pytest.mark.parametrize("counts,winner,second", [([3, 3, 1], 0, 1), ([1, 3, 3], 1, 2), ([3, 1, 5], 2, 0),
                                                  ([0, 7, 0], 1, 0), ([7, 0, 0], 0, 1)])
def test_label_transfer_ties(hm, counts, winner, second):
    codes = np.repeat(np.arange(3, dtype=np.uint32), counts)
    neighbors = np.arange(len(codes), dtype=np.uint32)[None, :]
    t1, c1, t2, c2 = run_vote(hm, neighbors, codes, 3, 1)
    assert (t1[0], t2[0]) == (winner, second)
    assert c1[0] == np.float32(counts[winner]) * np.float32(1 / len(codes))
    assert c2[0] == np.float32(counts[second]) * np.float32(1 / len(codes))


@pytest.mark.parametrize("k,expected", [(41, np.float32(0.99999994)), (47, np.float32(0.99999994)),
                                        (3, np.float32(1)), (10, np.float32(1)), (30, np.float32(1))])
def test_label_transfer_unanimous_confidence(hm, k, expected):
    codes = np.array([1, 1], np.uint32)
    neighbors = np.zeros((4, k), np.uint32)
    t1, c1, t2, c2 = run_vote(hm, neighbors, codes, 2, 2)
    assert (t1 == 1).all() and (t2 == 0).all() and (c2 == 0).all()
    assert (c1 == expected).all()


def test_label_transfer_no_cells(hm):
    hm.label_transfer(np.zeros((0, 5), np.uint32), np.zeros(3, np.uint32), 2, np.zeros(0, np.uint32),
                      np.zeros(0, np.float32), None, None, 8)


def test_label_transfer_checks(hm):
    codes = np.array([0, 1, 2], np.uint32)
    nb = np.array([[0, 1], [2, 2]], np.uint32)
    u = lambda n=2: np.zeros(n, np.uint32)
    f = lambda n=2: np.zeros(n, np.float32)
    cases = [
        ((nb, codes, 2, u(), f(), None, None, 1), "original_cell_type_column holds the code 2, but num_cell_types is 2"),
        ((np.array([[0, 3]], np.uint32), codes, 3, u(), f(), None, None, 2),
         "neighbors holds the reference cell 3, but original_cell_type_column has only 3 cells"),
        ((nb, codes, 3, u(), f(), u(), None, 1),
         "next_best_cell_types is given, so next_best_confidences must be given too"),
        ((nb, codes, 3, u(), f(), None, f(), 1),
         "next_best_confidences is given, so next_best_cell_types must be given too"),
        ((nb, codes, 3, u(1), f(), None, None, 1), "cell_types has 1 entries, but neighbors has 2 rows"),
        ((nb, codes, 3, u(), f(1), None, None, 1), "confidences has 1 entries, but neighbors has 2 rows"),
        ((nb, codes, 3, u(), f(), u(), f(1), 1), "next_best_confidences has 1 entries, but neighbors has 2 rows"),
        ((nb, np.array([0, 0, 0], np.uint32), 1, u(), f(), None, None, 1),
         "num_cell_types is 1, but there must be at least 2 cell types"),
    ]
    for args, msg in cases:
        outs = [a.copy() if isinstance(a, np.ndarray) else a for a in args[3:7]]
        with pytest.raises(ValueError) as e:
            hm.label_transfer(*args)
        assert str(e.value) == msg
        for before, after in zip(outs, args[3:7]):
            assert before is None or np.array_equal(before, after)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        hm.label_transfer(nb, codes, 3, u(), f(), None, None, -1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        hm.label_transfer(nb.astype(np.int32), codes, 3, u(), f(), None, None, 1)
