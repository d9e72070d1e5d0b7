"""Checks shared by several test files."""

import itertools
import os
import subprocess
import sys

import numpy as np


def bits_equal(a, b):
    """float32 arrays equal bit for bit (any NaN matches any NaN)."""
    a = np.asarray(a, np.float32)
    b = np.asarray(b, np.float32)
    return a.shape == b.shape and bool(np.all((a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))))


def model_table(families, name, args, params):
    """A type-generic function's signature table as [(key, qualname)], in table
    order: the product of the type families, first slowest.  `params` lists
    (family, marks) per generic parameter; a mark "arg:r" is a read-only array,
    "arg:w" a writable one and "arg:s" a scalar of that family."""
    carried = {}
    for p, (_, marks) in enumerate(params):
        for m in marks.split():
            arg, access = m.split(":")
            carried[arg] = (p, access)
    rows = []
    for combo in itertools.product(*(families[f] for f, _ in params)):
        parts = []
        for arg in args.split():
            if arg in carried:
                p, access = carried[arg]
                parts.append(("const " if access == "r" else "") + combo[p] + ("" if access == "s" else "[::1]"))
        rows.append(("|".join(combo), f"{name}[{','.join(parts)}]"))
    return rows


def assert_short_team_output(code, cwd):
    """Run `code` (with THREADS replaced) once asking 8 threads from a runtime
    that grants at most 2, once on 1 thread: both must print the same."""
    env = dict(os.environ, OMP_THREAD_LIMIT="2", OMP_DYNAMIC="true")
    a = subprocess.run([sys.executable, "-c", code.replace("THREADS", "8")], capture_output=True, text=True, env=env,
                       cwd=cwd)
    b = subprocess.run([sys.executable, "-c", code.replace("THREADS", "1")], capture_output=True, text=True, cwd=cwd)
    assert a.returncode == 0 and b.returncode == 0, a.stderr + b.stderr
    assert a.stdout == b.stdout


# Start of a subprocess script that edits a C-level table: ctypes access to
# capsules as `api` (PyCapsule_New, PyCapsule_GetPointer, PyCapsule_GetName).
CAPSULE_API = """
import ctypes
api = ctypes.pythonapi
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]
"""
