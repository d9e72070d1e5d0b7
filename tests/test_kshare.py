"""kshare: the Jaccard-weighted shared-nearest-neighbour graph.

Two oracles: a set-based pure Python reference (|S(i) & S(c)| of the
self-inclusive neighbourhoods, pruned, Jaccard weight in float32) for small
graphs, and the sparse product M M^T of the self-inclusive indicator matrix
with scipy.sparse for larger ones.  Weights are compared bit for bit.
"""

import signal
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from checks import CAPSULE_API, assert_short_team_output, signal_once_started  # noqa: E402
from tovan import best_level, load

THREADS = [0, 1, 2, 3, 8]
TAIL = (". This may happen if you subset this RidavaRuze dataset between neighbors() and shared_neighbors(); "
        "if so, make sure to run neighbors() after, not before, subsetting.")


@pytest.fixture(scope="module")
def ks():
    return load("kshare")


def knn(n, k, seed, dims=3):
    """A nearest-neighbour matrix of n random points (self excluded)."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, dims))
    d = ((X[:, None, :] - X[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    return np.argsort(d, axis=1, kind="stable")[:, :k].astype(np.uint32)


def random_rows(n, k, seed):
    """k distinct random neighbours per cell, never the cell itself."""
    rng = np.random.default_rng(seed)
    out = np.empty((n, k), np.uint32)
    for i in range(n):
        out[i] = rng.choice(np.delete(np.arange(n), i), k, replace=False)
    return out


def weight(shared, k):
    shared = np.asarray(shared, np.uint32)
    return np.float32(shared.astype(np.float32) / (np.uint32(2 * (k + 1)) - shared).astype(np.float32))


def set_reference(nb, min_shared):
    """Rows of (column, weight) from the neighbourhood sets themselves."""
    n, k = nb.shape
    S = [set([i]) | set(nb[i].tolist()) for i in range(n)]
    indptr, indices, shared = [0], [], []
    for i in range(n):
        for c in range(n):
            s = len(S[i] & S[c])
            if c != i and s >= max(min_shared, 1):
                indices.append(c)
                shared.append(s)
        indptr.append(len(indices))
    return np.array(indptr, np.int64), np.array(indices, np.uint32), weight(shared, k)


def sparse_reference(nb, min_shared):
    """The same graph from scipy.sparse: shared counts are M M^T."""
    n, k = nb.shape
    cols = np.concatenate([np.arange(n)[:, None], nb.astype(np.int64)], 1).ravel()
    M = sp.csr_matrix((np.ones(n * (k + 1), np.int64), cols, np.arange(0, n * (k + 1) + 1, k + 1)), shape=(n, n))
    C = (M @ M.T).tocoo()
    keep = (C.row != C.col) & (C.data >= max(min_shared, 1))
    G = sp.csr_matrix((C.data[keep], (C.row[keep], C.col[keep])), shape=(n, n))
    G.sort_indices()
    return G.indptr.astype(np.int64), G.indices.astype(np.uint32), weight(G.data, k)


def run(ks, nb, min_shared, threads=0, full_map=None, full_rows=None, key=None):
    n = nb.shape[0] if full_map is None or len(full_map) == 0 else full_rows
    indptr = np.full(n + 1, -7, np.int64)
    indices, data = ks.kshare(nb, full_map, indptr, min_shared, key, threads)
    return indptr, indices, data


def same(a, b):
    assert np.array_equal(a[0], b[0])
    assert a[1].dtype == np.uint32 and a[2].dtype == np.float32
    assert np.array_equal(a[1], b[1])
    assert np.array_equal(a[2].view(np.uint32), b[2].view(np.uint32))


# ---------------------------------------------------------------------------
# Worked example

NB4 = np.array([[1, 2], [0, 2], [0, 1], [2, 1]], np.uint32)


@pytest.mark.parametrize("threads", THREADS)
def test_worked_example(ks, threads):
    same(run(ks, NB4, 2, threads),
         ([0, 3, 6, 9, 12], [1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2],
          np.array([1, 1, 0.5, 1, 1, 0.5, 1, 1, 0.5, 0.5, 0.5, 0.5], np.float32)))
    same(run(ks, NB4, 3, threads), ([0, 2, 4, 6, 6], [1, 2, 0, 2, 0, 1], np.ones(6, np.float32)))
    same(run(ks, NB4, 2, threads, np.array([0, 2, 5, 6]), 7),
         ([0, 3, 3, 6, 6, 6, 9, 12], [2, 5, 6, 0, 5, 6, 0, 2, 6, 0, 2, 5],
          np.array([1, 1, 0.5, 1, 1, 0.5, 1, 1, 0.5, 0.5, 0.5, 0.5], np.float32)))


# ---------------------------------------------------------------------------
# Against the oracles

@pytest.mark.parametrize("n,k,seed", [(40, 3, 1), (57, 6, 2), (30, 1, 3)])
@pytest.mark.parametrize("min_shared", [0, 1, 2, 4])
def test_small_graphs_against_sets(ks, n, k, seed, min_shared):
    nb = knn(n, k, seed)
    same(run(ks, nb, min_shared), set_reference(nb, min_shared))


@pytest.mark.parametrize("n,k,seed,kind", [(900, 15, 4, "knn"), (700, 30, 5, "knn"), (600, 10, 6, "random"),
                                           (300, 80, 7, "random")])
def test_larger_graphs_against_scipy_every_thread_count(ks, n, k, seed, kind):
    nb = knn(n, k, seed) if kind == "knn" else random_rows(n, k, seed)
    for min_shared in [1, 3, k // 2]:
        ref = sparse_reference(nb, min_shared)
        for t in THREADS:
            same(run(ks, nb, min_shared, t), ref)


def test_graph_properties(ks):
    nb = knn(500, 12, 8)
    indptr, indices, data = run(ks, nb, 2)
    G = sp.csr_matrix((data, indices, indptr), shape=(500, 500))
    assert G.diagonal().sum() == 0
    assert (G != G.T).nnz == 0
    assert all(np.all(np.diff(indices[indptr[r]:indptr[r + 1]].astype(np.int64)) > 0) for r in range(500))
    assert data.min() > 0 and data.max() <= 1


def test_min_shared_zero_and_one_agree(ks):
    nb = knn(200, 7, 9)
    same(run(ks, nb, 0, 3), run(ks, nb, 1, 1))


@pytest.mark.parametrize("k", [1, 4])
def test_min_shared_above_neighbourhood_gives_no_edges(ks, k):
    indptr, indices, data = run(ks, knn(50, k, 10), k + 2, 4)
    assert (indptr == 0).all()
    assert indices.shape == (0,) and indices.dtype == np.uint32
    assert data.shape == (0,) and data.dtype == np.float32


def test_mutual_pairs_and_equal_neighbourhoods(ks):
    # k = 1: two mutual neighbours share both members, weight 1.
    same(run(ks, np.array([[1], [0], [3], [2]], np.uint32), 1),
         ([0, 1, 2, 3, 4], [1, 0, 3, 2], np.ones(4, np.float32)))
    # mutual neighbours with no common third cell: shared 2, weight 1/k
    nb = np.array([[1, 2, 3], [0, 4, 5], [6, 7, 8], [6, 7, 8], [6, 7, 8], [6, 7, 8], [7, 8, 2], [6, 8, 2],
                   [6, 7, 2]], np.uint32)
    indptr, indices, data = run(ks, nb, 2)
    row0 = dict(zip(indices[indptr[0]:indptr[1]].tolist(), data[indptr[0]:indptr[1]].tolist()))
    assert row0[1] == np.float32(2) / np.float32(6)
    # 2, 6, 7, 8 list each other and nothing else: weight 1
    row6 = dict(zip(indices[indptr[6]:indptr[7]].tolist(), data[indptr[6]:indptr[7]].tolist()))
    assert row6[7] == 1.0 and row6[8] == 1.0 and row6[2] == 1.0


# ---------------------------------------------------------------------------
# Layout at the rows of the full dataset

@pytest.mark.parametrize("threads", [0, 5])
def test_full_dataset_layout(ks, threads):
    nb = knn(300, 9, 11)
    rng = np.random.default_rng(12)
    full = 1000
    m = rng.choice(full, 300, replace=False).astype(np.int64)
    indptr, indices, data = run(ks, nb, 2, threads, m, full)
    ref_p, ref_i, ref_d = sparse_reference(nb, 2)
    assert indptr[0] == 0
    counts = np.zeros(full, np.int64)
    counts[m] = np.diff(ref_p)
    assert np.array_equal(np.diff(indptr), counts)
    for i in range(300):
        r = m[i]
        assert np.array_equal(indices[indptr[r]:indptr[r + 1]], m[ref_i[ref_p[i]:ref_p[i + 1]]])
        assert np.array_equal(data[indptr[r]:indptr[r + 1]].view(np.uint32),
                              ref_d[ref_p[i]:ref_p[i + 1]].view(np.uint32))


def test_empty_map_is_no_map(ks):
    nb = knn(80, 5, 13)
    same(run(ks, nb, 2, 2, np.zeros(0, np.int64)), run(ks, nb, 2, 2, None))


def test_map_uses_only_its_cells(ks):
    # neighbours has more rows than the map: only the first len(map) are read
    nb = np.vstack([NB4, np.array([[0, 1], [1, 2]], np.uint32)])
    same(run(ks, nb, 2, 0, np.array([0, 2, 5, 6]), 7), run(ks, NB4, 2, 0, np.array([0, 2, 5, 6]), 7))


# ---------------------------------------------------------------------------
# Failures

@pytest.mark.parametrize("key,shown", [(None, "None"), ("neighbors", "'neighbors'"), ("X_'q", "\"X_'q\"")])
@pytest.mark.parametrize("threads", [0, 4])
def test_neighbour_out_of_range(ks, key, shown, threads):
    nb = knn(1000, 4, 14)
    nb[600, 2] = 1000
    indptr = np.full(1001, 5, np.int64)
    with pytest.raises(ValueError) as e:
        ks.kshare(nb, None, indptr, 1, key, threads)
    assert str(e.value) == f"some nearest-neighbor indices in obsm[{shown}] are >= the total number of cells, 1,000" + TAIL
    assert (indptr == 5).all()


def test_out_of_range_counts_the_map_cells(ks):
    indptr = np.zeros(10, np.int64)
    with pytest.raises(ValueError, match=r"obsm\['nn'\] are >= the total number of cells, 3\. "):
        ks.kshare(np.array([[1], [3], [0]], np.uint32), np.array([1, 4, 8]), indptr, 1, "nn", 0)
    assert (indptr == 0).all()


class Key(str):
    pass


@pytest.mark.parametrize("key,tname", [(3, "int"), (b"nn", "bytes"), (Key("nn"), "Key")])
def test_key_must_be_str_or_none(ks, key, tname):
    with pytest.raises(TypeError) as e:
        ks.kshare(NB4, None, np.zeros(5, np.int64), 1, key, 0)
    assert str(e.value) == f"Argument 'neighbors_key' has incorrect type (expected str, got {tname})"


def test_neighbors_none(ks):
    with pytest.raises(TypeError, match=r"^'NoneType' is not iterable$"):
        ks.kshare(None, np.array([0, 1]), np.zeros(3, np.int64), 1, None, 0)
    with pytest.raises(ValueError, match="no entries"):
        ks.kshare(None, None, np.zeros(1, np.int64), 1, None, 0)


@pytest.mark.parametrize("shape", [(0, 5), (6, 0)])
def test_no_neighbour_entries(ks, shape):
    indptr = np.full(shape[0] + 1, 3, np.int64)
    with pytest.raises(ValueError, match="no entries"):
        ks.kshare(np.zeros(shape, np.uint32), None, indptr, 1, None, 2)
    assert (indptr == 3).all()


@pytest.mark.parametrize("length", [0, 4, 6, 9])
def test_indptr_length_without_map(ks, length):
    indptr = np.full(length, 3, np.int64)
    with pytest.raises(ValueError) as e:
        ks.kshare(NB4, None, indptr, 1, None, 0)
    assert str(e.value) == f"indptr has {length} entries, but a graph of 4 cells needs num_cells + 1 = 5"
    assert (indptr == 3).all()


@pytest.mark.parametrize("full_map,length,msg", [
    ([0, 1, 2, 3, 4], 9, "SIEVELed_to_full_map has 5 entries, but neighbors has only 4 rows"),
    ([0, 2, 5, 6], 0, "indptr must have one entry more than the full dataset has cells, but it is empty"),
    ([0, 2, 7, 6], 8, "SIEVELed_to_full_map[2] is 7, outside the 7 rows of the full dataset (len(indptr) - 1)"),
    ([0, -1, 5, 6], 8, "SIEVELed_to_full_map[1] is -1, outside the 7 rows of the full dataset (len(indptr) - 1)"),
    ([0, 2, 5, 2], 8, "SIEVELed_to_full_map[3] repeats the full-dataset row 2 of an earlier cell"),
])
def test_map_checks(ks, full_map, length, msg):
    indptr = np.full(length, 3, np.int64)
    with pytest.raises(ValueError) as e:
        ks.kshare(NB4, np.array(full_map, np.int64), indptr, 1, None, 3)
    assert str(e.value) == msg
    assert (indptr == 3).all()


def test_buffer_checks(ks):
    ip = np.zeros(5, np.int64)
    with pytest.raises(TypeError):
        ks.kshare(NB4, None, None, 1, None, 0)
    for bad in [NB4.astype(np.int32), NB4.astype(np.uint64), NB4.ravel(), np.asfortranarray(NB4)]:
        with pytest.raises(ValueError):
            ks.kshare(bad, None, ip, 1, None, 0)
    with pytest.raises(ValueError):
        ks.kshare(NB4, np.array([0, 1, 2, 3], np.int32), ip, 1, None, 0)
    for bad in [ip.astype(np.int32), ip.astype(np.uint64)]:
        with pytest.raises(ValueError):
            ks.kshare(NB4, None, bad, 1, None, 0)
    ro = ip.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        ks.kshare(NB4, None, ro, 1, None, 0)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        ks.kshare(NB4, None, ip, -1, None, 0)
    with pytest.raises(TypeError, match=r"kshare\(\) takes exactly 6 positional arguments \(5 given\)"):
        ks.kshare(NB4, None, ip, 1, None)


def test_keywords(ks):
    ip = np.zeros(5, np.int64)
    i, d = ks.kshare(neighbors=NB4, SIEVELed_to_full_map=None, indptr=ip, min_shared_neighbors=3,
                     neighbors_key="neighbors", num_threads=2)
    assert np.array_equal(i, [1, 2, 0, 2, 0, 1])


def test_rows_breaking_the_contract_do_not_crash(ks):
    # a cell listing itself and repeated neighbours: defined by the candidate
    # procedure, identical for every thread count
    nb = np.array([[0, 1, 1], [2, 2, 2], [1, 0, 3], [3, 3, 0]], np.uint32)
    results = [run(ks, nb, 1, t) for t in THREADS]
    for r in results[1:]:
        same(r, results[0])


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("threads", [1, 4])
def test_interrupt_propagates(ks, threads):
    # The call is held at its first signal check, after the reverse graph and
    # before the edge pass, until the signal has arrived (it holds the
    # interpreter lock there: another process sends it); its handler raises
    # there, so indptr is untouched.
    n, k = 20_000, 20
    rng = np.random.default_rng(15)
    nb = ((np.arange(n)[:, None] + rng.integers(1, 5000, (n, k))) % n).astype(np.uint32)

    def handler(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        indptr = np.full(n + 1, -7, np.int64)
        with pytest.raises(Interrupted):
            with signal_once_started(signal.SIGUSR1, serial=True):
                ks.kshare(nb, None, indptr, 3, None, threads)
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert (indptr == -7).all()


# ---------------------------------------------------------------------------
# Module

def test_module_layout(ks):
    assert [k for k in vars(ks) if not k.startswith("__")] == ["kshare"]
    assert ks.__test__ == {}
    assert not hasattr(ks.kshare, "__signatures__")
    assert ks.kshare.__code__.co_varnames == ("neighbors", "SIEVELed_to_full_map", "indptr", "min_shared_neighbors",
                                              "neighbors_key", "num_threads")


PRELUDE = CAPSULE_API + """
from tovan import load
table = load("corekit").__tovan_capi__
keep = []
def capsule(name, signature):
    keep.append(signature)
    c = table[name]
    return api.PyCapsule_New(api.PyCapsule_GetPointer(c, api.PyCapsule_GetName(c)), signature, None)
