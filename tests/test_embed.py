"""embed: UMAP weights and layout, PaCMAP/LocalMAP pairs and optimisation,
checked bit for bit against the plain Python references of embed_reference."""

import numpy as np
import pytest

import embed_reference as ref
from checks import needs_address_limit, signal_once_started
from tovan import load

embed = load("embed")
THREADS = [0, 2, 3, 8]


# ---------------------------------------------------------------------------
# UMAP fuzzy weights


def knn_distances(n, k, seed):
    rng = np.random.default_rng(seed)
    D = np.sort(rng.random((n, k), dtype=np.float32) * 3, axis=1)
    D[3] = 0.0                    # all equal: the search halves to 2^-64
    D[5, :3] = D[5, 0]            # ties with rho get weight 1
    D[7] = 2.5                    # all equal and positive: the floor applies
    return D


@pytest.mark.parametrize("k", [1, 2, 9])
def test_fuzzy_weights_match_reference(k):
    D = knn_distances(23, k, k)
    want = ref.fuzzy_weights(D)
    for t in [1, 0, 2, 64]:
        out = np.full(23 * k + 3, -7, np.float32)
        embed.umap_fuzzy_weights(D, out, t)
        np.testing.assert_array_equal(out[:23 * k].view(np.uint32), want.ravel().view(np.uint32))
        assert (out[23 * k:] == -7).all()
    if k == 1:
        assert (want == 1).all()


def test_fuzzy_weights_same_for_every_thread_count():
    D = knn_distances(3000, 12, 7)
    want = np.zeros(D.size, np.float32)
    embed.umap_fuzzy_weights(D, want, 1)
    np.testing.assert_array_equal(want[:120].reshape(10, 12), ref.fuzzy_weights(D[:10]))
    for t in [0, 3, 8]:
        out = np.zeros(D.size, np.float32)
        embed.umap_fuzzy_weights(D, out, t)
        np.testing.assert_array_equal(out.view(np.uint32), want.view(np.uint32))


def test_fuzzy_weights_no_rows():
    for t in [1, 0, 4]:
        embed.umap_fuzzy_weights(np.zeros((0, 5), np.float32), np.zeros(0, np.float32), t)


@pytest.mark.parametrize("shape,size,msg", [
    ((4, 3), 11, "data has 11 entries, but distances has 4 rows x 3 columns = 12 entries"),
    ((4, 0), 10, "distances must have at least one column (one neighbour per cell)"),
])
def test_fuzzy_weights_refuses_bad_shapes(shape, size, msg):
    out = np.full(size, 5, np.float32)
    with pytest.raises(ValueError) as e:
        embed.umap_fuzzy_weights(np.ones(shape, np.float32), out, 1)
    assert str(e.value) == msg
    assert (out == 5).all()


# ---------------------------------------------------------------------------
# UMAP layout optimisation


def umap_graph(nv, ne, seed, itype=np.int32):
    rng = np.random.default_rng(seed)
    head = rng.integers(0, nv, ne).astype(itype)
    tail = rng.integers(0, nv, ne).astype(itype)
    tail[0] = head[0]                         # a self-loop
    w = rng.random(ne, dtype=np.float32)
    w[1], w[2] = 1.0, 0.0
    Y = rng.normal(size=(nv, 2)).astype(np.float32)
    return Y, head, tail, w


UMAP_ARGS = (1.577, 0.895, 1.0, 1.0)


@pytest.mark.parametrize("itype", [np.int32, np.int64])
# Edge counts past one run of held draws (64 used edges, 320 negative
# samples), no negative samples, and more samples per edge than a run holds.
@pytest.mark.parametrize("iters,nsr,nv,ne", [(0, 5, 11, 40), (1, 3, 11, 40), (2, 5, 11, 40), (2, 5, 30, 700),
                                             (2, 0, 30, 700), (1, 100, 30, 300), (1, 400, 30, 200)])
def test_umap_serial_matches_reference(itype, iters, nsr, nv, ne):
    Y, head, tail, w = umap_graph(nv, ne, 3, itype)
    want = ref.umap_optimize(Y, head, tail, w, iters, *UMAP_ARGS, nsr, 4242)
    got = Y.copy()
    embed.umap_optimize(got, head, tail, w, iters, *UMAP_ARGS, nsr, 4242, 1)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


