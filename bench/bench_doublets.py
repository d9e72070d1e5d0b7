"""doublets kernels against the NumPy/SciPy expressions a user would write and,
for the simulation, against scanpy's scrublet doublet simulation (summed counts
of random cell pairs), on 50,000 cells x 20,000 genes with 500 chosen genes."""

import warnings
from types import SimpleNamespace

import numpy as np
import scipy.sparse as sp
from scipy import stats

from data import counts_csr, zeros
from runner import Case, print_speedups, run

from tovan import load

warnings.filterwarnings("ignore")


def pair_p(ps):
    """Probability that exactly one gene of each pair (i < j) is detected."""
    iu = np.triu_indices(len(ps), 1)
    return (ps[:, None].astype(np.float64) * (1 - ps[None, :]) + ps[None, :] * (1 - ps[:, None]))[iu]


def scipy_obs(B, dc):
    """Cells that detect exactly one gene of each pair, from the 0/1 pattern B."""
    both = (B.T @ B).toarray()
    return dc[:, None].astype(np.int64) + dc[None, :] - 2 * both


def scipy_S(obs, ps, n, p_pairs=None):
    """The log binomial tail of every pair's count (upper triangle)."""
    G = len(ps)
    iu = np.triu_indices(G, 1)
    out = np.zeros((G, G), np.float32)
    out[iu] = stats.binom.logsf(obs[iu].astype(np.int64) - 1, n, pair_p(ps) if p_pairs is None else p_pairs)
    return out


def scipy_cxds(M, U):
    """Each row's score: minus the sum of U over the pairs of its stored genes
    (U upper triangular)."""
    return -np.asarray(M.multiply(M @ U).sum(1)).ravel()


def inputs(X, genes):
    """What the co-expression scores of the counts X on `genes` need: those
    columns (sub, and B with every stored value 1), the cells detecting each
    gene (dc) and its detection rate (ps), the pair counts (obs) and
    statistics (S), and the scores' output.  obs and S come from SciPy, so
    that no kernel of this module runs while its inputs are made."""
    n = X.shape[0]
    sub = X[:, genes].tocsr()
    sub.sort_indices()
    B = sub.copy()
    B.data[:] = 1
    dc = B.getnnz(axis=0).astype(np.uint32)
    ps = (dc / n).astype(np.float32)
    obs = scipy_obs(B, dc).astype(np.uint32)
    return SimpleNamespace(sub=sub, B=B, dc=dc, ps=ps, obs=obs, S=scipy_S(obs, ps, n),
                           scores=zeros(n, np.float32))


