"""groupstat: namespace, signature tables, dispatch, argument handling and start-up binding."""

import re
import subprocess
import sys

import numpy as np
import pytest

import checks
from tovan import load
from test_binding import PRELUDE, corekit_name

gs = load("groupstat")

FAMILIES = {
    "index": ["int", "long long"],
    "value": ["int", "unsigned int", "long long", "unsigned long long", "float", "double"],
}
INDEX = [("index", "indices:r indptr:r")]
VALUE_INDEX = [("value", "data:r"), ("index", "indices:r indptr:r")]

# The twelve functions in namespace order: arguments, and for the generic ones
# each parameter's family and the arguments it carries.
MODEL = [
    ("get_detection_rate", "detection_count total_detection_count num_cells_per_cell_type total_num_cells "
     "detection_rate num_threads", None),
    ("get_detection_rate_and_fold_change", "detection_count total_detection_count num_cells_per_cell_type "
     "total_num_cells detection_rate fold_change num_threads", None),
    ("get_detection_rate_and_fold_change_and_pareto_candidates", "detection_count total_detection_count "
     "num_cells_per_cell_type total_num_cells min_detection_rate min_fold_change detection_rate fold_change "
     "is_pareto num_threads", None),
    ("groupby_getnnz_csc", "indices indptr group_map has_missing nnz num_threads", INDEX),
    ("groupby_getnnz_csc_for_gene_subset", "indices indptr group_map gene_map has_missing nnz num_threads", INDEX),
    ("groupby_getnnz_and_total_csc_for_gene_subset",
     "data indices indptr group_map gene_map has_missing nnz total num_threads", VALUE_INDEX),
    ("groupby_getnnz_csr", "indices indptr group_indices group_ends nnz num_threads", INDEX),
    ("groupby_getnnz_csr_for_gene_subset", "indices indptr group_indices group_ends gene_map nnz num_threads",
     INDEX),
    ("groupby_getnnz_and_total_csr_for_gene_subset",
     "data indices indptr group_indices group_ends gene_map nnz total num_threads", VALUE_INDEX),
    ("groupby_sum_csr", "data indices indptr group_indices group_ends result num_threads", VALUE_INDEX),
    ("groupby_sum_csc", "data indices indptr group_map has_missing result num_threads", VALUE_INDEX),
    ("pareto_front", "detection_rate fold_change is_pareto num_threads", None),
]


def model_table(name, args, params):
    return checks.model_table(FAMILIES, name, args, params)


def test_namespace_and_instance_count():
    assert [k for k in vars(gs) if not k.startswith("__")] == [m[0] for m in MODEL]
    assert gs.__test__ == {}
    total = sum(len(model_table(*m)) for m in MODEL if m[2])
    assert total == 56
    assert sum(len(getattr(gs, m[0]).__signatures__) for m in MODEL if m[2]) == 56


@pytest.mark.parametrize("entry", MODEL, ids=[m[0] for m in MODEL])
def test_signature_table(entry):
    name, args, params = entry
    f = getattr(gs, name)
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == gs.__name__
    assert f.__code__.co_varnames[: len(args.split())] == tuple(args.split())
    if params is None:
        assert not hasattr(f, "__signatures__")
        return
    sigs = f.__signatures__
    assert [(k, v.__qualname__) for k, v in sigs.items()] == model_table(name, args, params)
    with pytest.raises(TypeError):
        sigs["int"] = None
    for inst in sigs.values():
        assert inst.__signatures__ is None
        assert inst.__qualname__ not in vars(gs)
        assert inst.__code__.co_varnames[: len(args.split())] == tuple(args.split())
    with pytest.raises(TypeError):
        next(iter(sigs.values()))["int"]


def test_table_examples():
    assert list(gs.groupby_getnnz_csc.__signatures__) == ["int", "long long"]
    assert list(gs.groupby_sum_csr.__signatures__) == [
        "int|int", "int|long long", "unsigned int|int", "unsigned int|long long", "long long|int",
        "long long|long long", "unsigned long long|int", "unsigned long long|long long", "float|int",
        "float|long long", "double|int", "double|long long"]
    assert (gs.groupby_getnnz_csr["long long"].__qualname__
            == "groupby_getnnz_csr[const long long[::1],const long long[::1]]")
    assert (gs.groupby_sum_csc["double|int"].__qualname__
            == "groupby_sum_csc[const double[::1],const int[::1],const int[::1]]")


def test_subscript():
    f = gs.groupby_sum_csr
    assert f["float|long long"] is f[("float", "long long")] is f.__signatures__["float|long long"]
    assert f[(float, int)] is f["float|int"]
    assert gs.groupby_getnnz_csc[int] is gs.groupby_getnnz_csc["int"]
    with pytest.raises(KeyError):
        f["float"]
    with pytest.raises(KeyError):
        gs.groupby_getnnz_csc["unsigned int"]


