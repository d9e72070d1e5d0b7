// Function objects: their type and attributes, the signature tables of
// type-generic kernels and the dispatch among their instances, and the
// creation of every function of a module at start-up.
#include "frame/numpy.hpp"
#include "function.hpp"
#include "module.hpp"

#include <numpy/ufuncobject.h>

#include <string>

namespace tovan {

// ---------------------------------------------------------------------------
// Function object type.

static PyObject* get_name(FunctionObject* f, void*) { return Py_NewRef(f->name); }
static PyObject* get_qualname(FunctionObject* f, void*) { return Py_NewRef(f->qualname); }
static PyObject* get_module(FunctionObject* f, void*) { return Py_NewRef(f->module); }
static PyObject* get_code(FunctionObject* f, void*) { return Py_NewRef(f->code ? f->code : Py_None); }
static PyObject* get_doc(FunctionObject* f, void*) { return Py_NewRef(f->doc ? f->doc : Py_None); }
// A null field reads as an empty tuple here and as None in __kwdefaults__ below, so kernel
// functions, which leave both null, need no objects of their own for them.
static PyObject* get_defaults(FunctionObject* f, void*) { return f->defaults ? Py_NewRef(f->defaults) : PyTuple_New(0); }
static PyObject* get_kwdefaults(FunctionObject* f, void*) { return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None); }
static PyObject* get_annotations(FunctionObject* f, void*) {
    // Without stored annotations, each read builds a new dict that f does not keep.
    return f->annotations ? Py_NewRef(f->annotations) : PyDict_New();
}
// The dict is created on first use and kept in f->dict, the field that tp_dictoffset points to, so
// attributes set on the function and this getter share one dict.
static PyObject* get_dict(FunctionObject* f, void*) {
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    return Py_NewRef(f->dict);
}
// get_signatures and numpy_ready read this without a null check, so it must be set before a
// function of the module is used.
ModuleInfo* g_module_info = nullptr;

static PyObject* get_signatures(FunctionObject* f, void*) {
    // Only instances can answer None, and only in modules with this flag. Otherwise anything but a
    // dispatcher raises AttributeError, so hasattr reports False.
    if (f->kind == FunctionKind::Instance && g_module_info->instance_signatures_none) Py_RETURN_NONE;
    if (f->kind != FunctionKind::Dispatcher) {
        PyErr_SetString(PyExc_AttributeError, "__signatures__");
        return nullptr;
    }
    return Py_NewRef(f->sigview);
}

// The setter column is null throughout, so Python code can read these attributes but an assignment
// raises AttributeError.
static PyGetSetDef func_getset[] = {
    {"__name__", (getter)get_name, nullptr, nullptr, nullptr},
    {"__qualname__", (getter)get_qualname, nullptr, nullptr, nullptr},
    {"__module__", (getter)get_module, nullptr, nullptr, nullptr},
    {"__code__", (getter)get_code, nullptr, nullptr, nullptr},
    {"__doc__", (getter)get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", (getter)get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", (getter)get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", (getter)get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", (getter)get_dict, nullptr, nullptr, nullptr},
    {"__signatures__", (getter)get_signatures, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyObject* func_repr(FunctionObject* f) {
    return PyUnicode_FromFormat("<tovan function %U at %p>", f->qualname, f);
}

static PyObject* func_subscript(FunctionObject* f, PyObject* key);

// Only the subscript slot is filled: f[key] works, while len(f) and item assignment raise
// TypeError.
static PyMappingMethods func_mapping = {nullptr, (binaryfunc)func_subscript, nullptr};

// Only the name and size are given here. init_function_type fills in the other slots and must
// succeed before new_func allocates the first object.
static PyTypeObject FuncType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "tovan_function",           // tp_name
    sizeof(FunctionObject),         // tp_basicsize
};

// Explicit choice of an instance, as in f[key]. The key is turned into the text under which
// add_generic stored the instance: a tuple ("A", "B") becomes "A|B", a single item stands alone.
// An unknown text ends in the dict's KeyError.
static PyObject* func_subscript(FunctionObject* f, PyObject* key) {
    if (f->kind != FunctionKind::Dispatcher) {
        PyErr_SetString(PyExc_TypeError, "function is not type-generic");
        return nullptr;
    }
    auto item_str = [](PyObject* o) -> PyObject* {
        if (PyUnicode_Check(o)) return Py_NewRef(o);
        // A type must go by its bare name: str(float) would give "<class 'float'>", where "float"
        // is wanted.
        if (PyType_Check(o)) return PyObject_GetAttrString(o, "__name__");
        return PyObject_Str(o);
    };
    PyObject* s = nullptr;
    if (PyTuple_Check(key)) {
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        PyObject* parts = PyList_New(n);
        if (!parts) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* p = item_str(PyTuple_GET_ITEM(key, i));
            if (!p) {
                Py_DECREF(parts);
                return nullptr;
            }
            // The list takes over the reference to p. Slots not yet reached are null, which the
            // list's release tolerates, so the error path above can drop a half-filled list.
            PyList_SET_ITEM(parts, i, p);
        }
        PyObject* sep = PyUnicode_FromString("|");
        s = sep ? PyUnicode_Join(sep, parts) : nullptr;
        Py_XDECREF(sep);
        Py_DECREF(parts);
    } else {
        s = item_str(key);
    }
    if (!s) return nullptr;
    PyObject* r = PyObject_GetItem(f->signatures, s);
    Py_DECREF(s);
    return r;
}

