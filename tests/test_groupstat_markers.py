"""groupstat: detection rates, fold changes, Pareto candidates and the Pareto front,
against single-precision NumPy and a brute-force Python reference."""

import numpy as np
import pytest

from tovan import load

gs = load("groupstat")

F32 = np.float32


def reference(count, total_count, cells, total_cells, min_rate=None, min_fold=None):
    """Rate = count * (1 / cells) and fold = rate * background cells / background count, in float32."""
    with np.errstate(all="ignore"):
        r = F32(1) / cells.astype(F32)
        rate = count.astype(F32) * r[:, None]
        bg_cells = (np.uint32(total_cells) - cells).astype(np.uint32).astype(F32)
        bg_count = (total_count[None, :] - count).astype(np.uint32).astype(F32)
        fold = (rate * bg_cells[:, None]) / bg_count
        mark = None
        if min_rate is not None:
            mark = ((rate >= F32(min_rate)) & (fold >= F32(min_fold))).astype(np.uint8)
    return rate, fold, mark


def random_counts(seed=0, types=9, genes=500):
    rng = np.random.default_rng(seed)
    cells = rng.integers(1, 300, types).astype(np.uint32)
    cells[3] = 0   # a cell type without cells
    count = (rng.random((types, genes)) ** 3 * cells[:, None]).astype(np.uint32)
    count[:, :5] = 0                      # genes detected nowhere
    count[:, 5] = 0
    count[2, 5] = cells[2]                # detected only in cell type 2
    count[:, 6] = cells                   # detected in every cell
    return count, count.sum(0, dtype=np.uint32), cells, int(cells.sum())


def same_bits(a, b):
    return np.array_equal(np.asarray(a, F32).view(np.uint32), np.asarray(b, F32).view(np.uint32))


@pytest.mark.parametrize("t", [1, 0, 2, 4, 9, 40])
def test_rates_folds_and_candidates_match_float32_numpy(t):
    count, total, cells, n = random_counts()
    rate_ref, fold_ref, mark_ref = reference(count, total, cells, n, 0.2, 1.5)
    shape = count.shape
    rate = np.full(shape, -1, F32)
    gs.get_detection_rate(count, total, cells, n, rate, t)
    assert same_bits(rate, rate_ref)
    rate, fold = np.full(shape, -1, F32), np.full(shape, -1, F32)
    gs.get_detection_rate_and_fold_change(count, total, cells, n, rate, fold, t)
    assert same_bits(rate, rate_ref)
    np.testing.assert_array_max_ulp(fold, fold_ref, maxulp=0)
    rate, fold = np.full(shape, -1, F32), np.full(shape, -1, F32)
    mark = np.full(shape, 7, np.uint8)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, n, 0.2, 1.5, rate, fold, mark,
                                                                t)
    assert same_bits(rate, rate_ref) and same_bits(fold, fold_ref)
    assert np.array_equal(mark, mark_ref)
    assert mark[:, :5].sum() == 0 and np.isnan(fold[:, :5]).all()   # detected nowhere: NaN, never a candidate
    assert np.isposinf(fold[2, 5]) and mark[2, 5] == 1               # detected in one cell type only
    assert np.isnan(rate[3, :5]).all() and np.isposinf(rate[3, 7:][count[3, 7:] > 0]).all()   # no cells


@pytest.mark.parametrize("cells, total_cells, count, total_count, rate, fold, candidate", [
    (4, 8, 1, 2, 0.25, 1.0, True),          # both bounds inclusive
    (41, 100, 41, 50, 0.99999994, None, False),
    (5, 5, 2, 2, 0.4, np.nan, False),       # one cell type holds every cell
    (5, 5, 0, 0, 0.0, np.nan, False),
    (5, 9, 2, 2, 0.4, np.inf, True),        # detected only here
])
def test_worked_cases(cells, total_cells, count, total_count, rate, fold, candidate):
    r, f = np.zeros((1, 1), F32), np.zeros((1, 1), F32)
    mark = np.full((1, 1), 3, bool)
    min_rate = 1.0 if cells == 41 else 0.25
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(
        np.array([[count]], np.uint32), np.array([total_count], np.uint32), np.array([cells], np.uint32),
        total_cells, min_rate, 1.0, r, f, mark, 1)
    assert r[0, 0] == F32(rate)
    if fold is not None:
        assert np.array_equal(f[0, 0], F32(fold), equal_nan=True)
    assert bool(mark[0, 0]) is candidate


def test_int8_marks_and_wider_outputs():
    count, total, cells, n = random_counts(1, types=4, genes=30)
    rate = np.full((5, 40), 9, F32)
    fold = np.full((4, 33), 9, F32)
    mark = np.full((4, 31), 9, np.int8)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, n, 0.1, 1.0, rate, fold, mark, 3)
    r, f, m = reference(count, total, cells, n, 0.1, 1.0)
    assert same_bits(rate[:4, :30], r) and same_bits(fold[:, :30], f) and np.array_equal(mark[:, :30], m)
    assert (rate[4] == 9).all() and (rate[:, 30:] == 9).all() and (fold[:, 30:] == 9).all() and (mark[:, 30] == 9).all()


