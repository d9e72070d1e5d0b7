"""Digest what every recorded call returns, writes into its arguments, prints
and raises, so that two builds of the native modules can be shown to give the
same results bit for bit.

    python digest.py CALLS [MODULE ...] [-o OUT] [--per-function N] [--repeat R] [--recheck R2]
                     [--grain G] [--real-load] [--jobs J] [--stall SECONDS] [--address-limit GIB]
                     [--ids FILE] [--save-cases FILE] [--work DIR] [--verbose N]
    python digest.py --compare A B
    python digest.py --show ID CALLS [--grain G] [--real-load]

CALLS is a file written by record.py (the calls the test suite made, per
module and function) or a case file written by --save-cases.  Every recorded
call is replayed, and so are the variants with one argument changed
(replay.py's `variants`, which take the error paths) of N recorded calls of each
function (--per-function, default 8, evenly spread over the recorded ones).
Each call runs on fresh copies of its arguments in a child process on the
build that `tovan.load` imports, and gives one line of OUT (default standard
output):

    <id> TAB <status> TAB <digest> TAB <inputs>

<id> names the call: "module.function #012" for recorded call 12 of the
function, followed by "argument 03 variant 05" (or "<keyword> variant 05") for
a variant.  <digest> is the SHA-256 of the return value (arrays by dtype, shape,
layout and bytes; tuples, lists and dictionaries element by element; other
objects by their repr with addresses left out), every argument after the call
(the kernels write their outputs into arrays the caller allocated), the text
the call printed, the warnings it gave, and, when it raised, the exception's
type and message (and those of its causes).  <inputs> is a short digest of the
arguments before the call, so that a comparison tells different cases from
different results.  <status> is one of
    ok, raised <type>   the call returned or raised, alike in every run;
    unstable            the runs did not agree (a race between threads, such as
                        which thread's error is reported, or randomness by
                        design); <digest> says whether the runs returned,
                        raised or both.  Not compared;
    crashed <signal>    the call killed its process;
    out-of-threads      the OpenMP runtime ended the process because the system
                        refused it a thread (a call that asked for thousands);
    stalled             no progress for --stall seconds (default 2: the calls of
                        the suite take well under a second, while an iteration
                        count of 2^31 runs for minutes);
    absent              the build lacks the module or function;
    skipped             the arguments could not be copied.
After a crash or a stall the next call goes on in a new process.  The lines are
sorted by id; a header of lines starting with "#" says how the file was made
(level, cases, runs), counts each status and names the functions that are not
replayed, and why.

Every call runs once in the order of the cases; those that returned or raised
run R - 1 more times (--repeat, default 2), each time in another order, since
calls in a row in one process tend to agree where a race or the process's
history decides.  A race shows in a few calls of a function and not in every
run, so the other calls of a function with an unstable one, of the kind that
was unstable (returned or raised), run R2 more times (--recheck, default 8).

The recorded calls carry their own num_threads, and the variants of it run
each call also at 0, 1 and a few more threads.  Unless --real-load is given,
the frame is shown an idle machine (TOVAN_TEST_PROC), so that the team a call
runs on does not depend on what else runs meanwhile.  With the suite's small
inputs most kernels take one thread whatever num_threads asks; --grain 1 sets
TOVAN_TEST_GRAIN=1, a thread for every share, so that they run on several.
--jobs J (default 3) runs J child processes, each on every J-th call; a child's
address space is limited to --address-limit GiB (default 8; 0 for none).
--save-cases FILE keeps the cases (variants and choice of recorded calls
included), so that a later digest, of another build, replays exactly these
when given that file as CALLS.  --ids FILE replays only the ids listed in FILE,
one a line or as --compare prints them.  --work DIR keeps the child processes'
files and logs (default a new folder under the temporary folder); --verbose N
lists the N slowest calls.

--compare A B reads two digest files and prints the ids whose results differ,
those present in one file only, those whose inputs differ, and those that
stalled or ran out of threads in one file only (bound by the machine; look at
them), with counts per function; calls unstable in either file are left out.
It exits 0 when nothing differs (calls bound by the machine aside) and 1
otherwise.  A difference that a race rarer than the runs could see would also
show: to tell, digest the ids that differ on both builds again, under the same
conditions and with more runs (--ids FILE --repeat 10), and compare those.
--show ID replays one call here and prints its arguments, result, printed text
and digest.
"""

