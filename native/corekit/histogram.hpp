// Histograms: count (or sum weights of) the occurrences of each bin number.
//
// The input is cut into T chunks of ceil(n / T) elements.  Threads 0..T-2
// count into private zeroed arrays, the last thread zeroes `counts` and
// counts straight into it; the private arrays are added after the region,
// in thread order.
#pragma once

#include "frame/frame.hpp"
#include "frame/origin.hpp"

#include <string>
#include <type_traits>
#include <vector>

namespace tovan::corekit_impl {

// c += w in the arithmetic of C (integers wrap).
template <class C>
inline void add_to(C& c, C w) {
    if constexpr (std::is_integral_v<C>) {
        using U = std::make_unsigned_t<C>;
        c = (C)((U)c + (U)w);
    } else {
        c += w;
    }
}

struct UnitWeight {
    template <class C> C get(uint64_t) const { return (C)1; }
};
template <class V>
struct ArrayWeight {
    const V* w;
    template <class C> C get(uint64_t i) const { return w[i]; }
};

template <class I>
[[noreturn, gnu::noinline, gnu::cold]] void bad_bin(uint64_t i, I value, uint64_t B) {
    const std::string v = std::is_signed_v<I> ? std::to_string((long long)value)
                                              : std::to_string((unsigned long long)value);
    throw Error(PyExc_ValueError, format("arr[%llu] = %s is not a bin number below %llu (the length of counts)",
                                         (unsigned long long)i, v.c_str(), (unsigned long long)B));
}

// Counts of a[first .. end-1] added into out[0 .. B-1]; a value that is not a
// bin number (negative, or not below B) is a ValueError.
template <class I, class C, class W>
inline void count_range(const I* a, uint64_t first, uint64_t end, C* out, uint64_t B, W weight) {
    for (uint64_t i = first; i < end; ++i) {
        const uint64_t b = (uint64_t)a[i];
        if (b >= B) [[unlikely]]
            bad_bin(i, a[i], B);
        add_to(out[b], weight.template get<C>(i));
    }
}

template <class C>
inline void zero(C* out, uint64_t B) {
    for (uint64_t j = 0; j < B; ++j) out[j] = (C)0;
}

// One share of the parallel form.
template <class I, class C, class W>
inline void count_share(const I* a, uint64_t n, C* counts, uint64_t B, uint64_t T, uint64_t s,
                        std::vector<std::vector<C>>& thread_counts, W weight) {
    const uint64_t chunk = (n + T - 1) / T;
    const uint64_t start = s * chunk;
    if (s == T - 1) {
        zero(counts, B);
        count_range(a, start, n, counts, B, weight);
    } else {
        std::vector<C>& own = thread_counts[s];
        own.assign(B, (C)0);
        const uint64_t end = start + chunk < n ? start + chunk : n;
        count_range(a, start, end, own.data(), B, weight);
    }
}

template <class C>
inline void merge(C* counts, uint64_t B, const std::vector<std::vector<C>>& thread_counts) {
    for (const auto& own : thread_counts)
        for (uint64_t j = 0; j < B; ++j) add_to(counts[j], own[j]);
}

template <class I, class C, class W>
inline void histogram(const I* a, uint64_t n, C* counts, uint64_t B, uint32_t num_threads, W weight) {
    const Workload work(n + B, grain::kItems);
    const uint64_t T = capped(num_threads, n);
    if (T <= 1) {
        zero(counts, B);
        count_range(a, 0, n, counts, B, weight);
        return;
    }
    std::vector<std::vector<C>> thread_counts(T - 1);
    parallel(T, [&](uint64_t s) { count_share(a, n, counts, B, T, s, thread_counts, weight); });
    merge(counts, B, thread_counts);
}

inline void require_bins(uint64_t n, uint64_t B) {
    require(n == 0 || B > 0, "counts has no bins, but arr has %llu elements", (unsigned long long)n);
}

// counts[b] = the number of entries of arr equal to b.
//   arr[n]                in: bin numbers, each below B
//   counts[B]             out, caller-allocated: overwritten
// None for `arr` or `counts` is an empty array: with no values the call only
// zeroes `counts`; values without bins are refused.
template <class I>
void bin_count(OptArr<const I> arr, OptArr<unsigned> counts, uint32_t num_threads) {
    require_bins(arr.usize(), counts.usize());
    histogram(arr.data(), arr.usize(), counts.data(), counts.usize(), num_threads, UnitWeight{});
}

// counts[b] = the sum of weights[i] over the entries arr[i] equal to b, with
// the arguments of bin_count and weights[n] (in).
template <class I, class V>
void weighted_bin_count(OptArr<const I> arr, Arr<const V> weights, OptArr<V> counts, uint32_t num_threads) {
    const uint64_t n = arr.usize();
    require_bins(n, counts.usize());
    require(weights.usize() >= n, "weights has %llu elements, but arr has %llu", (unsigned long long)weights.usize(),
            (unsigned long long)n);
    histogram(arr.data(), n, counts.data(), counts.usize(), num_threads, ArrayWeight<V>{weights.data()});
}

// ---------------------------------------------------------------------------
// The C-level form, callable with or without the interpreter lock.  It cannot
// raise: a failure is printed, passed to the unraisable-exception hook with
// the function's qualified name, and then left set as the calling thread's
// pending exception so that the caller can see it (PyErr_Occurred() once it
// holds the lock) instead of going on with partial counts.

// Report the exception set in this thread (lock held): print it with its
// traceback, pass it to the unraisable-exception hook, and set it again.
inline void report_bin_count_failure() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XINCREF(t);
    Py_XINCREF(v);
    Py_XINCREF(tb);
    PyErr_Restore(t, v, tb);
    PyErr_PrintEx(0);
    Py_XINCREF(t);
    Py_XINCREF(v);
    Py_XINCREF(tb);
    PyErr_Restore(t, v, tb);
    PyObject* where = PyUnicode_FromString(TOVAN_PACKAGE ".corekit.bin_count_nogil");
    PyErr_WriteUnraisable(where);
    Py_XDECREF(where);
    PyErr_Restore(t, v, tb);
}

