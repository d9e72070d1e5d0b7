// rowkit: the sparse-matrix module.  Start-up binds corekit's thread
// partition and registers the functions in namespace order; each registrar
// lives beside its kernel (registrars.hpp).
#include "registrars.hpp"

#include "frame/corekit_api.hpp"

using namespace tovan;
using namespace tovan::rowkit;

static int before_functions(Module&) { return bind_corekit({"get_thread_offset"}); }

static void define(Module& m) {
    define_cast(m);
    define_check_bounds_only(m);
    define_check_bounds_and_negative_indices(m);
    define_check_bounds_and_wrap_around(m);
    define_csr_has_canonical_format(m);
    define_csr_has_sorted_indices(m);
    define_csr_sort_indices(m);
    define_get_csr_submatrix1(m);
    define_get_csr_submatrix1_check(m);
    define_get_csr_submatrix1_sorted(m);
    define_get_csr_submatrix2(m);
    define_get_csr_submatrix2_sorted(m);
    define_csr_row_index(m);
    define_csr_row_index_check(m);
    define_csr_row_slice(m);
    define_csr_row_slice_check(m);
    define_csr_column_index1(m);
    define_csr_column_index2(m);
    define_csr_outer_index1(m);
    define_csr_outer_index2(m);
    define_csr_sample_values(m);
    define_csr_sample_values_canonical(m);
    define_csr_sample_values_sorted(m);
    define_csr_tocsc(m);
    define_csr_eliminate_zeros(m);
    define_wrap_around(m);
}

// NumPy's array type is taken at the first dispatch; an instance's
// `__signatures__` is None.
constexpr bool NUMPY_ON_FIRST_DISPATCH = true;
constexpr bool INSTANCE_SIGNATURES_NONE = true;
TOVAN_MODULE(rowkit, define, before_functions, NUMPY_ON_FIRST_DISPATCH, INSTANCE_SIGNATURES_NONE)
