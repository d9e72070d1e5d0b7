// C-level function tables: corekit's table of its functions, published at
// its start-up and bound by name at the start-up of every module that calls
// them (frame/corekit_api.hpp holds the slots they fill), and SciPy's BLAS
// table, bound by corekit and harmonize (frame/blas.hpp).
#pragma once

#include "call.hpp"

#include <initializer_list>

namespace tovan {

// Name of the module attribute that holds corekit's table.
inline constexpr const char* CAPI_ATTR = "__tovan_capi__";
// Prefix of instance names ("__tovan_fuse_0get_thread_offset").
inline constexpr const char* FUSE_PREFIX = "__tovan_fuse_";

// corekit's start-up: publish every function of its table from the slots of
// corekit_api.hpp, which it has filled with its own functions.  0, or -1 with
// an exception set.
int publish_corekit(PyObject* module);

// A module's start-up: fill the slots of these functions (every instance of a
// type-generic one) from the corekit of this build's level, in this order:
//
//   bind_corekit({"get_thread_offset", "srand", "randint"})
//
// A name that corekit does not publish binds nothing: ImportError naming the
// module, the name and corekit's names.  Instances are looked up by their
// bracket names first (a miss is tolerated), then whatever is still empty by
// instance or plain name.  0, or -1 with ImportError or TypeError set.
int bind_corekit(std::initializer_list<const char*> functions);

// corekit's and harmonize's start-up: SciPy's sgemm and sgemv.
int bind_scipy_blas();

// Every module's start-up, once its bindings are made: ImportError naming the
// function and `module` when the module's code calls a slot that is still
// empty (frame/slots.hpp).  0, or -1 with the exception set.
int check_called_slots(const char* module);

// One slot to fill from a table of capsules.
struct Binding {
    void** slot;
    const char* name;      // instance name or plain name
    const char* bracket;   // bracket name, or null for a plain function
    const char* signature;
};

// Bind from `module_name`'s table (attribute `attr`).  With any bracket
// names, a first pass looks them up (a miss is tolerated); the second pass
// fills what is still empty by instance or plain name.  0 on success, -1 with
// ImportError/TypeError set.
int bind_table(const char* module_name, const char* attr, const Binding* b, int n);

}  // namespace tovan
