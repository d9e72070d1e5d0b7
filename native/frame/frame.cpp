// Kernel call frame: argument collection and conversion, buffer views,
// failures, parallel-region errors and signal checks.
#include "module.hpp"
#include "func.hpp"
#include "interrupt.hpp"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <cstdio>
#include <ios>
#include <new>
#include <typeinfo>

namespace tovan {

// Carries a Python call into a kernel and its failures back out. CallFrame::convert puts the
// arguments in parameter order, fills one slot per parameter and holds a buffer for each array
// given until the frame is destroyed. team_for picks a thread count from the size of the work and
// a sampled estimate of free cores. Inside a parallel region, threads record a failure or a return
// value in the shared Region, and finish hands it to the caller once the region has ended.
// Conversion helpers report failure as false with a Python exception set, while region and signal
// code throws.
const char* g_module_name = "";
const char* g_dotted_name = "";
const char* g_source_path = "";

// These spellings appear in the messages of check_format and acquire_buffer, so changing one
// changes text that users see.
const char* elem_name(Elem e) {
    switch (e) {
        case Elem::I32: return "int";
        case Elem::U32: return "unsigned int";
        case Elem::I64: return "long long";
        case Elem::U64: return "unsigned long long";
        case Elem::F32: return "float";
        case Elem::F64: return "double";
        case Elem::Char: return "char";
        case Elem::Bool: return "bint";
        default: return "object";
    }
}

// Element size in bytes. Bool and the remaining kinds give 0, which no format accepted by
// check_format has, so an array parameter of such a kind cannot match a buffer.
size_t elem_size(Elem e) {
    switch (e) {
        case Elem::I32: case Elem::U32: case Elem::F32: return 4;
        case Elem::I64: case Elem::U64: case Elem::F64: return 8;
        case Elem::Char: return 1;
        default: return 0;
    }
}

std::string format(const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    // This pass only measures: with a null buffer of size 0, vsnprintf returns the length it would
    // need. It uses up ap, so the second pass reads the copy ap2.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? (size_t)n : 0, '\0');
    // The extra byte is the closing NUL, which lands on the string's own terminator. A negative n,
    // a formatting error, gives an empty string.
    if (n > 0) vsnprintf(s.data(), (size_t)n + 1, fmt, ap2);
    va_end(ap2);
    return s;
}

std::string commas(unsigned long long v) {
    std::string digits = std::to_string(v), out;
    int k = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        // k counts the digits already written, so no comma comes before the first. For 1000 the
        // comma is added at k = 3, giving "000,1" before the reversal.
        if (k && k % 3 == 0) out.push_back(',');
        out.push_back(*it);
        ++k;
    }
    return std::string(out.rbegin(), out.rend());
}

std::string commas_signed(long long v) {
    // The conversion to unsigned comes before the negation, so even -9223372036854775808 gives its
    // magnitude, 2^63, without signed overflow.
    if (v < 0) return std::string("-").append(commas(0ull - (unsigned long long)v));
    return commas((unsigned long long)v);
}

