"""harmonize: Harmony integration, chunked (`harmony`) and serial
(`harmony_original`).

The oracle is a float64 NumPy implementation of the algorithm written here:
the same random cell order (PCG32 generator seeded as the kernel seeds it),
the same blocks and chunks (a chunk of a block sees the masses as they stood
at the start of the block, less its own cells), the same objective and the
closed-form ridge correction by a general inverse.  The kernels compute in
float32, so the comparison runs a few iterations and allows for rounding.
"""

import builtins
import math
import re

import numpy as np
import pytest

from checks import assert_short_team_output, bits_equal  # noqa: E402
from tovan import load

F32 = np.float32
MASK64 = (1 << 64) - 1


@pytest.fixture(scope="module")
def hm():
    return load("harmonize")


# ---------------------------------------------------------------------------
# Reference


class Pcg32:
    def __init__(self, seed):
        self.state = (seed * 6364136223846793005 + 1876011003808476466) & MASK64

    def next(self):
        old = self.state
        self.state = (old * 6364136223846793005 + 1442695040888963407) & MASK64
        xorshifted = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        return ((xorshifted >> rot) | (xorshifted << ((-rot) & 31))) & 0xFFFFFFFF

    def randint(self, bound):
        threshold = ((1 << 32) - bound) % bound
        while True:
            m = bound * self.next()
            if (m & 0xFFFFFFFF) >= threshold:
                return m >> 32


def cell_order(n, seed):
    g = Pcg32(seed)
    order = [0] * n
    for i in range(n):
        j = g.randint(i + 1)
        order[i] = order[j]
        order[j] = i
    return np.array(order)


def unit(a):
    return a / np.sqrt((a * a).sum(axis=1, keepdims=True))


def xlogx(r):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(r > 0, r * np.log(np.where(r > 0, r, 1)), 0.0)


