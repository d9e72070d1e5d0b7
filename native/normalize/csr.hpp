// Normalisation of CSR counts: rows are cells.
#pragma once

#include "common.hpp"
#include "frame/corekit_api.hpp"

#include <vector>

namespace tovan::normalize {

template <class V, class I>
struct CsrRows {
    const V* x;
    const I* p;
    uint64_t data_len;
    float* out;
    uint64_t* row_sums;
    const char* pass;   // null: every cell passes

    // Positions [a, b) of row i; false for an empty row.  A non-empty row
    // must lie within data (and so within normalized_data).
    bool bounds(uint64_t i, uint64_t& a, uint64_t& b) const {
        const I s = p[i], e = p[i + 1];
        if (e <= s) return false;
        if (s < 0 || (uint64_t)e > data_len)
            throw Error(PyExc_ValueError,
                        format("indptr must lie within data (row %llu spans [%lld, %lld), len(data) = %llu)",
                               (unsigned long long)i, (long long)s, (long long)e, (unsigned long long)data_len));
        a = (uint64_t)s;
        b = (uint64_t)e;
        return true;
    }

    uint64_t sum(uint64_t a, uint64_t b) const { return sum_counts(x, a, b); }

    // Totals of rows [r0, r1); with `tally`, also the total and the number
    // of the passing rows.
    void sums(uint64_t r0, uint64_t r1, bool tally, uint64_t& total, uint64_t& passing) const {
        uint64_t t = 0, c = 0;
        for (uint64_t i = r0; i < r1; ++i) {
            uint64_t a, b;
            const uint64_t s = bounds(i, a, b) ? sum(a, b) : 0;
            row_sums[i] = s;
            if (tally && (!pass || pass[i])) {
                t += s;
                ++c;
            }
        }
        total = t;
        passing = c;
    }

    // log1p of every scaled value of rows [r0, r1); with `new_row_sums`,
    // also each row's float32 sum of its logs in storage order.
    void logs(uint64_t r0, uint64_t r1, float factor, float* new_row_sums) const {
        CellLogs<V> cell_logs;
        for (uint64_t i = r0; i < r1; ++i) {
            uint64_t a, b;
            if (!bounds(i, a, b)) {
                if (new_row_sums) new_row_sums[i] = 0.0f;
                continue;
            }
            cell_logs.run(x, out, a, b, factor / (float)row_sums[i]);
            if (new_row_sums) {
                float acc = 0.0f;
                for (uint64_t j = a; j < b; ++j) acc += out[j];
                new_row_sums[i] = acc;
            }
        }
    }

    // Method 0: the totals and the logs of each row in one sweep.
    void sums_and_logs(uint64_t r0, uint64_t r1) const {
        CellLogs<V> cell_logs;
        for (uint64_t i = r0; i < r1; ++i) {
            uint64_t a, b;
            if (!bounds(i, a, b)) {
                row_sums[i] = 0;
                continue;
            }
            const uint64_t s = sum(a, b);
            row_sums[i] = s;
            cell_logs.run(x, out, a, b, TARGET_SUM / (float)s);
        }
    }

    // Second pass of method 2: every non-empty row scaled to the new target.
    void rescale(uint64_t r0, uint64_t r1, float target, const float* new_row_sums) const {
        for (uint64_t i = r0; i < r1; ++i) {
            uint64_t a, b;
            if (!bounds(i, a, b)) continue;
            const float g = target / new_row_sums[i];
            for (uint64_t j = a; j < b; ++j) out[j] = g * out[j];
        }
    }
};

// The rows cut the same way for every region: into a few pieces per thread
// of about equal stored entries, taken as threads come free.  Serial (T <=
// 1): one piece of all the rows, run on the calling thread.
template <class I>
struct RowPieces {
    uint64_t T, P;
    const Arr<const I>& indptr;