import argparse
import contextlib
import copy
import hashlib
import io
import os
import pickle
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from replay import variants  # noqa: E402

CASES_TAG = "tovan-digest-cases"

# Functions whose recorded calls cannot be replayed elsewhere, and why.
NOT_REPLAYABLE = {
    ("hdf5", "read_all_datasets"): "its first argument is the descriptor of a file the test opened and closed since",
    ("labels", "label"): "its arguments hold Matplotlib axes",
}


# --- the cases -------------------------------------------------------------------

class Strided:
    """A non-contiguous array in a case file (pickling would make it contiguous)."""

    def __init__(self, a):
        self.values = np.ascontiguousarray(a)


def freeze(x):
    if isinstance(x, np.ndarray) and not (x.flags.c_contiguous or x.flags.f_contiguous):
        return Strided(x)
    if isinstance(x, (list, tuple)):
        return type(x)(freeze(y) for y in x)
    if isinstance(x, dict):
        return {k: freeze(v) for k, v in x.items()}
    return x


def fresh(x):
    """A copy of a case's argument for one call, non-contiguous where the case's is."""
    if isinstance(x, Strided):
        # Every other element of a new buffer: strided, with the same values.
        buf = np.zeros(x.values.shape + (2,), x.values.dtype)
        buf[..., 0] = x.values
        return buf[..., 0]
    if isinstance(x, np.ndarray):
        return np.array(x, copy=True, order="K")
    if isinstance(x, (list, tuple)):
        return type(x)(fresh(y) for y in x)
    if isinstance(x, dict):
        return {k: fresh(v) for k, v in x.items()}
    return copy.deepcopy(x)


def spread(n, k):
    """k indices evenly spread over range(n) (all of them when k >= n)."""
    if k >= n:
        return set(range(n))
    if k <= 0:
        return set()
    if k == 1:
        return {0}
    return {round(i * (n - 1) / (k - 1)) for i in range(k)}


# A case file holds every recorded call once, as (module, function, args,
# kwargs), and every case as (id, call, where, value): the call's arguments
# with argument `where` (a position or a keyword; None for the call as
# recorded) replaced by `value`.
def make_cases(calls, per_function):
    table, cases, skipped = [], [], {}
    for (module, name), recorded in sorted(calls.items()):
        if (module, name) in NOT_REPLAYABLE:
            skipped[f"{module}.{name}"] = f"{len(recorded)} recorded calls: {NOT_REPLAYABLE[module, name]}"
            continue
        if not recorded:
            skipped[f"{module}.{name}"] = "no recorded calls"
            continue
        with_variants = spread(len(recorded), per_function)
        for j, (args, kwargs) in enumerate(recorded):
            call = f"{module}.{name} #{j:03d}"
            c = len(table)
            table.append((module, name, freeze(tuple(args)), freeze(kwargs)))
            cases.append((call, c, None, None))
            if j not in with_variants:
                continue
            for i, a in enumerate(args):
                for v, m in enumerate(variants(a)):
                    cases.append((f"{call} argument {i:02d} variant {v:02d}", c, i, freeze(m)))
            for k in sorted(kwargs):
                for v, m in enumerate(variants(kwargs[k])):
                    cases.append((f"{call} {k} variant {v:02d}", c, k, freeze(m)))
    return {CASES_TAG: 2, "calls": table, "cases": cases, "skipped": skipped, "per_function": per_function}


