// groupstat: group sums, group non-zero counts and marker statistics.
//
// Start-up binds corekit's thread partition (both index widths) and creates
// the twelve functions in namespace order; the kernels live in sums.cpp,
// counts_csr.cpp, counts_csc.cpp and markers.cpp.
#include "common.hpp"

using namespace tovan;
using namespace tovan::groupstat;

static int before_functions(Module&) { return corekit::bind_thread_offset(); }

static void define(Module& m) {
    define_get_detection_rate(m);
    define_get_detection_rate_and_fold_change(m);
    define_get_detection_rate_and_fold_change_and_pareto_candidates(m);
    define_groupby_getnnz_csc(m);
    define_groupby_getnnz_csc_for_gene_subset(m);
    define_groupby_getnnz_and_total_csc_for_gene_subset(m);
    define_groupby_getnnz_csr(m);
    define_groupby_getnnz_csr_for_gene_subset(m);
    define_groupby_getnnz_and_total_csr_for_gene_subset(m);
    define_groupby_sum_csr(m);
    define_groupby_sum_csc(m);
    define_pareto_front(m);
}

// NumPy's array type is taken at the first dispatch; an instance's
// `__signatures__` is None.
constexpr bool NUMPY_ON_FIRST_DISPATCH = true;
constexpr bool INSTANCE_SIGNATURES_NONE = true;
TOVAN_MODULE(groupstat, define, before_functions, NUMPY_ON_FIRST_DISPATCH, INSTANCE_SIGNATURES_NONE)
