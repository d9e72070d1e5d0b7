"""leiden: Leiden clustering at one and at many resolutions.

Exact results are checked against a plain-Python clustering of tiny graphs
(leiden_reference.py) that draws the same PCG32 stream; larger graphs are
checked by properties (valid partitions, quality not below trivial partitions,
planted partitions recovered, the same labels at every thread count)."""

import os
import signal
import sys
import threading

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from leiden_reference import RefError, cluster, relabel  # noqa: E402

from checks import signal_once_started  # noqa: E402
from tovan import load  # noqa: E402

leiden = load("leiden")

INDEX = [np.int32, np.int64]


# --------------------------------------------------------------------------
# Graphs.

def planted(blocks, size, p_in, p_out, seed, weighted=True, shuffle_rows=False):
    """Symmetric float32 CSR graph of `blocks` planted groups, no self-loops."""
    rng = np.random.default_rng(seed)
    n = blocks * size
    b = np.repeat(np.arange(blocks), size)
    P = np.where(b[:, None] == b[None, :], p_in, p_out)
    A = np.triu(rng.random((n, n)) < P, 1)
    W = np.triu(rng.uniform(0.05, 1.0, (n, n)) if weighted else np.ones((n, n)), 1) * A
    G = sp.csr_matrix((W + W.T).astype(np.float32))
    if shuffle_rows:
        for i in range(n):
            s, e = G.indptr[i], G.indptr[i + 1]
            p = rng.permutation(e - s) + s
            G.indices[s:e] = G.indices[p]
            G.data[s:e] = G.data[p]
    return G, b


def knn_graph(n, k, blocks, seed):
    """Sparse planted graph: each node links to k random nodes of its block
    and, rarely, to another block; symmetrised."""
    rng = np.random.default_rng(seed)
    b = rng.integers(0, blocks, n)
    order = np.argsort(b, kind="stable")
    starts = np.searchsorted(b[order], np.arange(blocks + 1))
    rows = np.repeat(np.arange(n), k)
    pick = rng.random(n * k)
    bb = b[rows]
    lo, hi = starts[bb], starts[bb + 1]
    cols = order[lo + (pick * (hi - lo)).astype(np.int64)]
    noise = rng.random(n * k) < 0.02
    cols[noise] = rng.integers(0, n, noise.sum())
    keep = cols != rows
    W = sp.csr_matrix((rng.uniform(0.1, 1, keep.sum()).astype(np.float32), (rows[keep], cols[keep])), (n, n))
    W = W.maximum(W.T).tocsr().astype(np.float32)
    W.sort_indices()
    return W, b


def arrays(G, itype):
    return G.data.copy(), G.indices.astype(itype), G.indptr.astype(itype)


def run_single(G, itype, neighbors, resolution, mcs, seed, verbose=False, out=None):
    d, i, p = arrays(G, itype)
    n = G.shape[0]
    out = np.zeros(n, np.uint32) if out is None else out
    r = leiden.leiden(d, i, p, neighbors, out, resolution, mcs, seed, verbose)
    return out, r


def run_multi(G, itype, neighbors, resolutions, mcs, seed, threads):
    d, i, p = arrays(G, itype)
    n = G.shape[0]
    res = np.asarray(resolutions, np.float32)
    fc = np.full((len(res), n), 7, np.uint32)
    nfc = np.full(len(res), 99, np.uint32)
    flags = leiden.leiden_multiresolution(d, i, p, neighbors, fc, nfc, res, mcs, seed, threads)
    return fc, nfc, flags


def quality(G, labels, resolution):
    """Modularity with a resolution: sum over communities of inner weight
    (each edge once) - resolution * K_c^2 / (2 m2), m2 = total degree."""
    deg = np.asarray(G.sum(axis=1)).ravel().astype(np.float64)
    m2 = deg.sum()
    coo = G.tocoo()
    inner = coo.data[labels[coo.row] == labels[coo.col]].astype(np.float64).sum() / 2
    K = np.bincount(labels, weights=deg)
    return inner - resolution * (K ** 2).sum() / (2 * m2)


