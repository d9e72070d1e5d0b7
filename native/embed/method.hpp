// One PaCMAP or LocalMAP call: argument checks, pair selection and its
// nearest-neighbour checks, mid-near and further pairs, per-cell lists and
// the choice of the optimisation form.
#pragma once

#include "frame/origin.hpp"
#include "optimize.hpp"

#include <algorithm>
#include <string>

namespace tovan::embed {

struct MethodArgs {
    Arr2<const float> PCs;
    Arr2<float> embedding, momentum, velocity, gradients;
    Arr<float> average_distances;
    Arr2<uint32_t> neighbor_pairs, mid_near_pairs, further_pairs;
    Arr<uint32_t> neighbor_pair_indices, neighbor_pair_indptr, mid_near_pair_indices, mid_near_pair_indptr,
        further_pair_indices, further_pair_indptr;
    Arr2<const uint32_t> neighbors;
    Arr2<const float> distances;
    uint32_t num_mid_near_pairs;
    uint32_t L1, L2, L3;
    float learning_rate, max_distance;
    uint64_t seed;
    bool match_parallel;
    PyObject* neighbors_key;
    uint32_t num_threads;
};

// A Python string as UTF-8 (empty on failure, which leaves the error set).
inline std::string py_text(PyObject* s) {
    const char* c = s ? PyUnicode_AsUTF8(s) : nullptr;
    return c ? std::string(c) : std::string();
}

// repr(key), passed through format(..., "") when it is not a plain str.
inline std::string key_repr(PyObject* key) {
    PyObject* r = PyObject_Repr(key);
    if (!r) throw PyAlready{};
    if (!PyUnicode_CheckExact(r)) {
        PyObject* f = PyObject_Format(r, nullptr);
        Py_DECREF(r);
        if (!f) throw PyAlready{};
        r = f;
    }
    std::string s = py_text(r);
    Py_DECREF(r);
    if (PyErr_Occurred()) throw PyAlready{};
    return s;
}

inline void check_layout_array(const Arr2<float>& a, const char* name, uint64_t n) {
    require(a.cols() == 2 && (uint64_t)a.rows() >= n,
            "%s must have %s rows of 2 columns (one position per cell), but has shape (%s, %s)", name,
            commas(n).c_str(), commas((uint64_t)a.rows()).c_str(), commas((uint64_t)a.cols()).c_str());
}

inline void check_pair_rows(const Arr2<uint32_t>& a, const char* name, uint64_t n) {
    require((uint64_t)a.rows() >= n, "%s has %s rows, but there are %s cells", name,
            commas((uint64_t)a.rows()).c_str(), commas(n).c_str());
}

inline void check_lists(const Arr<uint32_t>& indices, const Arr<uint32_t>& indptr, const char* kind, uint64_t n,
                        uint64_t m) {
    require((uint64_t)indptr.size() >= n + 1, "%s_pair_indptr has %s entries, but needs the number of cells + 1 = %s",
            kind, commas(indptr.usize()).c_str(), commas(n + 1).c_str());
    if (m && n > 0xffffffffULL / 2 / m)
        throw Error(PyExc_OverflowError,
                    format("the per-cell %s pair lists would have more than 4,294,967,295 entries", kind));
    require((uint64_t)indices.size() >= 2 * n * m,
            "%s_pair_indices has %s entries, but needs 2 x cells x pairs per cell = %s", kind,
            commas(indices.usize()).c_str(), commas(2 * n * m).c_str());
}

// Every entry of a pair matrix names another cell.
inline void check_partners(const Arr2<uint32_t>& pairs, uint64_t n, const char* name) {
    const uint64_t m = (uint64_t)pairs.cols();
    const uint32_t* p = pairs.data();
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < m; ++j) {
            const uint32_t c = p[i * m + j];
            if ((uint64_t)c >= n || (uint64_t)c == i)
                throw Error(PyExc_ValueError,
                            format("%s[%s, %s] = %s must name another cell, below the number of cells (%s)", name,
                                   commas(i).c_str(), commas(j).c_str(), commas(c).c_str(), commas(n).c_str()));
        }
}

