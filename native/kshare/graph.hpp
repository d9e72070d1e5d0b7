// The Jaccard-weighted shared-nearest-neighbour graph of the cells.
//
// Cells i and c are joined when their self-inclusive neighbourhoods
// S(i) = {i} + neighbours(i) and S(c) share at least `min_shared_neighbors`
// members; the weight is |S(i) & S(c)| / |S(i) | S(c)|.  The shared counts
// come from the reverse neighbour graph: the candidate list of i holds the
// in-neighbours of i, every neighbour c of i, and every in-neighbour of each
// such c except i itself; once sorted, the length of the run of c is
// |S(i) & S(c)|.  The graph is built in two passes (count, then fill) so the
// result arrays are allocated once at their exact size.
#pragma once

#include "frame/numpy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace tovan::kshare_impl {

// Digits of the radix sort of candidate lists: values below 2^bits are
// sorted in `passes` passes of `width` bits each (at most 11, so the counts
// of one pass stay in the first-level cache).
struct Digits {
    uint32_t passes = 0, width = 0;
    explicit Digits(uint64_t num_cells) {
        uint32_t bits = 0;
        while (bits < 32 && (num_cells - 1) >> bits) ++bits;
        if (bits == 0) bits = 1;
        passes = (bits + 10) / 11;
        width = (bits + passes - 1) / passes;
    }
};

// A growable list of candidate cells: reserved once, emptied after every cell
// and grown (without zero-filling) when a cell needs more room; it keeps a
// second buffer of the same size for its radix sort.
class Candidates {
  public:
    void reserve(uint64_t n) {
        if (n <= cap_) return;
        std::unique_ptr<uint32_t[]> p(new uint32_t[n]);
        std::unique_ptr<uint32_t[]> q(new uint32_t[n]);
        if (size_) std::copy(buf_.get(), buf_.get() + size_, p.get());
        buf_ = std::move(p);
        tmp_ = std::move(q);
        cap_ = n;
    }
    // Room for `extra` more entries; returns the write position.
    uint32_t* room(uint64_t extra) {
        if (size_ + extra > cap_) reserve(std::max(size_ + extra, cap_ + cap_ / 2));
        return buf_.get() + size_;
    }
    void grow(uint64_t n) { size_ += n; }
    uint32_t* begin() const { return buf_.get(); }
    uint32_t* end() const { return buf_.get() + size_; }

    // Ascending order: a least-significant-digit radix sort for lists long
    // enough to pay for its counting tables, a comparison sort otherwise.
    void sort(const Digits& d) {
        if (size_ < 64 || size_ > UINT32_MAX) {
            std::sort(begin(), end());
            return;
        }
        const uint32_t width = d.width, passes = d.passes, buckets = 1u << width, mask = buckets - 1;
        uint32_t count[3][1u << 11];
        for (uint32_t q = 0; q < passes; ++q) std::fill(count[q], count[q] + buckets, 0u);
        uint32_t* src = buf_.get();
        uint32_t* dst = tmp_.get();
        for (uint64_t p = 0; p < size_; ++p) {
            const uint32_t v = src[p];
            for (uint32_t q = 0; q < passes; ++q) ++count[q][(v >> (q * width)) & mask];
        }
        for (uint32_t q = 0; q < passes; ++q) {
            const uint32_t shift = q * width;
            uint32_t* c = count[q];
            if (c[(src[0] >> shift) & mask] == size_) continue;   // one digit: order unchanged
            exclusive_scan(c, buckets);
            for (uint64_t p = 0; p < size_; ++p) {
                const uint32_t v = src[p];
                dst[c[(v >> shift) & mask]++] = v;
            }
            std::swap(src, dst);
        }
        if (src != buf_.get()) std::swap(buf_, tmp_);
    }

    // After sort(): keep one entry per run of equal values whose length
    // reaches `min_shared`, in order; the value stays in the list and the
    // run length goes to shared()[r].  Returns the number of runs kept.
    uint64_t keep_runs(uint32_t min_shared) {
        uint32_t* __restrict v = buf_.get();
        uint32_t* __restrict len = tmp_.get();
        const uint64_t n = size_;
        size_ = 0;
        if (n == 0) return 0;
        uint64_t kept = 0, start = 0;
        uint32_t x = v[0];
        for (uint64_t p = 0; p < n; ++p) {
            const uint32_t next = p + 1 < n ? v[p + 1] : ~x;
            const bool last = next != x;
            const uint32_t run = (uint32_t)(p + 1 - start);
            v[kept] = x;
            len[kept] = run;
            kept += last & (run >= min_shared);
            start = last ? p + 1 : start;
            x = next;
        }
        return kept;
    }
    const uint32_t* shared() const { return tmp_.get(); }

  private:
    std::unique_ptr<uint32_t[]> buf_, tmp_;
    uint64_t size_ = 0, cap_ = 0;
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
    Digits digits;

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

