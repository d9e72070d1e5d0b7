"""Shared benchmark runner: our kernel against what a user would otherwise call.

Each case is timed on the same data in one run, at one thread and at all cores,
and printed as kernel, peer, threads, times, ratio (peer time / our time) and
GB/s of our kernel.  Times are the best of several calls (timer.best); a row
whose figures still include a just-in-time compile of the peer's is marked,
and the table is followed by a line that says it is not fair.
"""

from dataclasses import dataclass
from typing import Callable, Optional

from machine import all_cores
from timer import best, compile_note, not_fair


@dataclass
class Case:
    name: str                              # our kernel
    peer: str                              # what a user would otherwise call
    ours: Callable[[int], object]          # ours(num_threads)
    peer_fn: Optional[Callable[[], object]]  # the peer (same data); None to skip
    nbytes: int = 0                        # bytes read + written by one call
    setup: Optional[Callable[[], object]] = None   # run before every timed call


def run(cases, threads=None, repeat=5):
    """Time every case at each thread count; print and return the rows."""
    threads = threads or [1, all_cores()]
    header = f"{'kernel':<44} {'peer':<36} {'thr':>3} {'ours ms':>9} {'peer ms':>9} {'ratio':>7} {'GB/s':>7}"
    print(header)
    print("-" * len(header))
    rows = []
    compiled = 0
    for c in cases:
        peer_t = best(c.peer_fn, repeat, c.setup) if c.peer_fn is not None else float("nan")
        for t in threads:
            ours_t = best(lambda: c.ours(t), repeat, c.setup)
            ratio = peer_t / ours_t if ours_t > 0 else float("inf")
            gbs = c.nbytes / ours_t / 1e9 if c.nbytes and ours_t > 0 else float("nan")
            rows.append(dict(kernel=c.name, peer=c.peer, threads=t, ours=ours_t, peer_time=peer_t,
                             ratio=ratio, gbs=gbs))
            row_compiled = ours_t.compiled + getattr(peer_t, "compiled", 0)
            compiled += row_compiled
            print(f"{c.name:<44} {c.peer:<36} {t:>3} {ours_t * 1e3:>9.2f} {peer_t * 1e3:>9.2f} "
                  f"{ratio:>7.2f} {gbs:>7.2f}" + compile_note(row_compiled), flush=True)
    if compiled:
        print(not_fair(compiled))
    return rows


def speedup(rows, name):
    """Our all-core speed-up over our own one-thread time for one kernel."""
    mine = [r for r in rows if r["kernel"] == name]
    one = min(r["ours"] for r in mine if r["threads"] == 1)
    many = min(r["ours"] for r in mine)
    return one / many


def print_speedups(rows):
    """One line per kernel: its all-core speed-up over its own one-thread time."""
    print()
    for name in dict.fromkeys(r["kernel"] for r in rows):
        print(f"{name:<44} all-core speed-up over 1 thread: {speedup(rows, name):.2f}")
