"""corekit row counts against the scipy.sparse expressions a user would write."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from data import counts_csr  # noqa: E402
from runner import Case, run  # noqa: E402

from tovan import load  # noqa: E402


def main():
    ck = load("corekit")
    X = counts_csr()
    n = X.shape[0]
    out = np.zeros(n, bool)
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
