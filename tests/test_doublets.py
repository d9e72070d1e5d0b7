"""doublets: gene choice, simulated doublets and the doublet call.

The simulation is checked against a plain Python reference driven by corekit's
own random generator through its capsules, the gene choice against a Python
reference over corekit's heap and against a plain sort, and the call against
NumPy's ordering of the scores.
"""

import ctypes

import numpy as np
import pytest

from tovan import load

dbl = load("doublets")
ck = load("corekit")

# ---------------------------------------------------------------------------
# corekit's generator and heap through the capsules

_api = ctypes.pythonapi
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def cfunc(name, restype, *argtypes):
    cap = ck.__tovan_capi__[name]
    return ctypes.CFUNCTYPE(restype, *argtypes)(_api.PyCapsule_GetPointer(cap, _api.PyCapsule_GetName(cap)))


u32, u64, f32 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_float
P_u64, P_u32, P_f32 = ctypes.POINTER(u64), ctypes.POINTER(u32), ctypes.POINTER(f32)
c_srand = cfunc("srand", u64, u64)
c_rand = cfunc("rand", u32, P_u64)
c_randint = cfunc("randint", u32, u32, P_u64)
c_pop = cfunc("max_heap_pop", None, P_u32, P_f32, u32)
c_replace_top = cfunc("max_heap_replace_top", None, P_u32, P_f32, u32, f32, u32)


class Stream:
    def __init__(self, seed):
        self.state = u64(c_srand(seed % (1 << 64)))

    def rand(self):
        return c_rand(ctypes.byref(self.state))

    def randint(self, bound):
        return c_randint(bound, ctypes.byref(self.state))


INDEX = [np.int32, np.int64]
VALUES = [(np.int32, "int"), (np.uint32, "unsigned int"), (np.int64, "long long"),
          (np.uint64, "unsigned long long"), (np.float32, "float"), (np.float64, "double")]
INAME = {np.int32: "int", np.int64: "long long"}


# ---------------------------------------------------------------------------
# Gene choice

def dispicks_ref(counts, num_cells, num_genes):
    """The selection over corekit's heap, as a plain Python loop."""
    counts = np.asarray(counts, np.uint32)
    inv = np.float32(1.0 / num_cells)
    genes = np.zeros(num_genes, np.uint32)
    keys = np.full(num_genes, np.finfo(np.float32).max, np.float32)
    gp, kp = genes.ctypes.data_as(P_u32), keys.ctypes.data_as(P_f32)
    for g, c in enumerate(counts.tolist()):
        d = np.float32(abs(float(np.float32(c) * inv) - 0.5))
        if keys[0] > d:
            c_replace_top(gp, kp, g, float(d), num_genes)
    size = num_genes
    while counts[genes[0]] in (0, num_cells):
        c_pop(gp, kp, size)
        size -= 1
        if size == 0:
            raise ValueError("all genes are present in either 0% or 100% of cells")
    chosen = np.sort(genes[:size])
    return chosen, counts[chosen], counts[chosen].astype(np.float32) * inv


def run_dispicks(counts, num_cells, num_genes, total=None):
    counts = np.asarray(counts, np.uint32)
    dc, dp = np.full(num_genes, 77, np.uint32), np.zeros(num_genes, np.uint32)
    ps, dist = np.full(num_genes, -1, np.float32), np.zeros(num_genes, np.float32)
    n = dbl.get_dispicks(counts, dc, ps, dp, dist, num_cells, len(counts) if total is None else total, num_genes)
    return dp[:n].tolist(), dc[:n].tolist(), ps[:n].tolist(), (dc, ps)


@pytest.mark.parametrize("counts,num_cells,num_genes,genes,dcounts,ps", [
    ([6, 2, 4], 8, 2, [1, 2], [2, 4], [0.25, 0.5]),         # equal distances: gene 1 sinks below gene 0
    ([0, 8, 5], 8, 3, [2], [5], [0.625]),                    # 0% and 100% genes leave at the root
    ([3, 5, 4, 0, 8, 1], 8, 3, [0, 1, 2], [3, 5, 4], [0.375, 0.625, 0.5]),
    ([7, 0, 1, 4, 8, 3], 8, 6, [0, 2, 3, 5], [7, 1, 4, 3], [0.875, 0.125, 0.5, 0.375]),
])
def test_get_dispicks_cases(counts, num_cells, num_genes, genes, dcounts, ps):
    got = run_dispicks(counts, num_cells, num_genes)
    assert got[:3] == (genes, dcounts, ps)
    assert got[3][0][len(genes):].tolist() == [77] * (num_genes - len(genes))   # past n: untouched


