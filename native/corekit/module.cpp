// corekit: the shared kernel module.
#include "frame/bind/module.hpp"
#include "frame/bind/capi.hpp"
#include "dense.hpp"
#include "heap.hpp"
#include "histogram.hpp"
#include "partition.hpp"
#include "random.hpp"
#include "rowcount.hpp"
#include "zerocols.hpp"
#include "gather.hpp"
#include "hstack.hpp"
#include "concat.hpp"

using namespace tovan;
using namespace tovan::corekit_impl;
namespace api = tovan::corekit;

// corekit's own functions in the slots of its C-level table: its kernels
// call them there as every other module does, and the table is published
// from them.  Each assignment checks the function's type against the slot's.
static void fill_own_slots() {
    // A slot holds one function address, so a template kernel needs a slot for each element type
    // it is offered in, with the type argument spelled out, as in get_thread_offset<int> and
    // get_thread_offset<long long>.
    api::norm.fill(&norm);
    api::random_normal.fill(&random_normal);
    api::random_uniform.fill(&random_uniform);
    api::get_thread_offset_int.fill(&get_thread_offset<int>);
    api::get_thread_offset_long_long.fill(&get_thread_offset<long long>);
    // Qualified, as is rand below, because the C library has global functions with these names and
    // the using-directive makes both sets visible to an unqualified name.
    api::srand.fill(&corekit_impl::srand);
    api::rand.fill(&corekit_impl::rand);
    api::randint.fill(&randint);
    api::bin_count_nogil_int.fill(&bin_count_nogil<int>);
    api::bin_count_nogil_unsigned_int.fill(&bin_count_nogil<unsigned>);
    api::bin_count_nogil_long_long.fill(&bin_count_nogil<long long>);
    api::bin_count_nogil_unsigned_long_long.fill(&bin_count_nogil<unsigned long long>);
    api::get_thread_offsets_int.fill(&get_thread_offsets<int>);
    api::get_thread_offsets_long_long.fill(&get_thread_offsets<long long>);
    api::sgemm.fill(&sgemm);
    api::sgemv.fill(&sgemv);
    api::partial_distances.fill(&partial_distances);
    api::max_heap_pop.fill(&max_heap_pop);
    api::max_heap_sort.fill(&max_heap_sort);
    api::min_heap_pop.fill(&min_heap_pop);
    api::min_heap_sort.fill(&min_heap_sort);
    api::max_heap_replace_top.fill(&max_heap_replace_top);
    api::min_heap_replace_top.fill(&min_heap_replace_top);
}

// The slots must be filled first, since the table is published from them. A negative result from
// publishing ends the setup with -1 before the BLAS binding; otherwise the binding's own result is
// returned.
static int before_functions(Module& m) {
    fill_own_slots();
    if (publish_corekit(m.module) < 0) return -1;
    return bind_scipy_blas();
}

// The module's top level: names its kernels look up at run time.
static void bind_names(Module& m) {
    // Returns a new reference, or null with a Python exception set. This function returns nothing,
    // so the failure is recorded in m.ok and the remaining names are left unbound.
    PyObject* np = PyImport_ImportModule("numpy");
    if (!np) {
        m.ok = false;
        return;
    }
    m.attr("np", np);
    // Gives up the reference the import returned, now that the name is bound.
    Py_DECREF(np);
    bind_interrupt_names(m);
}

static void define(Module& m) {
    bind_names(m);
    // The names in the string stand in the order of the kernel's parameters, here and in the
    // entries below, so a reordered kernel signature needs the same change in its string.
    m.generic<IntegerT>("bin_count", "arr counts num_threads", TOVAN_KERNEL(bin_count));
    m.plain<&concatenate_dense>("concatenate_dense", "arrays num_threads");
    m.plain<&concatenate_indptrs_int32>("concatenate_indptrs_int32", "arrays num_threads");
    m.plain<&concatenate_indptrs_int64>("concatenate_indptrs_int64", "arrays num_threads");
    // The type lists follow the template's parameter order: index type I, then word type W. Values
    // are only copied, so hstack_take checks .data by element width alone, and 32-bit floats and
    // 32-bit integers share one instantiation.
    m.generic<IndexT, WordT>("csr_hstack", "arrays offsets data indices indptr num_major num_threads",
                             TOVAN_KERNEL(csr_hstack));
    m.generic<ValueT, IndexT>("get_count_at_least_threshold_csr", "data indptr threshold output num_threads",
                      TOVAN_KERNEL(get_count_at_least_threshold_csr));
    m.generic<IndexT>("getnnz_csr", "indptr output num_threads", TOVAN_KERNEL(getnnz_csr));
    m.generic<IndexT>("getnnz_at_least_threshold_csr", "indptr threshold output num_threads",
                      TOVAN_KERNEL(getnnz_at_least_threshold_csr));
    m.generic<IntegerT>("greater_than_or_equal", "nnz threshold output num_threads",
                        TOVAN_KERNEL(greater_than_or_equal));
    // Takes no num_threads: the scan is serial and returns at the first all-zero column.
    m.generic<ValueT>("has_all_zero_columns", "X", TOVAN_KERNEL(has_all_zero_columns));
    m.generic<WordT, IntegerT>("parallel_subset_1d_vorn", "input_arr indices output_arr num_threads",
                               TOVAN_KERNEL(parallel_subset_1d_vorn));
    m.generic<WordT, IntegerT>("parallel_subset_2d_vorn", "input_arr indices output_arr num_threads",
                               TOVAN_KERNEL(parallel_subset_2d_vorn));
    m.generic<IntegerT, ValueT>("weighted_bin_count", "arr weights counts num_threads",
                                TOVAN_KERNEL(weighted_bin_count));
}

TOVAN_MODULE(corekit, define, before_functions)