    // body(q, first, end) for every piece q of rows [first, end).
    template <class F>
    void each(F&& body) const {
        if (T <= 1) {
            body((uint64_t)0, (uint64_t)0, indptr.usize() - 1);
            return;
        }
        parallel_pieces(T, P, [&](uint64_t q) {
            const auto r = corekit::thread_offset(indptr, (uint32_t)q, (uint32_t)P);
            body(q, r.first, r.end);
        });
    }
};

// The sums are integers and every row is scaled alone, so the result does
// not depend on the team: as many threads as the entries pay for.
template <class I>
inline RowPieces<I> row_pieces(uint32_t num_threads, const Arr<const I>& indptr) {
    const uint64_t n = indptr.usize() - 1;
    const I* p = indptr.data();
    const uint64_t T = capped_team(num_threads, n, {n + span_entries(p[0], p[n], ~0ull), grain::kEntries});
    return RowPieces<I>{T, T <= 1 ? 1 : pieces_for(T, n), indptr};
}

// The checks of a call, before anything is written; the bounds of indptr
// only when there are rows to bound.
template <class V, class I>
inline void check_csr(const Arr<const V>& data, const Arr<const I>& indptr, const OptArr<char>& SIEVEL_column,
                      const Arr<float>& normalized_data, const Arr<uint64_t>& row_sums, uint64_t n,
                      uint32_t method_number) {
    const uint64_t L = indptr.usize();
    require(L >= 1 && L - 1 == n, "indptr has %s entries, but num_cells is %s (indptr needs exactly num_cells + 1)",
            commas(L).c_str(), commas(n).c_str());
    if (n > 0xffffffffull)
        throw Error(PyExc_OverflowError,
                    format("num_cells is %s, but rows are numbered with 32 bits", commas(n).c_str()));
    check_cells(row_sums.usize(), method_number != 0, !SIEVEL_column.none(), SIEVEL_column.usize(), n);
    check_output(normalized_data.usize(), data.usize());
    if (n == 0) return;
    const I* p = indptr.data();
    require(p[0] >= 0 && (uint64_t)p[n] <= data.usize(),
            "indptr must lie within data (indptr[0] = %lld, indptr[-1] = %lld, len(data) = %llu)", (long long)p[0],
            (long long)p[n], (unsigned long long)data.usize());
}

// Methods 1 and 2: the rows' totals and the mean total of the passing
// cells, summed piece by piece (integers: in any order).
template <class V, class I>
inline Target row_target(const CsrRows<V, I>& rows, const RowPieces<I>& cut, uint64_t n, bool has_mask) {
    std::vector<uint64_t> piece_sums(cut.P), piece_passing(cut.P);
    cut.each([&](uint64_t q, uint64_t a, uint64_t b) { rows.sums(a, b, true, piece_sums[q], piece_passing[q]); });
    uint64_t total = 0, passing = 0;
    for (uint64_t q = 0; q < cut.P; ++q) {
        total += piece_sums[q];
        passing += piece_passing[q];
    }
    return {mean_of(total, has_mask ? passing : n), passing};
}

// Method 2: the logs with each row's float32 sum of them, then every row
// scaled so that its logs sum to the mean such sum of the passing cells.
template <class V, class I>
inline void logs_rescaled(const CsrRows<V, I>& rows, const RowPieces<I>& cut, uint64_t n, const Target& t) {
    std::vector<float> new_row_sums(n);
    cut.each([&](uint64_t, uint64_t a, uint64_t b) { rows.logs(a, b, t.factor, new_row_sums.data()); });
    const float target = new_factor(new_row_sums.data(), n, rows.pass, t.passing);
    cut.each([&](uint64_t, uint64_t a, uint64_t b) { rows.rescale(a, b, target, new_row_sums.data()); });
}

// normalized_data[j] = log1p(data[j] * factor / the total count of its cell).
//   data, indptr[num_cells + 1]  in: the counts, cells x genes (indices is
//                         not read)
//   SIEVEL_column[num_cells]  in, or None: the cells that pass, for methods 1
//                         and 2
//   normalized_data[len(data)]  out, caller-allocated
//   row_sums[num_cells]   out, caller-allocated: the total count of every cell
//   method_number         0: factor 10,000; 1: the mean total of the passing
//                         cells; 2: as 1, then every cell scaled so that its
//                         values sum to the mean such sum of the passing cells
template <class V, class I>
void normalize_csr(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, OptArr<char> SIEVEL_column,
                   Arr<float> normalized_data, Arr<uint64_t> row_sums, uint64_t num_cells, uint32_t method_number,
                   uint32_t num_threads) {
    (void)indices;   // part of the matrix, not needed for per-row work
    const uint64_t n = num_cells;
    check_csr(data, indptr, SIEVEL_column, normalized_data, row_sums, n, method_number);
    if (n == 0) return;

    const bool has_mask = !SIEVEL_column.none();
    const CsrRows<V, I> rows{data.data(), indptr.data(), data.usize(), normalized_data.data(), row_sums.data(),
                             method_number != 0 && has_mask ? SIEVEL_column.data() : nullptr};
    const RowPieces<I> cut = row_pieces(num_threads, indptr);
    if (method_number == 0) {
        cut.each([&](uint64_t, uint64_t a, uint64_t b) { rows.sums_and_logs(a, b); });
        return;
    }
    const Target t = row_target(rows, cut, n, has_mask);
    if (method_number == 2)
        logs_rescaled(rows, cut, n, t);
    else
        cut.each([&](uint64_t, uint64_t a, uint64_t b) { rows.logs(a, b, t.factor, nullptr); });
}

}  // namespace tovan::normalize