// A neighbours key that is neither None nor a str is refused first, with the
// message of a wrongly typed argument.
inline void check_key_type(PyObject* key) {
    if (key != Py_None && !PyUnicode_Check(key)) throw wrong_type("neighbors_key", "str", key);
}

// The sizes of one call: n cells, P neighbour, M mid-near and F further pairs
// per cell.
struct Sizes {
    uint64_t n, P, M, F;
    uint32_t n32;
    bool per_cell;   // the per-cell form (any team, or match_parallel)
};

// The arrays of one row per cell: PCs and the four layout arrays (2 columns),
// the average distances and the three pair matrices.
inline void check_cell_arrays(const MethodArgs& a, uint64_t n) {
    check_layout_array(a.embedding, "embedding", n);
    check_layout_array(a.momentum, "momentum", n);
    check_layout_array(a.velocity, "velocity", n);
    check_layout_array(a.gradients, "gradients", n);
    require((uint64_t)a.average_distances.size() >= n, "average_distances has %s entries, but there are %s cells",
            commas(a.average_distances.usize()).c_str(), commas(n).c_str());
    check_pair_rows(a.neighbor_pairs, "neighbor_pairs", n);
    check_pair_rows(a.mid_near_pairs, "mid_near_pairs", n);
    check_pair_rows(a.further_pairs, "further_pairs", n);
}

// The nearest-neighbour matrix and its distances: one row per cell, at least
// 6 neighbours (the mid-near candidates) and at least the P that make pairs.
inline void check_neighbors(const MethodArgs& a, uint64_t n, uint64_t P, uint64_t k) {
    require(a.distances.rows() == a.neighbors.rows() && a.distances.cols() == a.neighbors.cols(),
            "neighbors and distances must have the same shape, but have shapes (%s, %s) and (%s, %s)",
            commas((uint64_t)a.neighbors.rows()).c_str(), commas(k).c_str(),
            commas((uint64_t)a.distances.rows()).c_str(), commas((uint64_t)a.distances.cols()).c_str());
    require((uint64_t)a.neighbors.rows() >= n, "neighbors has %s rows, but there are %s cells",
            commas((uint64_t)a.neighbors.rows()).c_str(), commas(n).c_str());
    require(k >= 6, "neighbors must have at least 6 columns (nearest neighbours per cell), but has %s",
            commas(k).c_str());
    require(k >= P, "neighbors has %s columns, fewer than the %s neighbour pairs per cell in neighbor_pairs",
            commas(k).c_str(), commas(P).c_str());
}

// Enough cells to draw the mid-near and further pairs from: the samplers
// would otherwise look for candidates that do not exist.
inline void check_sampling_room(uint64_t n, uint64_t P, uint64_t M, uint64_t F) {
    if (n && M)
        require(n >= M + 6,
                "sampling %s mid-near pairs per cell needs at least %s cells (the pairs plus 6 candidates), but "
                "there are only %s",
                commas(M).c_str(), commas(M + 6).c_str(), commas(n).c_str());
    if (n && F)
        require(n >= F + P + 1,
                "sampling %s further pairs per cell besides %s neighbour pairs needs at least %s cells, but there "
                "are only %s",
                commas(F).c_str(), commas(P).c_str(), commas(F + P + 1).c_str(), commas(n).c_str());
}

