"""The level a module is loaded at is checked against the CPU before anything of it is imported.

The code of a level the CPU does not run would stop the process at its first
unknown instruction.  So `load` and `best_level` refuse, with an exception
that names what was asked and the levels the CPU runs, a TOVAN_LEVEL or a
`level` argument that is not a level or that the CPU does not run.  Every
case runs in a process of its own, whose CPU is a fake /proc/cpuinfo given by
the test-only TOVAN_TEST_PROC=dir (the loader then reads dir/cpuinfo), and
prints what it loaded or raised and the level packages it imported: none
after a refusal.  A case that imports a level the machine itself does not run
is skipped, as that import would really run the level's code, and so is one
whose level is not built here (a developer build of one level).  In a stage
of dev/build, which holds one level and is the whole package while it is on
the path, the level a case finds is the stage's: a case that finds another is
skipped too.
"""

import glob
import os
import subprocess
import sys

import pytest

from tovan._native import stage

# The flags of a CPU, as /proc/cpuinfo lists them, by the highest x86-64 level
# it runs: what every x86-64 CPU has, and what each level adds.
BASE = ("fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr sse sse2 ht "
        "syscall nx lm constant_tsc rep_good nopl")
ADDS = {
    2: "pni ssse3 cx16 sse4_1 sse4_2 popcnt lahf_lm",
    3: "fma movbe xsave avx f16c abm bmi1 avx2 bmi2",
    4: "avx512f avx512dq avx512cd avx512bw avx512vl",
}


def flags_of(level):
    return " ".join([BASE] + [ADDS[n] for n in range(2, level + 1)])


CPUS = {
    "v2": flags_of(2),
    "v3": flags_of(3),
    "v4": flags_of(4),
    # AVX-512 without its byte, word and vector-length forms: level 3 only.
    "v3-avx512f": flags_of(3) + " avx512f avx512cd avx512er avx512pf",
    # SSSE3 but neither SSE4.2 nor POPCNT: below level 2.
    "v1": BASE + " pni ssse3 cx16 sse4_1 lahf_lm",
    "no-cpuinfo": None,
}


def cpuinfo(flags):
    """Two processors of a /proc/cpuinfo with the given flags."""
    return "".join(f"processor\t: {p}\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU\nflags\t\t: {flags}\n"
                   f"bugs\t\t:\n\n" for p in (0, 1))


def runs_here():
    """The levels this machine runs: those whose flags its /proc/cpuinfo lists."""
    with open("/proc/cpuinfo") as f:
        flags = next((set(line.split(":", 1)[1].split()) for line in f if line.startswith("flags")), set())
    return [n for n in (2, 3, 4) if set(flags_of(n).split()) - set(BASE.split()) <= flags]


# The module loaded: hdf5 needs NumPy alone (corekit also loads SciPy), which
# keeps every process short.
MODULE = "hdf5"


def built(level):
    """Whether the module the cases load is built at `level` in the package the tests import."""
    import tovan

    return any(glob.glob(os.path.join(path, f"x86_64_v{level}", f"{MODULE}.*")) for path in tovan.__path__)


SCRIPT = r"""
import sys
import tovan
from tovan._native import supported_levels

call, arg, MODULE = sys.argv[1:]
np = __import__("numpy") if "np." in arg else None
print(supported_levels())
try:
    if call == "best_level":
        print("best_level", tovan.best_level())
    elif arg == "unset":
        print("loaded", tovan.load(MODULE).__name__)
    else:
        print("loaded", tovan.load(MODULE, level=eval(arg)).__name__)
except Exception as e:
    print(f"{type(e).__name__}: {e}")
print(sorted(m for m in sys.modules if m.startswith("tovan.x86_64_v")))
"""


