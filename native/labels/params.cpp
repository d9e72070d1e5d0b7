// labels: what Python sees of `label`'s parameters, and the conversion of
// its arguments, both made from the table in params.hpp.
#include "params.hpp"

#include "frame/bind/module.hpp"

namespace tovan::labels {

std::string param_names() {
    std::string s;
    for (const Param& p : PARAMS) {
        if (!s.empty()) s += ' ';
        s += p.name;
    }
    return s;
}

namespace {

// The default of a keyword-only parameter as Python shows it.
Owned default_value(const Param& p) {
    switch (p.kind) {
        case Param::Real: return owned(PyFloat_FromDouble(p.real_default));
        case Param::Integer: return owned(PyLong_FromLong(p.integer_default));
        default: return owned(PyUnicode_FromString(p.text_default));
    }
}

const char* annotation(const Param& p) {
    switch (p.kind) {
        case Param::Real: return "float";
        case Param::Integer: return "int";
        default: return nullptr;
    }
}

// One line per parameter, "name : meaning"; parameters without a meaning of
// their own share the line of the next one ("x, y : ...").
std::string parameters_section() {
    std::string s = "Parameters\n----------\n", names;
    for (const Param& p : PARAMS) {
        if (!names.empty()) names += ", ";
        names += p.name;
        if (!p.meaning) continue;
        s += names + " : " + p.meaning + "\n";
        names.clear();
    }
    return s;
}

void set_item(PyObject* dict, const char* key, PyObject* value) {
    if (PyDict_SetItemString(dict, key, value) < 0) throw PyAlready{};
}

}  // namespace

FunctionAttrs label_attrs(const char* intro, const char* closing) {
    FunctionAttrs attrs;
    const std::string doc = intro + parameters_section() + closing;
    attrs.doc = owned(PyUnicode_FromStringAndSize(doc.data(), (Py_ssize_t)doc.size()));
    attrs.defaults = owned(PyTuple_New(count_of(Param::OrNone)));
    attrs.kwdefaults = owned(PyDict_New());
    attrs.annotations = owned(PyDict_New());
    Py_ssize_t optional = 0;
    for (const Param& p : PARAMS) {
        if (p.kind == Param::OrNone) PyTuple_SET_ITEM(attrs.defaults.get(), optional++, Py_NewRef(Py_None));
        if (positional(p)) continue;
        set_item(attrs.kwdefaults.get(), p.name, default_value(p).get());
        if (const char* type = annotation(p)) {
            Owned text = owned(PyUnicode_FromString(type));
            set_item(attrs.annotations.get(), p.name, text.get());
        }
    }
    Owned none = owned(PyUnicode_FromString("None"));
    set_item(attrs.annotations.get(), "return", none.get());
    return attrs;
}

namespace {

double to_double(PyObject* o) {
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw PyAlready{};
    return d;
}

// An integer unchanged; another number through Python's integer conversion
// (a float truncated toward zero); anything else refused by name.
Owned exact_integer(PyObject* o, const char* name) {
    if (PyLong_Check(o)) return Owned(Py_NewRef(o));
    if (!PyNumber_Check(o)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", name,
                     "int", Py_TYPE(o)->tp_name);
        throw PyAlready{};
    }
    return owned(PyNumber_Long(o));
}

}  // namespace

void read_arguments(PyObject* const* given, Inputs& in, Options& opt) {
    for (int i = 0; i < NPARAMS; ++i) {
        const Param& p = PARAMS[i];
        PyObject* v = given[i];
        switch (p.kind) {
            case Param::Required: in.*p.input = v; break;
            case Param::OrNone: in.*p.input = v ? v : Py_None; break;
            case Param::Real: opt.*p.real = v ? to_double(v) : p.real_default; break;
            case Param::Integer:
                opt.*p.object = v ? exact_integer(v, p.name) : owned(PyLong_FromLong(p.integer_default));
                break;
            case Param::Passed:
                opt.*p.object = v ? Owned(Py_NewRef(v)) : owned(PyUnicode_FromString(p.text_default));
                break;
        }
    }
}

}  // namespace tovan::labels
