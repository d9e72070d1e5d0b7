"""A stage of dev/build on the path is the whole package: every module comes from it, at its level.

dev/build builds some modules at one level into STAGE/tovan and marks the
folder with the file that names them (tovan/_native.py, write_stage).  While
the stage is on the path, every tovan.* module is imported from it, at the
staged level with no TOVAN_LEVEL to set, and a level or a module that it does
not hold is refused: nothing is ever taken from another copy of the package
on the path, an installed one or the source checkout.

The stage here is assembled as dev/build leaves one, from this checkout's
Python files and the builds the tests import (compiling corekit and a module
that binds it would add about 20 s on two cores to every run of the suite),
and an installed copy beside it holds the same builds at every level built
here.  Every case runs in a process of its own with the checkout, the stage
and the installed copy on PYTHONPATH in that order (as `PYTHONPATH=STAGE
python -m pytest` in the checkout has them, with any installed package after
them), on a CPU given by a fake /proc/cpuinfo as in test_levels.py, and
prints what it loaded or raised and the file of every tovan.* module it
imported.
"""

import ast
import glob
import os
import shutil
import subprocess
import sys

import pytest

from test_levels import CPUS, cpuinfo
from tovan._native import supported_levels, write_stage

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The stage's level: below the highest one a CPU may run, so that it is the
# stage, not the CPU, that picks it.
LEVEL = 3
# groupstat's start-up imports corekit of its own level, from C.
STAGED = ("corekit", "groupstat")
# Installed, and built at the stage's level, but not staged.
UNSTAGED = "sizefit"


def builds():
    """{(level, module): a file of its build} in the package the tests import."""
    import tovan

    found = {}
    for folder in tovan.__path__:
        for path in sorted(glob.glob(os.path.join(folder, "x86_64_v[234]", "*.so"))):
            level = int(os.path.basename(os.path.dirname(path)).removeprefix("x86_64_v"))
            found.setdefault((level, os.path.basename(path).split(".")[0]), path)
    return found


def package(root, files):
    """A copy of the package in root/tovan: this checkout's Python files and the given builds."""
    shutil.copytree(os.path.join(CHECKOUT, "tovan"), root / "tovan",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "_stage"))
    for (level, _), path in files.items():
        shutil.copy(path, root / "tovan" / f"x86_64_v{level}")


@pytest.fixture(scope="module")
def copies(tmp_path_factory):
    """(the stage, the installed copy): the folders to put on the path."""
    if LEVEL not in supported_levels():
        pytest.skip(f"this machine does not run level {LEVEL}")
    found = builds()
    missing = [m for m in STAGED + (UNSTAGED,) if (LEVEL, m) not in found]
    if missing:
        pytest.skip(f"{', '.join(missing)} not built at level {LEVEL} here")
    root = tmp_path_factory.mktemp("copies")
    stage, installed = root / "stage", root / "installed"
    package(stage, {key: path for key, path in found.items() if key in {(LEVEL, m) for m in STAGED}})
    write_stage(stage / "tovan", LEVEL, STAGED)
    package(installed, {key: path for key, path in found.items() if key[1] in STAGED + (UNSTAGED,)})
    return str(stage), str(installed)


SCRIPT = r"""
import importlib
import sys
import tovan

try:
    got = eval(sys.argv[1], {"load": tovan.load, "best_level": tovan.best_level, "import_module": importlib.import_module})
    print(f"loaded {got.__name__}" if hasattr(got, "__name__") else f"best_level {got}")
except Exception as e:
    print(f"{type(e).__name__}: {e}")
print(sorted((name, module.__file__) for name, module in sys.modules.items() if name.startswith("tovan.")))
print(tovan.__path__)
"""