// Must run inside a catch block, because a bare throw with no exception being handled terminates
// the program. PyAlready and Recorded set nothing here: their failure has been stored before they
// were thrown.
void translate_current_exception() {
    try {
        throw;
    } catch (const PyAlready&) {
    } catch (const Recorded&) {
    } catch (const Error& e) {
        // A Python exception that is already pending wins over the C++ one, here and in each
        // handler below.
        if (!PyErr_Occurred()) PyErr_SetString(e.type, e.msg.c_str());
    } catch (const std::bad_alloc& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_IOError, e.what());
    } catch (const std::out_of_range& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

void throw_null_view(std::source_location l) {
    // The location is passed on explicitly; otherwise Error would record this line instead of the
    // caller's.
    throw Error(PyExc_ValueError, "Cannot create array view from a NULL pointer (empty work buffer)", l);
}

// ---------------------------------------------------------------------------
// Parallel regions.
namespace detail {
// Kept per thread. check_signals takes a null region to mean that it runs outside a parallel
// region, and finish reads the function name for its traceback entry.
thread_local Region* current_region = nullptr;
thread_local const char* current_function = nullptr;
}  // namespace detail

// Adds one entry to the traceback of the pending exception, so an exception must be set before the
// call.
static void add_traceback(const char* func, int line) {
    _PyTraceback_Add(func ? func : g_dotted_name, g_source_path, line);
}

// Store the pending exception as the region's failure if none is stored yet.
static void region_store_pending(Region* r, std::source_location where) {
    // Fetching takes over the three references and clears the thread's error indicator. A worker
    // thread can then let go of the lock with nothing pending, and finish later restores the
    // exception in the thread that calls it.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) {
        PyErr_SetString(PyExc_SystemError, "kernel failed without setting an exception");
        PyErr_Fetch(&t, &v, &tb);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The first failure wins. The test and the stores are separate steps, so the caller must hold
    // the interpreter lock; otherwise two threads could both find the field empty.
    if (!r->exc_type) {
        r->exc_type = t;
        r->exc_value = v;
        r->exc_tb = tb;
        r->where = where;
    } else {
        // A later failure is dropped, and its references with it, since the fetch above made this
        // function their owner.
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
    }
}

// Called from a catch block on the failing thread, with or without the lock. It looks at the
// exception twice: first without the interpreter, to find the location and whether anything needs
// storing, then under the lock, to translate and store it.
void Region::record_current() {
    // Stays empty unless the exception is an Error, the one type that carries a location; the
    // traceback line is then 0.
    std::source_location where{};
    bool recorded = false;
    try {
        throw;
    } catch (const Recorded&) {
        recorded = true;
    } catch (const Error& e) {
        where = e.loc;
    } catch (...) {
    }
    if (!recorded) {
        // A thread of the region may not hold the lock, and both the translation and the reference
        // counts need it. The exception is still being handled at this point, so it can be
        // rethrown once more.
        PyGILState_STATE g = PyGILState_Ensure();
        try {
            throw;
        } catch (...) {
            translate_current_exception();
        }
        region_store_pending(this, where);
        PyGILState_Release(g);
    }
    // Set after the exception is stored, so a thread that sees Failed does not run ahead of the
    // record. Recorded skips the storing but still ends in this state.
    state.store(Failed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Takes over the caller's reference to value. If several threads return, the last one wins and the
// earlier value is released.
void Region::record_return(PyObject* value) {
    PyGILState_STATE g = PyGILState_Ensure();
    PyObject* old = ret;
    ret = value;
    // Released only after ret holds the new value, because dropping the last reference can run
    // Python code, which must not find the region pointing at a dead object.
    Py_XDECREF(old);
    PyGILState_Release(g);
    state.store(Returned);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// For a return value that has to be built by Python calls: make runs with the lock held and must
// return a new reference, or null with an exception set.
void Region::record_return_built(PyObject* (*make)(void*), void* ctx) {
    PyGILState_STATE g = PyGILState_Ensure();
    PyObject* value = make(ctx);
    if (!value) {
        region_store_pending(this, std::source_location::current());
        PyGILState_Release(g);
        state.store(Failed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // The failure is already stored, so the exception only unwinds the thread. A
        // record_current that catches it marks the region as failed and stores nothing more.
        throw Recorded{};
    }
    PyObject* old = ret;
    ret = value;
    Py_XDECREF(old);
    PyGILState_Release(g);
    state.store(Returned);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Call it with the lock held, after the threads are done. It throws PyAlready on failure and
// returns an owned reference if a thread returned a value; null means that the region ran to its
// end and the kernel goes on.
PyObject* Region::finish() {
    // The stored exception is tested besides the state because a thread that returns after another
    // has failed overwrites Failed with Returned. A failure thus takes precedence over a return
    // value, which is dropped below.
    if (exc_type || state.load() == Failed) {
        if (exc_type) {
            // Restoring gives the three references away, so the fields are cleared to keep the
            // destructor from releasing them again.
            PyErr_Restore(exc_type, exc_value, exc_tb);
            exc_type = exc_value = exc_tb = nullptr;
        } else if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "parallel region failed without an exception");
        }
        add_traceback(detail::current_function, (int)where.line());
        Py_CLEAR(ret);
        throw PyAlready{};
    }
    if (state.load() == Returned) {
        // Ownership moves to the caller; clearing ret keeps the destructor away from it.
        PyObject* r = ret;
        ret = nullptr;
        return r;
    }
    return nullptr;
}

// Releases what finish did not hand out, for example when an exception leaves the kernel first.
// The lock is needed if anything is left.
Region::~Region() {
    if (exc_type || exc_value || exc_tb || ret) {
        Py_XDECREF(exc_type);
        Py_XDECREF(exc_value);
        Py_XDECREF(exc_tb);
        Py_XDECREF(ret);
    }
}

// ---------------------------------------------------------------------------
// Team size.
namespace detail {
thread_local Work current_work{};

// Read once per process, so later changes to the variable have no effect. Text after the number,
// as in "12x", an empty value and 0 all count as not set and give 0.
uint64_t forced_grain() {
    static const uint64_t g = [] {
        const char* v = std::getenv("TOVAN_TEST_GRAIN");
        if (!v || !*v) return (uint64_t)0;
        char* end = nullptr;
        const unsigned long long x = std::strtoull(v, &end, 10);
        return (uint64_t)(end && *end == 0 && x ? x : 0);
    }();
    return g;
}

namespace {
// Cores this process may run on.
uint64_t allowed_cores() {
    // The affinity mask comes first because it can be smaller than the machine, for example under
    // taskset. If the call fails, the number of online cores is used, and 1 if that is unknown
    // too.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return (uint64_t)n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (uint64_t)n : 1;
}

// Whole file into buf (at most size - 1 bytes, NUL-terminated); false on failure.
bool read_small_file(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until end of file or a full
    // buffer, and after an interrupting signal. One byte stays free for the NUL.
    while (got + 1 < size) {
        const ssize_t r = ::read(fd, buf + got, size - 1 - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    ::close(fd);
    buf[got] = 0;
    return got > 0;
}

// Threads of the whole system that run or wait for a core right now, other
// than the calling one: the first number of /proc/loadavg's fourth field.
bool others_runnable(double* out) {
    char buf[256];
    if (!read_small_file("/proc/loadavg", buf, sizeof buf)) return false;
    double a, b, c;
    unsigned long running = 0, total = 0;
    // A field of "3/80" means three runnable threads, the caller among them, so two others. Zero
    // is refused because the subtraction below would wrap around in unsigned arithmetic.
    if (std::sscanf(buf, "%lf %lf %lf %lu/%lu", &a, &b, &c, &running, &total) != 5 || running == 0) return false;
    *out = (double)(running - 1);
    return true;
}

// Busy seconds of all cores since boot (steal included: time the host gave
// to others), from the first line of /proc/stat.
bool busy_seconds(double* out) {
    char buf[512];
    if (!read_small_file("/proc/stat", buf, sizeof buf)) return false;
    unsigned long long v[8] = {};
    // Only the first line is parsed, so a cut-off file does no harm. Four numbers are enough;
    // fields that are absent stay zero.
    if (std::sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6], &v[7]) < 4)
        return false;
    // The file counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds. Idle and
    // iowait, v[3] and v[4], are left out of the sum below.
    static const double tick = [] {
        const long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? (double)t : 100.0;
    }();
    // user nice system idle iowait irq softirq steal
    *out = (double)(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;
    return true;
}

double seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// Samples are at least this far apart; between them the last answer holds.
constexpr double kSampleEvery = 0.05;
// A window longer than this averages too much history to be trusted alone.
constexpr double kLongWindow = 1.0;

// Shared by all threads of the process. The mutex guards the figures of the last sample, while
// answer is atomic because it is read before the mutex is tried.
struct Sampler {
    std::mutex lock;
    std::atomic<uint64_t> answer{0};   // 0: no sample yet
    double wall = 0, busy = 0, own = 0;
    bool have_stat = false;
};
Sampler g_sampler;
}  // namespace

// Estimates how many cores are left for this process, and is at least 1. A fresh estimate compares
// two readings of the busy time, so it describes the window since the last sample rather than this
// instant.
uint64_t free_cores() {
    Sampler& S = g_sampler;
    const uint64_t cached = S.answer.load(std::memory_order_relaxed);
    const double now = seconds(CLOCK_MONOTONIC);
    std::unique_lock<std::mutex> hold(S.lock, std::try_to_lock);
    // Another thread is sampling. Rather than wait for it, use the last answer, or a single core
    // if there is none yet.
    if (!hold.owns_lock()) return cached ? cached : 1;
    if (cached && now - S.wall < kSampleEvery) return cached;
    // Other work: the cores kept busy over the window since the last sample
    // less this process's own use (its idle threads may spin), and, for a
    // first or long window, the threads runnable right now if fewer.
    const double own = seconds(CLOCK_PROCESS_CPUTIME_ID);
    double busy = 0, others = -1;
    const bool have_stat = busy_seconds(&busy);
    const double window = now - S.wall;
    // Needs two readings of the busy time, so the first call falls through to the runnable
    // threads. With 3.0 busy seconds, 1.25 of them our own, over a window of 0.5, others is 3.5
    // cores.
    if (have_stat && S.have_stat && window > 0) {
        others = ((busy - S.busy) - (own - S.own)) / window;
        // The two clocks are read at different moments and in different units, so the difference
        // can come out slightly negative.
        if (others < 0) others = 0;
    }
    double runnable;
    if ((others < 0 || window > kLongWindow) && others_runnable(&runnable))
        others = others < 0 ? runnable : std::min(others, runnable);
    const uint64_t cores = allowed_cores();
    // Only whole cores of other work count (a daemon's fraction does not).
    const uint64_t busy_cores = others > 0 ? (uint64_t)(others + 0.2) : 0;
    // The comparison adds on the left so that the unsigned subtraction cannot wrap. With 16 cores
    // and 3.5 busy, 3 are taken off and 13 remain; with 16 or more busy, the answer is 1. It is
    // never 0, which marks a missing sample.
    const uint64_t answer = busy_cores + 1 >= cores ? 1 : cores - busy_cores;
    S.wall = now;
    S.busy = busy;
    S.own = own;
    S.have_stat = have_stat;
    S.answer.store(answer, std::memory_order_relaxed);
    return answer;
}
}  // namespace detail

// Gives the number of threads for at most T, and at least 1. Work with a grain gets one thread per
// full grain, so 12000 units at a grain of 1000 are worth 12; a grain of 0 means that the size is
// unknown and sets no such limit.
uint64_t team_for(uint64_t T, Work w) {
    if (T <= 1) return 1;
    const uint64_t team = team_bound(T);
    // A forced grain replaces the work's own and skips the look at free cores, so the result does
    // not depend on the machine's load: 40 units at a forced grain of 10 give 4 threads if the
    // bound allows. Work of unknown size gets the full bound at a forced grain of 1 and one thread
    // otherwise.
    if (const uint64_t g = detail::forced_grain()) {
        const uint64_t worth = w.grain ? w.units / g : (g == 1 ? team : 0);
        return std::max<uint64_t>(1, std::min(team, worth));
    }
    uint64_t worth = team;
    if (w.grain) worth = std::min(worth, std::max<uint64_t>(1, w.units / w.grain));
    if (worth <= 1) return 1;
    // Beyond the free cores only for work long enough that a thread waiting
    // for a core delays the call by a small part of it: kBusyGrains grains
    // (several time slices of the system's scheduler) per thread.
    const uint64_t free = detail::free_cores();
    if (worth <= free) return worth;
    const uint64_t long_work = w.grain ? w.units / w.grain / kBusyGrains : 0;
    // The free cores are the floor here, as worth is known to exceed them. Work of unknown size
    // has long_work 0 and therefore stays at the free cores.
    return std::max(free, std::min(worth, long_work));
}

// Lets a long kernel be interrupted, for example by Ctrl-C. Outside a region the caller must hold
// the lock; inside one, it is taken here for the check.
void check_signals() {
    Region* r = detail::current_region;
    if (!r) {
        test_hold();
        if (PyErr_CheckSignals() < 0) throw PyAlready{};
        return;
    }
    // One thread per team is enough, and Python runs signal handlers only in its main thread,
    // which can be thread 0 but not a worker. The others return without touching the lock.
    if (omp_get_thread_num() != 0) return;
    PyGILState_STATE g = PyGILState_Ensure();
    test_hold();
    int rc = PyErr_CheckSignals();
    // Stored while the lock is held, but thrown only after its release, so that unwinding does not
    // leave the lock taken.
    if (rc < 0) region_store_pending(r, std::source_location::current());
    PyGILState_Release(g);
    if (rc < 0) {
        r->state.store(Region::Failed);
        throw Recorded{};
    }
}

// ---------------------------------------------------------------------------
// Scalar conversion.

// Integer value of an object: ints directly, others through __int__.
// Returns a new reference to an int, or null with an exception set.
static PyObject* as_int(PyObject* o) {
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    // The result may be of any type, so it is checked: an exact int passes, an int subclass passes
    // with a warning, and anything else is a TypeError.
    PyObject* r = nb->nb_int(o);
    if (!r) return nullptr;
    if (PyLong_CheckExact(r)) return r;
    if (PyLong_Check(r)) {
        // Warnings can be configured to raise; the call then returns a negative number and the
        // conversion fails with that exception.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance "
                             "of a strict subclass of int is deprecated, and may be removed in a future "
                             "version of Python.",
                             Py_TYPE(r)->tp_name) < 0) {
            Py_DECREF(r);
            return nullptr;
        }
        return r;
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r)->tp_name);
    Py_DECREF(r);
    return nullptr;
}

// Unsigned targets: negative values and values above `max` get the frame's
// messages; 2^64 and more the interpreter's own OverflowError.
static bool convert_unsigned(PyObject* o, unsigned long long* out, const char* negative_name,
                             unsigned long long max) {
    PyObject* v = as_int(o);
    if (!v) return false;
    bool ok = false;
    // The sign is tested first so that a negative value gets this message rather than the
    // interpreter's.
    if (_PyLong_Sign(v) < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", negative_name);
    } else {
        unsigned long long x = PyLong_AsUnsignedLongLong(v);
        // All ones is both the error result and the valid value 2^64 - 1, so only a pending
        // exception tells them apart. No exception may be pending when a conversion starts.
        if (!(x == (unsigned long long)-1 && PyErr_Occurred())) {
            if (x > max)
                PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "unsigned int");
            else {
                *out = x;
                ok = true;
            }
        }
    }
    Py_DECREF(v);
    return ok;
}

static bool convert_u32(PyObject* o, unsigned long long* out) {
    return convert_unsigned(o, out, "unsigned int", 0xffffffffULL);
}

static bool convert_u64(PyObject* o, unsigned long long* out) {
    // With all ones as the maximum, the range test above cannot fail, so its "unsigned int"
    // message belongs to the 32-bit case alone.
    return convert_unsigned(o, out, "unsigned PY_LONG_LONG", ~0ULL);
}

// On failure *out is left unchanged and a Python exception is set.
bool to_u32(PyObject* o, uint32_t* out) {
    unsigned long long v;
    if (!convert_u32(o, &v)) return false;
    *out = (uint32_t)v;
    return true;
}

static bool convert_i32(PyObject* o, long long* out) {
    PyObject* v = as_int(o);
    if (!v) return false;
    bool ok = false;
    size_t bits = _PyLong_NumBits(v);
    if (bits == (size_t)-1 && PyErr_Occurred()) {
    } else if (bits <= 60) {
        long long x = PyLong_AsLongLong(v);
        if (x < INT32_MIN || x > INT32_MAX)
            PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        else {
            *out = x;
            ok = true;
        }
    } else {
        int x = _PyLong_AsInt(v);
        if (!(x == -1 && PyErr_Occurred())) {
            *out = x;
            ok = true;
        }
    }
    Py_DECREF(v);
    return ok;
}

static bool convert_i64(PyObject* o, long long* out) {
    PyObject* v = as_int(o);
    if (!v) return false;
    long long x = PyLong_AsLongLong(v);
    Py_DECREF(v);
    if (x == -1 && PyErr_Occurred()) return false;
    *out = x;
    return true;
}

static bool convert_double(PyObject* o, double* out) {
    // Exact floats skip the general call. Float subclasses, ints and objects with __float__ go
    // through PyFloat_AsDouble, where -1.0 is an error only if an exception is pending.
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = d;
    return true;
}

// The element type decides which member of the slot is written, so a reader must use the same one:
// i for both signed widths, u for both unsigned ones.
static bool convert_scalar(PyObject* o, Elem e, Slot* s) {
    switch (e) {
        case Elem::U32: return convert_u32(o, &s->u);
        case Elem::I32: return convert_i32(o, &s->i);
        case Elem::I64: return convert_i64(o, &s->i);
        case Elem::U64: return convert_u64(o, &s->u);
        case Elem::F64: return convert_double(o, &s->d);
        case Elem::F32: {
            double d;
            if (!convert_double(o, &d)) return false;
            s->f = (float)d;
            return true;
        }
        case Elem::Bool: {
            // The singletons are recognised by identity without running Python code, and None
            // counts as false. Other objects are asked for their truth value, which can raise.
            if (o == Py_True) s->b = true;
            else if (o == Py_False || o == Py_None) s->b = false;
            else {
                int t = PyObject_IsTrue(o);
                if (t < 0) return false;
                s->b = t != 0;
            }
            return true;
        }
        default:
            PyErr_SetString(PyExc_SystemError, "unsupported scalar parameter type");
            return false;
    }
}

// ---------------------------------------------------------------------------
// Buffer format matching.

enum class Group { Signed, Unsigned, Real, Char, Other };

// What one format character stands for. The group and size decide the match, and desc is the
// wording of the error message.
struct FmtChar {
    bool known;
    Group group;
    size_t size;
    const char* desc;
};

// Native and standard sizes differ for 'l' and 'L': 8 bytes natively, 4 after '=' or '<'. A
// complex prefix doubles the size of the three real types.
static FmtChar describe(char c, bool standard, bool complex) {
    switch (c) {
        case '?': return {true, Group::Unsigned, 1, "'bool'"};
        case 'b': return {true, Group::Signed, 1, "'signed char'"};
        case 'B': return {true, Group::Unsigned, 1, "'unsigned char'"};
        case 'c': return {true, Group::Char, 1, "'char'"};
        case 'h': return {true, Group::Signed, 2, "'short'"};
        case 'H': return {true, Group::Unsigned, 2, "'unsigned short'"};
        case 'i': return {true, Group::Signed, 4, "'int'"};
        case 'I': return {true, Group::Unsigned, 4, "'unsigned int'"};
        case 'l': return {true, Group::Signed, standard ? 4u : 8u, "'long'"};
        case 'L': return {true, Group::Unsigned, standard ? 4u : 8u, "'unsigned long'"};
        case 'q': return {true, Group::Signed, 8, "'long long'"};
        case 'Q': return {true, Group::Unsigned, 8, "'unsigned long long'"};
        case 'f': return {true, Group::Real, complex ? 8u : 4u, complex ? "'complex float'" : "'float'"};
        case 'd': return {true, Group::Real, complex ? 16u : 8u, complex ? "'complex double'" : "'double'"};
        case 'g': return {true, Group::Real, complex ? 32u : 16u, complex ? "'complex long double'" : "'long double'"};
        case 's': case 'p': return {true, Group::Signed, 1, "a string"};
        case 'O': return {true, Group::Other, sizeof(void*), "Python object"};
        case 'P': return {true, Group::Other, sizeof(void*), "a pointer"};
        case 'T': return {true, Group::Other, 0, "a struct"};
        default: return {false, Group::Other, 0, "unparsable format string"};
    }
}

static Group elem_group(Elem e) {
    switch (e) {
        case Elem::I32: case Elem::I64: return Group::Signed;
        case Elem::U32: case Elem::U64: return Group::Unsigned;
        case Elem::F32: case Elem::F64: return Group::Real;
        case Elem::Char: return Group::Char;
        default: return Group::Other;
    }
}

static std::string type_text(Elem e, bool writable) {
    return std::string(writable ? "" : "const ") + elem_name(e);
}

// Check a buffer's format against element type e; false with ValueError set.
static bool check_format(const char* fmt, Elem e, bool writable) {
    // By the buffer protocol, a missing format means unsigned bytes.
    if (!fmt) fmt = "B";
    bool standard = false;
    const char* p = fmt;
    if (*p == '@') {
        ++p;
    } else if (*p == '=' || *p == '<') {
        // '=' and '<' select standard sizes, so "<l" is a 4-byte integer and does not match a
        // 64-bit element, while "l" and "<q" do.
        standard = true;
        ++p;
    } else if (*p == '>' || *p == '!') {
        PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
        return false;
    }
    while (*p >= '0' && *p <= '9') ++p;   // a repeat count of one
    bool complex = false;
    if (*p == 'Z') {
        complex = true;
        ++p;
    }
    char c = *p;
    if (c == 'g' && standard) {
        PyErr_SetString(PyExc_ValueError,
                        "Python does not define a standard format string size for long double ('g')..");
        return false;
    }
    FmtChar fc = describe(c, standard, complex);
    // Also catches an empty format and one that ends after its prefix; the message then shows a
    // space.
    if (!fc.known || c == 0) {
        PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", c ? c : ' ');
        return false;
    }
    std::string tn = type_text(e, writable);
    Group g = elem_group(e);
    // Size and group must both agree, so "i" does not match an unsigned int although both have 4
    // bytes. Char on either side lifts the group test, but the size still has to fit: a char array
    // accepts "b", "B" and "c".
    bool match = !complex && fc.group != Group::Other && fc.size == elem_size(e) &&
                 (g == Group::Char || fc.group == Group::Char || fc.group == g);
    if (!match) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", tn.c_str(), "'",
                     fc.desc);
        return false;
    }
    ++p;
    if (*p) {
        // A further field: the element is a struct, not a single value.
        const char* q = p;
        if (*q == '<' || *q == '=' || *q == '@') ++q;
        while (*q >= '0' && *q <= '9') ++q;
        bool cz = false;
        if (*q == 'Z') {
            cz = true;
            ++q;
        }
        if (*q == 'x' || *q == ':' || *q == '}') {
            // padding or names: nothing further is a value
        }
        // Whatever follows the first value is an error. For "if" the message says that the end was
        // expected but 'float' was found.
        FmtChar f2 = describe(*q, standard, cz);
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "", "end", "", f2.desc);
        return false;
    }
    return true;
}