# --- dispatch ----------------------------------------------------------------

def sum_csr_args(value=np.float32, index=np.int64):
    return dict(data=np.array([1.5, 2, 3], value), indices=np.array([1, 0, 1], index),
                indptr=np.array([0, 2, 3], index), group_indices=np.array([1, 0], np.uint32),
                group_ends=np.array([1, 2], np.uint32), result=np.full((2, 2), 9, np.uint32), num_threads=1)


KEY_OF = {np.float32: "float", np.uint64: "unsigned long long", np.int32: "int", np.float64: "double",
          np.int64: "long long"}


@pytest.mark.parametrize("value", [np.float32, np.uint64, np.int32, np.float64])
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_dispatch_by_data_and_indices(value, index):
    calls = [lambda a: gs.groupby_sum_csr(**a),
             lambda a: gs.groupby_sum_csr(*a.values()),
             lambda a: gs.groupby_sum_csr(a.pop("data"), **a),   # data by position, indices by keyword
             lambda a: gs.groupby_sum_csr[f"{KEY_OF[value]}|{KEY_OF[index]}"](**a)]
    for call in calls:
        a = sum_csr_args(value, index)
        result = a["result"]
        assert call(a) is None
        assert result.tolist() == [[0, 3], [2, 1]]


def test_instance_refuses_other_index_type_of_indptr():
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'const int' but got 'long'$"):
        gs.groupby_getnnz_csr(np.zeros(1, np.int32), np.array([0, 1], np.int64), np.zeros(1, np.uint32),
                              np.ones(1, np.uint32), np.zeros((1, 1), np.uint32), 1)
    a = sum_csr_args(np.float32, np.int64)
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'const float' but got 'double'$"):
        gs.groupby_sum_csr["float|long long"](**dict(a, data=a["data"].astype(np.float64)))


csc_nnz = dict(indptr=np.array([0, 1], np.int32), group_map=np.zeros(1, np.int32), has_missing=False,
               nnz=np.zeros((1, 1), np.uint32), num_threads=1)


