// How many threads a call runs on: the team the frame picks for the shares a
// call asks for.  The helpers of parallel.hpp run every share exactly once on
// whatever team this picks.
//
// A call asks for T shares (from its num_threads); how many threads run them
// is the frame's choice: no more than the call's work pays for (a grain of
// work per thread), no more than the cores that other work leaves free right
// now, at most kMaxTeam.  A short team runs the shares as they come free, each
// exactly once, so results tied to the shares (per-share tables, random
// streams, static splits) never change; a team of one runs them in order on
// the calling thread, no region started.
//
// A kernel states its work once, with a Workload in scope (units of work and
// the grain of them worth one thread), and the helpers it then calls size
// their teams by it:
//
//   const Workload work(n + nnz, grain::kEntries);
//   parallel_pieces(T, P, ...);
//
// The free cores come from one picture of the machine's load shared by every
// module of the process (load.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace tovan {

// Capped rule: T = min(num_threads, n).  T <= 1 means serial.
inline uint64_t capped(uint32_t num_threads, uint64_t n) {
    return (uint64_t)num_threads < n ? (uint64_t)num_threads : n;
}
// Uncapped / serial-at-one rules: 0 means the runtime's default team size.
uint32_t team_or_default(uint32_t num_threads);

// Most operating-system threads one region asks for.  Shares past it are run
// by the threads the region has, one after another, so every share still runs
// exactly once; a request for thousands of threads would otherwise make the
// runtime abort the process when it cannot start them.
inline constexpr uint64_t kMaxTeam = 256;
inline uint64_t team_bound(uint64_t T) { return T < kMaxTeam ? T : kMaxTeam; }

// Grains: the least work worth one more thread, per kind of work.
namespace grain {
inline constexpr uint64_t kEntries = 1u << 15;   // stored entries read in order (CSR walks, sums, copies)
inline constexpr uint64_t kScatter = 1u << 13;   // entries moved to scattered places (conversion, sorting)
inline constexpr uint64_t kItems = 1u << 15;     // plain elements (pointers, masks, dense values)
inline constexpr uint64_t kCompute = 1u << 9;    // items of a thousand operations or more (pairs, scores)
}  // namespace grain

// Grains of work per thread from which a call takes threads beyond the free
// cores: on a busy machine each of its threads then gets the share of a
// core that the system gives every runnable thread, and a thread that waits
// for a core delays the call by a small part of its work (which is cut into
// pieces taken as threads come free).
inline constexpr uint64_t kBusyGrains = 256;

// Pieces per thread when the work is cut finer than the team, so that a
// thread the system delays holds up no other.
inline constexpr uint64_t kPiecesPerThread = 4;

// Pieces of n items for T shares: a few per share, at most n.
inline uint64_t pieces_for(uint64_t T, uint64_t n) {
    const uint64_t P = T * kPiecesPerThread;
    return n < P ? n : P;
}

// The work of a call: `units` of work, each grain of them worth one thread.
// A grain of 0 means the work is not known: only the free cores bound the team.
struct Work {
    uint64_t units = 0;
    uint64_t grain = 0;
};

namespace detail {
extern thread_local Work current_work;
}  // namespace detail

// Sets the work of the calling kernel for the regions it starts while in scope.
struct Workload {
    Work saved;
    Workload(uint64_t units, uint64_t grain) : saved(detail::current_work) { detail::current_work = {units, grain}; }
    ~Workload() { detail::current_work = saved; }
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;
};

// Threads to run T shares of work `w` with: at least 1, at most T.
uint64_t team_for(uint64_t T, Work w);
inline uint64_t team_for(uint64_t T) { return team_for(T, detail::current_work); }

// Capped rule for a result that does not depend on the number of shares:
// T = min(num_threads, n), cut further to the threads work `w` pays for and
// the free cores allow (T <= 1: the serial path).
inline uint64_t capped_team(uint32_t num_threads, uint64_t n, Work w) {
    const uint64_t T = capped(num_threads, n);
    return T <= 1 ? T : team_for(T, w);
}

namespace detail {
// Cores this process may use that work other than this process's own keeps
// busy, at least 1; the picture is shared by every module of the process and
// sampled at most every few tens of milliseconds.
uint64_t free_cores();

// Module start-up: join the picture that the first module of the process
// offered in the frame's runtime module, or offer this module's own.  0, or
// -1 with an exception set.
int join_load_picture(PyObject* runtime_module);
}  // namespace detail

}  // namespace tovan
