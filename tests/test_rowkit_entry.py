"""rowkit: signature tables, dispatch, argument handling and index validation."""

import importlib
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import checks
from tovan import load

rk = load("rowkit")

FAMILIES = {
    "index": ["int", "long long"],
    "selector": ["int", "unsigned int", "long long", "unsigned long long"],
    "value": ["int", "unsigned int", "long long", "unsigned long long", "float", "double"],
    "word": ["unsigned int", "unsigned long long"],
}

# The 26 functions in namespace order: arguments, and for each generic
# parameter its family and the arguments it carries ("r" read-only array,
# "w" written array, "s" scalar).
SUBMATRIX1 = ("n_row n_col Ap Aj ir0 ir1 ic0 ic1 Bp num_threads",
              [("index", "Ap:r Aj:r ir0:s ir1:s ic0:s ic1:s Bp:w")])
SUBMATRIX2 = ("n_row n_col Ap Aj Ax ir0 ir1 ic0 ic1 Bp Bj Bx num_threads",
              [("index", "Ap:r Aj:r ir0:s ir1:s ic0:s ic1:s Bp:w Bj:w"), ("word", "Ax:r Bx:w")])
ROW_INDEX = ("n_row_idx rows Ap Aj Ax Bp Bj Bx num_threads",
             [("selector", "rows:r"), ("index", "Ap:r Aj:r Bp:w Bj:w"), ("word", "Ax:r Bx:w")])
ROW_SLICE = ("start stop step Ap Aj Ax Bp Bj Bx num_threads",
             [("index", "Ap:r Aj:r Bp:w Bj:w"), ("word", "Ax:r Bx:w")])
SAMPLE_ARGS = "n_row Ap Aj Ax n_samples Bi Bj Bx num_threads"
SAMPLE = [("index", "Ap:r Aj:r n_samples:s"), ("value", "Ax:r Bx:w"), ("selector", "Bi:r"), ("selector", "Bj:r")]
MODEL = [
    ("cast", "input output num_threads", [("value", "input:r"), ("value", "output:w")]),
    ("check_bounds_only", "x length num_threads", [("word", "x:r")]),
    ("check_bounds_and_negative_indices", "x length num_threads", [("index", "x:r length:s")]),
    ("check_bounds_and_wrap_around", "x length num_threads", [("index", "x:w length:s")]),
    ("csr_has_canonical_format", "n_row Ap Aj num_threads", [("index", "Ap:r Aj:r")]),
    ("csr_has_sorted_indices", "n_row Ap Aj num_threads", [("index", "Ap:r Aj:r")]),
    ("csr_sort_indices", "n_row Ap Aj Ax num_threads", [("index", "Ap:r Aj:w"), ("word", "Ax:w")]),
    ("get_csr_submatrix1", *SUBMATRIX1),
    ("get_csr_submatrix1_check", *SUBMATRIX1),
    ("get_csr_submatrix1_sorted", *SUBMATRIX1),
    ("get_csr_submatrix2", *SUBMATRIX2),
    ("get_csr_submatrix2_sorted", *SUBMATRIX2),
    ("csr_row_index", *ROW_INDEX),
    ("csr_row_index_check", *ROW_INDEX),
    ("csr_row_slice", *ROW_SLICE),
    ("csr_row_slice_check", *ROW_SLICE),
    ("csr_column_index1", "n_idx col_idxs n_row n_col Ap Aj col_offsets Bp num_threads",
     [("selector", "col_idxs:r"), ("index", "Ap:r Aj:r col_offsets:w Bp:w")]),
    ("csr_column_index2", "col_order col_offsets nnz Ap Aj Ax Bp Bj Bx num_threads",
     [("index", "col_offsets:r nnz:s Ap:r Aj:r Bp:w Bj:w"), ("word", "Ax:r Bx:w")]),
    ("csr_outer_index1", "row_indices col_indices num_columns Ap Aj col_offsets Bp num_threads",
     [("selector", "row_indices:r"), ("selector", "col_indices:r"), ("index", "Ap:r Aj:r col_offsets:w Bp:w")]),
    ("csr_outer_index2", "row_indices col_order col_offsets nnz Ap Aj Ax Bp Bj Bx num_threads",
     [("selector", "row_indices:r"), ("index", "col_offsets:r nnz:s Ap:r Aj:r Bp:w Bj:w"), ("word", "Ax:r Bx:w")]),
    ("csr_sample_values", SAMPLE_ARGS, SAMPLE),
    ("csr_sample_values_canonical", SAMPLE_ARGS, [SAMPLE[0], ("word", "Ax:r Bx:w"), SAMPLE[2], SAMPLE[3]]),
    ("csr_sample_values_sorted", SAMPLE_ARGS, SAMPLE),
    ("csr_tocsc", "n_row n_col Ap Aj Ax Bp Bi Bx num_threads",
     [("index", "Ap:r Aj:r Bp:w Bi:w"), ("word", "Ax:r Bx:w")]),
    ("csr_eliminate_zeros", "n_row n_col Ap Aj Ax", [("index", "Ap:w Aj:w"), ("value", "Ax:w")]),
    ("wrap_around", "x length num_threads", [("index", "x:w length:s")]),
]


