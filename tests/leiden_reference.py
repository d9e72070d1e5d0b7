"""A plain-Python Leiden clustering for tiny graphs, written step by step from
the algorithm's description (own PCG32 stream, fused multiply-adds rounded
exactly, float32 weights of the aggregated graphs), used as the oracle of the
tests in test_leiden.py (this file holds no tests itself).

It deliberately follows the literal rules where the native code takes a
cheaper equivalent (still-alone test by weight, touched aggregates by a zero
scratch entry), so that both readings are checked against each other.
"""

import math
from collections import deque
from fractions import Fraction

import numpy as np

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1


def srand(seed):
    return (seed * 6364136223846793005 + 1876011003808476466) & M64


def rand(st):
    old = st[0]
    st[0] = (old * 6364136223846793005 + 1442695040888963407) & M64
    x = ((((old >> 18) ^ old) >> 27)) & M32
    rot = old >> 59
    return ((x >> rot) | (x << ((-rot) & 31))) & M32


def randint(bound, st):
    m = bound * rand(st)
    if (m & M32) < bound:
        t = ((1 << 32) - bound) % bound
        while (m & M32) < t:
            m = bound * rand(st)
    return m >> 32


if hasattr(math, "fma"):
    fma = math.fma
else:
    def fma(a, b, c):
        return float(Fraction(a) * Fraction(b) + Fraction(c))


def f32(x):
    return float(np.float32(x))


def commas(v):
    return f"{v:,}"


class RefError(Exception):
    """A failure of the clustering: (exception type, message)."""


