"""Plain Python references for the embed tests: every float32 and float64
step written out with NumPy scalars, the random streams drawn from corekit's
generator through its capsules, and the C library's float functions through
ctypes so that each step rounds exactly as the kernels' do."""

import ctypes
import math

import numpy as np

from tovan import load

f32 = np.float32
FMAX = f32(3.4028234663852886e38)

_api = ctypes.pythonapi
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_TABLE = load("corekit").__tovan_capi__


def _cfunc(name, restype, *argtypes):
    cap = _TABLE[name]
    return ctypes.CFUNCTYPE(restype, *argtypes)(_api.PyCapsule_GetPointer(cap, _api.PyCapsule_GetName(cap)))


_u64p = ctypes.POINTER(ctypes.c_uint64)
_srand = _cfunc("srand", ctypes.c_uint64, ctypes.c_uint64)
_randint = _cfunc("randint", ctypes.c_uint32, ctypes.c_uint32, _u64p)
_uniform = _cfunc("random_uniform", ctypes.c_float, _u64p)
_normal = _cfunc("random_normal", ctypes.c_float, _u64p)

_libm = ctypes.CDLL("libm.so.6")


def _libm_fn(name, restype, *argtypes):
    f = getattr(_libm, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_c_f, _c_d = ctypes.c_float, ctypes.c_double
_expf = _libm_fn("expf", _c_f, _c_f)
_powf = _libm_fn("powf", _c_f, _c_f, _c_f)
_log2f = _libm_fn("log2f", _c_f, _c_f)
_fmaf = _libm_fn("fmaf", _c_f, _c_f, _c_f, _c_f)
_fma = _libm_fn("fma", _c_d, _c_d, _c_d, _c_d)


def expf(x):
    return f32(_expf(float(x)))


def powf(x, y):
    return f32(_powf(float(x), float(y)))


def fmaf(a, b, c):
    return f32(_fmaf(float(a), float(b), float(c)))


def fma(a, b, c):
    return _fma(float(a), float(b), float(c))


class Rng:
    """One PCG32 state of corekit's generator."""

    def __init__(self, seed):
        self.s = ctypes.c_uint64(_srand(seed % (1 << 64)))

    def randint(self, bound):
        return _randint(bound, ctypes.byref(self.s))

    def uniform(self):
        return f32(_uniform(ctypes.byref(self.s)))

    def normal(self):
        return f32(_normal(ctypes.byref(self.s)))


# ---------------------------------------------------------------------------
# UMAP


def fuzzy_weights(D):
    N, K = D.shape
    target = f32(_log2f(float(K)))
    out = np.empty((N, K), np.float32)
    for i in range(N):
        d = [f32(x) for x in D[i]]
        rho = d[0]
        s = f32(0)
        for x in d:
            s = f32(s + x)
        mean = f32(f32(f32(1) / f32(K)) * s)
        floor = float(mean) * 0.001
        lo, hi, mid = f32(0), FMAX, f32(1)
        for _ in range(64):
            inv = f32(f32(1) / mid)
            psum = f32(0)
            for x in d:
                psum = f32(psum + (f32(1) if f32(x - rho) <= 0 else expf(f32((rho - x) * inv))))
            if abs(float(f32(psum - target))) < 1e-5:
                break
            if psum > target:
                hi = mid
                mid = f32((mid + lo) * f32(0.5))
            else:
                lo = mid
                mid = f32(mid + mid) if hi == FMAX else f32((mid + hi) * f32(0.5))
        sigma = mid
        if floor > float(mid):
            sigma = f32(floor)
        inv = f32(f32(1) / sigma)
        for j, x in enumerate(d):
            out[i, j] = f32(1) if (f32(x - rho) <= 0 or sigma == 0) else expf(f32((rho - x) * inv))
    return out


def _clamp(m):
    if m > 4:
        m = f32(4)
    if m < -4:
        m = f32(-4)
    return m


def umap_optimize(Y0, head, tail, weights, num_iterations, a, b, gamma, alpha0, nsr, seed, threads=1):
    """The serial form (threads=1), or the parallel form emulated thread
    after thread (valid when the threads' edges share no vertex and nsr=0)."""
    Y = Y0.astype(np.float32).copy()
    nv = Y.shape[0]
    a, b, gamma, alpha0 = f32(a), f32(b), f32(gamma), f32(alpha0)
    states = [Rng((seed + r) % (1 << 32)) for r in range(nv)]
    m = f32(0)
    for r in range(nv):
        for c in range(2):
            m = max(m, abs(Y[r, c]))
    scale = f32(f32(10) / m) if m > 0 else f32(1)
    for r in range(nv):
        for c in range(2):
            p = f32(scale * Y[r, c])
            n = states[r].normal()
            Y[r, c] = f32(fma(n, 0.0001, p))
    for c in range(2):
        lo, hi = Y[:, c].min(), Y[:, c].max()
        f = f32(f32(10) / f32(hi - lo)) if hi > lo else f32(0)
        for r in range(nv):
            Y[r, c] = f32(f32(Y[r, c] - lo) * f)
    T = min(threads, nv)
    if T >= 2:
        for t in range(T):
            states[t] = Rng((seed + t) % (1 << 32))
    ne = len(head)
    inv = f32(f32(1) / f32(num_iterations)) if num_iterations else f32(0)
    for epoch in range(num_iterations):
        mod = fmaf(-f32(epoch), inv, f32(1))
        alpha = f32(alpha0 * mod)
        A = f32(-2.0 * float(a) * float(b) * float(alpha))
        R = f32(2.0 * float(gamma) * float(b) * float(alpha))
        if T <= 1:
            order = [(i, states[int(head[i])]) for i in range(ne)]
        else:
            q, rem = divmod(ne, T)
            order = []
            first = 0
            for t in range(T):
                end = first + q + (1 if t < rem else 0)
                order += [(i, states[t]) for i in range(first, end)]
                first = end
        for i, s in order:
            z = s.uniform()
            if z > f32(weights[i]):
                continue
            u, v = int(head[i]), int(tail[i])
            hx, hy = Y[u, 0], Y[u, 1]
            vx, vy = Y[v, 0], Y[v, 1]
            dx, dy = f32(hx - vx), f32(hy - vy)
            d2 = fmaf(dx, dx, f32(dy * dy))
            if d2 > 0:
                qq = f32(math.pow(float(d2), float(b) - 1.0))
                coef = f32(f32(qq * A) / fmaf(qq, f32(d2 * a), f32(1)))
                mx, my = _clamp(f32(coef * dx)), _clamp(f32(coef * dy))
                hx, hy = f32(hx + mx), f32(hy + my)
                vx, vy = f32(vx - mx), f32(vy - my)
            Y[v, 0], Y[v, 1] = vx, vy
            for _ in range(nsr):
                k = s.randint(nv)
                if k == u:
                    continue
                dx, dy = f32(hx - Y[k, 0]), f32(hy - Y[k, 1])
                d2 = fmaf(dx, dx, f32(dy * dy))
                if d2 > 0:
                    qq = powf(d2, b)
                    den = f32((float(f32(qq * a)) + 1.0) * (float(d2) + 0.001))
                    coef = f32(R / den)
                    hx = f32(hx + _clamp(f32(coef * dx)))
                    hy = f32(hy + _clamp(f32(coef * dy)))
            Y[u, 0], Y[u, 1] = hx, hy
    return Y


# ---------------------------------------------------------------------------
# Pairs


def neighbor_pairs(neighbors, distances, P):
    """Scales and the P partners of smallest key in ascending key order
    (stable: at equal keys the earlier column first)."""
    n = neighbors.shape[0]
    sq = np.sqrt(distances[:, 3:6].astype(np.float32))
    s = (sq[:, 0] + sq[:, 1]) + sq[:, 2]
    avg = (s.astype(np.float64) * 0.3333333333333333).astype(np.float32)
    avg[avg.astype(np.float64) < 1e-10] = f32(1e-10)
    keys = distances / avg[neighbors]
    order = np.argsort(keys, axis=1, kind="stable")[:, :P]
    return avg, np.take_along_axis(neighbors, order, axis=1).astype(np.uint32)


def mid_near_pairs(X, M, seed):
    n, D = X.shape
    out = np.zeros((n, M), np.uint32)
    for i in range(n):
        s = Rng(seed + i)
        for p in range(M):
            sampled = []
            for _ in range(6):
                while True:
                    r = s.randint(n)
                    if r != i and r not in sampled and r not in out[i, :p]:
                        break
                sampled.append(r)
            best = [(FMAX, 0), (FMAX, 0)]
            for r in sampled:
                d = f32(0)
                for c in range(D):
                    diff = f32(X[i, c] - X[r, c])
                    d = f32(d + f32(diff * diff))
                if d < best[0][0]:
                    best = [(d, r), best[0]]
                elif d < best[1][0]:
                    best[1] = (d, r)
            out[i, p] = best[1][1]
    return out


def further_pairs(nb_pairs, F, first_stream):
    n = nb_pairs.shape[0]
    out = np.zeros((n, F), np.uint32)
    for i in range(n):
        s = Rng(first_stream + i)
        for p in range(F):
            while True:
                r = s.randint(n)
                if r != i and r not in nb_pairs[i] and r not in out[i, :p]:
                    break
            out[i, p] = r
    return out


def pair_lists(pairs):
    """Per-cell lists: for every pair in row-major order, the partner under
    each of its two cells."""
    n = pairs.shape[0]
    lists = [[] for _ in range(n)]
    for r in range(n):
        for p in pairs[r]:
            lists[r].append(int(p))
            lists[int(p)].append(r)
    indptr = np.zeros(n + 1, np.uint32)
    indptr[1:] = np.cumsum([len(x) for x in lists])
    return np.array([x for lst in lists for x in lst], np.uint32), indptr


# ---------------------------------------------------------------------------
# PaCMAP / LocalMAP optimisation

OMB1 = 1.0 - float(f32(0.9))
OMB2 = 1.0 - float(f32(0.999))


def weights_at(itr, L1, L2):
    if itr < L1:
        f = f32(f32(itr) * f32(f32(1) / f32(L1)))
        return f32(2), f32(fma(1.0 - float(f), 1000.0, float(f) * 3.0)), False
    if itr < L1 + L2:
        return f32(3), f32(3), False
    return f32(1), f32(0), True


def _q(dx, dy):
    return f32((float(f32(dx * dx)) + float(f32(dy * dy))) + 1.0)


def _near(q, w):
    t = float(q) + 10.0
    return f32((20.0 / (t * t)) * float(w))


def _mid(q, w):
    t = float(q) + 10000.0
    return f32((20000.0 / (t * t)) * float(w))


def _far(q):
    t = float(q) + 1.0
    return f32(2.0 / (t * t))


def _near_term(q, wnb, phase3, local, h):
    c = _near(q, wnb)
    if local and phase3:
        r = f32(1.0 / math.sqrt(float(q)))
        c = f32(f32(r * h) * c)
    return c


def _adam(Y, mom, vel, G, itr, lr):
    t = itr + 1.0
    b1t = math.exp(t * math.log(float(f32(0.9))))
    b2t = math.exp(t * math.log(float(f32(0.999))))
    lr_t = f32(math.sqrt(1.0 - b2t) * float(lr) / (1.0 - b1t))
    for e in range(Y.size):
        g, m, v = G.flat[e], mom.flat[e], vel.flat[e]
        m = f32(fma(OMB1, float(f32(g - m)), float(m)))
        v = f32(fma(OMB2, float(fmaf(g, g, -v)), float(v)))
        mom.flat[e], vel.flat[e] = m, v
        Y.flat[e] = f32(float(Y.flat[e]) - float(f32(lr_t * m)) / (float(np.sqrt(v)) + 1e-7))


def optimize(PCs, NP, MP, FP, L1, L2, L3, lr, fast, local=False, max_distance=0.0, seed=0, iterations=None):
    """Initial layout, then the iterations (all, or the first `iterations`)
    in the fast pairwise form or the per-cell form.  Returns the layout, the
    Adam moments, the last gradient and the further pairs."""
    n = PCs.shape[0]
    FP = FP.copy()
    Y = np.empty((n, 2), np.float32)
    for i in range(n):
        Y[i, 0] = f32(float(PCs[i, 0]) * 0.01)
        Y[i, 1] = f32(float(PCs[i, 1]) * 0.01)
    mom = np.zeros((n, 2), np.float32)
    vel = np.zeros((n, 2), np.float32)
    G = np.zeros((n, 2), np.float32)
    lr = f32(lr)
    md = f32(max_distance)
    h = f32(md * f32(0.5))
    lists = [pair_lists(NP), pair_lists(MP), pair_lists(FP)]
    total = L1 + L2 + L3 if iterations is None else iterations

    def partner(i, j, kind):
        """(dx, dy, c) of one pair at this iteration's weights; c of a further pair unsigned."""
        dx, dy = f32(Y[i, 0] - Y[j, 0]), f32(Y[i, 1] - Y[j, 1])
        q = _q(dx, dy)
        c = _near_term(q, wnb, phase3, local, h) if kind == 0 else _mid(q, wmn) if kind == 1 else _far(q)
        return dx, dy, c

    for itr in range(total):
        wnb, wmn, phase3 = weights_at(itr, L1, L2)
        if fast:
            G[:] = 0
            for i in range(n):
                sx = sy = f32(0)
                for kind, mat in enumerate((NP, MP, FP)):
                    for j in mat[i]:
                        j = int(j)
                        dx, dy, c = partner(i, j, kind)
                        if kind == 2:
                            c = -c
                        sx, sy = fmaf(c, dx, sx), fmaf(c, dy, sy)
                        G[j, 0] = fmaf(-c, dx, G[j, 0])
                        G[j, 1] = fmaf(-c, dy, G[j, 1])
                G[i, 0] = f32(G[i, 0] + sx)
                G[i, 1] = f32(G[i, 1] + sy)
        else:
            for i in range(n):
                gx = gy = f32(0)
                for kind, (ind, ptr) in enumerate(lists):
                    for j in ind[ptr[i]:ptr[i + 1]]:
                        dx, dy, c = partner(i, int(j), kind)
                        if kind == 2:
                            gx, gy = f32(gx - f32(c * dx)), f32(gy - f32(c * dy))
                        else:
                            gx, gy = f32(gx + f32(c * dx)), f32(gy + f32(c * dy))
                G[i, 0], G[i, 1] = gx, gy
        _adam(Y, mom, vel, G, itr, lr)
        if local and itr >= L1 + L2 and itr % 10 == 0:
            r2 = f32(md * md)
            P, F = NP.shape[1], FP.shape[1]
            for i in range(n):
                s = Rng(seed + itr + i)
                for slot in range(F):
                    for _ in range(100):
                        r = s.randint(n)
                        if r == i or r in NP[i] or r in FP[i, :slot]:
                            continue
                        dx, dy = f32(Y[i, 0] - Y[r, 0]), f32(Y[i, 1] - Y[r, 1])
                        if f32(f32(dx * dx) + f32(dy * dy)) > r2:
                            continue
                        FP[i, slot] = r
                        break
            lists[2] = pair_lists(FP)
    return Y, mom, vel, G, FP
