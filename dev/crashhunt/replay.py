"""Replay recorded calls with one argument changed at a time, in a child
process, and report every call that kills it (a crash) or stalls it.

    python replay.py CALLS.pkl [--per-function N] [--stall SECONDS] [--address-limit GIB]
                     [--shard K/N] [--work DIR] [MODULE ...]

Arrays are emptied, shortened, transposed, retyped, made strided, or given -1,
the type's extremes or their own length at the first, middle and last element;
integers become 0, -1, 2^31, 2^32 - 1, 2^63 - 1, 2^64 - 1; floats NaN and
infinities; lists lose or repeat an element or get None.  Any exception is a
pass.  When a call ends its process instead, the child's standard error (copied
to this program's own) tells why.  If its one sanitizer report is
AddressSanitizer refusing a request over the allocation cap, the call is
written as REFUSED and is no fault (asan.py says why): a changed length asks
for such sizes on purpose.  Any other end (another report, a signal or an exit
status without one) is a CRASH, written to WORK/crash_<n>.pkl as (module,
function, args, kwargs, what changed) with the child's standard error beside it
in WORK/crash_<n>.txt.  Long calls are not always faults: an iteration count of
2^31 stalls by design, and a call that makes no progress for --stall seconds is
killed, written as STALL and skipped.  A call whose process the system kills
(SIGKILL, which nothing in the process sends: the out-of-memory killer, when
a changed count asks for more memory than the machine has) is written as
KILLED and skipped: neither a fault nor replayed to the end.  A child that ends outside a call (before
its first, while loading a module, between two calls) or makes no progress there
for --stall seconds has failed itself, not a call: that is written as
"REPLAY ERROR <exit status> <the line of its standard error that says why>" and
the replay stops, as another child would fail alike.  The child's address space
is limited to 16 GiB (--address-limit; 0 for none, as a sanitized interpreter
needs, whose shadow memory alone reserves terabytes).  --shard K/N
replays every N-th call from the K-th on (0 <= K < N), so that N processes
share the work; --work names the folder for the replay's own files (default a
new one under the temporary folder).  Its output begins with "<n> calls" and,
when every call has been replayed, ends with "finished".  Exit status: 0
without a crash, 1 with one, 2 after a REPLAY ERROR.
"""

import argparse
import copy
import os
import pickle
import random
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

# dev/sanitize runs this file with -P, which leaves its folder off the path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from asan import allocation_cap, error_line, refused_request  # noqa: E402