class Reference:
    """Harmony in float64.  `block_chunk` is the number of cells that leave
    the masses together in the block update: chunk_size for the chunked form,
    the whole block for the serial one."""

    def __init__(self, PCs, Z, Y, labels, B, *, max_iterations, max_clustering_iterations, block_proportion,
                 tolerance, early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk_size, seed,
                 serial=False):
        self.PCs = PCs.astype(np.float64)
        self.Z = Z.astype(np.float64)
        self.Y = Y.astype(np.float64)
        self.lab = labels.astype(np.int64)
        N, d = Z.shape
        K = Y.shape[0]
        self.N, self.d, self.K, self.B = N, d, K, B
        self.onehot = np.zeros((N, B))
        self.onehot[np.arange(N), self.lab] = 1
        self.N_b = np.bincount(self.lab, minlength=B).astype(np.float64)
        self.Pr_b = self.N_b / N
        if tau > 0:
            self.theta_b = theta * (1 - np.exp(-self.N_b / (K * np.float64(F32(tau))))**2)
        else:
            self.theta_b = np.full(B, float(theta))
        self.sigma, self.alpha = float(sigma), float(alpha)
        block_size = int(math.ceil(F32(N) * F32(block_proportion)))
        self.blocks = [(s, min(s + block_size, N)) for s in range(0, N, block_size)]
        self.block_chunk = block_size if serial else chunk_size
        self.order = cell_order(N, seed)
        self.lines = []
        self.run(max_iterations, max_clustering_iterations, tolerance, early_stopping, clustering_tolerance)

    def objective(self):
        dist = self.Z @ self.Y.T
        km = 2 * (self.R * (1 - dist)).sum()
        ent = self.sigma * xlogx(self.R).sum()
        E, O = self.E, self.O
        div = self.sigma * (self.theta_b[:, None] * O * np.log((O + E + 1) / (E + 1))).sum()
        return km + ent + div, km, ent, div

    def run(self, max_it, max_ci, tol, early, ctol):
        s = 2 / self.sigma
        u = np.exp((self.Z @ self.Y.T - 1) * s)
        self.R = u / u.sum(axis=1, keepdims=True)
        self.E = np.outer(self.Pr_b, self.R.sum(axis=0))
        self.O = self.onehot.T @ self.R
        obj = self.objective()
        self.lines.append(("init", obj))
        prev = obj[0]
        self.Y = unit(self.Y)
        self.converged = False
        for it in range(1, max_it + 1):
            window = []
            for ci in range(1, max_ci + 1):
                self.Y = unit(self.R.T @ self.Z)
                for bs, be in self.blocks:
                    dE = np.zeros_like(self.E)
                    dO = np.zeros_like(self.O)
                    for cs in range(bs, be, self.block_chunk):
                        cells = self.order[cs:min(cs + self.block_chunk, be)]
                        Rold = self.R[cells]
                        oh = self.onehot[cells]
                        e = self.E - np.outer(self.Pr_b, Rold.sum(axis=0))
                        o = self.O - oh.T @ Rold
                        ratio = ((e + 1) / (e + o + 1)) ** self.theta_b[:, None] * np.exp(-s)
                        u = np.exp(s * self.Z[cells] @ self.Y.T) * ratio[self.lab[cells]]
                        Rnew = u / u.sum(axis=1, keepdims=True)
                        self.R[cells] = Rnew
                        dE += np.outer(self.Pr_b, Rnew.sum(axis=0) - Rold.sum(axis=0))
                        dO += oh.T @ (Rnew - Rold)
                    self.E += dE
                    self.O += dO
                if not early and ci != max_ci:
                    continue
                obj = self.objective()
                if not early:
                    break
                self.lines.append(("clustering", ci, obj))
                if ci <= 3:
                    window.append(obj[0])
                    continue
                if window[0] - obj[0] < ctol * abs(sum(window)):
                    break
                window = window[1:] + [obj[0]]
            self.correct()
            self.lines.append(("progress", it, obj))
            if prev - obj[0] < tol * abs(prev):
                self.converged = True
                self.lines.append(("converged", it))
                return
            self.Z = unit(self.Z)
            prev = obj[0]
        self.lines.append(("failed", max_it))

    def correct(self):
        B, d = self.B, self.d
        W = np.zeros((self.K, B, d))
        for k in range(self.K):
            inc = np.flatnonzero((self.O[:, k] >= self.N_b * 1e-5) & (self.N_b > 0))
            if len(inc) == 0:
                continue
            o = self.O[inc, k]
            G = np.zeros((len(inc) + 1, len(inc) + 1))
            G[np.arange(len(inc)), np.arange(len(inc))] = o + self.alpha * self.E[inc, k]
            G[-1, :-1] = G[:-1, -1] = o
            G[-1, -1] = o.sum()
            X = self.onehot[:, inc] * self.R[:, k:k + 1]            # R-weighted batch indicators
            sums = X.T @ self.PCs                                   # per included batch
            rhs = np.vstack([sums, sums.sum(axis=0)])
            coef = np.linalg.inv(G) @ rhs
            W[k, inc] = coef[:-1]
        shift = np.einsum("ik,kid->id", self.R, W[:, self.lab])
        self.Z = self.PCs - shift


# ---------------------------------------------------------------------------
# Data and calls

NAMES = ["num_batches", "max_iterations", "max_clustering_iterations", "block_proportion", "tolerance",
         "early_stopping", "clustering_tolerance", "theta", "tau", "alpha", "sigma", "chunk_size", "seed", "verbose"]


def dataset(N=400, d=8, K=6, B=3, seed=0, empty_batch=False):
    rng = np.random.default_rng(seed)
    lab = rng.integers(0, B - 1 if empty_batch else B, N).astype(np.uint32)
    centers = rng.standard_normal((4, d)) * 3
    cell_type = rng.integers(0, 4, N)
    shift = rng.standard_normal((B, d)) * 1.5
    PCs = (centers[cell_type] + shift[lab] + rng.standard_normal((N, d)) * 0.5).astype(np.float32)
    Z = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
    Y = Z[rng.choice(N, K, replace=False)].astype(np.float32)
    return PCs, Z.astype(np.float32), Y, lab


