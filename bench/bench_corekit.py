"""corekit row counts against the scipy.sparse expressions a user would write."""

from types import SimpleNamespace

import numpy as np

from data import counts_csr, zeros
from runner import Case, run

from tovan import load


def inputs(X):
    """What a row count of the counts X needs besides X: its output."""
    return SimpleNamespace(X=X, out=zeros(X.shape[0], bool))


def main():
    ck = load("corekit")
    inp = inputs(counts_csr())
    X, out = inp.X, inp.out
    n = X.shape[0]
    threshold = 500
    cases = [
        Case("get_count_at_least_threshold_csr", "X.sum(axis=1) >= t",
             lambda t: ck.get_count_at_least_threshold_csr(X.data, X.indptr, threshold, out, t),
             lambda: np.asarray(X.sum(axis=1)).ravel() >= threshold,
             nbytes=X.data.nbytes + X.indptr.nbytes + n),
    ]
    run(cases)


if __name__ == "__main__":
    main()