def case_call(data, case):
    """(module, function, args, kwargs) of a case, in the case file's form."""
    _, c, where, value = case
    module, name, args, kwargs = data["calls"][c]
    if isinstance(where, int):
        args = args[:where] + (value,) + args[where + 1:]
    elif where is not None:
        kwargs = {**kwargs, where: value}
    return module, name, args, kwargs


def load_cases(path, per_function, modules=()):
    """The cases of a case file, or those made from a file of recorded calls."""
    with open(path, "rb") as f:
        data = pickle.load(f)
    if not (isinstance(data, dict) and CASES_TAG in data):
        if modules:
            data = {k: v for k, v in data.items() if k[0] in modules}
        return make_cases(data, per_function), False
    if modules:
        data = dict(data, cases=[c for c in data["cases"] if data["calls"][c[1]][0] in modules],
                    skipped={k: v for k, v in data["skipped"].items() if k.split(".")[0] in modules})
        return data, False
    return data, True


# --- digests ---------------------------------------------------------------------

ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def feed(h, x, depth=0):
    if depth > 50:
        h.update(b"deep\n")
        return
    if isinstance(x, np.ndarray):
        layout = "C" if x.flags.c_contiguous else "F" if x.flags.f_contiguous else "S"
        h.update(f"array {x.dtype.descr!r} {x.shape} {layout}\n".encode())
        if x.dtype.hasobject:
            for y in x.ravel(order="C"):
                feed(h, y, depth + 1)
        else:
            h.update(np.ascontiguousarray(x).tobytes())
    elif isinstance(x, np.generic):
        h.update(f"scalar {x.dtype.descr!r}\n".encode())
        h.update(x.tobytes())
    elif isinstance(x, float):
        h.update(b"float " + struct.pack("<d", x) + b"\n")
    elif isinstance(x, complex):
        h.update(b"complex " + struct.pack("<dd", x.real, x.imag) + b"\n")
    elif x is None or isinstance(x, (bool, int, str, bytes)):
        h.update(f"{type(x).__name__} {x!r}\n".encode())
    elif isinstance(x, (list, tuple)):
        h.update(f"{type(x).__name__} {len(x)}\n".encode())
        for y in x:
            feed(h, y, depth + 1)
    elif isinstance(x, dict):
        h.update(f"dict {len(x)}\n".encode())
        for k, v in x.items():
            feed(h, k, depth + 1)
            feed(h, v, depth + 1)
    elif isinstance(x, BaseException):
        h.update(f"exception {type(x).__module__}.{type(x).__qualname__} {x}\n".encode())
    else:
        h.update(f"object {type(x).__module__}.{type(x).__qualname__} {ADDRESS.sub(' at 0x?', repr(x))}\n".encode())


def digest_of(*parts):
    h = hashlib.sha256()
    for p in parts:
        feed(h, p)
    return h.hexdigest()


def run_once(fn, case_args, case_kwargs):
    """(status, digest, inputs digest, details) of one call on fresh copies of its arguments."""
    try:
        args, kwargs = fresh(case_args), fresh(case_kwargs)
    except Exception as e:
        return "skipped", "-", "-", {"error": e}
    inputs = digest_of(args, kwargs)[:16]
    printed = io.StringIO()
    result = error = None
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(printed), \
            contextlib.redirect_stderr(printed):
        warnings.simplefilter("always")
        try:
            result = fn(*args, **kwargs)
        except Exception as e:
            error = e
    h = hashlib.sha256()
    if error is None:
        status = "ok"
        feed(h, "returned")
        feed(h, result)
    else:
        status = f"raised {type(error).__name__}"
        e = error
        while e is not None:
            feed(h, e)
            e = e.__cause__ or (None if e.__suppress_context__ else e.__context__)
    feed(h, "arguments after")
    feed(h, (args, kwargs))
    feed(h, "printed")
    feed(h, printed.getvalue())
    feed(h, [f"{w.category.__module__}.{w.category.__qualname__}: {w.message}" for w in caught])
    return status, h.hexdigest(), inputs, {"result": result, "error": error, "printed": printed.getvalue(),
                                           "warnings": caught, "args": args, "kwargs": kwargs}