def params(B=3, **kw):
    p = dict(num_batches=B, max_iterations=2, max_clustering_iterations=3, block_proportion=0.2, tolerance=-1e30,
             early_stopping=False, clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=1.0, sigma=0.1,
             chunk_size=32, seed=7, verbose=False)
    p.update(kw)
    return p


def call(hm, data, form="harmony", threads=4, **kw):
    PCs, Z, Y, lab = data
    Z, Y = Z.copy(), Y.copy()
    R = np.full((Z.shape[0], Y.shape[0]), -1, np.float32)
    p = params(**kw)
    args = [PCs, Z, Y, R, lab] + [p[n] for n in NAMES]
    if form == "harmony":
        hm.harmony(*args, threads)
    else:
        hm.harmony_original(*args)
    return Z, Y, R


def reference(data, serial=False, **kw):
    PCs, Z, Y, lab = data
    p = params(**kw)
    p.pop("verbose")
    B = p.pop("num_batches")
    return Reference(PCs, Z, Y, lab, B, serial=serial, **p)


def parse(lines):
    """Printed lines -> the reference's records."""
    out = []
    num = r"(-?[\d.]+|nan|inf|-inf)"
    metrics = (rf"objective = {num} \(k-means error = {num}, entropy term = {num}, diversity penalty = {num}\)")
    for line in lines:
        if m := re.fullmatch(rf"Initialization is complete: objective = {num}", line):
            out.append(("init", float(m[1])))
        elif m := re.fullmatch(rf"Clustering iteration ([\d,]+): {metrics}", line):
            out.append(("clustering", int(m[1].replace(",", "")), tuple(map(float, m.groups()[1:]))))
        elif m := re.fullmatch(rf"Completed ([\d,]+)(?: of [\d,]+)? iterations?: {metrics}", line):
            out.append(("progress", int(m[1].replace(",", "")), tuple(map(float, m.groups()[1:]))))
        elif m := re.fullmatch(r"Reached convergence after ([\d,]+) iterations?", line):
            out.append(("converged", int(m[1].replace(",", ""))))
        elif m := re.fullmatch(r"Failed to converge after ([\d,]+) iterations?", line):
            out.append(("failed", int(m[1].replace(",", ""))))
        else:
            raise AssertionError(f"unexpected line {line!r}")
    return out


def compare_lines(printed, ref):
    assert [p[:2] if p[0] != "init" else p[:1] for p in printed] == \
        [r[:2] if r[0] != "init" else r[:1] for r in ref]
    for p, r in zip(printed, ref):
        if p[0] == "init":
            assert abs(p[1] - r[1][0]) <= 0.0051 + 1e-5 * abs(r[1][0])
        elif p[0] in ("clustering", "progress"):
            np.testing.assert_allclose(p[2], r[2], rtol=1e-5, atol=0.0051)


# ---------------------------------------------------------------------------
# Against the reference


def test_pcg32_order_is_a_permutation():
    o = cell_order(1000, 5)
    assert sorted(o) == list(range(1000))


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
@pytest.mark.parametrize("kw", [
    dict(),
    dict(chunk_size=7, block_proportion=0.35, tau=5.0),
    dict(block_proportion=1.0, chunk_size=1000, theta=1.0, alpha=0.5),
    dict(B=4, early_stopping=True, max_clustering_iterations=6, sigma=0.2, seed=2**64 - 1),
    dict(d=37, K=11, chunk_size=50, block_proportion=0.3),
    dict(d=64, K=4, B=2, chunk_size=13, tau=1.0),
    dict(N=1300, d=20, B=2, chunk_size=1300, block_proportion=0.1, max_iterations=1),
])
def test_against_reference(hm, form, kw):
    kw = dict(kw)
    shape = dict(d=kw.pop("d", 8), K=kw.pop("K", 6), N=kw.pop("N", 400))
    B = kw.get("B", 3)
    data = dataset(B=B, seed=len(kw), **shape)
    kw = dict(kw, B=B)
    Z, Y, R = call(hm, data, form, **kw)
    ref = reference(data, serial=form != "harmony", **kw)
    np.testing.assert_allclose(R, ref.R, atol=5e-5)
    np.testing.assert_allclose(Y, ref.Y, atol=5e-5)
    np.testing.assert_allclose(Z, ref.Z, atol=5e-5)
    np.testing.assert_allclose(R.sum(axis=1), 1, atol=1e-5)


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_progress_lines(hm, capsys, form):
    data = dataset(seed=3)
    kw = dict(early_stopping=True, max_iterations=3, max_clustering_iterations=5, tolerance=1e-4, verbose=True)
    call(hm, data, form, **kw)
    printed = parse(capsys.readouterr().out.splitlines())
    kw.pop("verbose")
    ref = reference(data, serial=form != "harmony", **kw)
    compare_lines(printed, ref.lines)