def run(path, cpu, env_level, call, tmp_path):
    """(outcome, [(module, file)] of the tovan.* modules imported, the package's path) of one call."""
    (tmp_path / "cpuinfo").write_text(cpuinfo(CPUS[cpu]))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), TOVAN_TEST_PROC=str(tmp_path))
    env.pop("TOVAN_LEVEL", None)
    if env_level is not None:
        env["TOVAN_LEVEL"] = env_level
    r = subprocess.run([sys.executable, "-P", "-c", SCRIPT, call], capture_output=True, text=True, env=env,
                       cwd=tmp_path, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    outcome, imported, package_path = r.stdout.splitlines()
    return outcome, ast.literal_eval(imported), ast.literal_eval(package_path)


LOADED = ["tovan._native", "tovan.x86_64_v3", "tovan.x86_64_v3.corekit", "tovan.x86_64_v3.groupstat"]
NOTHING = ["tovan._native"]
ASKS = "asks for x86-64 level"

# (CPU, TOVAN_LEVEL or None, the call, what it prints with {stage} for the
# stage's folder, the tovan.* modules it imports)
STAGE_CASES = [
    # The stage's level, though the CPU runs a higher one.
    ("v4", None, "load('groupstat')", "loaded tovan.x86_64_v3.groupstat", LOADED),
    ("v4", None, "best_level()", "best_level 3", NOTHING),
    ("v4", " ", "load('groupstat', level=3)", "loaded tovan.x86_64_v3.groupstat", LOADED),
    ("v4", "3", "load('groupstat')", "loaded tovan.x86_64_v3.groupstat", LOADED),
    # A level the stage does not hold, though the CPU runs it.
    ("v4", "4", "load('groupstat')", f"ImportError: TOVAN_LEVEL='4' {ASKS} 4, but the stage {{stage}} holds level 3 only",
     NOTHING),
    ("v4", "2", "best_level()", f"ImportError: TOVAN_LEVEL='2' {ASKS} 2, but the stage {{stage}} holds level 3 only",
     NOTHING),
    ("v4", None, "load('groupstat', level=4)", f"ImportError: level=4 {ASKS} 4, but the stage {{stage}} holds level 3 only",
     NOTHING),
    ("v4", "3", "load('corekit', level=2)", f"ImportError: level=2 {ASKS} 2, but the stage {{stage}} holds level 3 only",
     NOTHING),
    # The CPU is asked first, and a level is checked before the stage is.
    ("v3", "4", "load('groupstat')", f"ImportError: TOVAN_LEVEL='4' {ASKS} 4, but this CPU runs levels 2 and 3", NOTHING),
    ("v2", None, "load('groupstat')", "ImportError: the stage {stage} holds x86-64 level 3, but this CPU runs level 2 only",
     NOTHING),
    ("v4", "4.0", "load('groupstat')",
     "ValueError: TOVAN_LEVEL='4.0' is not an x86-64 level (2, 3 or 4); this CPU runs levels 2, 3 and 4", NOTHING),
    # A module the stage does not hold, though the installed copy has it at the stage's level: not
    # even imported by its full name is it taken from there.
    ("v4", None, "load('sizefit')", "ImportError: sizefit is not in the stage {stage}, which holds corekit and groupstat "
     "at level 3", NOTHING),
    ("v4", "3", "load('sizefit', level=3)", "ImportError: sizefit is not in the stage {stage}, which holds corekit and "
     "groupstat at level 3", NOTHING),
    ("v4", None, "import_module('tovan.x86_64_v3.sizefit')",
     "ModuleNotFoundError: No module named 'tovan.x86_64_v3.sizefit'", ["tovan._native", "tovan.x86_64_v3"]),
]


@pytest.mark.parametrize("cpu, env_level, call, expected, imported", STAGE_CASES,
                         ids=[f"{c}-env{e!r}-{call}" for c, e, call, _, _ in STAGE_CASES])
def test_a_stage_is_the_whole_package(cpu, env_level, call, expected, imported, copies, tmp_path):
    stage, installed = copies
    outcome, modules, package_path = run([CHECKOUT, stage, installed], cpu, env_level, call, tmp_path)
    assert outcome == expected.format(stage=stage)
    assert [name for name, _ in modules] == imported
    # From the stage, every one, whatever else holds the package on the path.
    assert package_path == [os.path.join(stage, "tovan")]
    assert [name for name, file in modules if not file.startswith(os.path.join(stage, "tovan", ""))] == []


def test_without_a_stage_the_copies_on_the_path_are_searched(copies, tmp_path):
    # What is not a stage is searched as before: each level in the folders of all
    # copies of the package on the path, a module missing from all of them
    # being a plain ModuleNotFoundError.
    _, installed = copies
    path = [CHECKOUT, installed]
    outcome, modules, package_path = run(path, "v4", "3", "load('groupstat')", tmp_path)
    assert outcome == "loaded tovan.x86_64_v3.groupstat"
    assert package_path[:2] == [os.path.join(CHECKOUT, "tovan"), os.path.join(installed, "tovan")]
    assert dict(modules)["tovan.x86_64_v3.groupstat"].startswith(os.path.join(installed, "tovan", "x86_64_v3", ""))
    assert dict(modules)["tovan.x86_64_v3.corekit"].startswith(os.path.join(installed, "tovan", "x86_64_v3", ""))
    outcome, _, _ = run(path, "v4", "3", "load('nosuch')", tmp_path)
    assert outcome == "ModuleNotFoundError: No module named 'tovan.x86_64_v3.nosuch'"