@pytest.mark.parametrize("num_cells,num_genes", [(50, 40), (1000, 200), (7, 33), (123457, 500)])
def test_get_dispicks_matches_reference_with_ties(num_cells, num_genes):
    rng = np.random.default_rng(num_cells)
    counts = rng.integers(0, num_cells + 1, 1500).astype(np.uint32)
    counts[rng.integers(0, 1500, 100)] = rng.choice([0, num_cells], 100)
    got = run_dispicks(counts, num_cells, num_genes)
    ref = dispicks_ref(counts, num_cells, num_genes)
    assert got[0] == ref[0].tolist() and got[1] == ref[1].tolist()
    assert np.array_equal(np.float32(got[2]), ref[2])
    assert got[0] == sorted(got[0])


def test_get_dispicks_keeps_the_nearest_rates():
    # distinct distances: the choice is the plain sort by distance, minus 0% / 100% genes
    num_cells = 1 << 20
    rng = np.random.default_rng(3)
    counts = rng.choice(num_cells // 2, 3000, replace=False).astype(np.uint32)
    counts[:5] = 0
    d = np.abs((counts.astype(np.float32) * np.float32(1 / num_cells)).astype(np.float64) - 0.5)
    assert len(np.unique(d[5:])) == len(d) - 5
    k = 300
    nearest = np.argsort(d, kind="stable")[:k]
    expected = np.sort(nearest[(counts[nearest] != 0) & (counts[nearest] != num_cells)])
    assert run_dispicks(counts, num_cells, k)[0] == expected.tolist()
    # every gene fits: all but the 0% genes, in order
    assert run_dispicks(counts, num_cells, 3000)[0] == list(range(5, 3000))


@pytest.mark.parametrize("args,message", [
    (([0, 8, 0, 8], 8, 4), "all genes are present in either 0% or 100% of cells"),
    (([1, 2], 8, 0), "num_genes is 0; at least one gene must be chosen"),
    (([1, 2], 0, 1), "num_cells is 0; genes can only be chosen from at least one cell"),
    (([1, 2], 8, 3), "num_genes is 3, but there are only 2 genes (num_total_genes)"),
])
def test_get_dispicks_errors(args, message):
    with pytest.raises(ValueError) as e:
        run_dispicks(*args)
    assert str(e.value) == message


def test_get_dispicks_argument_checks():
    c = np.array([1, 2, 3], np.uint32)
    out = [np.zeros(2, np.uint32), np.zeros(2, np.float32), np.zeros(2, np.uint32), np.zeros(2, np.float32)]
    with pytest.raises(ValueError, match="^ps has 1 elements, but num_genes is 2$"):
        dbl.get_dispicks(c, out[0], out[1][:1], out[2], out[3], 8, 3, 2)
    with pytest.raises(ValueError, match="^all_detection_counts has 3 elements, but num_total_genes is 4$"):
        dbl.get_dispicks(c, *out, 8, 4, 2)
    with pytest.raises(TypeError):
        dbl.get_dispicks(None, *out, 8, 3, 2)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned PY_LONG_LONG$"):
        dbl.get_dispicks(c, *out, -1, 3, 2)
    with pytest.raises(OverflowError, match="^value too large to convert to unsigned int$"):
        dbl.get_dispicks(c, *out, 8, 1 << 32, 2)
    ro = c.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError):      # requested writable, although only read
        dbl.get_dispicks(ro, *out, 8, 3, 2)


# ---------------------------------------------------------------------------
# Simulated doublets

def pairs_ref(num_cells, seed):
    s = Stream(seed)
    return [(s.randint(num_cells), s.randint(num_cells)) for _ in range(num_cells)]