def test_umap_parallel_streams_and_split():
    # Two threads whose edges share no vertex and draw no negative samples
    # run as if one after the other, each on its own re-seeded stream.
    rng = np.random.default_rng(9)
    head = np.concatenate([rng.integers(0, 6, 15), rng.integers(6, 12, 15)]).astype(np.int64)
    tail = np.concatenate([rng.integers(0, 6, 15), rng.integers(6, 12, 15)]).astype(np.int64)
    w = rng.random(30, dtype=np.float32)
    Y = rng.normal(size=(12, 2)).astype(np.float32)
    want = ref.umap_optimize(Y, head, tail, w, 3, *UMAP_ARGS, 0, 77, threads=2)
    got = Y.copy()
    embed.umap_optimize(got, head, tail, w, 3, *UMAP_ARGS, 0, 77, 2)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("t", [0, 3, 100])
def test_umap_parallel_runs_in_bounds(t):
    Y, head, tail, w = umap_graph(300, 3000, 5)
    embed.umap_optimize(Y, head, tail, w, 20, *UMAP_ARGS, 5, 1, t)
    assert np.isfinite(Y).all()


def test_umap_extra_columns_untouched_and_zero_layout():
    Y, head, tail, w = umap_graph(9, 20, 4)
    wide = np.concatenate([Y, np.full((9, 1), 3.5, np.float32)], axis=1)
    embed.umap_optimize(wide, head, tail, w, 2, *UMAP_ARGS, 2, 8, 1)
    want = ref.umap_optimize(Y, head, tail, w, 2, *UMAP_ARGS, 2, 8)
    np.testing.assert_array_equal(wide[:, :2], want)
    assert (wide[:, 2] == 3.5).all()
    # An all-zero start is jittered and rescaled like any other.
    Z = np.zeros((9, 2), np.float32)
    want = ref.umap_optimize(Z, head, tail, w, 2, *UMAP_ARGS, 2, 8)
    embed.umap_optimize(Z, head, tail, w, 2, *UMAP_ARGS, 2, 8, 1)
    np.testing.assert_array_equal(Z, want)
    assert np.isfinite(Z).all() and np.ptp(Z, axis=0).min() > 1


def test_umap_one_vertex():
    Y = np.array([[3.0, -2.0]], np.float32)
    embed.umap_optimize(Y, np.zeros(2, np.int32), np.zeros(2, np.int32), np.ones(2, np.float32), 3,
                        *UMAP_ARGS, 2, 0, 4)
    assert (Y == 0).all()


@pytest.mark.parametrize("case,msg", [
    ("head", "head[2] = 9 is not below the number of vertices, 9"),
    ("negative", "tail[1] = -1 is not below the number of vertices, 9"),
    ("tail", "tail has 19 entries, but head has 20"),
    ("weights", "weights has 10 entries, but head has 20"),
    ("columns", "embedding must have at least 2 columns, but has 1"),
    ("rows", "embedding has no rows: there must be at least one vertex"),
])
def test_umap_refuses_bad_input(case, msg):
    Y, head, tail, w = umap_graph(9, 20, 4, np.int64)
    if case == "head":
        head[2] = 9
    elif case == "negative":
        tail[1] = -1
    elif case == "tail":
        tail = tail[:19]
    elif case == "weights":
        w = w[:10]
    elif case == "columns":
        Y = Y[:, :1].copy()
    elif case == "rows":
        Y = Y[:0]
    before = Y.copy()
    with pytest.raises(ValueError) as e:
        embed.umap_optimize(Y, head, tail, w, 2, *UMAP_ARGS, 2, 8, 1)
    assert str(e.value) == msg
    np.testing.assert_array_equal(Y, before)


