// labels: the parameters of `label`, in one table.  A row gives a parameter's
// name, where its value goes, its default and what it means; the signature,
// `__defaults__`, `__kwdefaults__`, `__annotations__`, the Parameters section
// of the docstring and the values a call leaves out are all made from these
// rows (module.cpp), so that each default is written, and explained, once.
#pragma once

#include "frame/errors.hpp"

#include <cstdint>
#include <iterator>

namespace tovan::labels {

// The positional arguments, borrowed from the call: what is labelled, and on
// which axes.
struct Inputs {
    PyObject* ax;
    PyObject* x;
    PyObject* y;
    PyObject* texts;
    PyObject* x_scatter;   // None: no background points, and y_scatter is not looked at
    PyObject* y_scatter;
};

// The keyword-only arguments, converted.
struct Options {
    double attraction;
    double repulsion;
    Owned max_iter;   // an exact Python integer; its range is checked when the simulation starts
    Owned seed;       // an exact Python integer, handed to NumPy's generator as it is
    double padding;
    double box_padding;
    double fontsize;
    double linewidth;
    Owned linecolor;  // any colour Matplotlib accepts, passed on unconverted
};

struct Param {
    enum Kind : uint8_t {
        Required,   // positional or keyword, no default
        OrNone,     // positional or keyword, default None
        Real,       // keyword-only, converted to double; annotated "float"
        Integer,    // keyword-only, converted to an exact Python integer; annotated "int"
        Passed,     // keyword-only, passed on as it is; its default is a string
    };
    const char* name;
    Kind kind;
    PyObject* Inputs::*input = nullptr;   // where a Required or OrNone value goes
    double Options::*real = nullptr;      // where a Real value goes
    Owned Options::*object = nullptr;     // where an Integer or Passed value goes
    double real_default = 0.0;
    long integer_default = 0;
    const char* text_default = nullptr;
    // The docstring's text after "name : ", its further lines indented by four
    // spaces; null when the next parameter's text describes both.
    const char* meaning = nullptr;
};

constexpr Param required(const char* name, PyObject* Inputs::*to, const char* meaning) {
    return {.name = name, .kind = Param::Required, .input = to, .meaning = meaning};
}
constexpr Param or_none(const char* name, PyObject* Inputs::*to, const char* meaning) {
    return {.name = name, .kind = Param::OrNone, .input = to, .meaning = meaning};
}
constexpr Param real(const char* name, double Options::*to, double value, const char* meaning) {
    return {.name = name, .kind = Param::Real, .real = to, .real_default = value, .meaning = meaning};
}
constexpr Param integer(const char* name, Owned Options::*to, long value, const char* meaning) {
    return {.name = name, .kind = Param::Integer, .object = to, .integer_default = value, .meaning = meaning};
}
constexpr Param passed(const char* name, Owned Options::*to, const char* value, const char* meaning) {
    return {.name = name, .kind = Param::Passed, .object = to, .text_default = value, .meaning = meaning};
}

// In the order of the signature; conversions run in this order too, so the
// first argument that cannot be converted is the one reported.
inline constexpr Param PARAMS[] = {
    required("ax", &Inputs::ax, "the Matplotlib axes holding the finished scatter plot."),
    required("x", &Inputs::x, nullptr),
    required("y", &Inputs::y, "data coordinates of the points to label, in the order of texts."),
    required("texts", &Inputs::texts, "the label strings, one per point; its length is the number of labels."),
    or_none("x_scatter", &Inputs::x_scatter, nullptr),
    or_none("y_scatter", &Inputs::y_scatter,
            "data coordinates of background points to keep the\n"
            "    labels off, or None for none.  Give both or neither; background points\n"
            "    that are themselves labelled points are left out."),
    real("attraction", &Options::attraction, 0.05,
         "strength of the spring that pulls a label back toward its point."),
    real("repulsion", &Options::repulsion, 1e-6,
         "base strength of the repulsion between labels and from points;\n"
         "    also the standard deviation, in pixels, of the initial jitter."),
    integer("max_iter", &Options::max_iter, 4000, "cap on the number of force-simulation iterations."),
    integer("seed", &Options::seed, 0, "seed of the jitter generator."),
    real("padding", &Options::padding, 4.0, "clearance in pixels kept between any label box and any point."),
    real("box_padding", &Options::box_padding, 4.0,
         "margin in pixels added on every side of each text box; it sets\n"
         "    the smallest gap between two labels."),
    real("fontsize", &Options::fontsize, 10.0, "font size of the labels, in points."),
    real("linewidth", &Options::linewidth, 0.6, "width of the connecting lines, in points."),
    passed("linecolor", &Options::linecolor, "0.45", "colour of the connecting lines (any Matplotlib colour)."),
};
inline constexpr int NPARAMS = (int)std::size(PARAMS);

constexpr bool positional(const Param& p) { return p.kind == Param::Required || p.kind == Param::OrNone; }

constexpr int count_of(Param::Kind kind) {
    int n = 0;
    for (const Param& p : PARAMS) n += p.kind == kind;
    return n;
}

// The positional parameters lead, the required ones first: the layout a
// Python signature can express.
constexpr int count_positional() {
    int n = 0;
    while (n < NPARAMS && positional(PARAMS[n])) ++n;
    for (int i = n; i < NPARAMS; ++i)
        if (positional(PARAMS[i])) return -1;
    for (int i = 1; i < n; ++i)
        if (PARAMS[i].kind == Param::Required && PARAMS[i - 1].kind != Param::Required) return -1;
    return n;
}
inline constexpr int NPOS = count_positional();
static_assert(NPOS >= 0, "positional parameters lead, required ones first");

}  // namespace tovan::labels
