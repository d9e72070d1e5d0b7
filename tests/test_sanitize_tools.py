"""dev/sanitize's tools (the recorder, the replay, the summary), run as dev/sanitize runs them.

A sanitized build takes minutes, so the suite runs dev/sanitize with
SANITIZE_BUILD=none: the very same steps after the build, on the build installed
here and a few tests, so that a change that breaks a tool (its imports under
`python -P`, the replay's protocol, the summary's reading of the logs) fails
here.  The summary is also read from made-up logs of each way a run can end, and
the replay is run on a stand-in for tovan whose calls end their process in each
of the ways the replay tells apart.
"""

import os
import pickle
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from checks import SANITIZED

ROOT = Path(__file__).resolve().parents[1]
CRASHHUNT = ROOT / "dev" / "crashhunt"
# What dev/sanitize reads besides the arguments it is given here.
OWN = ("SANITIZE_ONLY", "SANITIZE_BUILD", "TESTS", "PYTEST_ARGS", "JOBS", "HUNT_JOBS", "PER_FUNCTION", "STALL")
# dev/sanitize's allocation cap, 12 GiB.
ASAN_OPTIONS = "max_allocation_size_mb=12288"


# Under dev/sanitize the suite runs with the sanitizers preloaded and set; the tools run
# here on stand-ins and made-up logs, with none of that (a child of the preloaded
# interpreter would otherwise report CPython's own leaks at its exit).
SANITIZER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS") if SANITIZED else ()


def environment(**settings):
    env = {k: v for k, v in os.environ.items() if k not in OWN + SANITIZER}
    env.update(settings)
    return env


@pytest.mark.skipif(SANITIZED, reason="dev/sanitize runs these tools itself on this build")
def test_sanitize_runs_its_tools_on_the_installed_build(tmp_path):
    # test_sizefit.py is quick, and half its tests look at the function objects, which
    # fail under the recorder and are set aside when they pass without it.
    r = subprocess.run(["bash", str(ROOT / "dev" / "sanitize"), str(tmp_path)], capture_output=True, text=True,
                       env=environment(SANITIZE_BUILD="none", PYTHON=sys.executable, TESTS="tests/test_sizefit.py",
                                       PER_FUNCTION="1", HUNT_JOBS="2"))
    assert r.returncode == 0, r.stdout + r.stderr
    summary = r.stdout.split("== summary\n", 1)[1].splitlines()
    assert re.fullmatch(r"times: build \d+ s, tests \d+ s, crash hunt \d+ s", summary[0])
    tests = re.fullmatch(r"tests: (\d+) passed while recording, (\d+) set aside \(they look at the function "
                         r"objects\) and passed without the recorder, 0 skipped", summary[1])
    assert tests and int(tests[1]) > 0 and int(tests[2]) > 0, summary
    hunt = re.fullmatch(r"crash hunt: (\d+) calls replayed, 0 crashed, 0 ended by a refused huge allocation "
                        r"\(not a fault\)", summary[2])
    logs = [(tmp_path / "hunt" / f"{k}.log").read_text() for k in range(2)]
    announced = [int(re.search(r"^(\d+) calls$", log, re.M)[1]) for log in logs]
    assert hunt and int(hunt[1]) > 0 and int(hunt[1]) == sum(announced), summary
    assert all(log.endswith("finished\ndev/sanitize: exit status 0\n") for log in logs), logs
    assert summary[3:] == [f"sanitizer reports: 0, and 0 refused huge allocations (full text in "
                           f"{tmp_path}/tests-recording.log {tmp_path}/tests.log {tmp_path}/hunt/*.log)"]


# --- the summary, from made-up logs ---------------------------------------------------------

RECORDING = "..FF.F\n3 failed, 24 passed in 0.84s\ndev/sanitize: exit status 1\n"
AGAIN = "...\n3 passed in 0.27s\ndev/sanitize: exit status 0\n"
TESTS_LINE = ("tests: 24 passed while recording, 3 set aside (they look at the function objects) and passed "
              "without the recorder, 0 skipped")
FINISHED = "41 calls\nfinished\ndev/sanitize: exit status 0\n"
# replay.py as it ended when it could not import asan.py beside it under -P.
IMPORT_FAILED = textwrap.dedent("""\
    Traceback (most recent call last):
      File "/src/dev/crashhunt/replay.py", line 41, in <module>
        from asan import allocation_cap, refused_request
    ModuleNotFoundError: No module named 'asan'
    dev/sanitize: exit status 1
    """)
OVERFLOW = textwrap.dedent("""\
    ==71==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000a0 at pc 0x7f3 bp 0x7ff sp 0x7fe
    READ of size 4 at 0x602000000a0 thread T0
        #0 0x7f3 in tovan::sievel::cut<int>(...) /src/native/sievel/cut.hpp:12
        #1 0x7f4 in call /src/native/frame/bind/call.hpp:90
    SUMMARY: AddressSanitizer: heap-buffer-overflow /src/native/sievel/cut.hpp:12 in cut
    """)
