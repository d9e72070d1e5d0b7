"""dev/build changes no folder that it did not make, and a build of it that fails leaves a stage that every import refuses.

dev/build runs here whole, as a developer runs it, with a stand-in for cmake
first on PATH: configuring notes the modules and the level, building fails
when the test asks it to (as a compile error does), and installing writes
what `cmake --install` writes into the stage, the package's Python files and
a file for each module, here a Python module that says which build made it.
Nothing compiles, so these cases take a few seconds.  Imports run in a
process of their own, on a CPU given by a fake /proc/cpuinfo as in
test_levels.py, with an installed copy of the package on the path after the
stage, holding modules of its own that must never be taken instead.
"""

import os
import shutil
import stat
import subprocess
import sys

import pytest

from test_levels import CPUS, cpuinfo

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(CHECKOUT, "dev", "build")

# The stand-in: `cmake -S SRC -B BDIR -G Ninja -DTOVAN_MODULES=a;b -DTOVAN_LEVELS=L`,
# `cmake --build BDIR -jN` and `cmake --install BDIR --prefix P`.  Every call is
# appended to $STUB_LOG; the build fails with a compiler's message when
# $STUB_FAIL is set; the modules installed say $STUB_BUILD.
STUB = r"""#!PYTHON
import os, shutil, sys
args = sys.argv[1:]
with open(os.environ["STUB_LOG"], "a") as f:
    f.write(" ".join(args) + "\n")
if args[0] == "-S":
    defs = dict(a[2:].split("=", 1) for a in args if a.startswith("-D"))
    os.makedirs(args[3], exist_ok=True)
    with open(os.path.join(args[3], "configured"), "w") as f:
        f.write(defs["TOVAN_LEVELS"] + "\n" + defs["TOVAN_MODULES"] + "\n")
elif args[0] == "--build":
    if os.environ.get("STUB_FAIL"):
        sys.exit("native/sizefit/sizefit.hpp:12:5: error: 'nonsense' does not name a type")
    open(os.path.join(args[1], "objects"), "w").close()
elif args[0] == "--install":
    with open(os.path.join(args[1], "configured")) as f:
        level, modules = f.read().split()
    package = os.path.join(args[3], "tovan")
    shutil.copytree(os.path.join(os.environ["STUB_SOURCES"], "tovan"), package, dirs_exist_ok=True,
                    ignore=lambda d, names: [n for n in names if not n.endswith(".py") and not os.path.isdir(os.path.join(d, n))])
    for m in modules.split(";"):
        with open(os.path.join(package, f"x86_64_v{level}", m + ".py"), "w") as f:
            f.write(f"BUILD = {os.environ['STUB_BUILD']!r}\n")
"""


@pytest.fixture
def tools(tmp_path):
    """Run dev/build with the stand-in cmake: build(stage, level, *modules, fail=False, name="") -> (status, stderr, calls)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    cmake = bin_dir / "cmake"
    cmake.write_text(STUB.replace("PYTHON", sys.executable))
    cmake.chmod(cmake.stat().st_mode | stat.S_IXUSR)
    log = tmp_path / "cmake.log"

    def build(stage, level, *modules, fail=False, name="new"):
        log.write_text("")
        env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", STUB_LOG=str(log),
                   STUB_SOURCES=CHECKOUT, STUB_BUILD=name)
        env.pop("STUB_FAIL", None)
        if fail:
            env["STUB_FAIL"] = "1"
        r = subprocess.run(["bash", BUILD, str(stage), str(level), *modules], capture_output=True, text=True,
                           env=env, stdin=subprocess.DEVNULL, timeout=600)
        return r.returncode, r.stderr, log.read_text().splitlines()

    return build


def tree(root):
    """{path: (kind, content)} of everything under root, links not followed."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("dir", None)
            else:
                with open(path, "rb") as f:
                    found[rel] = ("file", f.read())
    return found


def refusal(stage):
    return (f"dev/build: {stage}/tovan was not made by dev/build (it has no stage file, tovan/_stage); it is left "
            f"as it is: name another STAGE folder\n")


def a_stage(root):
    """A stage as dev/build leaves one (corekit and sizefit at level 3), made without it."""
    from tovan._native import write_stage
    package = root / "tovan"
    (package / "x86_64_v3").mkdir(parents=True)
    (package / "x86_64_v3" / "sizefit.py").write_text("BUILD = 'old'\n")
    write_stage(str(package), 3, ["sizefit"])


# What is not a stage of dev/build: made by hand, in STAGE/tovan.
def notes_beside_a_build_folder(root):
    (root / "tovan").mkdir()
    (root / "tovan" / "notes.txt").write_text("notes\n")
    (root / "_build").mkdir()
    (root / "_build" / "CMakeCache.txt").write_text("mine\n")


