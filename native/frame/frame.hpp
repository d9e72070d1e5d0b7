// The kernel call frame shared by every tovan module.
//
// A kernel is a plain C++ function (a template over its element types for the
// type-generic ones).  Its C++ parameter types say everything the frame needs:
//
//   Arr<const I>   read-only 1-D C-contiguous array of I; None is a TypeError
//   Arr<float>     writable 1-D array
//   Arr2<T>        2-D row-major C-contiguous array
//   OptArr<T>      1-D array that may be None (an empty view: size 0, null data)
//   OptArr2<T>     2-D array that may be None
//   Arr<char>      a mask: bool, int8 and uint8 arrays all match "char"
//   uint32_t, int32_t, int64_t/long long, uint64_t, float, double, bool
//                  scalars converted with the frame's exact rules
//   List           a parameter that must be a list (or None)
//   Obj            any Python object, borrowed for the call
//
// The result type is void (None), bool, an integer, double, Ref (a new
// reference, or null with an exception set), or std::pair<bool, bool>.
//
// A kernel raises with `throw Error(PyExc_ValueError, "...")` (usable without
// the interpreter lock, also inside parallel regions), or with
// `throw PyAlready{}` when a Python exception is already set in this thread.
// Standard-library exceptions are translated (bad_alloc -> MemoryError, ...).
//
// Registration lives in module.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace tovan {

// ---------------------------------------------------------------------------
// Buffer view record.  Passed by value to the C-level functions of corekit, so
// its layout is shared by every module.
struct View {
    PyObject* owner;
    char* data;
    Py_ssize_t shape[8];
    Py_ssize_t strides[8];
    Py_ssize_t suboffsets[8];
};

// ---------------------------------------------------------------------------
// Element types.
enum class Elem : uint8_t { I32, U32, I64, U64, F32, F64, Char, Bool, None };

template <class T> struct elem_of { static constexpr Elem value = Elem::None; };
template <> struct elem_of<int> { static constexpr Elem value = Elem::I32; };
template <> struct elem_of<unsigned> { static constexpr Elem value = Elem::U32; };
template <> struct elem_of<long> { static constexpr Elem value = Elem::I64; };
template <> struct elem_of<long long> { static constexpr Elem value = Elem::I64; };
template <> struct elem_of<unsigned long> { static constexpr Elem value = Elem::U64; };
template <> struct elem_of<unsigned long long> { static constexpr Elem value = Elem::U64; };
template <> struct elem_of<float> { static constexpr Elem value = Elem::F32; };
template <> struct elem_of<double> { static constexpr Elem value = Elem::F64; };
template <> struct elem_of<char> { static constexpr Elem value = Elem::Char; };
template <> struct elem_of<bool> { static constexpr Elem value = Elem::Bool; };

const char* elem_name(Elem e);   // "int", "unsigned int", ..., "char"
size_t elem_size(Elem e);

// ---------------------------------------------------------------------------
// Kernel argument types.
template <class T, int ND, bool Optional>
struct ArrT {
    T* ptr = nullptr;
    Py_ssize_t shape[2] = {0, 0};
    PyObject* owner = nullptr;

    Py_ssize_t size() const { return ND == 1 ? shape[0] : shape[0] * shape[1]; }
    size_t usize() const { return (size_t)size(); }
    bool empty() const { return size() == 0; }
    bool none() const { return ptr == nullptr && owner == Py_None; }
    T* data() const { return ptr; }
    T* begin() const { return ptr; }
    T* end() const { return ptr + size(); }
    T& operator[](size_t i) const { return ptr[i]; }
    // 2-D access
    Py_ssize_t rows() const { return shape[0]; }
    Py_ssize_t cols() const { return ND == 2 ? shape[1] : 1; }
    T* row(size_t i) const { return ptr + i * (size_t)cols(); }
    T& operator()(size_t i, size_t j) const { return ptr[i * (size_t)cols() + j]; }
    // The record passed to corekit's C-level functions.
    View view() const {
        View v{};
        v.owner = owner;
        v.data = (char*)ptr;
        v.shape[0] = shape[0];
        v.shape[1] = shape[1];
        v.strides[0] = ND == 1 ? (Py_ssize_t)sizeof(T) : (Py_ssize_t)(sizeof(T) * shape[1]);
        v.strides[1] = sizeof(T);
        for (auto& s : v.suboffsets) s = -1;
        return v;
    }
};
template <class T> using Arr = ArrT<T, 1, false>;
template <class T> using Arr2 = ArrT<T, 2, false>;
template <class T> using OptArr = ArrT<T, 1, true>;
template <class T> using OptArr2 = ArrT<T, 2, true>;

