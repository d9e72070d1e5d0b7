// labels: one placement as an outline of stages.  The layout works in display
// pixels, where both axes have the same unit, so that distances and forces
// are the same in every direction however differently the data axes are
// scaled; the data come in, and the labels go out, in data coordinates.
#include "place.hpp"

#include "frame/parallel.hpp"
#include "frame/scalars.hpp"
#include "layout.hpp"
#include "ndarray.hpp"
#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tovan::labels {

namespace {

// The squared distance at which the repulsion stops growing, as a share of
// the axes area: boxes on (nearly) the same spot push apart hard but finitely.
constexpr float MIN_SEPARATION2_PER_AREA = 0.0004f;

// What is labelled, checked and stacked, in data coordinates.
struct Points {
    uint32_t n;           // labels
    Py_ssize_t count;     // the same, as the C API counts
    Owned texts;          // a fast sequence of the n label strings
    Owned xy;             // n x 2, of the type of x and y
    Owned scatter;        // background points, m0 x 2; null for none
};

// The arrays the layout stages work on (layout.hpp): float32, C-contiguous,
// one row per label or background point, in display pixels.
struct Pixels {
    Owned ex, ey;                      // line ends; the clean-up's work space
    Owned xy;                          // the labelled points
    Owned half_width, half_height;     // half extents of each padded label box
    Owned scatter;                     // background points kept, by ascending x
    Owned width;                       // each label's width weight in 0 ... 1
    Owned centers;                     // box centres: the starting layout, then the result
    Owned ends;                        // line ends, n x 2
};

// The result back in data coordinates, float64, n x 2 each.
struct InData {
    Owned centers, ends;
    Owned xy;   // the labelled points, where the lines start
};

Points read_points(PyObject* numpy, const Inputs& in) {
    Points pts;
    const Py_ssize_t count = PyObject_Length(in.texts);
    if (count < 0) throw PyAlready{};
    if ((unsigned long long)count > 0xffffffffULL)
        throw Error(PyExc_OverflowError, format("%s labels are more than %s can hold", commas(count).c_str(),
                                                "an unsigned 32-bit count"));
    pts.count = count;
    pts.n = (uint32_t)count;
    pts.texts = owned(PySequence_Fast(in.texts, "texts must be a sequence"));
    if (PySequence_Fast_GET_SIZE(pts.texts.get()) != count)
        throw Error(PyExc_ValueError, "texts changed its length while being read");
    // Unequal lengths would otherwise broadcast in the arithmetic below and
    // hand the stages arrays of different lengths.
    {
        const Py_ssize_t lx = length_or_none(in.x), ly = length_or_none(in.y);
        if ((lx >= 0 && lx != count) || (ly >= 0 && ly != count))
            throw Error(PyExc_ValueError,
                        format("x, y and texts must have equal lengths, but have lengths %zd, %zd and %zd", lx, ly,
                               count));
    }
    const bool have_scatter = in.x_scatter != Py_None;
    if (have_scatter) {
        if (in.y_scatter == Py_None)
            throw Error(PyExc_ValueError, "x_scatter is given but y_scatter is None: give both or neither");
        const Py_ssize_t lx = length_or_none(in.x_scatter), ly = length_or_none(in.y_scatter);
        if (lx >= 0 && ly >= 0 && lx != ly)
            throw Error(PyExc_ValueError,
                        format("x_scatter and y_scatter must have equal lengths, but have lengths %zd and %zd", lx,
                               ly));
    }
    pts.xy = column_stack(numpy, in.x, in.y);
    {
        PyArrayObject* arr = as_array(pts.xy);
        if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 0) != count || PyArray_DIM(arr, 1) != 2)
            throw Error(PyExc_ValueError,
                        format("x and y must be sequences of %zd numbers, one per label in texts", count));
    }
    if (have_scatter) {
        pts.scatter = column_stack(numpy, in.x_scatter, in.y_scatter);
        PyArrayObject* arr = as_array(pts.scatter);
        if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 1) != 2)
            throw Error(PyExc_ValueError, "x_scatter and y_scatter must be sequences of numbers of equal length");
    }
    return pts;
}

