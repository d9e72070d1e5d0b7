// The Jaccard-weighted shared-nearest-neighbour graph of the cells.
//
// Cells i and c are joined when their self-inclusive neighbourhoods
// S(i) = {i} + neighbours(i) and S(c) share at least `min_shared_neighbors`
// members; the weight is |S(i) & S(c)| / |S(i) | S(c)|.  The shared counts
// come from the reverse neighbour graph: the candidates of i are the
// in-neighbours of i, every neighbour c of i, and every in-neighbour of each
// such c except i itself; the number of times c occurs among them is
// |S(i) & S(c)|.  Occurrences are counted in a table with one counter per
// cell (one table per thread).  Every cell's edges are found once and kept by
// its thread until the row pointers are known; the result arrays are then
// allocated at their exact size and filled.
#pragma once

#include "frame/numpy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace tovan::kshare_impl {

// Shared counts of one cell's candidates in a table with one counter per cell:
// the first occurrence of a candidate lists it, every occurrence counts it.
// The candidates shared often enough become the cell's partners, ordered by
// cell; the counters of every listed candidate go back to zero, ready for the
// next cell.
class Counter {
  public:
    explicit Counter(uint64_t num_cells) : count_(new uint32_t[num_cells]()) {}
    // Room for `need` candidates.
    void reserve(uint64_t need) {
        if (need <= cap_) return;
        cap_ = std::max(need, cap_ + cap_ / 2);
        seen_.reset(new uint32_t[cap_]);
        partners_.reset(new uint64_t[cap_]);
    }
    inline void add(uint32_t v) {
        seen_[n_] = v;
        n_ += count_[v]++ == 0;
    }
    // The candidates with at least `min_shared` occurrences, listed by cell
    // in partners()[r] as (cell << 32 | shared).  Returns their number.
    uint64_t finish(uint32_t min_shared) {
        uint64_t n_partners = 0;
        uint64_t* out = partners_.get();
        for (uint64_t t = 0; t < n_; ++t) {
            const uint32_t v = seen_[t];
            const uint32_t c = count_[v];
            count_[v] = 0;
            // Written in any case and counted only when shared often enough:
            // no branch on the count.
            out[n_partners] = (uint64_t)v << 32 | c;
            n_partners += c >= min_shared;
        }
        n_ = 0;
        std::sort(out, out + n_partners);
        return n_partners;
    }
    const uint64_t* partners() const { return partners_.get(); }

  private:
    std::unique_ptr<uint32_t[]> count_, seen_;
    std::unique_ptr<uint64_t[]> partners_;
    uint64_t n_ = 0, cap_ = 0;
};

// Reverse neighbour graph: row v lists every cell whose neighbour row holds v,
// in increasing order.
struct Reverse {
    std::vector<uint64_t> indptr;
    std::vector<uint32_t> indices;
};

struct Graph {
    const uint32_t* neighbors;   // num_cells x k, row-major
    uint64_t k;
    const uint64_t* rptr;
    const uint32_t* ridx;

    // Warm the caches for the cells after `i` (up to `end`): the reverse-row
    // starts of the neighbours of i + 2 and the reverse rows of those of i + 1.
    void prefetch(uint64_t i, uint64_t end) const {
        if (i + 2 < end) {
            const uint32_t* row = neighbors + (i + 2) * k;
            for (uint64_t j = 0; j < k; ++j) __builtin_prefetch(rptr + row[j]);
        }
        if (i + 1 < end) {
            const uint32_t* row = neighbors + (i + 1) * k;
            for (uint64_t j = 0; j < k; ++j) {
                const uint32_t* first = ridx + rptr[row[j]];
                const uint32_t* last = ridx + rptr[(uint64_t)row[j] + 1];
                __builtin_prefetch(first);
                if (last > first + 16) __builtin_prefetch(last - 1);
            }
        }
    }

    // Count the candidates of cell i.
    void count(uint64_t i, Counter& ctr) const {
        const uint64_t in_first = rptr[i], in_end = rptr[i + 1];
        const uint32_t* row = neighbors + i * k;
        uint64_t need = (in_end - in_first) + k;
        for (uint64_t j = 0; j < k; ++j) need += rptr[(uint64_t)row[j] + 1] - rptr[row[j]];
        ctr.reserve(need);
        for (uint64_t p = in_first; p < in_end; ++p) ctr.add(ridx[p]);
        const uint32_t self = (uint32_t)i;
        for (uint64_t j = 0; j < k; ++j) {
            const uint32_t c = row[j];
            ctr.add(c);
            for (uint64_t p = rptr[c], e = rptr[(uint64_t)c + 1]; p < e; ++p) {
                const uint32_t v = ridx[p];
                if (v != self) ctr.add(v);
            }
        }
    }
};