# --- the child -------------------------------------------------------------------

def child(shard_file, results_path, limit_gib):
    """Loads its cases, waits for the number of its first call on standard input, runs from there."""
    import resource

    if limit_gib:
        resource.setrlimit(resource.RLIMIT_AS, (limit_gib << 30, limit_gib << 30))
    from tovan import load

    with open(shard_file, "rb") as f:
        data = pickle.load(f)
    todo = data["cases"]
    line = sys.stdin.readline()
    if not line.strip():
        return
    start = int(line)
    modules = {}
    with open(results_path, "a") as out:
        if start == 0:
            out.write(f"build\t{os.path.dirname(load('corekit').__file__)}\n")
        for i in range(start, len(todo)):
            module, name, args, kwargs = case_call(data, todo[i])
            try:
                if module not in modules:
                    modules[module] = load(module)
                fn = getattr(modules[module], name)
            except (ImportError, AttributeError) as e:
                out.write(f"done\t{i}\tabsent\t{digest_of(e)}\t-\t0\n")
                continue
            out.write(f"run\t{i}\n")
            out.flush()
            t0 = time.perf_counter()
            status, digest, inputs, _ = run_once(fn, args, kwargs)
            out.write(f"done\t{i}\t{status}\t{digest}\t{inputs}\t{time.perf_counter() - t0:.3f}\n")
        out.write("finished\n")
        out.flush()


# --- the parent ------------------------------------------------------------------

def signal_name(rc):
    try:
        return signal.Signals(-rc).name
    except ValueError:
        return f"exit {rc}"


def read_results(path):
    build, done, last_run, finished = None, {}, None, False
    if not os.path.exists(path):
        return build, done, last_run, finished
    with open(path) as f:
        for line in f:
            w = line.rstrip("\n").split("\t")
            if w[0] == "build":
                build = w[1]
            elif w[0] == "run":
                last_run = int(w[1])
            elif w[0] == "done" and len(w) == 6:
                done[int(w[1])] = (w[2], w[3], w[4], float(w[5]))
            elif w[0] == "finished":
                finished = True
    return build, done, last_run, finished


# A child loads its cases (a second or more) before its first call: the next
# one is started while the current one runs, so that a call that stalls or
# crashes costs no more than the wait for it.  A child has this long to make
# its first call before it counts as stalled.
STARTUP = 300


# The OpenMP runtime ends the process when the system refuses it a thread: a
# call that asked for thousands of threads got as many as the machine's limits
# allowed at that moment.
OUT_OF_THREADS = b"libgomp: Thread creation failed"


def tail_of(path, at):
    with open(path, "rb") as f:
        f.seek(at)
        return f.read(1 << 20)