def model_table(name, args, params):
    return checks.model_table(FAMILIES, name, args, params)


def test_model_has_630_instances():
    assert len(MODEL) == 26
    counts = {name: len(model_table(name, a, p)) for name, a, p in MODEL}
    assert sum(counts.values()) == 630
    assert counts["cast"] == 36 and counts["csr_sample_values"] == 192 and counts["csr_outer_index1"] == 32
    keys = dict(model_table(*MODEL[16]))
    assert list(keys)[0] == "int|int" and list(keys)[-1] == "unsigned long long|long long"


SOURCES = Path(__file__).resolve().parents[1] / "native" / "rowkit"
FAMILY_OF_LIST = {"IndexT": "index", "SelectorT": "selector", "ValueT": "value", "WordT": "word"}


def kernel_marks(name, sources):
    """The arguments that a kernel's generic parameters carry, read off its C++
    declaration: (argument, parameter, "r" / "w" / "s")."""
    decl = re.search(r"template <([^>]*)>\s*[\w:<>, ]+?\s%s\(([^)]*)\)" % name, sources)
    assert decl, name
    tparams = [t.split()[-1] for t in decl.group(1).split(",")]
    marks = []
    for param in decl.group(2).split(","):
        ctype, _, arg = param.strip().rpartition(" ")
        array = re.fullmatch(r"OptArr<(const )?(\w+)>", ctype)
        if array and array.group(2) in tparams:
            marks.append((arg, tparams.index(array.group(2)), "r" if array.group(1) else "w"))
        elif ctype in tparams:
            marks.append((arg, tparams.index(ctype), "s"))
    return marks


def registrations():
    """The functions as the sources register them, in the order in which
    module.cpp calls their registrars: (name, arguments, families, marks)."""
    if not (SOURCES / "module.cpp").exists():
        pytest.skip("sources not available")
    define = re.search(r"static void define\(Module& m\) \{(.*?)\n\}", (SOURCES / "module.cpp").read_text(), re.S)
    cpp = "\n".join(p.read_text() for p in sorted(SOURCES.glob("*.cpp")))
    headers = "\n".join(p.read_text() for p in sorted(SOURCES.glob("*.hpp")))
    found = []
    for name in re.findall(r"define_(\w+)\(m\);", define.group(1)):
        reg = re.search(r"void define_%s\(Module& m\) \{\s*m\.generic<([^>]*)>\(\s*\"(\w+)\",\s*\"([^\"]*)\","
                        r"\s*TOVAN_KERNEL\((\w+)\)\);" % name, cpp)
        assert reg and reg.group(2) == name, name
        fams = [FAMILY_OF_LIST[t.strip()] for t in reg.group(1).split(",")]
        found.append((name, reg.group(3), fams, kernel_marks(reg.group(4), headers + "\n" + cpp)))
    return found


