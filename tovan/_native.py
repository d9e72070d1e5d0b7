"""Choice of the instruction-set level whose build of the native modules runs here."""

import importlib
import os

_LEVEL_FLAGS = {
    2: {"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"},
    3: {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    4: {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def supported_levels():
    """Levels this CPU runs, ascending."""
    flags = _cpu_flags()
    levels = []
    need = set()
    for level in (2, 3, 4):
        need |= _LEVEL_FLAGS[level]
        if need <= flags:
            levels.append(level)
    return levels or [2]


def best_level():
    """The level to import: TOVAN_LEVEL if set, else the highest this CPU runs."""
    forced = os.environ.get("TOVAN_LEVEL")
    if forced:
        return int(forced)
    return supported_levels()[-1]


def load(name, level=None):
    """Import native module `name` of the given (or best) level."""
    level = best_level() if level is None else level
    return importlib.import_module(f"tovan.x86_64_v{level}.{name}")
