"""bench/'s clock notices a just-in-time compile inside what it times.

A peer that uses numba compiles its functions on their first call in a
process, unless numba's cache on disk holds them, and a benchmark whose
figure includes such a compile prints a wrong ratio.  The clock counts
numba's compile events within every timed region: a figure carries the
count, a printed row that includes a compile is marked with it, and a line
before the closing figure says that the figure is not fair.

numba is not a test dependency.  A stand-in numba, whose compile events a
test raises itself, checks what the clock and the benchmarks do with them;
where numba is installed, one more test checks that it announces a compile
and stays silent on a load from its cache.
"""

import abc
import importlib.machinery
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
import scipy.sparse as sp

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(CHECKOUT, "bench")
# The modules of bench/ that a test imports afresh (each keeps its own count of compiles).
FRESH = ("timer", "runner", "machine", "bench_pipeline", "pipeline")


@pytest.fixture
def bench(monkeypatch):
    """bench/ on the path, its modules imported afresh in the test and forgotten after it."""
    monkeypatch.syspath_prepend(BENCH)
    saved = {name: sys.modules.pop(name) for name in FRESH if name in sys.modules}
    yield
    for name in FRESH:
        sys.modules.pop(name, None)
    sys.modules.update(saved)


@pytest.fixture
def no_numba(monkeypatch, bench):
    monkeypatch.setitem(sys.modules, "numba", None)   # find_spec finds nothing, as without numba installed


@pytest.fixture
def jit(monkeypatch, bench):
    """A stand-in numba: jit(n) announces n compiles to the listeners of "numba:compile"."""
    listeners = []

    class Listener(abc.ABC):
        @abc.abstractmethod
        def on_start(self, event): ...

        @abc.abstractmethod
        def on_end(self, event): ...

    def register(kind, listener):
        assert isinstance(listener, Listener)
        listeners.append((kind, listener))

    event = types.ModuleType("numba.core.event")
    event.Listener, event.register = Listener, register
    core = types.ModuleType("numba.core")
    core.event = event
    numba = types.ModuleType("numba")
    numba.__spec__ = importlib.machinery.ModuleSpec("numba", None)
    numba.core = core
    for name, module in (("numba", numba), ("numba.core", core), ("numba.core.event", event)):
        monkeypatch.setitem(sys.modules, name, module)

    def announce(n=1):
        for kind, listener in listeners:
            if kind == "numba:compile":
                for _ in range(n):
                    listener.on_start(object())
                    listener.on_end(object())
    return announce


def test_a_figure_carries_the_compiles_made_while_it_was_timed(jit):
    from timer import Seconds, best, median, once, span, times

    seconds, result = once(lambda: jit(3) or "done")
    assert (result, seconds.compiled) == ("done", 3)
    assert once(lambda: None)[0].compiled == 0
    with span() as s:
        jit(2)
    assert s.seconds.compiled == 2
    jit(5)                                    # outside any timed region: nobody's figure
    got = times({"a": lambda: jit(1), "b": lambda: None}, rounds=3, budget=0)
    assert [x.compiled for x in got["a"]] == [1, 1, 1] and [x.compiled for x in got["b"]] == [0, 0, 0]
    # A figure over samples of several calls keeps every compile of its sample.
    assert all(x.compiled >= 1 for x in times({0: lambda: jit(1)}, rounds=2, budget=0, sample=1e-4)[0])

    # Sums and differences carry the compiles; a figure is still its seconds.
    total = Seconds(1.5, 2) + Seconds(0.5, 1) + 0.25
    assert (total, total.compiled) == (2.25, 3)
    rest = total - Seconds(1.0, 1)
    assert (rest, rest.compiled) == (1.25, 2)
    assert sum([Seconds(1, 1), Seconds(2, 2)]).compiled == 3

    # The least round drops a compile that only the first call made.
    first = [True]

    def compiles_once():
        if first and first.pop():
            jit(4)
    assert best(compiles_once, repeat=3, budget=0).compiled == 0
    assert best(lambda: jit(1), repeat=3, budget=0).compiled == 1
    # The median is one round's figure, or the mean of two with both rounds' compiles.
    for rounds, middle, compiled in (([Seconds(3, 1), Seconds(1), Seconds(2, 4)], 2, 4),
                                     ([Seconds(4), Seconds(1, 1), Seconds(2, 2), Seconds(3, 1)], 2.5, 3)):
        m = median(rounds)
        assert (m, m.compiled) == (middle, compiled)


@pytest.mark.parametrize("compiled, note", [
    (0, ""),
    (1, "  ! includes numba compiling 1 function"),
    (47, "  ! includes numba compiling 47 functions"),
])
def test_what_a_row_says(bench, compiled, note):
    from timer import compile_note
    assert compile_note(compiled) == note


