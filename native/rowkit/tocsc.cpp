// CSR-to-CSC conversion.  Values are moved as raw words.
//
// T = min(num_threads, n_row), fewer when the work is small.  Serial path
// (lock held, no allocation): count the entries of every column into Bp, turn
// the counts into start positions, move the entries of the rows in ascending
// order to the next free place of their column while advancing Bp, then shift
// Bp back by one.  Parallel path:
// the first n_row rows are split by stored entries (corekit's thread
// partition) and region 1 counts each share's columns; region 2 sums the
// counts per column into Bp and a prefix sum gives the column pointers;
// in region 3 each share moves the entries of its rows, the places of its
// columns following those of the lower shares.  Either way every column
// receives its entries in row order, so the result does not depend on T.
//
// The moves are random writes.  To keep the write positions in cache, rows
// are taken in groups and the columns in blocks: each group is read once per
// block and only the entries of that block move.  Groups end at every
// multiple of 8192 rows, where signals are checked, so an interrupted serial
// call has rows 0 .. r in place.
//
// Only the first n_row rows are read.  Column indices must lie below n_col and
// Ap must be non-decreasing from a non-negative start up to Ap[n_row]; the
// arrays must hold what Ap[n_row] says.
#include "registrars.hpp"

#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace tovan::rowkit {
namespace {

template <class I>
[[noreturn]] void bad_column(uint64_t pos, I col, uint32_t n_col) {
    throw Error(PyExc_ValueError, format("column index %lld at position %s is out of range for %s columns",
                                         (long long)col, commas(pos).c_str(), commas(n_col).c_str()));
}

template <class I>
[[noreturn]] void bad_rows(uint64_t row, I s, I e, uint64_t nnz) {
    throw Error(PyExc_ValueError,
                format("Ap is not a valid row pointer array: row %s spans entries %lld to %lld of %s",
                       commas(row).c_str(), (long long)s, (long long)e, commas(nnz).c_str()));
}

// Rows per group: at most this many entries (a group is read once per column
// block), and never past a multiple of 8192 rows.
constexpr uint64_t GROUP_ENTRIES = 1u << 20;
// Columns per block: the write positions of one block stay in cache.
constexpr uint64_t COL_BLOCK = 4096;

template <class I, class W>
struct Mover {
    using U = std::make_unsigned_t<I>;
    const I* ap;
    const I* aj;
    const W* ax;
    I* bi;
    W* bx;
    I nnz;
    uint32_t n_col;

    // Entries of rows [r0, r1) whose column lies in [c0, c0 + width).
    template <bool All>
    void move(uint32_t r0, uint32_t r1, U c0, U width, I* next) const {
        for (uint32_t row = r0; row < r1; ++row) {
            for (I jj = ap[row], e = ap[row + 1]; jj < e; ++jj) {
                const I col = aj[jj];
                if (All || (U)((U)col - c0) < width) {
                    const I dest = next[col]++;
                    bi[dest] = (I)row;
                    bx[dest] = ax[jj];
                }
            }
        }
    }