def same_partition(a, b):
    """True when two labelings define the same partition."""
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


# --------------------------------------------------------------------------
# Exact results against the reference.

# (blocks, block size, graph seed, weighted); unit weights give many exact ties
CASES = [(2, 6, 1, True), (3, 8, 2, True), (4, 10, 3, True), (5, 12, 4, True), (3, 20, 5, True), (6, 5, 6, True),
         (8, 6, 7, True), (2, 30, 8, True), (4, 8, 9, False), (6, 7, 10, False), (3, 15, 11, False)]


def reference(G, neighbors, resolution, mcs, seed, suffix=""):
    try:
        lab, cnt, tl, sn, lines = cluster(G.data, G.indices, G.indptr, neighbors, resolution, mcs, seed, suffix)
        return ("ok", lab, (cnt, tl, sn), lines)
    except RefError as e:
        return ("err",) + e.args[0] + (e.args[2],)


@pytest.mark.parametrize("itype", INDEX, ids=["int32", "int64"])
@pytest.mark.parametrize("blocks,size,gseed,weighted", CASES)
def test_matches_reference(blocks, size, gseed, weighted, itype, capsys):
    G, _ = planted(blocks, size, 0.5, 0.1, gseed, weighted=weighted, shuffle_rows=gseed % 2 == 0)
    n = G.shape[0]
    rng = np.random.default_rng(gseed)
    neighbors = rng.integers(0, n, (n, 3)).astype(np.uint32)
    levels = 0
    for resolution in (0.3, 1.0, 1.7):
        for mcs in (0, 1, 4):
            seed = int(rng.integers(0, 2**64, dtype=np.uint64))
            exp = reference(G, neighbors, resolution, mcs, seed)
            out = np.zeros(n + 2, np.uint32)
            out[n:] = 12345
            try:
                r = leiden.leiden(*arrays(G, itype), neighbors, out, resolution, mcs, seed, True)
                got = ("ok", out[:n].tolist(), r)
            except (ValueError, TypeError) as e:
                got = ("err", type(e), str(e))
            printed = capsys.readouterr().out.splitlines()
            assert printed == exp[-1]
            assert got == exp[:3]
            assert (out[n:] == 12345).all()
            levels = max(levels, len(printed) // 3)
    assert levels >= 1


def test_reference_multilevel_and_flags():
    """Larger random cases: the reference and the module agree also where
    several levels, relabelling failures and neighbour faults occur."""
    kinds = set()
    for trial in range(40):
        rng = np.random.default_rng(100 + trial)
        G, _ = planted(int(rng.integers(2, 7)), int(rng.integers(3, 14)), 0.45, 0.06, trial)
        n = G.shape[0]
        neighbors = rng.integers(0, n + (trial % 3 == 0), (n, 3)).astype(np.uint32)
        if trial % 5 == 1:
            neighbors[:, 1] = np.arange(n)
        resolution = float(rng.choice([0.2, 0.7, 1.0, 1.6, 3.0]))
        mcs = int(rng.choice([1, 2, 5, 9]))
        seed = int(rng.integers(0, 2**32))
        exp = reference(G, neighbors, resolution, mcs, seed)
        out = np.zeros(n, np.uint32)
        try:
            r = leiden.leiden(*arrays(G, np.int64), neighbors, out, resolution, mcs, seed, False)
            got = ("ok", out.tolist(), r)
        except (ValueError, TypeError) as e:
            got = ("err", type(e), str(e))
        assert got == exp[:3]
        kinds.add("err" if got[0] == "err" else ("flag" if any(got[2][1:]) else "ok"))
        kinds.add(f"levels>={min(len(exp[-1]) // 3, 2)}")
    assert {"ok", "flag", "err", "levels>=2"} <= kinds


def test_seed_and_verbose_do_not_change_the_result(capsys):
    G, _ = knn_graph(3000, 8, 12, 1)
    a, ra = run_single(G, np.int32, None, 1.0, 1, 7, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    b, rb = run_single(G, np.int64, None, 1.0, 1, 7, verbose=False)
    assert capsys.readouterr().out == ""
    assert (a == b).all() and ra == rb
    assert lines[0] == "Leiden iteration 0, move phase: 3,000 nodes"
    assert lines[1:3] == ["Leiden iteration 0, refinement", "Leiden iteration 0, aggregation"]
    assert len(lines) % 3 == 1 and lines[-1].startswith(f"Leiden iteration {len(lines) // 3}, move phase: ")
    c, _ = run_single(G, np.int32, None, 1.0, 1, 8)
    assert not (a == c).all()   # another seed, another node order


# --------------------------------------------------------------------------
# Properties on larger graphs.

@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0])
def test_partition_valid_and_better_than_trivial(resolution):
    G, _ = knn_graph(5000, 10, 20, 2)
    out, (count, tl, sn) = run_single(G, np.int64, None, resolution, 1, 3)
    n = G.shape[0]
    assert not tl and not sn
    assert out.max() == count - 1 and len(np.unique(out)) == count
    q = quality(G, out.astype(np.int64), resolution)
    assert q > quality(G, np.arange(n), resolution)
    assert q > quality(G, np.zeros(n, np.int64), resolution)