def test_without_numba_the_clock_says_nothing(no_numba, capsys):
    from runner import Case, run
    from timer import best, once, span

    assert once(lambda: 1)[0].compiled == 0
    with span() as s:
        pass
    assert s.seconds.compiled == 0 and best(lambda: None, repeat=2).compiled == 0
    run([Case("kernel", "peer", lambda t: None, lambda: None)], threads=[1], repeat=2)
    out = capsys.readouterr().out
    assert "!" not in out and "not a fair figure" not in out and "numba" not in out
    assert "numba" not in sys.modules or sys.modules["numba"] is None


def test_a_benchmark_table_marks_a_figure_that_includes_a_jit(jit, capsys):
    from runner import Case, run
    first = [True]

    def warms_up_once():          # compiles on its first call only: the best round is fair
        if first and first.pop():
            jit(2)

    run([Case("fair", "compiles on its first call", lambda t: None, warms_up_once),
         Case("unfair", "compiles on every call", lambda t: None, lambda: jit(3))], threads=[1], repeat=2)
    lines = capsys.readouterr().out.splitlines()
    assert lines[2].startswith("fair ") and not lines[2].endswith("function") and "!" not in lines[2]
    assert lines[3].startswith("unfair ") and lines[3].endswith("  ! includes numba compiling 3 functions")
    assert lines[4] == ("not a fair figure: the times of the rows marked ! include numba compiling 3 functions "
                        "just in time; run the command again")
    assert len(lines) == 5


@pytest.mark.parametrize("compiling_rows", [{}, {"doublets": 47}, {"doublets": 40, "umap": 7}])
def test_the_whole_analysis_marks_the_steps_that_compiled(jit, capsys, monkeypatch, compiling_rows):
    """The whole-analysis benchmark's own table and closing lines, with its
    two sides stood in for: a step of the scanpy side that compiles is
    marked, and the line before the last says the figure is not fair."""
    import bench_pipeline as bp

    cells = 50
    data = (None, None, np.zeros(cells, int), np.zeros(cells, int), np.zeros(cells, bool))
    quality = dict(ari=1.0, clusters=1, called=0, true_called=0, doublets=0)

    def ours(data, threads, twice=False):
        timer = bp.Timer()
        for row, _ in bp.ROWS:
            timer.step(row, row, lambda: None)
        return timer, quality, (None, None)

    def scanpy_side(data, threads, scrublet_cells, warm_up=False):
        timer = bp.Timer()
        for row, _ in bp.ROWS:
            with timer.row(row):
                if not warm_up:
                    jit(compiling_rows.get(row, 0))
        return timer.rows, dict(quality, harmony_rounds=1, cells=cells)

    monkeypatch.setattr(bp.example, "generate", lambda *a, **k: (sp.csr_matrix((cells, 10)),) + data[1:])
    monkeypatch.setattr(bp, "ours", ours)
    monkeypatch.setattr(bp, "scanpy_side", scanpy_side)
    monkeypatch.setattr(bp, "harmony_parity", lambda *a: None)
    monkeypatch.setattr(sys, "argv", ["bench_pipeline.py", "100", "10", "10"])
    bp.main()
    lines = capsys.readouterr().out.splitlines()

    for row, label in bp.ROWS:
        line = next(x for x in lines if x.startswith(label))
        n = compiling_rows.get(row, 0)
        assert (line.endswith(f"  ! includes numba compiling {n} functions") if n else "!" not in line), line
    total = sum(compiling_rows.values())
    assert lines[-1].startswith("end to end: ours ")
    if total:
        assert lines[-2] == (f"not a fair figure: the times of the rows marked ! include numba compiling {total} "
                             "functions just in time; run the command again")
    else:
        assert not any("not a fair figure" in x or "!" in x for x in lines)


def test_numba_announces_a_compile_and_not_a_load_from_its_cache(bench, tmp_path):
    """What the clock relies on, with the real numba: a function compiled in a
    timed call is counted, and in the next process, which loads it from the
    cache on disk, nothing is."""
    pytest.importorskip("numba")
    script = tmp_path / "jit.py"
    script.write_text(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {BENCH!r})
        import numba
        from timer import best, once

        @numba.njit(cache=True)
        def cached(x):
            return x + 1

        twice = numba.njit(lambda x: 2 * x)     # not cached: compiled in every process
        first, _ = once(lambda: cached(1))
        again, _ = once(lambda: cached(2))
        print(first.compiled, again.compiled, once(lambda: twice(1))[0].compiled,
              best(lambda: twice(2.5), repeat=3).compiled)
    """))
    env = dict(os.environ, NUMBA_CACHE_DIR=str(tmp_path / "cache"))
    runs = [subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, check=True)
            .stdout.split() for _ in range(2)]
    (first, again, uncached, least), (cached_first, cached_again, uncached_again, least_again) = \
        [[int(x) for x in run] for run in runs]
    assert first >= 1 and uncached >= 1 and uncached_again >= 1       # compiled in this process
    assert cached_first == 0                                          # loaded from the cache on disk
    assert again == cached_again == least == least_again == 0         # compiled already; the best round