def run(cpu, env_level, call, arg, tmp_path):
    """(levels, outcome, level packages imported) of one call in a process of its own."""
    if CPUS[cpu] is not None:
        (tmp_path / "cpuinfo").write_text(cpuinfo(CPUS[cpu]))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TOVAN_TEST_PROC=str(tmp_path))
    env.pop("TOVAN_LEVEL", None)
    if env_level is not None:
        env["TOVAN_LEVEL"] = env_level
    r = subprocess.run([sys.executable, "-P", "-c", SCRIPT, call, arg, MODULE], capture_output=True, text=True, env=env,
                       cwd=tmp_path, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    levels, outcome, imported = r.stdout.splitlines()
    return levels, outcome, imported


NOT = "not an x86-64 level (2, 3 or 4); this CPU runs"

# (CPU, TOVAN_LEVEL or None, the `level` argument as Python source or "unset", what load prints)
LOAD_CASES = [
    # The highest level the CPU runs, when nothing is asked (more in BEST_CASES).
    ("v2", None, "unset", "loaded tovan.x86_64_v2.hdf5"),
    ("v3", None, "unset", "loaded tovan.x86_64_v3.hdf5"),
    ("v4", None, "unset", "loaded tovan.x86_64_v4.hdf5"),
    ("v1", None, "unset",
     "ImportError: tovan's native modules need x86-64 level 2 or higher, but this CPU runs none of levels 2, 3 and 4"),
    # TOVAN_LEVEL: a level the CPU runs.
    ("v4", "2", "unset", "loaded tovan.x86_64_v2.hdf5"),
    ("v4", "4", "unset", "loaded tovan.x86_64_v4.hdf5"),
    # TOVAN_LEVEL: a level the CPU does not run.
    ("v3", "4", "unset", "ImportError: TOVAN_LEVEL='4' asks for x86-64 level 4, but this CPU runs levels 2 and 3"),
    ("v3-avx512f", "4", "unset",
     "ImportError: TOVAN_LEVEL='4' asks for x86-64 level 4, but this CPU runs levels 2 and 3"),
    ("v2", "3", "unset", "ImportError: TOVAN_LEVEL='3' asks for x86-64 level 3, but this CPU runs level 2 only"),
    ("v2", " 4 ", "unset", "ImportError: TOVAN_LEVEL=' 4 ' asks for x86-64 level 4, but this CPU runs level 2 only"),
    ("no-cpuinfo", "3", "unset",
     "ImportError: TOVAN_LEVEL='3' asks for x86-64 level 3, but this CPU runs level 2 only"),
    ("v1", "2", "unset",
     "ImportError: TOVAN_LEVEL='2' asks for x86-64 level 2, but this CPU runs none of levels 2, 3 and 4"),
    # TOVAN_LEVEL: not a level.
    ("v3", "5", "unset", f"ValueError: TOVAN_LEVEL='5' is {NOT} levels 2 and 3"),
    ("v3", "1", "unset", f"ValueError: TOVAN_LEVEL='1' is {NOT} levels 2 and 3"),
    ("v3", "v3", "unset", f"ValueError: TOVAN_LEVEL='v3' is {NOT} levels 2 and 3"),
    ("v3", "3.0", "unset", f"ValueError: TOVAN_LEVEL='3.0' is {NOT} levels 2 and 3"),
    ("v3", "03", "unset", f"ValueError: TOVAN_LEVEL='03' is {NOT} levels 2 and 3"),
    ("v3", "x86-64-v3", "unset", f"ValueError: TOVAN_LEVEL='x86-64-v3' is {NOT} levels 2 and 3"),
    ("v4", "5", "unset", f"ValueError: TOVAN_LEVEL='5' is {NOT} levels 2, 3 and 4"),
    ("v2", "4.0", "unset", f"ValueError: TOVAN_LEVEL='4.0' is {NOT} level 2 only"),
    ("v1", "v2", "unset", f"ValueError: TOVAN_LEVEL='v2' is {NOT} none of levels 2, 3 and 4"),
    # The argument: a level the CPU runs (over any TOVAN_LEVEL, even one that is not a level).
    ("v3", None, "2", "loaded tovan.x86_64_v2.hdf5"),
    ("v3", None, "np.int64(2)", "loaded tovan.x86_64_v2.hdf5"),
    ("v3", "4", "3", "loaded tovan.x86_64_v3.hdf5"),
    ("v3", "v3", "2", "loaded tovan.x86_64_v2.hdf5"),
    ("v3", None, "None", "loaded tovan.x86_64_v3.hdf5"),
    # The argument: a level the CPU does not run.
    ("v3", None, "4", "ImportError: level=4 asks for x86-64 level 4, but this CPU runs levels 2 and 3"),
    ("v3", "2", "4", "ImportError: level=4 asks for x86-64 level 4, but this CPU runs levels 2 and 3"),
    ("v2", None, "3", "ImportError: level=3 asks for x86-64 level 3, but this CPU runs level 2 only"),
    ("v1", None, "2", "ImportError: level=2 asks for x86-64 level 2, but this CPU runs none of levels 2, 3 and 4"),
    # The argument: not a level.
    ("v3", None, "5", f"ValueError: level=5 is {NOT} levels 2 and 3"),
    ("v3", None, "1", f"ValueError: level=1 is {NOT} levels 2 and 3"),
    ("v3", None, "-3", f"ValueError: level=-3 is {NOT} levels 2 and 3"),
    ("v4", None, "0", f"ValueError: level=0 is {NOT} levels 2, 3 and 4"),
    ("v3", None, "3.0", f"TypeError: level=3.0 is a float, {NOT} levels 2 and 3"),
    ("v3", None, "True", f"TypeError: level=True is a bool, {NOT} levels 2 and 3"),
    ("v3", None, "'3'", f"TypeError: level='3' is a str, {NOT} levels 2 and 3"),
    ("v3", None, "' '", f"TypeError: level=' ' is a str, {NOT} levels 2 and 3"),
    ("v2", None, "'v3'", f"TypeError: level='v3' is a str, {NOT} level 2 only"),
]


@pytest.mark.parametrize("cpu, env_level, arg, expected", LOAD_CASES,
                         ids=[f"{c}-env{e!r}-level{a}" for c, e, a, _ in LOAD_CASES])
def test_load_checks_the_level_before_importing_it(cpu, env_level, arg, expected, tmp_path):
    if expected.startswith("loaded"):
        level = int(expected.split(".")[1].removeprefix("x86_64_v"))
        if level not in runs_here():
            pytest.skip(f"this machine does not run level {level}")
        if not built(level):
            pytest.skip(f"{MODULE} is not built at level {level} here")
        imported = str([f"tovan.x86_64_v{level}", f"tovan.x86_64_v{level}.hdf5"])
    else:
        imported = "[]"
    assert run(cpu, env_level, "load", arg, tmp_path)[1:] == (expected, imported)


# (CPU, TOVAN_LEVEL or None, what supported_levels returns, what best_level prints)
BEST_CASES = [
    ("v2", None, [2], "best_level 2"),
    ("v3", None, [2, 3], "best_level 3"),
    ("v4", None, [2, 3, 4], "best_level 4"),
    ("v3-avx512f", None, [2, 3], "best_level 3"),
    ("no-cpuinfo", None, [2], "best_level 2"),
    ("v4", "3", [2, 3, 4], "best_level 3"),
    ("v3", "2", [2, 3], "best_level 2"),
    ("v3", " 3\n", [2, 3], "best_level 3"),
    ("v3", "", [2, 3], "best_level 3"),
    ("v3", " \t", [2, 3], "best_level 3"),
    ("v1", None, [],
     "ImportError: tovan's native modules need x86-64 level 2 or higher, but this CPU runs none of levels 2, 3 and 4"),
    ("v3", "4", [2, 3], "ImportError: TOVAN_LEVEL='4' asks for x86-64 level 4, but this CPU runs levels 2 and 3"),
    ("v2", "2.", [2], f"ValueError: TOVAN_LEVEL='2.' is {NOT} level 2 only"),
]


@pytest.mark.parametrize("cpu, env_level, levels, expected", BEST_CASES,
                         ids=[f"{c}-env{e!r}" for c, e, _, _ in BEST_CASES])
def test_levels_and_best_level_of_a_cpu(cpu, env_level, levels, expected, tmp_path):
    staged = stage()
    if expected.startswith("best_level") and staged is not None and expected != f"best_level {staged.level}":
        pytest.skip(f"the stage {staged.folder} holds level {staged.level} only")
    assert run(cpu, env_level, "best_level", "unset", tmp_path) == (str(levels), expected, "[]")