def test_planted_partition_recovered():
    G, truth = planted(8, 60, 0.4, 0.005, 11, weighted=False)
    out, (count, _, _) = run_single(G, np.int32, None, 1.0, 1, 5)
    assert count == 8
    assert same_partition(out, truth)
    G, truth = knn_graph(20000, 12, 10, 3)
    out, (count, _, _) = run_single(G, np.int32, None, 0.3, 1, 5)
    assert count == 10 and same_partition(out, truth)


def test_quality_close_to_leidenalg():
    ig = pytest.importorskip("igraph")
    la = pytest.importorskip("leidenalg")
    G, _ = knn_graph(4000, 10, 25, 4)
    out, _ = run_single(G, np.int32, None, 1.0, 1, 1)
    coo = sp.triu(G, 1).tocoo()
    g = ig.Graph(n=G.shape[0], edges=list(zip(coo.row.tolist(), coo.col.tolist())),
                 edge_attrs={"weight": coo.data.astype(float).tolist()})
    p = la.find_partition(g, la.RBConfigurationVertexPartition, weights="weight", resolution_parameter=1.0,
                          seed=1, n_iterations=-1)
    ours = quality(G, out.astype(np.int64), 1.0)
    theirs = quality(G, np.asarray(p.membership), 1.0)
    assert ours >= theirs * 0.995


# --------------------------------------------------------------------------
# Many resolutions.

def test_multiresolution_matches_single_at_every_thread_count():
    G, _ = knn_graph(4000, 8, 15, 5)
    n = G.shape[0]
    resolutions = [0.25, 1.0, 1.0, 2.5, 0.8, 1.0]
    expected = []
    for r in resolutions:
        out, (count, _, _) = run_single(G, np.int32, None, r, 1, 99)
        expected.append((out, count))
    for itype in INDEX:
        for threads in (0, 1, 2, 3, 8, 2**32 - 1):
            fc, nfc, flags = run_multi(G, itype, None, resolutions, 1, 99, threads)
            assert flags == (False, False)
            for i, (out, count) in enumerate(expected):
                assert nfc[i] == count
                assert (fc[i] == out).all()
    assert (expected[1][0] == expected[2][0]).all()
    assert n == fc.shape[1]


