// corekit's C-level functions as a kernel calls them: their types, one slot
// per function (per instance of a type-generic one) and the helpers that pick
// the instance.  A module's start-up fills the slots it needs from corekit's
// table (bind_corekit, bind/capi.hpp):
//
//   static int before_functions(Module&) { return bind_corekit({"get_thread_offset", "srand", "randint"}); }
//
// and its kernels then call corekit::thread_offset(indptr, p, P),
// corekit::srand(seed), ...  corekit fills the same slots with its own
// functions before it publishes them, so its kernels call them the same way.
// The slots are per module (slots.hpp); start-up refuses a module whose code
// calls one that it did not bind.
#pragma once

#include "arrays.hpp"
#include "slots.hpp"

#include <cstdint>
#include <type_traits>

namespace tovan::corekit {

// (first row, end row) of one thread's share of CSR rows.
struct RowRange {
    uint32_t first;
    uint32_t end;
};

// Function types of the published functions.
using thread_offset_fn = RowRange (*)(View, const uint32_t, const uint32_t);
using thread_offsets_fn = void (*)(View, uint32_t*, const uint32_t);
using norm_fn = float (*)(View);
using random_float_fn = float (*)(uint64_t*);
using srand_fn = uint64_t (*)(const uint64_t);
using rand_fn = uint32_t (*)(uint64_t*);
using randint_fn = uint32_t (*)(const uint32_t, uint64_t*);
using bin_count_nogil_fn = void (*)(View, View, uint32_t);
using sgemm_fn = void (*)(const char, const char, const int, const int, const int, const float, const float*,
                          const int, const float*, const int, const float, float*, const int);
using sgemv_fn = void (*)(const char, const int, const int, const float, const float*, const int, const float*,
                          const int, const float, float*, const int);
using partial_distances_fn = void (*)(const float*, const float*, const float*, float*, const uint32_t,
                                      const uint32_t, const uint32_t, const uint32_t);
using heap_fn = void (*)(uint32_t*, float*, const uint32_t);
using heap_replace_top_fn = void (*)(uint32_t*, float*, const uint32_t, const float, const uint32_t);

// The slots, in the order of corekit's table; the instances of a type-generic
// function in the order of its type list.
template <SlotName Name, class F, int Instance = 0>
using CorekitSlot = Slot<SlotSource::Corekit, Name, F, Instance>;
inline constexpr CorekitSlot<"norm", norm_fn> norm;
inline constexpr CorekitSlot<"random_normal", random_float_fn> random_normal;
inline constexpr CorekitSlot<"random_uniform", random_float_fn> random_uniform;
inline constexpr CorekitSlot<"get_thread_offset", thread_offset_fn> get_thread_offset_int;
inline constexpr CorekitSlot<"get_thread_offset", thread_offset_fn, 1> get_thread_offset_long_long;
inline constexpr CorekitSlot<"srand", srand_fn> srand;
inline constexpr CorekitSlot<"rand", rand_fn> rand;
inline constexpr CorekitSlot<"randint", randint_fn> randint;
inline constexpr CorekitSlot<"bin_count_nogil", bin_count_nogil_fn> bin_count_nogil_int;
inline constexpr CorekitSlot<"bin_count_nogil", bin_count_nogil_fn, 1> bin_count_nogil_unsigned_int;
inline constexpr CorekitSlot<"bin_count_nogil", bin_count_nogil_fn, 2> bin_count_nogil_long_long;
inline constexpr CorekitSlot<"bin_count_nogil", bin_count_nogil_fn, 3> bin_count_nogil_unsigned_long_long;
inline constexpr CorekitSlot<"get_thread_offsets", thread_offsets_fn> get_thread_offsets_int;
inline constexpr CorekitSlot<"get_thread_offsets", thread_offsets_fn, 1> get_thread_offsets_long_long;
inline constexpr CorekitSlot<"sgemm", sgemm_fn> sgemm;
inline constexpr CorekitSlot<"sgemv", sgemv_fn> sgemv;
inline constexpr CorekitSlot<"partial_distances", partial_distances_fn> partial_distances;
inline constexpr CorekitSlot<"max_heap_pop", heap_fn> max_heap_pop;
inline constexpr CorekitSlot<"max_heap_sort", heap_fn> max_heap_sort;
inline constexpr CorekitSlot<"min_heap_pop", heap_fn> min_heap_pop;
inline constexpr CorekitSlot<"min_heap_sort", heap_fn> min_heap_sort;
inline constexpr CorekitSlot<"max_heap_replace_top", heap_replace_top_fn> max_heap_replace_top;
inline constexpr CorekitSlot<"min_heap_replace_top", heap_replace_top_fn> min_heap_replace_top;

// Share t of T of the rows of a CSR matrix (or the columns of a CSC one),
// cut where the running count of stored entries reaches equal fractions of
// the total: the rows [first, end).  Cannot fail; any thread, no lock needed.
// Needs "get_thread_offset" bound.
template <class I, bool O>
inline RowRange thread_offset(const ArrT<const I, 1, O>& indptr, uint32_t t, uint32_t T) {
    if constexpr (sizeof(I) == 4)
        return get_thread_offset_int(indptr.view(), t, T);
    else
        return get_thread_offset_long_long(indptr.view(), t, T);
}

// The histogram of `arr` into `counts` on up to num_threads threads, with or
// without the lock.  Needs "bin_count_nogil" bound.
//
// bin_count_nogil cannot raise.  When it fails (an allocation failure, or
// values but no bins) it prints the exception, passes it to the interpreter's
// unraisable-exception hook and then leaves it set as the calling thread's
// pending exception; `counts` must then not be used.  A caller checks with
// bin_count_failed() (or PyErr_Occurred() with the lock held) after the call,
// from the same thread, which must have a Python thread state (any thread that
// entered the interpreter, also while it has the lock released).
template <class I, bool O>
inline void bin_count(const ArrT<const I, 1, O>& arr, const ArrT<unsigned, 1, false>& counts, uint32_t num_threads) {
    if constexpr (std::is_same_v<I, int>)
        bin_count_nogil_int(arr.view(), counts.view(), num_threads);
    else if constexpr (std::is_same_v<I, unsigned>)
        bin_count_nogil_unsigned_int(arr.view(), counts.view(), num_threads);
    else if constexpr (sizeof(I) == 8 && std::is_signed_v<I>)
        bin_count_nogil_long_long(arr.view(), counts.view(), num_threads);
    else
        bin_count_nogil_unsigned_long_long(arr.view(), counts.view(), num_threads);
}

// True when the last bin_count_nogil call of this thread failed (see above).
// Takes the interpreter lock briefly when the thread does not hold it.
inline bool bin_count_failed() {
    PyGILState_STATE g = PyGILState_Ensure();
    bool failed = PyErr_Occurred() != nullptr;
    PyGILState_Release(g);
    return failed;
}

}  // namespace tovan::corekit
