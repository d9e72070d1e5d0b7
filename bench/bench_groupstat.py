"""groupstat against the scipy.sparse / NumPy expressions a user would write
(group sums and counts as indicator-matrix products, marker statistics and the
Pareto front in NumPy) and, when scanpy is importable, against sc.get.aggregate
and the per-group detection fractions of sc.tl.rank_genes_groups(pts=True)."""

import warnings
from types import SimpleNamespace

import numpy as np
import scipy.sparse as sp

from data import counts_csr, zeros
from runner import Case, print_speedups, run

from tovan import load

warnings.filterwarnings("ignore")

NUM_GROUPS = 30
SUBSET = 2000


def group_labels(n, seed=2):
    """Uneven group sizes, like cell types."""
    rng = np.random.default_rng(seed)
    p = rng.dirichlet(np.full(NUM_GROUPS, 0.7))
    return rng.choice(NUM_GROUPS, n, p=p).astype(np.int32)


def inputs(X, labels, groups=NUM_GROUPS):
    """What group sums of the counts X need besides X: the cells in group
    order (order) and each group's end in it (ends), the output (result),
    and the groups' indicator matrix A for the products a user would write."""
    n = X.shape[0]
    sizes = np.bincount(labels, minlength=groups)
    return SimpleNamespace(labels=labels, order=np.argsort(labels, kind="stable").astype(np.uint32), sizes=sizes,
                           ends=np.cumsum(sizes).astype(np.uint32), result=zeros((groups, X.shape[1]), np.uint32),
                           A=sp.csr_matrix((np.ones(n, np.float32), (labels, np.arange(n))), shape=(groups, n)))


def numpy_markers(count, total, cells, n, min_rate, min_fold):
    r = np.float32(1) / cells.astype(np.float32)
    rate = count.astype(np.float32) * r[:, None]
    bg_cells = (n - cells).astype(np.float32)
    with np.errstate(all="ignore"):
        fold = rate * bg_cells[:, None] / (total[None, :] - count).astype(np.float32)
    return rate, fold, (rate >= min_rate) & (fold >= min_fold)


def numpy_front(rate, fold, mark, block=1000):
    """Marked genes that no gene of their row beats (all genes compared, ties by index)."""
    out = mark.copy()
    genes = np.arange(rate.shape[1])
    for c in range(rate.shape[0]):
        r, f = rate[c][None, :], fold[c][None, :]
        marked = np.flatnonzero(mark[c])
        for k in range(0, len(marked), block):
            g = marked[k:k + block]
            rg, fg = rate[c, g][:, None], fold[c, g][:, None]
            beats = (r >= rg) & (f >= fg) & ((r != rg) | (f != fg) | (genes[None, :] > g[:, None]))
            beats[np.arange(len(g)), g] = False
            out[c, g] = ~beats.any(1)
    return out