def test_registrations_match_model():
    regs = registrations()
    assert [r[0] for r in regs] == [m[0] for m in MODEL]
    for (name, args, fams, carried), (_, margs, params) in zip(regs, MODEL):
        assert args == margs, name
        assert fams == [f for f, _ in params], name
        expect = sorted((m.split(":")[0], p, m.split(":")[1]) for p, (_, ms) in enumerate(params) for m in ms.split())
        assert sorted(carried) == expect, name


def registered():
    return [m for m in MODEL if m[0] in vars(rk)]


def test_namespace():
    names = [k for k in vars(rk) if not k.startswith("__")]
    assert names == [m[0] for m in registered()]
    assert rk.__test__ == {}
    for name in ["check_bounds_only", "check_bounds_and_negative_indices", "check_bounds_and_wrap_around",
                 "wrap_around", "csr_row_index", "csr_row_index_check", "csr_row_slice", "csr_row_slice_check",
                 "csr_tocsc"]:
        assert name in names


@pytest.mark.parametrize("entry", MODEL, ids=[m[0] for m in MODEL])
def test_signature_table(entry):
    name, args, params = entry
    if name not in vars(rk):
        pytest.skip("kernel not built yet")
    f = getattr(rk, name)
    table = model_table(name, args, params)
    sigs = f.__signatures__
    assert [(k, v.__qualname__) for k, v in sigs.items()] == table
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == rk.__name__
    assert f.__code__.co_varnames[: len(args.split())] == tuple(args.split())
    assert f.__doc__ is None
    with pytest.raises(TypeError):
        sigs["int"] = None
    for inst in sigs.values():
        assert inst.__signatures__ is None
        assert inst.__module__ == rk.__name__
        assert inst.__qualname__ not in vars(rk)
    with pytest.raises(TypeError):
        next(iter(sigs.values()))["int"]


def test_subscript():
    assert rk.wrap_around["long long"].__qualname__ == "wrap_around[long long[::1],long long]"
    assert rk.wrap_around[("long long",)] is rk.wrap_around["long long"]
    assert rk.wrap_around[int] is rk.wrap_around["int"]
    assert rk.check_bounds_only["unsigned int"].__qualname__ == "check_bounds_only[const unsigned int[::1]]"
    inst = rk.csr_row_index[("long long", "int", "unsigned long long")]
    assert inst.__qualname__ == ("csr_row_index[const long long[::1],const int[::1],const int[::1],"
                                 "const unsigned long long[::1],int[::1],int[::1],unsigned long long[::1]]")
    with pytest.raises(KeyError):
        rk.wrap_around["unsigned int"]
    with pytest.raises(KeyError):
        rk.csr_tocsc["int"]


def test_reimport_gives_same_module():
    again = importlib.import_module(rk.__name__)
    assert again is rk
    assert importlib.reload(rk) is rk
    saved = sys.modules.pop(rk.__name__)
    try:
        assert importlib.import_module(rk.__name__) is saved
    finally:
        sys.modules[rk.__name__] = saved
    assert rk.wrap_around.__signatures__["int"] is rk.wrap_around["int"]


# --- dispatch --------------------------------------------------------------

def csr_args(index=np.int32, word=np.uint32, rows=np.int64):
    Ap = np.array([0, 2, 3], index)
    Aj = np.array([1, 0, 1], index)
    Ax = np.array([7, 8, 9], word)
    return dict(n_row_idx=1, rows=np.array([1], rows), Ap=Ap, Aj=Aj, Ax=Ax, Bp=np.array([0, 1], index),
                Bj=np.zeros(1, index), Bx=np.zeros(1, word), num_threads=1)


