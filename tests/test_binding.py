"""Binding of corekit's C-level functions by the other modules at start-up."""

import subprocess
import sys

import pytest

from checks import CAPSULE_API
from tovan import best_level

PRELUDE = CAPSULE_API + """
from tovan import load
ck = load("corekit")
table = ck.__tovan_capi__
def old_name(c):
    return api.PyCapsule_GetName(c)
def address(c):
    return api.PyCapsule_GetPointer(c, old_name(c))
keep = []
def capsule(name, signature):
    keep.append(signature)   # the capsule borrows its name
    return api.PyCapsule_New(address(table[name]), signature, None)
"""


def run(edit):
    code = PRELUDE + edit + "\ntry:\n    load('sievel')\n    print('OK')\nexcept Exception as e:\n    print(type(e).__name__, e)\n"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def corekit_name():
    return f"tovan.x86_64_v{best_level()}.corekit"


def test_binds_normally():
    assert run("") == "OK"


def test_bracket_names_missing_fall_back_to_instance_names():
    assert run("del table['get_thread_offset[const int[::1]]']\n"
               "del table['get_thread_offset[const long long[::1]]']") == "OK"


def test_both_names_missing_is_import_error():
    out = run("del table['get_thread_offset[const long long[::1]]']\n"
              "del table['__tovan_fuse_1get_thread_offset']")
    assert out == f"ImportError {corekit_name()} does not export expected C function __tovan_fuse_1get_thread_offset"


@pytest.mark.parametrize("name", ["get_thread_offset[const int[::1]]", "__tovan_fuse_0get_thread_offset"])
def test_wrong_signature_is_type_error(name):
    edit = f"table[{name!r}] = capsule({name!r}, b'tovan_row_range (tovan_view, unsigned int const,  unsigned int const)')"
    if name.startswith("__"):
        edit += "\ndel table['get_thread_offset[const int[::1]]']"
    out = run(edit)
    assert out == (f"TypeError C function {corekit_name()}.{name} has wrong signature (expected "
                   "tovan_row_range (tovan_view, unsigned int const, unsigned int const), got "
                   "tovan_row_range (tovan_view, unsigned int const,  unsigned int const))")


def test_same_addresses_under_both_names():
    code = PRELUDE + """
for i, b in [("__tovan_fuse_0get_thread_offset", "get_thread_offset[const int[::1]]"),
             ("__tovan_fuse_1get_thread_offset", "get_thread_offset[const long long[::1]]")]:
    assert address(table[i]) == address(table[b])
    assert old_name(table[i]) == old_name(table[b])
print("OK")
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.stdout.strip() == "OK", r.stderr
