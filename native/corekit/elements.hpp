// Checks of the arrays found inside list arguments (`arrays` of the stacking
// and concatenation kernels): references held for the call, types and
// layouts checked before any pointer is taken.
#pragma once

#include "frame/numpy.hpp"

#include <string>
#include <vector>

namespace tovan::corekit_impl {

// Owns the new references it is given; releases them when the call ends.
struct Holder {
    std::vector<PyObject*> refs;
    Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        for (PyObject* o : refs) Py_DECREF(o);
    }
    // Keep `o` (a new reference, or null with an exception set).
    PyObject* keep(PyObject* o) {
        if (!o) throw PyAlready{};
        refs.push_back(o);
        return o;
    }
};

// A snapshot of the list's elements, so that code run during the preparation
// (attribute getters) cannot free an element by changing the list.
inline PyObject* list_snapshot(Holder& h, PyObject* list) {
    return h.keep(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
}

// `o` as a NumPy array, else TypeError "Cannot convert %.200s to %.200s".
inline PyArrayObject* as_ndarray(PyObject* o) {
    if (!PyArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, PyArray_Type.tp_name);
        throw PyAlready{};
    }
    return (PyArrayObject*)o;
}

// str(dtype), for messages.
inline std::string dtype_text(PyArray_Descr* d) {
    PyObject* s = PyObject_Str((PyObject*)d);
    std::string out = "?";
    if (s) {
        const char* u = PyUnicode_AsUTF8(s);
        if (u) out = u;
        Py_DECREF(s);
    }
    PyErr_Clear();
    return out;
}

inline std::string shape_text(PyArrayObject* a, int from) {
    std::string s = "(";
    const int nd = PyArray_NDIM(a);
    for (int i = from; i < nd; ++i) {
        if (i > from) s += ", ";
        s += std::to_string((long long)PyArray_DIM(a, i));
    }
    if (nd - from == 1) s += ",";
    return s + ")";
}

// One-dimensional and C-contiguous, holding no Python objects.
inline void require_flat(PyArrayObject* a, const std::string& what) {
    require(PyArray_NDIM(a) == 1, "%s must be one-dimensional (got %d dimensions)", what.c_str(), PyArray_NDIM(a));
    require(PyArray_IS_C_CONTIGUOUS(a), "%s must be C-contiguous", what.c_str());
    require(!PyDataType_REFCHK(PyArray_DESCR(a)), "%s holds Python objects, which cannot be copied as raw words",
            what.c_str());
}

// Signed integers of `width` bytes in native byte order (int32 or int64).
inline void require_int(PyArrayObject* a, size_t width, const std::string& what) {
    PyArray_Descr* d = PyArray_DESCR(a);
    const bool ok = d->kind == 'i' && (size_t)PyArray_ITEMSIZE(a) == width && PyArray_ISNBO(d->byteorder);
    if (!ok) {
        std::string got = dtype_text(d);
        throw Error(PyExc_ValueError, format("%s must have dtype %s (got %s)", what.c_str(),
                                             width == 4 ? "int32" : "int64", got.c_str()));
    }
}

// Any element type of `width` bytes (values moved as raw words).
inline void require_width(PyArrayObject* a, size_t width, const std::string& what) {
    if ((size_t)PyArray_ITEMSIZE(a) != width) {
        std::string got = dtype_text(PyArray_DESCR(a));
        throw Error(PyExc_ValueError, format("%s must have %zu-byte elements like data (got %s)", what.c_str(), width,
                                             got.c_str()));
    }
}

inline std::string element_name(size_t k) { return format("arrays[%zu]", k); }

}  // namespace tovan::corekit_impl
