// Column and outer indexing in two passes.
#include "colindex.hpp"
#include "kcommon.hpp"
#include "registrars.hpp"

#include <memory>

namespace tovan::rowkit {

namespace {

// Columns up to which the passes keep a per-column table of bytes (small
// enough that a lookup there stays in the first-level cache).
constexpr uint64_t TABLE_MAX = 65536;

// Selector values are used as unsigned 32-bit column or row numbers.
template <class C>
inline uint32_t as_u32(C v) {
    // A negative selector wraps to a large number here: -1 becomes 4294967295, which the callers'
    // range tests then reject, so one unsigned comparison covers both ends.
    return (uint32_t)(U<C>)v;
}

// Every selected column must be a column of A (and so an entry of col_offsets).
template <class C>
void check_columns(const OptArr<const C>& sel, uint64_t n, uint32_t n_col, const char* what) {
    for (uint64_t c = 0; c < n; ++c) {
        const uint32_t j = as_u32(sel[c]);
        if (j >= n_col)
            throw Error(PyExc_ValueError,
                        format("%s[%llu] selects column %u of a matrix with %u columns", what,
                               (unsigned long long)c, j, n_col));
    }
}

// Counting and cumulation shared by both first passes.
// Serial rule (T <= 1): all of col_offsets is cleared; otherwise its first
// n_col counters.  Zeroing costs less than starting a region for it.
template <class C, class I>
void clear_offsets(OptArr<I>& col_offsets, uint32_t n_col, uint64_t T) {
    // Entries past n_col are left as they were when T is above 1, so a caller must not expect
    // zeros there.
    std::fill(col_offsets.begin(), T <= 1 ? col_offsets.end() : col_offsets.begin() + n_col, (I)0);
}

// Indexes co without a test, so check_columns must have accepted the selection first. A column
// selected twice counts twice: the selection [2, 0, 2] over three columns gives the counts {1, 0,
// 2}.
template <class C, class I>
void count_columns(const OptArr<const C>& sel, uint64_t n, I* co) {
    for (uint64_t c = 0; c < n; ++c) co[as_u32(sel[c])] += 1;
}

// Turns the counts into the end of each column's run in col_order: {1, 0, 2} becomes {1, 1, 3}.
// Column j then owns [co[j - 1], co[j]), column 0 starts at 0, and an unselected column has an
// empty run. The sums cannot overflow I, because both first passes bound the size of the selection
// by index_max beforehand.
template <class I>
void cumulate(I* co, uint32_t n_col) {
    for (uint32_t j = 1; j < n_col; ++j) co[j] += co[j - 1];
}

// Takes the index as signed, so the message shows a negative entry as it is stored and not as the
// large unsigned number that failed the comparison.
[[noreturn, gnu::noinline, gnu::cold]] void not_a_column(long long jj, long long j, uint32_t n_col) {
    throw Error(PyExc_ValueError, format("Aj[%lld] = %lld is not a column of a matrix with %u columns", jj, j, n_col));
}

// Selection counts of the columns as bytes, when every count fits one
// (null otherwise): the row totals then gather from a small table.
template <class I>
const uint8_t* count_table(const I* co, uint32_t n_col, uint8_t* table) {
    if (n_col > TABLE_MAX) return nullptr;
    for (uint32_t j = 0; j < n_col; ++j) {
        // One count above 255 gives up the whole table. Its partly filled bytes do no harm, since
        // the caller then reads co instead.
        if (co[j] > 255) return nullptr;
        table[j] = (uint8_t)co[j];
    }
    return table;
}

// Number of result entries that row r of A yields: the sum of the selection
// counts of its columns (counted in 64 bits).
template <class I, class T>
inline unsigned long long row_total(const I* Ap, const I* Aj, uint64_t lim, const T* co, uint32_t n_col, uint64_t r) {
    I b, e;
    if (!row_span(Ap, r, lim, b, e)) return 0;
    unsigned long long s = 0;
    for (I jj = b; jj < e; ++jj) {
        // As an unsigned number a negative column is larger than any n_col, so the single test
        // below rejects it together with columns that are too large.
        const U<I> j = (U<I>)Aj[jj];
        if (__builtin_expect(j >= n_col, 0)) not_a_column((long long)jj, (long long)Aj[jj], n_col);
        s += (unsigned long long)co[j];
    }
    return s;
}

// Running totals of per-row counts in Bp[1..n] (64-bit, checked).
template <class I>
void running_totals(I* Bp, uint64_t n) {
    // Bp[0] is neither read nor written, so the caller sets it to 0. The counts {3, 0, 2} in
    // Bp[1..3] become {3, 3, 5}.
    unsigned long long t = 0;
    for (uint64_t i = 1; i <= n; ++i) {
        t += (unsigned long long)Bp[i];
        // The total is tested while still in 64 bits; after the narrowing below an overflow could
        // no longer be seen.
        check_nnz<I>(t);
        Bp[i] = (I)t;
    }
}

// Failures of the emission step, kept out of its loop.
[[noreturn, gnu::noinline, gnu::cold]] void bad_column(uint64_t jj, long long j, uint64_t n_co) {
    throw Error(PyExc_ValueError, format("Aj[%llu] = %lld is not a column counted in col_offsets (%llu entries)",
                                         (unsigned long long)jj, j, (unsigned long long)n_co));
}
[[noreturn, gnu::noinline, gnu::cold]] void bad_run(long long prev, long long offset, uint64_t n_order) {
    throw Error(PyExc_ValueError, format("col_offsets run %lld to %lld lies outside col_order (%llu entries)", prev,
                                         offset, (unsigned long long)n_order));
}
[[noreturn, gnu::noinline, gnu::cold]] void short_output(uint64_t out_lim) {
    throw Error(PyExc_ValueError,
                format("the result needs more than the %llu entries of Bj and Bx", (unsigned long long)out_lim));
}

// The arrays of the second passes and the emission of one stored entry.
template <class I, class W>
struct Emit {
    // Positions in the column selection, grouped by the matrix column they select; these become
    // the column numbers of the result.
    const long long* order;
    uint64_t n_order;
    // The running totals left by the first pass, not the counts: the run of column j in order ends
    // at co[j] and starts where the previous one ends.
    const I* co;
    uint64_t n_co;
    const I* Aj;
    const W* Ax;
    I* Bj;
    W* Bx;
    // The shorter length of Bj and Bx, since both are written at the same positions.
    uint64_t out_lim;