struct List { PyObject* obj; };   // exactly a list, or None
struct Obj { PyObject* obj; };    // any object (borrowed)

// A new reference returned by a kernel (null: an exception is set).
struct Ref { PyObject* obj; };

// A new reference owned until released (Py_XDECREF on destruction).
struct Owned {
    PyObject* obj = nullptr;
    Owned() = default;
    explicit Owned(PyObject* o) : obj(o) {}
    Owned(Owned&& o) noexcept : obj(o.release()) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            PyObject* old = obj;
            obj = o.release();
            Py_XDECREF(old);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(obj); }
    PyObject* get() const { return obj; }
    PyObject* release() {
        PyObject* o = obj;
        obj = nullptr;
        return o;
    }
};

// ---------------------------------------------------------------------------
// Failures.
struct PyAlready {};   // a Python exception is set in the current thread

// Own the result of a call that returns a new reference or null with an
// exception set (then PyAlready is thrown).
inline Owned owned(PyObject* o) {
    if (!o) throw PyAlready{};
    return Owned(o);
}
struct Recorded {};    // a failure already recorded in the current region

struct Error {
    PyObject* type;
    std::string msg;
    std::source_location loc;
    Error(PyObject* t, std::string m, std::source_location l = std::source_location::current())
        : type(t), msg(std::move(m)), loc(l) {}
};

// printf-style formatting into a std::string (no interpreter needed).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// 1234567 -> "1,234,567"
std::string commas(unsigned long long v);
std::string commas_signed(long long v);

// Turn the exception being handled (inside a catch block) into the pending
// Python exception, translating standard-library failures.  Needs the lock.
void translate_current_exception();

// Raise ValueError for a work buffer with no elements (viewed like an array).
[[noreturn]] void throw_null_view(std::source_location l = std::source_location::current());

// ---------------------------------------------------------------------------
// Thread rules.

// Capped rule: T = min(num_threads, n).  T <= 1 means serial.
inline uint64_t capped(uint32_t num_threads, uint64_t n) {
    return (uint64_t)num_threads < n ? (uint64_t)num_threads : n;
}
// Uncapped / serial-at-one rules: 0 means the runtime's default team size.
inline uint32_t team_or_default(uint32_t num_threads) {
    return num_threads ? num_threads : (uint32_t)omp_get_max_threads();
}

// Static split of n items over P shares; share t gets [first, end).
struct Range { uint64_t first, end; };
inline Range split(uint64_t n, uint64_t P, uint64_t t) {
    uint64_t q = n / P, r = n % P;
    uint64_t first = t * q + (t < r ? t : r);
    return {first, first + q + (t < r ? 1 : 0)};
}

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

// Region state shared by one run of a parallel region (first failure wins).
struct Region {
    enum : int { Running = 0, Returned = 3, Failed = 4 };
    std::atomic<int> state{Running};
    PyObject* exc_type = nullptr;
    PyObject* exc_value = nullptr;
    PyObject* exc_tb = nullptr;
    std::source_location where{};
    PyObject* ret = nullptr;

    bool running() const { return state.load(std::memory_order_relaxed) == Running; }
    // Called from a catch block on a worker (no lock held).
    void record_current();
    // Record an early result (a new reference) from a worker; takes the lock.
    void record_return(PyObject* value);
    // Same, with the result built while the lock is held: make(ctx) returns a
    // new reference, or null with an exception set, which is then recorded as
    // the region's failure (and throws Recorded).
    void record_return_built(PyObject* (*make)(void*), void* ctx);
    template <class F>
    void record_return_with(F&& make) {
        record_return_built([](void* c) -> PyObject* { return (*(std::remove_reference_t<F>*)c)(); }, (void*)&make);
    }
    // After the region, with the lock held: raise (PyAlready) if a failure was
    // recorded; return the recorded result (new reference) or null.
    PyObject* finish();
    ~Region();
};

namespace detail {
extern thread_local Region* current_region;
void region_worker_enter(bool can_raise);
void region_worker_leave(bool can_raise);
}  // namespace detail

// True while the current region (if any) still runs: work-shared loops test
// this before each item so that no item starts after a failure.
inline bool alive() {
    Region* r = detail::current_region;
    return r == nullptr || r->running();
}