@pytest.mark.parametrize("call, message", [
    (lambda: gs.groupby_getnnz_csc(np.zeros(1, np.uint32), **csc_nnz), "No matching signature found"),
    (lambda: gs.groupby_getnnz_csc(np.zeros(1, np.float64), **csc_nnz), "No matching signature found"),
    (lambda: gs.groupby_getnnz_csc(np.zeros((1, 1), np.int32), **csc_nnz), "No matching signature found"),
    (lambda: gs.groupby_sum_csc(np.zeros(1, np.int16), np.zeros(1, np.int32), None, None, False, None, 1),
     "Function call with ambiguous argument types"),
    (lambda: gs.groupby_sum_csc(np.zeros(1, bool), np.zeros(1, np.int32), None, None, False, None, 1),
     "Function call with ambiguous argument types"),
    (lambda: gs.groupby_sum_csc(np.zeros((1, 1), np.float32), np.zeros(1, np.int32), None, None, False, None, 1),
     "Function call with ambiguous argument types"),
    (lambda: gs.groupby_sum_csr([1.0], np.zeros(1, np.int32), None, None, None, None, 1),
     "Function call with ambiguous argument types"),
    (lambda: gs.groupby_sum_csr(np.zeros(1, np.float32), np.zeros(1, np.uint32), None, None, None, None, 1),
     "Function call with ambiguous argument types"),
    (lambda: gs.groupby_getnnz_and_total_csr_for_gene_subset(data=np.zeros(1), indptr=None),
     "Expected at least 9 arguments, got 0"),
    (lambda: gs.groupby_sum_csc(indices=np.zeros(1, np.int32), num_threads=1), "Expected at least 7 arguments, got 0"),
    (lambda: gs.groupby_getnnz_csr(), "Expected at least 6 arguments, got 0"),
    (lambda: gs.groupby_getnnz_csc_for_gene_subset(nnz=None), "Expected at least 7 arguments, got 0"),
    (lambda: gs.groupby_sum_csr(np.zeros(1, np.float32)), "Expected at least 7 arguments, got 1"),
])
def test_dispatch_errors(call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call()


@pytest.mark.parametrize("call, exc, message", [
    (lambda: gs.groupby_sum_csr(*sum_csr_args().values(), 1), TypeError,
     "groupby_sum_csr() takes exactly 7 positional arguments (8 given)"),
    (lambda: gs.groupby_sum_csr(**sum_csr_args(), extra=1), TypeError,
     "groupby_sum_csr() got an unexpected keyword argument 'extra'"),
    (lambda: gs.groupby_sum_csr(**dict(sum_csr_args(), num_threads=-1)), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda: gs.groupby_sum_csr(**dict(sum_csr_args(), num_threads=2**32)), OverflowError,
     "value too large to convert to unsigned int"),
    (lambda: gs.groupby_sum_csr(**dict(sum_csr_args(), group_ends=None)), TypeError, None),
    (lambda: gs.groupby_sum_csr(**dict(sum_csr_args(), group_ends=np.ones(2, np.int32))), ValueError,
     "Buffer dtype mismatch, expected 'const unsigned int' but got 'int'"),
    (lambda: gs.groupby_sum_csr(**dict(sum_csr_args(), result=np.zeros(4, np.uint32))), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (lambda: gs.groupby_sum_csr(**dict(sum_csr_args(), result=np.zeros((2, 4), np.uint32)[:, ::2])), ValueError,
     None),
    (lambda: gs.pareto_front(np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32),
                             np.zeros((1, 1), np.int16), 1), ValueError, None),
    (lambda: gs.pareto_front(None, np.zeros((1, 1), np.float32), np.zeros((1, 1), bool), 1), TypeError, None),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc, match=None if message is None else "^" + re.escape(message) + "$"):
        call()


def test_read_only_outputs_are_refused():
    a = sum_csr_args()
    a["result"].flags.writeable = False
    with pytest.raises(ValueError):
        gs.groupby_sum_csr(**a)
    r = np.zeros((1, 2), np.float32)
    r.flags.writeable = False   # requested writable although only read
    with pytest.raises(ValueError):
        gs.pareto_front(r, np.zeros((1, 2), np.float32), np.ones((1, 2), bool), 1)


def test_has_missing_truth_value():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    nnz = np.full((1, 1), 7, np.uint32)
    with pytest.raises(ZeroDivisionError):
        gs.groupby_getnnz_csc(np.zeros(1, np.int32), np.array([0, 1], np.int32), np.zeros(1, np.int32), Bad(),
                              nnz, 1)
    assert nnz[0, 0] == 7
    gs.groupby_getnnz_csc(np.zeros(1, np.int32), np.array([0, 1], np.int32), np.zeros(1, np.int32), None, nnz, 1)
    assert nnz[0, 0] == 1


# --- start-up ----------------------------------------------------------------

def run(code):
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


LOAD = ("\ntry:\n    gs = load('groupstat')\n    print('OK', gs.groupby_sum_csc.__signatures__['int|int'] is not None)\n"
        "except Exception as e:\n    print(type(e).__name__, e)\n")


def test_binds_instance_names_when_bracket_names_are_missing():
    assert run(PRELUDE + "del table['get_thread_offset[const int[::1]]']\n"
               "del table['get_thread_offset[const long long[::1]]']" + LOAD) == "OK True"


def test_bracket_name_with_other_signature_fails_start_up():
    name = "get_thread_offset[const long long[::1]]"
    out = run(PRELUDE + f"table[{name!r}] = capsule({name!r}, b'void (tovan_view)')" + LOAD)
    assert out == (f"TypeError C function {corekit_name()}.{name} has wrong signature (expected "
                   "tovan_row_range (tovan_view, unsigned int const, unsigned int const), got void (tovan_view))")


def test_missing_names_fail_start_up_and_a_later_import_succeeds():
    code = (PRELUDE + "saved = dict(table)\ndel table['get_thread_offset[const int[::1]]']\n"
            "del table['__tovan_fuse_0get_thread_offset']" + LOAD + "table.update(saved)" + LOAD)
    assert run(code).splitlines() == [
        f"ImportError {corekit_name()} does not export expected C function __tovan_fuse_0get_thread_offset",
        "OK True"]


def test_dispatch_without_numpy():
    code = """
import sys, array
from tovan import load
gs = load('groupstat')   # corekit imports NumPy; groupstat itself has not used it yet
for name in [m for m in sys.modules if m == 'numpy' or m.startswith('numpy.')]:
    sys.modules[name] = None
indices = array.array('q', [0, 1, 1])
indptr = array.array('q', [0, 2, 3])
group_map = array.array('i', [1, 0])
nnz = memoryview(bytearray(16)).cast('B').cast('I', [2, 2])
gs.groupby_getnnz_csc(indices, indptr, group_map, False, nnz, 1)
print(nnz.tolist())
data = array.array('f', [1.5, 2.5, 3.0])
res = memoryview(bytearray(16)).cast('B').cast('I', [2, 2])
gs.groupby_sum_csc(data, indices, indptr, group_map, False, res, 1)
print(res.tolist())
"""
    assert run(code).splitlines() == ["[[1, 1], [1, 0]]", "[[2, 3], [1, 0]]"]


def test_reimport_gives_same_module():
    import importlib

    assert importlib.import_module(gs.__name__) is gs
    assert importlib.reload(gs) is gs
    assert gs.groupby_sum_csr.__signatures__["int|int"] is gs.groupby_sum_csr["int|int"]
