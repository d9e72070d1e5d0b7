// labels: repelled text labels on a finished Matplotlib scatter plot.  The
// entry measures the labels with the axes' renderer, works in display pixels
// (force simulation, then the deterministic clean-up pass) and draws texts
// and connecting lines on the axes.
#include "frame/numpy.hpp"
#include "frame/bind/convert.hpp"
#include "frame/bind/module.hpp"
#include "layout.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

using namespace tovan;
using namespace tovan::labels;

namespace {

Owned getattr(PyObject* o, const char* name) { return owned(PyObject_GetAttrString(o, name)); }

// Call `f(*args, **kwargs)`; kwargs may be null.
Owned call(PyObject* f, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr) {
    Owned tup = owned(PyTuple_New((Py_ssize_t)args.size()));
    Py_ssize_t i = 0;
    for (PyObject* a : args) PyTuple_SET_ITEM(tup.get(), i++, Py_NewRef(a));
    return owned(PyObject_Call(f, tup.get(), kwargs));
}

Owned call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr) {
    Owned f = getattr(o, name);
    return call(f.get(), args, kwargs);
}

Owned py_float(double v) { return owned(PyFloat_FromDouble(v)); }

// An intermediate that must be a NumPy array.
void require_ndarray(PyObject* o) {
    if (!PyArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, "numpy.ndarray");
        throw PyAlready{};
    }
}

// A C-contiguous, aligned, writable copy or view of `o` as a 2-D array of
// `type` with `cols` columns.
Owned as_matrix(PyObject* o, int type, Py_ssize_t cols, const char* what) {
    Owned a = owned(PyArray_FromAny(o, PyArray_DescrFromType(type), 2, 2,
                                NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY, nullptr));
    if (PyArray_DIM((PyArrayObject*)a.get(), 1) != cols)
        throw Error(PyExc_ValueError, format("%s must have %zd columns, not %zd", what, cols,
                                             (Py_ssize_t)PyArray_DIM((PyArrayObject*)a.get(), 1)));
    return a;
}

Owned new_array(int nd, npy_intp* dims, int type, bool zeros) {
    return owned(zeros ? PyArray_ZEROS(nd, dims, type, 0) : PyArray_SimpleNew(nd, dims, type));
}

template <class T> T* data_of(const Owned& a) { return (T*)PyArray_DATA((PyArrayObject*)a.get()); }
Py_ssize_t rows_of(const Owned& a) { return (Py_ssize_t)PyArray_DIM((PyArrayObject*)a.get(), 0); }

Rows rows_view(const Owned& a) {
    return Rows{data_of<float>(a), (uint32_t)rows_of(a), 2};
}

// Length of an object, or -1 when it has none.
Py_ssize_t length_or_none(PyObject* o) {
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyAlready{};
        PyErr_Clear();
        return -1;
    }
    return n;
}

// The two columns stacked: NumPy's column stacking of `a` and `b`.
Owned column_stack(PyObject* numpy, PyObject* a, PyObject* b) {
    Owned c_ = getattr(numpy, "c_");
    Owned key = owned(PyTuple_Pack(2, a, b));
    Owned r = owned(PyObject_GetItem(c_.get(), key.get()));
    require_ndarray(r.get());
    return r;
}

void check_signals_now() {
    if (PyErr_CheckSignals() < 0) throw PyAlready{};
}

// ---------------------------------------------------------------------------
// Arguments.

struct Args {
    PyObject* ax;
    PyObject* x;
    PyObject* y;
    PyObject* texts;
    PyObject* x_scatter;
    PyObject* y_scatter;
    double attraction;
    double repulsion;
    Owned max_iter;   // an exact Python integer
    Owned seed;
    double padding;
    double box_padding;
    double fontsize;
    double linewidth;
    PyObject* linecolor;
};

// ---------------------------------------------------------------------------
// The placement.

