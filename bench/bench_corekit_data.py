"""corekit data movement against NumPy and scipy.sparse on arrays of a few hundred MB.

    PYTHONPATH=<stage> python bench/bench_corekit_data.py

Every timed call of ours includes the allocation of its outputs, as the peers'
calls do.  At the end, each kernel's best multi-thread rate is set against the
copy bandwidth that the machine reaches with all cores, into warm buffers and
into new arrays.
"""

import threading
from types import SimpleNamespace

import numpy as np
import scipy.sparse as sp

from machine import all_cores
from runner import Case, run
from timer import best

from tovan import load

ck = load("corekit")
rng = np.random.default_rng(0)


def copy_bandwidth(nbytes=256 << 20, threads=None, fresh=False):
    """GB/s (bytes read + written) of a plain parallel copy: Python threads
    running np.copyto on slices.  fresh=True copies into a new np.empty array
    on every call, whose pages the system must first fault in and clear, as
    every kernel here that creates or is handed a new output does."""
    threads = threads or all_cores()
    src = np.ones(nbytes // 8, np.float64)
    warm = np.zeros_like(src)
    cuts = np.linspace(0, src.size, threads + 1).astype(np.int64)

    def one():
        dst = np.empty_like(src) if fresh else warm
        ts = [threading.Thread(target=np.copyto, args=(dst[a:b], src[a:b])) for a, b in zip(cuts[:-1], cuts[1:])]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    return 2 * nbytes / best(one, repeat=7) / 1e9


def random_csr(n_rows, nnz_per_row, n_cols, index=np.int32, value=np.float32):
    lengths = rng.poisson(nnz_per_row, n_rows)
    indptr = np.zeros(n_rows + 1, index)
    np.cumsum(lengths, out=indptr[1:])
    nnz = int(indptr[-1])
    indices = rng.integers(0, n_cols, nnz, dtype=index)
    data = rng.random(nnz, dtype=np.float32).astype(value)
    return sp.csr_matrix((data, indices, indptr), shape=(n_rows, n_cols))


def hstack_case():
    n = 200_000
    mats = [random_csr(n, 60, 15_000), random_csr(n, 40, 10_000), random_csr(n, 25, 5_000)]
    offsets = np.cumsum([0] + [m.shape[1] for m in mats[:-1]]).astype(np.int32)
    nnz = sum(m.nnz for m in mats)
    # values go in as 32-bit words: the same bytes, viewed as uint32
    words = [SimpleNamespace(data=m.data.view(np.uint32), indices=m.indices, indptr=m.indptr) for m in mats]

    def ours(t):
        data = np.empty(nnz, np.uint32)
        indices = np.empty(nnz, np.int32)
        indptr = np.empty(n + 1, np.int32)
        ck.csr_hstack(words, offsets, data, indices, indptr, n, t)
        return data, indices, indptr

    def peer():
        return sp.hstack(mats, format="csr")

    got, want = ours(0), peer()
    assert np.array_equal(got[2], want.indptr) and np.array_equal(got[1], want.indices)
    assert np.array_equal(got[0].view(np.float32), want.data)
    nbytes = 2 * nnz * 8 + 4 * (n + 1) * 4
    return Case(f"csr_hstack (3 x 200k rows, {nnz / 1e6:.0f}M nnz)", "scipy.sparse.hstack(format='csr')", ours,
                peer, nbytes)


def dense_case():
    arrays = [rng.random((int(r), 256), dtype=np.float32) for r in rng.integers(20_000, 60_000, 8)]
    total = sum(a.nbytes for a in arrays)
    assert np.array_equal(ck.concatenate_dense(arrays, 0), np.concatenate(arrays))
    return Case(f"concatenate_dense (8 arrays, {total >> 20} MiB)", "np.concatenate",
                lambda t: ck.concatenate_dense(arrays, t), lambda: np.concatenate(arrays), 2 * total)


def gather_case():
    x = rng.random((1_000_000, 64), dtype=np.float32).view(np.uint32)
    idx = rng.permutation(x.shape[0]).astype(np.int64)

    def ours(t):
        out = np.empty_like(x)
        ck.parallel_subset_2d_vorn(x, idx, out, t)
        return out

    assert np.array_equal(ours(0), np.take(x, idx, axis=0))
    return Case(f"parallel_subset_2d_vorn ({x.nbytes >> 20} MiB)", "np.take(axis=0)", ours,
                lambda: np.take(x, idx, axis=0), 2 * x.nbytes + idx.nbytes)


def main():
    cores = all_cores()
    cases = [hstack_case(), dense_case(), gather_case()]
    rows = run(cases, threads=sorted({1, 2, 4, cores}))
    bw = copy_bandwidth(threads=cores)
    bw_fresh = copy_bandwidth(threads=cores, fresh=True)
    print(f"\ncopy bandwidth with {cores} threads: {bw:.2f} GB/s into warm buffers, "
          f"{bw_fresh:.2f} GB/s into new arrays")
    print(f"{'kernel':<44} {'1 thr vs peer':>13} {'best vs peer':>12} {'need':>5} {'% warm bw':>9} {'% new bw':>8}")
    for c in cases:
        one = next(r for r in rows if r["kernel"] == c.name and r["threads"] == 1)
        best = max((r for r in rows if r["kernel"] == c.name), key=lambda r: r["ratio"])
        print(f"{c.name:<44} {one['ratio']:>13.2f} {best['ratio']:>12.2f} {0.6 * cores:>5.1f} "
              f"{100 * best['gbs'] / bw:>8.0f}% {100 * best['gbs'] / bw_fresh:>7.0f}%")

if __name__ == "__main__":
    main()