@pytest.mark.parametrize("chunk_size,block_proportion,d,K", [(32, 0.2, 8, 6), (5, 0.5, 8, 6), (1000, 1.0, 8, 6),
                                                             (1, 0.01, 8, 6), (17, 0.3, 37, 11)])
def test_thread_counts_give_identical_results(hm, monkeypatch, chunk_size, block_proportion, d, K):
    monkeypatch.setenv("TOVAN_TEST_GRAIN", "1")      # threads even for this little work
    data = dataset(N=300, seed=4, d=d, K=K)
    kw = dict(chunk_size=chunk_size, block_proportion=block_proportion, early_stopping=True,
              max_clustering_iterations=5, tau=2.0)
    first = call(hm, data, threads=1, **kw)
    for t in [2, 3, 8, 64]:
        assert all(bits_equal(a, b) for a, b in zip(first, call(hm, data, threads=t, **kw)))
    # and a run repeats itself
    assert all(bits_equal(a, b) for a, b in zip(first, call(hm, data, threads=3, **kw)))


# Chunks of several row pieces (64 cells each), blocks of several chunks, and
# a last block and chunk shorter than the others.
@pytest.mark.parametrize("N,chunk_size,block_proportion", [(2000, 150, 0.23), (1500, 300, 0.5), (900, 64, 0.34),
                                                           (700, 700, 0.25)])
def test_thread_counts_give_identical_results_with_row_pieces(hm, monkeypatch, N, chunk_size, block_proportion):
    data = dataset(N=N, seed=8, d=20, K=9, B=4)
    kw = dict(chunk_size=chunk_size, block_proportion=block_proportion, B=4, max_iterations=3,
              max_clustering_iterations=4, early_stopping=True, tau=1.0)
    first = call(hm, data, threads=1, **kw)
    # threads for any work, and none but the calling one for this much
    for grain, threads in [("1", [2, 3, 8]), ("1000000000", [8])]:
        monkeypatch.setenv("TOVAN_TEST_GRAIN", grain)
        for t in threads:
            assert all(bits_equal(a, b) for a, b in zip(first, call(hm, data, threads=t, **kw)))


def test_short_team_gives_the_one_thread_result(monkeypatch, tmp_path):
    monkeypatch.setenv("TOVAN_TEST_GRAIN", "1")
    code = ("import hashlib, numpy as np\nfrom tovan import load\nhm = load('harmonize')\n"
            "rng = np.random.default_rng(3)\nN, d, K = 1200, 12, 7\n"
            "lab = rng.integers(0, 3, N).astype(np.uint32)\n"
            "PCs = (rng.standard_normal((N, d)) + rng.standard_normal((3, d))[lab]).astype(np.float32)\n"
            "Z = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(np.float32)\n"
            "Y = Z[rng.choice(N, K, replace=False)].copy()\nR = np.empty((N, K), np.float32)\n"
            "hm.harmony(PCs, Z, Y, R, lab, 3, 3, 4, 0.2, -1e30, True, 1e-5, 2.0, 0.0, 1.0, 0.1, 100, 7, False, "
            "THREADS)\n"
            "print(hashlib.sha1(Z.tobytes() + Y.tobytes() + R.tobytes()).hexdigest())\n")
    assert_short_team_output(code, tmp_path)


