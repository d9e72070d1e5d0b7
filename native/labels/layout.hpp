// labels: the two numeric layout stages, on single-precision arrays in
// display pixels.  Both run on the calling thread, allocate nothing, raise
// nothing and work in place on the caller's arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovan::labels {

// Rows of (x, y) pairs: `rows` rows, `stride` floats from one row to the next.
struct Rows {
    float* data;
    uint32_t rows;
    ptrdiff_t stride;
    float& x(size_t i) const { return data[(ptrdiff_t)i * stride]; }
    float& y(size_t i) const { return data[(ptrdiff_t)i * stride + 1]; }
};

// An area in display pixels: [x0, x1] x [y0, y1].
struct Box {
    float x0, y0, x1, y1;
};

// The labels as both stages see them.
struct Geometry {
    Rows centers;               // box centres: the starting layout, moved in place
    const float* half_width;    // half extents of each padded label box
    const float* half_height;
    Rows xy;                    // the labelled points
    Rows scatter;               // background points, by ascending x
    float padding;              // the gap a box keeps from the points
};

// The forces of the simulation and how long it may run.
struct Forces {
    float attraction;           // pull of a free label toward its point
    float repulsion_strength;   // push between two boxes; a point pushes 100 x padding times as hard
    float min_sep2;             // squared distance below which the push stops growing
    uint32_t max_iter;
};

// Force simulation: label boxes repel one another, the labelled points and
// the background points, and a label that touches nothing springs back toward
// its own point; every box is kept inside `area`.  `width` weighs each label
// (0 narrowest ... 1 widest).  Writes the centres and `velocity`.
void run_force_simulation(const Geometry& g, Box area, const Forces& forces, const float* width, Rows velocity);

// Deterministic clean-up: uncross lines, push boxes off lines and points, move
// a box off its own point, separate overlapping boxes, keep them inside
// `area`.  Writes the centres and uses `ex_px`, `ey_px` as work arrays.
void run_cleanup_pass(const Geometry& g, Box area, float* ex_px, float* ey_px);

// Segments AB and CD cross strictly (touching, collinear, parallel and
// zero-length segments do not).
inline bool segments_cross(float ax, float ay, float bx, float by, float cx, float cy, float dx, float dy) {
    const float dcx = dx - cx, dcy = dy - cy;
    const float c1 = dcx * (ay - cy) - dcy * (ax - cx);
    const float c2 = dcx * (by - cy) - dcy * (bx - cx);
    if (!(c1 * c2 < 0.0f)) return false;
    const float bax = bx - ax, bay = by - ay;
    const float c3 = bax * (cy - ay) - bay * (cx - ax);
    const float c4 = bax * (dy - ay) - bay * (dx - ax);
    return c3 * c4 < 0.0f;
}

// First row of the background points (ascending x) whose x is >= v.
inline uint32_t lower_bound_x(const Rows& s, float v) {
    uint32_t lo = 0, hi = s.rows;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (s.x(mid) < v) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace tovan::labels