// Most operating-system threads one region asks for.  Shares past it are run
// by the threads the region has, one after another, so every share still runs
// exactly once; a request for thousands of threads would otherwise make the
// runtime abort the process when it cannot start them.
inline constexpr uint64_t kMaxTeam = 256;
inline uint64_t team_bound(uint64_t T) { return T < kMaxTeam ? T : kMaxTeam; }

// ---------------------------------------------------------------------------
// Team size.
//
// A call asks for T shares; how many threads run them is the frame's choice:
// no more than the call's work pays for (a grain of work per thread), no more
// than the cores that are free right now, at most kMaxTeam.  A short team runs
// the shares as they come free, each exactly once, so results tied to the
// shares (per-share tables, random streams, static splits) never change; a
// team of one runs them in order on the calling thread, no region started.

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

// The work of a call: `units` of work, each grain of them worth one thread.
// A grain of 0 means the work is not known: only the free cores bound the team.
struct Work {
    uint64_t units = 0;
    uint64_t grain = 0;
};

namespace detail {
extern thread_local Work current_work;
// Cores this process may use that other work does not keep busy (sampled at
// most every few tens of milliseconds), at least 1.
uint64_t free_cores();
// Test-only override of every grain (0: none).  Read once from the
// environment; with it set the free cores do not bound the team.
uint64_t forced_grain();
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

// Entries from row pointer a to b, for sizing work only: any values, never
// more than `limit`.
template <class I>
inline uint64_t span_entries(I a, I b, uint64_t limit) {
    if (!((int64_t)a < (int64_t)b)) return 0;
    const uint64_t d = (uint64_t)(int64_t)b - (uint64_t)(int64_t)a;   // no signed overflow
    return d < limit ? d : limit;
}

// Pieces per thread when the work is cut finer than the team, so that a
// thread the system delays holds up no other.
inline constexpr uint64_t kPiecesPerThread = 4;

namespace detail {
// Run share(s) for s in [0, T) on `team` threads (the calling thread alone
// when team <= 1), each share exactly once, taken as threads come free.
template <class F>
void run_team(uint64_t T, uint64_t team, F&& share) {
    std::atomic<uint64_t> next{0};
    auto take = [&] {
        for (uint64_t s; (s = next.fetch_add(1, std::memory_order_relaxed)) < T;) share(s);
    };
    if (team <= 1) {
        for (uint64_t s = 0; s < T; ++s) share(s);
        return;
    }
#pragma omp parallel num_threads((int)team)
    take();
}

// One region of T shares, the lock released (when `lock_held`; otherwise the
// caller runs without it); share s in [0, T) runs exactly once whatever team
// size the frame picks and the runtime grants.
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

// Run `share(s)` for s = 0 .. T-1 in one parallel region, the interpreter lock
// released.  Each share runs exactly once whatever team runs them.  A share
// may throw; the first failure is recorded, no further share starts, and it is
// raised after the region.  The caller must hold the interpreter lock.
template <class F>
void parallel(uint64_t T, F&& share) {
    Region region;
    detail::run_shares(region, T, share);
    Py_XDECREF(region.finish());
}

// Run `share(s)` for s = 0 .. T-1 in one region, for work that cannot fail and
// never touches the interpreter (the caller decides about the lock).  Each
// share runs exactly once whatever team runs them; T = 1 (or a team of one)
// runs the shares on the calling thread, T = 0 runs nothing.
template <class F>
inline void team_shares(uint64_t T, F&& share) {
    if (T == 0) return;
    detail::run_team(T, T == 1 ? 1 : team_for(T), share);
}

// Run `piece(p)` for p = 0 .. P-1 in one region of T shares, the interpreter
// lock released, the pieces handed out one at a time as threads come free:
// for work whose result does not depend on which thread does it, so that a
// thread the system delays holds up no other.  A piece may throw; the first
// failure is recorded, no further piece starts, and it is raised after the
// region.  The caller must hold the interpreter lock.
// `piece(p)`, or `piece(p, s)` with s in [0, T) the share taking it (one share
// never runs on two threads at once, so per-share scratch needs no lock);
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

// ---------------------------------------------------------------------------
// A crew: one team held for a computation made of many short steps, so that
// a step costs neither a region nor a barrier that waits for every thread.
// The calling thread leads: it runs the serial parts itself and hands out each
// step with crew.pieces(P, piece), whose pieces the threads take as they come
// free (the lead too); it returns once all P pieces are done, whichever
// threads did them.  A thread the system delays holds up a step only while it
// holds one of its pieces.  Threads between steps spin briefly, then sleep.
class Crew {
   public:
    // Threads that may take pieces: per-thread scratch needs this many slabs.
    uint64_t size() const { return size_; }

