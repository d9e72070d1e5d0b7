// labels: repelled text labels on a finished Matplotlib scatter plot.  The
// one function, `label`, measures the labels with the axes' renderer, lays
// them out in display pixels (force simulation, then a deterministic
// clean-up pass) and draws texts and connecting lines on the axes.
//
//   params.hpp    label's parameters: one table for the signature, the
//                 defaults, the docstring and the conversion of a call
//   place.cpp     one placement, as an outline of stages
//   plot.cpp      every Matplotlib call
//   force.cpp     the force simulation    } layout.hpp: in display pixels,
//   cleanup.cpp   the clean-up pass       } without Python
#include "frame/bind/module.hpp"
#include "params.hpp"
#include "place.hpp"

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

const char LABEL_CLOSING[] =
    "\n"
    "Returns None.  The axes gain one text and one line artist per label, each\n"
    "text followed by its line.";

const char MODULE_DOC[] =
    "Repelled text labels for scatter plots: labels are placed next to their points by a force\n"
    "simulation in display pixels, cleaned up deterministically (no crossing lines, no overlapping\n"
    "boxes, boxes off the points), and drawn on the Matplotlib axes with connecting lines.";

PyObject* label(PyObject* const* given) {
    Inputs in;
    Options opt;
    read_arguments(given, in, opt);
    place_labels(in, opt);
    Py_RETURN_NONE;
}

void define(Module& m) {
    try {
        m.add_own("label", param_names().c_str(), NPOS, label, label_attrs(LABEL_INTRO, LABEL_CLOSING));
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