    // Build and sort the candidate list of cell i.
    void candidates(uint64_t i, Candidates& list) const {
        const uint64_t in_first = rptr[i], in_end = rptr[i + 1];
        const uint32_t* row = neighbors + i * k;
        uint64_t need = (in_end - in_first) + k;
        for (uint64_t j = 0; j < k; ++j) need += rptr[(uint64_t)row[j] + 1] - rptr[row[j]];
        uint32_t* const start = list.room(need);
        uint32_t* out = std::copy(ridx + in_first, ridx + in_end, start);
        const uint32_t self = (uint32_t)i;
        for (uint64_t j = 0; j < k; ++j) {
            const uint32_t c = row[j];
            *out++ = c;
            for (uint64_t p = rptr[c], e = rptr[(uint64_t)c + 1]; p < e; ++p) {
                const uint32_t v = ridx[p];
                *out = v;
                out += v != self;
            }
        }
        list.grow((uint64_t)(out - start));
        list.sort(digits);
    }
};

// Write the `kept` edges of a list reduced by keep_runs from position `pos` on.
inline void write_edges(const Candidates& list, uint64_t kept, uint32_t twice_k1, const int64_t* map,
                        uint32_t* indices, float* data, uint64_t pos) {
    const uint32_t* v = list.begin();
    const uint32_t* len = list.shared();
    for (uint64_t r = 0; r < kept; ++r) {
        const uint32_t shared = len[r];
        indices[pos + r] = map ? (uint32_t)map[v[r]] : v[r];
        data[pos + r] = (float)shared / (float)(uint32_t)(twice_k1 - shared);
    }
}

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

inline Ref kshare(OptArr2<const unsigned> neighbors, OptArr<const long long> SIEVELed_to_full_map,
                  Arr<long long> indptr, uint32_t min_shared_neighbors, Obj neighbors_key, uint32_t num_threads) {
    PyObject* key = neighbors_key.obj;
    if (key != Py_None && !PyUnicode_CheckExact(key)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "neighbors_key", "str", Py_TYPE(key)->tp_name);
        throw PyAlready{};
    }

    // 1. Sizes.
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

    // 2-4. Reverse graph, validating every neighbour index on the way.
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

    // 5. First interrupt check.
    check_signals();

    // 6. Threads and constants.
    const uint64_t T = capped(num_threads, num_cells);
    const uint64_t reserve_size = std::min<uint64_t>((k + 1) * (k + 1), 1ull << 22);
    const uint32_t twice_k1 = (uint32_t)(2 * (k + 1));
    const Graph g{nb, k, rptr, ridx, Digits(num_cells)};
    int64_t* ip = (int64_t*)indptr.data();

    // 7. Count pass.
    if (has_map) std::fill(ip, ip + len_indptr, 0);
    auto count_rows = [&](uint64_t first, uint64_t end, Candidates& list) {
        for (uint64_t i = first; i < end && alive(); ++i) {
            g.prefetch(i, end);
            g.candidates(i, list);
            const uint64_t edges = list.keep_runs(min_shared_neighbors);
            ip[(has_map ? (uint64_t)map[i] : i) + 1] = (int64_t)edges;
        }
    };
    std::vector<Candidates> lists(T > 1 ? T : 1);
    if (T <= 1) {
        lists[0].reserve(reserve_size);
        count_rows(0, num_cells, lists[0]);
    } else {
        parallel(T, [&](uint64_t s) {
            lists[s].reserve(reserve_size);
            const Range r = split(num_cells, T, s);
            count_rows(r.first, r.end, lists[s]);
        });
    }

    // 8. Second interrupt check.
    check_signals();

    // 9. Row pointers.
    ip[0] = 0;
    for (uint64_t r = 1; r < len_indptr; ++r) ip[r] += ip[r - 1];
    const uint64_t nnz = (uint64_t)ip[len_indptr - 1];

    // 10. Result arrays.
    npy_intp dims[1] = {(npy_intp)nnz};
    Owned indices_arr(PyArray_EMPTY(1, dims, NPY_UINT32, 0));
    if (!indices_arr.obj) throw PyAlready{};
    Owned data_arr(PyArray_EMPTY(1, dims, NPY_FLOAT32, 0));
    if (!data_arr.obj) throw PyAlready{};
    uint32_t* out_idx = (uint32_t*)PyArray_DATA((PyArrayObject*)indices_arr.obj);
    float* out_data = (float*)PyArray_DATA((PyArrayObject*)data_arr.obj);

    // 11. Fill pass.
    auto fill_rows = [&](uint64_t first, uint64_t end, Candidates& list) {
        for (uint64_t i = first; i < end && alive(); ++i) {
            g.prefetch(i, end);
            g.candidates(i, list);
            const uint64_t kept = list.keep_runs(min_shared_neighbors);
            const uint64_t pos = (uint64_t)ip[has_map ? (uint64_t)map[i] : i];
            write_edges(list, kept, twice_k1, map, out_idx, out_data, pos);
        }
    };
    if (T <= 1) {
        fill_rows(0, num_cells, lists[0]);
    } else {
        parallel(T, [&](uint64_t s) {
            const Range r = split(num_cells, T, s);
            fill_rows(r.first, r.end, lists[s]);
        });
    }

    // 12. The pair (indices, data).
    PyObject* result = PyTuple_Pack(2, indices_arr.obj, data_arr.obj);
    if (!result) throw PyAlready{};
    return Ref{result};
}

}  // namespace tovan::kshare_impl
