// Single-precision BLAS from SciPy's table for compiled extensions: the two
// routines the kernels use, called with their arguments by value.  corekit and
// harmonize each bind them at start-up (bind_scipy_blas, bind/capi.hpp); a
// module that calls them without binding them does not start (slots.hpp).
#pragma once

#include "slots.hpp"

namespace tovan::blas {

// SciPy's table passes every argument by address.
using sgemm_t = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);
using sgemv_t = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*, int*);

// The bound routines (per module; null until its start-up binds them).
inline constexpr Slot<SlotSource::ScipyBlas, "sgemm", sgemm_t> scipy_sgemm;
inline constexpr Slot<SlotSource::ScipyBlas, "sgemv", sgemv_t> scipy_sgemv;

// BLAS arguments by value; nothing is checked or converted.  Templates over
// their slot, so that the slot is noted as called (slots.hpp) only where code
// calls them, not wherever this header is included (binding included).
template <class S = decltype(scipy_sgemm)>
inline void sgemm(const char transa, const char transb, const int m, const int n, const int k, const float alpha,
                  const float* a, const int lda, const float* b, const int ldb, const float beta, float* c,
                  const int ldc) {
    S{}((char*)&transa, (char*)&transb, (int*)&m, (int*)&n, (int*)&k, (float*)&alpha, (float*)a, (int*)&lda,
                (float*)b, (int*)&ldb, (float*)&beta, c, (int*)&ldc);
}

template <class S = decltype(scipy_sgemv)>
inline void sgemv(const char trans, const int m, const int n, const float alpha, const float* a, const int lda,
                  const float* x, const int incx, const float beta, float* y, const int incy) {
    S{}((char*)&trans, (int*)&m, (int*)&n, (float*)&alpha, (float*)a, (int*)&lda, (float*)x, (int*)&incx,
                (float*)&beta, y, (int*)&incy);
}

}  // namespace tovan::blas
