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
inline Ref kshare(OptArr2<const unsigned> neighbors, OptArr<const long long> SIEVELed_to_full_map,
                  Arr<long long> indptr, uint32_t min_shared_neighbors, Obj neighbors_key, uint32_t num_threads) {
    PyObject* key = neighbors_key.obj;
    if (key != Py_None && !PyUnicode_CheckExact(key)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "neighbors_key", "str", Py_TYPE(key)->tp_name);
        throw PyAlready{};
    }

    // Every argument is checked here and while the reverse graph is built,
    // before indptr is first written (in the edge pass): a call refused for
    // its arguments leaves indptr as it was.
    const bool has_map = SIEVELed_to_full_map.size() > 0;
    const int64_t* map = has_map ? (const int64_t*)SIEVELed_to_full_map.data() : nullptr;
    if (has_map && neighbors.none()) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
        throw PyAlready{};
    }
    const uint64_t rows = (uint64_t)neighbors.rows();
    const uint64_t k = (uint64_t)neighbors.cols();
    const uint64_t num_cells = has_map ? SIEVELed_to_full_map.usize() : rows;
    const uint64_t len_indptr = indptr.usize();
    require(num_cells > 0 && k > 0,
            "the nearest-neighbor matrix has no entries (%s cells x %s neighbors per cell); the shared-nearest-"
            "neighbor graph needs at least one",
            commas(num_cells).c_str(), commas(k).c_str());
    if (num_cells > (1ull << 32))
        throw Error(PyExc_OverflowError,
                    format("%s cells do not fit the 32-bit column indices of the graph (at most 4,294,967,296)",
                           commas(num_cells).c_str()));
    if (has_map) {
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
    } else {
        require(len_indptr == num_cells + 1,
                "indptr has %s entries, but a graph of %s cells needs num_cells + 1 = %s", commas(len_indptr).c_str(),
                commas(num_cells).c_str(), commas(num_cells + 1).c_str());
    }
    const uint32_t* nb = neighbors.data();
    const uint64_t entries = num_cells * k;

    // The reverse graph, by a counting sort of the neighbour entries by their
    // cell: the count of every cell (each neighbour index checked as it is
    // counted), the start of every row, the cells placed in increasing order
    // (each start advancing to the next row's), then the starts restored.
    Reverse rev;
    rev.indptr.assign(num_cells + 1, 0);
    uint64_t* rptr = rev.indptr.data();
    for (uint64_t e = 0; e < entries; ++e) {
        const uint32_t v = nb[e];
        if ((uint64_t)v >= num_cells) throw out_of_range(key, num_cells);
        ++rptr[v];
    }
    exclusive_scan(rptr, num_cells);
    rptr[num_cells] = entries;
    rev.indices.resize(entries);
    uint32_t* ridx = rev.indices.data();
    for (uint64_t i = 0; i < num_cells; ++i) {
        const uint32_t* row = nb + i * k;
        for (uint64_t j = 0; j < k; ++j) ridx[rptr[row[j]]++] = (uint32_t)i;
    }
    for (uint64_t v = num_cells; v > 0; --v) rptr[v] = rptr[v - 1];
    rptr[0] = 0;

    // The reverse graph was built with the lock held and no signal check: a
    // Ctrl-C pressed meanwhile ends the call here, before the edge pass.
    check_signals();

    // The cells are cut into a few pieces per thread, taken as threads come
    // free, each piece keeping the edges it found until the row pointers are
    // known; each share counts in a table of its own, one counter per cell.
    // A cell has about (k + 1)^2 candidates: room for that many is made once
    // (at most 2^22) rather than grown cell by cell.  Every neighbourhood has
    // k + 1 members (the cell and its k neighbours), so the union of two that
    // share `shared` has 2(k + 1) - shared.
    const uint64_t T = capped_team(num_threads, num_cells, {num_cells * (k + 1) * (k + 1), grain::kScatter});
    const uint64_t P = T <= 1 ? 1 : std::min<uint64_t>(num_cells, 8 * T);
    const uint64_t reserve_size = std::min<uint64_t>((k + 1) * (k + 1), 1ull << 22);
    const uint32_t twice_k1 = (uint32_t)(2 * (k + 1));
    const Graph g{nb, k, rptr, ridx};
    int64_t* ip = (int64_t*)indptr.data();

    // Edge pass: every cell's partners, in cell order with their shared
    // counts, kept by its piece; the edge count goes to the cell's row.  With
    // a map, the rows of the full dataset that no cell maps to stay empty.
    if (has_map) std::fill(ip, ip + len_indptr, 0);
    std::vector<std::vector<uint64_t>> found(P);
    auto edge_rows = [&](uint64_t first, uint64_t end, std::vector<uint64_t>& edges, Counter& ctr) {
        for (uint64_t i = first; i < end && alive(); ++i) {
            g.prefetch(i, end);
            g.count(i, ctr);
            const uint64_t n_partners = ctr.finish(min_shared_neighbors);
            edges.insert(edges.end(), ctr.partners(), ctr.partners() + n_partners);
            ip[(has_map ? (uint64_t)map[i] : i) + 1] = (int64_t)n_partners;
        }
    };
    if (T <= 1) {
        Counter ctr(num_cells);
        ctr.reserve(reserve_size);
        edge_rows(0, num_cells, found[0], ctr);
    } else {
        std::vector<std::unique_ptr<Counter>> counters(T);
        parallel_pieces(
            T, P,
            [&](uint64_t p, uint64_t s) {
                const Range r = split(num_cells, P, p);
                edge_rows(r.first, r.end, found[p], *counters[s]);
            },
            [&](uint64_t s) {
                counters[s] = std::make_unique<Counter>(num_cells);
                counters[s]->reserve(reserve_size);
            });
    }

    // The edge pass does not look for signals: one that came during it ends
    // the call here, before the result arrays are allocated.
    check_signals();

    // Row pointers: running totals of the edge counts.
    ip[0] = 0;
    for (uint64_t r = 1; r < len_indptr; ++r) ip[r] += ip[r - 1];
    const uint64_t nnz = (uint64_t)ip[len_indptr - 1];

    // The result arrays, at their exact size.
    npy_intp dims[1] = {(npy_intp)nnz};
    Owned indices_arr(PyArray_EMPTY(1, dims, NPY_UINT32, 0));
    if (!indices_arr.obj) throw PyAlready{};
    Owned data_arr(PyArray_EMPTY(1, dims, NPY_FLOAT32, 0));
    if (!data_arr.obj) throw PyAlready{};
    uint32_t* out_idx = (uint32_t*)PyArray_DATA((PyArrayObject*)indices_arr.obj);
    float* out_data = (float*)PyArray_DATA((PyArrayObject*)data_arr.obj);

    // Fill pass: each piece writes its cells' edges at their rows, then frees
    // them.
    auto fill_rows = [&](uint64_t p) {
        const Range rg = split(num_cells, P, p);
        const uint64_t* e = found[p].data();
        for (uint64_t i = rg.first; i < rg.end; ++i) {
            const uint64_t row = has_map ? (uint64_t)map[i] : i;
            const uint64_t pos = (uint64_t)ip[row], n = (uint64_t)ip[row + 1] - pos;
            for (uint64_t r = 0; r < n; ++r, ++e) {
                const uint32_t v = (uint32_t)(*e >> 32), shared = (uint32_t)*e;
                out_idx[pos + r] = map ? (uint32_t)map[v] : v;
                out_data[pos + r] = (float)shared / (float)(uint32_t)(twice_k1 - shared);
            }
        }
        std::vector<uint64_t>().swap(found[p]);
    };
    if (T <= 1)
        fill_rows(0);
    else
        parallel_pieces(T, P, fill_rows);

    PyObject* result = PyTuple_Pack(2, indices_arr.obj, data_arr.obj);
    if (!result) throw PyAlready{};
    return Ref{result};
}

}  // namespace tovan::kshare_impl