// ---------------------------------------------------------------------------
// Type dispatch.

static int array_kind_name(char kind, Py_ssize_t itemsize, Elem* out) {
    // Only 4- and 8-byte items have a list type here, so a 2-byte float returns 0 and leaves *out
    // unset. Callers must test the result before they read it.
    if (itemsize != 4 && itemsize != 8) return 0;
    bool wide = itemsize == 8;
    switch (kind) {
        case 'i': *out = wide ? Elem::I64 : Elem::I32; return 1;
        case 'u': *out = wide ? Elem::U64 : Elem::U32; return 1;
        case 'f': *out = wide ? Elem::F64 : Elem::F32; return 1;
        default: return 0;
    }
}

// Whether NumPy's array type can be used in dispatch.  Modules that import
// NumPy at start-up always can; the others try once, at the first dispatch:
// an ordinary exception leaves NumPy absent for good, anything else (an
// interrupt) propagates and the next dispatch tries again.  0/1, -1 on error.
static int numpy_ready() {
    static int state = -1;   // -1 not tried, 0 absent, 1 present
    if (!g_module_info->numpy_on_first_dispatch) return 1;
    if (state >= 0) return state;
    if (import_numpy() < 0) {
        // KeyboardInterrupt does not derive from Exception, so it leaves with state still at -1
        // and the import is tried again later.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        state = 0;
    } else {
        state = 1;
    }
    return state;
}

// Map one dispatch argument to a member of the list; -1 for no type; -2 on error.
static int map_argument(PyObject* o, const Elem* list, int n, int ndim) {
    // None takes index 0, the first type of the list, before NumPy or the buffer protocol is
    // asked. It therefore narrows the choice just as an array of that type would.
    if (o == Py_None) return 0;
    // -1 means that the size is not known yet. The NumPy branch sets it even when it finds no
    // match, and the buffer path below then uses it to pass over types of another size.
    Py_ssize_t itemsize = -1;
    const int np = numpy_ready();
    if (np < 0) return -2;
    // Short cut for NumPy arrays: kind, item size and dimension count settle the type without a
    // buffer request. An array that matches nothing here still goes through the buffer path.
    if (np && PyArray_Check(o)) {
        PyArrayObject* a = (PyArrayObject*)o;
        PyArray_Descr* d = PyArray_DESCR(a);
        itemsize = PyArray_ITEMSIZE(a);
        Elem e;
        if (array_kind_name(d->kind, itemsize, &e) && PyArray_NDIM(a) == ndim)
            for (int i = 0; i < n; ++i)
                if (list[i] == e) return i;
    }
    PyObject* mv = PyMemoryView_FromObject(o);
    if (!mv) {
        // These two errors mean that the object offers no usable buffer, which is an answer (-1)
        // and not a failure. Other exceptions, such as MemoryError, are passed on as -2.
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return -1;
        }
        return -2;
    }
    // mb points into mv, so mv has to stay alive until the loop below is done.
    Py_buffer* mb = PyMemoryView_GET_BUFFER(mv);
    if (itemsize < 0) itemsize = mb->itemsize;
    int found = -1;
    if (mb->ndim == ndim) {
        // Types are tried in list order and the first one accepted wins. With {I64, F64} and
        // 8-byte items both pass the size test, so acquire_buffer decides: if it refuses I64, the
        // error is cleared and F64 gives index 1.
        for (int i = 0; i < n && found < 0; ++i) {
            if ((Py_ssize_t)elem_size(list[i]) != itemsize) continue;
            ParamDesc d{ParamKind::Array, list[i], (uint8_t)ndim, false, false};
            Py_buffer buf;
            ArgValue s;
            if (acquire_buffer(mv, d, &buf, &s)) {
                // The buffer was taken only to learn whether this type fits. It is given back at
                // once, since the chosen instance receives the original argument.
                PyBuffer_Release(&buf);
                found = i;
            } else {
                PyErr_Clear();
            }
        }
    }
    Py_DECREF(mv);
    return found;
}