def main():
    gs = load("groupstat")
    X = counts_csr()
    n, G = X.shape
    C = X.tocsc()
    inp = inputs(X, group_labels(n))
    labels, order, sizes, ends, A = inp.labels, inp.order, inp.sizes, inp.ends, inp.A
    ones = lambda M: M.__class__((np.ones(M.nnz, np.float32), M.indices, M.indptr), shape=M.shape)  # noqa: E731
    X1, C1 = ones(X), ones(C)
    rng = np.random.default_rng(3)
    subset = np.sort(rng.choice(G, SUBSET, replace=False))
    csr_map = np.full(G, -1, np.int32)
    csr_map[subset] = np.arange(SUBSET, dtype=np.int32)
    csc_map = subset.astype(np.uint32)

    result = inp.result
    nnz = np.zeros((NUM_GROUPS, G), np.uint32)
    sub_nnz = np.zeros((NUM_GROUPS, SUBSET), np.uint32)
    sub_total = np.zeros((NUM_GROUPS, SUBSET))

    mat = X.data.nbytes + X.indices.nbytes
    out = NUM_GROUPS * G * 4
    cases = [
        Case("groupby_sum_csr", "indicator @ X (csr)",
             lambda t: gs.groupby_sum_csr(X.data, X.indices, X.indptr, order, ends, result, t),
             lambda: A @ X, nbytes=mat + out),
        Case("groupby_sum_csc", "indicator @ X (csc)",
             lambda t: gs.groupby_sum_csc(C.data, C.indices, C.indptr, labels, False, result, t),
             lambda: A @ C, nbytes=mat + out + 4 * n),
        Case("groupby_getnnz_csr", "indicator @ (X != 0 pattern)",
             lambda t: gs.groupby_getnnz_csr(X.indices, X.indptr, order, ends, nnz, t),
             lambda: A @ X1, nbytes=X.indices.nbytes + out),
        Case("groupby_getnnz_csc", "indicator @ (X != 0 pattern), csc",
             lambda t: gs.groupby_getnnz_csc(C.indices, C.indptr, labels, False, nnz, t),
             lambda: A @ C1, nbytes=C.indices.nbytes + out + 4 * n),
        Case("groupby_getnnz_and_total_csr_for_gene_subset", "X[:, genes], two products",
             lambda t: gs.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, order, ends,
                                                                       csr_map, sub_nnz, sub_total, t),
             lambda: (A @ X1[:, subset], A @ X[:, subset]), nbytes=mat),
        Case("groupby_getnnz_and_total_csc_for_gene_subset", "C[:, genes], two products",
             lambda t: gs.groupby_getnnz_and_total_csc_for_gene_subset(C.data, C.indices, C.indptr, labels,
                                                                       csc_map, False, sub_nnz, sub_total, t),
             lambda: (A @ C1[:, subset], A @ C[:, subset]), nbytes=mat * SUBSET // G),
    ]

    # marker statistics from the counts
    gs.groupby_getnnz_csr(X.indices, X.indptr, order, ends, nnz, 0)
    total = nnz.sum(0, dtype=np.uint32)
    cells = sizes.astype(np.uint32)
    rate = np.zeros((NUM_GROUPS, G), np.float32)
    fold = np.zeros((NUM_GROUPS, G), np.float32)
    mark = np.zeros((NUM_GROUPS, G), bool)
    min_rate, min_fold = np.float32(0.1), np.float32(2.0)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(nnz, total, cells, n, min_rate, min_fold, rate, fold,
                                                                mark, 0)
    front = mark.copy()
    many = (rate >= 0.02) & (fold >= 1.0)   # loose thresholds: thousands of candidates per group
    front_many = many.copy()
    cases += [
        Case("get_detection_rate_and_fold_change_and_pareto_candidates", "float32 NumPy expressions",
             lambda t: gs.get_detection_rate_and_fold_change_and_pareto_candidates(
                 nnz, total, cells, n, min_rate, min_fold, rate, fold, mark, t),
             lambda: numpy_markers(nnz, total, cells, n, min_rate, min_fold), nbytes=out * 3 + out // 4),
        Case("pareto_front", f"NumPy dominance ({int(mark.sum())} candidates)",
             lambda t: gs.pareto_front(rate, fold, front, t),
             lambda: numpy_front(rate, fold, mark), setup=lambda: np.copyto(front, mark)),
        Case("pareto_front", f"NumPy dominance ({int(many.sum())} candidates)",
             lambda t: gs.pareto_front(rate, fold, front_many, t),
             lambda: numpy_front(rate, fold, many), setup=lambda: np.copyto(front_many, many)),
    ]

    try:
        import anndata
        import pandas as pd
        import scanpy as sc
    except ImportError:
        sc = None
    if sc is not None:
        adata = anndata.AnnData(X)
        adata.obs["group"] = pd.Categorical(labels.astype(str))

        def ours_markers(t):
            gs.groupby_getnnz_csr(X.indices, X.indptr, order, ends, nnz, t)
            tot = nnz.sum(0, dtype=np.uint32)
            gs.get_detection_rate_and_fold_change_and_pareto_candidates(nnz, tot, cells, n, min_rate, min_fold,
                                                                        rate, fold, mark, t)
            gs.pareto_front(rate, fold, mark, t)

        cases += [
            Case("groupby_sum_csr", "sc.get.aggregate(func='sum')",
                 lambda t: gs.groupby_sum_csr(X.data, X.indices, X.indptr, order, ends, result, t),
                 lambda: sc.get.aggregate(adata, by="group", func="sum"), nbytes=mat + out),
            Case("groupby_getnnz_csr", "sc.get.aggregate(func='count_nonzero')",
                 lambda t: gs.groupby_getnnz_csr(X.indices, X.indptr, order, ends, nnz, t),
                 lambda: sc.get.aggregate(adata, by="group", func="count_nonzero"), nbytes=X.indices.nbytes + out),
            Case("counts + rates/folds + front (csr)", "rank_genes_groups(t-test, pts=True)", ours_markers,
                 lambda: sc.tl.rank_genes_groups(adata, "group", method="t-test", pts=True, copy=True),
                 nbytes=X.indices.nbytes),
        ]

    rows = run(cases, repeat=3)
    print_speedups(rows)


if __name__ == "__main__":
    main()
