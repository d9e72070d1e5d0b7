// CSR-to-CSC conversion.  Values are moved as raw words.
//
// T = min(num_threads, n_row).  Serial path (lock held): count the entries of
// every column into Bp, turn the counts into start positions, scatter the
// rows in ascending order while advancing Bp, then shift Bp back by one.
// Parallel path: the first n_row rows are split by stored entries (corekit's
// thread partition); region 1 counts each share's columns, region 2 sums the
// counts per column into Bp, a prefix sum gives the column pointers, and
// region 3 scatters each share's rows from its own write offsets.  Shares are
// contiguous and ascending, so the result is the serial one for every T.
//
// Only the first n_row rows are read.  Column indices must lie below n_col and
// Ap must be non-decreasing from a non-negative start up to Ap[n_row]; the
// arrays must hold what Ap[n_row] says.  Signals are checked after every row
// whose number leaves 8191 modulo 8192.
#include "descriptors.hpp"

#include "frame/corekit_api.hpp"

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

    const uint64_t T = capped(num_threads, n_row);
    if (T <= 1) {
        std::fill(bp, bp + n_col, (I)0);
        for (uint64_t k = 0; k < nnz; ++k) {
            const I col = aj[k];
            if ((U)col >= (U)n_col) bad_column(k, col, n_col);
            ++bp[col];
        }
        I cumsum = 0;
        for (uint32_t c = 0; c < n_col; ++c) {
            const I count = bp[c];
            bp[c] = cumsum;
            cumsum += count;
        }
        bp[n_col] = nnz_i;
        for (uint32_t row = 0; row < n_row; ++row) {
            const I s = ap[row], e = ap[row + 1];
            if (e < s || e > nnz_i) bad_rows(row, s, e, nnz);
            for (I jj = s; jj < e; ++jj) {
                const I col = aj[jj];
                const I dest = bp[col];
                bi[dest] = (I)row;
                bx[dest] = ax[jj];
                bp[col] = dest + 1;
            }
            check_signals_every_8192(row);
        }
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
            const I s = ap[row], e = ap[row + 1];
            if (e < s || e > nnz_i) bad_rows(row, s, e, nnz);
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
        I cumsum = 0;
        for (uint32_t c = 0; c < n_col; ++c) {
            const I count = bp[c];
            bp[c] = cumsum;
            cumsum += count;
        }
        bp[n_col] = nnz_i;
    }

    // Region 3: each share writes its rows after those of the lower shares.
    parallel(T, [&](uint64_t t) {
        I* offsets = thread_col_offsets[t].data();
        std::copy(bp, bp + n_col, offsets);
        for (uint64_t u = 0; u < t; ++u) {
            const uint32_t* counts = thread_col_counts[u].data();
            for (uint32_t c = 0; c < n_col; ++c) offsets[c] += (I)counts[c];
        }
        const corekit::RowRange rr = corekit::thread_offset(rows_ap, (uint32_t)t, (uint32_t)T);
        for (uint32_t row = rr.first; row < rr.end; ++row) {
            const I s = ap[row], e = ap[row + 1];
            for (I jj = s; jj < e; ++jj) {
                const I col = aj[jj];
                const I dest = offsets[col]++;
                bi[dest] = (I)row;
                bx[dest] = ax[jj];
            }
            check_signals_every_8192(row);
        }
    });
}

}  // namespace
}  // namespace tovan::rowkit

ROWKIT_DEFINE(csr_tocsc, csr_tocsc)