def variants(v):
    out = []
    if isinstance(v, np.ndarray):
        out += [None, np.zeros((0,) * v.ndim, v.dtype)]
        if v.ndim >= 1 and v.shape[0] > 0:
            out += [v[:-1].copy(), v[:1].copy()]
        if v.ndim == 2 and v.shape[1] > 0:
            out += [np.ascontiguousarray(v[:, :-1]), np.ascontiguousarray(v.T)]
        if v.size:
            flat = v.ravel()
            if v.dtype.itemsize == 1:
                out.append(np.ones_like(v))
            elif v.dtype.kind in "iu":
                info = np.iinfo(v.dtype)
                for pos in (0, v.size // 2, v.size - 1):
                    for val in (-1, info.max, info.min, v.size, v.size + 1, info.max // 2 + 1):
                        if info.min <= val <= info.max:
                            w = flat.copy()
                            w[pos] = val
                            out.append(w.reshape(v.shape))
                out.append(flat[::-1].copy().reshape(v.shape))
            elif v.dtype.kind == "f":
                for val in (np.nan, np.inf, -np.inf, -1.0, 1e30):
                    w = flat.copy()
                    with np.errstate(over="ignore"):
                        w[v.size // 2] = val
                    out.append(w.reshape(v.shape))
        if v.dtype == np.int32:
            out.append(v.astype(np.int64))
        if v.dtype == np.int64:
            out.append(v.astype(np.int32))
        if v.ndim == 1 and v.size > 2:
            out.append(v[::2])
    elif isinstance(v, bool):
        out.append(not v)
    elif isinstance(v, (int, np.integer)):
        v = int(v)
        out += [0, 1, -1, v + 1, 2 * v + 7, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1]
    elif isinstance(v, float):
        out += [float("nan"), float("inf"), -float("inf"), 0.0, -1.0, 1e300]
    elif isinstance(v, (list, tuple)):
        kind = type(v)
        out += [kind(), None]
        if len(v):
            out += [kind(v[:-1]), kind(list(v) + [v[-1]]), kind([None] + list(v[1:]))]
        for i, x in enumerate(v[:4]):
            for m in variants(x)[:6]:
                w = list(v)
                w[i] = m
                out.append(kind(w))
    elif v is None:
        out += [np.zeros(0, np.int32), np.zeros(3, np.float32)]
    return out


def cases(calls, per_function, seed=0):
    rnd = random.Random(seed)
    out = []
    for (module, name), recorded in sorted(calls.items()):
        picks = recorded if len(recorded) <= per_function else rnd.sample(recorded, per_function)
        for args, kwargs in picks:
            for i, a in enumerate(args):
                for m in variants(a):
                    out.append((module, name, args[:i] + (m,) + args[i + 1:], kwargs, f"argument {i}"))
            for k, a in kwargs.items():
                for m in variants(a):
                    out.append((module, name, args, {**kwargs, k: m}, k))
    return out


def child(case_file, start, progress_file, limit_gib):
    import resource

    if limit_gib:
        resource.setrlimit(resource.RLIMIT_AS, (limit_gib << 30, limit_gib << 30))
    from tovan import load

    todo = pickle.load(open(case_file, "rb"))
    modules = {}
    with open(progress_file, "w") as progress:
        def mark(line):
            progress.write(line + "\n")
            progress.flush()

        for i in range(start, len(todo)):
            module, name, args, kwargs, _ = todo[i]
            if module not in modules:
                modules[module] = load(module)
            function = getattr(modules[module], name)
            args, kwargs = copy.deepcopy(args), copy.deepcopy(kwargs)
            # Between "call" and "back" the process ending is the call's doing, and so is
            # freeing the arguments it wrote into; anywhere else it is the replay's own.
            mark(f"call {i}")
            try:
                function(*args, **kwargs)
            except Exception:
                pass
            del args, kwargs
            mark(f"back {i}")
        mark("done")


def last_line(path):
    """The last whole line of the child's progress file, which grows by two lines a call:
    only its end is read."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 64))
            tail = f.read().decode(errors="replace")
    except FileNotFoundError:
        return None
    lines = tail.split("\n")[:-1]   # after the last newline a line may be half written
    return lines[-1] if lines else None


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("calls")
    ap.add_argument("modules", nargs="*")
    ap.add_argument("--per-function", type=int, default=4)
    ap.add_argument("--stall", type=float, default=30)
    ap.add_argument("--address-limit", type=int, default=16)
    ap.add_argument("--shard", default="0/1")
    ap.add_argument("--work")
    opt = ap.parse_intermixed_args()
    calls = pickle.load(open(opt.calls, "rb"))
    if opt.modules:
        calls = {k: v for k, v in calls.items() if k[0] in opt.modules}
    k, n = map(int, opt.shard.split("/"))
    todo = cases(calls, opt.per_function)[k::n]
    print(f"{len(todo)} calls", flush=True)
    work = opt.work or tempfile.mkdtemp(prefix="crashhunt-")
    os.makedirs(work, exist_ok=True)
    case_file, progress_file = os.path.join(work, "cases.pkl"), os.path.join(work, "progress")
    pickle.dump(todo, open(case_file, "wb"))
    err_file = os.path.join(work, "child-stderr")
    cap = allocation_cap()
    start, crashes = 0, 0
    while start < len(todo):
        if os.path.exists(progress_file):
            os.remove(progress_file)
        with open(err_file, "wb") as err:
            p = subprocess.Popen([sys.executable, __file__, "--child", case_file, str(start), progress_file,
                                  str(opt.address_limit)], stderr=err)
        seen, since, stalled = None, time.time(), False
        while p.poll() is None:
            time.sleep(0.2)
            cur = last_line(progress_file)
            if cur != seen:
                seen, since = cur, time.time()
            elif cur is not None and time.time() - since > opt.stall:
                p.kill()
                p.wait()
                stalled = True
        with open(err_file, errors="replace") as f:
            err = f.read()
        sys.stderr.write(err)
        sys.stderr.flush()
        # A stalled child is judged by where it stalled, whatever it wrote while being killed.
        cur = seen if stalled else last_line(progress_file)
        if cur == "done":
            break
        where, _, at = (cur or "").partition(" ")
        if where != "call":
            # Before the first call, loading a module or between two calls: the child
            # failed itself, and the next would fail alike.
            why = f"no progress for {opt.stall:g} s outside a call" if stalled else error_line(err)
            print("REPLAY ERROR", p.returncode, why, flush=True)
            sys.exit(2)
        i = int(at)
        if stalled:
            print("STALL", i, todo[i][:2], todo[i][4], flush=True)
        elif (size := refused_request(err, cap)) is not None:
            print("REFUSED", p.returncode, i, todo[i][:2], todo[i][4], f"a request of {size} bytes", flush=True)
        elif p.returncode == -signal.SIGKILL:
            # Nothing in the process sends SIGKILL: the system did, for want of memory (a
            # changed count that asks for tens of gigabytes, in several replays at once).
            print("KILLED", i, todo[i][:2], todo[i][4], "by SIGKILL from outside (out of memory, most likely)",
                  flush=True)
        else:
            crashes += 1
            print("CRASH", p.returncode, i, todo[i][:2], todo[i][4], flush=True)
            pickle.dump(todo[i], open(os.path.join(work, f"crash_{i}.pkl"), "wb"))
            with open(os.path.join(work, f"crash_{i}.txt"), "w") as f:
                f.write(err)
        start = i + 1
    print("finished", flush=True)
    sys.exit(1 if crashes else 0)


if __name__ == "__main__":
    main()
