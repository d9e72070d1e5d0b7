// Copying whole CSR rows into a caller-allocated result, shared by row
// indexing and row slicing.
//
// Every row is checked before it is copied: the row must lie in the matrix,
// its stored entries must lie in Aj and Ax, and its place in the result must
// lie in Bj and Bx.  A failure throws (IndexError for a row outside the
// matrix, ValueError otherwise); inside a parallel region it becomes the
// region's failure.
#pragma once

#include "frame/frame.hpp"

#include "frame/stream.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

namespace tovan::rowkit {

// The Order report of the copied rows: both flags start true and are only
// ever cleared (relaxed stores of false, so concurrent rows never race).
struct OrderReport {
    std::atomic<bool> canonical{true};
    std::atomic<bool> sorted{true};
    std::pair<bool, bool> result() const { return {canonical.load(), sorted.load()}; }
};

template <class I, class W>
struct RowCopier {
    const I* ap;
    const I* aj;
    const W* ax;
    I* bj;
    W* bx;
    uint64_t n_rows;    // rows of A: len(Ap) - 1
    uint64_t src_cap;   // entries that Aj and Ax both hold
    uint64_t dst_cap;   // entries that Bj and Bx both hold
    OrderReport* order; // null: no order scan
    bool stream;        // the result is large: bypass the cache

    RowCopier(const OptArr<const I>& Ap, const OptArr<const I>& Aj, const OptArr<const W>& Ax, const OptArr<I>& Bj,
              const OptArr<W>& Bx, OrderReport* report)
        : ap(Ap.data()), aj(Aj.data()), ax(Ax.data()), bj(Bj.data()), bx(Bx.data()),
          n_rows(Ap.size() ? (uint64_t)Ap.size() - 1 : 0),
          src_cap(std::min((uint64_t)Aj.size(), (uint64_t)Ax.size())),
          dst_cap(std::min((uint64_t)Bj.size(), (uint64_t)Bx.size())), order(report),
          stream(dst_cap * (sizeof(I) + sizeof(W)) >= STREAM_BYTES) {}

    // Held by each thread while it copies: orders its cache-bypassing stores
    // before anything it does afterwards, also when a copy throws.
    struct Fence {
        bool on;
        ~Fence() {
            if (on) _mm_sfence();
        }
    };
    Fence fence() const { return Fence{stream}; }

    [[noreturn]] void bad_row(const std::string& shown) const {
        throw Error(PyExc_IndexError, format("row %s is out of range for a matrix of %s rows", shown.c_str(),
                                             commas(n_rows).c_str()));
    }

    // Copy row `row` of A to position `dest` of the result; returns its number
    // of entries.  `shown` names the row in a message when it is out of range.
    template <class Shown>
    uint64_t copy(uint64_t row, int64_t dest, Shown&& shown) const {
        if (row >= n_rows) bad_row(shown());
        const I s = ap[row], e = ap[row + 1];
        if (s < 0 || e < s || (uint64_t)e > src_cap)
            throw Error(PyExc_ValueError,
                        format("row %s of the matrix addresses entries %lld to %lld, outside Aj and Ax (%s entries)",
                               commas(row).c_str(), (long long)s, (long long)e, commas(src_cap).c_str()));
        const uint64_t len = (uint64_t)(e - s);
        if (dest < 0 || (uint64_t)dest > dst_cap || len > dst_cap - (uint64_t)dest)
            throw Error(PyExc_ValueError,
                        format("Bj and Bx hold %s entries, too few for the %s entries of row %s placed at %lld",
                               commas(dst_cap).c_str(), commas(len).c_str(), commas(row).c_str(), (long long)dest));
        if (order && len > 1) {
            bool not_canonical = false, not_sorted = false;
            for (uint64_t jj = (uint64_t)s + 1; jj < (uint64_t)e; ++jj) {
                const I a = aj[jj - 1], b = aj[jj];
                not_canonical |= a >= b;
                not_sorted |= a > b;
            }
            if (not_canonical) order->canonical.store(false, std::memory_order_relaxed);
            if (not_sorted) order->sorted.store(false, std::memory_order_relaxed);
        }
        if (stream) {
            stream_copy(bj + dest, aj + s, len * sizeof(I));
            stream_copy(bx + dest, ax + s, len * sizeof(W));
        } else if (len) {
            std::memcpy(bj + dest, aj + s, len * sizeof(I));
            std::memcpy(bx + dest, ax + s, len * sizeof(W));
        }
        return len;
    }
};

// Parallel paths place row i of the result at Bp[i]: Bp must hold an entry
// for every selected row.
template <class I>
inline void require_bp(const OptArr<I>& Bp, uint64_t n) {
    require((uint64_t)Bp.size() >= n, "Bp holds %s entries, fewer than the %s selected rows",
            commas((uint64_t)Bp.size()).c_str(), commas(n).c_str());
}

// The parallel form of a row selection: result row i (copied by copy(i, dest))
// starts at Bp[i]; the static split, signal checks every 8192 rows.
template <class RC, class BpArr, class Copy>
void copy_rows_in_parallel(const RC& rc, const BpArr& Bp, uint64_t n, uint64_t T, Copy&& copy) {
    require_bp(Bp, n);
    const auto* bp = Bp.data();
    const uint64_t P = pieces_for(T, n);
    parallel_pieces(T, P, [&](uint64_t s) {
        const auto fence = rc.fence();
        const Range r = split(n, P, s);
        for (uint64_t i = r.first; i < r.end && alive(); ++i) {
            copy(i, (int64_t)bp[i]);
            check_signals_every_8192(i);
        }
    });
}

}  // namespace tovan::rowkit
