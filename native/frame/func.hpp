// Function objects of the frame (internal to native/frame).
#pragma once

#include "module.hpp"

namespace tovan {

enum class FKind : int { Plain, Instance, Dispatcher };

struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FKind kind;
    PyObject* name;        // __name__
    PyObject* qualname;    // __qualname__
    PyObject* module;      // __module__
    PyObject* code;        // __code__
    PyObject* dict;        // __dict__
    PyObject* doc;
    // Null for a kernel function: no defaults, no keyword-only parameters.
    PyObject* defaults;    // __defaults__
    PyObject* kwdefaults;  // __kwdefaults__
    PyObject* annotations; // __annotations__
    const char* tb_name;   // "tovan.x86_64_vN.module.function"
    int firstline;
    Spec spec;
    PyObject* const* param_names;   // interned strings, spec.nparams of them
    // Dispatcher only.
    PyObject* signatures;  // dict: key -> instance
    PyObject* sigview;     // read-only view of it
    PyObject* cache;       // dict, or null for one generic parameter
    int nvars;
    int disp_pos[8];
    int disp_ndim[8];
    int list_len[8];
    Elem lists[8][8];
};

bool acquire_buffer(PyObject* o, const ParamDesc& d, Py_buffer* buf, Slot* s);

}  // namespace tovan
