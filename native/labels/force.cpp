// Force simulation of the label layout.
#include "layout.hpp"
#include "scan.hpp"

#include <cmath>

namespace tovan::labels {

namespace {

// Pushes of one label: force accumulator and contact count.
struct Push {
    float fx = 0.0f, fy = 0.0f;
    uint32_t k = 0;
    float min_sep2;

    // Repulsion from a source at distance (dx, dy) with strength K; the
    // component across the dominant direction counts twice.
    void repel(float dx, float dy, float K) {
        const float s = dx * dx + dy * dy;
        const float D = s > min_sep2 ? s : min_sep2;
        const float den = std::sqrt(D) * D;
        const float px = dx * K / den, py = dy * K / den;
        if (std::fabs(dx) > std::fabs(dy)) {
            fx += px;
            fy = (float)((double)fy + 2.0 * (double)py);
        } else {
            fx = (float)((double)fx + 2.0 * (double)px);
            fy += py;
        }
    }
};

// Contact of a box (centre x, y; half sizes hw, hh) with a point q: the point
// lies within `pad` of the box, corners rounded.
inline bool point_contact(float x, float y, float hw, float hh, float qx, float qy, float pad) {
    const float ax = std::fabs(x - qx), ay = std::fabs(y - qy);
    if (!(ax <= hw + pad) || !(ay <= hh + pad)) return false;
    float ex = ax - hw, ey = ay - hh;
    ex = ex > 0.0f ? ex : 0.0f;
    ey = ey > 0.0f ? ey : 0.0f;
    return ex * ex + ey * ey <= pad * pad;
}

// First row in [from, rows) whose x is > v.
inline uint32_t upper_bound_x(const Rows& s, float v, uint32_t from) {
    uint32_t lo = from, hi = s.rows;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (!(s.x(mid) > v)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace

void run_force_simulation(const Geometry& g, Box area, const Forces& forces, const float* width, Rows v) {
    const Rows c = g.centers, p = g.xy, scatter = g.scatter;
    const float *hw = g.half_width, *hh = g.half_height;
    const float pad = g.padding;
    const uint32_t max_iter = forces.max_iter;
    const uint32_t n = c.rows;
    if (max_iter == 0 || n == 0) return;
    const uint32_t m = scatter.rows;
    float KL = forces.repulsion_strength * 0.99999f;
    float KS = forces.attraction * 0.9999f;
    const double P = 100.0 * (double)pad;
    float KP = (float)((double)KL * P);
    for (uint32_t t = 1;; ++t) {
        uint64_t A = 0;
        const bool every_fifth = t % 5 == 0;
        for (uint32_t i = 0; i < n; ++i) {
            const float xi = c.x(i), yi = c.y(i), hwi = hw[i], hhi = hh[i];
            Push f;
            f.min_sep2 = forces.min_sep2;
            for (uint32_t j = next_box_overlap(c, hw, hh, 0, n, xi, yi, hwi, hhi); j < n;
                 j = next_box_overlap(c, hw, hh, j + 1, n, xi, yi, hwi, hhi)) {
                if (j == i) continue;
                ++f.k;
                f.repel(xi - c.x(j), yi - c.y(j), KL);
            }
            const float tx = hwi + pad, ty = hhi + pad;
            for (uint32_t j = next_point_near(p, 0, n, xi, yi, tx, ty); j < n;
                 j = next_point_near(p, j + 1, n, xi, yi, tx, ty)) {
                const float qx = p.x(j), qy = p.y(j);
                if (point_contact(xi, yi, hwi, hhi, qx, qy, pad)) {
                    ++f.k;
                    f.repel(xi - qx, yi - qy, KP);
                }
            }
            if (m > 0) {
                // The rows from the first with x >= x_i - hw_i - pad while x <= x_i + hw_i + pad
                // (the rows are sorted by x), filtered by the box test before the exact one.
                const uint32_t first = lower_bound_x(scatter, xi - hwi - pad);
                const uint32_t end = upper_bound_x(scatter, xi + hwi + pad, first);
                for (uint32_t q = next_point_near(scatter, first, end, xi, yi, tx, ty); q < end;
                     q = next_point_near(scatter, q + 1, end, xi, yi, tx, ty)) {
                    const float qx = scatter.x(q), qy = scatter.y(q);
                    if (point_contact(xi, yi, hwi, hhi, qx, qy, pad)) {
                        ++f.k;
                        f.repel(xi - qx, yi - qy, KP);
                    }
                }
            }
            A += f.k;
            const float pxi = p.x(i), pyi = p.y(i);
            if (f.k == 0) {
                f.fx = KS * (pxi - xi);
                f.fy = KS * (pyi - yi);
            }
            const double mu = f.k <= 10 ? 1.0 + 0.05 * (double)f.k : 1.5;
            const float a = (float)(((double)width[i] + 1e-6) * 0.7 * mu);
            const float vx = a * v.x(i) + f.fx, vy = a * v.y(i) + f.fy;
            v.x(i) = vx;
            v.y(i) = vy;
            float x = xi + vx, y = yi + vy;
            x = area.x0 + hwi > x ? area.x0 + hwi : (area.x1 - hwi < x ? area.x1 - hwi : x);
            y = area.y0 + hhi > y ? area.y0 + hhi : (area.y1 - hhi < y ? area.y1 - hhi : y);
            // Leash: never further than twice the half width from the point.
            const float dx = x - pxi, dy = y - pyi;
            const float rho = std::sqrt(dx * dx + dy * dy);
            const float lim = 2.0f * hwi;
            if (rho > lim && rho > 0.0f) {
                const float s = lim / rho;
                x = pxi + dx * s;
                y = pyi + dy * s;
            }
            c.x(i) = x;
            c.y(i) = y;
            if (A == 0 || every_fifth) {
                for (uint32_t j = 0; j < n; ++j) {
                    if (j == i) continue;
                    const float cix = c.x(i), ciy = c.y(i), cjx = c.x(j), cjy = c.y(j);
                    if (segments_cross(cix, ciy, pxi, pyi, cjx, cjy, p.x(j), p.y(j))) {
                        c.x(i) = cjx;
                        c.y(i) = cjy;
                        c.x(j) = cix;
                        c.y(j) = ciy;
                        ++A;
                    }
                }
            }
        }
        if (A == 0 || t == max_iter) return;
        KL = KL * 0.99999f;
        KS = KS * 0.9999f;
        KP = (float)((double)KL * P);
    }
}

}  // namespace tovan::labels
