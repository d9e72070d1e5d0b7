// The Python function object of the frame: one type for kernels, for the
// instances of a type-generic kernel and for the entry point that dispatches
// among them.  Internal to the binding half.
#pragma once

#include "call.hpp"

namespace tovan {

enum class FunctionKind : int { Plain, Instance, Dispatcher };

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionKind kind;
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
    const char* tb_name;   // "tovan.x86_64_vN.module.function", for tracebacks
    int firstline;
    const char* plain_name;           // the name in argument errors
    PyObject* const* param_names;     // interned strings, nparams of them
    const ParamDesc* descs;
    int nparams;
    // A function registered with Module::add_own: how it takes its parameters
    // (a kernel takes all of them, positionally or by keyword) and its body.
    int npos;
    int nrequired;
    OwnBody own_body;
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

// Shared by the creation of functions and the start-up.
struct ModuleInfo;
extern ModuleInfo* g_module_info;   // this module's identity and definition
extern PyObject* g_funcs;           // a list keeping every function object alive
int init_function_type();
int import_numpy();                 // NumPy's C interface; -1 with ImportError set

}  // namespace tovan
