// Arrays as a kernel sees them: the parameter types that say what a kernel
// takes.
//
// A kernel is a plain C++ function; its parameter types tell the binding half
// (frame/bind/) how to convert each Python argument:
//
//   Arr<const I>   read-only 1-D C-contiguous array of I; None is a TypeError
//   Arr<float>     writable 1-D array
//   Arr2<T>        2-D row-major C-contiguous array
//   OptArr<T>      1-D array that may be None (an empty view: size 0, null data)
//   OptArr2<T>     2-D array that may be None
//   Arr<char>      a mask: bool, int8 and uint8 arrays all match "char"
//   uint32_t, int32_t, int64_t/long long, uint64_t, float, double, bool
//                  scalars, converted with the frame's exact rules
//   List           a parameter that must be a list (or None)
//   Obj            any Python object, borrowed for the call
//
// An array's element type is one of int, unsigned, long, long long, unsigned
// long, unsigned long long (so int32_t, uint32_t, int64_t, uint64_t), float,
// double and char.  There are no arrays of 8- or 16-bit integers or of bool
// (a mask is Arr<char>); a kernel declared with another element type or
// parameter type does not compile (bind/call.hpp says so at its registration).
//
// The result type is void (None), bool, an integer, double, Ref (a new
// reference, or null with an exception set), or std::pair<bool, bool>.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tovan {

// The buffer record that corekit's C-level functions take by value, so its
// layout is shared by every module.
struct View {
    PyObject* owner;
    char* data;
    Py_ssize_t shape[8];
    Py_ssize_t strides[8];
    Py_ssize_t suboffsets[8];
};

// An array argument: ND dimensions of T, None allowed when Optional.
template <class T, int ND, bool Optional>
struct ArrT {
    T* ptr = nullptr;
    Py_ssize_t shape[2] = {0, 0};
    PyObject* owner = nullptr;

    Py_ssize_t size() const { return ND == 1 ? shape[0] : shape[0] * shape[1]; }
    size_t usize() const { return (size_t)size(); }
    bool empty() const { return size() == 0; }
    bool none() const { return ptr == nullptr && owner == Py_None; }
    T* data() const { return ptr; }
    T* begin() const { return ptr; }
    T* end() const { return ptr + size(); }
    T& operator[](size_t i) const { return ptr[i]; }
    // 2-D access
    Py_ssize_t rows() const { return shape[0]; }
    Py_ssize_t cols() const { return ND == 2 ? shape[1] : 1; }
    T* row(size_t i) const { return ptr + i * (size_t)cols(); }
    T& operator()(size_t i, size_t j) const { return ptr[i * (size_t)cols() + j]; }
    // The record passed to corekit's C-level functions.
    View view() const {
        View v{};
        v.owner = owner;
        v.data = (char*)ptr;
        v.shape[0] = shape[0];
        v.shape[1] = shape[1];
        v.strides[0] = ND == 1 ? (Py_ssize_t)sizeof(T) : (Py_ssize_t)(sizeof(T) * shape[1]);
        v.strides[1] = sizeof(T);
        for (auto& s : v.suboffsets) s = -1;
        return v;
    }
};
template <class T> using Arr = ArrT<T, 1, false>;
template <class T> using Arr2 = ArrT<T, 2, false>;
template <class T> using OptArr = ArrT<T, 1, true>;
template <class T> using OptArr2 = ArrT<T, 2, true>;

struct List { PyObject* obj; };   // exactly a list, or None
struct Obj { PyObject* obj; };    // any object (borrowed)

// A new reference returned by a kernel (null: an exception is set).
struct Ref { PyObject* obj; };

// A new reference owned until released (Py_XDECREF on destruction).
struct Owned {
    PyObject* obj = nullptr;
    Owned() = default;
    explicit Owned(PyObject* o) : obj(o) {}
    Owned(Owned&& o) noexcept : obj(o.release()) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            PyObject* old = obj;
            obj = o.release();
            Py_XDECREF(old);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(obj); }
    PyObject* get() const { return obj; }
    PyObject* release() {
        PyObject* o = obj;
        obj = nullptr;
        return o;
    }
};

}  // namespace tovan
