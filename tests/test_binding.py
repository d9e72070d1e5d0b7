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


# A start-up that leaves out a function its module's code calls: TOVAN_TEST_UNBIND
# drops it from the bindings, as a forgotten name in before_functions would.
# corekit starts first, as it would in any session, with everything bound.
UNBIND = """
import os, sys
from tovan import load
load("corekit")
os.environ["TOVAN_TEST_UNBIND"] = sys.argv[2]
try:
    load(sys.argv[1])
    print("OK")
except Exception as e:
    print(type(e).__name__, e)
"""


def load_without(module, function):
    r = subprocess.run([sys.executable, "-c", UNBIND, module, function], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def refusal(module, function):
    return (f"ImportError {module} calls corekit's C-level function {function}, which its start-up does not bind: "
            f"name it in bind_corekit() in before_functions of native/{module}/module.cpp")


@pytest.mark.parametrize("module, function", [
    ("sievel", "get_thread_offset"),
    ("doublets", "max_heap_pop"),
    ("embed", "random_normal"),
    ("leiden", "randint"),
    # harmonize binds all four instances and calls one of them
    ("harmonize", "bin_count_nogil"),
])
def test_a_module_calling_a_function_it_did_not_bind_does_not_start(module, function):
    assert load_without(module, function) == refusal(module, function)


def test_a_module_calling_blas_it_did_not_bind_does_not_start():
    assert load_without("harmonize", "sgemv") == (
        "ImportError harmonize calls SciPy's BLAS function sgemv, which its start-up does not bind: call "
        "bind_scipy_blas() in before_functions of native/harmonize/module.cpp")


@pytest.mark.parametrize("module, function", [
    ("kshare", "get_thread_offset"),   # bound, never called
    ("sizefit", "get_thread_offset srand randint sgemm"),   # binds and calls nothing
])
def test_a_function_bound_but_not_called_may_be_left_out(module, function):
    assert load_without(module, function) == "OK"


# A start-up that names a function corekit does not publish: TOVAN_TEST_BIND adds
# the name to every bind_corekit(), as a misspelling in before_functions would.
BIND = UNBIND.replace("TOVAN_TEST_UNBIND", "TOVAN_TEST_BIND")
PUBLISHED = ("norm, random_normal, random_uniform, get_thread_offset, srand, rand, randint, bin_count_nogil, "
             "get_thread_offsets, sgemm, sgemv, partial_distances, max_heap_pop, max_heap_sort, min_heap_pop, "
             "min_heap_sort, max_heap_replace_top, min_heap_replace_top")


@pytest.mark.parametrize("module", ["kshare", "leiden", "embed"])
def test_a_name_corekit_does_not_publish_is_an_import_error_naming_module_and_table(module):
    r = subprocess.run([sys.executable, "-c", BIND, module, "get_thread_ofset"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (
        f"ImportError {module} binds corekit's C-level function get_thread_ofset, which corekit does not publish: "
        f"bind_corekit() in before_functions of native/{module}/module.cpp takes the names of corekit's table in "
        f"native/frame/bind/capi.cpp: {PUBLISHED}")