def test_umap_signatures():
    assert list(embed.umap_optimize.__signatures__) == ["int", "long long"]
    assert [f.__qualname__ for f in embed.umap_optimize.__signatures__.values()] == [
        "umap_optimize[const int[::1],const int[::1]]", "umap_optimize[const long long[::1],const long long[::1]]"]
    with pytest.raises(TypeError, match="Expected at least 12 arguments, got 1"):
        embed.umap_optimize(np.zeros((2, 2), np.float32))
    with pytest.raises(TypeError, match="No matching signature found"):
        embed.umap_optimize(np.zeros((2, 2), np.float32), np.zeros(1, np.int16), np.zeros(1, np.int16),
                            np.ones(1, np.float32), 1, 1.0, 1.0, 1.0, 1.0, 1, 1, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        embed.umap_optimize(np.zeros((2, 2), np.float32), np.zeros(1, np.int32), np.zeros(1, np.int32),
                            np.ones(1, np.float32), 1, 1.0, 1.0, 1.0, 1.0, 1, -1, 1)


# ---------------------------------------------------------------------------
# PaCMAP / LocalMAP data


def knn(X, k):
    d2 = ((X[:, None, :].astype(np.float64) - X[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    nb = np.argsort(d2, axis=1, kind="stable")[:, :k]
    return nb.astype(np.uint32), np.take_along_axis(d2, nb, axis=1).astype(np.float32)


def make_data(n=40, d=5, k=8, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(np.float32)
    X[: n // 2] += 3
    nb, dist = knn(X, k)
    return X, nb, dist


def arrays(n, P, M, F):
    def lists(m):
        return np.full(2 * n * m + 2, 7, np.uint32), np.full(n + 2, 7, np.uint32)
    nbi, nbp = lists(P)
    mni, mnp = lists(M)
    fpi, fpp = lists(F)
    return dict(
        embedding=np.full((n, 2), np.nan, np.float32), momentum=np.full((n, 2), 9, np.float32),
        velocity=np.full((n, 2), 9, np.float32), gradients=np.full((n, 2), 9, np.float32),
        average_distances=np.zeros(n, np.float32), neighbor_pairs=np.full((n, P), n + 5, np.uint32),
        mid_near_pairs=np.zeros((n, M), np.uint32), further_pairs=np.zeros((n, F), np.uint32),
        neighbor_pair_indices=nbi, neighbor_pair_indptr=nbp, mid_near_pair_indices=mni,
        mid_near_pair_indptr=mnp, further_pair_indices=fpi, further_pair_indptr=fpp)


def call(fn, X, nb, dist, A, L=(2, 3, 2), lr=1.0, seed=5, match=False, key="X_pca", threads=1, M=None,
         max_distance=None):
    kw = dict(PCs=X, **A, neighbors=nb, distances=dist, num_neighbors=10, num_extra_neighbors=5,
              num_mid_near_pairs=A["mid_near_pairs"].shape[1] if M is None else M, num_further_pairs=3,
              num_phase_1_iterations=L[0], num_phase_2_iterations=L[1], num_phase_3_iterations=L[2],
              learning_rate=lr, seed=seed, match_parallel=match, neighbors_key=key, num_threads=threads)
    if fn == "localmap":
        kw["max_distance"] = 1.5 if max_distance is None else max_distance
    getattr(embed, fn)(**kw)


OUTPUTS = ["embedding", "momentum", "velocity", "gradients", "average_distances", "neighbor_pairs",
           "mid_near_pairs", "further_pairs"]
LISTS = ["neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices", "mid_near_pair_indptr",
         "further_pair_indices", "further_pair_indptr"]


def assert_same(A, B, names):
    for name in names:
        np.testing.assert_array_equal(A[name].view(np.uint32), B[name].view(np.uint32), err_msg=name)


# ---------------------------------------------------------------------------
# Pair sampling


@pytest.mark.parametrize("threads", [1, 0, 3, 8])
def test_pairs_match_reference_and_invariants(threads):
    X, nb, dist = make_data(n=50)
    dist[4, 3:6] = 0                          # scale 1e-10
    P, M, F = 4, 3, 5
    A = arrays(50, P, M, F)
    call("pacmap", X, nb, dist, A, L=(0, 0, 0), seed=2**64 - 3, threads=threads, M=7)
    avg, NP = ref.neighbor_pairs(nb, dist, P)
    assert avg[4] == np.float32(1e-10)
    np.testing.assert_array_equal(A["average_distances"], avg)
    np.testing.assert_array_equal(A["neighbor_pairs"], NP)
    np.testing.assert_array_equal(A["mid_near_pairs"], ref.mid_near_pairs(X, M, 2**64 - 3))
    first = (2**64 - 3 + (7 * 50) % 2**32) % 2**64
    FP = ref.further_pairs(NP, F, first)
    np.testing.assert_array_equal(A["further_pairs"], FP)
    for i in range(50):
        for row in (A["mid_near_pairs"][i], A["further_pairs"][i]):
            assert i not in row and len(set(row)) == len(row)
        assert not set(A["further_pairs"][i]) & set(NP[i])
    np.testing.assert_array_equal(A["embedding"], (X[:, :2].astype(np.float64) * 0.01).astype(np.float32))
    assert (A["momentum"] == 0).all() and (A["velocity"] == 0).all() and (A["gradients"] == 9).all()
    if threads == 1:
        assert (A["neighbor_pair_indptr"] == 7).all()      # the fast form builds no lists
    else:
        for kind, mat in [("neighbor", NP), ("mid_near", A["mid_near_pairs"]), ("further", FP)]:
            ind, ptr = ref.pair_lists(mat)
            np.testing.assert_array_equal(A[f"{kind}_pair_indptr"][:51], ptr)
            np.testing.assert_array_equal(A[f"{kind}_pair_indices"][:len(ind)], ind)


def test_sample_mid_near_pairs_direct():
    X, _, _ = make_data(n=20, d=3)
    want = ref.mid_near_pairs(X, 4, 11)
    for t in [1, 0, 3, 50]:
        out = np.zeros((21, 4), np.uint32)
        embed.sample_mid_near_pairs(X, out, 11, t)
        np.testing.assert_array_equal(out[:20], want)
        assert (out[20] == 0).all()
    embed.sample_mid_near_pairs(X[:0], np.zeros((0, 4), np.uint32), 1, 2)
    embed.sample_mid_near_pairs(X, np.zeros((20, 0), np.uint32), 1, 2)


@pytest.mark.parametrize("n,M,ok", [(10, 4, True), (9, 4, False)])
def test_sample_mid_near_pairs_needs_enough_cells(n, M, ok):
    X = np.random.default_rng(0).random((n, 2), dtype=np.float32)
    out = np.zeros((n, M), np.uint32)
    if ok:
        embed.sample_mid_near_pairs(X, out, 0, 1)
        return
    with pytest.raises(ValueError) as e:
        embed.sample_mid_near_pairs(X, out, 0, 1)
    assert str(e.value) == ("sampling 4 mid-near pairs per cell needs at least 10 cells (the pairs plus 6 "
                            "candidates), but there are only 9")


def test_pair_lists_small_case():
    # Three cells with one pair each; k = 6 neighbours are the only choice.
    X = np.array([[0, 0], [1, 0], [0, 1], [5, 5], [6, 5], [5, 6], [9, 9], [10, 9], [9, 10]], np.float32)
    nb, dist = knn(X, 6)
    A = arrays(9, 1, 0, 1)
    call("pacmap", X, nb, dist, A, L=(0, 0, 0), threads=2)
    ind, ptr = ref.pair_lists(A["neighbor_pairs"])
    np.testing.assert_array_equal(A["neighbor_pair_indptr"][:10], ptr)
    np.testing.assert_array_equal(A["neighbor_pair_indices"][:18], ind)
    assert (A["mid_near_pair_indptr"][:10] == 0).all()       # no mid-near pairs: empty lists
    assert (A["mid_near_pair_indices"] == 7).all()


# ---------------------------------------------------------------------------
# Optimisation against the reference


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
@pytest.mark.parametrize("L", [(2, 3, 2), (0, 2, 1), (4, 0, 0)])
def test_optimisation_matches_reference(fn, L):
    X, nb, dist = make_data(n=24, k=7)
    P, M, F = 3, 2, 4
    fast = arrays(24, P, M, F)
    call(fn, X, nb, dist, fast, L=L, lr=0.8)
    per_cell = arrays(24, P, M, F)
    call(fn, X, nb, dist, per_cell, L=L, lr=0.8, match=True)
    assert_same(fast, per_cell, ["neighbor_pairs", "mid_near_pairs", "further_pairs"])
    for A, is_fast in [(fast, True), (per_cell, False)]:
        Y, mom, vel, G, FP = ref.optimize(X, A["neighbor_pairs"], A["mid_near_pairs"], A["further_pairs"], *L,
                                          0.8, is_fast, local=fn == "localmap", max_distance=1.5, seed=5)
        got = {"embedding": A["embedding"], "momentum": A["momentum"], "velocity": A["velocity"],
               "gradients": A["gradients"]}
        assert_same(got, {"embedding": Y, "momentum": mom, "velocity": vel, "gradients": G}, got)


@pytest.mark.parametrize("fast", [True, False])
def test_localmap_phase3_matches_reference(fast):
    # Phase 3 runs from iteration 5; resampling passes follow iterations 10 and 20.
    X, nb, dist = make_data(n=30, k=7, seed=3)
    P, M, F = 3, 2, 3
    A = arrays(30, P, M, F)
    call("localmap", X, nb, dist, A, L=(2, 3, 17), lr=1.0, seed=123, match=not fast, max_distance=1.0)
    B = arrays(30, P, M, F)
    call("localmap", X, nb, dist, B, L=(2, 3, 0), lr=1.0, seed=123, match=not fast, max_distance=1.0)
    Y, mom, vel, G, FP = ref.optimize(X, B["neighbor_pairs"], B["mid_near_pairs"], B["further_pairs"], 2, 3, 17,
                                      1.0, fast, local=True, max_distance=1.0, seed=123)
    assert_same(A, {"embedding": Y, "momentum": mom, "velocity": vel, "gradients": G, "further_pairs": FP},
                ["embedding", "momentum", "velocity", "gradients", "further_pairs"])
    assert (FP != B["further_pairs"]).any() and (FP == B["further_pairs"]).any()
    if not fast:
        ind, ptr = ref.pair_lists(FP)
        np.testing.assert_array_equal(A["further_pair_indptr"][:31], ptr)
        np.testing.assert_array_equal(A["further_pair_indices"][:len(ind)], ind)


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
def test_per_cell_forms_identical_across_threads(fn):
    X, nb, dist = make_data(n=300, d=6, k=12, seed=4)
    P, M, F = 10, 5, 20
    runs = []
    for threads, match in [(1, True), (0, False), (2, False), (3, True), (5, False), (8, True)]:
        A = arrays(300, P, M, F)
        call(fn, X, nb, dist, A, L=(4, 4, 13), threads=threads, match=match, max_distance=2.0)
        runs.append(A)
    for A in runs[1:]:
        assert_same(runs[0], A, OUTPUTS + LISTS)
    fast = arrays(300, P, M, F)
    call(fn, X, nb, dist, fast, L=(4, 4, 13), threads=1, match=False, max_distance=2.0)
    assert_same(runs[0], fast, ["average_distances", "neighbor_pairs", "mid_near_pairs"])
    if fn == "pacmap":
        assert np.abs(fast["embedding"] - runs[0]["embedding"]).max() < 1e-2


def test_localmap_without_phase3_equals_pacmap():
    X, nb, dist = make_data(n=60, seed=6)
    for threads in [1, 4]:
        A, B = arrays(60, 4, 2, 6), arrays(60, 4, 2, 6)
        call("pacmap", X, nb, dist, A, L=(5, 5, 0), threads=threads)
        call("localmap", X, nb, dist, B, L=(5, 5, 0), threads=threads)
        assert_same(A, B, OUTPUTS)


# ---------------------------------------------------------------------------
# Nearest-neighbour errors and argument checks


TOO_LARGE = ("some nearest-neighbor indices in obsm[{k}] are >= the total number of cells, {n}. This may happen if "
             "you subset this RidavaRuze dataset between neighbors() and {fn}(); if so, make sure to run "
             "neighbors() after, not before, subsetting.")
OWN = ("some nearest-neighbor indices in obsm[{k}] indicate that a cell is its own neighbor, i.e. obsm[{k}][i, j] "
       "== i for some i and j. This may happen if you created obsm[{k}] manually rather than following the "
       "recommended approach of running neighbors().")


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", ["large", "self", "both"])
def test_nearest_neighbor_errors(fn, threads, case):
    X, nb, dist = make_data(n=1000, d=3, k=6, seed=1)
    if case in ("large", "both"):
        nb[900, 2] = 1000
    if case in ("self", "both"):
        nb[10, 4] = 10
    A = arrays(1000, 3, 2, 4)
    key = None if case == "both" else "X_pca"
    with pytest.raises(ValueError) as e:
        call(fn, X, nb, dist, A, threads=threads, key=key)
    k = repr(key)
    want = OWN.format(k=k) if case == "self" else TOO_LARGE.format(k=k, n="1,000", fn=fn)
    if case == "both" and threads == 1:
        want = OWN.format(k=k)                # the earlier row stops a single thread
    assert str(e.value) == want
    assert np.isnan(A["embedding"]).all() and (A["mid_near_pairs"] == 0).all()


@pytest.mark.parametrize("change,exc,msg", [
    ("key", TypeError, "Argument 'neighbors_key' has incorrect type (expected str, got int)"),
    ("k5", ValueError, "neighbors must have at least 6 columns (nearest neighbours per cell), but has 5"),
    ("P", ValueError, "neighbors has 8 columns, fewer than the 9 neighbour pairs per cell in neighbor_pairs"),
    ("P0", ValueError, "neighbor_pairs must have at least one column (one neighbour pair per cell)"),
    ("F", ValueError, "sampling 16 further pairs per cell besides 4 neighbour pairs needs at least 21 cells, but "
                      "there are only 20"),
    ("M", ValueError, "sampling 15 mid-near pairs per cell needs at least 21 cells (the pairs plus 6 candidates), "
                      "but there are only 20"),
    ("emb", ValueError, "embedding must have 20 rows of 2 columns (one position per cell), but has shape (20, 3)"),
    ("list", ValueError, "further_pair_indices has 10 entries, but needs 2 x cells x pairs per cell = 120"),
    ("dist", ValueError, "neighbors and distances must have the same shape, but have shapes (20, 8) and (20, 7)"),
    ("pcs", ValueError, "PCs must have at least 2 columns, but has 1"),
    ("iters", OverflowError, "the total number of iterations does not fit in 32 bits"),
    ("none", TypeError, "Argument 'gradients' must not be None"),
])
def test_argument_checks(change, exc, msg):
    X, nb, dist = make_data(n=20)
    P, M, F = 4, 2, 3
    L = (2, 2, 2)
    if change == "P":
        P = 9
    elif change == "P0":
        P = 0
    elif change == "F":
        F = 16
    elif change == "M":
        M = 15
    A = arrays(20, P, M, F)
    key = "X_pca"
    if change == "key":
        key = 3
    elif change == "k5":
        nb, dist = nb[:, :5].copy(), dist[:, :5].copy()
    elif change == "emb":
        A["embedding"] = np.zeros((20, 3), np.float32)
    elif change == "list":
        A["further_pair_indices"] = np.zeros(10, np.uint32)
    elif change == "dist":
        dist = dist[:, :7].copy()
    elif change == "pcs":
        X = X[:, :1].copy()
    elif change == "iters":
        L = (2**32 - 1, 1, 0)
    elif change == "none":
        A["gradients"] = None
    snapshot = {k: v.copy() for k, v in A.items() if v is not None}
    with pytest.raises(exc) as e:
        call("localmap", X, nb, dist, A, L=L, key=key, threads=2)
    assert str(e.value) == msg
    for k, v in snapshot.items():
        np.testing.assert_array_equal(A[k], v, err_msg=k)


def test_fast_form_does_not_need_lists():
    X, nb, dist = make_data(n=20)
    A = arrays(20, 4, 2, 3)
    for k in LISTS:
        A[k] = np.zeros(0, np.uint32)
    call("pacmap", X, nb, dist, A, threads=1, match=False)
    with pytest.raises(ValueError, match="neighbor_pair_indptr has 0 entries"):
        call("pacmap", X, nb, dist, A, threads=1, match=True)


def test_unconverted_counts_still_checked():
    X, nb, dist = make_data(n=20)
    A = arrays(20, 4, 2, 3)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned PY_LONG_LONG"):
        call("pacmap", X, nb, dist, A, seed=-1)
    with pytest.raises(TypeError, match=r"pacmap\(\) takes exactly 29 positional arguments \(3 given\)"):
        embed.pacmap(1, 2, 3)
    with pytest.raises(TypeError, match=r"localmap\(\) takes exactly 30 positional arguments \(0 given\)"):
        embed.localmap()


def test_replaced_mid_near_sampler(monkeypatch):
    X, nb, dist = make_data(n=20)
    seen = []

    def fake(Xv, out, seed, t):
        seen.append((np.asarray(Xv).shape, seed, t))
        o = np.asarray(out)
        o[:] = (np.arange(20)[:, None] + 1 + np.arange(o.shape[1])) % 20
    monkeypatch.setattr(embed, "sample_mid_near_pairs", fake)
    A = arrays(20, 4, 2, 3)
    call("pacmap", X, nb, dist, A, seed=17, threads=3)
    assert seen == [((20, 5), 17, 3)]
    assert A["mid_near_pairs"][19, 0] == 0

    def bad(Xv, out, seed, t):
        fake(Xv, out, seed, t)
        np.asarray(out)[3, 1] = 3
    monkeypatch.setattr(embed, "sample_mid_near_pairs", bad)
    with pytest.raises(ValueError, match=r"mid_near_pairs\[3, 1\] = 3 must name another cell"):
        call("pacmap", X, nb, dist, arrays(20, 4, 2, 3))

    monkeypatch.delattr(embed, "sample_mid_near_pairs")
    with pytest.raises(NameError, match="name 'sample_mid_near_pairs' is not defined"):
        call("pacmap", X, nb, dist, arrays(20, 4, 2, 3))


def test_non_finite_distances_refused():
    X, nb, dist = make_data(n=20)
    dist[6, :] = np.inf
    with pytest.raises(ValueError, match="fewer than 4 nearest neighbours with a finite scaled distance"):
        call("pacmap", X, nb, dist, arrays(20, 4, 2, 3), threads=2)


def test_no_cells():
    X = np.zeros((0, 3), np.float32)
    A = arrays(0, 2, 1, 1)
    call("localmap", X, np.zeros((0, 6), np.uint32), np.zeros((0, 6), np.float32), A, threads=4)
    assert A["neighbor_pair_indptr"][0] == 0


# ---------------------------------------------------------------------------
# Interruption


class Stop(Exception):
    pass


@pytest.fixture
def alarm():
    """Send SIGALRM, whose handler raises Stop, once the call is held at its
    first signal check (it holds the interpreter lock there: another process
    sends it)."""
    import signal

    def handler(signum, frame):
        raise Stop()
    old = signal.signal(signal.SIGALRM, handler)
    yield lambda: signal_once_started(signal.SIGALRM, serial=True)
    signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("threads", [1, 2])
def test_umap_stops_on_signal(alarm, threads):
    Y, head, tail, w = umap_graph(2000, 20000, 1)
    with pytest.raises(Stop):
        with alarm():
            embed.umap_optimize(Y, head, tail, w, 100000, *UMAP_ARGS, 5, 1, threads)
    assert np.isfinite(Y).all()


@pytest.mark.parametrize("fn", ["pacmap", "localmap"])
@pytest.mark.parametrize("threads,match", [(1, False), (1, True), (3, False)])
def test_optimisation_stops_on_signal(alarm, fn, threads, match):
    X, nb, dist = make_data(n=400, seed=2)
    A = arrays(400, 4, 2, 6)
    A["embedding"][:] = 0          # the stop may come before the layout is initialised
    with pytest.raises(Stop):
        with alarm():
            call(fn, X, nb, dist, A, L=(10, 10, 200000), threads=threads, match=match)
    assert np.isfinite(A["embedding"]).all()


@needs_address_limit
def test_pair_lists_allocation_failure_is_memory_error():
    # With the address space capped just above what the inputs use, the
    # cursor array of the per-cell lists cannot be allocated: the call must
    # end with MemoryError instead of optimising over unfilled lists.
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from tovan import load
        embed = load("embed")
        n = 2_000_000
        rng = np.random.default_rng(0)
        X = rng.random((n, 2), dtype=np.float32)
        nb = ((np.arange(n)[:, None] + np.arange(1, 7)) % n).astype(np.uint32)
        dist = np.sort(rng.random((n, 6), dtype=np.float32), axis=1)
        A = [np.zeros((n, 2), np.float32) for _ in range(4)] + [np.zeros(n, np.float32)]
        A += [np.zeros((n, 1), np.uint32) for _ in range(3)]
        A += [np.zeros(2 * n, np.uint32), np.zeros(n + 1, np.uint32)] * 3
        A[-6][:] = 7
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (2 << 20), resource.RLIM_INFINITY))
        try:
            embed.pacmap(X, *A, nb, dist, 1, 0, 1, 1, 0, 0, 5, 1.0, 0, True, None, 1)
        except MemoryError as e:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            print(type(e).__name__, e, (A[-6] == 7).all(), (A[0] == 0).all())
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert r.stdout.strip() == ("MemoryError could not allocate the work buffer of the per-cell pair lists "
                                "True True"), r.stdout + r.stderr
