// Sortedness and canonical-format tests of a whole CSR matrix.
#include "kcommon.hpp"
#include "maint.hpp"
#include "registrars.hpp"

namespace tovan::rowkit {

namespace {

// Positions of row r when it has at least two entries to compare; such a row
// must lie inside Aj.  The length is taken as an unsigned number, so that a
// row from the index type's minimum does not overflow it.
template <class I>
inline bool pair_span(const I* ap, uint64_t r, uint64_t lim, I& b, I& e) {
    b = ap[r];
    e = ap[r + 1];
    if (e <= b || (U<I>)e - (U<I>)b < 2) return false;
    return row_span(ap, r, lim, b, e);
}

template <bool Canonical, class I>
inline bool row_ok(const I* ap, const I* aj, uint64_t r, uint64_t lim) {
    if constexpr (Canonical) {
        if (ap[r] > ap[r + 1]) return false;
    }
    I b, e;
    if (!pair_span(ap, r, lim, b, e)) return true;
    // Branch-free over the row so that the scan vectorises; rows end early.
    int bad = 0;
    for (I jj = b + 1; jj < e; ++jj) {
        if constexpr (Canonical)
            bad |= aj[jj - 1] >= aj[jj];
        else
            bad |= aj[jj - 1] > aj[jj];
    }
    return bad == 0;
}

template <bool Canonical, class I>
bool check(uint32_t n_row, const OptArr<const I>& Ap, const OptArr<const I>& Aj, uint32_t num_threads) {
    if (n_row == 0) return true;
    require(len(Ap) >= (uint64_t)n_row + 1, "Ap holds %lld entries, fewer than n_row + 1 = %llu", (long long)len(Ap),
            (unsigned long long)n_row + 1);
    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const uint64_t lim = len(Aj);
    const uint64_t T = capped_team(num_threads, n_row, {n_row + span_entries(ap[0], ap[n_row], lim), grain::kEntries});
    // A row out of order is what the scan looks for.
    auto scan = [&](uint64_t first, uint64_t end, const std::atomic<bool>& stop) {
        for (uint64_t r = first; r < end && !stop.load(std::memory_order_relaxed); ++r)
            if (!row_ok<Canonical>(ap, aj, r, lim)) return true;
        return false;
    };
    if (T <= 1) return !scan(0, n_row, std::atomic<bool>{false});
    return !scan_until_found(T, n_row, scan);
}

}  // namespace

template <class I>
bool csr_has_sorted_indices(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, uint32_t num_threads) {
    return check<false>(n_row, Ap, Aj, num_threads);
}

template <class I>
bool csr_has_canonical_format(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, uint32_t num_threads) {
    return check<true>(n_row, Ap, Aj, num_threads);
}

template bool csr_has_sorted_indices<int>(uint32_t, OptArr<const int>, OptArr<const int>, uint32_t);
template bool csr_has_sorted_indices<long long>(uint32_t, OptArr<const long long>, OptArr<const long long>, uint32_t);
template bool csr_has_canonical_format<int>(uint32_t, OptArr<const int>, OptArr<const int>, uint32_t);
template bool csr_has_canonical_format<long long>(uint32_t, OptArr<const long long>, OptArr<const long long>,
                                                  uint32_t);

void define_csr_has_sorted_indices(Module& m) {
    m.generic<IndexT>("csr_has_sorted_indices", "n_row Ap Aj num_threads", TOVAN_KERNEL(csr_has_sorted_indices));
}

void define_csr_has_canonical_format(Module& m) {
    m.generic<IndexT>("csr_has_canonical_format", "n_row Ap Aj num_threads", TOVAN_KERNEL(csr_has_canonical_format));
}

}  // namespace tovan::rowkit
