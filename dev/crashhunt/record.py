"""pytest plugin: record the calls the tests make into tovan's modules.

    python -m pytest -p record tests      (with this folder on PYTHONPATH)

Calls whose arguments are all small (arrays of at most 20,000 elements, short
lists, scalars) are kept, at most 60 per function, and written to the file
named by CRASHHUNT_RECORD (default crashhunt-calls.pkl) when the session ends;
calls made while TOVAN_TEST_HOLD is set (interrupt tests, whose calls run until
a signal stops them) are not.
Modules are handed to the tests through a proxy, so tests that look at the
function objects themselves (their type, __signatures__, subscripts, the
module's namespace) fail or skip while recording.  The ids of the tests that did
not pass are written, one a line, to the file named by CRASHHUNT_RERUN (if set),
to be run again without the recorder in the same interpreter: one that passes
then could not run under the recorder and is set aside, one that fails then is
a failure (dev/sanitize judges them so).
"""

import collections
import copy
import os
import pickle

import numpy as np

import tovan
import tovan._native as native

CALLS = collections.defaultdict(list)
NOT_PASSED = []
_load = native.load


def small(o, depth=0):
    if isinstance(o, np.ndarray):
        return o.size <= 20000
    if isinstance(o, (list, tuple)):
        return depth < 2 and len(o) <= 200 and all(small(x, depth + 1) for x in o)
    return isinstance(o, (int, float, str, bytes, bool, type(None), np.generic))


class Recorded:
    def __init__(self, module, name):
        object.__setattr__(self, "_module", module)
        object.__setattr__(self, "_name", name)

    def __getattr__(self, attr):
        value = getattr(self._module, attr)
        if attr.startswith("__") or type(value).__name__ != "tovan_function":
            return value
        key = (self._name, attr)

        def call(*args, **kwargs):
            # An interrupt test's call runs until the signal stops it: replayed, it would only stall.
            if "TOVAN_TEST_HOLD" in os.environ:
                return value(*args, **kwargs)
            if len(CALLS[key]) < 60 and all(map(small, args)) and all(map(small, kwargs.values())):
                try:
                    CALLS[key].append(copy.deepcopy((args, kwargs)))
                except Exception:
                    pass
            return value(*args, **kwargs)

        return call


def load(name, *args, **kwargs):
    return Recorded(_load(name, *args, **kwargs), name)


tovan.load = load
native.load = load


def pytest_runtest_logreport(report):
    if (report.failed or report.skipped) and report.nodeid not in NOT_PASSED:
        NOT_PASSED.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if os.environ.get("CRASHHUNT_RERUN"):
        with open(os.environ["CRASHHUNT_RERUN"], "w") as f:
            f.writelines(n + "\n" for n in NOT_PASSED)
    with open(os.environ.get("CRASHHUNT_RECORD", "crashhunt-calls.pkl"), "wb") as f:
        pickle.dump(dict(CALLS), f)
