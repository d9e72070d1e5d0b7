"""The one clock of bench/: every benchmark times its calls here.

    times(fns, ...)    seconds per call of several functions over interleaved rounds
    best(fn, ...)      the least of those for one function (our kernel against a peer)
    once(fn)           seconds of one call, and its result (a first call, a step)
    span()             the same for a block: `with span() as s: ...`, then s.seconds

Which figure to print is the caller's choice: the best of the rounds where one
call is set against another on fixed data (noise only ever adds to a call's
time, so the least disturbed round is the nearest to what the call costs),
the median where the disturbance is the subject (thread counts compared on a
loaded machine).
"""

import time

clock = time.perf_counter


def once(fn):
    """(seconds, result) of one call of fn."""
    t0 = clock()
    result = fn()
    return clock() - t0, result


class span:
    """Seconds spent in a with-block: `with span() as s: ...; s.seconds`."""

    def __enter__(self):
        self.seconds = float("nan")
        self._t0 = clock()
        return self

    def __exit__(self, *exc):
        self.seconds = clock() - self._t0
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
            t0 = clock()
            for _ in range(n):
                fn()
            out[k].append((clock() - t0) / n)
        done += 1
    return out


def best(fn, repeat=5, setup=None, budget=0.5):
    """Least seconds of `repeat` calls or more (more while the calls are fast,
    up to 50; no more once 20 s have passed and two are done)."""
    return min(times({0: fn}, setup=setup, rounds=repeat, budget=budget, max_rounds=50, limit=20)[0])