// Background points that are not themselves labelled points (exact equality
// of both data coordinates with one labelled point).
std::vector<Py_ssize_t> unlabelled_rows(const double* scatter, Py_ssize_t m0, const double* xy, Py_ssize_t n) {
    std::vector<std::pair<double, double>> pts;
    pts.reserve((size_t)n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        const double px = xy[2 * k], py = xy[2 * k + 1];
        if (px == px && py == py) pts.emplace_back(px, py);   // NaN matches nothing
    }
    std::sort(pts.begin(), pts.end());
    std::vector<Py_ssize_t> kept;
    kept.reserve((size_t)m0);
    for (Py_ssize_t j = 0; j < m0; ++j) {
        const std::pair<double, double> q{scatter[2 * j], scatter[2 * j + 1]};
        const bool nan = !(q.first == q.first) || !(q.second == q.second);
        if (!nan && std::binary_search(pts.begin(), pts.end(), q)) continue;
        kept.push_back(j);
    }
    return kept;
}

void place_labels(Args& a) {
    Owned numpy = owned(PyImport_ImportModule("numpy"));

    // Labels, and the arrays they are placed for.
    const Py_ssize_t n_ssize = PyObject_Length(a.texts);
    if (n_ssize < 0) throw PyAlready{};
    if ((unsigned long long)n_ssize > 0xffffffffULL)
        throw Error(PyExc_OverflowError, format("%s labels are more than %s can hold", commas(n_ssize).c_str(),
                                                "an unsigned 32-bit count"));
    const uint32_t n = (uint32_t)n_ssize;
    Owned seq = owned(PySequence_Fast(a.texts, "texts must be a sequence"));
    if (PySequence_Fast_GET_SIZE(seq.get()) != n_ssize)
        throw Error(PyExc_ValueError, "texts changed its length while being read");
    {
        const Py_ssize_t lx = length_or_none(a.x), ly = length_or_none(a.y);
        if ((lx >= 0 && lx != n_ssize) || (ly >= 0 && ly != n_ssize))
            throw Error(PyExc_ValueError,
                        format("x, y and texts must have equal lengths, but have lengths %zd, %zd and %zd", lx, ly,
                               n_ssize));
    }
    const bool have_scatter = a.x_scatter != Py_None;
    if (have_scatter) {
        if (a.y_scatter == Py_None)
            throw Error(PyExc_ValueError, "x_scatter is given but y_scatter is None: give both or neither");
        const Py_ssize_t lx = length_or_none(a.x_scatter), ly = length_or_none(a.y_scatter);
        if (lx >= 0 && ly >= 0 && lx != ly)
            throw Error(PyExc_ValueError,
                        format("x_scatter and y_scatter must have equal lengths, but have lengths %zd and %zd", lx,
                               ly));
    }
    Owned xy = column_stack(numpy.get(), a.x, a.y);
    {
        PyArrayObject* arr = (PyArrayObject*)xy.get();
        if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 0) != n_ssize || PyArray_DIM(arr, 1) != 2)
            throw Error(PyExc_ValueError,
                        format("x and y must be sequences of %zd numbers, one per label in texts", n_ssize));
    }
    Owned scatter;
    if (have_scatter) {
        scatter = column_stack(numpy.get(), a.x_scatter, a.y_scatter);
        PyArrayObject* arr = (PyArrayObject*)scatter.get();
        if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 1) != 2)
            throw Error(PyExc_ValueError, "x_scatter and y_scatter must be sequences of numbers of equal length");
    }

    // Line-end buffers.
    npy_intp dn[1] = {(npy_intp)n};
    Owned ex_buf = new_array(1, dn, NPY_FLOAT32, false);
    Owned ey_buf = new_array(1, dn, NPY_FLOAT32, false);
    float* ex = data_of<float>(ex_buf);
    float* ey = data_of<float>(ey_buf);

    // Settle the figure, then take the renderer.
    Owned figure = getattr(a.ax, "figure");
    Owned canvas = getattr(figure.get(), "canvas");
    call_method(canvas.get(), "draw", {});
    Owned renderer = call_method(canvas.get(), "get_renderer", {});

    // The axes rectangle, final after the draw; an axes without area cannot
    // hold labels (and has no inverse transform).
    float bx0, by0, bw, bh;
    {
        Owned bbox = getattr(a.ax, "bbox");
        Owned bounds = getattr(bbox.get(), "bounds");
        Owned fast = owned(PySequence_Fast(bounds.get(), "the axes bounds must be a sequence"));
        if (PySequence_Fast_GET_SIZE(fast.get()) != 4)
            throw Error(PyExc_ValueError, "the axes bounds must be four numbers");
        double v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), k));
            if (v[k] == -1.0 && PyErr_Occurred()) throw PyAlready{};
        }
        bx0 = (float)v[0];
        by0 = (float)v[1];
        bw = (float)v[2];
        bh = (float)v[3];
    }
    const float S = bw * bh;
    const float min_sep2 = S * 0.0004f;
    if (!(bw > 0.0f) || !(bh > 0.0f) || !(min_sep2 > 0.0f) || !std::isfinite(S))
        throw Error(PyExc_ValueError,
                    format("the axes must have a positive width and height in display pixels to place labels, "
                           "but are %g x %g pixels",
                           (double)bw, (double)bh));

    // Transforms, bound once.
    Owned trans = getattr(a.ax, "transData");
    Owned to_pixels = getattr(trans.get(), "transform");
    Owned inverse = call_method(trans.get(), "inverted", {});
    Owned to_data = getattr(inverse.get(), "transform");

    // Labelled points in pixels.
    Owned xy_px_raw = call(to_pixels.get(), {xy.get()});
    require_ndarray(xy_px_raw.get());
    Owned xy_px = as_matrix(xy_px_raw.get(), NPY_FLOAT32, 2, "the labelled points in pixels");
    if (rows_of(xy_px) != n_ssize)
        throw Error(PyExc_ValueError, "the data transform changed the number of labelled points");

    // Measure every label.
    npy_intp d2[2] = {(npy_intp)n, 2};
    std::vector<float> text_w(n), text_h(n);
    {
        Owned fs = py_float(a.fontsize);
        Owned kw = owned(Py_BuildValue("{s:O}", "fontsize", fs.get()));
        Owned zero = owned(PyLong_FromLong(0));
        Owned empty = owned(PyUnicode_FromString(""));
        Owned artist = call_method(a.ax, "text", {zero.get(), zero.get(), empty.get()}, kw.get());
        Owned set_text = getattr(artist.get(), "set_text");
        Owned get_extent = getattr(artist.get(), "get_window_extent");
        Owned ekw = owned(Py_BuildValue("{s:O}", "renderer", renderer.get()));
        Owned noargs = owned(PyTuple_New(0));
        for (uint32_t i = 0; i < n; ++i) {
            call(set_text.get(), {PySequence_Fast_GET_ITEM(seq.get(), i)});
            Owned ext = owned(PyObject_Call(get_extent.get(), noargs.get(), ekw.get()));
            Owned size = getattr(ext.get(), "size");
            Owned sz = owned(PyArray_FromAny(size.get(), PyArray_DescrFromType(NPY_FLOAT64), 1, 1,
                                         NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
            if (PyArray_DIM((PyArrayObject*)sz.get(), 0) != 2)
                throw Error(PyExc_ValueError, "a text extent must have a size of two values");
            const double* s = data_of<double>(sz);
            text_w[i] = (float)s[0];
            text_h[i] = (float)s[1];
        }
        call_method(artist.get(), "remove", {});
    }

    // Padded half sizes.
    Owned hw_arr = new_array(1, dn, NPY_FLOAT32, false);
    Owned hh_arr = new_array(1, dn, NPY_FLOAT32, false);
    float* hw = data_of<float>(hw_arr);
    float* hh = data_of<float>(hh_arr);
    const float bpad = (float)a.box_padding;
    for (uint32_t i = 0; i < n; ++i) {
        hw[i] = 0.5f * text_w[i] + bpad;
        hh[i] = 0.5f * text_h[i] + bpad;
    }

    // Background points, without the labelled ones, by ascending pixel x.
    Owned scatter_px;
    npy_intp d0[2] = {0, 2};
    if (have_scatter) {
        Owned sc = as_matrix(scatter.get(), NPY_FLOAT64, 2, "the background points");
        Owned xyd = as_matrix(xy.get(), NPY_FLOAT64, 2, "the labelled points");
        const Py_ssize_t m0 = rows_of(sc);
        std::vector<Py_ssize_t> kept = unlabelled_rows(data_of<double>(sc), m0, data_of<double>(xyd), n_ssize);
        if (!kept.empty()) {
            if ((unsigned long long)kept.size() > 0xffffffffULL)
                throw Error(PyExc_OverflowError, "more background points than an unsigned 32-bit count can hold");
            npy_intp dk[2] = {(npy_intp)kept.size(), 2};
            Owned keep = new_array(2, dk, NPY_FLOAT64, false);
            const double* src = data_of<double>(sc);
            double* dst = data_of<double>(keep);
            for (size_t r = 0; r < kept.size(); ++r) {
                dst[2 * r] = src[2 * kept[r]];
                dst[2 * r + 1] = src[2 * kept[r] + 1];
            }
            Owned px_raw = call(to_pixels.get(), {keep.get()});
            require_ndarray(px_raw.get());
            Owned px = as_matrix(px_raw.get(), NPY_FLOAT32, 2, "the background points in pixels");
            const Py_ssize_t m = rows_of(px);
            if (m != (Py_ssize_t)kept.size())
                throw Error(PyExc_ValueError, "the data transform changed the number of background points");
            const float* p = data_of<float>(px);
            std::vector<uint32_t> order((size_t)m);
            for (Py_ssize_t r = 0; r < m; ++r) order[(size_t)r] = (uint32_t)r;
            std::stable_sort(order.begin(), order.end(),
                             [&](uint32_t u, uint32_t w) { return p[2 * (size_t)u] < p[2 * (size_t)w]; });
            scatter_px = new_array(2, dk, NPY_FLOAT32, false);
            float* q = data_of<float>(scatter_px);
            for (Py_ssize_t r = 0; r < m; ++r) {
                q[2 * r] = p[2 * (size_t)order[(size_t)r]];
                q[2 * r + 1] = p[2 * (size_t)order[(size_t)r] + 1];
            }
        }
    }
    if (!scatter_px.get()) scatter_px = new_array(2, d0, NPY_FLOAT32, false);

    // Width weights in 0 ... 1.
    Owned width_arr = new_array(1, dn, NPY_FLOAT32, false);
    float* width = data_of<float>(width_arr);
    if (n == 0) {
        // NumPy's own error for the spread of no widths.
        call_method(numpy.get(), "ptp", {width_arr.get()});
        throw Error(PyExc_ValueError, "no labels to place");
    }
    float wmin = 2.0f * hw[0], wmax = wmin;
    for (uint32_t i = 0; i < n; ++i) {
        width[i] = 2.0f * hw[i];
        wmin = std::min(wmin, width[i]);
        wmax = std::max(wmax, width[i]);
    }
    const float ptp = wmax - wmin;
    for (uint32_t i = 0; i < n; ++i) width[i] = ptp > 0.0f ? (width[i] - wmin) / ptp : 0.5f;

    // Starting layout: each box on its point plus the seeded jitter.
    Owned centers_px = new_array(2, d2, NPY_FLOAT32, false);
    {
        Owned random = getattr(numpy.get(), "random");
        Owned default_rng = getattr(random.get(), "default_rng");
        Owned rng = call(default_rng.get(), {a.seed.get()});
        Owned loc = py_float(0.0), scale = py_float(a.repulsion);
        Owned shape = owned(Py_BuildValue("(nn)", (Py_ssize_t)n, (Py_ssize_t)2));
        Owned jitter_raw = call_method(rng.get(), "normal", {loc.get(), scale.get(), shape.get()});
        require_ndarray(jitter_raw.get());
        Owned jitter = as_matrix(jitter_raw.get(), NPY_FLOAT32, 2, "the jitter");
        if (rows_of(jitter) != n_ssize) throw Error(PyExc_ValueError, "the jitter must have one row per label");
        const float* j = data_of<float>(jitter);
        const float* p = data_of<float>(xy_px);
        float* c = data_of<float>(centers_px);
        for (size_t k = 0; k < 2 * (size_t)n; ++k) c[k] = p[k] + j[k];
    }

    // Velocities.
    Owned velocity = new_array(2, d2, NPY_FLOAT32, true);

    // Force simulation.
    uint32_t max_iter;
    if (!to_u32(a.max_iter.get(), &max_iter)) throw PyAlready{};
    const float bx1 = bx0 + bw, by1 = by0 + bh;
    const float repulsion_strength = (float)((double)std::pow(S, 1.5f) * a.repulsion);
    const float pad = (float)a.padding;
    run_force_simulation(rows_view(centers_px), hw, hh, rows_view(xy_px), pad, bx0, by0, bx1, by1,
                         (float)a.attraction, repulsion_strength, min_sep2, rows_view(scatter_px), width,
                         rows_view(velocity), max_iter);
    check_signals_now();

    // Clean-up.
    run_cleanup_pass(rows_view(centers_px), rows_view(xy_px), hw, hh, rows_view(scatter_px), ex, ey, bx0, by0,
                     bx1, by1, pad);
    check_signals_now();

    // Line ends on the text boxes (without their margin).
    Owned ends_px = new_array(2, d2, NPY_FLOAT32, false);
    {
        const float* p = data_of<float>(xy_px);
        const float* c = data_of<float>(centers_px);
        float* e = data_of<float>(ends_px);
        for (uint32_t i = 0; i < n; ++i) {
            const float mx = p[2 * i], my = p[2 * i + 1];
            const float thw = (float)((double)hw[i] - a.box_padding);
            const float thh = (float)((double)hh[i] - a.box_padding);
            const float cx = c[2 * i], cy = c[2 * i + 1];
            ex[i] = cx - thw > mx ? cx - thw : std::min(cx + thw, mx);
            ey[i] = cy - thh > my ? cy - thh : std::min(cy + thh, my);
            e[2 * i] = ex[i];
            e[2 * i + 1] = ey[i];
        }
    }

    // Back to data coordinates.
    Owned centers_raw = call(to_data.get(), {centers_px.get()});
    require_ndarray(centers_raw.get());
    Owned centers_data = as_matrix(centers_raw.get(), NPY_FLOAT64, 2, "the label centres in data coordinates");
    Owned ends_raw = call(to_data.get(), {ends_px.get()});
    require_ndarray(ends_raw.get());
    Owned ends_data = as_matrix(ends_raw.get(), NPY_FLOAT64, 2, "the line ends in data coordinates");
    if (rows_of(centers_data) != n_ssize || rows_of(ends_data) != n_ssize)
        throw Error(PyExc_ValueError, "the inverse data transform changed the number of labels");
    Owned xyd = as_matrix(xy.get(), NPY_FLOAT64, 2, "the labelled points");

    // Draw: each text, then its line.
    {
        const double* cd = data_of<double>(centers_data);
        const double* ed = data_of<double>(ends_data);
        const double* pd = data_of<double>(xyd);
        Owned fs = py_float(a.fontsize);
        Owned tkw = owned(Py_BuildValue("{s:O,s:s,s:s}", "fontsize", fs.get(), "ha", "center", "va", "center"));
        Owned lw = py_float(a.linewidth);
        Owned lkw = owned(Py_BuildValue("{s:O,s:O}", "lw", lw.get(), "color", a.linecolor));
        Owned text = getattr(a.ax, "text");
        Owned plot = getattr(a.ax, "plot");
        for (uint32_t i = 0; i < n; ++i) {
            Owned tx = py_float(cd[2 * i]), ty = py_float(cd[2 * i + 1]);
            call(text.get(), {tx.get(), ty.get(), PySequence_Fast_GET_ITEM(seq.get(), i)}, tkw.get());
            Owned xs = owned(Py_BuildValue("[dd]", pd[2 * i], ed[2 * i]));
            Owned ys = owned(Py_BuildValue("[dd]", pd[2 * i + 1], ed[2 * i + 1]));
            call(plot.get(), {xs.get(), ys.get()}, lkw.get());
        }
    }
}

// ---------------------------------------------------------------------------
// The arguments of `label`: six positional or keyword, the rest keyword-only
// with defaults.

constexpr int NPARAMS = 15;
constexpr int NPOS = 6;
constexpr int NREQUIRED = 4;
const char* const PARAM_NAMES[NPARAMS] = {"ax",          "x",         "y",        "texts",    "x_scatter",
                                          "y_scatter",   "attraction", "repulsion", "max_iter", "seed",
                                          "padding",     "box_padding", "fontsize", "linewidth", "linecolor"};
PyObject* g_names[NPARAMS];

const char LABEL_DOC[] =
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
    "\n"
    "Parameters\n"
    "----------\n"
    "ax : the Matplotlib axes holding the finished scatter plot.\n"
    "x, y : data coordinates of the points to label, in the order of texts.\n"
    "texts : the label strings, one per point; its length is the number of labels.\n"
    "x_scatter, y_scatter : data coordinates of background points to keep the\n"
    "    labels off, or None for none.  Give both or neither; background points\n"
    "    that are themselves labelled points are left out.\n"
    "attraction : strength of the spring that pulls a label back toward its point.\n"
    "repulsion : base strength of the repulsion between labels and from points;\n"
    "    also the standard deviation, in pixels, of the initial jitter.\n"
    "max_iter : cap on the number of force-simulation iterations.\n"
    "seed : seed of the jitter generator.\n"
    "padding : clearance in pixels kept between any label box and any point.\n"
    "box_padding : margin in pixels added on every side of each text box; it sets\n"
    "    the smallest gap between two labels.\n"
    "fontsize : font size of the labels, in points.\n"
    "linewidth : width of the connecting lines, in points.\n"
    "linecolor : colour of the connecting lines (any Matplotlib colour).\n"
    "\n"
    "Returns None.  The axes gain one text and one line artist per label, each\n"
    "text followed by its line.";

const char MODULE_DOC[] =
    "Repelled text labels for scatter plots: labels are placed next to their points by a force\n"
    "simulation in display pixels, cleaned up deterministically (no crossing lines, no overlapping\n"
    "boxes, boxes off the points), and drawn on the Matplotlib axes with connecting lines.";

const char* g_tb_name = nullptr;

PyObject* arg_count_error(const char* more_or_less, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "label",
                 more_or_less, expected, expected == 1 ? "" : "s", given);
    return nullptr;
}