// The argument of generic parameter v: at its dispatch parameter's position,
// or the keyword of that parameter's name.  Null with TypeError set when the
// call has neither (or with the comparison's error).
static PyObject* dispatch_argument(const FunctionObject* f, int v, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    const int pos = f->disp_pos[v];
    // A positional argument is found by index alone. Only when the call has too few of them are
    // the keywords searched.
    if (pos < nargs) return args[pos];
    PyObject* pname = f->param_names[pos];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Parameter names are interned, so the pointer test usually settles a match and the text
        // comparison is the fallback. Keyword values follow the positional ones in args: with
        // nargs 2, the second keyword (k = 1) has its value at args[3].
        if (key == pname || (PyUnicode_Check(key) && PyUnicode_Compare(key, pname) == 0)) return args[nargs + k];
    }
    // PyUnicode_Compare can also return -1 with an exception set. That exception is kept and not
    // replaced by the count message.
    if (!PyErr_Occurred()) {
        const Py_ssize_t N = f->nparams;
        // The precision .1 prints the "s" or nothing. With three parameters and one positional
        // argument the text is "Expected at least 3 arguments, got 1"; keywords are not counted in
        // the second number.
        PyErr_Format(PyExc_TypeError, "Expected at least %zd argument%.1s, got %zd", N, N == 1 ? "" : "s", nargs);
    }
    return nullptr;
}

// The instance of a function with one generic parameter whose argument has
// list member idx (-1: none).  Borrowed; null with TypeError set.
static PyObject* instance_of_one(const FunctionObject* f, int idx) {
    PyObject* inst = nullptr;
    if (idx >= 0) {
        // With one variable the type name is itself the key of the signature table, so a single
        // lookup is enough and no cache is needed.
        PyObject* key = PyUnicode_FromString(elem_name(f->lists[0][idx]));
        if (!key) return nullptr;
        inst = PyDict_GetItemWithError(f->signatures, key);
        Py_DECREF(key);
    }
    // Covers both an argument without a type and a name missing from the table. The lookup sets no
    // exception on a miss, so one that is pending is a real error and stays.
    if (!inst && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "No matching signature found");
    return inst;
}

// The one instance whose types agree with every argument that has a type
// (idx[v] >= 0; an argument without one, such as None, agrees with all).
// The table is in product order (first list slowest), so its entries are
// walked as combinations.  Borrowed; null with TypeError set.
static PyObject* scan_instances(const FunctionObject* f, const int* idx) {
    // A dict keeps insertion order, and add_generic inserts in the order of its instance vector.
    // Position c in this list is thus combination c.
    PyObject* values = PyDict_Values(f->signatures);
    if (!values) return nullptr;
    int total = 1;
    for (int v = 0; v < f->nvars; ++v) total *= f->list_len[v];
    PyObject* inst = nullptr;
    int matches = 0;
    // Two matches already prove the call ambiguous, so the walk stops there.
    for (int c = 0; c < total && matches < 2; ++c) {
        bool agrees = true;
        // Decodes c as a mixed-radix number whose last digit changes fastest. With list lengths 2
        // and 3, c = 4 gives 4 % 3 = 1 for the second variable and 4 / 3 = 1 for the first. With
        // lengths 2 and 2 and idx {1, -1}, both c = 2 and c = 3 agree, so the call is ambiguous.
        for (int v = f->nvars - 1, rem = c; v >= 0; --v) {
            const int k = rem % f->list_len[v];
            rem /= f->list_len[v];
            if (idx[v] >= 0 && idx[v] != k) agrees = false;
        }
        if (agrees && ++matches == 1) inst = PyList_GET_ITEM(values, c);
    }
    Py_DECREF(values);   // the table still holds the instance
    if (matches != 1) {
        PyErr_SetString(PyExc_TypeError,
                        matches == 0 ? "No matching signature found" : "Function call with ambiguous argument types");
        return nullptr;
    }
    return inst;
}

