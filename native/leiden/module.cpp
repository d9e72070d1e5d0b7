// leiden: Leiden community detection on a weighted cell graph, at one
// resolution (with progress lines) or at many resolutions on worker threads.
#include "frame/corekit_api.hpp"
#include "frame/interrupt.hpp"
#include "frame/bind/module.hpp"

#include "cluster.hpp"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <vector>

using namespace tovan;
using namespace tovan::leiden_impl;

namespace {

// Checks of the graph that the clustering relies on, before anything is
// written: row pointers start at 0 or above and never decrease, both entry
// arrays hold every stored entry, every neighbour is a cell.  Returns the
// number of cells.
template <class I>
uint32_t check_graph(const Arr<float>& data, const Arr<I>& indices, const Arr<I>& indptr) {
    require(indptr.size() >= 1, "indptr must have at least one entry (num_cells + 1)");
    const uint64_t cells = (uint64_t)indptr.size() - 1;
    require(cells <= 0xFFFFFFFFull, "the graph has %llu cells; at most 4,294,967,295 are supported",
            (unsigned long long)cells);
    const I* p = indptr.data();
    require(p[0] >= 0, "indptr[0] is %lld; row pointers must not be negative", (long long)p[0]);
    for (uint64_t i = 0; i < cells; ++i)
        require(p[i + 1] >= p[i], "indptr must be non-decreasing, but indptr[%llu] = %lld > indptr[%llu] = %lld",
                (unsigned long long)i, (long long)p[i], (unsigned long long)(i + 1), (long long)p[i + 1]);
    const long long nnz = (long long)p[cells];
    require(nnz <= (long long)indices.size(), "indptr[num_cells] is %lld, but indices has only %lld entries", nnz,
            (long long)indices.size());
    require(nnz <= (long long)data.size(), "indptr[num_cells] is %lld, but data has only %lld entries", nnz,
            (long long)data.size());
    const I* ix = indices.data();
    for (long long e = (long long)p[0]; e < nnz; ++e)
        if (ix[e] < 0 || (uint64_t)ix[e] >= cells)
            throw Error(PyExc_ValueError, format("indices[%lld] is %lld; every neighbour must lie in [0, %llu)", e,
                                                 (long long)ix[e], (unsigned long long)cells));
    return (uint32_t)cells;
}

void check_neighbors(const OptArr2<const unsigned>& neighbors, uint32_t cells) {
    if (neighbors.none()) return;
    require((uint64_t)neighbors.rows() >= cells, "neighbors has %lld rows, fewer than the %llu cells of the graph",
            (long long)neighbors.rows(), (unsigned long long)cells);
}

Neighbors neighbors_view(const OptArr2<const unsigned>& neighbors) {
    return Neighbors{neighbors.data(), neighbors.none() ? 0 : (uint64_t)neighbors.cols(), neighbors.none()};
}

// Single resolution: signals are checked with the lock held, progress lines
// go through the builtin print.
struct SerialHooks final : Hooks {
    void check() override { check_signals(); }
    static void print(const std::string& line) {
        PyObject* builtins = PyEval_GetBuiltins();
        PyObject* print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
        if (!print) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
            throw PyAlready{};
        }
        Owned text(PyUnicode_FromStringAndSize(line.data(), (Py_ssize_t)line.size()));
        if (!text.obj) throw PyAlready{};
        Owned r(PyObject_CallOneArg(print, text.obj));
        if (!r.obj) throw PyAlready{};
    }
    void move_line(uint32_t level, uint32_t nodes) override {
        print("Leiden iteration " + commas(level) + ", move phase: " + commas(nodes) + " nodes");
    }
    void refine_line(uint32_t level) override { print("Leiden iteration " + commas(level) + ", refinement"); }
    void aggregate_line(uint32_t level) override { print("Leiden iteration " + commas(level) + ", aggregation"); }
};

struct Interrupted {};

// Multi-resolution workers poll the interrupt channel.
struct ChannelHooks final : Hooks {
    InterruptChannel& channel;
    explicit ChannelHooks(InterruptChannel& c) : channel(c) {}
    void check() override {
        if (channel.poll()) throw Interrupted{};
    }
};

}  // namespace

// One clustering at `resolution`.  Returns (the number of communities,
// whether a neighbour index was past the cells, whether a cell was its own
// neighbour), the two faults found in `neighbors` while relabelling.
//   data, indices, indptr[n + 1]  in: the weighted cell graph (CSR), every
//                         neighbour below n
//   neighbors[>= n, k]    in, or None: each cell's nearest neighbours, whose
//                         labels a cell of a community smaller than
//                         min_cluster_size takes
//   final_communities[n]  out, caller-allocated: each cell's label
//   verbose               progress lines through print()
template <class I>
Ref leiden(Arr<float> data, Arr<I> indices, Arr<I> indptr, OptArr2<const unsigned> neighbors,
           Arr<unsigned> final_communities, float resolution, uint32_t min_cluster_size, uint64_t seed, bool verbose) {
    const uint32_t cells = check_graph(data, indices, indptr);
    require(cells > 0, "the graph has no cells (indptr has a single entry)");
    require((uint64_t)final_communities.size() >= cells,
            "final_communities has %lld entries, fewer than the %llu cells of the graph",
            (long long)final_communities.size(), (unsigned long long)cells);
    check_neighbors(neighbors, cells);

    SerialHooks hooks;
    hooks.verbose = verbose;
    Flags flags;
    uint32_t count;
    {
        Clustering<I> c(data.data(), indices.data(), indptr.data(), cells, final_communities.data(), hooks);
        count = c.run(resolution, seed, min_cluster_size, neighbors_view(neighbors), flags, std::string());
    }
    return Ref{Py_BuildValue("(kOO)", (unsigned long)count, flags.too_large.load() ? Py_True : Py_False,
                             flags.self_neighbors.load() ? Py_True : Py_False)};
}