int find_param(PyObject* key) {
    for (int i = 0; i < NPARAMS; ++i)
        if (key == g_names[i]) return i;
    for (int i = 0; i < NPARAMS; ++i) {
        int eq = PyUnicode_Compare(key, g_names[i]);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Exact Python integer of an int argument, or null with an exception set.
PyObject* int_argument(PyObject* o, const char* name) {
    if (PyLong_Check(o)) return Py_NewRef(o);
    if (!PyNumber_Check(o)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", name,
                     "int", Py_TYPE(o)->tp_name);
        return nullptr;
    }
    return PyNumber_Long(o);
}

bool float_argument(PyObject* o, double* out) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = d;
    return true;
}

PyObject* label_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    (void)self;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > NPOS) return arg_count_error("at most", NPOS, nargs);
    PyObject* v[NPARAMS] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) v[i] = args[i];
    if (nkw == 0) {
        if (nargs < NREQUIRED) return arg_count_error("at least", NREQUIRED, nargs);
    } else {
        // Keywords that name a parameter not given positionally.
        Py_ssize_t matched = 0;
        int where[64];
        std::vector<int> where_big;
        int* pos = where;
        if (nkw > 64) {
            where_big.resize((size_t)nkw);
            pos = where_big.data();
        }
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            pos[k] = -1;
            if (!PyUnicode_Check(key)) continue;
            int p = find_param(key);
            if (p == -2) return nullptr;
            pos[k] = p;
            if (p >= nargs && !v[p]) {
                v[p] = args[nargs + k];
                ++matched;
            }
        }
        for (int i = (int)nargs; i < NREQUIRED; ++i)
            if (!v[i]) return arg_count_error("at least", NREQUIRED, i);
        if (matched < nkw) {
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                if (!PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "label");
                    return nullptr;
                }
                if (pos[k] >= 0 && pos[k] < nargs) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "label",
                                 key);
                    return nullptr;
                }
                if (pos[k] < 0) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "label", key);
                    return nullptr;
                }
            }
        }
    }
    Args a;
    a.ax = v[0];
    a.x = v[1];
    a.y = v[2];
    a.texts = v[3];
    a.x_scatter = v[4] ? v[4] : Py_None;
    a.y_scatter = v[5] ? v[5] : Py_None;
    a.attraction = 0.05;
    a.repulsion = 1e-6;
    a.padding = 4.0;
    a.box_padding = 4.0;
    a.fontsize = 10.0;
    a.linewidth = 0.6;
    a.linecolor = v[14];
    Owned default_color;
    if (!a.linecolor) {
        default_color = Owned(PyUnicode_FromString("0.45"));
        if (!default_color.get()) return nullptr;
        a.linecolor = default_color.get();
    }
    bool ok = (!v[6] || float_argument(v[6], &a.attraction)) && (!v[7] || float_argument(v[7], &a.repulsion));
    if (ok) {
        a.max_iter = Owned(v[8] ? int_argument(v[8], "max_iter") : PyLong_FromLong(4000));
        ok = a.max_iter.get() != nullptr;
    }
    if (ok) {
        a.seed = Owned(v[9] ? int_argument(v[9], "seed") : PyLong_FromLong(0));
        ok = a.seed.get() != nullptr;
    }
    ok = ok && (!v[10] || float_argument(v[10], &a.padding)) && (!v[11] || float_argument(v[11], &a.box_padding)) &&
         (!v[12] || float_argument(v[12], &a.fontsize)) && (!v[13] || float_argument(v[13], &a.linewidth));
    if (ok) {
        try {
            place_labels(a);
            Py_RETURN_NONE;
        } catch (...) {
            translate_current_exception();
        }
    }
    _PyTraceback_Add(g_tb_name, g_source_path, 1);
    return nullptr;
}