    // Run piece(p, t) for p = 0 .. P-1 (P below 2^32), t < size() the thread
    // taking it (one thread at a time per t, so per-thread scratch needs no
    // lock).  Pieces must not throw.  Called by the lead only.
    template <class F>
    void pieces(uint64_t P, F&& piece) {
        if (P == 0) return;
        if (size_ <= 1 || P == 1) {
            for (uint64_t p = 0; p < P; ++p) piece(p, (uint64_t)0);
            return;
        }
        call_ = [](void* f, uint64_t p, uint64_t t) { (*(std::remove_reference_t<F>*)f)(p, t); };
        fn_ = (void*)&piece;
        publish(P);
        take(step_, 0);
        wait_done(P);
    }

    // Each helper thread t (1 .. size()-1) serves steps until the lead stops.
    explicit Crew(uint64_t size) : size_(size) {}
    void serve(uint64_t t);
    void stop() {
        stopping_.store(true, std::memory_order_relaxed);
        publish(0);
    }

   private:
    // A waiting thread spins a few microseconds, then yields its processor
    // to whatever else may run there (a thread of this crew the system
    // delayed, say) until about 0.1 ms have passed, then sleeps.
    static constexpr uint64_t kPauseCycles = 8000, kSpinCycles = 200000;
    static uint64_t cycles() { return __builtin_ia32_rdtsc(); }
    static void pause(uint64_t waited) {
        if (waited < kPauseCycles)
            __builtin_ia32_pause();
        else
            sched_yield();
    }

    // The piece count of step s lives in P_[s % 2]: a thread that read the
    // word of an ended step s may test its count while the lead already
    // writes the count of step s + 1, and must not take that for its own.
    void publish(uint64_t P) {
        P_[(step_ + 1) & 1].store(P, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        ++step_;
        word_.store((uint64_t)step_ << 32, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst)) {
            bell_.fetch_add(1, std::memory_order_seq_cst);
            bell_.notify_all();
        }
    }
    // Take pieces of step `step` while any are left.
    void take(uint32_t step, uint64_t t) {
        uint64_t w = word_.load(std::memory_order_acquire);
        for (;;) {
            if ((uint32_t)(w >> 32) != step || (uint32_t)w >= P_[step & 1].load(std::memory_order_relaxed)) return;
            if (!word_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            // The step cannot end before this piece is done: its count and
            // fn_ hold.
            const uint64_t P = P_[step & 1].load(std::memory_order_relaxed);
            call_(fn_, (uint32_t)w, t);
            if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == P &&
                lead_sleeps_.load(std::memory_order_seq_cst))
                done_.notify_all();
            w = word_.load(std::memory_order_acquire);
        }
    }
    void wait_done(uint64_t P) {
        const uint64_t t0 = cycles();
        for (uint32_t v; (v = done_.load(std::memory_order_acquire)) < P;) {
            const uint64_t waited = cycles() - t0;
            if (waited < kSpinCycles) {
                pause(waited);
                continue;
            }
            lead_sleeps_.store(1, std::memory_order_seq_cst);
            v = done_.load(std::memory_order_seq_cst);
            if (v < P) done_.wait(v, std::memory_order_seq_cst);
            lead_sleeps_.store(0, std::memory_order_relaxed);
        }
    }