HUGE = textwrap.dedent("""\
    ==72==ERROR: AddressSanitizer: requested allocation size 0x400000000 (0x400001000 after adjustments for \
    alignment, red zones etc.) exceeds maximum supported size of 0x300000000 (thread T0)
        #0 0x7f1 in operator new(unsigned long)
        #1 0x7f2 in tovan::dispick::bins(...) /src/native/dispick/bins.hpp:30
    SUMMARY: AddressSanitizer: allocation-size-too-big in operator new(unsigned long)
    """)
OVERFLOW_UB = ("/src/native/rowkit/sum.hpp:40:7: runtime error: signed integer overflow: 2147483647 + 1 "
               "cannot be represented in type 'int'\n")
REPORTS_NONE = "sanitizer reports: 0, and 0 refused huge allocations (full text in {d}/tests-recording.log " \
               "{d}/tests.log {d}/hunt/*.log)"

# (made-up files of DIR, the summary's lines after the times, its exit status)
SUMMARIES = {
    "clean": (
        {"hunt/0.log": FINISHED, "hunt/1.log": "40 calls\nfinished\ndev/sanitize: exit status 0\n"},
        [TESTS_LINE, "crash hunt: 81 calls replayed, 0 crashed, 0 ended by a refused huge allocation (not a fault)",
         REPORTS_NONE], 0),
    "replay fails at import": (
        {"hunt/0.log": IMPORT_FAILED, "hunt/1.log": IMPORT_FAILED},
        [TESTS_LINE, "crash hunt: did not run: none of its 2 replay processes finished",
         "  {d}/hunt/0.log: replay.py failed (exit status 1): ModuleNotFoundError: No module named 'asan'",
         "  {d}/hunt/1.log: replay.py failed (exit status 1): ModuleNotFoundError: No module named 'asan'",
         REPORTS_NONE], 1),
    "one replay process killed": (
        {"hunt/0.log": FINISHED, "hunt/1.log": "40 calls\ndev/sanitize: exit status 137\n"},
        [TESTS_LINE, "crash hunt: did not run through: 1 of its 2 replay processes did not finish",
         "  {d}/hunt/1.log: replay.py ended before it finished (exit status 137), no error written",
         "crash hunt, what ran: 41 calls replayed by the 1 that finished, 0 crashed, 0 ended by a refused huge "
         "allocation (not a fault)",
         REPORTS_NONE], 1),
    "replay error": (
        {"hunt/0.log": FINISHED,
         "hunt/1.log": "40 calls\nREPLAY ERROR 1 ImportError: cannot load sievel\ndev/sanitize: exit status 2\n"},
        [TESTS_LINE, "crash hunt: did not run through: 1 of its 2 replay processes did not finish",
         "  {d}/hunt/1.log: its child failed outside a call (exit status 1): ImportError: cannot load sievel",
         "crash hunt, what ran: 41 calls replayed by the 1 that finished, 0 crashed, 0 ended by a refused huge "
         "allocation (not a fault)",
         REPORTS_NONE], 1),
    "crash": (
        {"hunt/0.log": FINISHED,
         "hunt/1.log": "40 calls\n" + OVERFLOW + "CRASH -6 7 ('sievel', 'cut') argument 0\nfinished\n"
                       "dev/sanitize: exit status 1\n"},
        [TESTS_LINE, "crash hunt: 81 calls replayed, 1 crashed (a fault: CRASH above; each call in "
                     "{d}/hunt/*/crash_N.pkl, its report beside it), 0 ended by a refused huge allocation (not a fault)",
         "       1 x native/sievel/cut.hpp:12: heap-buffer-overflow",
         REPORTS_NONE.replace("reports: 0", "reports: 1")], 1),
    "refused allocation": (
        {"hunt/0.log": FINISHED,
         "hunt/1.log": "40 calls\n" + HUGE + "REFUSED -6 9 ('dispick', 'bins') argument 2 a request of 17179869184 "
                       "bytes\nfinished\ndev/sanitize: exit status 0\n"},
        [TESTS_LINE, "crash hunt: 81 calls replayed, 0 crashed, 1 ended by a refused huge allocation (not a fault)",
         "       1 x native/dispick/bins.hpp:30: a huge request refused by the allocator (not a fault)",
         REPORTS_NONE.replace("and 0 refused", "and 1 refused")], 0),
    "killed by the system": (
        {"hunt/0.log": FINISHED,
         "hunt/1.log": "40 calls\nKILLED 7 ('harmonize', 'label_transfer') argument 2 by SIGKILL from outside (out "
                       "of memory, most likely)\nfinished\ndev/sanitize: exit status 0\n"},
        [TESTS_LINE, "crash hunt: 81 calls replayed, 0 crashed, 0 ended by a refused huge allocation (not a fault), "
                     "1 killed by the system (KILLED above: out of memory, most likely; not a fault, and not replayed "
                     "to the end)",
         REPORTS_NONE], 0),
    "sanitizer report while testing": (
        {"tests-recording.log": "..\n" + OVERFLOW_UB + "dev/sanitize: exit status 134\n", "rerun.txt": None,
         "hunt/0.log": FINISHED},
        ["tests: the recording run did not finish (exit 134; see {d}/tests-recording.log)",
         "crash hunt: 41 calls replayed, 0 crashed, 0 ended by a refused huge allocation (not a fault)",
         "       1 x native/rowkit/sum.hpp:40: signed integer overflow",
         REPORTS_NONE.replace("reports: 0", "reports: 1")], 1),
}


