// Python numbers as C scalars, by the frame's exact rules (see scalars.hpp).
#include "scalars.hpp"

#include <cstdint>

namespace tovan {

// Integer value of an object: ints directly, others through __int__.
// Returns a new reference to an int, or null with an exception set.
static PyObject* as_int(PyObject* o) {
    if (PyLong_Check(o)) {
        // Every successful return hands over a new reference, so callers release the result the
        // same way whether or not it is the argument itself.
        Py_INCREF(o);
        return o;
    }
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    // Only nb_int is tried: a float 2.7 passes and becomes 2, while a str, or an object with just
    // __index__, is refused.
    if (!nb || !nb->nb_int) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject* r = nb->nb_int(o);
    if (!r) return nullptr;
    if (PyLong_CheckExact(r)) return r;
    if (PyLong_Check(r)) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance "
                             "of a strict subclass of int is deprecated, and may be removed in a future "
                             "version of Python.",
                             Py_TYPE(r)->tp_name) < 0) {
            Py_DECREF(r);
            return nullptr;
        }
        return r;
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r)->tp_name);
    Py_DECREF(r);
    return nullptr;
}

// Unsigned targets: negative values and values above `max` get the frame's
// messages; 2^64 and more the interpreter's own OverflowError.
static bool convert_unsigned(PyObject* o, unsigned long long* out, const char* negative_name,
                             unsigned long long max) {
    PyObject* v = as_int(o);
    if (!v) return false;
    bool ok = false;
    // Tested first because PyLong_AsUnsignedLongLong would refuse a negative value with its own
    // message instead of this one.
    if (_PyLong_Sign(v) < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", negative_name);
    } else {
        unsigned long long x = PyLong_AsUnsignedLongLong(v);
        // All ones is both the error mark and the valid value 2^64 - 1, so only a pending
        // exception tells them apart.
        if (!(x == (unsigned long long)-1 && PyErr_Occurred())) {
            // From to_u32, 4294967296 exceeds max by one and fails here; to_u64 passes the largest
            // 64-bit value, so this never holds for it.
            if (x > max)
                PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "unsigned int");
            else {
                *out = x;
                ok = true;
            }
        }
    }
    Py_DECREF(v);
    return ok;
}

bool to_u32(PyObject* o, uint32_t* out) {
    unsigned long long v;
    if (!convert_unsigned(o, &v, "unsigned int", 0xffffffffULL)) return false;
    *out = (uint32_t)v;
    return true;
}

bool to_u64(PyObject* o, uint64_t* out) {
    unsigned long long v;
    if (!convert_unsigned(o, &v, "unsigned PY_LONG_LONG", ~0ULL)) return false;
    *out = (uint64_t)v;
    return true;
}

bool to_i32(PyObject* o, int32_t* out) {
    PyObject* v = as_int(o);
    if (!v) return false;
    bool ok = false;
    // Up to 60 bits the value surely fits a long long, so the range test below gives the message:
    // 2^31 has 32 bits and takes that path. 2^61 has 62 bits and goes to _PyLong_AsInt, which
    // raises the interpreter's own OverflowError.
    size_t bits = _PyLong_NumBits(v);
    if (bits == (size_t)-1 && PyErr_Occurred()) {
    } else if (bits <= 60) {
        long long x = PyLong_AsLongLong(v);
        if (x < INT32_MIN || x > INT32_MAX)
            PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        else {
            *out = (int32_t)x;
            ok = true;
        }
    } else {
        int x = _PyLong_AsInt(v);
        if (!(x == -1 && PyErr_Occurred())) {
            *out = x;
            ok = true;
        }
    }
    Py_DECREF(v);
    return ok;
}

bool to_i64(PyObject* o, int64_t* out) {
    PyObject* v = as_int(o);
    if (!v) return false;
    long long x = PyLong_AsLongLong(v);
    Py_DECREF(v);
    if (x == -1 && PyErr_Occurred()) return false;
    *out = x;
    return true;
}

bool to_double(PyObject* o, double* out) {
    // Exact floats skip the error check; for the rest -1.0 may be a real value, so the pending
    // exception decides.
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = d;
    return true;
}

// None counts as false without a truth test. Other objects may raise from their __bool__ or
// __len__, and then *out is left untouched.
bool to_bool(PyObject* o, bool* out) {
    if (o == Py_True) {
        *out = true;
    } else if (o == Py_False || o == Py_None) {
        *out = false;
    } else {
        const int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        *out = t != 0;
    }
    return true;
}

}  // namespace tovan