void allocate_line_ends(Pixels& px, uint32_t n) {
    npy_intp dims[1] = {(npy_intp)n};
    px.ex = new_array(1, dims, NPY_FLOAT32, false);
    px.ey = new_array(1, dims, NPY_FLOAT32, false);
}

// The stages need a positive floor on squared distances (MIN_SEPARATION2_PER_AREA
// of the area); an axes without area cannot hold labels and has no inverse
// transform either.  Returns that floor.
float min_separation2(const AxesRect& r) {
    const float area = r.area();
    const float min_sep2 = area * MIN_SEPARATION2_PER_AREA;
    if (!(r.width > 0.0f) || !(r.height > 0.0f) || !(min_sep2 > 0.0f) || !std::isfinite(area))
        throw Error(PyExc_ValueError,
                    format("the axes must have a positive width and height in display pixels to place labels, "
                           "but are %g x %g pixels",
                           (double)r.width, (double)r.height));
    return min_sep2;
}

Owned labelled_in_pixels(const Axes& axes, const Points& pts) {
    Owned xy_px = to_pixels(axes, pts.xy.get(), "the labelled points in pixels");
    if (rows_of(xy_px) != pts.count)
        throw Error(PyExc_ValueError, "the data transform changed the number of labelled points");
    return xy_px;
}

// Each label's box: its text as rendered, plus box_padding on every side,
// which sets the smallest gap between two labels.
void measure_boxes(const Axes& axes, const Points& pts, const Options& opt, Pixels& px) {
    const uint32_t n = pts.n;
    std::vector<float> text_width(n), text_height(n);
    measure_texts(axes, pts.texts.get(), n, opt.fontsize, text_width.data(), text_height.data());
    npy_intp dims[1] = {(npy_intp)n};
    px.half_width = new_array(1, dims, NPY_FLOAT32, false);
    px.half_height = new_array(1, dims, NPY_FLOAT32, false);
    float* hw = data_of<float>(px.half_width);
    float* hh = data_of<float>(px.half_height);
    const float bpad = (float)opt.box_padding;
    for (uint32_t i = 0; i < n; ++i) {
        hw[i] = 0.5f * text_width[i] + bpad;
        hh[i] = 0.5f * text_height[i] + bpad;
    }
}

