"""Every step of the example pipeline makes its own outputs and changes none of its inputs.

The example hands each piece of work to `step(row, name, fn)`, and a caller
(a benchmark that times a step twice, a script that runs steps side by side)
may call `fn` again, from any thread.  Here every step of a whole analysis of
a small generated dataset runs alone, alone once more, and then from four
Python threads at once, and every run must give the lone run's bits (UMAP's
layout with several threads varies by design, so its step runs on one).
The analysis runs in a process of its own, as a step that shares an output
between its calls may crash it.  Faiss and threadpoolctl, which the example's
own steps use, are not test dependencies: an exact neighbour search in NumPy
and a plain pool of threads stand in for them.
"""

import os
import subprocess
import sys

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCRIPT = r"""
import contextlib, importlib.util, sys, threading
from concurrent.futures import ThreadPoolExecutor
import numpy as np
import scipy.sparse as sp

spec = importlib.util.spec_from_file_location("pipeline", sys.argv[1])
example = importlib.util.module_from_spec(spec)
spec.loader.exec_module(example)


@contextlib.contextmanager
def thread_pool(threads):
    with ThreadPoolExecutor(threads) as pool:
        yield pool


def nearest_neighbors(Z, k, threads):
    Z = Z.astype(np.float64)
    norms = (Z * Z).sum(1)
    squared = np.maximum(norms[:, None] + norms[None, :] - 2 * Z @ Z.T, 0)
    np.fill_diagonal(squared, np.inf)
    near = np.argpartition(squared, k, axis=1)[:, :k]
    neighbors = np.take_along_axis(near, np.argsort(np.take_along_axis(squared, near, 1), axis=1), 1)
    distances = np.sqrt(np.take_along_axis(squared, neighbors, 1)).astype(np.float32)
    return neighbors.astype(np.uint32), distances


example.thread_pool, example.nearest_neighbors = thread_pool, nearest_neighbors


def same(a, b):
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if sp.issparse(a):
        return (sp.issparse(b) and a.shape == b.shape and
                all(same(getattr(a, f), getattr(b, f)) for f in ("data", "indices", "indptr")))
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape and
                a.tobytes() == b.tobytes())
    return type(a) is type(b) and (a == b or a != a and b != b)


steps = []


def step(row, name, fn):
    alone = fn()
    ok = same(fn(), alone)
    start = threading.Barrier(4)

    def side_by_side(_):
        start.wait()
        return fn()

    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(side_by_side, range(4)))
    steps.append((name, ok, [same(r, alone) for r in together]))
    return alone


# UMAP's layout with several threads varies from run to run by design: one
# thread here, and 20 epochs, as a test needs no more.
umap_layout = example.umap_layout
example.umap_layout = lambda run, *a: umap_layout(example.Run(1, run.step, run.say), *a, epochs=20)

X, mito, true_type, true_batch, true_doublet = example.generate(3000, 10000)
example.analyse(X, mito, true_type, true_batch, true_doublet, 2, step, lambda *a: None, plot=False)
for name, again, together in steps:
    print(f"{name}: {'same' if again else 'differs'} again, {' '.join('same' if t else 'differs' for t in together)}")
"""


def test_every_step_gives_its_lone_results_again_and_from_four_threads_at_once(tmp_path):
    r = subprocess.run([sys.executable, "-c", SCRIPT, os.path.join(CHECKOUT, "examples", "pipeline.py")],
                       capture_output=True, text=True, cwd=tmp_path, timeout=900)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = r.stdout.splitlines()
    assert len(lines) > 20 and any(line.startswith("shared-neighbour graph: ") for line in lines), lines
    assert [line for line in lines if not line.endswith(": same again, same same same same")] == []
