// Running a kernel's work on several threads.  Every helper runs each share
// (or piece) exactly once on whatever team the frame picks (team.hpp) and the
// OpenMP runtime grants; a team of one runs them in order on the calling
// thread and starts no region.  Which one fits which work:
//
//   parallel(T, share)            T shares, each owning a fixed part of the
//                                 work or its own scratch: static splits,
//                                 per-share tables merged in share order,
//                                 per-share random streams.
//   parallel_pieces(T, P, piece)  P independent pieces handed out one at a
//                                 time as threads come free, so that a thread
//                                 the system delays holds up no other;
//                                 piece(p), or piece(p, s) with s the share
//                                 taking it (per-share scratch, no lock).
//   capped_pieces(num_threads, n, body)
//                                 n items whose result does not depend on
//                                 the cut: body(first, end) once on the
//                                 calling thread, lock held, when the input
//                                 is small; otherwise over a few pieces per
//                                 thread (cut evenly, or by a given cut such
//                                 as corekit's partition of CSR rows).
//   crew(T, lead)                 many short steps (iterations, epochs): one
//                                 team held throughout, the calling thread
//                                 leading and handing out each step's pieces
//                                 (crew.hpp).
//   team_shares(T, share)         shares that cannot fail and never touch the
//                                 interpreter, from code that already runs
//                                 without the lock (a crew's step, a C-level
//                                 function).
//
// parallel, parallel_pieces and capped_pieces need the interpreter lock and
// release it for the region.  A share may throw (Error, a standard exception,
// PyAlready after taking the lock); the first failure is kept, no further
// share or piece starts, and it is raised once the region has ended.
#pragma once

