// labels: calling into Python.  Every helper returns a new reference or
// throws PyAlready with the interpreter's exception set, so that a stage reads
// as the sequence of calls it makes.
#pragma once

#include "frame/errors.hpp"

#include <initializer_list>

namespace tovan::labels {

inline Owned getattr(PyObject* o, const char* name) { return owned(PyObject_GetAttrString(o, name)); }

// `f(*args, **kwargs)`; kwargs may be null.
inline Owned call(PyObject* f, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr) {
    Owned tup = owned(PyTuple_New((Py_ssize_t)args.size()));
    Py_ssize_t i = 0;
    for (PyObject* a : args) PyTuple_SET_ITEM(tup.get(), i++, Py_NewRef(a));
    return owned(PyObject_Call(f, tup.get(), kwargs));
}

inline Owned call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args,
                         PyObject* kwargs = nullptr) {
    Owned f = getattr(o, name);
    return call(f.get(), args, kwargs);
}

inline Owned py_float(double v) { return owned(PyFloat_FromDouble(v)); }

// The length of an object, or -1 when it has none.
inline Py_ssize_t length_or_none(PyObject* o) {
    const Py_ssize_t n = PyObject_Length(o);
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyAlready{};
        PyErr_Clear();
        return -1;
    }
    return n;
}

}  // namespace tovan::labels
