// labels: every call the placement makes into Matplotlib: the figure draw,
// the renderer, the axes rectangle, the data transforms, the measuring of
// texts and the drawing of the labels.  The layout itself (force.cpp,
// cleanup.cpp) never sees Matplotlib.
#pragma once

#include "params.hpp"

#include <cstdint>

namespace tovan::labels {

// The axes rectangle in display pixels, in single precision as the layout
// stages take it.
struct AxesRect {
    float x0, y0, width, height;
    float x1() const { return x0 + width; }
    float y1() const { return y0 + height; }
    float area() const { return width * height; }
};

// The axes as they are after one full draw of their figure.  Everything is
// read once, after that draw, so that the placement reflects the figure as it
// was at the call.
struct Axes {
    PyObject* ax;          // borrowed
    Owned renderer;        // measures the texts
    AxesRect rect;
    Owned to_pixels_fn;    // `transform` of the data transform, bound
    Owned to_data_fn;      // `transform` of its inverse, bound
};

// Draw the whole figure, which makes the axes' position, limits and transforms
// final, then read the renderer and the axes rectangle.
Axes draw_figure(PyObject* ax);

// Bind the data transform and its inverse (after the rectangle has been found
// to have room: an axes without area has no inverse).
void bind_transforms(Axes& axes);

// k x 2 data points in display pixels (float32), and k x 2 pixels back in
// data coordinates (float64); `what` names the result in a shape error.
Owned to_pixels(const Axes& axes, PyObject* points, const char* what);
Owned to_data(const Axes& axes, PyObject* pixels, const char* what);

// The width and height in pixels of each of the n texts (a fast sequence) as
// drawn at `fontsize`, measured with one temporary text artist.
void measure_texts(const Axes& axes, PyObject* texts, uint32_t n, double fontsize, float* width, float* height);

// For each label in order: its text centred on its box centre (n x 2, data),
// then its line from its point to its line end (n x 2 each, data).
void draw_labels(PyObject* ax, PyObject* texts, uint32_t n, const double* centers, const double* points,
                 const double* ends, const Options& opt);

}  // namespace tovan::labels
