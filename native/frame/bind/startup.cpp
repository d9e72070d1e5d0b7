// Module start-up: the module object, the checks of the interpreter and of
// NumPy's types this module was compiled against, the process's shared
// picture of the machine's load, and the creation of the module's functions.
// This file defines NumPy's C interface table for the whole module.
#define TOVAN_NUMPY_IMPORT
#include "frame/numpy.hpp"
#include "function.hpp"
#include "module.hpp"

#include <numpy/ufuncobject.h>

#include <cstring>
#include <string>

namespace tovan {


// Interpreter that first loaded this module, or -1 before any load; real interpreter ids are not
// negative, so -1 cannot be mistaken for one.
static int64_t g_interp_id = -1;

// Create phase of the import: returns a new reference to a module object filled only from the
// import spec, or null with an exception set. Functions and attributes come later, in module_exec.
static PyObject* module_create(PyObject* spec, PyModuleDef*) {
    int64_t id = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (g_interp_id == -1) {
        g_interp_id = id;
    } else if (id != g_interp_id) {
        // The module object and the other start-up state live in C++ statics, which a second
        // interpreter in the same process would share, so its import is refused.
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    // A repeated import in the same interpreter gets the same object again, and module_exec then
    // returns 0 at once because existing == m.
    if (PyObject* existing = module_object()) return Py_NewRef(existing);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!m) return nullptr;
    PyObject* md = PyModule_GetDict(m);
    // none_ok says whether None is copied too. It is false for __path__, because the mere presence
    // of that attribute makes the import system treat a module as a package.
    struct { const char* from; const char* to; bool none_ok; } attrs[] = {
        {"loader", "__loader__", true},
        {"origin", "__file__", true},
        {"parent", "__package__", true},
        {"submodule_search_locations", "__path__", false},
    };
    for (auto& a : attrs) {
        PyObject* v = PyObject_GetAttrString(spec, a.from);
        // A spec attribute that cannot be read is skipped and does not fail the import.
        if (!v) {
            PyErr_Clear();
            continue;
        }
        if (a.none_ok || v != Py_None) {
            if (PyDict_SetItemString(md, a.to, v) < 0) {
                Py_DECREF(v);
                Py_DECREF(m);
                return nullptr;
            }
        }
        Py_DECREF(v);
    }
    return m;
}

// Fills NumPy's C interface table. Returns 0, or -1 with an exception set; any failure that
// derives from Exception is replaced by an ImportError carrying the original as its context.
int import_numpy() {
    if (_import_array() < 0) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_Exception)) {
            PyObject *t, *v, *tb;
            // Fetching clears the pending error and hands over its references. Normalizing then
            // makes v an exception instance, which it must be to serve as the context of another
            // exception.
            PyErr_Fetch(&t, &v, &tb);
            PyErr_NormalizeException(&t, &v, &tb);
            if (tb) PyException_SetTraceback(v, tb);
            PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
            PyObject *t2, *v2, *tb2;
            PyErr_Fetch(&t2, &v2, &tb2);
            PyErr_NormalizeException(&t2, &v2, &tb2);
            PyException_SetContext(v2, v);   // steals v
            // Only t and tb are left to release: v now belongs to v2, and PyErr_Restore takes over
            // the three new references.
            Py_XDECREF(t);
            Py_XDECREF(tb);
            PyErr_Restore(t2, v2, tb2);
        }
        return -1;
    }
    return 0;
}

// Check an imported type against the size this module was compiled with:
// smaller is an error, larger a warning when `warn_larger`.
static int check_type(PyObject* mod, const char* modname, const char* attr, Py_ssize_t expected, bool warn_larger) {
    PyObject* t = PyObject_GetAttrString(mod, attr);
    if (!t) return -1;
    int rc = 0;
    if (!PyType_Check(t)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", modname, attr);
        rc = -1;
    } else {
        // With expected = 96, an installed size of 88 raises ValueError, since compiled code could
        // reach past the object; 104 is accepted, with a warning only if warn_larger is set.
        Py_ssize_t size = ((PyTypeObject*)t)->tp_basicsize;
        if (size < expected) {
            PyErr_Format(PyExc_ValueError,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                         "header, got %zd from PyObject",
                         modname, attr, expected, size);
            rc = -1;
        } else if (size > expected && warn_larger) {
            // This gives -1 when the warning filters turn the warning into an exception, so the
            // caller then fails as for a real error.
            rc = PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                                  "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                                  "from C header, got %zd from PyObject",
                                  modname, attr, expected, size);
        }
    }
    Py_DECREF(t);
    return rc;
}