// The instance of a function with several generic parameters, remembered by
// the tuple of its arguments' type names (None for an argument without a
// type).  Borrowed; null with an exception set.
static PyObject* instance_of_many(const FunctionObject* f, const int* idx) {
    PyObject* key = PyTuple_New(f->nvars);
    if (!key) return nullptr;
    for (int v = 0; v < f->nvars; ++v) {
        PyObject* item = idx[v] >= 0 ? PyUnicode_FromString(elem_name(f->lists[v][idx[v]])) : Py_NewRef(Py_None);
        if (!item) {
            Py_DECREF(key);
            return nullptr;
        }
        // The tuple takes over the reference to item, so only the tuple needs releasing
        // afterwards.
        PyTuple_SET_ITEM(key, v, item);
    }
    PyObject* inst = PyDict_GetItemWithError(f->cache, key);
    // Only a successful scan is stored. A combination that fails is scanned again at its next call
    // and raises its error anew.
    if (!inst && !PyErr_Occurred()) {
        inst = scan_instances(f, idx);
        // If storing fails, the call fails with the dict's exception. On success the instance may
        // be returned as borrowed because f->signatures holds it too.
        if (inst && PyDict_SetItem(f->cache, key, inst) < 0) inst = nullptr;
    }
    Py_DECREF(key);
    return inst;
}

// The entry point of a type-generic function: the instance its dispatch
// arguments' types pick, called with the same arguments.
static PyObject* dispatch_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = (FunctionObject*)self;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Eight entries match the fixed arrays in FunctionObject, so nvars must not exceed 8.
    int idx[8];
    // Initialised before the first goto, because C++ forbids a jump past an initialised variable
    // in the same scope. The braces around the call below keep r out of the way of the label for
    // the same reason.
    PyObject* inst = nullptr;
    for (int v = 0; v < f->nvars; ++v) {
        PyObject* arg = dispatch_argument(f, v, args, nargs, kwnames);
        if (!arg) goto error;
        idx[v] = map_argument(arg, f->lists[v], f->list_len[v], f->disp_ndim[v]);
        if (idx[v] == -2) goto error;
    }
    inst = f->nvars == 1 ? instance_of_one(f, idx[0]) : instance_of_many(f, idx);
    if (!inst) goto error;
    {
        // The lookup returned a borrowed reference. This one keeps the instance alive for the
        // whole call, whatever Python code the call runs.
        Py_INCREF(inst);
        // Passes nargsf and not nargs, so that the vectorcall offset flag in it reaches the
        // instance. An error raised by the instance returns through r, without the traceback entry
        // that dispatch failures get below.
        PyObject* r = ((FunctionObject*)inst)->vectorcall(inst, args, nargsf, kwnames);
        Py_DECREF(inst);
        return r;
    }
error:
    _PyTraceback_Add(f->tb_name, module_names().source_path, f->firstline);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Creating function objects.

PyObject* g_funcs = nullptr;
// Source of firstline: each function object takes the next number, dispatchers and instances
// alike. A type-generic function with four instances uses five.
static int g_nextline = 1;

