// The call of a kernel: its arguments collected by name and position,
// converted into the kernel's parameter types, and its failures turned into
// Python exceptions with a traceback entry.
#include "function.hpp"
#include "module.hpp"

namespace tovan {

namespace {
// The kernel the calling thread runs, for tracebacks raised after a region
// and for test reports.
thread_local const char* current_kernel = nullptr;
}  // namespace

void set_current_kernel(const char* tb_name) { current_kernel = tb_name; }

const char* current_kernel_name() { return current_kernel ? current_kernel : g_dotted_name; }

void add_traceback_entry(int line) { _PyTraceback_Add(current_kernel_name(), g_source_path, line); }


CallFrame::~CallFrame() {
    for (int i = 0; i < nbufs; ++i) PyBuffer_Release(&bufs[i]);
}

static void takes_error(const char* name, Py_ssize_t n, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, "exactly", n,
                 n == 1 ? "" : "s", given);
}

bool collect_args(const char* name, PyObject* const* names, Py_ssize_t N, PyObject* const* args, size_t nargsf,
                  PyObject* kwnames, PyObject** out) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != N) {
            takes_error(name, N, nargs);
            return false;
        }
        for (Py_ssize_t i = 0; i < N; ++i) out[i] = args[i];
        return true;
    }
    if (nargs > N) {
        takes_error(name, N, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < N; ++i) out[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* val = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
            return false;
        }
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < N; ++i)
            if (names[i] == key) {
                found = i;
                break;
            }
        if (found < 0) {
            for (Py_ssize_t i = 0; i < N; ++i) {
                int eq = PyUnicode_Compare(names[i], key);
                if (eq == -1 && PyErr_Occurred()) return false;
                if (eq == 0) {
                    found = i;
                    break;
                }
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
            return false;
        }
        if (found < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, key);
            return false;
        }
        out[found] = val;
    }
    for (Py_ssize_t i = 0; i < N; ++i)
        if (!out[i]) {
            takes_error(name, N, i);
            return false;
        }
    return true;
}

bool CallFrame::convert(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const FunctionObject& f = *self;
    set_current_kernel(f.tb_name);
    PyObject* in[kMaxParams];
    if (!collect_args(f.plain_name, f.param_names, f.nparams, args, nargsf, kwnames, in)) return false;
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

PyObject* CallFrame::fail_current() {
    translate_current_exception();
    return fail();
}

PyObject* CallFrame::fail() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "kernel failed without setting an exception");
    _PyTraceback_Add(self->tb_name, g_source_path, self->firstline);
    return nullptr;
}

}  // namespace tovan