def test_multiresolution_relabelling_and_flags():
    G, _ = planted(5, 10, 0.5, 0.1, 3)
    n = G.shape[0]
    rng = np.random.default_rng(0)
    neighbors = rng.integers(0, n - 1, (n, 4)).astype(np.uint32)
    neighbors += neighbors >= np.arange(n)[:, None]   # never the cell itself
    resolutions = [0.4, 1.0, 2.0]
    fc, nfc, flags = run_multi(G, np.int32, neighbors, resolutions, 4, 3, 2)
    for i, r in enumerate(resolutions):
        exp = reference(G, neighbors, r, 4, 3, f" (resolution = {float(np.float32(r))!r})")
        assert exp[0] == "ok"
        assert fc[i].tolist() == exp[1] and nfc[i] == exp[2][0]
    assert flags == (False, False)
    # a self-neighbour met while relabelling one resolution, then a too-large index
    for col, value, want in [(0, "self", (False, True)), (0, n, (True, False))]:
        nb = neighbors.copy()
        nb[:, col] = np.arange(n) if value == "self" else value
        fc, nfc, flags = run_multi(G, np.int32, nb, resolutions, 4, 3, 3)
        assert flags == want


def test_multiresolution_no_resolutions():
    G, _ = planted(2, 5, 0.9, 0.1, 1)
    fc = np.zeros((0, 10), np.uint32)
    assert leiden.leiden_multiresolution(*arrays(G, np.int32), None, fc, np.zeros(0, np.uint32),
                                         np.zeros(0, np.float32), 1, 1, 4) == (False, False)
    # no resolutions and not even a row of the right width
    assert leiden.leiden_multiresolution(*arrays(G, np.int32), None, np.zeros((0, 0), np.uint32),
                                         np.zeros(0, np.uint32), np.zeros(0, np.float32), 1, 1, 0) == (False, False)


@pytest.mark.parametrize("resolution,text", [
    (1.0, "every cell ended up in a cluster by itself (resolution = 1.0)"),
    (2.0, "every cell ended up in a cluster by itself; consider decreasing resolution (resolution = 2.0)"),
    (0.8, "every cell ended up in a cluster by itself (resolution = 0.800000011920929)"),
])
def test_multiresolution_messages(resolution, text):
    n = 6
    d, i, p = np.zeros(0, np.float32), np.zeros(0, np.int64), np.zeros(n + 1, np.int64)
    fc = np.zeros((2, n), np.uint32)
    nfc = np.full(2, 5, np.uint32)
    with pytest.raises(ValueError) as e:
        leiden.leiden_multiresolution(d, i, p, None, fc, nfc, np.array([resolution, 1], np.float32), 1, 0, 1)
    assert str(e.value) == text
    assert any(f.name.endswith("leiden_nogil") for f in _tb_frames(e.value))
    # a graph without cells ends the same way
    with pytest.raises(ValueError, match=r"^every cell ended up in a cluster by itself \(resolution = 1\.0\)$"):
        leiden.leiden_multiresolution(d, i, np.zeros(1, np.int64), None, np.zeros((1, 0), np.uint32),
                                      np.zeros(1, np.uint32), np.ones(1, np.float32), 1, 0, 1)


def _tb_frames(exc):
    import traceback
    return traceback.extract_tb(exc.__traceback__)


def test_multiresolution_relabel_message_and_completed_rows():
    # two triangles and a lone pair: with min_cluster_size 3 the pair needs
    # neighbours; its neighbours point only at itself's partner
    rows = [0, 1, 1, 2, 0, 2, 3, 4, 4, 5, 3, 5, 6, 7]
    cols = [1, 0, 2, 1, 2, 0, 4, 3, 5, 4, 5, 3, 7, 6]
    G = sp.csr_matrix((np.ones(14, np.float32), (rows, cols)), (8, 8))
    nb = np.array([[1], [0], [0], [4], [3], [3], [7], [6]], np.uint32)
    fc = np.zeros((2, 8), np.uint32)
    nfc = np.full(2, 77, np.uint32)
    with pytest.raises(ValueError) as e:
        leiden.leiden_multiresolution(*arrays(G, np.int32), nb, fc, nfc, np.array([1.5, 1.5], np.float32), 3, 0, 1)
    assert str(e.value) == ("cell 6 and all of its 1 nearest neighbors are in clusters smaller than min_cluster_size "
                            "(3), so it cannot be assigned a cluster label; consider decreasing min_cluster_size "
                            "and/or resolution (resolution = 1.5)")
    assert (nfc == 77).all()   # the failing resolution is the first; the second was not started
    # With one good resolution first on the same thread, it keeps its result.
    nb2 = nb.copy()
    nb2[6, 0] = 0
    fc, nfc, _ = run_multi(G, np.int32, nb2, [1.0], 3, 0, 1)
    assert nfc[0] == 2 and fc[0].tolist() == [0, 0, 0, 1, 1, 1, 0, 0]


