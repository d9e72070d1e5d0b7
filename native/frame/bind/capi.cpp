// C-level function tables (see capi.hpp): corekit's publication of its
// capsules, and the binding of them by name at another module's start-up.
#include "capi.hpp"
#include "module.hpp"

#include <cstring>

namespace tovan {

int publish(PyObject* module, const Export* entries, int n) {
    PyObject* table = PyObject_GetAttrString(module, CAPI_ATTR);
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        table = PyDict_New();
        if (!table) return -1;
        if (PyObject_SetAttrString(module, CAPI_ATTR, table) < 0) {
            Py_DECREF(table);
            return -1;
        }
    }
    for (int i = 0; i < n; ++i) {
        PyObject* cap = PyCapsule_New(entries[i].fn, entries[i].signature, nullptr);
        if (!cap || PyDict_SetItemString(table, entries[i].name, cap) < 0) {
            Py_XDECREF(cap);
            Py_DECREF(table);
            return -1;
        }
        Py_DECREF(cap);
    }
    Py_DECREF(table);
    return 0;
}

// Look one name up; 1 bound, 0 missing (only when tolerated), -1 error.
static int lookup(PyObject* mod, const char* modname, const char* attr, const char* name, const char* sig,
                  void** slot, bool tolerate_missing) {
    PyObject* table = PyObject_GetAttrString(mod, attr);
    if (!table) return -1;
    PyObject* key = PyUnicode_FromString(name);
    PyObject* cap = key ? PyObject_GetItem(table, key) : nullptr;
    Py_XDECREF(key);
    Py_DECREF(table);
    if (!cap) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            if (tolerate_missing) return 0;
            PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", modname, "function", name);
        }
        return -1;
    }
    const char* got = PyCapsule_CheckExact(cap) ? PyCapsule_GetName(cap) : "";
    void* p = (got && PyCapsule_CheckExact(cap)) ? PyCapsule_GetPointer(cap, got) : nullptr;
    if (!got) got = "";
    if (!p || strcmp(got, sig) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", modname, name, sig, got);
        Py_DECREF(cap);
        return -1;
    }
    *slot = p;
    Py_DECREF(cap);
    return 1;
}

int bind_table(const char* module_name, const char* attr, const Binding* b, int n) {
    PyObject* mod = PyImport_ImportModule(module_name);
    if (!mod) return -1;
    bool any_bracket = false;
    for (int i = 0; i < n; ++i) {
        *b[i].slot = nullptr;
        if (b[i].bracket) any_bracket = true;
    }
    if (any_bracket) {
        for (int i = 0; i < n; ++i) {
            if (!b[i].bracket) continue;
            if (lookup(mod, module_name, attr, b[i].bracket, b[i].signature, b[i].slot, true) < 0) {
                Py_DECREF(mod);
                return -1;
            }
        }
        Py_DECREF(mod);
        mod = PyImport_ImportModule(module_name);
        if (!mod) return -1;
    }
    for (int i = 0; i < n; ++i) {
        if (*b[i].slot) continue;
        if (lookup(mod, module_name, attr, b[i].name, b[i].signature, b[i].slot, false) < 0) {
            Py_DECREF(mod);
            return -1;
        }
    }
    Py_DECREF(mod);
    return 0;
}

int bind_corekit(const Binding* b, int n) { return bind_table(TOVAN_PACKAGE ".corekit", CAPI_ATTR, b, n); }

}  // namespace tovan
