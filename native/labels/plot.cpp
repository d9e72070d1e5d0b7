// labels: the Matplotlib calls of a placement.
#include "plot.hpp"

#include "ndarray.hpp"

namespace tovan::labels {

// Talks to Matplotlib through Python attribute lookups and calls, keeping each result in an Owned.
// Control starts with the figure draw, which yields the renderer and rectangle; the transforms are
// bound into the same Axes afterwards and must be there before points are converted in either
// direction. Measuring needs the renderer but not the transforms. Drawing the labels needs only
// the axes object, since its coordinates are already in data units.
Axes draw_figure(PyObject* ax) {
    Axes axes{ax, Owned(), {}, Owned(), Owned()};
    Owned figure = getattr(ax, "figure");
    Owned canvas = getattr(figure.get(), "canvas");
    call_method(canvas.get(), "draw", {});
    axes.renderer = call_method(canvas.get(), "get_renderer", {});
    Owned bbox = getattr(ax, "bbox");
    Owned bounds = getattr(bbox.get(), "bounds");
    Owned fast = owned(PySequence_Fast(bounds.get(), "the axes bounds must be a sequence"));
    // PySequence_Fast_GET_ITEM does no bounds check, so the length has to be settled before the
    // loop reads four items.
    if (PySequence_Fast_GET_SIZE(fast.get()) != 4) throw Error(PyExc_ValueError, "the axes bounds must be four numbers");
    double v[4];
    for (int k = 0; k < 4; ++k) {
        v[k] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), k));
        // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid bound; only a pending
        // Python exception tells the two apart.
        if (v[k] == -1.0 && PyErr_Occurred()) throw PyAlready{};
    }
    axes.rect = AxesRect{(float)v[0], (float)v[1], (float)v[2], (float)v[3]};
    return axes;
}

void bind_transforms(Axes& axes) {
    Owned trans = getattr(axes.ax, "transData");
    axes.to_pixels_fn = getattr(trans.get(), "transform");
    // Matplotlib's inverted() gives a snapshot: later changes to the axes limits do not reach it.
    Owned inverse = call_method(trans.get(), "inverted", {});
    axes.to_data_fn = getattr(inverse.get(), "transform");
}

namespace {

// Shared by both directions: the result must already be an ndarray before as_matrix turns it into
// two columns of the requested type.
Owned transformed(PyObject* transform, PyObject* points, int type, const char* what) {
    Owned raw = call(transform, {points});
    require_ndarray(raw.get());
    return as_matrix(raw.get(), type, 2, what);
}

}  // namespace

Owned to_pixels(const Axes& axes, PyObject* points, const char* what) {
    return transformed(axes.to_pixels_fn.get(), points, NPY_FLOAT32, what);
}

Owned to_data(const Axes& axes, PyObject* pixels, const char* what) {
    return transformed(axes.to_data_fn.get(), pixels, NPY_FLOAT64, what);
}

void measure_texts(const Axes& axes, PyObject* texts, uint32_t n, double fontsize, float* width, float* height) {
    // Placed without alignment: only its size is read.
    Owned fs = py_float(fontsize);
    Owned kw = owned(Py_BuildValue("{s:O}", "fontsize", fs.get()));
    Owned zero = owned(PyLong_FromLong(0));
    Owned empty = owned(PyUnicode_FromString(""));
    Owned artist = call_method(axes.ax, "text", {zero.get(), zero.get(), empty.get()}, kw.get());
    Owned set_text = getattr(artist.get(), "set_text");
    Owned get_extent = getattr(artist.get(), "get_window_extent");
    Owned extent_kw = owned(Py_BuildValue("{s:O}", "renderer", axes.renderer.get()));
    Owned noargs = owned(PyTuple_New(0));
    for (uint32_t i = 0; i < n; ++i) {
        call(set_text.get(), {PySequence_Fast_GET_ITEM(texts, i)});
        Owned extent = owned(PyObject_Call(get_extent.get(), noargs.get(), extent_kw.get()));
        Owned size = getattr(extent.get(), "size");
        // PyArray_FromAny steals the descriptor reference, so nothing is left to release. Depth
        // limits of 1 and 1 make dimension 0 valid below, and the CARRAY flag makes s[0] and s[1]
        // plain adjacent reads.
        Owned sz = owned(PyArray_FromAny(size.get(), PyArray_DescrFromType(NPY_FLOAT64), 1, 1,
                                         NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
        if (PyArray_DIM(as_array(sz), 0) != 2)
            throw Error(PyExc_ValueError, "a text extent must have a size of two values");
        const double* s = data_of<double>(sz);
        width[i] = (float)s[0];
        height[i] = (float)s[1];
    }
    // The artist still holds the last measured text, which would otherwise stay visible at data
    // position (0, 0).
    call_method(artist.get(), "remove", {});
}

void draw_labels(PyObject* ax, PyObject* texts, uint32_t n, const double* centers, const double* points,
                 const double* ends, const Options& opt) {
    Owned fs = py_float(opt.fontsize);
    Owned text_kw = owned(Py_BuildValue("{s:O,s:s,s:s}", "fontsize", fs.get(), "ha", "center", "va", "center"));
    Owned lw = py_float(opt.linewidth);
    Owned line_kw = owned(Py_BuildValue("{s:O,s:O}", "lw", lw.get(), "color", opt.linecolor.get()));
    Owned text = getattr(ax, "text");
    Owned plot = getattr(ax, "plot");
    for (uint32_t i = 0; i < n; ++i) {
        Owned tx = py_float(centers[2 * i]), ty = py_float(centers[2 * i + 1]);
        call(text.get(), {tx.get(), ty.get(), PySequence_Fast_GET_ITEM(texts, i)}, text_kw.get());
        // Rows interleave x and y, while plot wants them apart: for i = 3, xs takes index 6 of
        // points and ends, ys index 7.
        Owned xs = owned(Py_BuildValue("[dd]", points[2 * i], ends[2 * i]));
        Owned ys = owned(Py_BuildValue("[dd]", points[2 * i + 1], ends[2 * i + 1]));
        call(plot.get(), {xs.get(), ys.get()}, line_kw.get());
    }
}

}  // namespace tovan::labels