    // Rows [r0, r1) for the columns [c0, c1), next[c] the next place of column c.
    void run(uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1, I* next) const {
        uint32_t r = r0;
        while (r < r1) {
            const uint32_t limit = (uint32_t)std::min<uint64_t>(r1, ((uint64_t)r | 0x1fff) + 1);
            uint32_t e = r;
            uint64_t count = 0;
            while (e < limit) {
                const I s = ap[e], t = ap[e + 1];
                if (t < s || t > nnz) bad_rows(e, s, t, (uint64_t)nnz);
                if (count && count + (uint64_t)(t - s) > GROUP_ENTRIES) break;
                count += (uint64_t)(t - s);
                ++e;
            }
            if (c0 == 0 && c1 == n_col && n_col <= COL_BLOCK) {
                move<true>(r, e, 0, 0, next);
            } else {
                for (uint64_t b = c0; b < c1; b += COL_BLOCK)
                    move<false>(r, e, (U)b, (U)std::min<uint64_t>(COL_BLOCK, c1 - b), next);
            }
            check_signals_every_8192(e - 1);
            r = e;
        }
    }
};

// B = A as CSC.
//   Ap[n_row + 1], Aj, Ax in: the CSR matrix A, Ax as raw words
//   Bp[n_col + 1]         out, caller-allocated: column pointers of B
//   Bi, Bx [Ap[n_row]]    out, caller-allocated: row indices and values of B
template <class I, class W>
void csr_tocsc(uint32_t n_row, uint32_t n_col, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax,
               OptArr<I> Bp, OptArr<I> Bi, OptArr<W> Bx, uint32_t num_threads) {
    using U = std::make_unsigned_t<I>;
    require((uint64_t)Ap.size() > (uint64_t)n_row, "Ap holds %s entries, fewer than n_row + 1 = %s",
            commas((uint64_t)Ap.size()).c_str(), commas((uint64_t)n_row + 1).c_str());
    require((uint64_t)Bp.size() > (uint64_t)n_col, "Bp holds %s entries, fewer than n_col + 1 = %s",
            commas((uint64_t)Bp.size()).c_str(), commas((uint64_t)n_col + 1).c_str());
    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const W* ax = Ax.data();
    I* bp = Bp.data();
    I* bi = Bi.data();
    W* bx = Bx.data();
    const I nnz_i = ap[n_row];
    require(nnz_i >= 0 && ap[0] >= 0, "Ap[0] = %lld and Ap[n_row] = %lld must not be negative", (long long)ap[0],
            (long long)nnz_i);
    const uint64_t nnz = (uint64_t)nnz_i;
    require((uint64_t)Aj.size() >= nnz && (uint64_t)Ax.size() >= nnz,
            "Aj and Ax hold %s and %s entries, fewer than the %s that Ap addresses",
            commas((uint64_t)Aj.size()).c_str(), commas((uint64_t)Ax.size()).c_str(), commas(nnz).c_str());
    require((uint64_t)Bi.size() >= nnz && (uint64_t)Bx.size() >= nnz,
            "Bi and Bx hold %s and %s entries, fewer than the %s stored entries",
            commas((uint64_t)Bi.size()).c_str(), commas((uint64_t)Bx.size()).c_str(), commas(nnz).c_str());

    const Mover<I, W> mover{ap, aj, ax, bi, bx, nnz_i, n_col};
    const uint64_t T = capped_team(num_threads, n_row, {(uint64_t)n_row + nnz, grain::kScatter});
    if (T <= 1) {
        std::fill(bp, bp + n_col, (I)0);
        for (uint64_t k = 0; k < nnz; ++k) {
            const I col = aj[k];
            if ((U)col >= (U)n_col) bad_column(k, col, n_col);
            ++bp[col];
        }
        exclusive_scan(bp, n_col);
        bp[n_col] = nnz_i;
        mover.run(0, n_row, 0, n_col, bp);
        for (uint32_t c = n_col; c >= 1; --c) bp[c] = bp[c - 1];
        bp[0] = 0;
        return;
    }

    // The partition sees exactly the first n_row rows.
    OptArr<const I> rows_ap = Ap;
    rows_ap.shape[0] = (Py_ssize_t)n_row + 1;
    std::vector<std::vector<uint32_t>> thread_col_counts(T);
    std::vector<std::vector<I>> thread_col_offsets(T);

    // Region 1: per-share column counts.
    parallel(T, [&](uint64_t t) {
        std::vector<uint32_t>& counts = thread_col_counts[t];
        counts.assign(n_col, 0u);
        thread_col_offsets[t].resize(n_col);
        const corekit::RowRange rr = corekit::thread_offset(rows_ap, (uint32_t)t, (uint32_t)T);
        if (rr.first > rr.end) bad_rows(rr.first, ap[rr.first], ap[rr.end], nnz);
        for (uint32_t row = rr.first; row < rr.end; ++row) {
            // Shares check their rows side by side: a row of this share may
            // start below 0 although an earlier share's rows reveal the fault.
            const I s = ap[row], e = ap[row + 1];
            if (e < s || s < 0 || e > nnz_i) bad_rows(row, s, e, nnz);
            for (I jj = s; jj < e; ++jj) {
                const I col = aj[jj];
                if ((U)col >= (U)n_col) bad_column((uint64_t)jj, col, n_col);
                ++counts[(size_t)col];
            }
        }
    });

    if (n_col == 0) {
        bp[0] = nnz_i;
    } else {
        // Region 2: column totals.
        parallel(T, [&](uint64_t t) {
            const Range r = split(n_col, T, t);
            for (uint64_t c = r.first; c < r.end; ++c) {
                I sum = 0;
                for (uint64_t u = 0; u < T; ++u) sum += (I)thread_col_counts[u][c];
                bp[c] = sum;
            }
        });
        exclusive_scan(bp, n_col);
        bp[n_col] = nnz_i;
    }

    // Region 3: each share moves the entries of its rows; the places of its
    // columns follow those of the lower shares.
    parallel(T, [&](uint64_t t) {
        I* next = thread_col_offsets[t].data();
        std::copy(bp, bp + n_col, next);
        for (uint64_t u = 0; u < t; ++u) {
            const uint32_t* counts = thread_col_counts[u].data();
            for (uint32_t c = 0; c < n_col; ++c) next[c] += (I)counts[c];
        }
        const corekit::RowRange rr = corekit::thread_offset(rows_ap, (uint32_t)t, (uint32_t)T);
        mover.run(rr.first, rr.end, 0, n_col, next);
    });
}

}  // namespace

void define_csr_tocsc(Module& m) {
    m.generic<IndexT, WordT>("csr_tocsc", "n_row n_col Ap Aj Ax Bp Bi Bx num_threads", TOVAN_KERNEL(csr_tocsc));
}

}  // namespace tovan::rowkit