const char PARAMS[] =
    "ax x y texts x_scatter y_scatter attraction repulsion max_iter seed padding box_padding fontsize linewidth "
    "linecolor";

void define(Module& m) {
    try {
        for (int i = 0; i < NPARAMS; ++i)
            if (!g_names[i] && !(g_names[i] = PyUnicode_InternFromString(PARAM_NAMES[i]))) throw PyAlready{};
        g_tb_name = strdup((std::string(g_dotted_name) + ".label").c_str());
        FunctionAttrs attrs;
        attrs.doc = owned(PyUnicode_FromString(LABEL_DOC));
        attrs.defaults = owned(PyTuple_Pack(2, Py_None, Py_None));
        attrs.kwdefaults = owned(Py_BuildValue("{s:d,s:d,s:i,s:i,s:d,s:d,s:d,s:d,s:s}", "attraction", 0.05,
                                             "repulsion", 1e-6, "max_iter", 4000, "seed", 0, "padding", 4.0,
                                             "box_padding", 4.0, "fontsize", 10.0, "linewidth", 0.6, "linecolor",
                                             "0.45"));
        attrs.annotations = owned(Py_BuildValue("{s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s}", "attraction", "float",
                                              "repulsion", "float", "max_iter", "int", "seed", "int", "padding",
                                              "float", "box_padding", "float", "fontsize", "float", "linewidth",
                                              "float", "return", "None"));
        m.add_own("label", PARAMS, NPOS, label_call, std::move(attrs));
        Owned doc = owned(PyUnicode_FromString(MODULE_DOC));
        m.attr("__doc__", doc.get());
    } catch (...) {
        translate_current_exception();
        m.ok = false;
    }
}

}  // namespace

TOVAN_MODULE(labels, define, nullptr)
