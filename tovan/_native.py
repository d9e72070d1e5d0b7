"""Choice of the instruction-set level whose build of the native modules runs here.

Every native module is built for the x86-64 levels 2, 3 and 4, into the
packages tovan.x86_64_v2 .. tovan.x86_64_v4.  A level is checked against this
CPU's flags before anything of it is imported: the code of a level the CPU
does not run stops the process at its first unknown instruction, where no
Python handler can catch it.
"""

import functools
import importlib
import numbers
import os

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


def _argument_level(level):
    """The checked level of `load`'s `level` argument (not None)."""
    levels = supported_levels()
    asked = f"level={level!r}"
    # A bool is an int to Python but never a level; NumPy's integers are levels.
    if isinstance(level, bool) or not isinstance(level, numbers.Integral):
        raise TypeError(f"{asked} is a {type(level).__name__}, not an x86-64 level (2, 3 or 4); "
                        f"{_cpu_runs(levels)}")
    if int(level) not in LEVELS:
        raise _not_a_level(asked, levels)
    return _runnable(int(level), asked, levels)


def best_level():
    """The level to import: TOVAN_LEVEL if set, else the highest this CPU runs.

    An empty TOVAN_LEVEL (or white space only) is unset.  ValueError if it is
    not a level, ImportError if this CPU does not run it (or, unset, when it
    runs none).
    """
    levels = supported_levels()
    forced = os.environ.get("TOVAN_LEVEL", "")
    if forced.strip():
        asked = f"TOVAN_LEVEL={forced!r}"
        if forced.strip() not in {str(level) for level in LEVELS}:
            raise _not_a_level(asked, levels)
        return _runnable(int(forced), asked, levels)
    if not levels:
        raise ImportError(f"tovan's native modules need x86-64 level 2 or higher, but {_cpu_runs(levels)}")
    return levels[-1]


def load(name, level=None):
    """Import native module `name` of the given level, or else of `best_level()`.

    The level is checked before anything of it is imported: TypeError or
    ValueError for an argument that is not a level (ValueError for a
    TOVAN_LEVEL that is not one), ImportError for a level this CPU does not
    run.
    """
    level = best_level() if level is None else _argument_level(level)
    return importlib.import_module(f"tovan.x86_64_v{level}.{name}")