// The out-of-range message for neighbour indices (needs the lock).
inline Error out_of_range(PyObject* key, uint64_t num_cells) {
    PyObject* r = PyObject_Repr(key);
    if (!r) throw PyAlready{};
    const char* text = PyUnicode_AsUTF8(r);
    if (!text) {
        Py_DECREF(r);
        throw PyAlready{};
    }
    std::string msg = "some nearest-neighbor indices in obsm[";
    msg += text;
    Py_DECREF(r);
    msg += "] are >= the total number of cells, ";
    msg += commas(num_cells);
    msg += ". This may happen if you subset this RidavaRuze dataset between neighbors() and shared_neighbors(); "
           "if so, make sure to run neighbors() after, not before, subsetting.";
    return Error(PyExc_ValueError, std::move(msg));
}

// Checks of the full-dataset map: every value a row of the full dataset
// (below len(indptr) - 1) and no row taken twice.
inline void check_map(const int64_t* map, uint64_t num_cells, uint64_t full_rows) {
    std::vector<uint64_t> seen((full_rows + 63) / 64, 0);
    for (uint64_t i = 0; i < num_cells; ++i) {
        const int64_t v = map[i];
        require(v >= 0 && (uint64_t)v < full_rows,
                "SIEVELed_to_full_map[%llu] is %lld, outside the %s rows of the full dataset (len(indptr) - 1)",
                (unsigned long long)i, (long long)v, commas(full_rows).c_str());
        uint64_t& word = seen[(uint64_t)v >> 6];
        const uint64_t bit = 1ull << ((uint64_t)v & 63);
        require(!(word & bit), "SIEVELed_to_full_map[%llu] repeats the full-dataset row %lld of an earlier cell",
                (unsigned long long)i, (long long)v);
        word |= bit;
    }
}

// A neighbours key that is neither None nor a str is refused first, with the
// message of a wrongly typed argument: it only names the neighbours in a
// message, but a caller that passes something else has mixed up arguments.
inline void check_key_type(PyObject* key) {
    if (key != Py_None && !PyUnicode_CheckExact(key)) throw wrong_type("neighbors_key", "str", key);
}

// The cells of one call and where their rows go.
struct Cells {
    const uint32_t* nb;   // num_cells x k neighbour matrix, row-major
    const int64_t* map;   // null: cell i is row i; else cell i is row map[i]
    uint64_t num_cells, k;
    uint64_t len_indptr;   // rows of the graph + 1

    uint64_t row_of(uint64_t i) const { return map ? (uint64_t)map[i] : i; }
};

// With a map, the graph is laid out over the rows of the full dataset, which
// indptr sizes: they must be numbered with 32 bits, and the map must take
// each of them at most once.
inline void check_full_rows(const int64_t* map, uint64_t num_cells, uint64_t rows, uint64_t len_indptr) {
    require(num_cells <= rows, "SIEVELed_to_full_map has %s entries, but neighbors has only %s rows",
            commas(num_cells).c_str(), commas(rows).c_str());
    require(len_indptr >= 1, "indptr must have one entry more than the full dataset has cells, but it is empty");
    const uint64_t full_rows = len_indptr - 1;
    if (full_rows > (1ull << 32))
        throw Error(PyExc_OverflowError,
                    format("indptr has %s entries, but the graph's column indices are 32-bit (at most "
                           "4,294,967,296 cells in the full dataset)",
                           commas(len_indptr).c_str()));
    check_map(map, num_cells, full_rows);
}

// The shapes of the arguments, checked (the neighbour indices are checked
// later, as the reverse graph counts them).  Nothing is written yet.
inline Cells check_arguments(const OptArr2<const unsigned>& neighbors, const OptArr<const long long>& full_map,
                             const Arr<long long>& indptr) {
    const bool has_map = full_map.size() > 0;
    const int64_t* map = has_map ? (const int64_t*)full_map.data() : nullptr;
    if (has_map && neighbors.none()) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
        throw PyAlready{};
    }
    const uint64_t rows = (uint64_t)neighbors.rows();
    const uint64_t k = (uint64_t)neighbors.cols();
    const uint64_t num_cells = has_map ? full_map.usize() : rows;
    const uint64_t len_indptr = indptr.usize();
    require(num_cells > 0 && k > 0,
            "the nearest-neighbor matrix has no entries (%s cells x %s neighbors per cell); the shared-nearest-"
            "neighbor graph needs at least one",
            commas(num_cells).c_str(), commas(k).c_str());
    if (num_cells > (1ull << 32))
        throw Error(PyExc_OverflowError,
                    format("%s cells do not fit the 32-bit column indices of the graph (at most 4,294,967,296)",
                           commas(num_cells).c_str()));
    if (has_map)
        check_full_rows(map, num_cells, rows, len_indptr);
    else
        require(len_indptr == num_cells + 1,
                "indptr has %s entries, but a graph of %s cells needs num_cells + 1 = %s", commas(len_indptr).c_str(),
                commas(num_cells).c_str(), commas(num_cells + 1).c_str());
    return Cells{neighbors.data(), map, num_cells, k, len_indptr};
}

