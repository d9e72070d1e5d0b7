"""Plain Python reference of the two layout stages of `labels.label`.

Single-precision steps use NumPy float32 scalars and double-precision steps
Python floats, in the order of operations of the native stages, so that the
reference reproduces them bit for bit on small layouts.  Positions are lists
of [x, y] float32 pairs, modified in place.  A clean-up cycle counts as
changed, and an overlap sweep as moved, only when an exchange, push, move or
separation really changed a centre.
"""

import numpy as np

f32 = np.float32
ZERO = f32(0.0)


def _cross(ax, ay, bx, by, cx, cy, dx, dy):
    dcx, dcy = dx - cx, dy - cy
    c1 = dcx * (ay - cy) - dcy * (ax - cx)
    c2 = dcx * (by - cy) - dcy * (bx - cx)
    if not c1 * c2 < ZERO:
        return False
    bax, bay = bx - ax, by - ay
    c3 = bax * (cy - ay) - bay * (cx - ax)
    c4 = bax * (dy - ay) - bay * (dx - ax)
    return bool(c3 * c4 < ZERO)


def _clamp(c, h, lo, hi):
    if lo + h > c:
        return lo + h
    top = hi - h
    return top if top < c else c


def _lower_bound(scatter, v):
    lo, hi = 0, len(scatter)
    while lo < hi:
        mid = (lo + hi) // 2
        if scatter[mid][0] < v:
            lo = mid + 1
        else:
            hi = mid
    return lo


def force_simulation(c, hw, hh, p, pad, bx0, by0, bx1, by1, attraction, repulsion_strength, min_sep2,
                     scatter, width, v, max_iter):
    n, m = len(c), len(scatter)
    if max_iter == 0 or n == 0:
        return 0
    KL = f32(repulsion_strength) * f32(0.99999)
    KS = f32(attraction) * f32(0.9999)
    P = 100.0 * float(pad)
    KP = f32(float(KL) * P)

    def contact(x, y, w, h, qx, qy):
        ax_, ay_ = abs(x - qx), abs(y - qy)
        if not (ax_ <= w + pad and ay_ <= h + pad):
            return False
        ex, ey = max(ax_ - w, ZERO), max(ay_ - h, ZERO)
        return bool(ex * ex + ey * ey <= pad * pad)

    t = 1
    while True:
        A = 0
        for i in range(n):
            xi, yi, hwi, hhi = c[i][0], c[i][1], hw[i], hh[i]
            F = [ZERO, ZERO]
            k = 0

            def repel(dx, dy, K):
                s = dx * dx + dy * dy
                D = s if s > min_sep2 else min_sep2
                den = np.sqrt(D) * D
                px, py = dx * K / den, dy * K / den
                if abs(dx) > abs(dy):
                    F[0] = F[0] + px
                    F[1] = f32(float(F[1]) + 2.0 * float(py))
                else:
                    F[0] = f32(float(F[0]) + 2.0 * float(px))
                    F[1] = F[1] + py

            for j in range(n):
                if j != i and abs(xi - c[j][0]) < hwi + hw[j] and abs(yi - c[j][1]) < hhi + hh[j]:
                    k += 1
                    repel(xi - c[j][0], yi - c[j][1], KL)
            for j in range(n):
                if contact(xi, yi, hwi, hhi, p[j][0], p[j][1]):
                    k += 1
                    repel(xi - p[j][0], yi - p[j][1], KP)
            if m:
                q = _lower_bound(scatter, xi - hwi - pad)
                hi_x = xi + hwi + pad
                while q < m and scatter[q][0] <= hi_x:
                    if contact(xi, yi, hwi, hhi, scatter[q][0], scatter[q][1]):
                        k += 1
                        repel(xi - scatter[q][0], yi - scatter[q][1], KP)
                    q += 1
            A += k
            pxi, pyi = p[i]
            if k == 0:
                F = [KS * (pxi - xi), KS * (pyi - yi)]
            mu = 1.0 + 0.05 * k if k <= 10 else 1.5
            a = f32((float(width[i]) + 1e-6) * 0.7 * mu)
            vx, vy = a * v[i][0] + F[0], a * v[i][1] + F[1]
            v[i] = [vx, vy]
            x, y = xi + vx, yi + vy
            x = _clamp(x, hwi, bx0, bx1)
            y = _clamp(y, hhi, by0, by1)
            dx, dy = x - pxi, y - pyi
            rho = np.sqrt(dx * dx + dy * dy)
            lim = f32(2.0) * hwi
            if rho > lim and rho > ZERO:
                s = lim / rho
                x, y = pxi + dx * s, pyi + dy * s
            c[i] = [x, y]
            if A == 0 or t % 5 == 0:
                for j in range(n):
                    if j == i:
                        continue
                    if _cross(c[i][0], c[i][1], pxi, pyi, c[j][0], c[j][1], p[j][0], p[j][1]):
                        c[i], c[j] = c[j], c[i]
                        A += 1
        if A == 0 or t == max_iter:
            return t
        t += 1
        KL = KL * f32(0.99999)
        KS = KS * f32(0.9999)
        KP = f32(float(KL) * P)


def line_end(cc, h, pp):
    lo = cc - h
    if lo > pp:
        return lo
    hi = cc + h
    return hi if hi < pp else pp


def _meets_box(px, py, ex, ey, left, right, bottom, top):
    if max(px, ex) < left or min(px, ex) > right or max(py, ey) < bottom or min(py, ey) > top:
        return False
    t0, t1 = ZERO, f32(1.0)
    for a, b in ((px - ex, px - left), (ex - px, right - px), (py - ey, py - bottom), (ey - py, top - py)):
        if abs(float(a)) < 1e-12:
            if b < ZERO:
                return False
            continue
        r = b / a
        if a < ZERO:
            if r > t1:
                return False
            t0 = max(t0, r)
        else:
            if r < t0:
                return False
            t1 = min(t1, r)
    return bool(t0 < t1)