static const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// Acquire one array argument.  Returns false with an exception set.
bool acquire_buffer(PyObject* o, const ParamDesc& d, Py_buffer* buf, Slot* s) {
    // The exporter is asked for C order and a format, and for write access only if the kernel
    // writes, so a read-only array is accepted for a const parameter.
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (d.writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o, buf, flags) < 0) return false;
    bool ok = false;
    // Runs once; break leads to the shared release below. On failure the buffer is released here
    // and the caller does not count it, so it is not released a second time.
    do {
        if (buf->ndim != d.ndim) {
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", (int)d.ndim,
                         buf->ndim);
            break;
        }
        if (!check_format(buf->format, d.elem, d.writable)) break;
        size_t want = elem_size(d.elem);
        // The format and the item size are separate claims of the exporter. The kernel steps by
        // the element type's size, so both have to agree with it.
        if ((size_t)buf->itemsize != want) {
            std::string tn = type_text(d.elem, d.writable);
            PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                         (size_t)buf->itemsize, plural((size_t)buf->itemsize), tn.c_str(), want, plural(want));
            break;
        }
        // An empty array has no element to step to, so its strides do not matter.
        if (buf->len != 0) {
            bool bad = false;
            for (int i = 0; i < buf->ndim && !bad; ++i) {
                // A dimension of one entry is never stepped along, so an indirect layout there is
                // harmless.
                if (buf->shape[i] <= 1) continue;
                if (buf->suboffsets && buf->suboffsets[i] >= 0) {
                    PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", i);
                    bad = true;
                }
            }
            if (bad) break;
            if (buf->suboffsets && !buf->strides) {
                PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
                break;
            }
            if (buf->strides) {
                int last = buf->ndim - 1;
                // For 3 x 4 doubles the strides have to be {32, 8}: the last equals the item size,
                // and the first, checked below, is 8 * 4. Kernels can then index the memory as one
                // block.
                if (buf->shape[last] > 1 && buf->strides[last] != buf->itemsize) {
                    PyErr_SetString(PyExc_ValueError, "Buffer and memoryview are not contiguous in the same dimension.");
                    break;
                }
                if (buf->ndim == 2 && buf->shape[0] > 1 && buf->strides[0] != buf->itemsize * buf->shape[1]) {
                    PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
                    break;
                }
            }
        }
        ok = true;
    } while (false);
    if (!ok) {
        PyBuffer_Release(buf);
        return false;
    }
    // The pointer stays valid only while the buffer is held. No reference is added for owner, so
    // the slot must not outlive the frame.
    s->a.ptr = buf->buf;
    // Without a shape the length is the byte count divided by the item size: 24 bytes of 8 give 3
    // entries. The second extent is 0 for one dimension.
    s->a.shape[0] = buf->shape ? buf->shape[0] : buf->len / (buf->itemsize ? buf->itemsize : 1);
    s->a.shape[1] = (buf->ndim == 2 && buf->shape) ? buf->shape[1] : 0;
    s->a.owner = buf->obj ? buf->obj : o;
    return true;
}