// Returns 0, or -1 with the exception of the first type that fails. Only `type` warns when it is
// larger than expected.
static int check_imported_types() {
    PyObject* b = PyImport_ImportModule("builtins");
    if (!b) return -1;
    int rc = check_type(b, "builtins", "type", sizeof(PyHeapTypeObject), true);
    Py_DECREF(b);
    if (rc < 0) return -1;
    PyObject* np = PyImport_ImportModule("numpy");
    if (!np) return -1;
    // NumPy's types may have grown since this module was compiled (its
    // scalar types carry their own fields): only a smaller type is an error.
    struct { const char* name; Py_ssize_t size; } types[] = {
        {"dtype", (Py_ssize_t)sizeof(PyArray_Descr)},
        {"flatiter", (Py_ssize_t)sizeof(PyArrayIterObject)},
        {"broadcast", (Py_ssize_t)sizeof(PyArrayMultiIterObject)},
        {"ndarray", (Py_ssize_t)sizeof(PyArrayObject)},
        {"generic", (Py_ssize_t)sizeof(PyObject)},
        {"number", (Py_ssize_t)sizeof(PyObject)},
        {"integer", (Py_ssize_t)sizeof(PyObject)},
        {"signedinteger", (Py_ssize_t)sizeof(PyObject)},
        {"unsignedinteger", (Py_ssize_t)sizeof(PyObject)},
        {"inexact", (Py_ssize_t)sizeof(PyObject)},
        {"floating", (Py_ssize_t)sizeof(PyObject)},
        {"complexfloating", (Py_ssize_t)sizeof(PyObject)},
        {"flexible", (Py_ssize_t)sizeof(PyObject)},
        {"character", (Py_ssize_t)sizeof(PyObject)},
        {"ufunc", (Py_ssize_t)sizeof(PyUFuncObject)},
    };
    // For the entries listed with the size of PyObject, this mainly proves that the name exists in
    // numpy and is a type, as no object is smaller than its header.
    for (auto& t : types) {
        if (check_type(np, "numpy", t.name, t.size, false) < 0) {
            Py_DECREF(np);
            return -1;
        }
    }
    Py_DECREF(np);
    return 0;
}

