// The call of a kernel: its arguments collected by name and position,
// converted into the kernel's parameter types, and its failures turned into
// Python exceptions with a traceback entry.
#include "function.hpp"
#include "module.hpp"

#include <vector>

namespace tovan {

CallFrame::~CallFrame() {
    for (int i = 0; i < nbufs; ++i) PyBuffer_Release(&bufs[i]);
}

namespace {

// "takes exactly/at least/at most N positional arguments (M given)".
bool count_error(const char* name, const ParamLayout& p, bool too_many, Py_ssize_t given) {
    const int expected = too_many ? p.npos : p.nrequired;
    const char* bound = p.npos == p.nrequired ? "exactly" : too_many ? "at most" : "at least";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, bound,
                 (Py_ssize_t)expected, expected == 1 ? "" : "s", given);
    return false;
}

// The parameter that keyword `key` (a str) names: by identity first, since
// the keywords of a call are usually the interned names themselves, then by
// value.  -1 when it names none, -2 with an exception set.
int find_param(const ParamLayout& p, PyObject* key) {
    for (int i = 0; i < p.nparams; ++i)
        if (p.names[i] == key) return i;
    for (int i = 0; i < p.nparams; ++i) {
        const int eq = PyUnicode_Compare(p.names[i], key);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// The parameter a keyword goes to, -1 for a keyword that is no string or
// names none, -2 with an exception set.
int slot_of(const ParamLayout& p, PyObject* key) { return PyUnicode_Check(key) ? find_param(p, key) : -1; }

// Refuse a keyword that went to `slot`: TypeError set and true when it is no
// string, names no parameter or names one already given positionally.
bool refuse_keyword(const char* name, PyObject* key, int slot, Py_ssize_t nargs) {
    if (!PyUnicode_Check(key))
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
    else if (slot < 0)
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
    else if (slot < nargs)
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, key);
    else
        return false;
    return true;
}

// Every required parameter given; the count error reports how many of the
// leading ones were.
bool required_given(const char* name, const ParamLayout& p, Py_ssize_t nargs, PyObject* const* out) {
    for (Py_ssize_t i = nargs; i < p.nrequired; ++i)
        if (!out[i]) return count_error(name, p, false, i);
    return true;
}

}  // namespace

bool collect_args(const char* name, const ParamLayout& p, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                  PyObject** out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > p.npos) return count_error(name, p, true, nargs);
    if (nkw == 0 && nargs < p.nrequired) return count_error(name, p, false, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    for (Py_ssize_t i = nargs; i < p.nparams; ++i) out[i] = nullptr;
    if (nkw == 0) return true;
    // A name repeated among the keywords (only a caller in C can pass one)
    // takes the last value here and the first in the other order.
    PyObject* const* values = args + nargs;
    if (p.order == CheckOrder::KeywordsFirst) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const int slot = slot_of(p, key);
            if (slot == -2 || refuse_keyword(name, key, slot, nargs)) return false;
            out[slot] = values[k];
        }
        return required_given(name, p, nargs, out);
    }
    // Required first: place every keyword that fits, report a missing
    // argument, and only then look at the keywords that did not fit.
    int slots_here[64];
    std::vector<int> slots_big;
    int* slots = slots_here;
    if (nkw > 64) {
        slots_big.resize((size_t)nkw);
        slots = slots_big.data();
    }
    Py_ssize_t placed = 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        const int slot = slot_of(p, PyTuple_GET_ITEM(kwnames, k));
        if (slot == -2) return false;
        slots[k] = slot;
        if (slot >= nargs && !out[slot]) {
            out[slot] = values[k];
            ++placed;
        }
    }
    if (!required_given(name, p, nargs, out)) return false;
    if (placed < nkw)
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (refuse_keyword(name, PyTuple_GET_ITEM(kwnames, k), slots[k], nargs)) return false;
    return true;
}

bool CallFrame::convert(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const FunctionObject& f = *self;
    set_current_kernel(f.tb_name);
    PyObject* in[kMaxParams];
    const ParamLayout layout{f.param_names, f.nparams, f.nparams, f.nparams, CheckOrder::KeywordsFirst};
    if (!collect_args(f.plain_name, layout, args, nargsf, kwnames, in)) return false;
    // Scalars and arrays in parameter order.
    for (int i = 0; i < f.nparams; ++i) {
        const ParamDesc& d = f.descs[i];
        PyObject* o = in[i];
        ArgValue* s = &values[i];
        switch (d.kind) {
            case ParamKind::Scalar:
                if (!convert_scalar(o, d.elem, s)) return false;
                break;
            case ParamKind::Array:
                if (o == Py_None) {
                    if (!d.optional) {
                        PyErr_Format(PyExc_TypeError, "Argument '%U' must not be None", f.param_names[i]);
                        return false;
                    }
                    s->a.ptr = nullptr;
                    s->a.shape[0] = s->a.shape[1] = 0;
                    s->a.owner = Py_None;
                } else {
                    if (!acquire_buffer(o, d, &bufs[nbufs], s)) return false;
                    ++nbufs;
                }
                break;
            case ParamKind::Object:
                s->o = o;
                break;
            case ParamKind::List:
                break;
        }
    }
    // Lists after everything else.
    for (int i = 0; i < f.nparams; ++i) {
        if (f.descs[i].kind != ParamKind::List) continue;
        PyObject* o = in[i];
        if (o != Py_None && !PyList_CheckExact(o)) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         PyUnicode_AsUTF8(f.param_names[i]), "list", Py_TYPE(o)->tp_name);
            return false;
        }
        values[i].o = o;
    }
    return true;
}

// The error exit of a function: an exception is pending (a SystemError if the
// body forgot to set one) and gains the function's traceback entry.
static PyObject* fail_in(const FunctionObject* f) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "kernel failed without setting an exception");
    _PyTraceback_Add(f->tb_name, module_names().source_path, f->firstline);
    return nullptr;
}

PyObject* CallFrame::fail_current() {
    translate_current_exception();
    return fail();
}

PyObject* CallFrame::fail() { return fail_in(self); }

PyObject* own_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const FunctionObject* f = (const FunctionObject*)self;
    set_current_kernel(f->tb_name);
    PyObject* given[kMaxParams];
    const ParamLayout layout{f->param_names, f->nparams, f->npos, f->nrequired, CheckOrder::RequiredFirst};
    // Arguments that do not fit are the caller's mistake, raised as a Python
    // function raises them: without an entry for the function itself.
    if (!collect_args(f->plain_name, layout, args, nargsf, kwnames, given)) return nullptr;
    try {
        if (PyObject* r = f->own_body(given)) return r;
    } catch (...) {
        translate_current_exception();
    }
    return fail_in(f);
}

}  // namespace tovan