def simulate_ref(data, indices, indptr, num_cells, seed):
    pairs = pairs_ref(num_cells, seed)
    coin = Stream(seed + 1)
    rows, bound = [], 0
    data, indices, indptr = data.tolist(), indices.tolist(), indptr.tolist()

    def one_sided(k):
        return data[k] > 1 or (coin.rand() & 1) == 1

    for ci, cj in pairs:
        i, ie, j, je = indptr[ci], indptr[ci + 1], indptr[cj], indptr[cj + 1]
        bound += (ie - i) + (je - j)
        row = []
        if i != ie and j != je:
            while i < ie and j < je:
                if indices[i] == indices[j]:
                    row.append(indices[i])
                    i, j = i + 1, j + 1
                elif indices[i] < indices[j]:
                    if one_sided(i):
                        row.append(indices[i])
                    i += 1
                else:
                    if one_sided(j):
                        row.append(indices[j])
                    j += 1
            for k in list(range(i, ie)) + list(range(j, je)):
                if one_sided(k):
                    row.append(indices[k])
        rows.append(row)
    return rows, bound


def random_counts(rng, cells, genes, density, vtype, itype):
    mask = rng.random((cells, genes)) < density
    mask[rng.integers(0, cells, max(1, cells // 8))] = False        # some empty cells
    vals = rng.choice([0, 1, 2, 3, 7], size=mask.shape).astype(np.float64)
    if np.dtype(vtype).kind == "f":
        vals += rng.choice([0.0, 0.5, -1.5], size=mask.shape)
    elif np.dtype(vtype).kind == "i":
        vals *= rng.choice([1, -1], size=mask.shape)
    r, c = np.nonzero(mask)
    indptr = np.zeros(cells + 1, itype)
    np.cumsum(mask.sum(1), out=indptr[1:])
    return vals[r, c].astype(vtype), c.astype(itype), indptr


def run_simulation(data, indices, indptr, num_cells, seed, extra=0):
    itype = indices.dtype
    bound = dbl.get_simulated_doublets_max_nnz(indptr, num_cells, seed)
    sim_indices = np.full(bound + extra, -5, itype)
    sim_indptr = np.full(num_cells + 1, -5, itype)
    assert dbl.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, num_cells, seed) is None
    rows = [sim_indices[sim_indptr[k]:sim_indptr[k + 1]].tolist() for k in range(num_cells)]
    return bound, sim_indices, sim_indptr, rows


@pytest.mark.parametrize("itype", INDEX)
@pytest.mark.parametrize("vtype,vname", VALUES)
def test_simulate_doublets_matches_reference(vtype, vname, itype):
    rng = np.random.default_rng(11)
    data, indices, indptr = random_counts(rng, 97, 40, 0.3, vtype, itype)
    assert f"{vname}|{INAME[itype]}" in dbl.simulate_doublets.__signatures__
    for num_cells, seed in [(97, 0), (60, 12345), (97, (1 << 64) - 1)]:
        bound, sim_indices, sim_indptr, rows = run_simulation(data, indices, indptr, num_cells, seed, extra=3)
        ref_rows, ref_bound = simulate_ref(data, indices, indptr, num_cells, seed)
        assert bound == ref_bound
        assert rows == ref_rows
        assert sim_indptr[0] == 0 and sim_indptr[-1] <= bound
        assert (sim_indices[sim_indptr[-1]:] == -5).all()            # beyond nnz: untouched
        assert all(r == sorted(set(r)) for r in rows)                 # canonical input, canonical output


def test_simulation_of_long_rows():
    # rows of thousands of genes: merges and coin flips run in several stretches
    rng = np.random.default_rng(6)
    data, indices, indptr = random_counts(rng, 9, 30000, 0.4, np.float32, np.int64)
    for seed in (3, 4):
        bound, _, _, rows = run_simulation(data, indices, indptr, 9, seed)
        ref_rows, ref_bound = simulate_ref(data, indices, indptr, 9, seed)
        assert bound == ref_bound and rows == ref_rows
        assert max(len(r) for r in rows) > 5000


def test_simulation_signature_tables():
    keys = [f"{v}|{i}" for _, v in VALUES for i in ("int", "long long")]
    assert list(dbl.simulate_doublets.__signatures__) == keys
    inst = dbl.simulate_doublets.__signatures__["double|long long"]
    assert inst.__qualname__ == ("simulate_doublets[const double[::1],const long long[::1],const long long[::1],"
                                 "long long[::1],long long[::1]]")
    assert {k: f.__qualname__ for k, f in dbl.get_simulated_doublets_max_nnz.__signatures__.items()} == {
        "int": "get_simulated_doublets_max_nnz[const int[::1]]",
        "long long": "get_simulated_doublets_max_nnz[const long long[::1]]"}


def test_simulated_doublet_rules():
    # cell 0: genes 1 (value 1), 3 (value 5); cell 1: genes 1 (value 0), 2 (value 1), 4 (value 2); cell 2 empty
    data = np.array([1, 5, 0, 1, 2], np.float32)
    indices = np.array([1, 3, 1, 2, 4], np.int32)
    indptr = np.array([0, 2, 5, 5], np.int32)
    pairs = pairs_ref(3, 99)
    _, _, _, rows = run_simulation(data, indices, indptr, 3, 99)
    for (a, b), row in zip(pairs, rows):
        if a == 2 or b == 2:
            assert row == []                         # an empty cell gives an empty doublet
        elif a == b:
            assert row == [[1, 3], [1, 2, 4]][a]     # a cell with itself: its own genes
        else:
            assert {1, 3, 4} <= set(row) <= {1, 2, 3, 4}   # shared genes and values above 1 always
    # one cell: every pair is (0, 0), no coin flip, the bound is twice the row
    one = run_simulation(data, indices, indptr, 1, 5)
    assert one[0] == 4 and one[3] == [[1, 3]]
    # no cells: only sim_indptr[0]
    bound, _, sim_indptr, rows = run_simulation(data, indices, indptr, 0, 5)
    assert bound == 0 and sim_indptr.tolist() == [0] and rows == []


def test_simulation_pairs_do_not_depend_on_values():
    rng = np.random.default_rng(2)
    data, indices, indptr = random_counts(rng, 50, 30, 0.4, np.float64, np.int64)
    a = run_simulation(data, indices, indptr, 50, 8)
    b = run_simulation(np.full_like(data, 5), indices, indptr, 50, 8)     # every value above 1: every gene kept
    union = [sorted(set(indices[indptr[i]:indptr[i + 1]].tolist()) | set(indices[indptr[j]:indptr[j + 1]].tolist()))
             if indptr[i] != indptr[i + 1] and indptr[j] != indptr[j + 1] else []
             for i, j in pairs_ref(50, 8)]
    assert b[3] == union
    assert all(set(r) <= set(u) for r, u in zip(a[3], union))


def test_simulate_doublets_argument_checks():
    data = np.array([1, 5, 0, 1, 2], np.float32)
    indices = np.array([1, 3, 1, 2, 4], np.int32)
    indptr = np.array([0, 2, 5, 5], np.int32)
    bound = dbl.get_simulated_doublets_max_nnz(indptr, 3, 1)
    good = np.zeros(bound, np.int32), np.zeros(4, np.int32)
    with pytest.raises(ValueError, match=f"^sim_indices has {bound - 1} elements, but the simulated doublets may "
                                         f"hold up to {bound} entries"):
        dbl.simulate_doublets(data, indices, indptr, good[0][:-1], good[1], 3, 1)
    with pytest.raises(ValueError, match="^sim_indptr has 3 elements, but 3 doublets need 4$"):
        dbl.simulate_doublets(data, indices, indptr, good[0], good[1][:3], 3, 1)
    with pytest.raises(ValueError, match="^indptr has 4 entries, but 4 rows need 5$"):
        dbl.simulate_doublets(data, indices, indptr, good[0], good[1], 4, 1)
    with pytest.raises(ValueError, match="^indptr has 4 entries, but 4 rows need 5$"):
        dbl.get_simulated_doublets_max_nnz(indptr, 4, 1)
    with pytest.raises(ValueError, match="^indptr decreases from 5 to 2 at row 1"):
        dbl.get_simulated_doublets_max_nnz(np.array([0, 5, 2, 5], np.int32), 3, 1)
    with pytest.raises(ValueError, match="^indptr ends at 6, but indices has 5 elements$"):
        dbl.simulate_doublets(data, indices, np.array([0, 2, 5, 6], np.int32), good[0], good[1], 3, 1)
    with pytest.raises(ValueError, match="^indptr ends at 5, but data has 4 elements$"):
        dbl.simulate_doublets(data[:4], indices, indptr, good[0], good[1], 3, 1)
    with pytest.raises(ValueError, match="^num_cells is 4,294,967,295; at most 4,294,967,294 cells can be paired$"):
        dbl.get_simulated_doublets_max_nnz(indptr, (1 << 32) - 1, 1)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned PY_LONG_LONG$"):
        dbl.get_simulated_doublets_max_nnz(indptr, 3, -1)
    with pytest.raises(TypeError, match=r"^Expected at least 7 arguments, got 1$"):
        dbl.simulate_doublets(data, indptr=indptr)
    with pytest.raises(TypeError, match=r"^Expected at least 3 arguments, got 0$"):
        dbl.get_simulated_doublets_max_nnz(num_cells=3, seed=1)
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        dbl.simulate_doublets(data.astype(np.int16), indices, indptr, *good, 3, 1)
    with pytest.raises(TypeError):
        dbl.simulate_doublets(data, indices, indptr, None, good[1], 3, 1)
    assert good[1].tolist() == [0, 0, 0, 0]                      # nothing written on failure


def test_simulate_doublets_refuses_32_bit_overflow():
    # Rows of 2^28 entries (address space only; the pages are never touched): the
    # pairs' bound passes 2^31 - 1, which 32-bit sim_indices cannot address.
    rows = 4
    nnz = rows << 28
    big = np.empty(nnz, np.int32)
    indptr = (np.arange(rows + 1, dtype=np.int64) << 28).astype(np.int32)
    bound = dbl.get_simulated_doublets_max_nnz(indptr, rows, 0)
    assert bound == 2 * rows << 28
    with pytest.raises(OverflowError, match=r"^the simulated doublets may hold up to 2,147,483,648 entries, more "
                                            r"than the 32-bit index type can address \(at most 2,147,483,647\)"):
        dbl.simulate_doublets(big, big, indptr, np.zeros(1, np.int32), np.zeros(rows + 1, np.int32), rows, 0)


# ---------------------------------------------------------------------------
# Doublet call

def call(scores, median, fraction, batch=None, n_out=None, with_scores=True, threads=1):
    scores = np.asarray(scores, np.float32)
    n_out = len(scores) if n_out is None else n_out
    singlets = np.full(n_out, 7, np.uint8)
    out_scores = np.full(n_out, -9, np.float32) if with_scores else None
    order = np.full(len(scores), 12345, np.uint32)
    assert dbl.call_doublets(scores, median, batch, order, singlets, out_scores, fraction, threads) is None
    return singlets, out_scores, order


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_threshold_mode(threads):
    s, sc, order = call([1.0, 2.0, 3.0, 2.5], 2.5, -1, threads=threads)
    assert s.tolist() == [1, 1, 0, 0]                 # equal to the median: a doublet
    assert (sc == -9).all() and (order == 12345).all()   # no batch: no copy; work array untouched
    batch = np.array([5, 0, 3, 2], np.uint32)
    s, sc, _ = call([1.0, 2.0, 3.0, 2.5], 2.5, -1, batch=batch, n_out=7, threads=threads)
    assert s.tolist() == [1, 7, 0, 0, 7, 1, 7]
    assert sc.tolist() == [2.0, -9, 2.5, 3.0, -9, 1.0, -9]
    s, sc, _ = call([1.0, 2.0], 1.5, -1, batch=np.array([], np.uint32), n_out=3)
    assert s.tolist() == [1, 0, 7] and (sc == -9).all()   # an empty batch list is none


@pytest.mark.parametrize("fraction,doublets", [(0.25, 2), (0.0, 0), (1.0, 10), (0.5, 5), (0.99, 9)])
def test_fraction_mode(fraction, doublets):
    scores = np.array([3, 9, 1, 4, 8, 2, 7, 0, 6, 5], np.float32)
    s, sc, order = call(scores, 100.0, fraction)
    top = set(np.argsort(-scores)[:doublets].tolist())
    assert set(np.nonzero(s == 0)[0].tolist()) == top and (s[list(set(range(10)) - top)] == 1).all()
    assert sorted(order.tolist()) == list(range(10))
    assert set(order[:doublets].tolist()) == top
    if doublets == 10:
        assert order.tolist() == list(range(10))      # the selection is skipped
    batch = np.array([9, 7, 5, 3, 1, 0, 2, 4, 6, 8], np.uint32)
    s2, sc2, _ = call(scores, 100.0, fraction, batch=batch, n_out=12)
    assert s2[batch].tolist() == s.tolist() and s2[10:].tolist() == [7, 7]
    assert sc2[batch].tolist() == scores.tolist() and sc2[10:].tolist() == [-9, -9]


def test_empty_batch_writes_nothing():
    for fraction in (-1, 0.5):
        s, sc, _ = call(np.zeros(0, np.float32), 0.0, fraction, n_out=3)
        assert s.tolist() == [7, 7, 7]


@pytest.mark.parametrize("fraction", [-1, 0.0, 0.1, 0.37, 1.0])
def test_call_identical_across_threads(fraction):
    rng = np.random.default_rng(4)
    n = 30011
    scores = rng.integers(0, 2000, n).astype(np.float32)         # many ties at the boundary
    batch = rng.permutation(n + 500)[:n].astype(np.uint32)
    results = [call(scores, 1000.0, fraction, batch=b, n_out=n + 500, threads=t)
               for t in (0, 1, 2, 8) for b in (None, batch)]
    for r in results[2::2]:
        assert all(np.array_equal(x, y) for x, y in zip(r, results[0]))
    for r in results[3::2]:
        assert all(np.array_equal(x, y) for x, y in zip(r, results[1]))
    single, _, order = results[0]
    if fraction != -1:
        k = int(np.float32(fraction) * np.float32(n))
        assert (single == 0).sum() == k
        if 0 < k < n:
            assert scores[order[:k]].min() >= scores[order[k:]].max()
    else:
        assert np.array_equal(single[:n], (scores < 1000).astype(np.uint8))


@pytest.mark.parametrize("fraction", [1.5, -0.5, float("nan"), -2.0, float("inf")])
def test_call_refuses_fraction_outside_unit_interval(fraction):
    singlets = np.full(3, 7, np.uint8)
    with pytest.raises(ValueError, match="^doublet_fraction is .*; it must be -1 .* or lie in \\[0, 1\\]$"):
        dbl.call_doublets(np.zeros(3, np.float32), 0.0, None, np.zeros(3, np.uint32), singlets, None, fraction, 1)
    assert singlets.tolist() == [7, 7, 7]


def test_call_argument_checks():
    scores = np.array([1, 2, 3], np.float32)
    order, singlets, out = np.zeros(3, np.uint32), np.full(5, 7, np.uint8), np.zeros(4, np.float32)
    with pytest.raises(ValueError, match="^batch_indices\\[1\\] = 5 is outside singlets, which has 5 elements$"):
        dbl.call_doublets(scores, 2.0, np.array([0, 5, 1], np.uint32), order, singlets, None, -1, 1)
    with pytest.raises(ValueError, match="^batch_indices\\[2\\] = 4 is outside doublet_scores, which has 4 elements$"):
        dbl.call_doublets(scores, 2.0, np.array([0, 1, 4], np.uint32), order, singlets, out, 0.5, 1)
    with pytest.raises(ValueError, match="^batch_indices has 2 elements, but cxds_scores has 3$"):
        dbl.call_doublets(scores, 2.0, np.array([0, 1], np.uint32), order, singlets, out, -1, 1)
    with pytest.raises(ValueError, match="^singlets has 2 elements, but cxds_scores has 3$"):
        dbl.call_doublets(scores, 2.0, None, order, singlets[:2], None, -1, 1)
    with pytest.raises(ValueError, match="^doublet_indices has 2 elements, but cxds_scores has 3$"):
        dbl.call_doublets(scores, 2.0, None, order[:2], singlets, None, 0.5, 1)
    assert singlets.tolist() == [7] * 5 and (out == 0).all()
    # the threshold mode never uses the work array
    dbl.call_doublets(scores, 2.0, None, np.zeros(0, np.uint32), singlets, None, -1, 1)
    assert singlets.tolist() == [1, 0, 0, 7, 7]
    with pytest.raises(TypeError):
        dbl.call_doublets(None, 2.0, None, order, singlets, None, -1, 1)
    with pytest.raises(TypeError):
        dbl.call_doublets(scores, "2", None, order, singlets, None, -1, 1)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        dbl.call_doublets(scores, 2.0, None, order, singlets, None, -1, -1)


# ---------------------------------------------------------------------------
# Start-up

@pytest.mark.parametrize("name", ["randint", "rand", "max_heap_pop", "max_heap_replace_top",
                                  "__tovan_fuse_1get_thread_offset"])
def test_startup_binds_corekit_functions(name):
    import subprocess
    import sys

    from tovan import best_level
    code = (f"from tovan import load\nck = load('corekit')\ndel ck.__tovan_capi__[{name!r}]\n"
            "ck.__tovan_capi__.pop('get_thread_offset[const long long[::1]]')\n"
            "try:\n    load('doublets')\n    print('OK')\nexcept Exception as e:\n    print(type(e).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout.strip()
    assert out == (f"ImportError tovan.x86_64_v{best_level()}.corekit does not export expected C function {name}")