// Execution phase of the import: fills the module in a fixed order and returns 0, or -1 with an
// exception set. Each failure after the module object is recorded must leave through fail(), which
// clears that record; otherwise a later attempt would stop at the guard.
static int module_exec(PyObject* m) {
    // Re-initialisation guard.
    if (PyObject* existing = module_object()) {
        if (existing == m) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", g_module_info->name);
        return -1;
    }
    set_module_object(m);   // borrowed: the interpreter keeps it for the process
    Module mod{m, PyModule_GetDict(m)};
    set_module_names(g_module_info->name);
    const ModuleNames& names = module_names();
    bool constants = false;
    // Before `constants` is set, an exception leaves as it is. Afterwards it gains a traceback
    // entry "init <dotted name>", and a step that failed without an exception gets an ImportError
    // of that text.
    auto fail = [&]() -> int {
        if (constants) {
            std::string init = std::string("init ") + names.dotted;
            _PyTraceback_Add(init.c_str(), names.source_path, 1);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, init.c_str());
        }
        set_module_object(nullptr);
        return -1;
    };
    PyObject* builtins = PyEval_GetBuiltins();
    if (!builtins || PyDict_SetItemString(mod.dict, "__builtins__", builtins) < 0) return fail();
    // The frame's runtime module, shared by every module of the process: the
    // first one to start offers its picture of the machine's load there.
    {
        // Returns the entry already in sys.modules or adds an empty module there, which is how
        // separately loaded modules find the same object.
        PyObject* runtime = PyImport_AddModule("_tovan_runtime");   // borrowed
        if (!runtime || detail::join_load_picture(runtime) < 0) return fail();
    }
    // Version check against the interpreter this module was compiled for.
    {
        // A missing version_info gives -1 for both numbers and so only a mismatch warning, while a
        // failed conversion is told apart by the pending exception. Built for 3.11 and run on
        // 3.12, the module warns and goes on, unless filters make the warning an error.
        PyObject* vi = PySys_GetObject("version_info");
        long major = vi ? PyLong_AsLong(PyTuple_GetItem(vi, 0)) : -1;
        long minor = vi ? PyLong_AsLong(PyTuple_GetItem(vi, 1)) : -1;
        if (PyErr_Occurred()) return fail();
        if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                 "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                                 PY_MAJOR_VERSION, PY_MINOR_VERSION, names.dotted, "does not match", (int)major,
                                 (int)minor) < 0)
                return fail();
        }
    }
    constants = true;
    // A list left by an earlier start-up that failed is used again.
    if (!g_funcs && !(g_funcs = PyList_New(0))) return fail();
    {
        PyObject* modules = PyImport_GetModuleDict();
        // An entry already present under the dotted name is kept, even if it is another object.
        PyObject* present = PyDict_GetItemString(modules, names.dotted);
        if (!present && PyDict_SetItemString(modules, names.dotted, m) < 0) return fail();
    }
    if (init_function_type() < 0) return fail();
    // With numpy_on_first_dispatch set, both steps are skipped, so start-up itself does not import
    // NumPy. Otherwise the sizes are checked first, before the C table is taken.
    if (!g_module_info->numpy_on_first_dispatch) {
        if (check_imported_types() < 0) return fail();
        if (import_numpy() < 0) return fail();
    }
    // The slots must be bound before check_called_slots looks at them, and that check comes before
    // define, so a module with an unbound slot fails before its functions are created.
    if (g_module_info->before_functions && g_module_info->before_functions(mod) < 0) return fail();
    if (check_called_slots(g_module_info->name) < 0) return fail();
    // define returns nothing; its failures are reported through mod.ok.
    g_module_info->define(mod);
    if (!mod.ok) return fail();
    // doctest looks for extra tests in __test__; the empty dictionary offers none.
    PyObject* test = PyDict_New();
    if (!test || PyDict_SetItemString(mod.dict, "__test__", test) < 0) {
        Py_XDECREF(test);
        return fail();
    }
    Py_DECREF(test);
    return 0;
}

// Failure is reported by m.ok = false with the exception left set. A call with ok already false
// does nothing, which keeps the earlier exception.
void bind_interrupt_names(Module& m) {
    if (!m.ok) return;
    struct { const char* module; const char* name; const char* as; } binds[] = {
        {"threading", nullptr, "threading"},
        {"signal", "set_wakeup_fd", "set_wakeup_fd"},
        {"socket", "socketpair", "socketpair"},
    };
    for (auto& b : binds) {
        PyObject* mod = PyImport_ImportModule(b.module);
        if (!mod) {
            m.ok = false;
            return;
        }
        // `value` holds exactly one reference from here on: the module itself when b.name is null,
        // otherwise the attribute, with the module's reference dropped.
        PyObject* value = mod;
        if (b.name) {
            value = PyObject_GetAttrString(mod, b.name);
            Py_DECREF(mod);
            if (!value) {
                // A missing name becomes an ImportError, as in a `from ... import` statement;
                // other exceptions stay as raised.
                if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    PyErr_Clear();
                    PyObject* n = PyUnicode_FromString(b.name);
                    if (n) {
                        PyErr_Format(PyExc_ImportError, "cannot import name %S", n);
                        Py_DECREF(n);
                    }
                }
                m.ok = false;
                return;
            }
        }
        m.attr(b.as, value);
        // attr only borrows the value, so this reference is released whether or not the binding
        // succeeded.
        Py_DECREF(value);
        if (!m.ok) return;
    }
}

// Creates no module yet: it returns the definition, and the import system then runs module_create
// and module_exec from its slots.
PyObject* module_init(PyModuleDef* def, ModuleInfo* info) {
    // Static because the definition keeps a pointer to this array after the function returns.
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, (void*)module_create},
        {Py_mod_exec, (void*)module_exec},
        {0, nullptr},
    };
    // Must be set before the definition is returned, since module_exec takes the module's name,
    // options and callbacks from it.
    g_module_info = info;
    *def = PyModuleDef{PyModuleDef_HEAD_INIT, info->name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(def);
}

}  // namespace tovan
