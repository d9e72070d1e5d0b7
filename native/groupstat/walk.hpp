// Walks over the stored entries of the cells of a group (CSR input) and of the
// columns of a CSC matrix, with the bound checks that keep every read and
// write inside the caller's arrays.  The visitors do the adding.
#pragma once

#include "common.hpp"

#include <type_traits>

namespace tovan::groupstat {

// A CSR matrix whose rows are read through a list of cell (row) numbers.
template <class I>
struct CsrCells {
    const I* ptr;
    uint64_t rows;         // len(indptr) - 1
    uint64_t nnz;          // entries that may be read
    const uint32_t* cells; // group_indices

    static CsrCells make(const Arr<const I>& indptr, uint64_t nnz, const Arr<const unsigned>& group_indices) {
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
            const Range e = entries_of("row", ptr, row, nnz);
            for (uint64_t j = e.first; j < e.end; ++j) visit(j);
        }
    }
};

// The run of group g in group_indices: [start, end), empty unless start < end.
struct Run {
    uint32_t start, end;
    uint64_t size() const { return start < end ? end - start : 0; }
};
inline Run run_of(const uint32_t* ends, uint64_t g) { return {g ? ends[g - 1] : 0u, ends[g]}; }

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
        const Range e = entries_of("column", ptr, c, nnz);
        const uint64_t a = e.first, b = e.end;
        if (!(a < b)) return;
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

// ---------------------------------------------------------------------------
// Thread drivers (module.cpp).  They are compiled once; each instance passes
// its inner loop as a reference to a callable.

// A borrowed reference to a callable with the signature Sig.
template <class Sig> struct FnRef;
template <class R, class... A>
struct FnRef<R(A...)> {
    const void* obj;
    R (*call)(const void*, A...);
    template <class F>
    FnRef(const F& f)
        : obj(&f), call([](const void* o, A... a) -> R { return (*(const F*)o)(a...); }) {}
    R operator()(A... a) const { return call(obj, a...); }
};

using GroupFn = FnRef<void(uint64_t)>;
using RangeFn = FnRef<void(uint64_t, uint64_t)>;
// Cells at positions k0 .. k1-1 of group_indices into a count row and a total row.
using CellsFn = FnRef<void(uint64_t, uint64_t, unsigned*, double*)>;

// one_group(g) for every group: on the calling thread when T <= 1 or the
// work pays for one thread only (releasing the interpreter lock if
// `release`), otherwise in one region of T shares
// that take the next group not yet taken, largest runs first.  Each group,
// and so each output row, is handled by one thread from start to end, so the
// results are those of any other split.
void for_groups(uint64_t T, bool release, const uint32_t* ends, uint64_t num_groups, GroupFn one_group);

// Output columns 0 .. n-1 over T = min(num_threads, n) threads, split by the
// stored entries of the columns (corekit's partition of indptr, whose index
// type is int64 when `wide`), a few pieces per thread taken as threads come
// free: body(first, end).  Serial with the lock held when T <= 1.
void by_entries(const View& indptr, bool wide, uint32_t num_threads, uint64_t n, RangeFn body);

// The same with pieces of about equal numbers of columns.
void by_chunks(uint32_t num_threads, uint64_t n, RangeFn body);

// The counts (and totals) of every group by the chunk strategy: for each group
// in turn, its cells are cut into chunks of ceil(cells / num_threads), each
// chunk counted into a work row of its own, and the rows summed column by
// column in chunk order.  `largest` is the size of the largest run.
void count_by_chunks(uint32_t num_threads, const uint32_t* ends, uint64_t num_groups, uint64_t largest, uint64_t G,
                     unsigned* nnz, double* total, CellsFn cells_into);

// Run f(std::true_type) or f(std::false_type) as has_missing says.
template <class F>
inline void with_missing(bool has_missing, F&& f) {
    if (has_missing)
        f(std::true_type{});
    else
        f(std::false_type{});
}

}  // namespace tovan::groupstat