// An empty code object that names the parameters: the first `npos` positional
// or keyword, the rest keyword-only.
static PyObject* make_code(const char* name, PyObject* const* names, int n, int npos, int line) {
    // PyCode_NewEmpty gives a code object without parameters, and code objects are immutable, so
    // the parameters go in through the object's own replace method, which returns a new one.
    PyCodeObject* c = PyCode_NewEmpty(module_names().source_path, name, line);
    if (!c) return nullptr;
    PyObject* varnames = PyTuple_New(n);
    if (!varnames) {
        Py_DECREF(c);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) PyTuple_SET_ITEM(varnames, i, Py_NewRef(names[i]));
    PyObject* replace = PyObject_GetAttrString((PyObject*)c, "replace");
    // The counts must agree with the names: with n = 5 and npos = 3 there are 3 positional and 2
    // keyword-only arguments, and 5 locals, one for each entry of co_varnames.
    PyObject* kw = Py_BuildValue("{s:i,s:i,s:O,s:i}", "co_argcount", npos, "co_kwonlyargcount", n - npos,
                                 "co_varnames", varnames, "co_nlocals", n);
    PyObject* empty = PyTuple_New(0);
    PyObject* r = (replace && kw && empty) ? PyObject_Call(replace, empty, kw) : nullptr;
    Py_XDECREF(replace);
    Py_XDECREF(kw);
    Py_XDECREF(empty);
    Py_DECREF(varnames);
    Py_DECREF(c);
    return r;
}

// Splits at spaces and commas, ignoring empty pieces, so "a, b" gives two names. The closing null
// counts as a separator too, which is what stores the last name. The array is handed to the
// function objects, and all instances of a type-generic kernel share it with their dispatcher.
static PyObject* const* intern_names(const char* params, int expected) {
    std::vector<std::string> parts;
    std::string cur;
    for (const char* p = params;; ++p) {
        if (*p == ' ' || *p == ',' || *p == 0) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur.push_back(*p);
        }
    }
    if ((int)parts.size() != expected) {
        PyErr_Format(PyExc_SystemError, "parameter list '%s' does not match the kernel's %d parameters", params,
                     expected);
        return nullptr;
    }
    PyObject** names = new PyObject*[expected ? expected : 1];
    for (int i = 0; i < expected; ++i) {
        // Interning is what lets dispatch_argument recognise most keywords by pointer.
        names[i] = PyUnicode_InternFromString(parts[i].c_str());
        if (!names[i]) return nullptr;
    }
    return names;
}

static FunctionObject* new_func(FunctionKind kind, const char* plain, const char* name, const char* qualname,
                            PyObject* const* pnames, const ParamDesc* descs, int nparams, vectorcallfunc call) {
    // PyObject_New sets only the object header, so every field that may be read before it is
    // filled must be assigned below. The disp_ and list arrays stay unset; add_generic fills them
    // for dispatchers, up to nvars.
    FunctionObject* f = PyObject_New(FunctionObject, &FuncType);
    if (!f) return nullptr;
    f->vectorcall = call;
    f->kind = kind;
    f->name = PyUnicode_InternFromString(name);
    f->qualname = PyUnicode_FromString(qualname);
    f->module = PyUnicode_FromString(module_names().dotted);
    f->dict = nullptr;
    f->doc = nullptr;
    f->defaults = f->kwdefaults = f->annotations = nullptr;
    std::string tb = std::string(module_names().dotted) + "." + plain;
    // tb is a local string, so the object needs its own copy. The text uses the plain name, which
    // makes the instances of a kernel appear in tracebacks under the kernel's name.
    f->tb_name = strdup(tb.c_str());
    f->firstline = g_nextline++;
    f->plain_name = strdup(plain);
    f->param_names = pnames;
    f->descs = descs;
    f->nparams = nparams;
    // By default each parameter is required and may be given by position or keyword. add_own
    // narrows this afterwards.
    f->npos = f->nrequired = nparams;
    f->own_body = nullptr;
    f->signatures = f->sigview = f->cache = nullptr;
    f->nvars = 0;
    f->code = make_code(plain, pnames, nparams, nparams, f->firstline);
    if (!f->name || !f->qualname || !f->module || !f->code) {
        Py_DECREF(f);
        return nullptr;
    }
    // The list adds its own reference, which keeps the function alive even if its name is deleted
    // from the module. The caller still owns the reference returned here.
    if (PyList_Append(g_funcs, (PyObject*)f) < 0) {
        Py_DECREF(f);
        return nullptr;
    }
    return f;
}