// ---------------------------------------------------------------------------
// The call.

CallFrame::~CallFrame() {
    // Only the first nbufs entries were acquired; the rest are not touched. This is also what
    // releases the earlier arrays when a later argument fails.
    for (int i = 0; i < nbufs; ++i) PyBuffer_Release(&bufs[i]);
}

static void takes_error(const char* name, Py_ssize_t n, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, "exactly", n,
                 n == 1 ? "" : "s", given);
}

// Algorithm A: collect the arguments into `out` (borrowed references).
bool collect_args(const Spec& sp, PyObject* const* names, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                  PyObject** out) {
    // The count shares its word with a flag bit of the vectorcall protocol, so it has to be read
    // through this macro.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const Py_ssize_t N = sp.nparams;
    // Without keywords the arguments are already in order, and their number must be exact, as no
    // parameter has a default here.
    if (nkw == 0) {
        if (nargs != N) {
            takes_error(sp.plain_name, N, nargs);
            return false;
        }
        for (Py_ssize_t i = 0; i < N; ++i) out[i] = args[i];
        return true;
    }
    if (nargs > N) {
        takes_error(sp.plain_name, N, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < N; ++i) out[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in the same array, in the order of kwnames.
        PyObject* val = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sp.plain_name);
            return false;
        }
        Py_ssize_t found = -1;
        // Names are usually interned, so comparing pointers finds most of them; the slower
        // comparison of text runs only if that fails.
        for (Py_ssize_t i = 0; i < N; ++i)
            if (names[i] == key) {
                found = i;
                break;
            }
        if (found < 0) {
            for (Py_ssize_t i = 0; i < N; ++i) {
                int eq = PyUnicode_Compare(names[i], key);
                // -1 also means that the name sorts before the key, so it is an error only with an
                // exception pending.
                if (eq == -1 && PyErr_Occurred()) return false;
                if (eq == 0) {
                    found = i;
                    break;
                }
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sp.plain_name, key);
            return false;
        }
        // This parameter has already been filled by position.
        if (found < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sp.plain_name, key);
            return false;
        }
        out[found] = val;
    }
    // The index of the first gap is reported as the number given. For three parameters a, b, c, a
    // call f(1, c=3) leaves b empty and says 3 expected, 1 given.
    for (Py_ssize_t i = 0; i < N; ++i)
        if (!out[i]) {
            takes_error(sp.plain_name, N, i);
            return false;
        }
    return true;
}