def test_nothing_to_do_and_argument_errors():
    z = np.zeros((0, 4), np.uint32)
    assert gs.get_detection_rate(z, np.zeros(4, np.uint32), np.zeros(0, np.uint32), 0, np.zeros((0, 4), F32), 8) is None
    with pytest.raises(ValueError, match="^Buffer dtype mismatch"):
        gs.get_detection_rate(np.zeros((1, 1), np.uint32), np.zeros(1), np.ones(1, np.uint32), 1,
                              np.zeros((1, 1), F32), 1)
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        gs.get_detection_rate(np.zeros((1, 1), np.uint32), np.zeros(1, np.uint32), np.ones(1, np.uint32), -1,
                              np.zeros((1, 1), F32), 1)
    with pytest.raises(TypeError):
        gs.get_detection_rate_and_fold_change(np.zeros((1, 1), np.uint32), None, np.ones(1, np.uint32), 1,
                                              np.zeros((1, 1), F32), np.zeros((1, 1), F32), 1)


@pytest.mark.parametrize("call, message", [
    (lambda c, t, n, o: gs.get_detection_rate(c, t, n[:2], 9, o, 1),
     r"^num_cells_per_cell_type has 2 elements, fewer than the 3 cell types$"),
    (lambda c, t, n, o: gs.get_detection_rate(c, t, n, 9, o[:, :3].copy(), 1),
     r"^detection_rate has shape \(3, 3\), smaller than detection_count \(3, 4\)$"),
    (lambda c, t, n, o: gs.get_detection_rate_and_fold_change(c, t[:3], n, 9, o, o.copy(), 2),
     r"^total_detection_count has 3 elements, fewer than the 4 genes$"),
    (lambda c, t, n, o: gs.get_detection_rate_and_fold_change(c, t, n, 9, o, o[:2].copy(), 2),
     r"^fold_change has shape \(2, 4\), smaller than detection_count \(3, 4\)$"),
    (lambda c, t, n, o: gs.get_detection_rate_and_fold_change_and_pareto_candidates(
        c, t, n, 9, 0, 0, o, o.copy(), np.zeros((3, 2), bool), 2),
     r"^is_pareto has shape \(3, 2\), smaller than detection_count \(3, 4\)$"),
    (lambda c, t, n, o: gs.pareto_front(o, o[:, :2].copy(), np.zeros((3, 4), bool), 2),
     r"^fold_change has shape \(3, 2\), smaller than detection_rate \(3, 4\)$"),
    (lambda c, t, n, o: gs.pareto_front(o, o.copy(), np.zeros((2, 4), bool), 1),
     r"^is_pareto has shape \(2, 4\), smaller than detection_rate \(3, 4\)$"),
])
def test_short_arrays_are_refused_before_any_write(call, message):
    c = np.ones((3, 4), np.uint32)
    o = np.full((3, 4), 5, F32)
    with pytest.raises(ValueError, match=message):
        call(c, np.full(4, 3, np.uint32), np.full(3, 3, np.uint32), o)
    assert (o == 5).all()


# --- Pareto front -------------------------------------------------------------------

def front_reference(rate, fold, mark, serial):
    """The two forms of the front, gene by gene as described: a brute-force reference.

    Serial: a gene still marked at that moment removes a mark unless the marked gene
    is better in one value.  Otherwise: any gene removes a mark that it beats.
    """
    mark = mark.copy()
    types, genes = rate.shape
    idx = np.arange(genes)
    with np.errstate(invalid="ignore"):
        for c in range(types):
            r, f, m = rate[c], fold[c], mark[c]
            for g in range(genes):
                if not m[g]:
                    continue
                if serial:
                    removes = (m != 0) & ~((r[g] > r) | (f[g] > f))
                else:
                    removes = (r >= r[g]) & (f >= f[g]) & ((r != r[g]) | (f != f[g]) | (idx > g))
                removes[g] = False
                if removes.any():
                    m[g] = 0
    return mark


