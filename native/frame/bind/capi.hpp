// C-level function tables: corekit publishes capsules named by their exact C
// signature text; other modules bind them by name at start-up.
#pragma once

#include "frame/frame.hpp"

namespace tovan {

// Name of the module attribute that holds the table.
inline constexpr const char* CAPI_ATTR = "__tovan_capi__";
// Prefix of instance names ("__tovan_fuse_0get_thread_offset").
inline constexpr const char* FUSE_PREFIX = "__tovan_fuse_";

struct Export {
    const char* name;
    void* fn;
    const char* signature;
};

// Publish entries in order into the module's table (created if absent).
int publish(PyObject* module, const Export* entries, int n);

struct Binding {
    void** slot;
    const char* name;      // instance name or plain name
    const char* bracket;   // bracket name, or null for a plain function
    const char* signature;
};

// Bind from `module_name`'s table.  With any bracket names, a first pass looks
// them up (a miss is tolerated); the second pass fills what is still empty by
// instance or plain name.  0 on success, -1 with ImportError/TypeError set.
int bind_table(const char* module_name, const char* attr, const Binding* b, int n);

// The corekit of this build's own level.
int bind_corekit(const Binding* b, int n);

}  // namespace tovan