#include "errors.hpp"
#include "spans.hpp"
#include "team.hpp"

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace tovan {

// Scoped release of the interpreter lock.
// Unlocked(false) does nothing, for code that may run without the lock.
struct Unlocked {
    PyThreadState* st;
    Unlocked() : st(PyEval_SaveThread()) {}
    explicit Unlocked(bool held) : st(held ? PyEval_SaveThread() : nullptr) {}
    ~Unlocked() {
        if (st) PyEval_RestoreThread(st);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
};

// The interpreter lock taken back for a scope by code inside an Unlocked
// one: a long computation that runs without the lock takes it only for its
// signal checks and progress lines.  Inside Unlocked(false) it does nothing.
class Relocked {
    Unlocked& nogil_;

   public:
    explicit Relocked(Unlocked& nogil) : nogil_(nogil) {
        if (nogil_.st) PyEval_RestoreThread(nogil_.st);
    }
    ~Relocked() {
        if (nogil_.st) nogil_.st = PyEval_SaveThread();
    }
    Relocked(const Relocked&) = delete;
    Relocked& operator=(const Relocked&) = delete;
};

// The state of one run of a region: the first failure of any share.
struct Region {
    std::atomic<bool> failed{false};
    PyObject* exc_type = nullptr;
    PyObject* exc_value = nullptr;
    PyObject* exc_tb = nullptr;
    std::source_location where{};

    bool running() const { return !failed.load(std::memory_order_relaxed); }
    // Called from a catch block on a worker (no lock held): keep the failure
    // being handled, unless an earlier one is kept.
    void record_current();
    // Keep the pending Python exception (lock held) as the region's failure.
    void record_pending(std::source_location where);
    // After the region, with the lock held: raise (PyAlready) a kept failure.
    void finish();
    ~Region();
};

namespace detail {
extern thread_local Region* current_region;

// Call share(s), or share(s, tid) when it takes the number of the team's
// thread running it (per-thread scratch that outlives one share).
template <class F>
inline void call_share(F& share, uint64_t s, uint64_t tid) {
    if constexpr (std::is_invocable_v<F&, uint64_t, uint64_t>)
        share(s, tid);
    else
        share(s);
}

// Run share(s) for s in [0, T) on `team` threads (the calling thread alone
// when team <= 1), each share exactly once, taken as threads come free.
template <class F>
void run_team(uint64_t T, uint64_t team, F&& share) {
    if (team <= 1) {
        for (uint64_t s = 0; s < T; ++s) call_share(share, s, 0);
        return;
    }
    std::atomic<uint64_t> next{0};
#pragma omp parallel num_threads((int)team)
    {
        const uint64_t tid = (uint64_t)omp_get_thread_num();
        for (uint64_t s; (s = next.fetch_add(1, std::memory_order_relaxed)) < T;) call_share(share, s, tid);
    }
}

// One region of T shares that records the first failure in `region`; the
// lock is released for it when `lock_held` (otherwise the caller runs
// without it).
template <class F>
void run_shares(Region& region, uint64_t T, F&& share, bool lock_held = true) {
    const uint64_t team = team_for(T);
    Unlocked nogil(lock_held);
    run_team(T, team, [&](uint64_t s) {
        if (!region.running()) return;
        Region* saved = current_region;
        current_region = &region;
        try {
            share(s);
        } catch (...) {
            region.record_current();
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        current_region = saved;
    });
}
}  // namespace detail

// True while the current region (if any) still runs: work-shared loops test
// this before each item so that no item starts after a failure.
inline bool alive() {
    Region* r = detail::current_region;
    return r == nullptr || r->running();
}

template <class F>
void parallel(uint64_t T, F&& share) {
    Region region;
    detail::run_shares(region, T, share);
    region.finish();
}

// `start(s)`, when given, runs once per share before its first piece.
template <class F, class S = decltype([](uint64_t) {})>
void parallel_pieces(uint64_t T, uint64_t P, F&& piece, S&& start = {}) {
    std::atomic<uint64_t> next{0};
    parallel(T, [&](uint64_t s) {
        start(s);
        for (uint64_t p; alive() && (p = next.fetch_add(1, std::memory_order_relaxed)) < P;) {
            if constexpr (std::is_invocable_v<F&, uint64_t, uint64_t>)
                piece(p, s);
            else
                piece(p);
        }
    });
}

// The team is sized by `w` (grain 0: the current Workload).  `cut(p, P)`,
// when given, returns the items of piece p of P as {first, end} (for example
// corekit's partition of CSR rows by stored entries); by default the items
// are cut evenly.
template <class F, class Cut = std::nullptr_t>
void capped_pieces(uint32_t num_threads, uint64_t n, F&& body, Work w = {}, Cut&& cut = nullptr) {
    const uint64_t T = capped(num_threads, n);
    const uint64_t team = T <= 1 ? 1 : team_for(T, w.grain ? w : detail::current_work);
    if (team <= 1) {
        if (n) body((uint64_t)0, n);
        return;
    }
    const uint64_t P = pieces_for(team, n);
    parallel_pieces(team, P, [&](uint64_t p) {
        if constexpr (std::is_null_pointer_v<std::remove_cvref_t<Cut>>) {
            const Range r = split(n, P, p);
            body(r.first, r.end);
        } else {
            const auto r = cut((uint32_t)p, (uint32_t)P);
            body((uint64_t)r.first, (uint64_t)r.end);
        }
    });
}

// At most `max_threads` threads (default T), sized by the current Workload;
// T = 0 runs nothing, T = 1 runs on the calling thread.  share(s), or
// share(s, tid) with tid the number of the thread running it (below the
// team's size, which is at most min(T, max_threads)).
template <class F>
inline void team_shares(uint64_t T, F&& share, uint64_t max_threads = 0) {
    if (T == 0) return;
    const uint64_t want = max_threads && max_threads < T ? max_threads : T;
    detail::run_team(T, want <= 1 ? 1 : team_for(want), share);
}

// Pending-signal check.  Serial code (lock held) checks directly; inside a
// region only the calling thread (thread 0) checks, taking the lock briefly.
// A raising handler becomes a failure (throws PyAlready, or Recorded inside
// a region).
void check_signals();

// Every 8192 items: call after item i.
inline void check_signals_every_8192(uint64_t i) {
    if ((i & 0x1fff) == 0x1fff) check_signals();
}

}  // namespace tovan

