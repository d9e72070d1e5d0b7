"""rowkit: row indexing, row slicing and CSR-to-CSC conversion against scipy.sparse.

    PYTHONPATH=STAGE python bench/bench_rowkit_rows.py [n_cells] [n_genes] [density]

Our side does what a caller of the kernels does: row pointers of the result
from the selected rows' lengths, allocation of the outputs, then the kernel.
The last two rows time the kernels alone on outputs that exist already.
Values travel as raw 32-bit words.
"""

import sys
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import numpy as np

from data import counts_csr, zeros
from machine import all_cores
from runner import Case, run
from timer import once, span

from tovan import load

rk = load("rowkit")


def copy_bandwidth(threads, nbytes=800_000_000):
    """GB/s (read + write) of a large NumPy copy cut into one piece per thread."""
    src = np.ones(nbytes // 8)
    dst = np.zeros_like(src)
    cuts = np.linspace(0, len(src), threads + 1).astype(int)
    pieces = [(dst[a:b], src[a:b]) for a, b in zip(cuts[:-1], cuts[1:])]
    with ThreadPoolExecutor(threads) as pool:
        def copy():
            list(pool.map(lambda p: np.copyto(*p), pieces))
        best = min(once(copy)[0] for _ in range(5))
    return 2 * src.nbytes / best / 1e9


def tocsc_inputs(A):
    """What converting the counts A to CSC needs besides A's row pointers
    and columns: its values as 32-bit words (Ax) and the outputs, allocated
    (Cp, Ci, Cx)."""
    n_genes = A.shape[1]
    return SimpleNamespace(Ax=A.data.view(np.uint32), Cp=zeros(n_genes + 1, A.indptr.dtype),
                           Ci=zeros(A.nnz, A.indices.dtype), Cx=zeros(A.nnz, np.uint32))


def main():
    n_cells = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    n_genes = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    density = float(sys.argv[3]) if len(sys.argv) > 3 else 0.05
    with span() as built:
        A = counts_csr(n_cells, n_genes, density=density)
    print(f"matrix {n_cells:,} x {n_genes:,}, {A.nnz:,} stored entries, "
          f"{A.indices.dtype} indices, built in {built.seconds:.0f} s")
    Ap, Aj, Ax = A.indptr, A.indices, A.data.view(np.uint32)
    lengths = np.diff(Ap)

    rows = np.sort(np.random.default_rng(1).choice(n_cells, n_cells // 2, replace=False)).astype(np.int64)
    rng = np.random.default_rng(2)
    rng.shuffle(rows)

    def row_index(t):
        Bp = np.empty(len(rows) + 1, Ap.dtype)
        Bp[0] = 0
        np.cumsum(lengths[rows], out=Bp[1:])
        nnz = int(Bp[-1])
        Bj = np.empty(nnz, Aj.dtype)
        Bx = np.empty(nnz, np.uint32)
        rk.csr_row_index(len(rows), rows, Ap, Aj, Ax, Bp, Bj, Bx, t)

    start, stop, step = n_cells // 20, n_cells - n_cells // 20, 2

    def row_slice(t):
        sel = lengths[start:stop:step]
        Bp = np.empty(len(sel) + 1, Ap.dtype)
        Bp[0] = 0
        np.cumsum(sel, out=Bp[1:])
        nnz = int(Bp[-1])
        Bj = np.empty(nnz, Aj.dtype)
        Bx = np.empty(nnz, np.uint32)
        rk.csr_row_slice(start, stop, step, Ap, Aj, Ax, Bp, Bj, Bx, t)

    def tocsc(t):
        Bp = np.empty(n_genes + 1, Ap.dtype)
        Bi = np.empty(A.nnz, Aj.dtype)
        Bx = np.empty(A.nnz, np.uint32)
        rk.csr_tocsc(n_cells, n_genes, Ap, Aj, Ax, Bp, Bi, Bx, t)

    # The kernels alone, on outputs that exist already.
    Bp_rows = np.zeros(len(rows) + 1, Ap.dtype)
    np.cumsum(lengths[rows], out=Bp_rows[1:])
    Bj_rows = np.zeros(int(Bp_rows[-1]), Aj.dtype)
    Bx_rows = np.zeros(int(Bp_rows[-1]), np.uint32)
    conv = tocsc_inputs(A)
    Cp, Ci, Cx = conv.Cp, conv.Ci, conv.Cx

    def row_index_kernel(t):
        rk.csr_row_index(len(rows), rows, Ap, Aj, Ax, Bp_rows, Bj_rows, Bx_rows, t)

    sl = lengths[start:stop:step]
    Bp_slice = np.zeros(len(sl) + 1, Ap.dtype)
    np.cumsum(sl, out=Bp_slice[1:])
    Bj_slice = np.zeros(int(Bp_slice[-1]), Aj.dtype)
    Bx_slice = np.zeros(int(Bp_slice[-1]), np.uint32)

    def row_slice_kernel(t):
        rk.csr_row_slice(start, stop, step, Ap, Aj, Ax, Bp_slice, Bj_slice, Bx_slice, t)

    def tocsc_kernel(t):
        rk.csr_tocsc(n_cells, n_genes, Ap, Aj, Ax, Cp, Ci, Cx, t)

    sel_nnz = int(lengths[rows].sum())
    slice_nnz = int(lengths[start:stop:step].sum())
    entry = Aj.itemsize + 4
    cases = [
        Case("csr_row_index (random half of rows)", "scipy A[rows]", row_index, lambda: A[rows],
             nbytes=2 * entry * sel_nnz),
        Case(f"csr_row_slice ({start}:{stop}:{step})", "scipy A[a:b:2]", row_slice,
             lambda: A[start:stop:step], nbytes=2 * entry * slice_nnz),
        Case("csr_tocsc", "scipy A.tocsc()", tocsc, lambda: A.tocsc(), nbytes=2 * entry * A.nnz),
        Case("csr_row_index, outputs allocated", "-", row_index_kernel, None, nbytes=2 * entry * sel_nnz),
        Case("csr_row_slice, outputs allocated", "-", row_slice_kernel, None, nbytes=2 * entry * slice_nnz),
        Case("csr_tocsc, outputs allocated", "-", tocsc_kernel, None, nbytes=2 * entry * A.nnz),
    ]
    print(f"copy bandwidth: {copy_bandwidth(1):.1f} GB/s on 1 thread, "
          f"{copy_bandwidth(all_cores()):.1f} GB/s on {all_cores()} threads")
    run(cases, threads=[1, all_cores()])


if __name__ == "__main__":
    main()