def _push_off(x, y, w, h, qx, qy):
    x0, y0 = x, y
    ox, oy = w - abs(x - qx), h - abs(y - qy)
    if oy >= ox:
        x = x + ox if x - qx >= ZERO else x - ox
    else:
        y = y + oy if y - qy >= ZERO else y - oy
    return x, y, bool(x != x0 or y != y0)


def cleanup_pass(c, p, hw, hh, scatter, bx0, by0, bx1, by1, pad):
    """Returns the number of cycles run."""
    n, m = len(c), len(scatter)
    if n == 0:
        return 0
    for cycle in range(6 * n + 6):
        ex = [line_end(c[i][0], hw[i], p[i][0]) for i in range(n)]
        ey = [line_end(c[i][1], hh[i], p[i][1]) for i in range(n)]
        changed = False
        for k in range(n - 1):
            for l in range(k + 1, n):
                if _cross(p[k][0], p[k][1], ex[k], ey[k], p[l][0], p[l][1], ex[l], ey[l]):
                    c[k], c[l] = c[l], c[k]
                    for i in (k, l):
                        ex[i] = line_end(c[i][0], hw[i], p[i][0])
                        ey[i] = line_end(c[i][1], hh[i], p[i][1])
                    changed = changed or c[k] != c[l]
        for j in range(n):
            px, py = p[j]
            lx, ly = ex[j] - px, ey[j] - py
            L = np.sqrt(lx * lx + ly * ly)
            if float(L) < 1e-6:
                continue
            nx, ny = (py - ey[j]) / L, (ex[j] - px) / L
            for k in range(n):
                if k == j:
                    continue
                xk, yk = c[k]
                half = f32(0.5)
                if not _meets_box(px, py, ex[j], ey[j], xk - hw[k] - half, xk + hw[k] + half,
                                  yk - hh[k] - half, yk + hh[k] + half):
                    continue
                support = abs(hw[k] * nx) + abs(hh[k] * ny)
                s = (xk - px) * nx + (yk - py) * ny
                push = (float(support) + 1.5) - abs(float(s))
                if not push > 0.0:
                    continue
                d = -push if s < ZERO else push
                c[k] = [f32(float(xk) + d * float(nx)), f32(float(yk) + d * float(ny))]
                changed = changed or c[k] != [xk, yk]
        for i in range(n):
            x, y = c[i]
            w, h = hw[i], hh[i]
            for j in range(n):
                if j != i and abs(x - p[j][0]) < w and abs(y - p[j][1]) < h:
                    x, y, moved = _push_off(x, y, w, h, p[j][0], p[j][1])
                    changed = changed or moved
            if m:
                q = _lower_bound(scatter, x - w)
                while q < m and not scatter[q][0] > x + w:
                    if abs(y - scatter[q][1]) < h:
                        x, y, moved = _push_off(x, y, w, h, scatter[q][0], scatter[q][1])
                        changed = changed or moved
                    q += 1
            pxi, pyi = p[i]
            if w + pad > abs(x - pxi) and h + pad > abs(y - pyi):
                fits_x = x - w >= bx0 and x + w <= bx1
                fits_y = y - h >= by0 and y + h <= by1
                cands = [(pxi + w + pad, y), (pxi - pad - w, y), (x, pyi + h + pad), (x, pyi - h - pad)]
                best, best_d = None, None
                for s_, (cx, cy) in enumerate(cands):
                    if s_ < 2:
                        ok = cx - w >= bx0 and cx + w <= bx1 and fits_y
                        d = abs(cx - x)
                    else:
                        ok = fits_x and cy - h >= by0 and cy + h <= by1
                        d = abs(cy - y)
                    if ok and (best is None or d < best_d):
                        best, best_d = (cx, cy), d
                if best is not None:
                    changed = changed or best != (x, y)
                    x, y = best
            c[i] = [x, y]
        first_moved = False
        for sweep in range(200):
            moved = False
            for k in range(n - 1):
                for l in range(k + 1, n):
                    dx, dy = c[k][0] - c[l][0], c[k][1] - c[l][1]
                    ox = hw[k] + hw[l] - abs(dx)
                    if not ox > ZERO:
                        continue
                    oy = hh[k] + hh[l] - abs(dy)
                    if not oy > ZERO:
                        continue
                    before = (c[k], c[l])
                    if oy >= ox:
                        h_ = ox * f32(0.5)
                        if dx >= ZERO:
                            c[k] = [c[k][0] + h_, c[k][1]]
                            c[l] = [c[l][0] - h_, c[l][1]]
                        else:
                            c[k] = [c[k][0] - h_, c[k][1]]
                            c[l] = [c[l][0] + h_, c[l][1]]
                    else:
                        h_ = oy * f32(0.5)
                        if dy >= ZERO:
                            c[k] = [c[k][0], c[k][1] + h_]
                            c[l] = [c[l][0], c[l][1] - h_]
                        else:
                            c[k] = [c[k][0], c[k][1] - h_]
                            c[l] = [c[l][0], c[l][1] + h_]
                    moved = moved or before != (c[k], c[l])
            for i in range(n):
                c[i] = [_clamp(c[i][0], hw[i], bx0, bx1), _clamp(c[i][1], hh[i], by0, by1)]
            if sweep == 0:
                first_moved = moved
            if not moved:
                break
        if not changed and not first_moved:
            return cycle + 1
    return 6 * n + 6