// Report a failure described by `set_error` (runs with the lock held).
template <class F>
inline void bin_count_fail(F&& set_error) {
    PyGILState_STATE g = PyGILState_Ensure();
    set_error();
    report_bin_count_failure();
    PyGILState_Release(g);
}

template <class I>
void bin_count_nogil(View arr, View counts, uint32_t num_threads) {
    const I* a = (const I*)arr.data;
    const uint64_t n = (uint64_t)arr.shape[0];
    uint32_t* c = (uint32_t*)counts.data;
    const uint64_t B = (uint64_t)counts.shape[0];
    if (n > 0 && B == 0) {
        bin_count_fail([&] {
            PyErr_Format(PyExc_ValueError, "counts has no bins, but arr has %llu elements", (unsigned long long)n);
        });
        return;
    }
    const Workload work(n + B, grain::kItems);
    const uint64_t T = capped(num_threads, n);
    if (T <= 1) {
        zero(c, B);
        try {
            count_range(a, 0, n, c, B, UnitWeight{});
        } catch (const Error& e) {
            bin_count_fail([&] { PyErr_SetString(e.type, e.msg.c_str()); });
        }
        return;
    }
    std::vector<std::vector<uint32_t>> thread_counts;
    try {
        thread_counts.resize(T - 1);
    } catch (...) {
        bin_count_fail([] { PyErr_NoMemory(); });
        return;
    }
    Region region;
    // The lock is released only when this thread holds it.
    detail::run_shares(
        region, T, [&](uint64_t s) { count_share(a, n, c, B, T, s, thread_counts, UnitWeight{}); },
        PyGILState_Check() != 0);
    if (region.running()) {
        merge(c, B, thread_counts);
        return;
    }
    bin_count_fail([&] {
        if (region.exc_type) {
            PyErr_Restore(region.exc_type, region.exc_value, region.exc_tb);
            region.exc_type = region.exc_value = region.exc_tb = nullptr;
        } else {
            PyErr_SetString(PyExc_SystemError, "bin_count_nogil failed without an exception");
        }
    });
}

}  // namespace tovan::corekit_impl
