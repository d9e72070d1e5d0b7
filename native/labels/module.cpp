// labels: repelled text labels on a finished Matplotlib scatter plot.  The
// one function, `label`, measures the labels with the axes' renderer, lays
// them out in display pixels (force simulation, then a deterministic
// clean-up pass) and draws texts and connecting lines on the axes.
//
//   module.cpp    label as Python sees it: its registration, its attributes
//                 and the conversion of its arguments, from the table of
//                 parameters (params.hpp)
//   place.cpp     one placement, as an outline of stages
//   plot.cpp      every Matplotlib call
//   force.cpp     the force simulation    } layout.hpp: in display pixels,
//   cleanup.cpp   the clean-up pass       } without Python
#include "frame/bind/module.hpp"
#include "params.hpp"
#include "place.hpp"

#include <string>

using namespace tovan;
using namespace tovan::labels;

namespace {

const char LABEL_INTRO[] =
    "Place one text label next to each of the given points of a finished scatter\n"
    "plot, join each label to its point with a straight line, and add the texts\n"
    "and lines to the axes.\n"
    "\n"
    "The figure is drawn once; every label is measured with the axes' renderer;\n"
    "points, background points and label boxes are converted to display pixels,\n"
    "where both axes have the same unit.  Each box starts on its own point, moved\n"
    "by a small seeded random jitter.  A force simulation lets the boxes repel one\n"
    "another, the labelled points and the background points, and springs a label\n"
    "that touches nothing back toward its point.  A deterministic clean-up pass\n"
    "then exchanges labels whose lines cross, pushes boxes off other labels'\n"
    "lines and off points, moves a box that crowds its own point to the nearest\n"
    "side that fits in the axes, and separates overlapping boxes.  The layout is\n"
    "computed once, for the axes as they are at the call; equal inputs on an\n"
    "equal figure give an equal layout.\n"
    "\n";

// After the Parameters section, which the table makes.
const char LABEL_CLOSING[] =
    "\n"
    "Returns None.  The axes gain one text and one line artist per label, each\n"
    "text followed by its line.";

const char MODULE_DOC[] =
    "Repelled text labels for scatter plots: labels are placed next to their points by a force\n"
    "simulation in display pixels, cleaned up deterministically (no crossing lines, no overlapping\n"
    "boxes, boxes off the points), and drawn on the Matplotlib axes with connecting lines.";

// ---------------------------------------------------------------------------
// The attributes, from the table.

std::string param_names() {
    std::string s;
    for (const Param& p : PARAMS) {
        if (!s.empty()) s += ' ';
        s += p.name;
    }
    return s;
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

void set_item(PyObject* dict, const char* key, PyObject* value) {
    if (PyDict_SetItemString(dict, key, value) < 0) throw PyAlready{};
}

FunctionAttrs label_attrs() {
    FunctionAttrs attrs;
    const std::string doc = LABEL_INTRO + parameters_section() + LABEL_CLOSING;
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

// ---------------------------------------------------------------------------
// The conversion of a call's arguments, in table order and before any work, so
// that the first argument that cannot be converted is the one reported.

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
        throw wrong_type(name, "int", o);
    }
    return owned(PyNumber_Long(o));
}

// `given` holds the arguments in parameter order, null for one left out.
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

PyObject* label(PyObject* const* given) {
    Inputs in;
    Options opt;
    read_arguments(given, in, opt);
    place_labels(in, opt);
    Py_RETURN_NONE;
}

void define(Module& m) {
    try {
        m.add_own("label", param_names().c_str(), NPOS, label, label_attrs());
        Owned doc = owned(PyUnicode_FromString(MODULE_DOC));
        m.attr("__doc__", doc.get());
    } catch (...) {
        // Making the attributes failed: the pending exception fails the import.
        translate_current_exception();
        m.ok = false;
    }
}

}  // namespace

TOVAN_MODULE(labels, define, nullptr)