def test_chunked_and_serial_agree_when_blocks_fit_in_a_chunk(hm):
    data = dataset(N=500, seed=5)
    kw = dict(chunk_size=500, block_proportion=0.1, max_iterations=2, max_clustering_iterations=4)
    a = call(hm, data, "harmony", **kw)
    b = call(hm, data, "harmony_original", **kw)
    for x, y in zip(a, b):
        np.testing.assert_allclose(x, y, atol=1e-4)


def test_chunk_size_changes_the_block_update(hm):
    data = dataset(N=300, seed=6)
    a = call(hm, data, chunk_size=10, block_proportion=0.5)
    b = call(hm, data, chunk_size=30, block_proportion=0.5)
    assert not np.array_equal(a[2], b[2])
    c = call(hm, data, chunk_size=30.9, block_proportion=0.5)     # a float is truncated
    assert all(bits_equal(x, y) for x, y in zip(b, c))


# ---------------------------------------------------------------------------
# Loop control and messages


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_no_iterations(hm, capsys, form):
    data = dataset(seed=8)
    Z, Y, R = call(hm, data, form, max_iterations=0, verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("Initialization is complete: objective = ")
    assert out[1:] == ["Failed to converge after 0 iterations"]
    assert bits_equal(Z, data[1])
    ref = reference(data, max_iterations=0)
    np.testing.assert_allclose(R, ref.R, atol=1e-5)
    np.testing.assert_allclose(Y, unit(data[2].astype(np.float64)), atol=1e-6)


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
@pytest.mark.parametrize("max_iterations,tolerance,tail", [
    (1, -1e30, [r"Completed 1 of 1 iteration: objective = .*", "Failed to converge after 1 iteration"]),
    (1, 1e30, [r"Completed 1 of 1 iteration: objective = .*", "Reached convergence after 1 iteration"]),
    (3, -1e30, [r"Completed 1 of 3 iterations: .*", r"Completed 2 of 3 iterations: .*",
                r"Completed 3 of 3 iterations: .*", "Failed to converge after 3 iterations"]),
    (2147483647, 1e30, [r"Completed 1 iteration: objective = .*", "Reached convergence after 1 iteration"]),
    (4294967295, 1e30, [r"Completed 1 of 4,294,967,295 iterations: .*", "Reached convergence after 1 iteration"]),
])
def test_outer_loop_lines(hm, capsys, form, max_iterations, tolerance, tail):
    data = dataset(seed=9)
    Z, Y, R = call(hm, data, form, max_iterations=max_iterations, tolerance=tolerance, verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 + len(tail)
    for line, pattern in zip(out[1:], tail):
        assert re.fullmatch(pattern, line), line
    norms = np.linalg.norm(Z, axis=1)
    if "Failed" in tail[-1]:
        np.testing.assert_allclose(norms, 1, atol=1e-5)       # normalised after the last iteration
    else:
        assert np.abs(norms - 1).max() > 1e-2                 # converged: the corrected PCs as they are


def test_clustering_window(hm, capsys):
    data = dataset(seed=10)
    call(hm, data, early_stopping=True, max_iterations=1, max_clustering_iterations=3, clustering_tolerance=1e30,
         verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert [l.split(":")[0] for l in out[1:4]] == [f"Clustering iteration {i}" for i in (1, 2, 3)]
    call(hm, data, early_stopping=True, max_iterations=1, max_clustering_iterations=10, clustering_tolerance=1e30,
         verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert sum(l.startswith("Clustering iteration") for l in out) == 4   # the window is first tested at 4


# A progress line that cannot be printed ends the call with the printer's
# exception wherever it stands: the initialisation, a clustering iteration, an
# outer iteration, the last line; with threads running beside the printing
# one too.  The next call runs as usual.
@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
@pytest.mark.parametrize("failing", [1, 2, 5, 10])
def test_a_failing_progress_line_ends_the_call(hm, monkeypatch, form, failing):
    monkeypatch.setenv("TOVAN_TEST_GRAIN", "1")
    data = dataset(seed=13)
    kw = dict(early_stopping=True, max_iterations=2, max_clustering_iterations=3, clustering_tolerance=-1e30,
              verbose=True)
    printed = []

    def fragile_print(line):
        printed.append(line)
        if len(printed) == failing:
            raise RuntimeError(f"line {failing} not printed")

    monkeypatch.setattr(builtins, "print", fragile_print)
    with pytest.raises(RuntimeError, match=f"^line {failing} not printed$"):
        call(hm, data, form, **kw)
    assert len(printed) == failing
    printed.clear()
    monkeypatch.setattr(builtins, "print", printed.append)
    call(hm, data, form, **kw)
    assert len(printed) == 10 and printed[-1] == "Failed to converge after 2 iterations"


# ---------------------------------------------------------------------------
# Sound behaviour on degenerate input


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
@pytest.mark.parametrize("tau", [0.0, 3.0])
def test_batch_without_cells_keeps_z_finite(hm, form, tau):
    data = dataset(B=4, seed=11, empty_batch=True)
    Z, Y, R = call(hm, data, form, B=4, tau=tau)
    assert np.isfinite(Z).all() and np.isfinite(R).all() and np.isfinite(Y).all()
    ref = reference(data, serial=form != "harmony", B=4, tau=tau)
    np.testing.assert_allclose(Z, ref.Z, atol=5e-5)


def test_objective_is_finite_with_zero_responsibilities(hm, capsys):
    # far-apart batches and a tiny sigma leave many responsibilities at exactly 0
    data = dataset(seed=12)
    call(hm, data, sigma=0.03, max_iterations=1, verbose=True)
    for line in capsys.readouterr().out.splitlines():
        assert "nan" not in line and "inf" not in line, line


def test_single_included_batch_gets_no_correction(hm):
    # one batch only: its coefficient rows cancel, so Z is PCs up to rounding
    data = dataset(B=1, seed=13)
    Z, Y, R = call(hm, data, B=1, max_iterations=1, tolerance=1e30)
    np.testing.assert_allclose(Z, data[0], atol=1e-4)


# ---------------------------------------------------------------------------
# Argument checks


def args_for(data, **kw):
    PCs, Z, Y, lab = data
    p = params(**kw)
    R = np.zeros((Z.shape[0], Y.shape[0]), np.float32)
    return [PCs, Z.copy(), Y.copy(), R, lab] + [p[n] for n in NAMES]


@pytest.mark.parametrize("change,exc,msg", [
    (dict(chunk_size=0), ValueError, "chunk_size must be at least 1"),
    (dict(max_clustering_iterations=0), ValueError, "max_clustering_iterations must be at least 1"),
    (dict(block_proportion=0.0), ValueError, "block_proportion is 0, but must lie in (0, 1]"),
    (dict(block_proportion=1.5), ValueError, "block_proportion is 1.5, but must lie in (0, 1]"),
    (dict(block_proportion=float("nan")), ValueError, "block_proportion is nan, but must lie in (0, 1]"),
    (dict(B=2), ValueError, "batch_labels holds the batch 2, but num_batches is 2"),
    (dict(B=0), ValueError, "{fn}() needs at least one batch, but num_batches is 0"),
])
@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_argument_values(hm, change, exc, msg, form):
    data = dataset(N=50, seed=14)
    args = args_for(data, **change)
    before = [a.copy() for a in args[1:4]]
    with pytest.raises(exc) as e:
        getattr(hm, form)(*args, *([2] if form == "harmony" else []))
    assert str(e.value) == msg.format(fn=form)
    assert all(bits_equal(a, b) for a, b in zip(before, args[1:4]))


def test_shapes_and_sizes(hm):
    PCs, Z, Y, lab = dataset(N=50, seed=15)
    R = np.zeros((50, Y.shape[0]), np.float32)
    rest = [params()[n] for n in NAMES]
    c = np.ascontiguousarray
    cases = [
        ((PCs[:49], Z, Y, R, lab), "PCs has shape (49, 8), but Z has shape (50, 8); they must be equal"),
        ((PCs, Z, c(Y[:, :5]), R, lab), "Y has 5 columns, but Z has 8; they must be equal"),
        ((PCs, Z, Y, c(R[:, :3]), lab), "R has shape (50, 3), but must have shape (50, 6): one row per cell of Z and "
                                     "one column per cluster of Y"),
        ((PCs, Z, Y, R, lab[:10]), "batch_labels has 10 entries, but Z has 50 rows (cells)"),
        ((PCs[:0], Z[:0], Y, R[:0], lab[:0]), "harmony() needs at least one cell, but Z has no rows"),
        ((PCs, Z, Y[:0], c(R[:, :0]), lab), "harmony() needs at least one cluster, but Y has no rows"),
    ]
    for arrays, msg in cases:
        with pytest.raises(ValueError) as e:
            hm.harmony(*arrays, *rest, 1)
        assert str(e.value) == msg
    with pytest.raises(ValueError, match=r"^harmony\(\) needs at least one thread, but num_threads is 0$"):
        hm.harmony(PCs, Z, Y, R, lab, *rest, 0)
    with pytest.raises(TypeError, match="Argument 'Z' must not be None"):
        hm.harmony(PCs, None, Y, R, lab, *rest, 1)


def test_argument_conversion(hm):
    data = dataset(N=50, seed=16)
    args = args_for(data)

    def raises(exc, msg, a, form="harmony", **kw):
        with pytest.raises(exc) as e:
            getattr(hm, form)(*a, **kw)
        assert str(e.value) == msg

    raises(TypeError, "harmony() takes exactly 20 positional arguments (19 given)", args)
    raises(TypeError, "harmony_original() takes exactly 19 positional arguments (20 given)", args + [1],
           "harmony_original")
    raises(TypeError, "harmony_original() got an unexpected keyword argument 'num_threads'", args,
           "harmony_original", num_threads=1)
    a = list(args)
    a[0] = a[0].astype(np.float64)
    raises(ValueError, "Buffer dtype mismatch, expected 'const float' but got 'double'", a + [1])
    a = list(args)
    a[4] = a[4].astype(np.int32)
    raises(ValueError, "Buffer dtype mismatch, expected 'const unsigned int' but got 'int'", a + [1])
    a = list(args)
    a[1] = np.zeros((50, 16), np.float32)[:, ::2]
    raises(ValueError, "ndarray is not C-contiguous", a + [1])
    a = list(args)
    a[2] = a[2].copy()
    a[2].flags.writeable = False
    raises(ValueError, "buffer source array is read-only", a + [1])
    raises(OverflowError, "can't convert negative value to unsigned int", args + [-1])
    raises(OverflowError, "value too large to convert to unsigned int", args + [2**32])
    a = list(args)
    a[17] = -1
    raises(OverflowError, "can't convert negative value to unsigned PY_LONG_LONG", a + [1])
    a = list(args)
    a[16] = "256"
    raises(TypeError, "an integer is required", a + [1])


def test_keywords_and_read_only_inputs(hm):
    data = dataset(N=80, seed=17)
    a = args_for(data, seed=2**64 - 1, theta=2, verbose=None, early_stopping=1, tau=-1.0)
    a[0].flags.writeable = False
    a[4] = a[4].copy()
    a[4].flags.writeable = False
    hm.harmony(*a, 2)
    b = args_for(data, seed=2**64 - 1, theta=2.0, verbose=False, early_stopping=True, tau=0.0)
    names = ["PCs", "Z", "Y", "R", "batch_labels"] + NAMES
    kw = dict(zip(names, b))
    kw["num_threads"] = 3
    hm.harmony(**dict(reversed(list(kw.items()))))
    for x, y in zip(a[1:4], b[1:4]):
        assert bits_equal(x, y)