static std::string param_text(const ParamDesc& d) {
    if (d.kind == ParamKind::Array)
        return std::string(d.writable ? "" : "const ") + elem_name(d.elem) + (d.ndim == 2 ? "[:, ::1]" : "[::1]");
    return elem_name(d.elem);
}

void Module::attr(const char* name, PyObject* value) {
    // Once ok is false, the later registrations do nothing, so the first exception stays set for
    // whoever checks ok at the end.
    if (!ok) return;
    if (PyDict_SetItemString(dict, name, value) < 0) ok = false;
}

void Module::add_plain(const char* name, const char* params, vectorcallfunc call, const ParamDesc* descs,
                       int nparams) {
    if (!ok) return;
    PyObject* const* pnames = intern_names(params, nparams);
    FunctionObject* f = pnames ? new_func(FunctionKind::Plain, name, name, name, pnames, descs, nparams, call) : nullptr;
    if (!f || PyDict_SetItemString(dict, name, (PyObject*)f) < 0) ok = false;
    Py_XDECREF(f);
}

void Module::add_own(const char* name, const char* params, int npos, OwnBody body, FunctionAttrs attrs) {
    if (!ok) return;
    int n = 0;
    // Counts the places where a name starts, which here means after a space or at the beginning.
    // Names must therefore be separated by spaces: "a,b" counts as one, while intern_names finds
    // two and raises SystemError.
    for (const char* p = params; *p; ++p)
        if (*p != ' ' && (p == params || p[-1] == ' ')) ++n;
    const Py_ssize_t ndefaults = attrs.defaults.get() ? PyTuple_GET_SIZE(attrs.defaults.get()) : 0;
    // Defaults belong to the last positional parameters, so there cannot be more of them than
    // npos.
    if (n > kMaxParams || npos > n || ndefaults > npos) {
        PyErr_Format(PyExc_SystemError, "%s: %d parameters, %d positional, %zd positional defaults do not fit", name,
                     n, npos, ndefaults);
        ok = false;
        return;
    }
    PyObject* const* pnames = intern_names(params, n);
    FunctionObject* f = pnames ? new_func(FunctionKind::Plain, name, name, name, pnames, nullptr, n, own_call) : nullptr;
    if (f) {
        // new_func described all parameters as positional. This code object marks those after npos
        // as keyword-only; make_code may return null, which is why f->code is tested again below.
        Py_SETREF(f->code, make_code(name, pnames, n, npos, f->firstline));
        f->npos = npos;
        // With npos 3 and one default, the first two parameters are required.
        f->nrequired = npos - (int)ndefaults;
        f->own_body = body;
        // release hands each reference over to f, so attrs no longer drops it when it goes out of
        // scope.
        f->doc = attrs.doc.release();
        f->defaults = attrs.defaults.release();
        f->kwdefaults = attrs.kwdefaults.release();
        f->annotations = attrs.annotations.release();
    }
    if (!f || !f->code || PyDict_SetItemString(dict, name, (PyObject*)f) < 0) ok = false;
    Py_XDECREF(f);
}

