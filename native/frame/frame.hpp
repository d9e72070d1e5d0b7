// The kernel half of the frame shared by every tovan module: include this in
// a kernel.  It stands alone (nothing here includes bind/), and reads in this
// order; each file says in its first lines what it holds:
//
//   arrays.hpp     the parameter types a kernel takes (Arr, Arr2, OptArr, ...)
//   errors.hpp     how a kernel fails (require, Error, PyAlready)
//   spans.hpp      splitting n items; a CSR row's entries checked (entries_of)
//   team.hpp       how many threads a call runs on (Workload, grains)
//   parallel.hpp   the ways to run work on threads, with a table of which
//                  fits which work; crew.hpp, the one for many short steps
//
// A kernel that needs more includes it itself:
//
//   corekit_api.hpp  corekit's C-level functions (the CSR row partition,
//                    random numbers, heaps, the histogram)
//   blas.hpp         SciPy's sgemm and sgemv
//                    (both called through slots.hpp: a module whose code
//                    calls a function its start-up did not bind does not
//                    start)
//   interrupt.hpp    a Ctrl-C seen by threads running without the lock
//   stream.hpp       stores that bypass the cache, for large outputs
//   numpy.hpp        NumPy's C interface, for kernels that create arrays
//   scalars.hpp      Python numbers as C scalars, for kernels that take
//                    Python objects
//   origin.hpp       the module the code belongs to (names, namespace)
//
// The binding half, bind/, is built on this one: it turns Python arguments
// into these types, creates the modules and fills the slots of
// corekit_api.hpp and blas.hpp.  A kernel author meets it only in the files
// that register kernels (each module's module.cpp, and registrars.hpp where
// a module keeps its registrars beside its kernels): bind/module.hpp.
#pragma once

#include "arrays.hpp"
#include "crew.hpp"
#include "errors.hpp"
#include "parallel.hpp"
#include "spans.hpp"
#include "team.hpp"
