// Where the running code comes from: the module it belongs to (its names and
// its namespace) and the kernel the calling thread runs.  Module start-up
// (bind/) fills them in; failures read them for their traceback entry, team
// reports for the kernel's name, and the interrupt channel and a few kernels
// look names up in the namespace.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovan {

// The instruction-set level this build is for (2, 3 or 4), and the package
// and folder of its modules ("tovan.x86_64_v3", "tovan/x86_64_v3").
#ifndef TOVAN_LEVEL
#error "TOVAN_LEVEL must be defined"
#endif
#define TOVAN_STR2(x) #x
#define TOVAN_STR(x) TOVAN_STR2(x)
#define TOVAN_PACKAGE "tovan.x86_64_v" TOVAN_STR(TOVAN_LEVEL)
#define TOVAN_FOLDER "tovan/x86_64_v" TOVAN_STR(TOVAN_LEVEL)

// The module: its own name ("corekit"), its qualified name
// ("tovan.x86_64_v3.corekit") and its recorded source path
// ("tovan/x86_64_v3/corekit"), which tracebacks show.  Empty strings before
// the start-up.
struct ModuleNames {
    const char* name = "";
    const char* dotted = "";
    const char* source_path = "";
};
const ModuleNames& module_names();

// The module object (borrowed) and its namespace, where code looks up the
// names its start-up bound; null before the start-up.
PyObject* module_object();
PyObject* module_globals();

// The qualified name of the kernel the calling thread runs
// ("tovan.x86_64_v3.sievel.sievel_metrics_csr"), or of its module.
const char* current_kernel_name();

// Add the running kernel's entry to the traceback of the pending exception,
// at `line` of the module's recorded source (lock held).
void add_traceback_entry(int line);

// Set by the binding half: the names once, at start-up (kept for the
// process); the module object at start-up (null again when it fails); the
// kernel at the start of every call.
void set_module_names(const char* name);
void set_module_object(PyObject* module);
void set_current_kernel(const char* qualified_name);

}  // namespace tovan
