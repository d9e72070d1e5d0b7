// Helpers shared by the layout kernels.
#pragma once

#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <omp.h>

#include <atomic>
#include <cstdint>

namespace tovan::embed {

inline constexpr float FLOAT_MAX = 3.4028234663852886e38f;

// Items per piece when n items are handed out to T threads as they come
// free: about eight pieces per thread, 64 to 4,096 items each.
inline uint64_t piece_cells(uint64_t T, uint64_t n) {
    const uint64_t chunk = n / (T * 8);
    return chunk < 64 ? 64 : chunk > 4096 ? 4096 : chunk;
}

// Items [0, n) in pieces of piece_cells(T, n) handed out as they come free
// to the threads of one region, at most T and no more than n costly items pay
// for: for work whose result
// does not depend on which thread does it, so that a thread the system delays
// holds up no other.  body(first, end) must not fail.
template <class F>
inline void chunked(uint64_t T, uint64_t n, F&& body) {
    if (n == 0) return;
    const uint64_t chunk = piece_cells(T, n);
    std::atomic<uint64_t> next{0};
#pragma omp parallel num_threads((int)team_for(T, Work{n, grain::kCompute}))
    {
        for (;;) {
            const uint64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
            if (first >= n) break;
            body(first, first + chunk < n ? first + chunk : n);
        }
    }
}

// The interpreter lock released for a long run and taken back briefly, on the
// calling thread, for signal checks.  Held again when the object goes away.
struct LongUnlock {
    PyThreadState* st;
    LongUnlock() : st(PyEval_SaveThread()) {}
    ~LongUnlock() {
        if (st) PyEval_RestoreThread(st);
    }
    // Check for pending signals; a raising handler throws PyAlready (with the
    // lock held again, which the destructor then keeps).
    void check_signals() {
        PyEval_RestoreThread(st);
        st = nullptr;
        tovan::check_signals();
        st = PyEval_SaveThread();
    }
    LongUnlock(const LongUnlock&) = delete;
    LongUnlock& operator=(const LongUnlock&) = delete;
};

// A row count or product that must fit unsigned 32-bit cell numbers.
inline uint32_t fit_u32(uint64_t v, const char* what) {
    if (v > 0xffffffffULL)
        throw Error(PyExc_OverflowError, format("%s (%s) does not fit in 32 bits", what, commas(v).c_str()));
    return (uint32_t)v;
}

}  // namespace tovan::embed