// The reverse graph, by a counting sort of the neighbour entries by their
// cell: the count of every cell (each neighbour index checked as it is
// counted, so this is the last of the argument checks), the start of every
// row, the cells placed in increasing order (each start advancing to the
// next row's), then the starts restored.
inline Reverse reverse_graph(const Cells& cells, PyObject* key) {
    const uint64_t n = cells.num_cells, k = cells.k, entries = n * k;
    const uint32_t* nb = cells.nb;
    Reverse rev;
    rev.indptr.assign(n + 1, 0);
    uint64_t* rptr = rev.indptr.data();
    for (uint64_t e = 0; e < entries; ++e) {
        const uint32_t v = nb[e];
        if ((uint64_t)v >= n) throw out_of_range(key, n);
        ++rptr[v];
    }
    exclusive_scan(rptr, n);
    rptr[n] = entries;
    rev.indices.resize(entries);
    uint32_t* ridx = rev.indices.data();
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t* row = nb + i * k;
        for (uint64_t j = 0; j < k; ++j) ridx[rptr[row[j]]++] = (uint32_t)i;
    }
    for (uint64_t v = n; v > 0; --v) rptr[v] = rptr[v - 1];
    rptr[0] = 0;
    return rev;
}

// The cells cut into a few pieces per thread, taken as threads come free;
// each piece keeps the edges it found, by cell and then by partner as
// (partner << 32 | shared), until the row pointers are known.
struct Pieces {
    uint64_t T, P;
    std::vector<std::vector<uint64_t>> found;   // [P]
};

// A cell has about (k + 1)^2 candidates, so the team is sized by that work.
inline Pieces cut_cells(const Cells& cells, uint32_t num_threads) {
    const uint64_t n = cells.num_cells, k = cells.k;
    const uint64_t T = capped_team(num_threads, n, {n * (k + 1) * (k + 1), grain::kScatter});
    const uint64_t P = T <= 1 ? 1 : std::min<uint64_t>(n, 8 * T);
    return Pieces{T, P, std::vector<std::vector<uint64_t>>(P)};
}

// Edge pass: every cell's partners, in cell order with their shared counts,
// kept by its piece; the edge count goes to the cell's row of indptr (ip[row
// + 1]).  With a map, the rows of the full dataset that no cell maps to stay
// empty.  Each share counts in a table of its own, one counter per cell, with
// room for (k + 1)^2 candidates (at most 2^22) made once rather than grown
// cell by cell.
inline void find_edges(const Cells& cells, const Graph& g, Pieces& pc, uint32_t min_shared, int64_t* ip) {
    const uint64_t n = cells.num_cells;
    const uint64_t reserve_size = std::min<uint64_t>((cells.k + 1) * (cells.k + 1), 1ull << 22);
    if (cells.map) std::fill(ip, ip + cells.len_indptr, 0);
    auto edge_rows = [&](uint64_t first, uint64_t end, std::vector<uint64_t>& edges, Counter& ctr) {
        for (uint64_t i = first; i < end && alive(); ++i) {
            g.prefetch(i, end);
            g.count(i, ctr);
            const uint64_t n_partners = ctr.finish(min_shared);
            edges.insert(edges.end(), ctr.partners(), ctr.partners() + n_partners);
            ip[cells.row_of(i) + 1] = (int64_t)n_partners;
        }
    };
    if (pc.T <= 1) {
        Counter ctr(n);
        ctr.reserve(reserve_size);
        edge_rows(0, n, pc.found[0], ctr);
        return;
    }
    std::vector<std::unique_ptr<Counter>> counters(pc.T);
    parallel_pieces(
        pc.T, pc.P,
        [&](uint64_t p, uint64_t s) {
            const Range r = split(n, pc.P, p);
            edge_rows(r.first, r.end, pc.found[p], *counters[s]);
        },
        [&](uint64_t s) {
            counters[s] = std::make_unique<Counter>(n);
            counters[s]->reserve(reserve_size);
        });
}

