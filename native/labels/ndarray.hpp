// labels: the NumPy arrays of a placement.  The layout stages take raw
// float32 rows; these helpers make and check the arrays that hold them.
#pragma once

#include "calls.hpp"
#include "frame/numpy.hpp"
#include "layout.hpp"

namespace tovan::labels {

// An intermediate that must be a NumPy array: what Matplotlib and NumPy hand
// back is checked before its data is read.
inline void require_ndarray(PyObject* o) {
    if (!PyArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, "numpy.ndarray");
        throw PyAlready{};
    }
}

inline PyArrayObject* as_array(const Owned& a) { return (PyArrayObject*)a.get(); }
template <class T> T* data_of(const Owned& a) { return (T*)PyArray_DATA(as_array(a)); }
inline Py_ssize_t rows_of(const Owned& a) { return (Py_ssize_t)PyArray_DIM(as_array(a), 0); }

// A C-contiguous, aligned, writable copy or view of `o` as a 2-D array of
// `type` with `cols` columns.
inline Owned as_matrix(PyObject* o, int type, Py_ssize_t cols, const char* what) {
    Owned a = owned(PyArray_FromAny(o, PyArray_DescrFromType(type), 2, 2,
                                    NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY, nullptr));
    if (PyArray_DIM(as_array(a), 1) != cols)
        throw Error(PyExc_ValueError, format("%s must have %zd columns, not %zd", what, cols,
                                             (Py_ssize_t)PyArray_DIM(as_array(a), 1)));
    return a;
}

// A new array, uninitialised or zero-filled.
inline Owned new_array(int nd, npy_intp* dims, int type, bool zeros) {
    return owned(zeros ? PyArray_ZEROS(nd, dims, type, 0) : PyArray_SimpleNew(nd, dims, type));
}

// A k x 2 float32 array as the layout stages see it.
inline Rows rows_view(const Owned& a) { return Rows{data_of<float>(a), (uint32_t)rows_of(a), 2}; }

// `a` and `b` as the two columns of one array: NumPy's column stacking.
inline Owned column_stack(PyObject* numpy, PyObject* a, PyObject* b) {
    Owned c_ = getattr(numpy, "c_");
    Owned key = owned(PyTuple_Pack(2, a, b));
    Owned r = owned(PyObject_GetItem(c_.get(), key.get()));
    require_ndarray(r.get());
    return r;
}

}  // namespace tovan::labels