def main(n_cells=50_000, n_genes=20_000, k=500):
    dbl = load("doublets")
    X = counts_csr(n_cells=n_cells, n_genes=n_genes, density=0.05)
    n = X.shape[0]
    counts = np.bincount(X.indices, minlength=n_genes).astype(np.uint32)

    # gene choice
    dc, ps = np.zeros(k, np.uint32), np.zeros(k, np.float32)
    chosen, dist = np.zeros(k, np.uint32), np.zeros(k, np.float32)

    def numpy_dispicks():
        d = np.abs(counts / n - 0.5)
        sel = np.argpartition(d, k)[:k]
        sel = np.sort(sel[(counts[sel] > 0) & (counts[sel] < n)])
        return sel, counts[sel], counts[sel] / n

    G = dbl.get_dispicks(counts, dc, ps, chosen, dist, n, n_genes, k)
    genes = chosen[:G].copy()
    dc, ps = dc[:G].copy(), ps[:G].copy()
    inp = inputs(X, genes)
    sub, B, obs, S, scores = inp.sub, inp.B, inp.obs, inp.S, inp.scores
    print(f"{n:,} cells x {n_genes:,} genes, {X.nnz:,} stored; {G} chosen genes, {sub.nnz:,} stored")

    # simulated doublets, of the full matrix and of the chosen genes
    def simulate(M, seed=0):
        bound = dbl.get_simulated_doublets_max_nnz(M.indptr, n, seed)
        si = np.empty(bound, M.indices.dtype)
        sptr = np.empty(n + 1, M.indices.dtype)
        dbl.simulate_doublets(M.data, M.indices, M.indptr, si, sptr, n, seed)
        return si, sptr

    def scipy_simulate(M, seed=0):
        rng = np.random.default_rng(seed)
        pairs = rng.integers(0, n, (n, 2))
        D = M[pairs[:, 0]] + M[pairs[:, 1]]
        return D.indices, D.indptr

    sim_indices, sim_indptr = simulate(sub)

    # co-expression statistics and scores
    p_pairs = pair_p(ps)
    U = np.triu(S, 1)
    Bd = B.toarray()

    def dense_obs():
        both = Bd.T @ Bd
        return dc[:, None] + dc[None, :] - 2 * both

    sim_scores = np.zeros(n, np.float32)
    Sim = sp.csr_matrix((np.ones(len(sim_indices[:sim_indptr[-1]]), np.float32), sim_indices[:sim_indptr[-1]],
                         sim_indptr), shape=(n, G))

    dbl.compute_cxds(sub.indices, sub.indptr, S, scores, 0)
    dbl.compute_cxds(sim_indices, sim_indptr, S, sim_scores, 0)
    median = float(np.median(sim_scores))
    singlets = np.zeros(n, np.uint8)
    order = np.zeros(n, np.uint32)
    nd = int(0.08 * n)

    stored = sub.indices.nbytes + sub.indptr.nbytes
    cases = [
        Case("get_dispicks (500 of 20,000)", "abs(p-0.5), argpartition, sort",
             lambda t: dbl.get_dispicks(counts, dc.copy(), ps.copy(), chosen, dist, n, n_genes, k),
             numpy_dispicks, nbytes=counts.nbytes),
        Case("simulate_doublets (all genes)", "X[i] + X[j] (scipy.sparse)", lambda t: simulate(X),
             lambda: scipy_simulate(X), nbytes=2 * (X.data.nbytes + X.indices.nbytes)),
        Case("simulate_doublets (500 genes)", "X[i] + X[j] (scipy.sparse)", lambda t: simulate(sub),
             lambda: scipy_simulate(sub), nbytes=2 * (sub.data.nbytes + sub.indices.nbytes)),
        Case("compute_obs", "B.T @ B (scipy.sparse)", lambda t: dbl.compute_obs(dc, sub.indices, sub.indptr, obs, t),
             lambda: scipy_obs(B, dc), nbytes=stored + obs.nbytes),
        Case("compute_obs", "B.T @ B (dense float32 BLAS)",
             lambda t: dbl.compute_obs(dc, sub.indices, sub.indptr, obs, t), dense_obs, nbytes=stored + obs.nbytes),
        Case("compute_S", "scipy.stats.binom.logsf", lambda t: dbl.compute_S(obs, ps, n, S, t),
             lambda: scipy_S(obs, ps, n, p_pairs),
             nbytes=obs.nbytes + S.nbytes),
        Case("compute_cxds (real cells)", "B.multiply(B @ triu(S)).sum(1)",
             lambda t: dbl.compute_cxds(sub.indices, sub.indptr, S, scores, t), lambda: scipy_cxds(B, U),
             nbytes=stored + S.nbytes),
        Case("compute_cxds (simulated doublets)", "B.multiply(B @ triu(S)).sum(1)",
             lambda t: dbl.compute_cxds(sim_indices, sim_indptr, S, sim_scores, t), lambda: scipy_cxds(Sim, U),
             nbytes=sim_indices.nbytes + sim_indptr.nbytes + S.nbytes),
        Case("call_doublets (threshold)", "scores < median",
             lambda t: dbl.call_doublets(scores, median, None, order, singlets, None, -1, t),
             lambda: scores < median, nbytes=5 * n),
        Case("call_doublets (fraction 0.08)", "argpartition(-scores, k)",
             lambda t: dbl.call_doublets(scores, median, None, order, singlets, None, 0.08, t),
             lambda: np.argpartition(-scores, nd)[:nd], nbytes=9 * n),
    ]
    try:
        import anndata
        import scanpy as sc
    except ImportError:
        sc = None
    if sc is not None:
        adata = anndata.AnnData(X)
        cases.insert(2, Case("simulate_doublets (all genes)", "scanpy scrublet_simulate_doublets",
                             lambda t: simulate(X),
                             lambda: sc.pp.scrublet_simulate_doublets(adata, sim_doublet_ratio=1.0, random_seed=0),
                             nbytes=2 * (X.data.nbytes + X.indices.nbytes)))

    rows = run(cases)
    print_speedups(rows)


if __name__ == "__main__":
    main()