def ties_and_specials(seed, types, genes):
    rng = np.random.default_rng(seed)
    rate = rng.integers(0, 8, (types, genes)).astype(F32) / 8   # many ties
    fold = rng.integers(0, 6, (types, genes)).astype(F32)
    fold[rng.random((types, genes)) < 0.03] = np.inf
    rate[rng.random((types, genes)) < 0.05] = -0.0               # equal to 0.0
    fold[rng.random((types, genes)) < 0.05] = -0.0
    return rate, fold


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("types, genes, share", [(6, 120, 0.4), (5, 400, 0.5), (3, 300, 0.05), (3, 2000, 0.3)])
def test_front_matches_reference(seed, types, genes, share):
    rate, fold = ties_and_specials(seed, types, genes)
    rng = np.random.default_rng(100 + seed)
    mark = (rng.random(rate.shape) < share).astype(np.uint8) * rng.integers(1, 4, rate.shape).astype(np.uint8)
    # NaN: in a marked gene of row 0, in unmarked genes only in row 1, in one value or both
    fold[0, :3] = np.nan
    mark[0, :3] = 1
    rate[0, 7] = np.nan
    unmarked = np.flatnonzero(mark[1] == 0)[:4]
    rate[1, unmarked[:2]] = np.nan
    fold[1, unmarked[2:]] = np.nan
    expect = {form: front_reference(rate, fold, mark, form) for form in (True, False)}
    for t in [1, 0, 2, 5, 64]:
        out = mark.copy()
        gs.pareto_front(rate, fold, out, t)
        assert np.array_equal(out, expect[t == 1]), t
        kept = out.astype(bool)
        assert np.array_equal(out[kept], mark[kept])   # a kept mark keeps its byte


def test_front_of_large_anticorrelated_rows():
    """Every marked gene on the front: thousands of marks decided quickly, in both forms."""
    rng = np.random.default_rng(7)
    rate = np.sort(rng.random((4, 5000)).astype(F32), axis=1)
    fold = rate[:, ::-1] * 10
    mark = np.ones(rate.shape, bool)
    mark[:, ::7] = False
    for t in (1, 3):
        out = mark.copy()
        gs.pareto_front(rate, fold, out, t)
        assert np.array_equal(out, mark)   # distinct points that nobody beats
    fold[:, 100] = fold[:, 99]   # gene 99 now beaten by gene 100 (same fold, higher rate)
    rate[:, 100] = rate[:, 99]   # ... or by the same point and a higher index
    out = mark.copy()
    gs.pareto_front(rate, fold, out, 1)
    assert not out[:, 99].any() and out[:, 100].all()


def test_front_of_computed_candidates_does_not_depend_on_threads():
    count, total, cells, n = random_counts(5, types=8, genes=400)
    cells[3] = 50
    n = int(cells.sum())
    count[3] = np.minimum(count[3], 50)
    total = count.sum(0, dtype=np.uint32)
    rate, fold = np.zeros(count.shape, F32), np.zeros(count.shape, F32)
    mark = np.zeros(count.shape, bool)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, cells, n, 0.05, 1.0, rate, fold, mark,
                                                                4)
    fronts = []
    for t in (1, 0, 3, 8, 100):
        out = mark.copy()
        gs.pareto_front(rate, fold, out, t)
        fronts.append(out)
    for out in fronts[1:]:
        assert np.array_equal(out, fronts[0])
    assert np.array_equal(fronts[0], front_reference(rate, fold, mark, True))
    assert 0 < fronts[0].sum() < mark.sum()


@pytest.mark.parametrize("points, marks, serial_keep, parallel_keep", [
    ([(0.3, 4.0), (0.3, 4.0)], [1, 1], [0, 1], [0, 1]),
    ([(0.3, 4.0)] * 3, [1, 1, 1], [0, 0, 1], [0, 0, 1]),
    ([(0.5, 2.0), (0.5, 3.0)], [1, 1], [0, 1], [0, 1]),
    ([(0.9, 1.5), (0.4, 6.0)], [1, 1], [1, 1], [1, 1]),
    ([(0.5, 2.0), (0.4, 1.5)], [0, 1], [0, 1], [0, 0]),
    ([(0.2, 1.0), (0.9, np.inf), (0.3, 9.0), (0.9, np.inf)], [1, 1, 1, 1], [0, 0, 0, 1], [0, 0, 0, 1]),
    ([(0.2, 1.0), (np.nan, np.nan), (0.3, 9.0)], [1, 1, 1], [0, 0, 1], [0, 1, 1]),
    ([(0.5, 2.0), (0.9, 3.0)], [2, 0], [1, 0], [0, 0]),
])
def test_front_worked_cases(points, marks, serial_keep, parallel_keep):
    rate = np.array([[p[0] for p in points]], F32)
    fold = np.array([[p[1] for p in points]], F32)
    for t, keep in [(1, serial_keep), (0, parallel_keep), (3, parallel_keep)]:
        mark = np.array([marks], np.uint8)
        gs.pareto_front(rate, fold, mark, t)
        assert (mark[0] != 0).astype(int).tolist() == keep, t
        assert mark[0][mark[0] != 0].tolist() == [m for m, k in zip(marks, keep) if k]


def test_front_with_nothing_to_do():
    mark = np.full((2, 0), 1, bool)
    assert gs.pareto_front(np.zeros((2, 0), F32), np.zeros((2, 0), F32), mark, 4) is None
    mark = np.full((0, 3), 1, bool)
    assert gs.pareto_front(np.zeros((0, 3), F32), np.zeros((0, 3), F32), mark, 1) is None
