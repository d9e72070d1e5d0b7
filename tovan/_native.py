"""Choice of the instruction-set level whose build of the native modules runs here.

Every native module is built for the x86-64 levels 2, 3 and 4, into the
packages tovan.x86_64_v2 .. tovan.x86_64_v4.  A level is checked against this
CPU's flags before anything of it is imported: the code of a level the CPU
does not run stops the process at its first unknown instruction, where no
Python handler can catch it.

A stage of dev/build (some modules built at one level from the sources at
hand) is the whole package while it is on the path (tovan/__init__.py): its
level is the one loaded, and a level or a module it does not hold is refused,
never taken from an installed copy.  A stage whose last build did not finish
is refused whole, at import.
"""

import collections
import functools
import importlib
import numbers
import os
import sys

LEVELS = (2, 3, 4)

# The /proc/cpuinfo flags of the instructions that each level adds to the one
# below it (SSE3 shows as "pni", LZCNT as "abm").
_LEVEL_FLAGS = {
    2: {"cx16", "lahf_lm", "pni", "popcnt", "sse4_1", "sse4_2", "ssse3"},
    3: {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    4: {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}


def _cpuinfo_path():
    # Test-only: TOVAN_TEST_PROC=dir reads the CPU's flags from dir/cpuinfo
    # instead of /proc/cpuinfo (as the frame reads dir/loadavg and dir/stat
    # there, native/frame/load.cpp), so that a test states which levels the
    # CPU runs.
    return os.path.join(os.environ.get("TOVAN_TEST_PROC") or "/proc", "cpuinfo")


@functools.lru_cache(maxsize=None)
def _cpu_flags(path):
    """The flags of the first CPU in `path`; None when it cannot be read or lists no flags."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("flags"):
                    return frozenset(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


def supported_levels():
    """Levels this CPU runs, ascending.

    From the flags in /proc/cpuinfo; when they cannot be read, level 2 alone
    (the lowest built), as nothing tells more.  Empty for a CPU whose flags
    lack some of level 2's.
    """
    flags = _cpu_flags(_cpuinfo_path())
    if flags is None:
        return [2]
    levels = []
    need = set()
    for level in LEVELS:
        need |= _LEVEL_FLAGS[level]
        if need <= flags:
            levels.append(level)
    return levels


# The file that makes a folder of the package a stage, written by dev/build
# alone (write_stage, write_unfinished_stage), and its mark: dev/build
# replaces no folder without it.  tovan/__init__.py looks for it by this name
# before anything of the package is imported.  It holds "level L" and
# "modules NAME...", or, from the start of a build until its modules are in
# place, "unfinished COMMAND", the command that builds the stage again.
STAGE_FILE = "_stage"

Stage = collections.namedtuple("Stage", "folder level modules")


def _write_stage_file(package, text):
    # Whole or not at all: a reader never sees half of it.
    path = os.path.join(package, STAGE_FILE)
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def write_stage(package, level, modules):
    """Mark `package`, a folder `tovan` that holds `modules` built at `level`, as a stage."""
    _write_stage_file(package, f"level {int(level)}\nmodules {' '.join(sorted(set(modules)))}\n")


def write_unfinished_stage(package, command):
    """Mark `package` as a stage whose build by `command` has not finished: every import of it is refused."""
    _write_stage_file(package, f"unfinished {command}\n")


def _stage_fields(package):
    with open(os.path.join(package, STAGE_FILE)) as f:
        return dict(line.split(" ", 1) for line in f.read().splitlines())


def made_by_dev_build(package):
    """Whether `package` is a folder (not a link) whose stage file dev/build wrote, finished or not."""
    path = os.path.join(package, STAGE_FILE)
    if os.path.islink(package) or not os.path.isdir(package) or os.path.islink(path) or not os.path.isfile(path):
        return False
    try:
        fields = _stage_fields(package)
    except (OSError, ValueError):   # unreadable, not text, or lines that are not fields
        return False
    return "unfinished" in fields or (fields.get("level") in {str(level) for level in LEVELS} and "modules" in fields)


def stage():
    """The Stage the package is (the folder on the path, its level and modules), or None.

    ImportError when the stage's last build did not finish (it failed or was
    stopped), as the stage then holds no build.
    """
    for package in sys.modules[__package__].__path__:
        if not os.path.isfile(os.path.join(package, STAGE_FILE)):
            continue
        fields = _stage_fields(package)
        folder = os.path.dirname(package)
        if "unfinished" in fields:
            raise ImportError(f"the last dev/build into {folder} failed or was stopped before it finished, so it "
                              f"holds no build; building again mends it: {fields['unfinished']}")
        return Stage(folder, int(fields["level"]), fields["modules"].split())
    return None


def _and(names):
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def _staged(level, asked, staged):
    """`level` if the stage `staged` (or no stage) holds it; else ImportError, naming how it was `asked` for."""
    if staged is not None and level != staged.level:
        raise ImportError(f"{asked} asks for x86-64 level {level}, but the stage {staged.folder} holds level "
                          f"{staged.level} only")
    return level


def _cpu_runs(levels):
    if not levels:
        return "this CPU runs none of levels 2, 3 and 4"
    if len(levels) == 1:
        return f"this CPU runs level {levels[0]} only"
    return f"this CPU runs levels {', '.join(map(str, levels[:-1]))} and {levels[-1]}"


def _not_a_level(asked, levels):
    return ValueError(f"{asked} is not an x86-64 level (2, 3 or 4); {_cpu_runs(levels)}")


def _runnable(level, asked, levels):
    """`level` if this CPU runs it; else ImportError, naming how it was `asked` for."""
    if level not in levels:
        raise ImportError(f"{asked} asks for x86-64 level {level}, but {_cpu_runs(levels)}")
    return level


def _argument_level(level, staged):
    """The checked level of `load`'s `level` argument (not None), in the stage `staged` if not None."""
    levels = supported_levels()
    asked = f"level={level!r}"
    # A bool is an int to Python but never a level; NumPy's integers are levels.
    if isinstance(level, bool) or not isinstance(level, numbers.Integral):
        raise TypeError(f"{asked} is a {type(level).__name__}, not an x86-64 level (2, 3 or 4); "
                        f"{_cpu_runs(levels)}")
    if int(level) not in LEVELS:
        raise _not_a_level(asked, levels)
    return _staged(_runnable(int(level), asked, levels), asked, staged)


def _level(staged):
    """best_level, in the stage `staged` if not None."""
    levels = supported_levels()
    forced = os.environ.get("TOVAN_LEVEL", "")
    if forced.strip():
        asked = f"TOVAN_LEVEL={forced!r}"
        if forced.strip() not in {str(level) for level in LEVELS}:
            raise _not_a_level(asked, levels)
        return _staged(_runnable(int(forced), asked, levels), asked, staged)
    if not levels:
        raise ImportError(f"tovan's native modules need x86-64 level 2 or higher, but {_cpu_runs(levels)}")
    if staged is not None:
        if staged.level not in levels:
            raise ImportError(f"the stage {staged.folder} holds x86-64 level {staged.level}, but {_cpu_runs(levels)}")
        return staged.level
    return levels[-1]


def best_level():
    """The level to import: TOVAN_LEVEL if set, else a stage's level, else the highest this CPU runs.

    An empty TOVAN_LEVEL (or white space only) is unset.  ValueError if it is
    not a level, ImportError if this CPU does not run it (or, unset, when it
    runs none, or not the stage's level), or if a stage does not hold it.
    """
    return _level(stage())


def load(name, level=None):
    """Import native module `name` of the given level, or else of `best_level()`.

    The level is checked before anything of it is imported: TypeError or
    ValueError for an argument that is not a level (ValueError for a
    TOVAN_LEVEL that is not one), ImportError for a level this CPU does not
    run, then, in a stage, ImportError for a level or a module the stage does
    not hold.
    """
    staged = stage()
    level = _level(staged) if level is None else _argument_level(level, staged)
    if staged is not None and name not in staged.modules:
        raise ImportError(f"{name} is not in the stage {staged.folder}, which holds {_and(staged.modules)} at "
                          f"level {staged.level}")
    return importlib.import_module(f"tovan.x86_64_v{level}.{name}")
