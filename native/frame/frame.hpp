// The kernel-facing frame shared by every tovan module: include this in a
// kernel.  Read in this order; each file says in its first lines what it
// holds:
//
//   arrays.hpp     the parameter types a kernel takes (Arr, Arr2, OptArr, ...)
//   errors.hpp     how a kernel fails (require, Error, PyAlready)
//   spans.hpp      splitting n items; a CSR row's entries checked (entries_of)
//   team.hpp       how many threads a call runs on (Workload, grains)
//   parallel.hpp   the ways to run work on threads, with a table of which
//                  fits which work; crew.hpp, the one for many short steps
//
// Kernels that need more include it themselves: interrupt.hpp (a Ctrl-C seen
// by threads running without the lock), stream.hpp (stores that bypass the
// cache), corekit_api.hpp (corekit's C-level functions), numpy.hpp (creating
// arrays).  The binding half, which turns Python arguments into these types
// and creates the modules, is apart in bind/; a kernel author does not need
// it beyond the one declaration line that registers a kernel (bind/module.hpp).
#pragma once

#include "arrays.hpp"
#include "errors.hpp"
#include "parallel.hpp"
#include "spans.hpp"
#include "team.hpp"
