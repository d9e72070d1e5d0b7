// Submatrix extraction in two passes.
#include "submatrix.hpp"
#include "kcommon.hpp"
#include "registrars.hpp"

namespace tovan::rowkit {

namespace {

// Cuts rows [ir0, ir1) and columns [ic0, ic1) out of a CSR matrix, in two calls with the caller's
// allocation between them. first_pass counts the kept entries per row and turns the counts into
// Bp; second_pass goes over the same rows and writes shifted columns to Bj and values to Bx. Both
// run as one loop when capped_team grants a single thread, otherwise as pieces of rows. The serial
// second pass tracks its own position, whereas the parallel one takes every row's start from Bp,
// so Bp must come from a first pass with the same arguments. Form and the bool Sorted choose at
// compile time between scanning a row and searching it.
enum class Form { Scan, Check, Sorted };

[[noreturn]] void submatrix_output_short(uint64_t out) {
    throw Error(PyExc_ValueError,
                format("the submatrix needs more than the %llu entries of Bj and Bx", (unsigned long long)out));
}

// Row selection checked against Ap: 0 <= ir0 <= ir1 <= len(Ap) - 1 and fewer
// than 2^32 rows.  Returns the number of selected rows.
template <class I>
uint32_t selected_rows(const OptArr<const I>& Ap, I ir0, I ir1) {
    // An empty Ap gives -1 here, and no ir1 can pass the test below, so callers may read ap[ir0]
    // and ap[ir1] once this returns.
    const long long rows = (long long)len(Ap) - 1;
    if (!(0 <= ir0 && ir0 <= ir1 && (long long)ir1 <= rows))
        throw Error(PyExc_ValueError,
                    format("the rows %lld to %lld are not a range of the %lld rows of Ap (0 <= ir0 <= ir1 <= %lld)",
                           (long long)ir0, (long long)ir1, rows < 0 ? 0LL : rows, rows < 0 ? 0LL : rows));
    const unsigned long long n = (unsigned long long)(ir1 - ir0);
    // Keeps the narrowing to uint32_t lossless.
    require(n <= 0xffffffffull, "a selection of %s rows exceeds 4,294,967,295 rows", commas(n).c_str());
    return (uint32_t)n;
}


// Run [s, t) of a sorted row [b, e) with columns in [ic0, ic1).
template <class I>
inline void sorted_run(const I* Aj, I b, I e, I ic0, I ic1, I& s, I& t) {
    // Both results are positions in Aj, not offsets in the row. The second search starts at s, so
    // t never falls before s, even if ic1 < ic0. Columns 1 3 3 7 stored at [10, 14) with ic0 = 3
    // and ic1 = 7 give s = 11 and t = 13, two entries.
    s = lower_bound(Aj, b, (I)(e - b), ic0);
    t = lower_bound(Aj, s, (I)(e - s), ic1);
}

// Kept entries of row [b, e).
template <class I>
inline I count_scan(const I* Aj, I b, I e, I ic0, I ic1) {
    // Tests every entry, so the row may be in any order and duplicates count one by one. The two
    // comparisons are joined with & and added as 0 or 1, which avoids a branch per entry.
    I cnt = 0;
    for (I j = b; j < e; ++j) cnt += (I)((Aj[j] >= ic0) & (Aj[j] < ic1));
    return cnt;
}

// Order test of row [b, e): clears canonical on prev >= cur, sorted on prev > cur.
template <class I>
inline void order_test(const I* Aj, I b, I e, int& canon, int& sorted) {
    // The flags are only ever cleared, so one pair started at 1 can gather the verdict over many
    // rows. Columns 2 5 5 clear canon alone, 5 2 clears both, and a row of one entry changes
    // neither.
    int nc = 0, ns = 0;
    for (I j = b + 1; j < e; ++j) {
        nc |= Aj[j - 1] >= Aj[j];
        ns |= Aj[j - 1] > Aj[j];
    }
    if (nc) canon = 0;
    if (ns) sorted = 0;
}

template <Form F, class I>
std::pair<bool, bool> first_pass(const OptArr<const I>& Ap, const OptArr<const I>& Aj, I ir0, I ir1, I ic0, I ic1,
                                 OptArr<I>& Bp, uint32_t num_threads) {
    const uint32_t new_n_row = selected_rows(Ap, ir0, ir1);
    require(len(Bp) >= (uint64_t)new_n_row + 1, "Bp holds %lld entries, fewer than ir1 - ir0 + 1 = %llu",
            (long long)len(Bp), (unsigned long long)new_n_row + 1);
    I* bp = Bp.data();
    bp[0] = 0;
    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const uint64_t lim = len(Aj);
    // Work is estimated as the selected rows plus the stored entries they span, not the entries
    // kept, which are still unknown.
    const uint64_t T =
        capped_team(num_threads, new_n_row, {new_n_row + span_entries(ap[ir0], ap[ir1], lim), grain::kEntries});

    // Takes r as a row of Ap, while Bp is indexed from 0 at row ir0. The flags change only in the
    // Check form.
    auto count = [&](uint64_t r, int& canon, int& sorted) -> I {
        I b, e;
        if (!row_span(ap, r, lim, b, e)) return 0;
        if constexpr (F == Form::Sorted) {
            I s, t;
            sorted_run(aj, b, e, ic0, ic1, s, t);
            return (I)(t - s);
        } else {
            // Looks at the whole row, including columns outside [ic0, ic1), so the verdict is
            // about the selected rows of A rather than the extracted part.
            if constexpr (F == Form::Check) order_test(aj, b, e, canon, sorted);
            return count_scan(aj, b, e, ic0, ic1);
        }
    };

    if (T <= 1) {
        int canon = 1, sorted = 1;
        unsigned long long total = 0;
        for (uint64_t k = 0; k < new_n_row; ++k) {
            total += (unsigned long long)count((uint64_t)ir0 + k, canon, sorted);
            // The total is kept in 64 bits and checked before it is narrowed to I. Counts 2, 0, 3
            // give Bp = 0, 2, 2, 5.
            check_nnz<I>(total);
            bp[k + 1] = (I)total;
            if constexpr (F != Form::Sorted) check_signals_every_8192((uint32_t)k);
        }
        // Outside the Check form both flags are still 1, so the pair carries no information there.
        return {canon != 0, sorted != 0};
    }
    // Pieces collect their verdict in local ints and touch these shared flags at most once each,
    // at their end.
    std::atomic<int> canon_flag{1}, sorted_flag{1};
    // The view starts at ir0, so the shares come out as positions k relative to the selection: k
    // indexes Bp directly and ir0 + k is the row to read.
    const OptArr<const I> rows = sub_view(Ap, (uint64_t)ir0, (uint64_t)new_n_row + 1);
    const uint64_t P = pieces_for(T, new_n_row);
    parallel_pieces(T, P, [&](uint64_t s) {
        const auto rr = row_share(rows, s, P);
        int canon = 1, sorted = 1;
        for (uint64_t k = rr.first; k < rr.end; ++k) {
            // Stores a bare count, since the sum of earlier rows is not known inside a piece.
            bp[k + 1] = count((uint64_t)ir0 + k, canon, sorted);
            if constexpr (F != Form::Sorted) check_signals_every_8192((uint32_t)k);
        }
        if constexpr (F == Form::Check) {
            if (!canon) clear_flag(canon_flag);
            if (!sorted) clear_flag(sorted_flag);
        }
    });
    // Runs after all pieces are done and turns the counts into pointers in place; bp[0] is already
    // 0.
    unsigned long long total = 0;
    for (uint64_t k = 1; k <= new_n_row; ++k) {
        total += (unsigned long long)bp[k];
        check_nnz<I>(total);
        bp[k] = (I)total;
    }
    return {canon_flag.load() != 0, sorted_flag.load() != 0};
}

template <bool Sorted, class I, class W>
void second_pass(const OptArr<const I>& Ap, const OptArr<const I>& Aj, const OptArr<const W>& Ax, I ir0, I ir1, I ic0,
                 I ic1, const OptArr<I>& Bp, OptArr<I>& Bj, OptArr<W>& Bx, uint32_t num_threads) {
    const uint32_t new_n_row = selected_rows(Ap, ir0, ir1);
    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const W* ax = Ax.data();
    I* bj = Bj.data();
    W* bx = Bx.data();
    // Aj and Ax are read at the same positions, so the shorter one sets the limit.
    const uint64_t lim = min_len(Aj, Ax);
    const uint64_t out = min_len(Bj, Bx);
    const uint64_t T = capped_team(num_threads, new_n_row, {new_n_row + out, grain::kEntries});
    using UI = U<I>;
    const UI uic0 = (UI)ic0;

    auto short_output = [out]() { submatrix_output_short(out); };
    // Write the kept entries of row r from position kk; returns the next position.
    auto write_row = [&](uint64_t r, uint64_t kk) -> uint64_t {
        I b, e;
        if (!row_span(ap, r, lim, b, e)) return kk;
        if constexpr (Sorted) {
            I s, t;
            sorted_run(aj, b, e, ic0, ic1, s, t);
            // Comes before the room test, so a row that keeps nothing cannot raise an error.
            if (s >= t) return kk;
            const uint64_t cnt = (uint64_t)(t - s);
            // kk > out is tested first because out - kk would otherwise wrap to a huge value and
            // let the row through.
            if (kk > out || cnt > out - kk) short_output();
            for (uint64_t m = 0; m < cnt; ++m) {
                bj[kk + m] = (I)((UI)aj[s + m] - uic0);
                bx[kk + m] = ax[s + m];
            }
            return kk + cnt;
        } else {
            // If all stored entries of the row would fit, no kept entry can overrun, and the loop
            // needs no check per entry.
            if (kk <= out && (uint64_t)(e - b) <= out - kk) {
                for (I j = b; j < e; ++j) {
                    const I a = aj[j];
                    if (a >= ic0 && a < ic1) {
                        bj[kk] = (I)((UI)a - uic0);
                        bx[kk] = ax[j];
                        ++kk;
                    }
                }
            } else {
                // The row might not fit, so each kept entry is checked. With out = 10, kk = 8 and
                // five stored entries, two kept ones still succeed at 8 and 9; a third raises the
                // error after those two are written.
                for (I j = b; j < e; ++j) {
                    const I a = aj[j];
                    if (a >= ic0 && a < ic1) {
                        if (kk >= out) short_output();
                        bj[kk] = (I)((UI)a - uic0);
                        bx[kk] = ax[j];
                        ++kk;
                    }
                }
            }
            return kk;
        }
    };

    if (T <= 1) {
        // Rows are written back to back from 0 and Bp is not read on this path.
        uint64_t kk = 0;
        for (uint64_t k = 0; k < new_n_row; ++k) {
            kk = write_row((uint64_t)ir0 + k, kk);
            if constexpr (!Sorted) check_signals_every_8192((uint32_t)k);
        }
        return;
    }
    // Only the start of each row is needed, so the final pointer of Bp may be absent.
    require(len(Bp) >= new_n_row, "Bp holds %lld entries, fewer than ir1 - ir0 = %u", (long long)len(Bp), new_n_row);
    const I* bp = Bp.data();
    const OptArr<const I> rows = sub_view(Ap, (uint64_t)ir0, (uint64_t)new_n_row + 1);
    const uint64_t P = pieces_for(T, new_n_row);
    parallel_pieces(T, P, [&](uint64_t s) {
        const auto rr = row_share(rows, s, P);
        for (uint64_t k = rr.first; k < rr.end && alive(); ++k) {
            const I kk = bp[k];
            // Must precede the cast to uint64_t, which would turn -1 into 2^64 - 1.
            require(kk >= 0, "Bp[%llu] = %lld is negative", (unsigned long long)k, (long long)kk);
            write_row((uint64_t)ir0 + k, (uint64_t)kk);
            if constexpr (!Sorted) check_signals_every_8192((uint32_t)k);
        }
    });
}

}  // namespace

template <class I>
void get_csr_submatrix1(uint32_t, uint32_t, OptArr<const I> Ap, OptArr<const I> Aj, I ir0, I ir1, I ic0, I ic1,
                        OptArr<I> Bp, uint32_t num_threads) {
    // The Scan form never tests order, so the returned pair is dropped.
    first_pass<Form::Scan>(Ap, Aj, ir0, ir1, ic0, ic1, Bp, num_threads);
}

template <class I>
std::pair<bool, bool> get_csr_submatrix1_check(uint32_t, uint32_t, OptArr<const I> Ap, OptArr<const I> Aj, I ir0,
                                               I ir1, I ic0, I ic1, OptArr<I> Bp, uint32_t num_threads) {
    return first_pass<Form::Check>(Ap, Aj, ir0, ir1, ic0, ic1, Bp, num_threads);
}

template <class I>
void get_csr_submatrix1_sorted(uint32_t, uint32_t, OptArr<const I> Ap, OptArr<const I> Aj, I ir0, I ir1, I ic0,
                               I ic1, OptArr<I> Bp, uint32_t num_threads) {
    first_pass<Form::Sorted>(Ap, Aj, ir0, ir1, ic0, ic1, Bp, num_threads);
}

template <class I, class W>
void get_csr_submatrix2(uint32_t, uint32_t, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax, I ir0, I ir1,
                        I ic0, I ic1, OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx, uint32_t num_threads) {
    second_pass<false>(Ap, Aj, Ax, ir0, ir1, ic0, ic1, Bp, Bj, Bx, num_threads);
}

template <class I, class W>
void get_csr_submatrix2_sorted(uint32_t, uint32_t, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax, I ir0,
                               I ir1, I ic0, I ic1, OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx, uint32_t num_threads) {
    // Needs non-decreasing columns in each row; nothing here tests that, and
    // get_csr_submatrix1_check can report it beforehand.
    second_pass<true>(Ap, Aj, Ax, ir0, ir1, ic0, ic1, Bp, Bj, Bx, num_threads);
}

#define TOVAN_SUB1(NAME, R, I) \
    template R NAME<I>(uint32_t, uint32_t, OptArr<const I>, OptArr<const I>, I, I, I, I, OptArr<I>, uint32_t);
#define TOVAN_SUB2(NAME, I, W)                                                                                  \
    template void NAME<I, W>(uint32_t, uint32_t, OptArr<const I>, OptArr<const I>, OptArr<const W>, I, I, I, I, \
                             OptArr<I>, OptArr<I>, OptArr<W>, uint32_t);
// Pair stands in for std::pair<bool, bool>, whose comma would split the macro argument. The alias
// may follow this definition because the name is looked up only where the macro is expanded.
#define TOVAN_SUB_ALL(I)                                                                                      \
    TOVAN_SUB1(get_csr_submatrix1, void, I)                                                                   \
    TOVAN_SUB1(get_csr_submatrix1_sorted, void, I)                                                            \
    TOVAN_SUB1(get_csr_submatrix1_check, Pair, I)                                 \
    TOVAN_SUB2(get_csr_submatrix2, I, unsigned)                                                               \
    TOVAN_SUB2(get_csr_submatrix2, I, unsigned long long)                                                     \
    TOVAN_SUB2(get_csr_submatrix2_sorted, I, unsigned)                                                        \
    TOVAN_SUB2(get_csr_submatrix2_sorted, I, unsigned long long)
using Pair = std::pair<bool, bool>;
// The template bodies live in this source file, so other sources can link only to the combinations
// instantiated here: two index types, and two word types for the second pass.
TOVAN_SUB_ALL(int)
TOVAN_SUB_ALL(long long)

void define_get_csr_submatrix1(Module& m) {
    // The names follow the parameter order of the kernel, so a change to its signature has to be
    // repeated in this string.
    m.generic<IndexT>("get_csr_submatrix1", "n_row n_col Ap Aj ir0 ir1 ic0 ic1 Bp num_threads",
                      TOVAN_KERNEL(get_csr_submatrix1));
}

void define_get_csr_submatrix1_check(Module& m) {
    m.generic<IndexT>("get_csr_submatrix1_check", "n_row n_col Ap Aj ir0 ir1 ic0 ic1 Bp num_threads",
                      TOVAN_KERNEL(get_csr_submatrix1_check));
}

void define_get_csr_submatrix1_sorted(Module& m) {
    m.generic<IndexT>("get_csr_submatrix1_sorted", "n_row n_col Ap Aj ir0 ir1 ic0 ic1 Bp num_threads",
                      TOVAN_KERNEL(get_csr_submatrix1_sorted));
}

void define_get_csr_submatrix2(Module& m) {
    m.generic<IndexT, WordT>("get_csr_submatrix2", "n_row n_col Ap Aj Ax ir0 ir1 ic0 ic1 Bp Bj Bx num_threads",
                             TOVAN_KERNEL(get_csr_submatrix2));
}

void define_get_csr_submatrix2_sorted(Module& m) {
    m.generic<IndexT, WordT>("get_csr_submatrix2_sorted", "n_row n_col Ap Aj Ax ir0 ir1 ic0 ic1 Bp Bj Bx num_threads",
                             TOVAN_KERNEL(get_csr_submatrix2_sorted));
}

}  // namespace tovan::rowkit