// Every shape, before anything is written.
inline Sizes check_shapes(const MethodArgs& a) {
    Sizes s{};
    s.n = (uint64_t)a.PCs.rows();
    require(a.PCs.cols() >= 2, "PCs must have at least 2 columns, but has %s", commas((uint64_t)a.PCs.cols()).c_str());
    s.n32 = fit_u32(s.n, "the number of cells");
    check_cell_arrays(a, s.n);
    s.P = (uint64_t)a.neighbor_pairs.cols();
    s.M = (uint64_t)a.mid_near_pairs.cols();
    s.F = (uint64_t)a.further_pairs.cols();
    fit_u32(s.P, "the number of neighbour pairs per cell");
    fit_u32(s.M, "the number of mid-near pairs per cell");
    fit_u32(s.F, "the number of further pairs per cell");
    require(s.P >= 1, "neighbor_pairs must have at least one column (one neighbour pair per cell)");
    check_neighbors(a, s.n, s.P, (uint64_t)a.neighbors.cols());
    if ((uint64_t)a.L1 + a.L2 + a.L3 > 0xffffffffULL)
        throw Error(PyExc_OverflowError, "the total number of iterations does not fit in 32 bits");
    check_sampling_room(s.n, s.P, s.M, s.F);
    s.per_cell = a.num_threads != 1 || a.match_parallel;
    if (s.per_cell) {
        check_lists(a.neighbor_pair_indices, a.neighbor_pair_indptr, "neighbor", s.n, s.P);
        check_lists(a.mid_near_pair_indices, a.mid_near_pair_indptr, "mid_near", s.n, s.M);
        check_lists(a.further_pair_indices, a.further_pair_indptr, "further", s.n, s.F);
    }
    return s;
}

// Neighbour pairs, and the nearest-neighbour checks made while they are
// chosen: indices past the cells, a cell among its own neighbours, too few
// finite distances.
inline void choose_neighbor_pairs(const MethodArgs& a, const Sizes& s, const char* method) {
    NeighborFlags flags;
    get_neighbor_pairs(s.n, a.num_threads, flags, a.neighbors, a.distances, a.neighbor_pairs, a.average_distances);
    if (flags.too_large.load() || flags.self_neighbors.load()) {
        const std::string K = key_repr(a.neighbors_key);
        if (flags.too_large.load())
            throw Error(PyExc_ValueError,
                        "some nearest-neighbor indices in obsm[" + K + "] are >= the total number of cells, " +
                            commas((uint64_t)a.neighbors.rows()) +
                            ". This may happen if you subset this RidavaRuze dataset between neighbors() and " +
                            method + "(); if so, make sure to run neighbors() after, not before, subsetting.");
        throw Error(PyExc_ValueError,
                    "some nearest-neighbor indices in obsm[" + K +
                        "] indicate that a cell is its own neighbor, i.e. obsm[" + K +
                        "][i, j] == i for some i and j. This may happen if you created obsm[" + K +
                        "] manually rather than following the recommended approach of running neighbors().");
    }
    require(!flags.unfilled.load(),
            "some cells have fewer than %s nearest neighbours with a finite scaled distance; distances must hold "
            "finite squared distances",
            commas(s.P).c_str());
}

// Mid-near pairs through the module's Python-visible sampler, looked up by
// name at each call, so that it may be replaced in the module's namespace.
inline void sample_mid_near_pairs_by_name(const MethodArgs& a) {
    PyObject* globals = module_globals();
    PyObject* name = PyUnicode_InternFromString("sample_mid_near_pairs");
    if (!name) throw PyAlready{};
    PyObject* fn = globals ? PyDict_GetItemWithError(globals, name) : nullptr;
    if (!fn && !PyErr_Occurred()) fn = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        Py_DECREF(name);
        throw PyAlready{};
    }
    Py_INCREF(fn);
    Py_DECREF(name);
    PyObject* x = PyMemoryView_FromObject(a.PCs.owner);
    PyObject* mp = x ? PyMemoryView_FromObject(a.mid_near_pairs.owner) : nullptr;
    PyObject* sd = mp ? PyLong_FromUnsignedLongLong(a.seed) : nullptr;
    PyObject* nt = sd ? PyLong_FromUnsignedLong(a.num_threads) : nullptr;
    PyObject* r = nullptr;
    if (nt) {
        PyObject* args[4] = {x, mp, sd, nt};
        r = PyObject_Vectorcall(fn, args, 4, nullptr);
    }
    Py_XDECREF(x);
    Py_XDECREF(mp);
    Py_XDECREF(sd);
    Py_XDECREF(nt);
    Py_DECREF(fn);
    if (!r) throw PyAlready{};
    Py_DECREF(r);
}

