// Row indexing and row slicing: the chosen rows of A are copied, in order,
// into Bj and Bx, whose row pointers Bp the caller computed beforehand.
//
// T = min(num_threads, number of selected rows).  The serial path (lock held)
// lays the rows out one after another from position 0 and never reads Bp; the
// parallel path splits the selection statically and places row i at Bp[i].
// Pending signals are checked every 8192 rows.  The _check forms also return
// the Order report (canonical, sorted) of the copied rows.
#include "registrars.hpp"
#include "rowcopy.hpp"

namespace tovan::rowkit {
namespace {

template <class R> std::string shown_value(R v) { return std::to_string(v); }

template <bool Check, class R, class I, class W>
auto row_index(uint32_t n_row_idx, OptArr<const R> rows, OptArr<const I> Ap, OptArr<const I> Aj,
               OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx, uint32_t num_threads) {
    OrderReport order;
    const uint64_t n = n_row_idx;
    require((uint64_t)rows.size() >= n, "rows holds %s entries, fewer than n_row_idx = %s",
            commas((uint64_t)rows.size()).c_str(), commas(n).c_str());
    const RowCopier<I, W> rc(Ap, Aj, Ax, Bj, Bx, Check ? &order : nullptr);
    const R* sel = rows.data();
    // Selector values are row numbers as unsigned 32-bit numbers.
    auto copy = [&](uint64_t i, int64_t dest) {
        return rc.copy((uint32_t)sel[i], dest, [&] { return shown_value(sel[i]); });
    };
    // The parallel form reads Bp (and refuses what does not fit it): it keeps
    // its shares, on as many threads as the work pays for.
    const Workload work(n + (uint64_t)Bj.size(), grain::kEntries);
    const uint64_t T = capped(num_threads, n);
    if (T <= 1) {
        const auto fence = rc.fence();
        int64_t pos = 0;
        for (uint64_t i = 0; i < n; ++i) {
            pos += (int64_t)copy(i, pos);
            check_signals_every_8192(i);
        }
    } else {
        copy_rows_in_parallel(rc, Bp, n, T, copy);
    }
    if constexpr (Check) return order.result();
}

// B = A[rows[:n_row_idx]].
//   rows[n_row_idx]       in: rows of A, as unsigned 32-bit numbers
//   Ap, Aj, Ax            in: the CSR matrix A, Ax as raw words
//   Bp[n_row_idx + 1]     in: row pointers of B, computed by the caller
//                         (read by the parallel form only)
//   Bj[Bp[-1]], Bx[Bp[-1]] out, caller-allocated
template <class R, class I, class W>
void csr_row_index(uint32_t n_row_idx, OptArr<const R> rows, OptArr<const I> Ap, OptArr<const I> Aj,
                   OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx, uint32_t num_threads) {
    row_index<false>(n_row_idx, rows, Ap, Aj, Ax, Bp, Bj, Bx, num_threads);
}

template <class R, class I, class W>
std::pair<bool, bool> csr_row_index_check(uint32_t n_row_idx, OptArr<const R> rows, OptArr<const I> Ap,
                                          OptArr<const I> Aj, OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj,
                                          OptArr<W> Bx, uint32_t num_threads) {
    return row_index<true>(n_row_idx, rows, Ap, Aj, Ax, Bp, Bj, Bx, num_threads);
}

// Number of rows of the slice, in signed 32-bit arithmetic as a count.
inline uint32_t slice_length(int start, int stop, int step) {
    if (step > 0 && start < stop) {
        const int32_t num = (int32_t)((uint32_t)stop - (uint32_t)start + (uint32_t)step - 1u);
        return (uint32_t)(int32_t)(num / step);
    }
    if (step < 0 && start > stop) {
        const int32_t num = (int32_t)((uint32_t)start - (uint32_t)stop - (uint32_t)step - 1u);
        return (uint32_t)(int32_t)((int64_t)num / -(int64_t)step);
    }
    return 0;
}

// Row i of the slice, formed in 32-bit arithmetic.
inline uint32_t slice_row(int start, int step, uint64_t i) {
    return (uint32_t)start + (uint32_t)i * (uint32_t)step;
}

template <bool Check, class I, class W>
auto row_slice(int start, int stop, int step, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax,
               OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx, uint32_t num_threads) {
    OrderReport order;
    const RowCopier<I, W> rc(Ap, Aj, Ax, Bj, Bx, Check ? &order : nullptr);
    const uint64_t n = step == 0 ? 0 : slice_length(start, stop, step);
    auto shown = [](uint32_t row) { return [row] { return std::to_string(row); }; };
    if constexpr (Check) {
        if (n == 0) return order.result();
    }
    const Workload work(n + (uint64_t)Bj.size(), grain::kEntries);
    const uint64_t T = step == 0 ? 0 : capped(num_threads, n);
    if (T <= 1) {
        const auto fence = rc.fence();
        if constexpr (Check) {
            int64_t pos = 0;
            for (uint64_t i = 0; i < n; ++i) {
                const uint32_t row = slice_row(start, step, i);
                pos += (int64_t)rc.copy(row, pos, shown(row));
                check_signals_every_8192(i);
            }
        } else {
            // The rows of range(start, stop, step); a zero step is refused as
            // range() refuses it.
            if (step == 0) {
                PyObject* r = PyObject_CallFunction((PyObject*)&PyRange_Type, "iii", start, stop, step);
                if (!r) throw PyAlready{};
                Py_DECREF(r);
                return;
            }
            int64_t pos = 0;
            for (int64_t row = start; step > 0 ? row < stop : row > stop; row += step) {
                if (row < 0)
                    throw Error(PyExc_OverflowError, format("can't convert negative value to %.200s", "unsigned int"));
                pos += (int64_t)rc.copy((uint64_t)row, pos, shown((uint32_t)row));
                check_signals_every_8192((uint64_t)row);
            }
        }
    } else {
        copy_rows_in_parallel(rc, Bp, n, T, [&](uint64_t i, int64_t dest) {
            const uint32_t row = slice_row(start, step, i);
            rc.copy(row, dest, shown(row));
        });
    }
    if constexpr (Check) return order.result();
}

// B = A[start:stop:step], with the other arguments of csr_row_index.
template <class I, class W>
void csr_row_slice(int start, int stop, int step, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax,
                   OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx, uint32_t num_threads) {
    row_slice<false>(start, stop, step, Ap, Aj, Ax, Bp, Bj, Bx, num_threads);
}

template <class I, class W>
std::pair<bool, bool> csr_row_slice_check(int start, int stop, int step, OptArr<const I> Ap, OptArr<const I> Aj,
                                          OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx,
                                          uint32_t num_threads) {
    return row_slice<true>(start, stop, step, Ap, Aj, Ax, Bp, Bj, Bx, num_threads);
}

}  // namespace

void define_csr_row_index(Module& m) {
    m.generic<SelectorT, IndexT, WordT>("csr_row_index", "n_row_idx rows Ap Aj Ax Bp Bj Bx num_threads",
                                        TOVAN_KERNEL(csr_row_index));
}

void define_csr_row_index_check(Module& m) {
    m.generic<SelectorT, IndexT, WordT>("csr_row_index_check", "n_row_idx rows Ap Aj Ax Bp Bj Bx num_threads",
                                        TOVAN_KERNEL(csr_row_index_check));
}

void define_csr_row_slice(Module& m) {
    m.generic<IndexT, WordT>("csr_row_slice", "start stop step Ap Aj Ax Bp Bj Bx num_threads",
                             TOVAN_KERNEL(csr_row_slice));
}

void define_csr_row_slice_check(Module& m) {
    m.generic<IndexT, WordT>("csr_row_slice_check", "start stop step Ap Aj Ax Bp Bj Bx num_threads",
                             TOVAN_KERNEL(csr_row_slice_check));
}

}  // namespace tovan::rowkit