def cluster(data, indices, indptr, neighbors, resolution, min_cluster_size, seed, suffix=""):
    """Returns (labels, count, too_large, self_neighbors, progress lines).
    Raises RefError((type, message), labels-so-far, lines) on failure."""
    N = len(indptr) - 1
    res = f32(resolution)
    st = [srand(seed)]
    data = [float(x) for x in np.asarray(data, np.float32)]
    ix = [int(x) for x in indices]
    ip = [int(x) for x in indptr]
    wd = []
    total = 0.0
    for i in range(N):
        k = 0.0
        for e in range(ip[i], ip[i + 1]):
            k += data[e]
        wd.append(k)
        total += k
    cw = list(wd)
    comm = list(range(N))
    sr = res / total if total != 0 else math.copysign(math.inf, res) if res != 0 else math.nan
    node_of = list(range(N))
    lines = []
    level = 0
    g_data, g_ix, g_ip, nn = data, ix, ip, N
    while True:
        lines.append(f"Leiden iteration {commas(level)}, move phase: {commas(nn)} nodes")
        later = level > 0

        def row(v):
            b, e = g_ip[v], g_ip[v + 1]
            if later and b < e and g_ix[b] == v:
                b += 1
            return range(b, e)

        order = [0] * nn
        for i in range(nn):
            j = randint(i + 1, st)
            order[i] = order[j]
            order[j] = i
        scratch = {}

        def evaluate(v):
            k = wd[v]
            c = comm[v]
            K = cw[c]
            for e in row(v):
                d = comm[g_ix[e]]
                scratch[d] = scratch.get(d, 0.0) + g_data[e]
            w_own = scratch.get(c, 0.0)
            scratch[c] = 0.0
            kg = k * sr
            best = fma(k - K, kg, w_own)
            cand = None
            for e in row(v):
                d = comm[g_ix[e]]
                w = scratch.get(d, 0.0)
                if w > 0:
                    scratch[d] = 0.0
                    delta = fma(-kg, cw[d], w)
                    if delta > best:
                        best, cand = delta, d
            scratch.clear()
            return cand

        queue = deque()
        queued = set()

        def move(v, n):
            k = wd[v]
            c = comm[v]
            comm[v] = n
            cw[n] += k
            cw[c] -= k
            for e in row(v):
                u = g_ix[e]
                if comm[u] != n and u not in queued:
                    queued.add(u)
                    queue.append(u)

        any_moved = False
        for p in range(nn):
            v = order[p]
            d = evaluate(v)
            if d is not None:
                move(v, d)
                any_moved = True
        if not any_moved:
            break
        while queue:
            v = queue.popleft()
            queued.discard(v)
            d = evaluate(v)
            if d is not None:
                move(v, d)
        lines.append(f"Leiden iteration {commas(level)}, refinement")

        # refinement
        refined = list(range(nn))
        rw = [wd[v] for v in range(nn)]
        o2c = {}
        c2o = []
        for v in range(nn):
            if rw[v] != wd[v]:
                o2c[v] = len(c2o)
                c2o.append(v)
                continue
            for e in row(v):
                r = refined[g_ix[e]]
                scratch[r] = scratch.get(r, 0.0) + g_data[e]
            k = wd[v]
            kg = k * sr
            best, cand = 0.0, None
            for e in row(v):
                u = g_ix[e]
                r = refined[u]
                w = scratch.get(r, 0.0)
                if w > 0:
                    scratch[r] = 0.0
                    if comm[u] == comm[v]:
                        val = fma(-kg, rw[r], w)
                        if val > best:
                            best, cand = val, r
            scratch.clear()
            if cand is not None:
                refined[v] = cand
                rw[cand] += k
            else:
                o2c[v] = len(c2o)
                c2o.append(v)
        count = len(c2o)
        refined = [o2c[r] for r in refined]
        new_comm = [comm[c2o[c]] for c in range(count)]
        new_wd = [rw[c2o[c]] for c in range(count)]
        lines.append(f"Leiden iteration {commas(level)}, aggregation")
        node_of = [refined[node_of[x]] for x in range(N)]
        members = [[] for _ in range(count)]
        for v in range(nn):
            members[refined[v]].append(v)
        n_data, n_ix, n_ip = [], [], [0]
        for c in range(count):
            sc = {}
            touched = []
            for v in members[c]:
                rr = list(range(g_ip[v], g_ip[v + 1]))
                if later and rr and g_ix[rr[0]] == v:
                    if sc.get(c, 0.0) == 0.0:
                        touched.append(c)
                    sc[c] = fma(2.0, g_data[rr[0]], sc.get(c, 0.0))
                    rr = rr[1:]
                for e in rr:
                    t = refined[g_ix[e]]
                    if sc.get(t, 0.0) == 0.0:
                        touched.append(t)
                        sc[t] = g_data[e]
                    else:
                        sc[t] += g_data[e]
            selfw = 0.5 * sc.get(c, 0.0)
            if selfw != 0:
                n_ix.append(c)
                n_data.append(f32(selfw))
            for t in touched:
                if t != c:
                    n_ix.append(t)
                    n_data.append(f32(sc[t]))
            n_ip.append(len(n_ix))
        comm[:count] = new_comm
        wd[:count] = new_wd
        g_data, g_ix, g_ip, nn = n_data, n_ix, n_ip, count
        level += 1

    if level == 0:
        msg = "every cell ended up in a cluster by itself"
        if res > 1:
            msg += "; consider decreasing resolution"
        raise RefError((ValueError, msg + suffix), None, lines)
    out = [comm[node_of[x]] for x in range(N)]
    return relabel(out, neighbors, min_cluster_size, res, suffix, lines)


def relabel(out, neighbors, min_cluster_size, res, suffix="", lines=()):
    """Small-cluster relabelling of community ids `out` (list, changed in place)."""
    N = len(out)
    sizes = [0] * N
    for c in out:
        sizes[c] += 1
    o2c = {}
    for c in range(N):
        if sizes[c] >= min_cluster_size:
            o2c[c] = len(o2c)
    count = len(o2c)
    for x in range(N):
        c = out[x]
        if sizes[c] >= min_cluster_size:
            out[x] = o2c[c]
            continue
        if neighbors is None:
            raise RefError((TypeError, "'NoneType' is not iterable"), out, lines)
        k = neighbors.shape[1]
        msg = (f"cell {x} and all of its {commas(k)} nearest neighbors are in clusters smaller than "
               f"min_cluster_size ({commas(min_cluster_size)}), so it cannot be assigned a cluster label; "
               "consider decreasing min_cluster_size")
        if res > 1:
            msg += " and/or resolution"
        msg += suffix
        found = False
        for u in (int(u) for u in neighbors[x]):
            if u >= N:
                return out, count, True, False, lines
            if u == x:
                return out, count, False, True, lines
            if u < x:
                out[x] = out[u]
                found = True
                break
            d = out[u]
            if sizes[d] >= min_cluster_size:
                out[x] = o2c[d]
                found = True
                break
        if not found:
            raise RefError((ValueError, msg), out, lines)
    return out, count, False, False, lines
