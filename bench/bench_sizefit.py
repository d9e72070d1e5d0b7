"""sizefit against the NumPy trimmed-mean-of-M-values computation a Python
user would write (vectorised per sample, scipy.stats.rankdata for the ranks)."""

from types import SimpleNamespace

import numpy as np
from scipy.stats import rankdata

from data import zeros
from runner import Case, run

from tovan import load


def tmm_numpy(X, logratio_trim, sum_trim, A_cutoff, ref, lib):
    lib = lib.astype(np.float64)
    ref_row = X[ref].astype(np.float64)
    f = np.empty(X.shape[0])
    for k in range(X.shape[0]):
        obs = X[k].astype(np.float64)
        keep = (obs > 0) & (ref_row > 0)
        o, r = obs[keep], ref_row[keep]
        lo, lr = np.log2(o / lib[k]), np.log2(r / lib[ref])
        absE = (lo + lr) / 2
        a = absE > A_cutoff
        o, r, absE, logR = o[a], r[a], absE[a], (lo - lr)[a]
        if not np.any(np.abs(logR) >= 1e-6):
            f[k] = 1.0
            continue
        n = len(logR)
        cL, cS = int(n * logratio_trim), int(n * sum_trim)
        rL, rS = rankdata(logR), rankdata(absE)
        sel = (rL >= cL + 1) & (rL <= n - cL) & (rS >= cS + 1) & (rS <= n - cS)
        w = 1.0 / (1.0 / o[sel] + 1.0 / r[sel] - 1.0 / lib[k] - 1.0 / lib[ref])
        f[k] = 2.0 ** (np.sum(logR[sel] * w) / np.sum(w)) if sel.any() else 1.0
    f /= np.exp(np.mean(np.log(f)))
    return f * lib


def samples(S, G, seed=0):
    """Group-summed counts: per-gene rates, per-sample depth and composition."""
    rng = np.random.default_rng(seed)
    rate = rng.lognormal(2.0, 2.0, G)
    depth = rng.uniform(0.5, 2.0, S)
    shift = rng.lognormal(0.0, 0.3, (S, G)).astype(np.float32)
    return rng.poisson(depth[:, None] * rate[None, :] * shift).astype(np.int32)


def inputs(S, G):
    """What the size factors of S samples x G genes need: the counts (X),
    their library sizes (lib) and the factors' output (out)."""
    X = samples(S, G)
    return SimpleNamespace(X=X, lib=X.sum(1, dtype=np.int64), out=zeros(S, np.float32))


def main():
    sf = load("sizefit")
    G = 30_000
    cases = []
    for S in (100, 1000):
        inp = inputs(S, G)
        X, lib, out = inp.X, inp.lib, inp.out
        ours = out.copy()
        sf.calc_sizefit(X, 0.3, 0.05, -1e10, 0, ours, lib, 1)
        peer = tmm_numpy(X, 0.3, 0.05, -1e10, 0, lib)
        print(f"{S} samples: largest relative difference from the NumPy factors {np.max(np.abs(ours / peer - 1)):.2e}")
        cases.append(Case(f"calc_sizefit ({S} samples x 30k genes)", "NumPy TMM + scipy rankdata",
                          lambda t, X=X, lib=lib, out=out: sf.calc_sizefit(X, 0.3, 0.05, -1e10, 0, out, lib, t),
                          lambda X=X, lib=lib: tmm_numpy(X, 0.3, 0.05, -1e10, 0, lib), nbytes=X.nbytes))
    run(cases, repeat=3)


if __name__ == "__main__":
    main()
