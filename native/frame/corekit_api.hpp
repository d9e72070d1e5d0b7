// corekit's C-level functions as seen by the modules that bind them: the
// signature texts (shared byte for byte with corekit's publication), the
// slots, and the binding lists.
//
// A module binds everything it needs in one step from its before_functions:
//
//   return corekit::bind(corekit::THREAD_OFFSET_BINDINGS, corekit::SRAND_RANDINT_BINDINGS);
//
// and then calls through the slots (corekit::srand(seed), corekit::thread_offset(indptr, t, T), ...).
#pragma once

#include "bind/capi.hpp"

#include <vector>

namespace tovan::corekit {

// (first row, end row) of one thread's share of CSR rows.
struct RowRange {
    uint32_t first;
    uint32_t end;
};

// Function types of the published entries.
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

// Signature texts (capsule names).  Functions of one C type share one text.
inline constexpr const char* SIG_GET_THREAD_OFFSET =
    "tovan_row_range (tovan_view, unsigned int const, unsigned int const)";
inline constexpr const char* SIG_GET_THREAD_OFFSETS = "void (tovan_view, unsigned int *, unsigned int const)";
inline constexpr const char* SIG_NORM = "float (tovan_view)";
inline constexpr const char* SIG_RANDOM_FLOAT = "float (uint64_t *)";
inline constexpr const char* SIG_SRAND = "uint64_t (uint64_t const)";
inline constexpr const char* SIG_RAND = "unsigned int (uint64_t *)";
inline constexpr const char* SIG_RANDINT = "unsigned int (unsigned int const, uint64_t *)";
inline constexpr const char* SIG_BIN_COUNT_NOGIL = "void (tovan_view, tovan_view, unsigned int)";
inline constexpr const char* SIG_SGEMM =
    "void (char const, char const, int const, int const, int const, float const, float const *, int const, "
    "float const *, int const, float const, float *, int const)";
inline constexpr const char* SIG_SGEMV =
    "void (char const, int const, int const, float const, float const *, int const, float const *, int const, "
    "float const, float *, int const)";
inline constexpr const char* SIG_PARTIAL_DISTANCES =
    "void (float const *, float const *, float const *, float *, unsigned int const, unsigned int const, "
    "unsigned int const, unsigned int const)";
inline constexpr const char* SIG_HEAP = "void (unsigned int *, float *, unsigned int const)";
inline constexpr const char* SIG_HEAP_REPLACE_TOP =
    "void (unsigned int *, float *, unsigned int const, float const, unsigned int const)";

// Slots (one set per module; empty until the module's start-up binds them).
inline thread_offset_fn get_thread_offset_int = nullptr;
inline thread_offset_fn get_thread_offset_long_long = nullptr;
inline srand_fn srand = nullptr;
inline randint_fn randint = nullptr;
inline rand_fn rand = nullptr;
inline random_float_fn random_normal = nullptr;
inline random_float_fn random_uniform = nullptr;
inline heap_fn max_heap_pop = nullptr;
inline heap_fn max_heap_sort = nullptr;
inline heap_replace_top_fn max_heap_replace_top = nullptr;
inline bin_count_nogil_fn bin_count_nogil_int = nullptr;
inline bin_count_nogil_fn bin_count_nogil_unsigned_int = nullptr;
inline bin_count_nogil_fn bin_count_nogil_long_long = nullptr;
inline bin_count_nogil_fn bin_count_nogil_unsigned_long_long = nullptr;

// Binding lists.
inline const Binding THREAD_OFFSET_BINDINGS[] = {
    {(void**)&get_thread_offset_int, "__tovan_fuse_0get_thread_offset", "get_thread_offset[const int[::1]]",
     SIG_GET_THREAD_OFFSET},
    {(void**)&get_thread_offset_long_long, "__tovan_fuse_1get_thread_offset",
     "get_thread_offset[const long long[::1]]", SIG_GET_THREAD_OFFSET},
};
inline const Binding SRAND_RANDINT_BINDINGS[] = {
    {(void**)&srand, "srand", nullptr, SIG_SRAND},
    {(void**)&randint, "randint", nullptr, SIG_RANDINT},
};
inline const Binding RAND_BINDINGS[] = {
    {(void**)&rand, "rand", nullptr, SIG_RAND},
};
inline const Binding RANDOM_FLOAT_BINDINGS[] = {
    {(void**)&random_normal, "random_normal", nullptr, SIG_RANDOM_FLOAT},
    {(void**)&random_uniform, "random_uniform", nullptr, SIG_RANDOM_FLOAT},
};
inline const Binding MAX_HEAP_POP_BINDINGS[] = {
    {(void**)&max_heap_pop, "max_heap_pop", nullptr, SIG_HEAP},
};
inline const Binding MAX_HEAP_SORT_BINDINGS[] = {
    {(void**)&max_heap_sort, "max_heap_sort", nullptr, SIG_HEAP},
};
inline const Binding MAX_HEAP_REPLACE_TOP_BINDINGS[] = {
    {(void**)&max_heap_replace_top, "max_heap_replace_top", nullptr, SIG_HEAP_REPLACE_TOP},
};
inline const Binding BIN_COUNT_NOGIL_BINDINGS[] = {
    {(void**)&bin_count_nogil_int, "__tovan_fuse_0bin_count_nogil", "bin_count_nogil[const int[::1]]",
     SIG_BIN_COUNT_NOGIL},
    {(void**)&bin_count_nogil_unsigned_int, "__tovan_fuse_1bin_count_nogil",
     "bin_count_nogil[const unsigned int[::1]]", SIG_BIN_COUNT_NOGIL},
    {(void**)&bin_count_nogil_long_long, "__tovan_fuse_2bin_count_nogil", "bin_count_nogil[const long long[::1]]",
     SIG_BIN_COUNT_NOGIL},
    {(void**)&bin_count_nogil_unsigned_long_long, "__tovan_fuse_3bin_count_nogil",
     "bin_count_nogil[const unsigned long long[::1]]", SIG_BIN_COUNT_NOGIL},
};

// Bind the union of several lists in one step (one bracket pass over all of
// them, then one pass by instance or plain name).
template <size_t... N>
inline int bind(const Binding (&... lists)[N]) {
    std::vector<Binding> all;
    (all.insert(all.end(), lists, lists + N), ...);
    return bind_corekit(all.data(), (int)all.size());
}

inline int bind_thread_offset() { return bind(THREAD_OFFSET_BINDINGS); }

// Call the bound partition for row pointers of type I.
template <class I, bool O>
inline RowRange thread_offset(const ArrT<const I, 1, O>& indptr, uint32_t t, uint32_t T) {
    if constexpr (sizeof(I) == 4)
        return get_thread_offset_int(indptr.view(), t, T);
    else
        return get_thread_offset_long_long(indptr.view(), t, T);
}

// Call the bound histogram for values of type I.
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
    bin_count_nogil_fn f;
    if constexpr (std::is_same_v<I, int>)
        f = bin_count_nogil_int;
    else if constexpr (std::is_same_v<I, unsigned>)
        f = bin_count_nogil_unsigned_int;
    else if constexpr (sizeof(I) == 8 && std::is_signed_v<I>)
        f = bin_count_nogil_long_long;
    else
        f = bin_count_nogil_unsigned_long_long;
    f(arr.view(), counts.view(), num_threads);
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