def supervise(opt, shard_file, count, results, log_path, env, report):
    log = open(log_path, "ab")

    def spawn():
        return subprocess.Popen([sys.executable, "-P", os.path.abspath(__file__), "--child", shard_file, results,
                                 str(opt.address_limit)],
                                stdin=subprocess.PIPE, stdout=log, stderr=log, env=env)

    start, failed_starts, standby = 0, 0, spawn()
    while start < count:
        p, standby = standby, spawn()
        log.flush()
        log_at = os.path.getsize(log_path)
        p.stdin.write(f"{start}\n".encode())
        p.stdin.close()
        at_start = os.path.getsize(results) if os.path.exists(results) else 0
        size, since, stalled = at_start, time.time(), False
        while p.poll() is None:
            time.sleep(0.1)
            now_size = os.path.getsize(results) if os.path.exists(results) else 0
            if now_size != size:
                size, since = now_size, time.time()
            elif time.time() - since > (opt.stall if size > at_start else max(opt.stall, STARTUP)):
                p.kill()
                p.wait()
                stalled = True
        _, done, last_run, finished = read_results(results)
        if finished:
            break
        if last_run is None or last_run in done or last_run < start:
            # The child ended before its first call: try again, a few times.
            failed_starts += 1
            report(f"{os.path.basename(results)}: a child ended before its first call (exit {p.returncode})")
            if failed_starts == 3:
                report(f"{os.path.basename(results)}: given up")
                break
            continue
        failed_starts = 0
        status = "stalled" if stalled else f"crashed {signal_name(p.returncode)}"
        if not stalled and OUT_OF_THREADS in tail_of(log_path, log_at):
            status = "out-of-threads"
        with open(results, "a") as f:
            f.write(f"done\t{last_run}\t{status}\t-\t-\t{time.time() - since:.3f}\n")
        if opt.verbose or not stalled:
            report(f"{os.path.basename(results)}: call {last_run} {status}")
        start = last_run + 1
    standby.stdin.close()
    standby.wait()
    log.close()


