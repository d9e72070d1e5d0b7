"""The shared call frame, seen through corekit's functions."""

import array
import importlib
import inspect
import subprocess
import sys
import warnings

import numpy as np
import pytest

from tovan import best_level, load

I32, I64 = np.int32, np.int64


def indptr3():
    return np.array([0, 2, 2, 5], I32)


# --- argument collection ----------------------------------------------------

@pytest.mark.parametrize("args, kwargs, message", [
    ((indptr3(), np.zeros(3, np.uint32)), {}, "getnnz_csr() takes exactly 3 positional arguments (2 given)"),
    ((indptr3(), np.zeros(3, np.uint32), 1, 1), {}, "getnnz_csr() takes exactly 3 positional arguments (4 given)"),
    ((indptr3(), np.zeros(3, np.uint32), 1), {"threads": 1}, "getnnz_csr() got an unexpected keyword argument 'threads'"),
    ((indptr3(), np.zeros(3, np.uint32), 1), {"indptr": 1}, "getnnz_csr() got multiple values for keyword argument 'indptr'"),
    ((indptr3(),), {"num_threads": 1}, "getnnz_csr() takes exactly 3 positional arguments (1 given)"),
    # A keyword that cannot be taken is reported before a missing argument.
    ((indptr3(),), {"threads": 1}, "getnnz_csr() got an unexpected keyword argument 'threads'"),
    ((indptr3(), np.zeros(3, np.uint32), 1, 2), {"num_threads": 1}, "getnnz_csr() takes exactly 3 positional arguments (4 given)"),
    ((), {}, "Expected at least 3 arguments, got 0"),
])
def test_argument_errors(corekit, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        corekit.getnnz_csr(*args, **kwargs)
    assert str(e.value) == message


def test_all_keywords_and_mixed(corekit):
    out = np.zeros(3, np.uint32)
    corekit.getnnz_csr(num_threads=1, output=out, indptr=indptr3())
    assert out.tolist() == [2, 0, 3]
    out[:] = 0
    corekit.getnnz_csr(indptr3(), num_threads=2, output=out)
    assert out.tolist() == [2, 0, 3]


def test_one_parameter_plural(corekit):
    with pytest.raises(TypeError) as e:
        corekit.getnnz_csr.__signatures__["int"]()
    assert str(e.value) == "getnnz_csr() takes exactly 3 positional arguments (0 given)"


# --- scalar conversion ------------------------------------------------------

class IntLike:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


class MyInt(int):
    pass


def at_least(corekit, threshold, dtype=I32):
    out = np.zeros(3, np.uint8)
    corekit.getnnz_at_least_threshold_csr(indptr3().astype(dtype), threshold, out, 1)
    return out.tolist()


@pytest.mark.parametrize("value, expected", [
    (2, [1, 0, 1]), (2.9, [1, 0, 1]), (-0.5, [1, 1, 1]), (True, [1, 0, 1]), (np.int64(4), [0, 0, 0]),
    (IntLike(2), [1, 0, 1]), (0, [1, 1, 1]), (-1, [1, 1, 1]),
])
def test_int_conversion(corekit, value, expected):
    assert at_least(corekit, value) == expected


@pytest.mark.parametrize("value, exc, message", [
    ("4", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (IntLike("x"), TypeError, "__int__ returned non-int (type str)"),
    (2 ** 31, OverflowError, "value too large to convert to int"),
    (-2 ** 31 - 1, OverflowError, "value too large to convert to int"),
    (float("nan"), ValueError, None),
])
def test_int_conversion_errors(corekit, value, exc, message):
    with pytest.raises(exc) as e:
        at_least(corekit, value)
    if message:
        assert str(e.value) == message


def test_int_conversion_huge_uses_interpreter_error(corekit):
    with pytest.raises(OverflowError) as e:
        at_least(corekit, 2 ** 70)
    assert "value too large to convert to int" not in str(e.value)


def test_int_subclass_from_int_warns(corekit):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as e:
            at_least(corekit, IntLike(MyInt(2)))
    assert str(e.value).startswith("__int__ returned non-int (type MyInt).  The ability")


@pytest.mark.parametrize("value, exc, message", [
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    (2 ** 32, OverflowError, "value too large to convert to unsigned int"),
    (2 ** 64 - 1, OverflowError, "value too large to convert to unsigned int"),
    ("4", TypeError, "an integer is required"),
])
def test_unsigned_int_errors(corekit, value, exc, message):
    with pytest.raises(exc) as e:
        corekit.getnnz_csr(indptr3(), np.zeros(3, np.uint32), value)
    assert str(e.value) == message


def test_unsigned_int_beyond_64_bits(corekit):
    with pytest.raises(OverflowError) as e:
        corekit.getnnz_csr(indptr3(), np.zeros(3, np.uint32), 2 ** 64)
    assert "unsigned int" not in str(e.value)


def test_unsigned_long_long_negative(corekit):
    out = np.zeros(1, np.uint8)
    with pytest.raises(OverflowError) as e:
        corekit.greater_than_or_equal(np.zeros(1, np.uint64), -1, out, 1)
    assert str(e.value) == "can't convert negative value to unsigned PY_LONG_LONG"


# --- buffers ----------------------------------------------------------------

@pytest.mark.parametrize("output, message", [
    (np.zeros((3, 1), np.uint32), "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(3, np.int64), "Buffer dtype mismatch, expected 'unsigned int' but got 'long'"),
    (np.zeros(3, np.float32), "Buffer dtype mismatch, expected 'unsigned int' but got 'float'"),
    (np.zeros(3, np.int32), "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (np.zeros(3, ">u4"), "Big-endian buffer not supported on little-endian compiler"),
    (np.zeros(3, np.float16), "Unexpected format string character: 'e'"),
    (np.zeros(3, np.complex64), "Buffer dtype mismatch, expected 'unsigned int' but got 'complex float'"),
    (np.zeros(3, [("a", np.uint32), ("b", np.uint32)]),
     "Buffer dtype mismatch, expected 'unsigned int' but got a struct"),
])
def test_buffer_errors(corekit, output, message):
    with pytest.raises(ValueError) as e:
        corekit.getnnz_csr(indptr3(), output, 1)
    assert str(e.value) == message


def test_input_dtype_mismatch_names_const(corekit):
    inst = corekit.getnnz_csr.__signatures__["int"]
    with pytest.raises(ValueError) as e:
        inst(indptr3().astype(I64), np.zeros(3, np.uint32), 1)
    assert str(e.value) == "Buffer dtype mismatch, expected 'const int' but got 'long'"


def test_readonly_output_and_noncontiguous_refused_by_exporter(corekit):
    out = np.zeros(3, np.uint32)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        corekit.getnnz_csr(indptr3(), out, 1)
    with pytest.raises(ValueError):
        corekit.getnnz_csr(np.zeros(8, I32)[::2], np.zeros(3, np.uint32), 1)


def test_readonly_input_accepted(corekit):
    p = indptr3()
    p.flags.writeable = False
    out = np.zeros(3, np.uint32)
    corekit.getnnz_csr(p, out, 1)
    assert out.tolist() == [2, 0, 3]


@pytest.mark.parametrize("mask_dtype", [np.bool_, np.int8, np.uint8])
def test_char_accepts_one_byte_types(corekit, mask_dtype):
    out = np.zeros(3, mask_dtype)
    corekit.getnnz_at_least_threshold_csr(indptr3(), 2, out, 1)
    assert out.astype(int).tolist() == [1, 0, 1]


def test_char_refuses_wider_types(corekit):
    with pytest.raises(ValueError) as e:
        corekit.getnnz_at_least_threshold_csr(indptr3(), 2, np.zeros(3, I32), 1)
    assert str(e.value) == "Buffer dtype mismatch, expected 'char' but got 'int'"


def test_empty_arrays_accepted(corekit):
    corekit.getnnz_csr(np.zeros(0, I32), np.zeros(0, np.uint32), 4)


def test_none_for_required_array_is_type_error(corekit):
    with pytest.raises(TypeError) as e:
        corekit.getnnz_csr(None, np.zeros(3, np.uint32), 1)
    assert str(e.value) == "Argument 'indptr' must not be None"
    with pytest.raises(TypeError) as e:
        corekit.getnnz_csr(indptr3(), None, 1)
    assert str(e.value) == "Argument 'output' must not be None"


# --- dispatch ---------------------------------------------------------------

def test_signature_tables(corekit):
    assert list(corekit.getnnz_csr.__signatures__) == ["int", "long long"]
    value = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
    keys = [f"{v}|{i}" for v in value for i in ["int", "long long"]]
    assert list(corekit.get_count_at_least_threshold_csr.__signatures__) == keys
    assert list(corekit.greater_than_or_equal.__signatures__) == value[:4]
    with pytest.raises(TypeError):
        corekit.getnnz_csr.__signatures__["x"] = 1
    assert not hasattr(corekit.getnnz_csr.__signatures__["int"], "__signatures__")


@pytest.mark.parametrize("fn, key, name, qualname", [
    ("getnnz_csr", "int", "__tovan_fuse_0getnnz_csr", "getnnz_csr[const int[::1]]"),
    ("getnnz_at_least_threshold_csr", "long long", "__tovan_fuse_1getnnz_at_least_threshold_csr",
     "getnnz_at_least_threshold_csr[const long long[::1],long long]"),
    ("greater_than_or_equal", "unsigned long long", "__tovan_fuse_3greater_than_or_equal",
     "greater_than_or_equal[const unsigned long long[::1],unsigned long long]"),
    ("get_count_at_least_threshold_csr", "double|int", "__tovan_fuse_5_0get_count_at_least_threshold_csr",
     "get_count_at_least_threshold_csr[const double[::1],const int[::1]]"),
    ("get_count_at_least_threshold_csr", "unsigned long long|long long",
     "__tovan_fuse_3_1get_count_at_least_threshold_csr",
     "get_count_at_least_threshold_csr[const unsigned long long[::1],const long long[::1]]"),
])
def test_instance_names(corekit, fn, key, name, qualname):
    inst = getattr(corekit, fn).__signatures__[key]
    assert inst.__name__ == name
    assert inst.__qualname__ == qualname
    assert inst.__module__ == f"tovan.x86_64_v{best_level()}.corekit"


def test_parameter_names_visible(corekit):
    f = corekit.get_count_at_least_threshold_csr
    names = ["data", "indptr", "threshold", "output", "num_threads"]
    assert list(inspect.signature(f).parameters) == names
    assert list(inspect.signature(f.__signatures__["float|int"]).parameters) == names
    assert f.__defaults__ == ()


@pytest.mark.parametrize("indptr, message", [
    (np.zeros(3, np.uint32), "No matching signature found"),
    (np.zeros(3, np.float64), "No matching signature found"),
    (np.zeros((3, 1), I32), "No matching signature found"),
    ([0, 1, 2], "No matching signature found"),
])
def test_no_matching_signature(corekit, indptr, message):
    with pytest.raises(TypeError) as e:
        corekit.getnnz_csr(indptr, np.zeros(2, np.uint32), 1)
    assert str(e.value) == message


def test_dispatch_by_keyword_and_by_buffer_format(corekit):
    out = np.zeros(3, np.uint32)
    corekit.getnnz_csr(output=out, num_threads=0, indptr=array.array("q", [0, 2, 2, 5]))
    assert out.tolist() == [2, 0, 3]
    out[:] = 0
    corekit.getnnz_csr(array.array("i", [0, 1, 1, 4]), out, 0)
    assert out.tolist() == [1, 0, 3]


def test_dispatch_then_instance_checks(corekit):
    # selected by indptr, refused by the instance's buffer check on output
    with pytest.raises(ValueError) as e:
        corekit.getnnz_csr(indptr3(), np.zeros(3, np.int64), 1)
    assert "expected 'unsigned int'" in str(e.value)
    with pytest.raises(ValueError) as e:
        corekit.getnnz_csr(np.zeros(3, ">i4"), np.zeros(2, np.uint32), 1)
    assert str(e.value) == "Big-endian buffer not supported on little-endian compiler"


@pytest.mark.parametrize("data", [np.zeros(5, bool), np.zeros(5, np.float16), [1, 2]])
def test_ambiguous(corekit, data):
    with pytest.raises(TypeError) as e:
        corekit.get_count_at_least_threshold_csr(data, indptr3(), 1, np.zeros(3, bool), 1)
    assert str(e.value) == "Function call with ambiguous argument types"


def test_subscript(corekit):
    f = corekit.get_count_at_least_threshold_csr
    assert f["float", "int"] is f.__signatures__["float|int"]
    assert f["double|long long"] is f.__signatures__["double|long long"]
    assert corekit.getnnz_csr["long long"] is corekit.getnnz_csr.__signatures__["long long"]
    assert corekit.getnnz_csr[("int",)] is corekit.getnnz_csr.__signatures__["int"]
    assert f[float, "int"] is f.__signatures__["float|int"]
    with pytest.raises(KeyError):
        corekit.getnnz_csr["short"]


def test_traceback_names_the_function(corekit):
    try:
        corekit.getnnz_csr(indptr3(), np.zeros(3, np.int64), 1)
    except ValueError as e:
        tb = e.__traceback__
        names = []
        while tb:
            names.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename))
            tb = tb.tb_next
    level = best_level()
    assert (f"tovan.x86_64_v{level}.corekit.getnnz_csr", f"tovan/x86_64_v{level}/corekit") in names


# --- start-up ---------------------------------------------------------------

def test_reimport_returns_same_module(corekit):
    name = corekit.__name__
    again = importlib.import_module(name)
    assert again is corekit
    del sys.modules[name]
    try:
        fresh = importlib.import_module(name)
        assert fresh is corekit
    finally:
        sys.modules[name] = corekit
    assert importlib.reload(corekit) is corekit
    assert corekit.__test__ == {}


def test_subinterpreter_refused():
    code = (
        "import _xxsubinterpreters as si\n"
        "from tovan import load\n"
        "load('corekit')\n"
        "i = si.create()\n"
        "try:\n"
        "    si.run_string(i, 'from tovan import load; load(\"corekit\")')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if "No module named '_xxsubinterpreters'" in r.stderr:
        pytest.skip("no subinterpreter support")
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in r.stdout


def test_short_team_still_covers_every_share(tmp_path):
    # The runtime may grant fewer threads than asked: results must not change.
    code = (
        "import numpy as np\n"
        "from tovan import load\n"
        "ck = load('corekit')\n"
        "rng = np.random.default_rng(1)\n"
        "p = np.concatenate([[0], np.cumsum(rng.integers(0, 50, 1000))]).astype(np.int64)\n"
        "d = rng.random(int(p[-1])).astype(np.float32)\n"
        "out = np.zeros(1000, np.uint8); ck.get_count_at_least_threshold_csr(d, p, 10, out, 8)\n"
        "n = np.zeros(1000, np.uint32); ck.getnnz_csr(p, n, 8)\n"
        "ref = np.add.reduceat(d, p[:-1]) if False else None\n"
        "print(out.sum(), n.sum(), int(p[-1]))\n"
    )
    env = dict(__import__("os").environ, OMP_THREAD_LIMIT="2", OMP_DYNAMIC="true")
    a = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    env["OMP_THREAD_LIMIT"] = "64"
    b = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert a.returncode == 0, a.stderr
    assert a.stdout == b.stdout
    nnz = a.stdout.split()
    assert nnz[1] == nnz[2]


def test_huge_thread_request_runs_every_share():
    # num_threads = 2**32 - 1 asks for one share per item; no more threads
    # start than a region may have, so the call neither aborts the process
    # nor changes its result.
    code = (
        "import os, resource\n"
        "if os.environ.get('TOVAN_SANITIZED') != '1':\n"   # the sanitizer's shadow memory needs more
        "    resource.setrlimit(resource.RLIMIT_AS, (16 << 30, 16 << 30))\n"
        "import numpy as np\n"
        "from tovan import load\n"
        "ck, dp = load('corekit'), load('dispick')\n"
        "rng = np.random.default_rng(2)\n"
        "T = 2**32 - 1\n"
        "a = rng.integers(0, 8, 30000).astype(np.int64)\n"
        "c = np.zeros(8, np.uint32); ck.bin_count(a, c, T)\n"
        "assert (c == np.bincount(a, minlength=8)).all()\n"
        "p = np.concatenate([[0], np.cumsum(rng.integers(0, 4, 30000))]).astype(np.int32)\n"
        "n = np.zeros(30000, np.uint32); ck.getnnz_csr(p, n, T)\n"
        "assert (n == np.diff(p)).all()\n"
        "j = rng.integers(0, 50, int(p[-1])).astype(np.int32); x = rng.integers(0, 9, j.size).astype(np.float32)\n"
        "outs = []\n"
        "for t in (1, T):\n"
        "    m, v, z = np.zeros(50, np.float32), np.zeros(50, np.float32), np.zeros(50, np.uint32)\n"
        "    dp.gene_mean_and_variance_csr(x, j, p, None, 30000, 50, m, v, z, t)\n"
        "    outs.append((m.tobytes(), v.tobytes(), z.tobytes()))\n"
        "assert outs[0] == outs[1]\n"
        "print('ok')\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.stdout.strip() == "ok", r.stderr[-2000:]
