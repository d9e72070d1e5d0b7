// Deterministic clean-up pass of the label layout.
#include "layout.hpp"
#include "scan.hpp"

#include <cmath>
#include <vector>

namespace tovan::labels {

namespace {

// The labelled point clamped into the box, coordinate by coordinate.
inline float line_end(float c, float h, float p) {
    const float lo = c - h;
    if (lo > p) return lo;
    const float hi = c + h;
    return hi < p ? hi : p;
}

inline float clamp_into(float c, float h, float lo, float hi) {
    if (lo + h > c) return lo + h;
    const float top = hi - h;
    return top < c ? top : c;
}

// Segment p -> e meets the box [left, right] x [bottom, top] over a stretch
// of positive length (Liang-Barsky clipping).
inline bool segment_meets_box(float px, float py, float ex, float ey, float left, float right, float bottom,
                              float top) {
    const float sx0 = px < ex ? px : ex, sx1 = px < ex ? ex : px;
    const float sy0 = py < ey ? py : ey, sy1 = py < ey ? ey : py;
    if (sx1 < left || sx0 > right || sy1 < bottom || sy0 > top) return false;
    float t0 = 0.0f, t1 = 1.0f;
    const float a[4] = {px - ex, ex - px, py - ey, ey - py};
    const float b[4] = {px - left, right - px, py - bottom, top - py};
    for (int s = 0; s < 4; ++s) {
        if (std::fabs((double)a[s]) < 1e-12) {
            if (b[s] < 0.0f) return false;
            continue;
        }
        const float r = b[s] / a[s];
        if (a[s] < 0.0f) {
            if (r > t1) return false;
            if (r > t0) t0 = r;
        } else {
            if (r < t0) return false;
            if (r < t1) t1 = r;
        }
    }
    return t0 < t1;
}

// Move a box centre (x, y) with half sizes hw, hh off a point q inside it,
// along the axis of the smaller overlap; the point ends on the box edge.
// True when the centre moved.
inline bool push_off_point(float& x, float& y, float hw, float hh, float qx, float qy) {
    const float x0 = x, y0 = y;
    const float ox = hw - std::fabs(x - qx);
    const float oy = hh - std::fabs(y - qy);
    if (oy >= ox) {
        if (x - qx >= 0.0f) x += ox;
        else x -= ox;
    } else {
        if (y - qy >= 0.0f) y += oy;
        else y -= oy;
    }
    return x != x0 || y != y0;
}

// Separate two overlapping boxes k and l: each moves half the overlap along
// the axis of the smaller overlap, so that they end edge to edge.  True when
// a centre changed (an overlap below the resolution of the coordinates moves
// nothing).
inline bool separate(const Rows& c, const float* hw, const float* hh, uint32_t k, uint32_t l) {
    const float xk = c.x(k), yk = c.y(k), xl = c.x(l), yl = c.y(l);
    const float dx = c.x(k) - c.x(l), dy = c.y(k) - c.y(l);
    const float ox = hw[k] + hw[l] - std::fabs(dx);
    const float oy = hh[k] + hh[l] - std::fabs(dy);
    // Half the overlap o each, apart along one axis (d = a - b before the move).
    auto push_apart = [](float& a, float& b, float d, float o) {
        const float h = o * 0.5f;
        if (d >= 0.0f) {
            a += h;
            b -= h;
        } else {
            a -= h;
            b += h;
        }
    };
    if (oy >= ox)
        push_apart(c.x(k), c.x(l), dx, ox);
    else
        push_apart(c.y(k), c.y(l), dy, oy);
    return c.x(k) != xk || c.y(k) != yk || c.x(l) != xl || c.y(l) != yl;
}

// Boxes moved in the previous sweep or so far in this one ("dirty"), as
// flags and as a list.
struct Dirty {
    std::vector<uint8_t> prev, now;
    std::vector<uint32_t> list, next;
    explicit Dirty(uint32_t n) : prev(n, 0), now(n, 0) {}
    bool is_dirty(uint32_t i) const { return prev[i] || now[i]; }
    void mark(uint32_t i) {
        if (now[i]) return;
        now[i] = 1;
        next.push_back(i);
        if (!prev[i]) list.push_back(i);
    }
    // The boxes moved in this sweep become the previous sweep's.
    void next_sweep() {
        for (uint32_t i : list) prev[i] = 0;
        list.swap(next);
        next.clear();
        for (uint32_t i : list) {
            prev[i] = 1;
            now[i] = 0;
        }
    }
    void reset() {
        for (uint32_t i : list) prev[i] = 0;
        for (uint32_t i : next) now[i] = 0;
        list.clear();
        next.clear();
    }
};

// The label boxes: centres c (moved in place), half widths and heights.
struct Boxes {
    Rows c;
    const float* hw;
    const float* hh;
    uint32_t n;
};

// Each label's line, from its point p to the end (ex, ey) on its box.
struct Lines {
    Rows p;
    float* ex;
    float* ey;
};

inline void set_line_end(const Boxes& b, const Lines& l, uint32_t i) {
    l.ex[i] = line_end(b.c.x(i), b.hw[i], l.p.x(i));
    l.ey[i] = line_end(b.c.y(i), b.hh[i], l.p.y(i));
}

inline void line_ends(const Boxes& b, const Lines& l) {
    for (uint32_t i = 0; i < b.n; ++i) set_line_end(b, l, i);
}

// Two labels whose lines cross exchange places (and so line ends).  True
// when a centre changed.
inline bool uncross_lines(const Boxes& b, const Lines& l) {
    const Rows c = b.c, p = l.p;
    const float *ex = l.ex, *ey = l.ey;
    bool changed = false;
    for (uint32_t k = 0; k + 1 < b.n; ++k) {
        for (uint32_t j = k + 1; j < b.n; ++j) {
            if (!segments_cross(p.x(k), p.y(k), ex[k], ey[k], p.x(j), p.y(j), ex[j], ey[j])) continue;
            const float tx = c.x(k), ty = c.y(k);
            c.x(k) = c.x(j);
            c.y(k) = c.y(j);
            c.x(j) = tx;
            c.y(j) = ty;
            set_line_end(b, l, k);
            set_line_end(b, l, j);
            changed = changed || c.x(k) != c.x(j) || c.y(k) != c.y(j);
        }
    }
    return changed;
}

// Every line pushes the other boxes it meets (grown by half a pixel) off
// itself, along its normal, to 1.5 pixels past the box's extent across the
// line.  True when a centre changed.
inline bool push_off_lines(const Boxes& b, const Lines& l) {
    const Rows c = b.c;
    const float *hw = b.hw, *hh = b.hh, *ex = l.ex, *ey = l.ey;
    bool changed = false;
    for (uint32_t j = 0; j < b.n; ++j) {
        const float px = l.p.x(j), py = l.p.y(j), lx = ex[j] - px, ly = ey[j] - py;
        const float L = std::sqrt(lx * lx + ly * ly);
        if ((double)L < 1e-6) continue;
        const float nx = (py - ey[j]) / L, ny = (ex[j] - px) / L;
        for (uint32_t k = 0; k < b.n; ++k) {
            if (k == j) continue;
            const float xk = c.x(k), yk = c.y(k);
            const float left = xk - hw[k] - 0.5f, right = xk + hw[k] + 0.5f;
            const float bottom = yk - hh[k] - 0.5f, top = yk + hh[k] + 0.5f;
            if (!segment_meets_box(px, py, ex[j], ey[j], left, right, bottom, top)) continue;
            const float support = std::fabs(hw[k] * nx) + std::fabs(hh[k] * ny);
            const float s = (xk - px) * nx + (yk - py) * ny;
            const double push = ((double)support + 1.5) - std::fabs((double)s);
            if (!(push > 0.0)) continue;
            const double dir = s < 0.0f ? -push : push;
            const float nxk = (float)((double)xk + dir * (double)nx);
            const float nyk = (float)((double)yk + dir * (double)ny);
            c.x(k) = nxk;
            c.y(k) = nyk;
            changed = changed || nxk != xk || nyk != yk;
        }
    }
    return changed;
}

// A box (centre x, y) that still covers its own point moves to the nearest
// of the four places beside it, `pad` away, that keep it inside the area
// (none fits: it stays).  True when the centre changed.
inline bool leave_own_point(float& x, float& y, float hwi, float hhi, float pxi, float pyi, Box a, float pad) {
    if (!(hwi + pad > std::fabs(x - pxi) && hhi + pad > std::fabs(y - pyi))) return false;
    const bool fits_x = x - hwi >= a.x0 && x + hwi <= a.x1;
    const bool fits_y = y - hhi >= a.y0 && y + hhi <= a.y1;
    const float cand[4][2] = {{pxi + hwi + pad, y}, {pxi - pad - hwi, y}, {x, pyi + hhi + pad}, {x, pyi - hhi - pad}};
    int best = -1;
    float best_d = 0.0f;
    for (int s = 0; s < 4; ++s) {
        const float cx = cand[s][0], cy = cand[s][1];
        const bool ok = s < 2 ? (cx - hwi >= a.x0 && cx + hwi <= a.x1 && fits_y)
                              : (fits_x && cy - hhi >= a.y0 && cy + hhi <= a.y1);
        if (!ok) continue;
        const float d = s < 2 ? std::fabs(cx - x) : std::fabs(cy - y);
        if (best < 0 || d < best_d) {
            best = s;
            best_d = d;
        }
    }
    if (best < 0) return false;
    const bool changed = cand[best][0] != x || cand[best][1] != y;
    x = cand[best][0];
    y = cand[best][1];
    return changed;
}

// Points push boxes off themselves: every box leaves the other labelled
// points inside it, then the background points (sorted by x, so only those
// within its width are visited), then its own point.  True when a centre
// changed.
inline bool push_off_points(const Boxes& b, Rows p, Rows scatter, Box a, float pad) {
    const uint32_t m = scatter.rows;
    bool changed = false;
    for (uint32_t i = 0; i < b.n; ++i) {
        float x = b.c.x(i), y = b.c.y(i);
        const float hwi = b.hw[i], hhi = b.hh[i];
        for (uint32_t j = 0; j < b.n; ++j) {
            if (j == i) continue;
            const float qx = p.x(j), qy = p.y(j);
            if (std::fabs(x - qx) < hwi && std::fabs(y - qy) < hhi) {
                if (push_off_point(x, y, hwi, hhi, qx, qy)) changed = true;
            }
        }
        if (m > 0) {
            for (uint32_t q = lower_bound_x(scatter, x - hwi); q < m && !(scatter.x(q) > x + hwi); ++q) {
                const float qx = scatter.x(q), qy = scatter.y(q);
                if (std::fabs(y - qy) < hhi) {
                    if (push_off_point(x, y, hwi, hhi, qx, qy)) changed = true;
                }
            }
        }
        if (leave_own_point(x, y, hwi, hhi, p.x(i), p.y(i), a, pad)) changed = true;
        b.c.x(i) = x;
        b.c.y(i) = y;
    }
    return changed;
}

// The first box after k among the dirty ones that overlaps k, or n.
inline uint32_t first_dirty_overlap(const Boxes& b, const Dirty& work, uint32_t k) {
    const Rows c = b.c;
    uint32_t first = b.n;
    for (uint32_t d : work.list)
        if (d > k && d < first && std::fabs(c.x(k) - c.x(d)) < b.hw[k] + b.hw[d] &&
            std::fabs(c.y(k) - c.y(d)) < b.hh[k] + b.hh[d])
            first = d;
    return first;
}

// One sweep over the pairs of boxes, separating each overlapping pair as it
// is met and marking both dirty.  A pair of boxes that did not overlap in the
// previous sweep and of which neither has moved since (separated or clamped)
// still does not overlap, so the row of a box that has not moved only needs
// the dirty boxes, while their list is short against the vector scan; the
// first sweep (`all`) tests every pair.  True when a centre changed.
inline bool overlap_sweep(const Boxes& b, Dirty& work, bool all) {
    const uint32_t n = b.n;
    bool moved = false;
    for (uint32_t k = 0; k + 1 < n; ++k) {
        uint32_t from = k + 1;
        if (!all && !work.is_dirty(k) && work.list.size() * 4 < n - k) {
            const uint32_t first = first_dirty_overlap(b, work, k);
            if (first == n) continue;
            if (separate(b.c, b.hw, b.hh, k, first)) moved = true;
            work.mark(k);
            work.mark(first);
            from = first + 1;
        }
        for (uint32_t l = from;; ++l) {
            l = next_box_overlap(b.c, b.hw, b.hh, l, n, b.c.x(k), b.c.y(k), b.hw[k], b.hh[k]);
            if (l >= n) break;
            if (separate(b.c, b.hw, b.hh, k, l)) moved = true;
            work.mark(k);
            work.mark(l);
        }
    }
    return moved;
}

// Every box back inside the area; a box that moves is dirty.
inline void clamp_into_area(const Boxes& b, Box a, Dirty& work) {
    for (uint32_t i = 0; i < b.n; ++i) {
        const float x = clamp_into(b.c.x(i), b.hw[i], a.x0, a.x1);
        const float y = clamp_into(b.c.y(i), b.hh[i], a.y0, a.y1);
        if (x != b.c.x(i) || y != b.c.y(i)) work.mark(i);
        b.c.x(i) = x;
        b.c.y(i) = y;
    }
}

// Overlap sweeps, each followed by the clamp, until one moves nothing (at
// most 200).  True when the first sweep moved a box.
inline bool separate_overlaps(const Boxes& b, Box a, Dirty& work) {
    bool first_moved = false;
    work.reset();
    for (int sweep = 0; sweep < 200; ++sweep) {
        const bool moved = overlap_sweep(b, work, sweep == 0);
        clamp_into_area(b, a, work);
        work.next_sweep();
        if (sweep == 0) first_moved = moved;
        if (!moved) break;
    }
    return first_moved;
}

}  // namespace

// Cycles of the clean-up steps until one changes nothing (at most 6n + 6).
void run_cleanup_pass(const Geometry& g, Box area, float* ex, float* ey) {
    const uint32_t n = g.centers.rows;
    if (n == 0) return;
    const Boxes boxes{g.centers, g.half_width, g.half_height, n};
    const Lines lines{g.xy, ex, ey};
    const uint64_t max_cycles = 6 * (uint64_t)n + 6;
    Dirty work(n);
    for (uint64_t cycle = 0; cycle < max_cycles; ++cycle) {
        line_ends(boxes, lines);
        bool changed = uncross_lines(boxes, lines);
        changed |= push_off_lines(boxes, lines);
        changed |= push_off_points(boxes, g.xy, g.scatter, area, g.padding);
        const bool first_moved = separate_overlaps(boxes, area, work);
        if (!changed && !first_moved) return;
    }
}

}  // namespace tovan::labels