// Fills the slots or returns false with an exception set. Arguments are borrowed from the caller,
// so they must stay alive during the call.
bool CallFrame::convert(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Spec& sp = self->spec;
    detail::current_function = self->tb_name;
    PyObject* in[kMaxParams];
    // The array has room for kMaxParams entries, so a Spec must not have more parameters than
    // that.
    if (!collect_args(sp, self->param_names, args, nargsf, kwnames, in)) return false;
    // Scalars and arrays in parameter order.
    for (int i = 0; i < sp.nparams; ++i) {
        const ParamDesc& d = sp.descs[i];
        PyObject* o = in[i];
        Slot* s = &slots[i];
        switch (d.kind) {
            case PKind::Scalar:
                if (!convert_scalar(o, d.elem, s)) return false;
                break;
            case PKind::Array:
                if (o == Py_None) {
                    if (!d.optional) {
                        PyErr_Format(PyExc_TypeError, "Argument '%U' must not be None", self->param_names[i]);
                        return false;
                    }
                    // None for an optional array becomes a null pointer with no entries, and takes
                    // no buffer, so nbufs stays as it is.
                    s->a.ptr = nullptr;
                    s->a.shape[0] = s->a.shape[1] = 0;
                    s->a.owner = Py_None;
                } else {
                    if (!acquire_buffer(o, d, &bufs[nbufs], s)) return false;
                    // Counted only after success, since acquire_buffer has already released a
                    // buffer that it refuses.
                    ++nbufs;
                }
                break;
            case PKind::Object:
                s->o = o;
                break;
            case PKind::List:
                break;
        }
    }
    // Lists after everything else.
    for (int i = 0; i < sp.nparams; ++i) {
        // With two bad arguments, a list of the wrong type is therefore reported after a bad
        // scalar or array, even if it comes first in the call.
        if (sp.descs[i].kind != PKind::List) continue;
        PyObject* o = in[i];
        // List subclasses are refused, because they could override access to their items; None
        // passes and is left to the kernel.
        if (o != Py_None && !PyList_CheckExact(o)) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         PyUnicode_AsUTF8(self->param_names[i]), "list", Py_TYPE(o)->tp_name);
            return false;
        }
        slots[i].o = o;
    }
    return true;
}

// For use in a catch block with the lock held, so that a kernel can return its result directly to
// Python.
PyObject* CallFrame::fail_current() {
    translate_current_exception();
    return fail();
}

PyObject* CallFrame::fail() {
    // Returning null without an exception would break the calling convention, so a SystemError
    // fills the gap. The traceback entry needs one as well.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "kernel failed without setting an exception");
    add_traceback(self->tb_name, self->firstline);
    return nullptr;
}

}  // namespace tovan