// The background rows that are not themselves labelled points (both data
// coordinates exactly equal to those of one labelled point): such a point is
// represented by its labelled point only, so that a label is not pushed off
// its own point twice.  NaN matches nothing.
std::vector<Py_ssize_t> unlabelled_rows(const double* scatter, Py_ssize_t m0, const double* xy, Py_ssize_t n) {
    std::vector<std::pair<double, double>> pts;
    pts.reserve((size_t)n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        const double px = xy[2 * k], py = xy[2 * k + 1];
        if (px == px && py == py) pts.emplace_back(px, py);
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

// The background points kept, in pixels, by ascending x: the stages find the
// points near a box by bisecting on x (lower_bound_x).  0 x 2 for none.
Owned background_in_pixels(const Axes& axes, const Points& pts) {
    if (pts.scatter.get()) {
        Owned sc = as_matrix(pts.scatter.get(), NPY_FLOAT64, 2, "the background points");
        Owned xyd = as_matrix(pts.xy.get(), NPY_FLOAT64, 2, "the labelled points");
        const Py_ssize_t m0 = rows_of(sc);
        std::vector<Py_ssize_t> kept = unlabelled_rows(data_of<double>(sc), m0, data_of<double>(xyd), pts.count);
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
            Owned px = to_pixels(axes, keep.get(), "the background points in pixels");
            const Py_ssize_t m = rows_of(px);
            if (m != (Py_ssize_t)kept.size())
                throw Error(PyExc_ValueError, "the data transform changed the number of background points");
            const float* p = data_of<float>(px);
            std::vector<uint32_t> order((size_t)m);
            for (Py_ssize_t r = 0; r < m; ++r) order[(size_t)r] = (uint32_t)r;
            std::stable_sort(order.begin(), order.end(),
                             [&](uint32_t u, uint32_t w) { return p[2 * (size_t)u] < p[2 * (size_t)w]; });
            Owned scatter_px = new_array(2, dk, NPY_FLOAT32, false);
            float* q = data_of<float>(scatter_px);
            for (Py_ssize_t r = 0; r < m; ++r) {
                q[2 * r] = p[2 * (size_t)order[(size_t)r]];
                q[2 * r + 1] = p[2 * (size_t)order[(size_t)r] + 1];
            }
            return scatter_px;
        }
    }
    npy_intp d0[2] = {0, 2};
    return new_array(2, d0, NPY_FLOAT32, false);
}

// The padded box widths rescaled to 0 (narrowest) ... 1 (widest), 0.5 each
// when all are equally wide: the force simulation weighs each label by it.
Owned width_weights(PyObject* numpy, const Owned& half_width, uint32_t n) {
    npy_intp dims[1] = {(npy_intp)n};
    Owned width_arr = new_array(1, dims, NPY_FLOAT32, false);
    float* width = data_of<float>(width_arr);
    const float* hw = data_of<float>(half_width);
    if (n == 0) {
        // NumPy's own error for the spread of no widths.
        call_method(numpy, "ptp", {width_arr.get()});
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
    return width_arr;
}

// Each box on its own point, moved by a seeded normal jitter of standard
// deviation `repulsion` pixels: boxes on one spot then have directions to part
// in.  The jitter comes from NumPy's generator, one n x 2 draw, so that a seed
// gives the same start in every build.
Owned starting_layout(PyObject* numpy, const Owned& xy_px, uint32_t n, const Options& opt) {
    npy_intp dims[2] = {(npy_intp)n, 2};
    Owned centers = new_array(2, dims, NPY_FLOAT32, false);
    Owned random = getattr(numpy, "random");
    Owned default_rng = getattr(random.get(), "default_rng");
    Owned rng = call(default_rng.get(), {opt.seed.get()});
    Owned loc = py_float(0.0), scale = py_float(opt.repulsion);
    Owned shape = owned(Py_BuildValue("(nn)", (Py_ssize_t)n, (Py_ssize_t)2));
    Owned jitter_raw = call_method(rng.get(), "normal", {loc.get(), scale.get(), shape.get()});
    require_ndarray(jitter_raw.get());
    Owned jitter = as_matrix(jitter_raw.get(), NPY_FLOAT32, 2, "the jitter");
    if (rows_of(jitter) != (Py_ssize_t)n) throw Error(PyExc_ValueError, "the jitter must have one row per label");
    const float* j = data_of<float>(jitter);
    const float* p = data_of<float>(xy_px);
    float* c = data_of<float>(centers);
    for (size_t k = 0; k < 2 * (size_t)n; ++k) c[k] = p[k] + j[k];
    return centers;
}

// The labels as the layout stages see them.
Geometry geometry(const Pixels& px, const Options& opt) {
    return {rows_view(px.centers), data_of<float>(px.half_width), data_of<float>(px.half_height),
            rows_view(px.xy), rows_view(px.scatter), (float)opt.padding};
}

// The axes in pixels, which the stages keep every box inside.
Box area_of(const AxesRect& r) { return {r.x0, r.y0, r.x1(), r.y1()}; }

// The force simulation from rest.  The repulsion grows with the axes area to
// the power 1.5, so that a plot of any size gets the same layout in relation
// to its size.  Signals wait until the stage has finished.
void simulate(Pixels& px, uint32_t n, const AxesRect& r, float min_sep2, const Options& opt) {
    npy_intp dims[2] = {(npy_intp)n, 2};
    Owned velocity = new_array(2, dims, NPY_FLOAT32, true);
    uint32_t max_iter;
    if (!to_u32(opt.max_iter.get(), &max_iter)) throw PyAlready{};
    const float repulsion_strength = (float)((double)std::pow(r.area(), 1.5f) * opt.repulsion);
    const Forces forces{(float)opt.attraction, repulsion_strength, min_sep2, max_iter};
    run_force_simulation(geometry(px, opt), area_of(r), forces, data_of<float>(px.width), rows_view(velocity));
    check_signals();
}

void clean_up(Pixels& px, const AxesRect& r, const Options& opt) {
    run_cleanup_pass(geometry(px, opt), area_of(r), data_of<float>(px.ex), data_of<float>(px.ey));
    check_signals();
}

// Where each line meets its label: the labelled point clamped into the text
// box (without its margin), so that a line stops at the text, and a point
// inside the text gets a line of zero length.
void line_ends(Pixels& px, uint32_t n, const Options& opt) {
    npy_intp dims[2] = {(npy_intp)n, 2};
    px.ends = new_array(2, dims, NPY_FLOAT32, false);
    const float* p = data_of<float>(px.xy);
    const float* c = data_of<float>(px.centers);
    const float* hw = data_of<float>(px.half_width);
    const float* hh = data_of<float>(px.half_height);
    float* ex = data_of<float>(px.ex);
    float* ey = data_of<float>(px.ey);
    float* e = data_of<float>(px.ends);
    for (uint32_t i = 0; i < n; ++i) {
        const float mx = p[2 * i], my = p[2 * i + 1];
        const float thw = (float)((double)hw[i] - opt.box_padding);
        const float thh = (float)((double)hh[i] - opt.box_padding);
        const float cx = c[2 * i], cy = c[2 * i + 1];
        ex[i] = cx - thw > mx ? cx - thw : std::min(cx + thw, mx);
        ey[i] = cy - thh > my ? cy - thh : std::min(cy + thh, my);
        e[2 * i] = ex[i];
        e[2 * i + 1] = ey[i];
    }
}

InData back_to_data(const Axes& axes, const Pixels& px, const Points& pts) {
    InData d;
    d.centers = to_data(axes, px.centers.get(), "the label centres in data coordinates");
    d.ends = to_data(axes, px.ends.get(), "the line ends in data coordinates");
    if (rows_of(d.centers) != pts.count || rows_of(d.ends) != pts.count)
        throw Error(PyExc_ValueError, "the inverse data transform changed the number of labels");
    d.xy = as_matrix(pts.xy.get(), NPY_FLOAT64, 2, "the labelled points");
    return d;
}

}  // namespace

void place_labels(const Inputs& in, const Options& opt) {
    Owned numpy = owned(PyImport_ImportModule("numpy"));
    const Points pts = read_points(numpy.get(), in);
    Pixels px;
    allocate_line_ends(px, pts.n);

    Axes axes = draw_figure(in.ax);
    const float min_sep2 = min_separation2(axes.rect);
    bind_transforms(axes);

    px.xy = labelled_in_pixels(axes, pts);
    measure_boxes(axes, pts, opt, px);
    px.scatter = background_in_pixels(axes, pts);
    px.width = width_weights(numpy.get(), px.half_width, pts.n);
    px.centers = starting_layout(numpy.get(), px.xy, pts.n, opt);

    simulate(px, pts.n, axes.rect, min_sep2, opt);
    clean_up(px, axes.rect, opt);
    line_ends(px, pts.n, opt);

    const InData result = back_to_data(axes, px, pts);
    draw_labels(in.ax, pts.texts.get(), pts.n, data_of<double>(result.centers), data_of<double>(result.xy),
                data_of<double>(result.ends), opt);
}

}  // namespace tovan::labels
