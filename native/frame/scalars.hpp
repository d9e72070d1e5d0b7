// Python numbers as C scalars, by the rules every argument of a kernel is
// converted with: integers through __int__ as the interpreter does, negative
// and too-large values refused with the messages callers see
// (OverflowError "can't convert negative value to unsigned int", "value too
// large to convert to unsigned int", ...).  The binding half converts
// scalar arguments with these; a kernel that takes a Python object (Obj,
// List) converts its items with them too.  Each returns false with the
// exception set (lock held).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace tovan {

bool to_u32(PyObject* o, uint32_t* out);
bool to_u64(PyObject* o, uint64_t* out);
bool to_i32(PyObject* o, int32_t* out);
bool to_i64(PyObject* o, int64_t* out);
bool to_double(PyObject* o, double* out);
// True, False and None directly, anything else by its truth value.
bool to_bool(PyObject* o, bool* out);

}  // namespace tovan