# --------------------------------------------------------------------------
# Relabelling rule and messages of the single-resolution call.

def cliques(sizes):
    """Disjoint cliques: each ends as one community."""
    blocks = [np.ones((s, s), np.float32) - np.eye(s, dtype=np.float32) for s in sizes]
    return sp.block_diag(blocks, format="csr").astype(np.float32)


def test_relabelling_rule():
    G = cliques([4, 2, 5, 1, 2, 3])
    n = G.shape[0]
    rng = np.random.default_rng(5)
    for trial in range(30):
        nb = rng.integers(0, n - 1, (n, int(rng.integers(1, 5)))).astype(np.uint32)
        nb += nb >= np.arange(n)[:, None]   # never the cell itself
        mcs = int(rng.integers(0, 6))
        seed = int(rng.integers(0, 1000))
        # community ids from the same clustering with min_cluster_size 0 (label = id)
        ids, (count0, _, _) = run_single(G, np.int32, None, 1.0, 0, seed)
        assert count0 == n
        try:
            o, c, tl, sn, _ = relabel([int(x) for x in ids], nb, mcs, 1.0)
            exp = (o, c, tl, sn)
        except RefError as e:
            exp = e.args[0]
        try:
            out, r = run_single(G, np.int32, nb, 1.0, mcs, seed)
            got = (out.tolist(),) + tuple(r)
        except ValueError as e:
            got = (ValueError, str(e))
        assert got == exp, trial


def test_relabelling_edge_cases():
    G = cliques([3, 1 + 1, 3])   # communities of 3, 2 and 3 cells
    n = 8
    ids, _ = run_single(G, np.int32, None, 1.0, 0, 0)
    small = [x for x in range(n) if (ids == ids[x]).sum() == 2]
    assert small == [3, 4]
    # first neighbour earlier: takes its label without a size test
    nb = np.array([[1], [0], [0], [0], [3], [5], [5], [5]], np.uint32)
    out, r = run_single(G, np.int32, nb, 1.0, 3, 0)
    assert r == (2, False, False) and out.tolist() == [0, 0, 0, 0, 0, 1, 1, 1]
    # first neighbour later and small, second large
    nb = np.array([[1, 1], [0, 0], [0, 0], [4, 6], [3, 3], [5, 5], [5, 5], [5, 5]], np.uint32)
    out, r = run_single(G, np.int32, nb, 1.0, 3, 0)
    assert r == (2, False, False) and out.tolist() == [0, 0, 0, 1, 1, 1, 1, 1]
    # a too-large index before any suitable neighbour: flag, later cells keep ids
    for bad, want in [(n, (2, True, False)), (3, (2, False, True))]:
        nb = np.array([[1, 1], [0, 0], [0, 0], [bad, 0], [3, 3], [5, 5], [5, 5], [5, 5]], np.uint32)
        out, r = run_single(G, np.int32, nb, 1.0, 3, 0)
        assert r == want
        assert out[:3].tolist() == [0, 0, 0] and out[3:].tolist() == ids[3:].tolist()
    # the same fault in the row of a cell of a large cluster changes nothing
    nb = np.array([[n, n], [0, 0], [0, 0], [0, 0], [3, 3], [5, 5], [5, 5], [5, 5]], np.uint32)
    assert run_single(G, np.int32, nb, 1.0, 3, 0)[1] == (2, False, False)
    # min_cluster_size 0: labels are the community ids; 1: dense ids in order
    out, r = run_single(G, np.int32, None, 1.0, 0, 0)
    assert r == (n, False, False) and (out == ids).all()
    out, r = run_single(G, np.int32, None, 1.0, 1, 0)
    assert r == (3, False, False) and out.tolist() == [0, 0, 0, 1, 1, 2, 2, 2]
    # None for neighbors when a cell needs it
    with pytest.raises(TypeError, match=r"^'NoneType' is not iterable$"):
        run_single(G, np.int32, None, 1.0, 3, 0)
    # k = 0
    with pytest.raises(ValueError) as e:
        run_single(G, np.int32, np.zeros((n, 0), np.uint32), 1.5, 3, 0)
    assert str(e.value) == ("cell 3 and all of its 0 nearest neighbors are in clusters smaller than min_cluster_size "
                            "(3), so it cannot be assigned a cluster label; consider decreasing min_cluster_size "
                            "and/or resolution")