def a_package(root):
    shutil.copytree(os.path.join(CHECKOUT, "tovan"), root / "tovan", ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    (root / "_build").mkdir()


def a_folder_named_like_the_stage_file(root):
    (root / "tovan" / "_stage").mkdir(parents=True)
    (root / "tovan" / "_stage" / "keep.txt").write_text("keep\n")


def a_stage_file_of_something_else(root):
    (root / "tovan").mkdir()
    (root / "tovan" / "_stage").write_text("scene 1: the stage is bare\n")


def a_link_to_a_stage(root):
    a_stage(root / "elsewhere")
    (root / "tovan").symlink_to(root / "elsewhere" / "tovan")


def a_file(root):
    (root / "tovan").write_text("not a folder\n")


@pytest.mark.parametrize("make", [notes_beside_a_build_folder, a_package, a_folder_named_like_the_stage_file,
                                  a_stage_file_of_something_else, a_link_to_a_stage, a_file],
                         ids=lambda f: f.__name__)
def test_what_dev_build_did_not_make_is_refused_before_anything_is_built_or_changed(make, tools, tmp_path):
    stage = tmp_path / "S"
    stage.mkdir()
    make(stage)
    before = tree(stage)
    status, err, calls = tools(stage, 2, "sizefit")
    assert (status, err, calls) == (2, refusal(stage), [])
    assert tree(stage) == before


def run(path, code, tmp_path):
    """What `code` prints, or the exception it raises, in a process with `path` as PYTHONPATH on a level-4 CPU."""
    (tmp_path / "cpuinfo").write_text(cpuinfo(CPUS["v4"]))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(map(str, path)), TOVAN_TEST_PROC=str(tmp_path))
    env.pop("TOVAN_LEVEL", None)
    script = ("try:\n"
              f"    {code}\n"
              "except Exception as e:\n"
              "    print(f'{type(e).__name__}: {e}')\n"
              "import sys\n"
              "print(sorted(m for m in sys.modules if m.startswith('tovan.')))\n")
    r = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout.splitlines()


@pytest.fixture
def installed(tmp_path):
    """An installed copy of the package, not a stage, with a sizefit of its own at level 3."""
    root = tmp_path / "installed"
    a_package(root)
    (root / "tovan" / "x86_64_v3" / "sizefit.py").write_text("BUILD = 'installed'\n")
    return root


LOAD = "import tovan; print(tovan.load('sizefit').BUILD, tovan.load('sizefit').__file__)"


@pytest.mark.parametrize("first", ["good", "none"])
def test_a_failed_build_leaves_a_stage_that_every_import_refuses_until_a_good_one(first, tools, installed, tmp_path):
    stage = tmp_path / "S"
    if first == "good":
        assert tools(stage, 3, "sizefit", name="first")[0] == 0
        assert run([stage, installed], LOAD, tmp_path)[0] == f"first {stage}/tovan/x86_64_v3/sizefit.py"
    status, err, calls = tools(stage, 3, "sizefit", fail=True)
    assert status != 0
    assert err.endswith("native/sizefit/sizefit.hpp:12:5: error: 'nonsense' does not name a type\n"
                        f"dev/build: the build failed; {stage} holds no build until dev/build into it succeeds\n")
    assert [c.split()[0] for c in calls] == ["-S", "--build"]
    refused = (f"ImportError: the last dev/build into {stage} failed or was stopped before it finished, so it holds "
               f"no build; building again mends it: {BUILD} {stage} 3 sizefit")
    # Neither the last build's modules nor the installed copy's: nothing of the package at all, with
    # the stage alone, after a checkout (whose loader then runs) or before an installed copy.
    assert not os.path.exists(stage / "tovan" / "x86_64_v3")
    for path in ([stage], [CHECKOUT, stage, installed], [stage, installed]):
        for code in (LOAD, "import tovan.x86_64_v3.sizefit", "from tovan import _native; print(_native.stage())"):
            assert run(path, code, tmp_path) == [refused, "['tovan._native']"]
    # The stage is still dev/build's: the next good build makes it whole, from the same build folder.
    assert (stage / "_build" / "configured").exists()
    status, err, calls = tools(stage, 3, "sizefit", name="second")
    assert status == 0, err
    assert run([CHECKOUT, stage, installed], LOAD, tmp_path) == [
        f"second {stage}/tovan/x86_64_v3/sizefit.py", "['tovan._native', 'tovan.x86_64_v3', 'tovan.x86_64_v3.sizefit']"]
    with open(stage / "tovan" / "_stage") as f:
        assert f.read() == "level 3\nmodules sizefit\n"