def test_dispatch_picks_instance_by_first_arguments():
    a = csr_args(np.int32, np.uint64, np.int64)
    rk.csr_row_index(**a)
    assert a["Bj"].tolist() == [1] and a["Bx"].tolist() == [9]
    # The instance is chosen by Ap; a Bp of another index type is refused by it.
    a = csr_args(np.int32, np.uint64, np.int64)
    a["Bp"] = a["Bp"].astype(np.int64)
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'int' but got 'long'$"):
        rk.csr_row_index(**a)
    a = csr_args(np.int32)
    a["Aj"] = a["Aj"].astype(np.int64)
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'const int' but got 'long'$"):
        rk.csr_row_index(*a.values())


@pytest.mark.parametrize("call, message", [
    (lambda: rk.wrap_around(np.zeros(2, np.uint32), 3, 1), "No matching signature found"),
    (lambda: rk.wrap_around(np.zeros(2, np.float64), 3, 1), "No matching signature found"),
    (lambda: rk.wrap_around([1, 2], 3, 1), "No matching signature found"),
    (lambda: rk.wrap_around(np.zeros((2, 2), np.int32), 3, 1), "No matching signature found"),
    (lambda: rk.check_bounds_only(np.zeros(2, np.int32), 3, 1), "No matching signature found"),
    (lambda: rk.csr_tocsc(1, 1, np.zeros(2, np.uint32), None, np.zeros(1, np.uint32), None, None, None, 1),
     "Function call with ambiguous argument types"),
    (lambda: rk.csr_tocsc(1, 1, np.zeros(2, np.int32), None, np.zeros(1, np.int32), None, None, None, 1),
     "Function call with ambiguous argument types"),
    (lambda: rk.csr_row_slice(0, 1, 1, [0, 1], None, np.zeros(1, np.uint32), None, None, None, 1),
     "Function call with ambiguous argument types"),
    (lambda: rk.csr_row_index(1, np.zeros(1, np.int64)), "Expected at least 9 arguments, got 2"),
    (lambda: rk.wrap_around(length=3, num_threads=1), "Expected at least 3 arguments, got 0"),
])
def test_dispatch_errors(call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call()


def test_dispatch_by_keyword_and_none():
    assert rk.wrap_around(None, 5, 2) is None
    assert rk.check_bounds_and_negative_indices(num_threads=1, length=3, x=np.array([1, -2], np.int64)) == (False, True)
    assert rk.check_bounds_only(None, 0, 4) is False
    big = np.array([1, -1], dtype=">i4")
    with pytest.raises(ValueError, match="^Big-endian buffer not supported on little-endian compiler$"):
        rk.wrap_around(big, 3, 1)
    with pytest.raises(ValueError):   # refused by NumPy's buffer export
        rk.wrap_around(np.arange(10, dtype=np.int64)[::2], 3, 1)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: rk.wrap_around(np.zeros(2, np.int32), 3, 1, 4), TypeError,
     "wrap_around() takes exactly 3 positional arguments (4 given)"),
    (lambda: rk.wrap_around(np.zeros(2, np.int32), 3), TypeError,
     "wrap_around() takes exactly 3 positional arguments (2 given)"),
    (lambda: rk.wrap_around(np.zeros(2, np.int32), num_threads=1), TypeError,
     "wrap_around() takes exactly 3 positional arguments (1 given)"),
    (lambda: rk.wrap_around(np.zeros(2, np.int32), 3, 1, size=2), TypeError,
     "wrap_around() got an unexpected keyword argument 'size'"),
    (lambda: rk.wrap_around(np.zeros(2, np.int32), 3, x=None), TypeError,
     "wrap_around() got multiple values for keyword argument 'x'"),
    (lambda: rk.wrap_around(np.zeros(2, np.int32), "3", 1), TypeError, "an integer is required"),
    (lambda: rk.wrap_around(np.zeros(2, np.int32), 2**31, 1), OverflowError, "value too large to convert to int"),
    (lambda: rk.wrap_around(np.zeros(2, np.int32), 3, -1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda: rk.wrap_around(np.zeros(2, np.int32), 3, 2**32), OverflowError,
     "value too large to convert to unsigned int"),
    (lambda: rk.check_bounds_only(np.zeros(2, np.uint32), -1, 1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda: rk.wrap_around["int"](np.zeros((2, 2), np.int32), 3, 1), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda: rk.wrap_around["int"](np.zeros(2, np.int64), 3, 1), ValueError,
     "Buffer dtype mismatch, expected 'int' but got 'long'"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        call()


def test_scalars_and_read_only_arrays():
    x = np.array([-1, 2, -3], np.int32)
    rk.wrap_around(x, 3.9, 1)   # a float is truncated toward zero
    assert x.tolist() == [2, 2, 0]
    ro = np.array([-1], np.int64)
    ro.flags.writeable = False
    assert rk.check_bounds_and_negative_indices(ro, np.int64(2), 1) == (False, True)
    with pytest.raises(ValueError):   # a writable argument refuses a read-only array
        rk.wrap_around(ro, 2, 1)


# --- index validation ------------------------------------------------------

@pytest.mark.parametrize("x, length, wrapped, cbw, cbn", [
    ([-1, 2, -3], 3, [2, 2, 0], (False, [2, 2, 0]), (False, True)),
    ([-1, 3, -2], 3, [2, 3, 1], (True, [2, 3, -2]), (True, True)),
    ([1, -4], 3, [1, -1], (True, [1, -4]), (True, False)),
    ([1, -2], 0, [1, -2], (True, [1, -2]), (True, False)),
    ([], 3, [], (False, []), (False, False)),
])
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_validation_cases(x, length, wrapped, cbw, cbn, dtype):
    a = np.array(x, dtype)
    rk.wrap_around(a, length, 1)
    assert a.tolist() == wrapped
    a = np.array(x, dtype)
    assert rk.check_bounds_and_wrap_around(a, length, 1) is cbw[0]
    assert a.tolist() == cbw[1]
    assert rk.check_bounds_and_negative_indices(np.array(x, dtype), length, 1) == cbn


def test_check_bounds_only_cases():
    big = np.array([0, 4294967294, 4294967295, 2**32 + 1], np.uint64)
    assert rk.check_bounds_only(big[:2], 4294967295, 1) is False
    assert rk.check_bounds_only(big[2:3], 4294967295, 1) is True
    assert rk.check_bounds_only(big[3:], 4294967295, 1) is True   # not truncated to 32 bits
    assert rk.check_bounds_only(np.array([3, 2], np.uint32), 4, 1) is False
    assert rk.check_bounds_only(np.array([3, 4], np.uint32), 4, 0) is True
    assert rk.check_bounds_only(np.array([4, 3], np.uint32), 4, 2) is True


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("bad", [False, True])
def test_validation_against_numpy(dtype, num_threads, bad):
    rng = np.random.default_rng(7)
    n, length = 300_000, 1000
    x = rng.integers(-length, length, n).astype(dtype)
    if bad:
        x[rng.integers(n // 2, n, 3)] = length + 5
    out_of_range = bool(np.any((x < -length) | (x >= length)))
    assert out_of_range is bad

    w = x.copy()
    rk.wrap_around(w, length, num_threads)
    assert np.array_equal(w, np.where(x < 0, x + length, x))

    w = x.copy()
    assert rk.check_bounds_and_wrap_around(w, length, num_threads) is bad
    if not bad:
        assert np.array_equal(w, np.where(x < 0, x + length, x))
    elif num_threads == 1:
        first = int(np.argmax((x < -length) | (x >= length)))
        assert np.array_equal(w[:first], np.where(x[:first] < 0, x[:first] + length, x[:first]))
        assert np.array_equal(w[first:], x[first:])

    oob, neg = rk.check_bounds_and_negative_indices(x, length, num_threads)
    assert oob is bad
    if not bad:
        assert neg is bool(np.any(x < 0))

    u = np.abs(x).astype(np.uint64 if dtype == np.int64 else np.uint32)
    assert rk.check_bounds_only(u, length, num_threads) is bool(np.any(u >= length))