// Row pointers: running totals of the edge counts.  Returns the edge count.
inline uint64_t running_totals(int64_t* ip, uint64_t len_indptr) {
    ip[0] = 0;
    for (uint64_t r = 1; r < len_indptr; ++r) ip[r] += ip[r - 1];
    return (uint64_t)ip[len_indptr - 1];
}

// The result arrays, allocated at their exact size once the edges are known.
struct Edges {
    Owned indices, weights;
    uint32_t* idx;
    float* w;

    explicit Edges(uint64_t nnz) {
        npy_intp dims[1] = {(npy_intp)nnz};
        indices.obj = PyArray_EMPTY(1, dims, NPY_UINT32, 0);
        if (!indices.obj) throw PyAlready{};
        weights.obj = PyArray_EMPTY(1, dims, NPY_FLOAT32, 0);
        if (!weights.obj) throw PyAlready{};
        idx = (uint32_t*)PyArray_DATA((PyArrayObject*)indices.obj);
        w = (float*)PyArray_DATA((PyArrayObject*)weights.obj);
    }
    Ref pack() const {
        PyObject* result = PyTuple_Pack(2, indices.obj, weights.obj);
        if (!result) throw PyAlready{};
        return Ref{result};
    }
};

// Fill pass: each piece writes its cells' edges at their rows, then frees
// them.  Every neighbourhood has k + 1 members (the cell and its k
// neighbours), so the union of two that share `shared` has 2(k + 1) - shared.
inline void fill_edges(const Cells& cells, Pieces& pc, const int64_t* ip, Edges& out) {
    const uint32_t twice_k1 = (uint32_t)(2 * (cells.k + 1));
    const int64_t* map = cells.map;
    uint32_t* idx = out.idx;
    float* w = out.w;
    auto fill_rows = [&](uint64_t p) {
        const Range rg = split(cells.num_cells, pc.P, p);
        const uint64_t* e = pc.found[p].data();
        for (uint64_t i = rg.first; i < rg.end; ++i) {
            const uint64_t row = cells.row_of(i);
            const uint64_t pos = (uint64_t)ip[row], n = (uint64_t)ip[row + 1] - pos;
            for (uint64_t r = 0; r < n; ++r, ++e) {
                const uint32_t v = (uint32_t)(*e >> 32), shared = (uint32_t)*e;
                idx[pos + r] = map ? (uint32_t)map[v] : v;
                w[pos + r] = (float)shared / (float)(uint32_t)(twice_k1 - shared);
            }
        }
        std::vector<uint64_t>().swap(pc.found[p]);
    };
    if (pc.T <= 1)
        fill_rows(0);
    else
        parallel_pieces(pc.T, pc.P, fill_rows);
}

// The graph as a CSR matrix: fills the row pointers `indptr` and returns
// (indices, data), new arrays of its stored entries (uint32 columns, float32
// weights).
//
//   neighbors             in, (rows, k): the k nearest neighbours of every
//                         cell, as cell numbers below num_cells
//   SIEVELed_to_full_map  in, (num_cells,), or empty for none: cell i is row
//                         map[i] of a full dataset (num_cells <= rows), whose
//                         rows and columns the graph is laid out over; without
//                         it, num_cells = rows
//   indptr                out, caller-allocated: num_cells + 1 entries, or the
//                         full dataset's rows + 1 with a map
//   min_shared_neighbors  fewest shared members that make an edge
//   neighbors_key         str or None: names the neighbours in a message
//
// Every argument is checked before indptr is first written (in the edge
// pass): a call refused for its arguments leaves indptr as it was.
inline Ref kshare(OptArr2<const unsigned> neighbors, OptArr<const long long> SIEVELed_to_full_map,
                  Arr<long long> indptr, uint32_t min_shared_neighbors, Obj neighbors_key, uint32_t num_threads) {
    check_key_type(neighbors_key.obj);
    const Cells cells = check_arguments(neighbors, SIEVELed_to_full_map, indptr);
    const Reverse rev = reverse_graph(cells, neighbors_key.obj);
    // The reverse graph was built with the lock held and no signal check: a
    // Ctrl-C pressed meanwhile ends the call here, before the edge pass.
    check_signals();

    Pieces pieces = cut_cells(cells, num_threads);
    const Graph g{cells.nb, cells.k, rev.indptr.data(), rev.indices.data()};
    int64_t* ip = (int64_t*)indptr.data();
    find_edges(cells, g, pieces, min_shared_neighbors, ip);
    // The edge pass does not look for signals: one that came during it ends
    // the call here, before the result arrays are allocated.
    check_signals();

    Edges out(running_totals(ip, cells.len_indptr));
    fill_edges(cells, pieces, ip, out);
    return out.pack();
}

}  // namespace tovan::kshare_impl
