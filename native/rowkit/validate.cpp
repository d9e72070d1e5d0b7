// Validation and wrap-around of selector arrays.
//
// One pass over x; T = min(num_threads, len(x)), fewer when x is short;
// serial with the lock held when T <= 1, else a few pieces per thread.  The checking forms stop at the
// first out-of-range entry: serially at once, in parallel once every thread
// has seen that a piece found one, before its next entry.
#include "kcommon.hpp"
#include "registrars.hpp"

#include <atomic>
#include <type_traits>

namespace tovan::rowkit {
namespace {

// Arithmetic in the element type, wrapping like the hardware does.
template <class I> inline I wrap_add(I a, I b) {
    using U = std::make_unsigned_t<I>;
    return (I)(U)((U)a + (U)b);
}
template <class I> inline I wrap_neg(I a) {
    using U = std::make_unsigned_t<I>;
    return (I)(U)((U)0 - (U)a);
}
template <class I> inline bool out_of_range(I v, I length) { return v < wrap_neg(length) || v >= length; }

// x (in and out): every negative entry plus length.
template <class I>
void wrap_around(OptArr<I> x, I length, uint32_t num_threads) {
    const uint64_t n = (uint32_t)x.size();
    I* p = x.data();
    capped_pieces(
        num_threads, n,
        [&](uint64_t first, uint64_t end) {
            for (uint64_t i = first; i < end; ++i)
                if (p[i] < 0) p[i] = wrap_add(p[i], length);
        },
        {n, grain::kItems});
}

// x (in and out): every negative entry plus length.  True, with x left partly
// wrapped, when an entry lies outside [-length, length).
template <class I>
bool check_bounds_and_wrap_around(OptArr<I> x, I length, uint32_t num_threads) {
    const uint64_t n = (uint32_t)x.size();
    I* p = x.data();
    const uint64_t T = capped_team(num_threads, n, {n, grain::kItems});
    auto scan = [&](uint64_t first, uint64_t end, const std::atomic<bool>& stop) {
        for (uint64_t i = first; i < end && !stop.load(std::memory_order_relaxed); ++i) {
            const I v = p[i];
            if (out_of_range(v, length)) return true;
            if (v < 0) p[i] = wrap_add(v, length);
        }
        return false;
    };
    if (T <= 1) return scan(0, n, std::atomic<bool>{false});
    return scan_until_found(T, n, scan);
}

// x (in): whether an entry lies outside [-length, length), and whether a
// negative entry was seen (before the scan stopped at one outside).
template <class I>
std::pair<bool, bool> check_bounds_and_negative_indices(OptArr<const I> x, I length, uint32_t num_threads) {
    const uint64_t n = (uint32_t)x.size();
    const I* p = x.data();
    const uint64_t T = capped_team(num_threads, n, {n, grain::kItems});
    if (T <= 1) {
        bool negative = false;
        for (uint64_t i = 0; i < n; ++i) {
            const I v = p[i];
            if (out_of_range(v, length)) return {true, negative};
            negative |= v < 0;
        }
        return {false, negative};
    }
    // The negative entries seen so far are reported with the first
    // out-of-range entry found.
    std::atomic<bool> negative{false};
    std::atomic<int> negative_when_found{-1};
    const bool found = scan_until_found(T, n, [&](uint64_t first, uint64_t end, const std::atomic<bool>& stop) {
        bool mine = false;   // this piece has published a negative entry
        for (uint64_t i = first; i < end && !stop.load(std::memory_order_relaxed); ++i) {
            const I v = p[i];
            if (out_of_range(v, length)) {
                int none = -1;
                negative_when_found.compare_exchange_strong(none, negative.load() ? 1 : 0);
                return true;
            }
            if (v < 0 && !mine) {
                mine = true;
                negative.store(true, std::memory_order_relaxed);
            }
        }
        return false;
    });
    if (found) return {true, negative_when_found.load() == 1};
    return {false, negative.load()};
}

// x (in): true when an entry is length or more.
template <class W>
bool check_bounds_only(OptArr<const W> x, uint32_t length, uint32_t num_threads) {
    const uint64_t n = (uint32_t)x.size();
    const W* p = x.data();
    const W len = (W)length;   // widened without sign
    const uint64_t T = capped_team(num_threads, n, {n, grain::kItems});
    auto scan = [&](uint64_t first, uint64_t end, const std::atomic<bool>& stop) {
        for (uint64_t i = first; i < end && !stop.load(std::memory_order_relaxed); ++i)
            if (p[i] >= len) return true;
        return false;
    };
    if (T <= 1) return scan(0, n, std::atomic<bool>{false});
    return scan_until_found(T, n, scan);
}

}  // namespace

void define_check_bounds_only(Module& m) {
    m.generic<WordT>("check_bounds_only", "x length num_threads", TOVAN_KERNEL(check_bounds_only));
}

void define_check_bounds_and_negative_indices(Module& m) {
    m.generic<IndexT>("check_bounds_and_negative_indices", "x length num_threads",
                      TOVAN_KERNEL(check_bounds_and_negative_indices));
}

void define_check_bounds_and_wrap_around(Module& m) {
    m.generic<IndexT>("check_bounds_and_wrap_around", "x length num_threads",
                      TOVAN_KERNEL(check_bounds_and_wrap_around));
}

void define_wrap_around(Module& m) {
    m.generic<IndexT>("wrap_around", "x length num_threads", TOVAN_KERNEL(wrap_around));
}

}  // namespace tovan::rowkit