def run_cases(opt, data, cases, work, tag, env, report):
    """{id: [(status, digest, inputs, seconds) of each time the id is in cases]}, and the builds run on."""
    jobs = max(1, min(opt.jobs, len(cases)))
    threads, shards = [], []
    for k in range(jobs):
        mine = cases[k::jobs]
        shard_file = os.path.join(work, f"{tag}-cases-{k}.pkl")
        with open(shard_file, "wb") as f:
            pickle.dump({"calls": {c[1]: data["calls"][c[1]] for c in mine}, "cases": mine}, f, protocol=4)
        results = os.path.join(work, f"{tag}-results-{k}")
        if os.path.exists(results):
            os.remove(results)
        shards.append((mine, results))
        threads.append(threading.Thread(target=supervise, args=(opt, shard_file, len(mine), results, os.path.join(
            work, f"{tag}-child-{k}.log"), env, report)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out, builds = {}, set()
    for k, (mine, results) in enumerate(shards):
        build, done, _, _ = read_results(results)
        if build:
            builds.add(build)
        for i, case in enumerate(mine):
            out.setdefault(case[0], []).append(done.get(i, ("missing", "-", "-", 0.0)))
        os.remove(os.path.join(work, f"{tag}-cases-{k}.pkl"))
    return out, builds


def fake_idle_machine(folder):
    """A /proc of an idle machine with this machine's CPU: the loader reads the CPU's flags there too."""
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile("/proc/cpuinfo", os.path.join(folder, "cpuinfo"))
    with open(os.path.join(folder, "loadavg"), "w") as f:
        f.write("0.00 0.00 0.00 1/100 1\n")
    with open(os.path.join(folder, "stat"), "w") as f:
        f.write("cpu 1000 0 1000 100000 0 0 0 0\n")


def read_ids(path):
    """The ids in a file, one a line, as --compare prints them ("<group>: <id>") or alone."""
    wanted = set()
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and not line.startswith(("A ", "B ")):
                wanted.add(line.split(": ", 1)[1] if ": " in line else line)
    return wanted


def function_of(ident):
    return ident.split(" #")[0]


def digest_main(opt):
    t0 = time.time()
    data, as_read = load_cases(opt.calls, opt.per_function, opt.modules)
    if opt.ids:
        wanted = read_ids(opt.ids)
        data = dict(data, cases=[c for c in data["cases"] if c[0] in wanted])
        as_read = False
    cases = data["cases"]
    work = opt.work or tempfile.mkdtemp(prefix="digest-")
    os.makedirs(work, exist_ok=True)
    if as_read:
        with open(opt.calls, "rb") as f:
            blob = f.read()
    else:
        blob = pickle.dumps(data, protocol=4)
    if opt.save_cases:
        with open(opt.save_cases, "wb") as f:
            f.write(blob)
    fingerprint = hashlib.sha256(blob).hexdigest()[:16]
    del blob

    env = dict(os.environ)
    env.pop("TOVAN_TEST_HOLD", None)
    env.pop("TOVAN_TEST_TEAMS", None)
    if opt.grain is not None:
        env["TOVAN_TEST_GRAIN"] = str(opt.grain)
    if not opt.real_load:
        fake_idle_machine(os.path.join(work, "proc"))
        env["TOVAN_TEST_PROC"] = os.path.join(work, "proc")
    recorded = sum(1 for c in cases if c[2] is None)
    print(f"{len(cases)} calls ({recorded} recorded, {len(cases) - recorded} variants), {opt.jobs} processes, "
          f"work in {work}", file=sys.stderr, flush=True)

    lock = threading.Lock()

    def report(text):
        with lock:
            print(text, file=sys.stderr, flush=True)

    # Every call runs once in the order of the cases; those that returned or
    # raised run --repeat - 1 more times, each time in another order: calls in a
    # row in one process tend to agree (the same threads waiting, the same memory
    # reused) where a race or the process's history decides.  A race shows in a
    # few calls of a function and not in every run, so the other calls of a
    # function with an unstable one, of the kind that was unstable (returned or
    # raised), run --recheck more times.  Runs that stalled or crashed after a
    # first run that did not are left out.
    first, builds = run_cases(opt, data, cases, work, "first", env, report)
    results = {ident: runs[0] for ident, runs in first.items()}

    def kind(status):
        return status.split()[0]

    def run_again(todo, rounds, tag, what):
        if not todo or rounds < 1:
            return
        print(f"{len(todo)} calls {what}, {rounds} times each", file=sys.stderr, flush=True)
        order = []
        for r in range(rounds):
            batch = list(todo)
            random.Random(f"{tag} {r}").shuffle(batch)
            order += batch
        again, more = run_cases(opt, data, order, work, tag, env, report)
        builds.update(more)
        for ident, runs in again.items():
            was = results[ident]
            seen = {tuple(x[:2]) for x in runs if kind(x[0]) in ("ok", "raised")} | {tuple(was[:2])}
            if len(seen) > 1:
                results[ident] = ("unstable", "|".join(sorted({kind(x[0]) for x in seen})), was[2],
                                  was[3] + sum(x[3] for x in runs))

    run_again([c for c in cases if kind(results[c[0]][0]) in ("ok", "raised")], opt.repeat - 1, "again",
              "that returned or raised again")
    racy = {}
    for ident, r in results.items():
        if r[0] == "unstable":
            racy.setdefault(function_of(ident), set()).update(r[1].split("|"))
    run_again([c for c in cases if kind(results[c[0]][0]) in racy.get(function_of(c[0]), ())], opt.recheck,
              "recheck", f"of the {len(racy)} functions with unstable ones again")

    lines, took = [], []
    for case in cases:
        status, digest, inputs, seconds = results[case[0]]
        took.append((seconds, case[0]))
        lines.append(f"{case[0]}\t{status}\t{digest}\t{inputs}")
    lines.sort()
    counts = {}
    for line in lines:
        s = line.split("\t")[1].split()[0]
        counts[s] = counts.get(s, 0) + 1
    levels = sorted({re.sub(r".*x86_64_v(\d+)$", r"\1", b) for b in builds})
    knobs = " ".join(f"{k}={env[k]}" for k in ("TOVAN_TEST_GRAIN", "OMP_NUM_THREADS", "OMP_DYNAMIC",
                                                "OMP_WAIT_POLICY") if env.get(k))
    machine = "real load" if opt.real_load else "idle machine shown"
    header = [
        f"# tovan digest: level {','.join(levels) or '?'}; {len(cases)} calls, {recorded} recorded and "
        f"{len(cases) - recorded} variants (of at most {data['per_function']} recorded calls per function); "
        f"cases {fingerprint}; {opt.repeat} runs each, {opt.recheck} more of every call of a function with an "
        f"unstable one, in shuffled rounds; {machine}{'; ' + knobs if knobs else ''}",
        "# " + ", ".join(f"{k} {counts.get(k, 0)}" for k in
                         ("ok", "raised", "unstable", "crashed", "out-of-threads", "stalled", "absent", "skipped",
                          "missing")),
    ]
    header += [f"# not replayed: {k} ({v})" for k, v in sorted(data["skipped"].items())]
    text = "\n".join(header + lines) + "\n"
    if opt.output:
        with open(opt.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    print(f"build {', '.join(sorted(builds))}; {header[1][2:]}; {time.time() - t0:.0f} s", file=sys.stderr)
    for status in ("unstable", "stalled", "out-of-threads", "crashed"):
        where = sorted({function_of(ln) for ln in lines if ln.split("\t")[1].split()[0] == status})
        if where:
            print(f"{status} in: " + ", ".join(where), file=sys.stderr)
    if opt.verbose:
        per_function = {}
        for seconds, ident in took:
            per_function[function_of(ident)] = per_function.get(function_of(ident), 0.0) + seconds
        slow = sorted(per_function.items(), key=lambda kv: -kv[1])[:5]
        print("most time in: " + ", ".join(f"{f} {s:.0f} s" for f, s in slow), file=sys.stderr)
        for seconds, ident in sorted(took, reverse=True)[:opt.verbose]:
            print(f"  {seconds:8.2f} s  {ident}", file=sys.stderr)
    return 1 if counts.get("missing") or len(builds) != 1 else 0


# --- comparison ------------------------------------------------------------------

def read_digest(path):
    header, rows = [], {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                header.append(line)
            elif line:
                ident, status, digest, inputs = line.split("\t")
                rows[ident] = (status, digest, inputs)
    return header, rows


def compare_main(a_path, b_path):
    ha, a = read_digest(a_path)
    hb, b = read_digest(b_path)

    def cases_of(header):
        m = re.search(r"cases (\w+)", header[0]) if header else None
        return m.group(1) if m else None

    if cases_of(ha) != cases_of(hb):
        print(f"note: the files digest different cases ({cases_of(ha)} and {cases_of(hb)})")
    if ha[:1] and hb[:1] and re.sub(r"cases \w+", "", ha[0]) != re.sub(r"cases \w+", "", hb[0]):
        print(f"note: the files were made differently:\n  A {ha[0]}\n  B {hb[0]}")
    groups = {"changed": [], "only in A": [], "only in B": [], "different inputs": [], "bound by time or threads": []}
    unstable = same = 0
    for ident in sorted(set(a) | set(b)):
        if ident not in b:
            groups["only in A"].append((ident, a[ident], None))
            continue
        if ident not in a:
            groups["only in B"].append((ident, None, b[ident]))
            continue
        ra, rb = a[ident], b[ident]
        if "unstable" in (ra[0], rb[0]):
            unstable += 1
        elif ra[2] != rb[2] and "-" not in (ra[2], rb[2]):
            groups["different inputs"].append((ident, ra, rb))
        elif ra[:2] == rb[:2]:
            same += 1
        elif {ra[0], rb[0]} & {"stalled", "out-of-threads"}:
            groups["bound by time or threads"].append((ident, ra, rb))
        else:
            groups["changed"].append((ident, ra, rb))

    def show(r):
        return "-" if r is None else f"{r[0]} {r[1][:12]}"

    for group, rows in groups.items():
        for ident, ra, rb in rows:
            print(f"{group}: {ident}\n    A {show(ra)}\n    B {show(rb)}")
    for group, rows in groups.items():
        if rows:
            per = {}
            for ident, _, _ in rows:
                per[function_of(ident)] = per.get(function_of(ident), 0) + 1
            print(f"{group}, by function: " + ", ".join(f"{f} {n}" for f, n in sorted(per.items())))
    print(f"same {same}, " + ", ".join(f"{g} {len(r)}" for g, r in groups.items()) +
          f", unstable (not compared) {unstable}")
    bad = any(groups[g] for g in ("changed", "only in A", "only in B", "different inputs"))
    return 1 if bad else 0


# --- one call, shown -------------------------------------------------------------

def summary(x, depth=0):
    if isinstance(x, np.ndarray):
        text = np.array2string(x.ravel()[:12], threshold=12)
        return f"array {x.dtype} {x.shape} {text}{' ...' if x.size > 12 else ''}"
    if isinstance(x, (list, tuple)) and depth < 2:
        inner = ", ".join(summary(y, depth + 1) for y in x[:8])
        return f"{type(x).__name__}[{inner}{', ...' if len(x) > 8 else ''}]"
    return repr(x)[:200]


def show_main(opt):
    # The same setting as the digest's children (read by the frame at its first call).
    if opt.grain is not None:
        os.environ["TOVAN_TEST_GRAIN"] = str(opt.grain)
    if not opt.real_load:
        folder = os.path.join(opt.work or tempfile.mkdtemp(prefix="digest-"), "proc")
        fake_idle_machine(folder)
        os.environ["TOVAN_TEST_PROC"] = folder
    from tovan import load

    data, _ = load_cases(opt.calls, opt.per_function)
    found = [c for c in data["cases"] if c[0] == opt.show]
    if not found:
        print(f"no call {opt.show!r} in {opt.calls}")
        return 2
    ident = found[0][0]
    module, name, args, kwargs = case_call(data, found[0])
    fn = getattr(load(module), name)
    status, digest, inputs, d = run_once(fn, args, kwargs)
    print(f"{ident}: {module}.{name} from {load(module).__file__}")
    for i, a in enumerate(fresh(args)):
        print(f"  argument {i}: {summary(a)}")
    for k, v in kwargs.items():
        print(f"  {k}: {summary(fresh(v))}")
    print(f"status {status}; digest {digest}; inputs {inputs}")
    if d.get("error") is not None:
        print(f"raised {type(d['error']).__module__}.{type(d['error']).__qualname__}: {d['error']}")
    else:
        print(f"returned {summary(d.get('result'))}")
    for i, a in enumerate(d.get("args", ())):
        if isinstance(a, np.ndarray):
            print(f"  argument {i} after: {summary(a)}")
    if d.get("printed"):
        print("printed:\n" + d["printed"], end="")
    for w in d.get("warnings", ()):
        print(f"warning {w.category.__name__}: {w.message}")
    return 0


def main():
    if sys.argv[1:2] == ["--child"]:
        a = sys.argv[2:]
        child(a[0], a[1], int(a[2]))
        return 0
    if sys.argv[1:2] == ["--compare"]:
        if len(sys.argv) != 4:
            sys.exit("usage: digest.py --compare A B")
        return compare_main(sys.argv[2], sys.argv[3])
    ap = argparse.ArgumentParser(description="Digest the results of recorded calls.")
    ap.add_argument("calls")
    ap.add_argument("modules", nargs="*")
    ap.add_argument("-o", "--output")
    ap.add_argument("--per-function", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--recheck", type=int, default=8)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--stall", type=float, default=2)
    ap.add_argument("--address-limit", type=int, default=8)
    ap.add_argument("--grain", type=int)
    ap.add_argument("--real-load", action="store_true")
    ap.add_argument("--work")
    ap.add_argument("--save-cases")
    ap.add_argument("--show")
    ap.add_argument("--ids")
    ap.add_argument("--verbose", type=int, default=0)
    opt = ap.parse_intermixed_args()
    if opt.show:
        return show_main(opt)
    return digest_main(opt)


if __name__ == "__main__":
    # Case files name the class of their strided arrays as this module's.
    sys.modules.setdefault("digest", sys.modules["__main__"])
    Strided.__module__ = "digest"
    sys.exit(main())
