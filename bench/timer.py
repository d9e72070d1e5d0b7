"""The one clock of bench/: every benchmark times its calls here.

    times(fns, ...)    seconds per call of several functions over interleaved rounds
    best(fn, ...)      the least of those for one function (our kernel against a peer)
    median(samples)    the middle of those rounds (a disturbed machine's typical figure)
    once(fn)           seconds of one call, and its result (a first call, a step)
    span()             the same for a block: `with span() as s: ...`, then s.seconds

Which figure to print is the caller's choice: the best of the rounds where one
call is set against another on fixed data (noise only ever adds to a call's
time, so the least disturbed round is the nearest to what the call costs),
the median where the disturbance is the subject (thread counts compared on a
loaded machine).

Every figure is a `Seconds`, a float that also carries `compiled`: the
functions numba compiled just in time while it was being timed.  A peer that
uses numba compiles a function on its first call with new argument types,
unless numba's cache on disk holds it (the first run after an install fills
that cache), and such a compile can take far longer than the call itself.  A
figure with `compiled` > 0 is not what the call costs: `compile_note` gives
the words its printed row carries and `not_fair` the line before the figure
it went into.  The least of several rounds drops a compiling first round by
itself.  Without numba installed, nothing is ever compiled and nothing is
said.
"""

import time
from importlib.util import find_spec

clock = time.perf_counter


class Seconds(float):
    """Seconds of a timed call or block, with `compiled`: the functions numba
    compiled while it ran.  The sum of figures (or what is left of one when
    another is taken from it) carries their compiles; other arithmetic gives
    plain floats."""

    def __new__(cls, seconds, compiled=0):
        figure = super().__new__(cls, seconds)
        figure.compiled = compiled
        return figure

    def __add__(self, other):
        return Seconds(float(self) + float(other), self.compiled + getattr(other, "compiled", 0))

    __radd__ = __add__

    def __sub__(self, other):
        return Seconds(float(self) - float(other), self.compiled - getattr(other, "compiled", 0))


def _listen():
    """A count of numba's compile events from now on ([0] that grows), or
    None without numba.  numba announces each compile of a function for new
    argument types (each callee compiled along with it too) as a
    "numba:compile" event; a function loaded from its cache on disk announces
    nothing.  The clock listens from its import on, so that importing numba
    never comes between a benchmark's preparation and its first timed call."""
    if find_spec("numba") is None:
        return None
    try:
        from numba.core import event
    except ImportError:   # a numba that cannot load compiles nothing
        return None
    count = [0]

    class Counter(event.Listener):
        def on_start(self, ev):
            count[0] += 1   # numba compiles under its one global lock

        def on_end(self, ev):
            pass

    event.register("numba:compile", Counter())
    return count


_compiles = _listen()


def compiled_so_far():
    """Functions numba has compiled in this process since the clock was
    imported; always 0 without numba."""
    return 0 if _compiles is None else _compiles[0]


def compile_note(compiled):
    """What a printed row adds after its figures: nothing, or a mark (!) and
    how many functions numba compiled while they were timed."""
    if not compiled:
        return ""
    return f"  ! includes numba compiling {compiled} function{'' if compiled == 1 else 's'}"


def not_fair(compiled):
    """The line printed before a closing figure that includes `compiled` (> 0)
    just-in-time compiles."""
    return (f"not a fair figure: the times of the rows marked ! include numba compiling {compiled} "
            f"function{'' if compiled == 1 else 's'} just in time; run the command again")


def once(fn):
    """(seconds, result) of one call of fn."""
    with span() as s:
        result = fn()
    return s.seconds, result


class span:
    """Seconds spent in a with-block: `with span() as s: ...; s.seconds`."""

    def __enter__(self):
        self.seconds = Seconds(float("nan"))
        self._compiled = compiled_so_far()
        self._t0 = clock()
        return self

    def __exit__(self, *exc):
        seconds = clock() - self._t0
        self.seconds = Seconds(seconds, compiled_so_far() - self._compiled)
        return False


def _calls_per_sample(fn, sample):
    """Calls that fill about `sample` seconds (one call timed to find out)."""
    seconds, _ = once(fn)
    return max(1, min(20000, int(sample / max(seconds, 1e-7))))


def times(fns, setup=None, rounds=3, budget=1.0, max_rounds=25, sample=0.0, warm=False, limit=None):
    """Seconds per call of each function, one figure per round: {key: [s, ...]}.

    fns is a dict of functions of no argument.  Each round times every
    function once, in the dict's order, so that a change in the machine's
    load hits them alike.  Rounds go on while fewer than `rounds` are done,
    then while the rounds have taken less than `budget` seconds and fewer than
    `max_rounds` are done; past `limit` seconds (when given) no round starts
    once two are done.

    setup, when given, runs untimed before every timed sample (a call that
    changes its input).  warm=True calls every function once first (threads
    started, pages touched).  sample > 0, with no setup: a short call is
    repeated within one timed sample until the sample lasts about `sample`
    seconds, and the sample's time is shared among its calls, so that the
    clock's resolution and one call's jitter weigh less.
    """
    if warm:
        for fn in fns.values():
            if setup is not None:
                setup()
            fn()
    batch = {k: (_calls_per_sample(fn, sample) if sample > 0 and setup is None else 1) for k, fn in fns.items()}
    out = {k: [] for k in fns}
    start = clock()
    done = 0
    while done < rounds or (clock() - start < budget and done < max_rounds):
        if limit is not None and done >= 2 and clock() - start > limit:
            break
        for k, fn in fns.items():
            if setup is not None:
                setup()
            n = batch[k]
            with span() as s:
                for _ in range(n):
                    fn()
            out[k].append(Seconds(s.seconds / n, s.seconds.compiled))
        done += 1
    return out


def best(fn, repeat=5, setup=None, budget=0.5):
    """Least seconds of `repeat` calls or more (more while the calls are fast,
    up to 50; no more once 20 s have passed and two are done)."""
    return min(times({0: fn}, setup=setup, rounds=repeat, budget=budget, max_rounds=50, limit=20)[0])


def median(samples):
    """The middle of the rounds' figures (the mean of the middle two of an
    even number), with the compiles of the rounds it was taken from."""
    ordered = sorted(samples)
    middle = ordered[(len(ordered) - 1) // 2: len(ordered) // 2 + 1]
    return Seconds(sum(middle) / len(middle), sum(s.compiled for s in middle))