    // Whether col_offsets are non-negative running totals that stay within
    // col_order; then the runs need no test per stored entry.
    bool runs_valid() const {
        // Starting from 0 also rejects a negative first entry. The whole array is tested, not just
        // the matrix's columns: if zeros follow the totals, as in {1, 1, 3, 0}, the result is
        // false and the emission tests each run it uses instead.
        I prev = 0;
        for (uint64_t j = 0; j < n_co; ++j) {
            if (co[j] < prev) return false;
            prev = co[j];
        }
        return (uint64_t)prev <= n_order;
    }

    // With `chosen` (valid runs only), chosen[j] tells whether column j is
    // chosen at all, so that most entries are passed over with one lookup in
    // a small table.
    uint64_t run(uint64_t b, uint64_t e, uint64_t n, bool valid, const uint8_t* chosen = nullptr) const {
        // The table implies valid runs, so there is no variant that has a table but still tests
        // its runs.
        if (chosen) return run_t<true, true>(b, e, n, chosen);
        return valid ? run_t<true, false>(b, e, n, nullptr) : run_t<false, false>(b, e, n, nullptr);
    }

    // Fills `table` (n_co entries) for `run`; false when the table does not apply.
    bool chosen_table(bool valid, uint8_t* table) const {
        // Only when the totals never decrease does a difference from the previous one mean a
        // non-empty run, which is why the table needs valid runs. The totals {2, 2, 5} give the
        // bytes {1, 0, 1}.
        if (!valid || n_co > TABLE_MAX) return false;
        I prev = 0;
        for (uint64_t j = 0; j < n_co; ++j) {
            table[j] = co[j] != prev;
            prev = co[j];
        }
        return true;
    }