"""


def start(edit):
    code = PRELUDE + edit + (
        "\ntry:\n    ks = load('kshare')\n    import numpy as np\n"
        "    ip = np.zeros(5, np.int64)\n    ks.kshare(np.array([[1], [0], [3], [2]], np.uint32), None, ip, 1, None, 0)\n"
        "    print('OK', ip.tolist())\nexcept Exception as e:\n    print(type(e).__name__, e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_binds_instance_names_without_bracket_names():
    assert start("del table['get_thread_offset[const int[::1]]']\n"
                 "del table['get_thread_offset[const long long[::1]]']") == "OK [0, 1, 2, 3, 4]"


def test_wrong_signature_fails_the_import():
    name = "get_thread_offset[const long long[::1]]"
    out = start(f"table[{name!r}] = capsule({name!r}, b'void (void)')")
    assert out == (f"TypeError C function tovan.x86_64_v{best_level()}.corekit.{name} has wrong signature (expected "
                   "tovan_row_range (tovan_view, unsigned int const, unsigned int const), got void (void))")


def test_second_import_returns_the_module():
    code = ("import importlib.util\nfrom tovan import load\nks = load('kshare')\n"
            "spec = importlib.util.find_spec(ks.__name__)\nm = importlib.util.module_from_spec(spec)\n"
            "spec.loader.exec_module(m)\nprint(m is ks and load('kshare') is ks)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.stdout.strip() == "True", r.stderr


def test_short_team_gives_the_same_graph(tmp_path):
    code = ("import numpy as np, hashlib\nfrom tovan import load\nks = load('kshare')\n"
            "rng = np.random.default_rng(3)\nn, k = 4000, 12\n"
            "nb = (np.arange(n)[:, None] + rng.integers(1, 60, (n, k))) % n\n"
            "nb = np.array([np.unique(r)[:k] if len(np.unique(r)) >= k else r for r in nb], np.uint32)\n"
            "ip = np.zeros(n + 1, np.int64)\ni, d = ks.kshare(nb, None, ip, 2, None, THREADS)\n"
            "print(hashlib.sha1(ip.tobytes() + i.tobytes() + d.tobytes()).hexdigest())\n")
    assert_short_team_output(code, tmp_path)
