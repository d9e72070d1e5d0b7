// Where the running code comes from (see origin.hpp).
#include "origin.hpp"

#include <cstring>
#include <string>

namespace tovan {

namespace {
ModuleNames g_names;
PyObject* g_module = nullptr;   // borrowed: the interpreter keeps it for the process
// One per thread, so kernels running at once on different threads keep their own names; null makes
// current_kernel_name fall back to the module's dotted name.
thread_local const char* g_current_kernel = nullptr;
}  // namespace

const ModuleNames& module_names() { return g_names; }

PyObject* module_object() { return g_module; }

PyObject* module_globals() { return g_module ? PyModule_GetDict(g_module) : nullptr; }

const char* current_kernel_name() { return g_current_kernel ? g_current_kernel : g_names.dotted; }

void add_traceback_entry(int line) { _PyTraceback_Add(current_kernel_name(), g_names.source_path, line); }

// Keeps the caller's pointer for the short name, so that string must outlive its use here; the two
// joined names are heap copies never freed, since readers receive raw pointers.
void set_module_names(const char* name) {
    g_names.name = name;
    g_names.dotted = strdup((std::string(TOVAN_PACKAGE) + "." + name).c_str());
    g_names.source_path = strdup((std::string(TOVAN_FOLDER) + "/" + name).c_str());
}

void set_module_object(PyObject* module) { g_module = module; }

void set_current_kernel(const char* qualified_name) { g_current_kernel = qualified_name; }

}  // namespace tovan