// Expects inst to hold one entry for each combination of the lists, the last list changing
// fastest, with at most 8 lists of 2 to 8 types each. The search for dispatch parameters and
// scan_instances both depend on that order.
void Module::add_generic(const char* name, const char* params, std::vector<InstanceDef> inst,
                         std::vector<std::vector<Elem>> lists) {
    if (!ok) return;
    const int nvars = (int)lists.size();
    const int nparams = inst[0].nparams;
    PyObject* const* pnames = intern_names(params, nparams);
    if (!pnames) {
        ok = false;
        return;
    }
    // Which parameters carry a type variable, and the dispatch parameter of each.
    std::vector<bool> carries(nparams, false);
    // A parameter whose description differs in some instance depends on a type variable. Only such
    // parameters appear in the bracket names built below.
    for (auto& in : inst)
        for (int p = 0; p < nparams; ++p)
            if (!(in.descs[p] == inst[0].descs[p])) carries[p] = true;
    int disp_pos[8], disp_ndim[8];
    for (int v = 0; v < nvars; ++v) {
        // The instance that differs from the first only in variable v.
        int stride = 1;
        // With lists of 2 and 3 types, variable 0 has stride 3 and inst[3] is combination (1, 0);
        // variable 1 has stride 1 and inst[1] is (0, 1). The first parameter that differs from
        // inst[0] then decides that variable at dispatch.
        for (int w = v + 1; w < nvars; ++w) stride *= (int)lists[w].size();
        const InstanceDef& other = inst[stride];
        disp_pos[v] = -1;
        for (int p = 0; p < nparams; ++p)
            if (!(other.descs[p] == inst[0].descs[p])) {
                disp_pos[v] = p;
                break;
            }
        if (disp_pos[v] < 0) {
            PyErr_Format(PyExc_SystemError, "%s: a type variable carries no parameter", name);
            ok = false;
            return;
        }
        disp_ndim[v] = inst[0].descs[disp_pos[v]].ndim;
    }
    FunctionObject* d = new_func(FunctionKind::Dispatcher, name, name, name, pnames, inst[0].descs, nparams, dispatch_call);
    if (!d) {
        ok = false;
        return;
    }
    d->nvars = nvars;
    for (int v = 0; v < nvars; ++v) {
        d->disp_pos[v] = disp_pos[v];
        d->disp_ndim[v] = disp_ndim[v];
        d->list_len[v] = (int)lists[v].size();
        for (size_t k = 0; k < lists[v].size(); ++k) d->lists[v][k] = lists[v][k];
    }
    d->signatures = PyDict_New();
    // The proxy is a live view, so it can be made while the table is still empty and shows the
    // instances added later.
    d->sigview = d->signatures ? PyDictProxy_New(d->signatures) : nullptr;
    d->cache = nvars > 1 ? PyDict_New() : nullptr;
    if (!d->sigview || (nvars > 1 && !d->cache)) ok = false;
    for (auto& in : inst) {
        if (!ok) break;
        // Three names are built for each instance. For a function f with types A and B at indices
        // 0 and 1, the key is "A|B", the instance name "__tovan_fuse_0_1f", and the qualified name
        // lists the type-dependent parameters in brackets. The key must keep the form that
        // func_subscript and instance_of_one look up.
        std::string key, iname = FUSE_PREFIX, qual = std::string(name) + "[";
        for (int v = 0; v < nvars; ++v) {
            if (v) {
                key += "|";
                iname += "_";
            }
            key += elem_name(in.types[v]);
            iname += std::to_string(in.idx[v]);
        }
        iname += name;
        bool first = true;
        for (int p = 0; p < nparams; ++p)
            if (carries[p]) {
                if (!first) qual += ",";
                qual += param_text(in.descs[p]);
                first = false;
            }
        qual += "]";
        FunctionObject* f = new_func(FunctionKind::Instance, name, iname.c_str(), qual.c_str(), pnames, in.descs, nparams, in.call);
        if (!f || PyDict_SetItemString(d->signatures, key.c_str(), (PyObject*)f) < 0) ok = false;
        Py_XDECREF(f);
    }
    // The dispatcher enters the module only after all its instances are in the table, so a failure
    // part way leaves no incomplete function under this name.
    if (ok && PyDict_SetItemString(dict, name, (PyObject*)d) < 0) ok = false;
    Py_DECREF(d);
}

int init_function_type() {
    // PyType_Ready sets this flag, so a repeated call returns at once and leaves the finished type
    // alone.
    if (FuncType.tp_flags & Py_TPFLAGS_READY) return 0;
    // The vectorcall flag is valid only together with the offset and tp_call below. The offset
    // leads the interpreter to each object's own entry point, and PyVectorcall_Call sends calls
    // made through tp_call to that same pointer.
    FuncType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    FuncType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FuncType.tp_call = PyVectorcall_Call;
    FuncType.tp_getset = func_getset;
    FuncType.tp_repr = (reprfunc)func_repr;
    FuncType.tp_as_mapping = &func_mapping;
    FuncType.tp_dictoffset = offsetof(FunctionObject, dict);
    return PyType_Ready(&FuncType);
}

}  // namespace tovan
