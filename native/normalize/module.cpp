// normalize: per-cell scaling of counts to a target sum with log1p, over CSR
// or CSC counts into float32 values.
#include "frame/bind/module.hpp"
#include "frame/corekit_api.hpp"

#include "csc.hpp"
#include "csr.hpp"

using namespace tovan;
using namespace tovan::normalize;

// The CSR form splits rows with corekit's partition (both index widths).
static int before_functions(Module&) { return bind_corekit({"get_thread_offset"}); }

static void define(Module& m) {
    m.generic<ValueT, IndexT>(
        "normalize_csr",
        "data indices indptr SIEVEL_column normalized_data row_sums num_cells method_number num_threads",
        TOVAN_KERNEL(normalize_csr));
    m.generic<ValueT, IndexT>(
        "normalize_csc",
        "data indices indptr SIEVEL_column normalized_data row_sums num_cells method_number num_threads",
        TOVAN_KERNEL(normalize_csc));
}

TOVAN_MODULE(normalize, define, before_functions)