def test_relabel_message_separators():
    # one pair in a graph of 12347 cells (the rest in a large ring-like
    # cluster), k = 1000 neighbours that are all inside the pair's cluster
    n = 12347
    # chain 0..12344 joined into cliques of 5 (communities of at least 5), pair at the end
    blocks = [np.ones((5, 5), np.float32) - np.eye(5, dtype=np.float32)] * (12345 // 5)
    blocks.append(np.array([[0, 1], [1, 0]], np.float32))
    G = sp.block_diag(blocks, format="csr").astype(np.float32)
    nb = np.full((n, 1000), 12346, np.uint32)
    nb[12346] = 12345
    with pytest.raises(ValueError) as e:
        run_single(G, np.int32, nb, 1.0, 1000, 0)
    assert str(e.value).startswith("cell 0 and all of its 1,000 nearest neighbors")
    with pytest.raises(ValueError) as e:
        run_single(G, np.int32, nb, 1.0, 3, 0)
    assert str(e.value) == ("cell 12345 and all of its 1,000 nearest neighbors are in clusters smaller than "
                            "min_cluster_size (3), so it cannot be assigned a cluster label; consider decreasing "
                            "min_cluster_size")


@pytest.mark.parametrize("resolution,hint", [(1.0, ""), (1.5, "; consider decreasing resolution")])
def test_no_move_message_and_single_line(resolution, hint, capsys):
    n = 1000
    out = np.full(n, 3, np.uint32)
    with pytest.raises(ValueError) as e:
        leiden.leiden(np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(n + 1, np.int32), None, out,
                      resolution, 1, 0, True)
    assert str(e.value) == "every cell ended up in a cluster by itself" + hint
    assert capsys.readouterr().out == "Leiden iteration 0, move phase: 1,000 nodes\n"
    assert (out == 3).all()


# --------------------------------------------------------------------------
# Argument checks.

def _graph():
    G, _ = planted(2, 5, 0.9, 0.1, 1)
    return arrays(G, np.int32)


def test_faulty_arguments():
    d, i, p = _graph()
    n = len(p) - 1
    out = np.zeros(n, np.uint32)
    nb = np.zeros((n, 2), np.uint32)

    def call(**kw):
        a = dict(data=d, indices=i, indptr=p, neighbors=nb, final_communities=out, resolution=1.0,
                 min_cluster_size=1, seed=0, verbose=False)
        a.update(kw)
        return leiden.leiden(**a)

    def multi(**kw):
        a = dict(data=d, indices=i, indptr=p, neighbors=nb, final_communities=np.zeros((2, n), np.uint32),
                 num_final_communities=np.zeros(2, np.uint32), resolutions=np.ones(2, np.float32),
                 min_cluster_size=1, seed=0, num_threads=2)
        a.update(kw)
        return leiden.leiden_multiresolution(**a)

    cases = [
        (dict(final_communities=np.zeros(n - 1, np.uint32)),
         "final_communities has 9 entries, fewer than the 10 cells of the graph"),
        (dict(neighbors=np.zeros((n - 1, 2), np.uint32)), "neighbors has 9 rows, fewer than the 10 cells of the graph"),
        (dict(indptr=np.zeros(0, np.int32)), "indptr must have at least one entry (num_cells + 1)"),
        (dict(indptr=np.zeros(1, np.int32), final_communities=np.zeros(0, np.uint32)),
         "the graph has no cells (indptr has a single entry)"),
        (dict(indptr=np.r_[p[:3], p[2] - 1, p[4:]].astype(np.int32)), None),
        (dict(indptr=np.r_[-1, p[1:]].astype(np.int32)), "indptr[0] is -1; row pointers must not be negative"),
        (dict(indices=i[:-1].copy()), f"indptr[num_cells] is {p[-1]}, but indices has only {len(i) - 1} entries"),
        (dict(data=d[:-1].copy()), f"indptr[num_cells] is {p[-1]}, but data has only {len(d) - 1} entries"),
        (dict(indices=np.r_[i[:-1], n].astype(np.int32)),
         f"indices[{len(i) - 1}] is 10; every neighbour must lie in [0, 10)"),
        (dict(indices=np.r_[-3, i[1:]].astype(np.int32)), "indices[0] is -3; every neighbour must lie in [0, 10)"),
    ]
    for kw, msg in cases:
        o = out.copy()
        with pytest.raises(ValueError) as e:
            call(**kw)
        if msg:
            assert str(e.value) == msg
        else:
            assert str(e.value).startswith("indptr must be non-decreasing, but indptr[2] = ")
        if "final_communities" not in kw:
            assert (out == o).all()
        if "final_communities" not in kw and "neighbors" not in kw:
            with pytest.raises(ValueError) as e2:
                multi(**kw)
            assert str(e2.value) == str(e.value)
    for kw, msg in [
        (dict(final_communities=np.zeros((1, n), np.uint32)), "final_communities has 1 rows, fewer than the 2 resolutions"),
        (dict(final_communities=np.zeros((2, n - 1), np.uint32)),
         "final_communities has 9 columns, fewer than the 10 cells of the graph"),
        (dict(num_final_communities=np.zeros(1, np.uint32)),
         "num_final_communities has 1 entries, fewer than the 2 resolutions"),
        (dict(neighbors=np.zeros((3, 2), np.uint32)), "neighbors has 3 rows, fewer than the 10 cells of the graph"),
    ]:
        with pytest.raises(ValueError, match="^" + msg.replace("(", r"\(").replace(")", r"\)") + "$"):
            multi(**kw)
    # buffers: the graph arrays must be writable, neighbors may be read-only
    ro = d.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        call(data=ro)
    with pytest.raises(ValueError):
        multi(data=ro)
    nro = nb.copy()
    nro.flags.writeable = False
    assert call(neighbors=nro)[0] >= 1
    assert multi(neighbors=nro, resolutions=np.ones(2, np.float32)) == (False, False)
    # dispatch and conversions
    with pytest.raises(TypeError, match="^No matching signature found$"):
        call(indices=i.astype(np.int16), indptr=p.astype(np.int16))
    with pytest.raises(TypeError, match=r"^Expected at least 9 arguments, got 1$"):
        leiden.leiden(d)
    with pytest.raises(TypeError, match=r"^Expected at least 10 arguments, got 1$"):
        leiden.leiden_multiresolution(d)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        call(min_cluster_size=-1)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned PY_LONG_LONG$"):
        call(seed=-1)
    assert set(leiden.leiden.__signatures__) == {"int", "long long"}
    assert str(leiden.leiden.__signatures__["int"]).find("leiden[int[::1],int[::1]]") >= 0
    assert str(leiden.leiden_multiresolution.__signatures__["long long"]).find(
        "leiden_multiresolution[long long[::1],long long[::1]]") >= 0


def test_self_loops_and_odd_weights_are_safe():
    """Outside the contract, but never a crash: entries of a node to itself,
    zero, negative and NaN weights."""
    G, _ = knn_graph(3000, 6, 10, 9)
    n = G.shape[0]
    H = (G + sp.diags(np.full(n, 0.5, np.float32))).tocsr().astype(np.float32)
    out, (count, _, _) = run_single(H, np.int32, None, 1.0, 1, 1)
    assert 1 <= count <= n and out.max() == count - 1
    rng = np.random.default_rng(0)
    for fill in (0.0, -0.5, np.nan):
        J = G.copy()
        J.data[rng.random(J.nnz) < 0.2] = fill
        try:
            out, (count, _, _) = run_single(J, np.int64, None, 1.0, 1, 2)
            assert out.max() == count - 1
        except ValueError as e:
            assert str(e).startswith("every cell ended up in a cluster by itself")


# --------------------------------------------------------------------------
# Interruption.

def _big():
    G, _ = knn_graph(300000, 10, 300, 21)
    return G


@pytest.fixture(scope="module")
def big():
    return _big()


def test_multiresolution_ctrl_c(big):
    # Held at the first poll of the interrupt channel until SIGINT arrives.
    n = big.shape[0]
    args = arrays(big, np.int32)
    hits = []
    old = signal.signal(signal.SIGINT, lambda *_: hits.append(1))
    res = np.linspace(0.2, 3, 16).astype(np.float32)
    fc = np.zeros((len(res), n), np.uint32)
    nfc = np.full(len(res), 5, np.uint32)
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    try:
        with pytest.raises(KeyboardInterrupt):
            with signal_once_started(signal.SIGINT, serial=False):
                leiden.leiden_multiresolution(*args, None, fc, nfc, res, 1, 0, 2)
        (lambda: None)()   # the pending handler runs here, after the call
    finally:
        signal.signal(signal.SIGINT, old)
    assert hits == [1]   # the handler itself still runs, after the call
    assert (nfc[-4:] == 5).all()   # resolutions not started are left alone
    assert signal.set_wakeup_fd(-1) == before
    signal.set_wakeup_fd(before)


def test_single_signal_handler_exception(big):
    class Stop(Exception):
        pass

    def handler(*_):
        raise Stop()

    # the call holds the interpreter lock, so the signal comes from another
    # process, once the call is held at its first signal check
    old = signal.signal(signal.SIGALRM, handler)
    try:
        out = np.zeros(big.shape[0], np.uint32)
        args = arrays(big, np.int64)
        with pytest.raises(Stop) as e:
            with signal_once_started(signal.SIGALRM, serial=True):
                leiden.leiden(*args, None, out, 1.0, 1, 0, False)
    finally:
        signal.signal(signal.SIGALRM, old)
    assert e.traceback[-1].name == "handler"


def test_multiresolution_off_the_main_thread():
    G, _ = knn_graph(2000, 8, 10, 4)
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    result = {}

    def work():
        result["r"] = run_multi(G, np.int32, None, [1.0, 0.5], 1, 3, 2)

    th = threading.Thread(target=work)
    th.start()
    th.join()
    fc, nfc, flags = result["r"]
    out, (count, _, _) = run_single(G, np.int32, None, 0.5, 1, 3)
    assert flags == (False, False) and (fc[1] == out).all() and nfc[1] == count
    assert signal.set_wakeup_fd(-1) == before
    signal.set_wakeup_fd(before)


def test_tiny_weight_joining_a_heavy_refined_community():
    """A node of weight 1e-20 joins the refined community of a node of weight
    1e30, whose weight does not change by it.  The founder must still count as
    joined (the weight comparison alone would let it leave, and the joined
    community would get no number)."""
    w = np.array([1e-20, 1e-20, 1e30, 1e30], np.float32)
    G = sp.csr_matrix((w, ([0, 1, 1, 2], [1, 0, 2, 1])), (3, 3))
    with pytest.raises(KeyError):   # the literal weight test, in the reference
        reference(G, None, 1.0, 1, 0)
    for seed in range(4):
        out, r = run_single(G, np.int32, None, 1.0, 1, seed)
        assert r == (1, False, False) and out.tolist() == [0, 0, 0]