    // Emit the stored entries [b, e) from output position n; returns the next
    // position.  The fields are read into locals once, since the output
    // stores may alias them as far as the compiler knows.
    template <bool Valid, bool Table>
    [[gnu::noinline, gnu::optimize("no-tree-vectorize")]] uint64_t run_t(uint64_t b, uint64_t e, uint64_t n,
                                                                        const uint8_t* chosen) const {
        const long long* const order_ = order;
        const uint64_t n_order_ = n_order, n_co_ = n_co, out_lim_ = out_lim;
        const I* const co_ = co;
        const I* const aj = Aj;
        const W* const ax = Ax;
        I* const bj = Bj;
        W* const bx = Bx;
        for (uint64_t jj = b; jj < e; ++jj) {
            // The test against n_co_ must come before the lookups in chosen and co_, which have no
            // bounds test of their own. Reading the index as unsigned makes it catch negative
            // columns too.
            const U<I> j = (U<I>)aj[jj];
            if (__builtin_expect(j >= n_co_, 0)) bad_column(jj, (long long)aj[jj], n_co_);
            if constexpr (Table) {
                if (!chosen[j]) continue;
            }
            const I offset = co_[j];
            // With the totals {2, 2, 5}, an entry in column 2 has prev = 2 and offset = 5 and is
            // emitted three times, from order_[2], order_[3] and order_[4]. An entry in column 1
            // has equal bounds and emits nothing.
            const I prev = j > 0 ? co_[j - 1] : (I)0;
            if (offset > prev) {
                // Only an invalid set of totals needs this. Because offset > prev already holds,
                // testing the lower end for a sign and the upper end against col_order covers the
                // whole run.
                if (!Valid && __builtin_expect(prev < 0 || (uint64_t)offset > n_order_, 0))
                    bad_run(prev, offset, n_order_);
                const uint64_t cnt = (uint64_t)(offset - prev);
                // Tested before the first store of the run, so nothing is written past Bj or Bx.
                // Subtracting n from the limit, after n itself has been compared, avoids the wrap
                // that n + cnt could have.
                if (__builtin_expect(n > out_lim_ || cnt > out_lim_ - n, 0)) short_output(out_lim_);
                const W v = ax[jj];
                const long long* o = order_ + prev;
                for (uint64_t k = 0; k < cnt; ++k) {
                    // The copies follow the order of col_order within a run and the stored order
                    // of A between runs, so the columns of a result row are not necessarily
                    // ascending.
                    bj[n + k] = (I)o[k];
                    bx[n + k] = v;
                }
                n += cnt;
            }
        }
        return n;
    }
};

// Rows of A in a second pass: T for an Ap of `rows` rows and `entries` to
// move, 0 when it has no rows.
inline uint64_t second_pass_threads(uint32_t num_threads, long long rows, uint64_t entries) {
    // The callers treat 0 like 1 and take their serial branch, so a matrix without rows never
    // reaches the cutting into pieces.
    if (rows <= 0) return 0;
    return capped_team(num_threads, (uint64_t)rows, {(uint64_t)rows + entries, grain::kScatter});
}

}  // namespace

// ---------------------------------------------------------------------------
// Column indexing.

// The first pass's totals: Bp[i + 1] = entries of result row i (matrix row
// row_of(i)) that the selection keeps, as running totals; in parallel each
// piece (share(p, P) gives the result rows of piece p of P), taken as threads
// come free, writes its own rows' counts and they are summed afterwards.  The column counts then become offsets.
template <class I, class RowOf, class Share>
void first_pass_totals(const I* ap, const I* aj, uint64_t lim, I* co, uint32_t n_col, I* bp, uint64_t n, uint64_t T,
                       RowOf row_of, Share share) {
    // Generic over the type of the counts, so the same loops serve the byte table and the
    // full-width counters. Both give the same totals, because the table is used only when it holds
    // each count exactly.
    auto totals = [&](const auto* counts) {
        if (T <= 1) {
            // The serial form writes the running total directly and needs no second sweep over bp.
            unsigned long long total = 0;
            for (uint64_t i = 0; i < n; ++i) {
                total += row_total(ap, aj, lim, counts, n_col, row_of(i));
                check_nnz<I>(total);
                bp[i + 1] = (I)total;
            }
            return;
        }
        const uint64_t P = pieces_for(T, n);
        // A piece writes only bp[i + 1] for its own rows, so pieces do not touch each other's
        // results and may finish in any order. Until running_totals has run, bp holds separate
        // counts and not offsets.
        parallel_pieces(T, P, [&](uint64_t s) {
            const Range r = share(s, P);
            for (uint64_t i = r.first; i < r.end; ++i) {
                const unsigned long long t = row_total(ap, aj, lim, counts, n_col, row_of(i));
                check_nnz<I>(t);
                bp[i + 1] = (I)t;
            }
        });
        running_totals(bp, n);
    };
    // The bytes start uninitialised; count_table sets the first n_col of them, and row_total looks
    // up no column beyond those.
    const std::unique_ptr<uint8_t[]> table_mem(new uint8_t[TABLE_MAX]);
    uint8_t* const table_buf = table_mem.get();
    if (const uint8_t* table = count_table(co, n_col, table_buf))
        totals(table);
    else
        totals((const I*)co);
    // This has to stay last: the row totals above need the counts, which are overwritten here by
    // the offsets that the second pass reads.
    cumulate(co, n_col);
}

// First pass of column indexing. It leaves the ends of the column runs in col_offsets and the row
// offsets of the result in Bp, so Bp[n_row] is the number of entries that Bj and Bx must hold in
// the second pass. With the selection [2, 0, 2], a row storing columns 0 and 2 contributes 1 + 2 =
// 3 entries.
template <class C, class I>
void csr_column_index1(uint32_t n_idx, OptArr<const C> col_idxs, uint32_t n_row, uint32_t n_col,
                       OptArr<const I> Ap, OptArr<const I> Aj, OptArr<I> col_offsets, OptArr<I> Bp,
                       uint32_t num_threads) {
    require(len(col_idxs) >= n_idx, "col_idxs holds %lld entries, fewer than n_idx = %u", (long long)len(col_idxs),
            n_idx);
    require(len(col_offsets) >= n_col, "col_offsets holds %lld entries, fewer than n_col = %u",
            (long long)len(col_offsets), n_col);
    require(len(Bp) >= (uint64_t)n_row + 1, "Bp holds %lld entries, fewer than n_row + 1 = %llu", (long long)len(Bp),
            (unsigned long long)n_row + 1);
    require(n_row == 0 || len(Ap) >= (uint64_t)n_row + 1, "Ap holds %lld entries, fewer than n_row + 1 = %llu",
            (long long)len(Ap), (unsigned long long)n_row + 1);
    // The running totals in col_offsets end at n_idx, so this one test keeps all of them within I.
    if ((long long)n_idx > index_max<I>)
        throw Error(PyExc_OverflowError, format("a selection of %s columns does not fit the index type",
                                                commas(n_idx).c_str()));
    // Runs before the counters are cleared, so a bad selection raises with col_offsets and Bp
    // still unchanged.
    check_columns(col_idxs, n_idx, n_col, "col_idxs");

    const uint64_t T = capped_team(num_threads, n_row, {(uint64_t)n_row + len(Aj), grain::kEntries});
    I* co = col_offsets.data();
    I* bp = Bp.data();
    // The extent to clear follows the requested threads capped by the rows, not the T above, which
    // also depends on the amount of work. A run that ends up serial can therefore still leave the
    // tail of col_offsets alone.
    clear_offsets<C, I>(col_offsets, n_col, capped(num_threads, n_row));
    count_columns(col_idxs, n_idx, co);
    bp[0] = 0;

    // Ap may be longer than n_row + 1; the view keeps row_share from handing out rows that Bp has
    // no room for.
    const OptArr<const I> rows = sub_view(Ap, 0, (uint64_t)n_row + 1);
    first_pass_totals(
        Ap.data(), Aj.data(), len(Aj), co, n_col, bp, n_row, T, [](uint64_t i) { return (uint32_t)i; },
        [&](uint64_t s, uint64_t P) {
            const auto rr = row_share(rows, s, P);
            return Range{(uint64_t)rr.first, (uint64_t)rr.end};
        });
}

// The second pass's per-column table of bytes, when the selection allows
// one (`table` is null otherwise).
struct ColumnTable {
    // Must be declared before table: members are initialised in declaration order, and the
    // constructor reads mem to set table.
    std::unique_ptr<uint8_t[]> mem{new uint8_t[TABLE_MAX]};
    const uint8_t* table;
    template <class E>
    ColumnTable(const E& emit, bool valid) : table(emit.chosen_table(valid, mem.get()) ? mem.get() : nullptr) {}
};

// Second pass of column indexing: copies each stored entry once for every time its column was
// selected. col_offsets must be as the first pass left it, and col_order must list the selection
// positions column by column. For the selection [2, 0, 2] that is [1, 0, 2] with offsets {1, 1,
// 3}, so an entry of column 2 goes to result columns 0 and 2.
template <class I, class W>
void csr_column_index2(OptArr<const long long> col_order, OptArr<const I> col_offsets, I nnz, OptArr<const I> Ap,
                       OptArr<const I> Aj, OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj, OptArr<W> Bx,
                       uint32_t num_threads) {
    const Emit<I, W> emit{col_order.data(), len(col_order), col_offsets.data(), len(col_offsets), Aj.data(),
                          Ax.data(),        Bj.data(),      Bx.data(),          min_len(Bj, Bx)};
    const bool valid = emit.runs_valid();
    const ColumnTable columns(emit, valid);
    // Points into columns, which must therefore outlive every use of it, the parallel pieces
    // included.
    const uint8_t* table = columns.table;
    const long long rows = (long long)len(Ap) - 1;
    // Here nnz only sizes the team, so it is clipped to the arrays. The serial branch rejects an
    // nnz that is too large; the parallel one takes its entries from Ap.
    const uint64_t T =
        second_pass_threads(num_threads, rows, nnz > 0 ? std::min<uint64_t>((uint64_t)nnz, min_len(Aj, Ax)) : 0);
    if (T <= 1) {
        if (nnz <= 0) return;
        require((uint64_t)nnz <= min_len(Aj, Ax), "nnz = %lld exceeds the %llu entries of Aj and Ax", (long long)nnz,
                (unsigned long long)min_len(Aj, Ax));
        // Signal test after every 2^20 stored entries.
        uint64_t n = 0;
        // Result rows keep the order of the matrix rows, so the entries can be walked straight
        // through without Ap or Bp, with n carrying the output position from block to block. For
        // nnz = 2,500,000 the blocks end at 1,048,576, 2,097,152 and 2,500,000; the last is short
        // and skips the signal test.
        for (uint64_t b = 0; b < (uint64_t)nnz; b += 1u << 20) {
            const uint64_t e = std::min<uint64_t>((uint64_t)nnz, b + (1u << 20));
            n = emit.run(b, e, n, valid, table);
            if (e - b == 1u << 20) check_signals();
        }
        return;
    }
    // Only the start of each row is read, so the final total in Bp is not required here.
    require(len(Bp) >= (uint64_t)rows, "Bp holds %lld entries, fewer than the %lld rows of Ap", (long long)len(Bp),
            rows);
    const I* ap = Ap.data();
    const I* bp = Bp.data();
    const uint64_t lim = min_len(Aj, Ax);
    const uint64_t P = pieces_for(T, (uint64_t)rows);
    // Each row is written from its own offset in Bp, so pieces can run in any order without
    // knowing how much the others emit. This relies on Bp coming from a first pass over the same
    // matrix and selection; otherwise rows could overlap.
    parallel_pieces(T, P, [&](uint64_t s) {
        const auto rr = row_share(Ap, s, P);
        for (uint64_t row = rr.first; row < rr.end; ++row) {
            I b, e;
            if (row_span(ap, row, lim, b, e)) {
                // Tested before the cast to unsigned below, which would turn a negative offset
                // into a huge position.
                require(bp[row] >= 0, "Bp[%llu] = %lld is negative", (unsigned long long)row, (long long)bp[row]);
                emit.run((uint64_t)b, (uint64_t)e, (uint64_t)bp[row], valid, table);
            }
            check_signals_every_8192((uint32_t)row);
        }
    });
}

// ---------------------------------------------------------------------------
// Outer indexing.

template <class R, class C, class I>
void csr_outer_index1(OptArr<const R> row_indices, OptArr<const C> col_indices, uint32_t num_columns,
                      OptArr<const I> Ap, OptArr<const I> Aj, OptArr<I> col_offsets, OptArr<I> Bp,
                      uint32_t num_threads) {
    const uint64_t nri = len(row_indices), nci = len(col_indices);
    // Makes the casts of nri to 32 bits further down lossless.
    require(nri <= 0xffffffffull, "row_indices holds %llu entries; at most 4,294,967,295 rows can be selected",
            (unsigned long long)nri);
    require(len(col_offsets) >= num_columns, "col_offsets holds %lld entries, fewer than num_columns = %u",
            (long long)len(col_offsets), num_columns);
    require(len(Bp) >= nri + 1, "Bp holds %lld entries, fewer than len(row_indices) + 1 = %llu", (long long)len(Bp),
            (unsigned long long)nri + 1);
    if ((long long)nci > index_max<I>)
        throw Error(PyExc_OverflowError, format("a selection of %s columns does not fit the index type",
                                                commas(nci).c_str()));
    // An empty Ap counts as a matrix without rows; subtracting 1 from its length unconditionally
    // would wrap.
    const uint64_t n_rows_a = len(Ap) ? len(Ap) - 1 : 0;
    for (uint64_t i = 0; i < nri; ++i) {
        const uint32_t r = as_u32(row_indices[i]);
        if (r >= n_rows_a)
            throw Error(PyExc_ValueError, format("row_indices[%llu] selects row %u of a matrix with %llu rows",
                                                 (unsigned long long)i, r, (unsigned long long)n_rows_a));
    }
    check_columns(col_indices, nci, num_columns, "col_indices");

    // Work: the selected rows at the matrix's mean row length.
    const uint64_t mean_row = len(Ap) > 1 ? (uint64_t)len(Aj) / (uint64_t)(len(Ap) - 1) : 0;
    // With 1,000 matrix rows and 50,000 entries the mean is 50, so 20 selected rows count as 20 *
    // 51 = 1,020 units of work. It is an estimate and affects only the number of threads, not the
    // result.
    const uint64_t T = capped_team(num_threads, (uint32_t)nri, {(uint64_t)nri * (1 + mean_row), grain::kEntries});
    I* co = col_offsets.data();
    I* bp = Bp.data();
    clear_offsets<C, I>(col_offsets, num_columns, capped(num_threads, (uint32_t)nri));
    count_columns(col_indices, nci, co);
    bp[0] = 0;

    const R* ri = row_indices.data();
    // The pieces are cut by position in the selection and not through Ap, because selected rows
    // may repeat and come in any order. The matrix row is looked up only when a result row is
    // totalled.
    first_pass_totals(
        Ap.data(), Aj.data(), len(Aj), co, num_columns, bp, nri, T, [&](uint64_t i) { return as_u32(ri[i]); },
        [&](uint64_t s, uint64_t P) { return split(nri, P, s); });
}

// Second pass of outer indexing. Result row i is built from matrix row row_indices[i] and written
// from Bp[i], so a row selected twice is emitted twice, at two places. The selections and the
// matrix must be those given to the first pass.
template <class R, class I, class W>
void csr_outer_index2(OptArr<const R> row_indices, OptArr<const long long> col_order, OptArr<const I> col_offsets,
                      I nnz, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax, OptArr<I> Bp, OptArr<I> Bj,
                      OptArr<W> Bx, uint32_t num_threads) {
    (void)nnz;
    const uint64_t nri = len(row_indices);
    require(nri <= 0xffffffffull, "row_indices holds %llu entries; at most 4,294,967,295 rows can be selected",
            (unsigned long long)nri);
    require(len(Bp) >= nri, "Bp holds %lld entries, fewer than len(row_indices) = %llu", (long long)len(Bp),
            (unsigned long long)nri);
    const Emit<I, W> emit{col_order.data(), len(col_order), col_offsets.data(), len(col_offsets), Aj.data(),
                          Ax.data(),        Bj.data(),      Bx.data(),          min_len(Bj, Bx)};
    const bool valid = emit.runs_valid();
    const ColumnTable columns(emit, valid);
    const uint8_t* table = columns.table;
    const long long rows = (long long)len(Ap) - 1;
    // The work is taken from the room in the output rather than from the matrix, since repeated
    // rows can make the result larger than A.
    const uint64_t T = second_pass_threads(num_threads, rows, nri + min_len(Bj, Bx));
    const I* ap = Ap.data();
    const I* bp = Bp.data();
    const R* ri = row_indices.data();
    const uint64_t lim = min_len(Aj, Ax);
    const uint64_t n_rows_a = rows > 0 ? (uint64_t)rows : 0;
    auto one = [&](uint64_t i) {
        const uint32_t row = as_u32(ri[i]);
        // The row number indexes Ap, and this pass receives its own row_indices, so the test of
        // the first pass is repeated here.
        if (row >= n_rows_a)
            throw Error(PyExc_ValueError, format("row_indices[%llu] selects row %u of a matrix with %llu rows",
                                                 (unsigned long long)i, row, (unsigned long long)n_rows_a));
        I b, e;
        if (row_span(ap, row, lim, b, e)) {
            require(bp[i] >= 0, "Bp[%llu] = %lld is negative", (unsigned long long)i, (long long)bp[i]);
            emit.run((uint64_t)b, (uint64_t)e, (uint64_t)bp[i], valid, table);
        }
        check_signals_every_8192((uint32_t)i);
    };
    // Unlike in column indexing, the serial form also places rows through Bp, since the selection
    // decides their order and the stored entries cannot be walked straight through.
    if (T <= 1) {
        for (uint64_t i = 0; i < nri; ++i) one(i);
        return;
    }
    if (nri == 0) return;
    const uint64_t P = pieces_for(T, nri);
    parallel_pieces(T, P, [&](uint64_t s) {
        const Range r = split(nri, P, s);
        for (uint64_t i = r.first; i < r.end && alive(); ++i) one(i);
    });
}

// ---------------------------------------------------------------------------
// Instances.

#define TOVAN_CI1(C, I)                                                                                           \
    template void csr_column_index1<C, I>(uint32_t, OptArr<const C>, uint32_t, uint32_t, OptArr<const I>,        \
                                          OptArr<const I>, OptArr<I>, OptArr<I>, uint32_t);
// The second passes only copy values and never compute with them, so an unsigned type of each
// width, 32 and 64 bits, is enough for W.
#define TOVAN_CI2(I, W)                                                                                           \
    template void csr_column_index2<I, W>(OptArr<const long long>, OptArr<const I>, I, OptArr<const I>,          \
                                          OptArr<const I>, OptArr<const W>, OptArr<I>, OptArr<I>, OptArr<W>,      \
                                          uint32_t);
#define TOVAN_OI1(R, C, I)                                                                                        \
    template void csr_outer_index1<R, C, I>(OptArr<const R>, OptArr<const C>, uint32_t, OptArr<const I>,         \
                                            OptArr<const I>, OptArr<I>, OptArr<I>, uint32_t);
#define TOVAN_OI2(R, I, W)                                                                                        \
    template void csr_outer_index2<R, I, W>(OptArr<const R>, OptArr<const long long>, OptArr<const I>, I,        \
                                            OptArr<const I>, OptArr<const I>, OptArr<const W>, OptArr<I>,         \
                                            OptArr<I>, OptArr<W>, uint32_t);

// Applies the macro M to the four selector types for one index type. For the outer first pass it
// is nested through TOVAN_OI1_R, so row and column selectors vary independently: 4 * 4 * 2 = 32
// instances.
#define TOVAN_SEL_I(M, I) M(int, I) M(unsigned, I) M(long long, I) M(unsigned long long, I)
TOVAN_SEL_I(TOVAN_CI1, int)
TOVAN_SEL_I(TOVAN_CI1, long long)
TOVAN_CI2(int, unsigned)
TOVAN_CI2(int, unsigned long long)
TOVAN_CI2(long long, unsigned)
TOVAN_CI2(long long, unsigned long long)

#define TOVAN_OI1_R(R, I) TOVAN_OI1(R, int, I) TOVAN_OI1(R, unsigned, I) TOVAN_OI1(R, long long, I) \
    TOVAN_OI1(R, unsigned long long, I)
TOVAN_SEL_I(TOVAN_OI1_R, int)
TOVAN_SEL_I(TOVAN_OI1_R, long long)
#define TOVAN_OI2_RI(R, I) TOVAN_OI2(R, I, unsigned) TOVAN_OI2(R, I, unsigned long long)
TOVAN_SEL_I(TOVAN_OI2_RI, int)
TOVAN_SEL_I(TOVAN_OI2_RI, long long)

void define_csr_column_index1(Module& m) {
    m.generic<SelectorT, IndexT>("csr_column_index1", "n_idx col_idxs n_row n_col Ap Aj col_offsets Bp num_threads",
                                 TOVAN_KERNEL(csr_column_index1));
}

void define_csr_column_index2(Module& m) {
    // The names follow the order of the kernel's parameters. col_order is long long in every
    // instance, so it takes no part in the choice of types.
    m.generic<IndexT, WordT>("csr_column_index2", "col_order col_offsets nnz Ap Aj Ax Bp Bj Bx num_threads",
                             TOVAN_KERNEL(csr_column_index2));
}

void define_csr_outer_index1(Module& m) {
    m.generic<SelectorT, SelectorT, IndexT>("csr_outer_index1",
                                            "row_indices col_indices num_columns Ap Aj col_offsets Bp num_threads",
                                            TOVAN_KERNEL(csr_outer_index1));
}

void define_csr_outer_index2(Module& m) {
    // nnz stays in the argument list although the kernel ignores it and takes its row positions
    // from Bp.
    m.generic<SelectorT, IndexT, WordT>("csr_outer_index2",
                                        "row_indices col_order col_offsets nnz Ap Aj Ax Bp Bj Bx num_threads",
                                        TOVAN_KERNEL(csr_outer_index2));
}

}  // namespace tovan::rowkit