    uint64_t size_;
    uint32_t step_ = 0;                             // the lead's step number
    alignas(64) std::atomic<uint64_t> word_{0};     // step << 32 | next piece
    alignas(64) std::atomic<uint32_t> done_{0};     // pieces of the step done
    alignas(64) std::atomic<uint32_t> bell_{0};     // rung when sleepers wait for a step
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<uint32_t> lead_sleeps_{0};
    std::atomic<uint64_t> P_[2] = {0, 0};   // piece counts of odd and even steps
    void (*call_)(void*, uint64_t, uint64_t) = nullptr;
    void* fn_ = nullptr;
    std::atomic<bool> stopping_{false};
};

inline void Crew::serve(uint64_t t) {
    uint32_t seen = 0;
    for (;;) {
        uint64_t w = word_.load(std::memory_order_acquire);
        uint64_t t0 = cycles();
        while ((uint32_t)(w >> 32) == seen) {
            const uint64_t waited = cycles() - t0;
            if (waited < kSpinCycles) {
                pause(waited);
            } else {
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                const uint32_t b = bell_.load(std::memory_order_seq_cst);
                if ((uint32_t)(word_.load(std::memory_order_seq_cst) >> 32) == seen)
                    bell_.wait(b, std::memory_order_seq_cst);
                sleepers_.fetch_sub(1, std::memory_order_seq_cst);
                t0 = cycles();
            }
            w = word_.load(std::memory_order_acquire);
        }
        seen = (uint32_t)(w >> 32);
        if (stopping_.load(std::memory_order_relaxed)) return;
        take(seen, t);
    }
}

// Run lead(crew) on the calling thread with a crew of at most T threads, as
// many as the calling kernel's work (its Workload) pays for and the free cores
// allow (the runtime may grant fewer; a crew of one starts no region and
// every step runs on the calling thread).  The caller decides about the interpreter lock; the
// lead may take it, being the calling thread.  A failure thrown by the lead
// stops the crew and is rethrown after the region.
template <class L>
void crew(uint64_t T, L&& lead) {
    T = T ? team_for(T) : 1;
    if (T <= 1) {
        Crew c(1);
        lead(c);
        return;
    }
    Crew c(T);
    std::exception_ptr failure;
#pragma omp parallel num_threads((int)T)
    {
        const uint64_t t = (uint64_t)omp_get_thread_num();
        if (t == 0) {
            try {
                lead(c);
            } catch (...) {
                failure = std::current_exception();
            }
            c.stop();
        } else {
            c.serve(t);
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Same, for regions that report an early result: `share(s, region)` may call
// region.record_return(value).  Returns the recorded value (new reference) or
// null when no share returned early.
template <class F>
PyObject* parallel_returning(uint64_t T, F&& share) {
    Region region;
    detail::run_shares(region, T, [&](uint64_t s) { share(s, region); });
    return region.finish();
}

// Same, over P pieces taken as threads come free: `piece(p, region)`.
template <class F>
PyObject* pieces_returning(uint64_t T, uint64_t P, F&& piece) {
    std::atomic<uint64_t> next{0};
    return parallel_returning(T, [&](uint64_t, Region& region) {
        for (uint64_t p; region.running() && (p = next.fetch_add(1, std::memory_order_relaxed)) < P;)
            piece(p, region);
    });
}

// Pieces of n items for T shares: a few per share, at most n.
inline uint64_t pieces_for(uint64_t T, uint64_t n) { return std::min(n, T * kPiecesPerThread); }

// Capped rule over n items whose result does not depend on the cut:
// body(first, end) runs on the calling thread with the lock held when
// T = min(num_threads, n) <= 1 or the work pays for one thread only (n items
// at `grain` items a thread; grain 0: the current Workload);
// otherwise over a few pieces per thread taken as threads come free.
template <class F>
void capped_static(uint32_t num_threads, uint64_t n, F&& body, uint64_t grain = 0) {
    const uint64_t T = capped(num_threads, n);
    const uint64_t team = T <= 1 ? 1 : team_for(T, grain ? Work{n, grain} : detail::current_work);
    if (team <= 1) {
        if (n) body((uint64_t)0, n);
        return;
    }
    const uint64_t P = std::min(n, team * kPiecesPerThread);
    parallel_pieces(team, P, [&](uint64_t p) {
        const Range r = split(n, P, p);
        body(r.first, r.end);
    });
}

// Capped rule over n CSR rows cut by stored entries, for a result that does
// not depend on the cut: `part(p, P)` gives the rows of piece p of P (a
// RowRange-like {first, end}); body(first, end).  Serial like capped_static,
// the work `w` (grain 0: the current Workload).
template <class P, class F>
void capped_rows(uint32_t num_threads, uint64_t n, P&& part, F&& body, Work w = {}) {
    const uint64_t T = capped(num_threads, n);
    const uint64_t team = T <= 1 ? 1 : team_for(T, w.grain ? w : detail::current_work);
    if (team <= 1) {
        if (n) body((uint64_t)0, n);
        return;
    }
    const uint64_t pieces = std::min(n, team * kPiecesPerThread);
    parallel_pieces(team, pieces, [&](uint64_t p) {
        auto r = part((uint32_t)p, (uint32_t)pieces);
        body((uint64_t)r.first, (uint64_t)r.end);
    });
}

// ValueError unless `ok`, with a printf-style message.
template <class... A>
inline void require(bool ok, const char* fmt, A... args) {
    if (!ok) throw Error(PyExc_ValueError, format(fmt, args...));
}

// Counts into offsets in place: c[i] becomes the sum of c[0 .. i-1]; returns
// the sum of all n counts (in T's arithmetic).
template <class T>
inline T exclusive_scan(T* c, uint64_t n) {
    T run = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const T count = c[i];
        c[i] = run;
        run += count;
    }
    return run;
}

// A row (or column) whose end pointer leaves the stored entries: ValueError
// naming the pointer, the entry count and the row.
template <class I>
[[noreturn, gnu::noinline, gnu::cold]] void bad_span(const char* what, uint64_t p, I end, uint64_t limit) {
    throw Error(PyExc_ValueError,
                format("indptr[%llu] = %lld points past the %llu stored entries (%s %llu ends there)",
                       (unsigned long long)(p + 1), (long long)end, (unsigned long long)limit, what,
                       (unsigned long long)p));
}

// A row (or column) whose start pointer is negative: ValueError.
template <class I>
[[noreturn, gnu::noinline, gnu::cold]] void bad_start(const char* what, uint64_t p, I start) {
    throw Error(PyExc_ValueError, format("indptr[%llu] = %lld points before the stored entries (%s %llu starts there)",
                                         (unsigned long long)p, (long long)start, what, (unsigned long long)p));
}

// Row (or column) p holds the entries lo .. hi-1 when lo < hi (signed); such
// a range must lie within the `limit` stored entries.
template <class I>
inline void check_span(const char* what, uint64_t p, I lo, I hi, uint64_t limit) {
    if ((int64_t)lo < (int64_t)hi) {
        if ((int64_t)lo < 0) [[unlikely]]
            bad_start(what, p, lo);
        if ((uint64_t)(int64_t)hi > limit) [[unlikely]]
            bad_span(what, p, hi, limit);
    }
}

// Row (or column) p holds the entries lo .. hi-1 when lo < hi compared as
// unsigned 64-bit numbers (a start not below its end holds nothing); such a
// range must end within the `limit` stored entries.
template <class I>
inline void check_end(const char* what, uint64_t p, I lo, I hi, uint64_t limit) {
    const uint64_t a = (uint64_t)(int64_t)lo, b = (uint64_t)(int64_t)hi;
    if (a < b && b > limit) [[unlikely]]
        bad_span(what, p, hi, limit);
}

// The stored entries of row (or column) p by the rule of check_end: [lo, hi)
// when lo < hi as unsigned 64-bit numbers, which must then end within the
// `limit` stored entries; otherwise the empty range {0, 0}.  Either way
// first <= end <= limit, so a loop over the range, unrolled or not, can
// neither wrap nor leave it, whatever the pointers hold.
template <class I>
inline Range entries_of(const char* what, uint64_t p, I lo, I hi, uint64_t limit) {
    check_end(what, p, lo, hi, limit);
    const uint64_t a = (uint64_t)(int64_t)lo, b = (uint64_t)(int64_t)hi;
    return a < b ? Range{a, b} : Range{0, 0};
}

// The same for row p of a pointer array: the entries ptr[p] .. ptr[p+1]-1.
template <class I>
inline Range entries_of(const char* what, const I* ptr, uint64_t p, uint64_t limit) {
    return entries_of(what, p, ptr[p], ptr[p + 1], limit);
}

// hi - lo in the arithmetic of the signed type I, wrapping modulo 2^bits
// instead of overflowing (the difference of two row pointers when either may
// be the type's minimum).
template <class I>
inline I wrapped_difference(I hi, I lo) {
    using U = std::make_unsigned_t<I>;
    return (I)((U)hi - (U)lo);
}

// Pending-signal check.  Serial code (lock held) checks directly; inside a
// region only the calling thread (thread 0) checks, taking the lock briefly.
// A raising handler becomes a failure (throws PyAlready).
void check_signals();

// Every 8192 items: call after item i.
inline void check_signals_every_8192(uint64_t i) {
    if ((i & 0x1fff) == 0x1fff) check_signals();
}

// Copy-free access to a Python int conversion for kernels taking Obj.
bool to_u32(PyObject* o, uint32_t* out);   // frame's unsigned int rules

}  // namespace tovan