@pytest.mark.parametrize("case", SUMMARIES)
def test_summary(tmp_path, case):
    files, want, status = SUMMARIES[case]
    files = {"tests-recording.log": RECORDING, "rerun.txt": "tests/test_x.py::test_a\n", "tests.log": AGAIN,
             "calls.pkl": "recorded", **files}
    for name, text in files.items():
        if text is not None:
            (tmp_path / name).parent.mkdir(exist_ok=True)
            (tmp_path / name).write_text(text)
    r = subprocess.run([sys.executable, "-P", str(CRASHHUNT / "summary.py"), str(tmp_path), "--times", "200", "90",
                        "600"], capture_output=True, text=True, env=environment(ASAN_OPTIONS=ASAN_OPTIONS))
    assert r.stderr == ""
    assert r.stdout.splitlines() == ["times: build 200 s, tests 90 s, crash hunt 600 s",
                                     *(line.format(d=tmp_path) for line in want)]
    assert r.returncode == status


# --- the replay, on a stand-in for tovan ---------------------------------------------------

STAND_IN = '''
import os
import signal
import sys
import types


def refused(x):
    print("==9==ERROR: AddressSanitizer: requested allocation size 0x400000000 (0x400001000 after adjustments "
          "for alignment, red zones etc.) exceeds maximum supported size of 0x300000000 (thread T0)",
          file=sys.stderr, flush=True)
    os.abort()


def raises(x):
    raise ValueError(x)


def killed(x):
    os.kill(os.getpid(), signal.SIGKILL)


class Vanishing:
    def __getattr__(self, name):
        print("the stand-in ended the process outside a call", file=sys.stderr, flush=True)
        os._exit(3)


def load(name):
    if name == "broken":
        raise ImportError(f"the stand-in cannot load {name}")
    if name == "vanishing":
        return Vanishing()
    return types.SimpleNamespace(returns=lambda x: x, raises=raises, aborts=lambda x: os.abort(), refused=refused,
                                 killed=killed)
'''

# (recorded functions, each called once with one argument, which the replay changes once; the
# replay's output, its exit status)
REPLAYS = {
    "calls return and raise": ([("a", "raises"), ("a", "returns")], ["2 calls", "finished"], 0),
    "a call crashes": ([("a", "aborts"), ("a", "returns")],
                       ["2 calls", "CRASH -6 0 ('a', 'aborts') argument 0", "finished"], 1),
    "a call's allocation is refused": (
        [("a", "refused"), ("a", "returns")],
        ["2 calls", "REFUSED -6 0 ('a', 'refused') argument 0 a request of 17179869184 bytes", "finished"], 0),
    "a call is killed by the system": (
        [("a", "killed"), ("a", "returns")],
        ["2 calls", "KILLED 0 ('a', 'killed') argument 0 by SIGKILL from outside (out of memory, most likely)",
         "finished"], 0),
    "loading fails before the first call": (
        [("broken", "returns")], ["1 calls", "REPLAY ERROR 1 ImportError: the stand-in cannot load broken"], 2),
    "loading fails between calls": (
        [("a", "returns"), ("broken", "returns")],
        ["2 calls", "REPLAY ERROR 1 ImportError: the stand-in cannot load broken"], 2),
    "the process ends between calls": (
        [("a", "returns"), ("vanishing", "returns")],
        ["2 calls", "REPLAY ERROR 3 the stand-in ended the process outside a call"], 2),
}


@pytest.mark.parametrize("case", REPLAYS)
def test_replay_tells_a_crash_from_its_own_failure(tmp_path, case):
    functions, want, status = REPLAYS[case]
    (tmp_path / "tovan").mkdir()
    (tmp_path / "tovan" / "__init__.py").write_text(STAND_IN)
    with open(tmp_path / "calls.pkl", "wb") as f:
        pickle.dump({key: [((True,), {})] for key in functions}, f)
    r = subprocess.run([sys.executable, "-P", str(CRASHHUNT / "replay.py"), str(tmp_path / "calls.pkl"),
                        "--work", str(tmp_path / "work")], capture_output=True, text=True, cwd=tmp_path,
                       env=environment(PYTHONPATH=str(tmp_path), ASAN_OPTIONS=ASAN_OPTIONS))
    assert r.stdout.splitlines() == want, r.stderr
    assert r.returncode == status
    crashed = [p.name for p in (tmp_path / "work").iterdir() if p.name.startswith("crash_")]
    assert sorted(crashed) == (["crash_0.pkl", "crash_0.txt"] if status == 1 else [])