// What the optimisation reads and writes.
inline Layout layout_of(const MethodArgs& a, const Sizes& s) {
    Layout L{};
    L.n = s.n;
    L.Y = a.embedding.data();
    L.mom = a.momentum.data();
    L.vel = a.velocity.data();
    L.grad = a.gradients.data();
    L.PCs = a.PCs.data();
    L.pcs_stride = (uint64_t)a.PCs.cols();
    L.NP = a.neighbor_pairs.data();
    L.MP = a.mid_near_pairs.data();
    L.FP = a.further_pairs.data();
    L.P = (uint32_t)s.P;
    L.M = (uint32_t)s.M;
    L.F = (uint32_t)s.F;
    L.nb_ind = a.neighbor_pair_indices.data();
    L.nb_ptr = a.neighbor_pair_indptr.data();
    L.mn_ind = a.mid_near_pair_indices.data();
    L.mn_ptr = a.mid_near_pair_indptr.data();
    L.fp_ind = a.further_pair_indices.data();
    L.fp_ptr = a.further_pair_indptr.data();
    L.L1 = a.L1;
    L.L2 = a.L2;
    L.L3 = a.L3;
    L.lr = a.learning_rate;
    L.max_distance = a.max_distance;
    L.seed = a.seed;
    return L;
}

// The per-cell lists of the three pair kinds, for the per-cell form on T
// threads: built side by side when each pays for a thread.
inline void build_pair_lists(const Layout& L, const Sizes& s, uint64_t T) {
    const uint32_t* mats[3] = {L.NP, L.MP, L.FP};
    const uint64_t cols[3] = {s.P, s.M, s.F};
    uint32_t* inds[3] = {L.nb_ind, L.mn_ind, L.fp_ind};
    uint32_t* ptrs[3] = {L.nb_ptr, L.mn_ptr, L.fp_ptr};
    bool ok[3] = {true, true, true};
    if (T >= 3) {
        Workload work(3 * s.n * std::min({s.P, s.M, s.F}), grain::kScatter);
        Unlocked nogil;
        team_shares(3, [&](uint64_t k) { ok[k] = reformat_for_parallel(mats[k], s.n, cols[k], inds[k], ptrs[k]); });
    } else {
        for (int k = 0; k < 3; ++k) ok[k] = reformat_for_parallel(mats[k], s.n, cols[k], inds[k], ptrs[k]);
    }
    if (!ok[0] || !ok[1] || !ok[2]) lists_failed();
}

// One PaCMAP (Local: LocalMAP) layout, from the checks to the last iteration.
template <bool Local>
void run_method(const MethodArgs& a) {
    check_key_type(a.neighbors_key);
    const Sizes s = check_shapes(a);
    choose_neighbor_pairs(a, s, Local ? "localmap" : "pacmap");
    sample_mid_near_pairs_by_name(a);
    // The sampler may be replaced in the module's namespace: its pairs are
    // indices of what follows, so they are checked.
    check_partners(a.mid_near_pairs, s.n, "mid_near_pairs");
    // Further pairs: cell i draws from random stream first_stream + i.
    const uint64_t first_stream = a.seed + (uint64_t)(uint32_t)(a.num_mid_near_pairs * s.n32);
    sample_further_pairs(a.neighbor_pairs, a.further_pairs, first_stream, s.n32, a.num_threads);

    const Layout L = layout_of(a, s);
    if (!s.per_cell) {
        optimize_serial_fast<Local>(L);
        return;
    }
    const uint64_t T = capped(a.num_threads == 1 ? 1 : a.num_threads, s.n);
    build_pair_lists(L, s, T);
    check_signals();
    optimize_per_cell<Local>(L, T);
}

}  // namespace tovan::embed
