// Validation and wrap-around of selector arrays.
//
// One pass over x; T = min(num_threads, len(x)), serial with the lock held
// when T <= 1, else a static split over T shares.  The checking forms stop at
// the first out-of-range entry: serially at once, in parallel by recording an
// early result that every thread sees before its next entry.
#include "descriptors.hpp"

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

template <class I>
void wrap_around(OptArr<I> x, I length, uint32_t num_threads) {
    const uint64_t n = (uint32_t)x.size();
    I* p = x.data();
    capped_static(
        num_threads, n,
        [&](uint64_t first, uint64_t end) {
            for (uint64_t i = first; i < end; ++i)
                if (p[i] < 0) p[i] = wrap_add(p[i], length);
        },
        grain::kItems);
}

// Ends the call early from inside a region with the result True.
inline void stop_with_true(Region& region) {
    region.record_return_with([] { return Py_NewRef(Py_True); });
}

template <class I>
bool check_bounds_and_wrap_around(OptArr<I> x, I length, uint32_t num_threads) {
    const uint64_t n = (uint32_t)x.size();
    I* p = x.data();
    const uint64_t T = capped_team(num_threads, n, {n, grain::kItems});
    if (T <= 1) {
        for (uint64_t i = 0; i < n; ++i) {
            const I v = p[i];
            if (out_of_range(v, length)) return true;
            if (v < 0) p[i] = wrap_add(v, length);
        }
        return false;
    }
    std::atomic<bool> out_of_bounds{false};
    const uint64_t P = pieces_for(T, n);
    PyObject* r = pieces_returning(T, P, [&](uint64_t s, Region& region) {
        const Range rg = split(n, P, s);
        for (uint64_t i = rg.first; i < rg.end && region.running(); ++i) {
            const I v = p[i];
            if (out_of_range(v, length)) {
                out_of_bounds.store(true, std::memory_order_relaxed);
                stop_with_true(region);
                return;
            }
            if (v < 0) p[i] = wrap_add(v, length);
        }
    });
    Py_XDECREF(r);
    return r != nullptr || out_of_bounds.load();
}

template <class I>
Ref check_bounds_and_negative_indices(OptArr<const I> x, I length, uint32_t num_threads) {
    const uint64_t n = (uint32_t)x.size();
    const I* p = x.data();
    const uint64_t T = capped_team(num_threads, n, {n, grain::kItems});
    if (T <= 1) {
        bool negative = false;
        for (uint64_t i = 0; i < n; ++i) {
            const I v = p[i];
            if (out_of_range(v, length)) return Ref{to_py(std::pair<bool, bool>{true, negative})};
            negative |= v < 0;
        }
        return Ref{to_py(std::pair<bool, bool>{false, negative})};
    }
    std::atomic<bool> negative{false};
    const uint64_t P = pieces_for(T, n);
    PyObject* r = pieces_returning(T, P, [&](uint64_t s, Region& region) {
        const Range rg = split(n, P, s);
        bool mine = false;   // this piece has published a negative entry
        for (uint64_t i = rg.first; i < rg.end && region.running(); ++i) {
            const I v = p[i];
            if (out_of_range(v, length)) {
                region.record_return_with([&] {
                    return to_py(std::pair<bool, bool>{true, negative.load(std::memory_order_relaxed)});
                });
                return;
            }
            if (v < 0 && !mine) {
                mine = true;
                negative.store(true, std::memory_order_relaxed);
            }
        }
    });
    if (r) return Ref{r};
    return Ref{to_py(std::pair<bool, bool>{false, negative.load()})};
}

template <class W>
bool check_bounds_only(OptArr<const W> x, uint32_t length, uint32_t num_threads) {
    const uint64_t n = (uint32_t)x.size();
    const W* p = x.data();
    const W len = (W)length;   // widened without sign
    const uint64_t T = capped_team(num_threads, n, {n, grain::kItems});
    if (T <= 1) {
        for (uint64_t i = 0; i < n; ++i)
            if (p[i] >= len) return true;
        return false;
    }
    std::atomic<bool> out_of_bounds{false};
    const uint64_t P = pieces_for(T, n);
    PyObject* r = pieces_returning(T, P, [&](uint64_t s, Region& region) {
        const Range rg = split(n, P, s);
        for (uint64_t i = rg.first; i < rg.end && region.running(); ++i) {
            if (p[i] >= len) {
                out_of_bounds.store(true, std::memory_order_relaxed);
                stop_with_true(region);
                return;
            }
        }
    });
    Py_XDECREF(r);
    return r != nullptr || out_of_bounds.load();
}

}  // namespace
}  // namespace tovan::rowkit

ROWKIT_DEFINE(check_bounds_only, check_bounds_only)
ROWKIT_DEFINE(check_bounds_and_negative_indices, check_bounds_and_negative_indices)
ROWKIT_DEFINE(check_bounds_and_wrap_around, check_bounds_and_wrap_around)
ROWKIT_DEFINE(wrap_around, wrap_around)
