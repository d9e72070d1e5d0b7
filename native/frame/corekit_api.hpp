// corekit's C-level functions as seen by the modules that bind them: the
// signature texts (shared byte for byte with corekit's publication), the
// slots, and the binding lists.
#pragma once

#include "capi.hpp"

namespace tovan::corekit {

// (first row, end row) of one thread's share of CSR rows.
struct RowRange {
    uint32_t first;
    uint32_t end;
};

using thread_offset_fn = RowRange (*)(View, const uint32_t, const uint32_t);

inline constexpr const char* SIG_GET_THREAD_OFFSET =
    "tovan_row_range (tovan_view, unsigned int const, unsigned int const)";

// Slots (one set per module).
inline thread_offset_fn get_thread_offset_int = nullptr;
inline thread_offset_fn get_thread_offset_long_long = nullptr;

inline const Binding THREAD_OFFSET_BINDINGS[] = {
    {(void**)&get_thread_offset_int, "__tovan_fuse_0get_thread_offset", "get_thread_offset[const int[::1]]",
     SIG_GET_THREAD_OFFSET},
    {(void**)&get_thread_offset_long_long, "__tovan_fuse_1get_thread_offset",
     "get_thread_offset[const long long[::1]]", SIG_GET_THREAD_OFFSET},
};

inline int bind_thread_offset() { return bind_corekit(THREAD_OFFSET_BINDINGS, 2); }

// Call the bound partition for row pointers of type I.
template <class I, bool O>
inline RowRange thread_offset(const ArrT<const I, 1, O>& indptr, uint32_t t, uint32_t T) {
    if constexpr (sizeof(I) == 4)
        return get_thread_offset_int(indptr.view(), t, T);
    else
        return get_thread_offset_long_long(indptr.view(), t, T);
}

}  // namespace tovan::corekit