namespace {

// The text a resolution has in messages: the float32 value widened to double,
// shortest round trip.  Lock held.
std::string resolution_text(float r) {
    char* s = PyOS_double_to_string((double)r, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw PyAlready{};
    std::string t(s);
    PyMem_Free(s);
    return t;
}

// First failure of the multi-resolution region.
struct RegionFailure {
    std::atomic<int> failed{0};
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;

    // From a catch block on a worker, without the lock.
    void record() {
        PyGILState_STATE g = PyGILState_Ensure();
        try {
            throw;
        } catch (const Interrupted&) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        } catch (...) {
            translate_current_exception();
        }
        std::string name = std::string(module_names().dotted) + ".leiden_nogil";
        _PyTraceback_Add(name.c_str(), module_names().source_path, __LINE__);
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (!type) {
            type = t;
            value = v;
            this->tb = tb;
        } else {
            Py_XDECREF(t);
            Py_XDECREF(v);
            Py_XDECREF(tb);
        }
        failed.store(1);
        PyGILState_Release(g);
    }
    ~RegionFailure() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
};

}  // namespace

// One clustering per resolution, on worker threads; returns leiden's two
// fault flags.  The graph and neighbors as for leiden, and:
//   final_communities[R, >= n]  out, caller-allocated: the labels at
//                         resolutions[r] in row r
//   num_final_communities[R]  out, caller-allocated
//   resolutions[R]        in
template <class I>
std::pair<bool, bool> leiden_multiresolution(Arr<float> data, Arr<I> indices, Arr<I> indptr,
                                             OptArr2<const unsigned> neighbors, Arr2<unsigned> final_communities,
                                             Arr<unsigned> num_final_communities, Arr<const float> resolutions,
                                             uint32_t min_cluster_size, uint64_t seed, uint32_t num_threads) {
    const uint32_t cells = check_graph(data, indices, indptr);
    const uint64_t R = (uint64_t)resolutions.size();
    require((uint64_t)final_communities.rows() >= R,
            "final_communities has %lld rows, fewer than the %llu resolutions", (long long)final_communities.rows(),
            (unsigned long long)R);
    require(R == 0 || (uint64_t)final_communities.cols() >= cells,
            "final_communities has %lld columns, fewer than the %llu cells of the graph",
            (long long)final_communities.cols(), (unsigned long long)cells);
    require((uint64_t)num_final_communities.size() >= R,
            "num_final_communities has %lld entries, fewer than the %llu resolutions",
            (long long)num_final_communities.size(), (unsigned long long)R);
    check_neighbors(neighbors, cells);

    // The message suffix of every resolution, made while the lock is held.
    std::vector<std::string> suffix(R);
    for (uint64_t i = 0; i < R; ++i) suffix[i] = " (resolution = " + resolution_text(resolutions[i]) + ")";
    const Neighbors nb = neighbors_view(neighbors);
    Flags flags;
    RegionFailure failure;

    const bool main_thread = on_main_thread();
    InterruptChannel channel(main_thread);
    if (R > 0) {
        // Every resolution is clustered alone, whoever takes it: the threads
        // take them one at a time as they come free, so that a thread the
        // system delays holds up no other; no more threads than resolutions
        // and free cores.
        const uint64_t T = std::min<uint64_t>(team_or_default(num_threads), R);
        // Work: each resolution sweeps the graph's entries several times.
        const Workload work(R * ((uint64_t)cells + data.usize()) * 8, grain::kEntries);
        Unlocked nogil;
        team_shares(R, [&](uint64_t i) {
            if (failure.failed.load()) return;
            try {
                ChannelHooks hooks(channel);
                Clustering<I> c(data.data(), indices.data(), indptr.data(), cells, final_communities.row(i), hooks);
                num_final_communities[i] = c.run(resolutions[i], seed, min_cluster_size, nb, flags, suffix[i]);
            } catch (...) {
                failure.record();
            }
        }, T);
    }
    if (failure.failed.load()) {
        PyErr_Restore(failure.type, failure.value, failure.tb);
        failure.type = failure.value = failure.tb = nullptr;
        const std::string name = std::string(module_names().dotted) + ".leiden_multiresolution";
        _PyTraceback_Add(name.c_str(), module_names().source_path, __LINE__);
        channel.close_and_rethrow();
    }
    channel.close();
    return {flags.too_large.load() != 0, flags.self_neighbors.load() != 0};
}

static int before_functions(Module&) { return bind_corekit({"srand", "randint"}); }

static void define(Module& m) {
    bind_interrupt_names(m);   // threading, set_wakeup_fd, socketpair
    m.generic<IndexT>("leiden",
                      "data indices indptr neighbors final_communities resolution min_cluster_size seed verbose",
                      TOVAN_KERNEL(leiden));
    m.generic<IndexT>("leiden_multiresolution",
                      "data indices indptr neighbors final_communities num_final_communities resolutions "
                      "min_cluster_size seed num_threads",
                      TOVAN_KERNEL(leiden_multiresolution));
}

TOVAN_MODULE(leiden, define, before_functions)
