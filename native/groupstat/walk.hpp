// Walks over the stored entries of the cells of a group (CSR input) and of the
// columns of a CSC matrix, with the bound checks that keep every read and
// write inside the caller's arrays.  The visitors do the adding.
#pragma once

#include "common.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace tovan::groupstat {

// A CSR matrix whose rows are read through a list of cell (row) numbers.
template <class I>
struct CsrCells {
    const I* ptr;
    uint64_t rows;         // len(indptr) - 1
    uint64_t nnz;          // entries that may be read
    const uint32_t* cells; // group_indices

    static CsrCells make(const Arr<const I>& indices, const Arr<const I>& indptr, uint64_t nnz,
                         const Arr<const unsigned>& group_indices) {
        return {indptr.data(), indptr.empty() ? 0 : indptr.usize() - 1, nnz, group_indices.data()};
    }

    // visit(j) for every stored entry of the cells at positions k0 .. k1-1 of
    // the list, in order; a row whose start is not below its end adds nothing.
    template <class Visit>
    inline void each(uint64_t k0, uint64_t k1, Visit&& visit) const {
        for (uint64_t k = k0; k < k1; ++k) {
            const uint32_t row = cells[k];
            if (row >= rows) [[unlikely]]
                bad_row(k, row, rows);
            const uint64_t a = wide(ptr[row]), b = wide(ptr[row + 1]);
            if (a < b) {
                if (b > nnz) [[unlikely]]
                    bad_span("row", row, ptr[row + 1], nnz);
                for (uint64_t j = a; j < b; ++j) visit(j);
            }
        }
    }
};

// The run of group g in group_indices: [start, end), empty unless start < end.
struct Run {
    uint32_t start, end;
    uint64_t size() const { return start < end ? end - start : 0; }
};
inline Run run_of(const uint32_t* ends, uint64_t g) { return {g ? ends[g - 1] : 0u, ends[g]}; }

// one_group(g) for every group, in one region of T shares (T >= 2): each
// share takes the next group not yet taken, largest runs first, so that a few
// large groups do not leave threads idle.  Each group, and so each output
// row, is still handled by one thread from start to end, so the results are
// those of any other split.
template <class F>
void groups_largest_first(uint64_t T, const uint32_t* ends, uint64_t num_groups, F&& one_group) {
    std::vector<uint32_t> order(num_groups);
    for (uint64_t g = 0; g < num_groups; ++g) order[g] = (uint32_t)g;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return run_of(ends, a).size() > run_of(ends, b).size(); });
    std::atomic<uint64_t> next{0};
    parallel(T, [&](uint64_t) {
        for (uint64_t k; alive() && (k = next.fetch_add(1, std::memory_order_relaxed)) < num_groups;)
            one_group((uint64_t)order[k]);
    });
}

// A CSC matrix whose row indices are cells with a group number each.
template <class I>
struct CscGroups {
    const I* idx;
    const I* ptr;
    uint64_t nnz;          // entries that may be read
    const int* group_map;
    uint64_t cells;        // len(group_map)
    uint64_t groups;       // rows of the output
    const char* out;       // the output's name, for messages

    // visit(j, group) for every stored entry of matrix column c whose cell is
    // in a group, in storage order.  With Missing, cells of group -1 are
    // skipped; without, -1 is as wrong as any other number outside the groups.
    template <bool Missing, class Visit>
    inline void column(uint64_t c, Visit&& visit) const {
        const uint64_t a = wide(ptr[c]), b = wide(ptr[c + 1]);
        if (!(a < b)) return;
        if (b > nnz) [[unlikely]]
            bad_span("column", c, ptr[c + 1], nnz);
        const I* const is = idx;
        const int* const gm = group_map;
        const uint64_t ncells = cells, ngroups = groups;
        for (uint64_t j = a; j < b; ++j) {
            const uint64_t cell = wide(is[j]);
            if (cell >= ncells) [[unlikely]]
                bad_index(j, is[j], "a cell of group_map", ncells);
            const int grp = gm[cell];
            if constexpr (Missing) {
                if (grp == -1) continue;
            }
            if ((uint64_t)(uint32_t)grp >= ngroups) [[unlikely]]
                bad_group(cell, grp, out, ngroups, Missing);
            visit(j, (uint64_t)(uint32_t)grp);
        }
    }
};

// Run body.template operator()<Missing>(...) with Missing fixed by has_missing.
template <class F>
inline void with_missing(bool has_missing, F&& f) {
    if (has_missing)
        f(std::true_type{});
    else
        f(std::false_type{});
}

// Output columns 0 .. n-1 of a CSC kernel over T = min(num_threads, n)
// threads, split by the stored entries of the columns (corekit's partition of
// indptr): body(first, end).  Serial with the lock held when T <= 1.
template <class I, class F>
inline void by_entries(const Arr<const I>& indptr, uint32_t num_threads, uint64_t n, F&& body) {
    const uint64_t T = capped(num_threads, n);
    if (T <= 1) {
        if (n) body((uint64_t)0, n);
        return;
    }
    parallel(T, [&](uint64_t s) {
        const corekit::RowRange r = corekit::thread_offset(indptr, (uint32_t)s, (uint32_t)T);
        if (r.first < r.end) body((uint64_t)r.first, (uint64_t)r.end);
    });
}

// The same with equal chunks of ceil(n / T) columns: the last threads may get
// fewer columns or none.
template <class F>
inline void by_chunks(uint32_t num_threads, uint64_t n, F&& body) {
    const uint64_t T = capped(num_threads, n);
    if (T <= 1) {
        if (n) body((uint64_t)0, n);
        return;
    }
    const uint64_t chunk = (n + T - 1) / T;
    parallel(T, [&](uint64_t s) {
        const uint64_t first = s * chunk;
        const uint64_t end = std::min(first + chunk, n);
        if (first < end) body(first, end);
    });
}

}  // namespace tovan::groupstat
