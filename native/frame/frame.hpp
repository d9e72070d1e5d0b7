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

namespace detail {
// One region of T requested threads, the lock released (when `lock_held`;
// otherwise the caller runs without it); share s in [0, T) runs exactly once
// whatever team size the runtime grants.
template <class F>
void run_shares(Region& region, uint64_t T, F&& share, bool lock_held = true) {
    Unlocked nogil(lock_held);
#pragma omp parallel num_threads((int)team_bound(T))
    {
        Region* saved = current_region;
        current_region = &region;
        const uint64_t tid = (uint64_t)omp_get_thread_num();
        const uint64_t team = (uint64_t)omp_get_num_threads();
        for (uint64_t s = tid; s < T && region.running(); s += team) {
            try {
                share(s);
            } catch (...) {
                region.record_current();
            }
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        current_region = saved;
    }
}
}  // namespace detail

// Run `share(s)` for s = 0 .. T-1 in one parallel region of T requested
// threads, the interpreter lock released.  Each share runs exactly once even
// when the runtime grants fewer threads.  A share may throw; the first failure
// is recorded, no further share starts, and it is raised after the region.
// The caller must hold the interpreter lock.
template <class F>
void parallel(uint64_t T, F&& share) {
    Region region;
    detail::run_shares(region, T, share);
    Py_XDECREF(region.finish());
}

// Run `share(s)` for s = 0 .. T-1 in one region of T requested threads, for
// work that cannot fail and never touches the interpreter (the caller decides
// about the lock).  Each share runs exactly once whatever team the runtime
// grants; T = 1 runs share(0) on the calling thread, T = 0 runs nothing.
template <class F>
inline void team_shares(uint64_t T, F&& share) {
    if (T == 0) return;
    if (T == 1) {
        share((uint64_t)0);
        return;
    }
#pragma omp parallel num_threads((int)team_bound(T))
    {
        const uint64_t tid = (uint64_t)omp_get_thread_num();
        const uint64_t team = (uint64_t)omp_get_num_threads();
        for (uint64_t s = tid; s < T; s += team) share(s);
    }
}

// Run `piece(p)` for p = 0 .. P-1 in one region of T requested threads, the
// interpreter lock released, the pieces handed out one at a time as threads
// come free: for work whose result does not depend on which thread does it,
// so that a thread the system delays holds up no other.  A piece may throw;
// the first failure is recorded, no further piece starts, and it is raised
// after the region.  The caller must hold the interpreter lock.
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

// Run lead(crew) on the calling thread with a crew of T requested threads
// (the runtime may grant fewer; T <= 1 starts no region and every step runs
// on the calling thread).  The caller decides about the interpreter lock; the
// lead may take it, being the calling thread.  A failure thrown by the lead
// stops the crew and is rethrown after the region.
template <class L>
void crew(uint64_t T, L&& lead) {
    T = team_bound(T ? T : 1);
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

// Capped rule over n items with the static split: body(first, end) runs on
// the calling thread with the lock held when T <= 1, otherwise once per share
// in one region of T threads.
template <class F>
void capped_static(uint32_t num_threads, uint64_t n, F&& body) {
    const uint64_t T = capped(num_threads, n);
    if (T <= 1) {
        if (n) body((uint64_t)0, n);
        return;
    }
    parallel(T, [&](uint64_t s) {
        Range r = split(n, T, s);
        body(r.first, r.end);
    });
}

// Capped rule over n CSR rows split by stored entries: `part(s, T)` gives the
// rows of share s (a RowRange-like {first, end}); body(first, end).
template <class P, class F>
void capped_rows(uint32_t num_threads, uint64_t n, P&& part, F&& body) {
    const uint64_t T = capped(num_threads, n);
    if (T <= 1) {
        if (n) body((uint64_t)0, n);
        return;
    }
    parallel(T, [&](uint64_t s) {
        auto r = part((uint32_t)s, (uint32_t)T);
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
