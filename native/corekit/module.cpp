// corekit: the shared kernel module.
#include "frame/module.hpp"
#include "frame/capi.hpp"
#include "partition.hpp"
#include "rowcount.hpp"
#include "zerocols.hpp"
#include "gather.hpp"
#include "hstack.hpp"
#include "concat.hpp"

using namespace tovan;
using namespace tovan::corekit_impl;

// C-level functions published for the other modules, in publication order.
static const Export EXPORTS[] = {
    {"__tovan_fuse_0get_thread_offset", (void*)&get_thread_offset<int>, corekit::SIG_GET_THREAD_OFFSET},
    {"__tovan_fuse_1get_thread_offset", (void*)&get_thread_offset<long long>, corekit::SIG_GET_THREAD_OFFSET},
    {"get_thread_offset[const int[::1]]", (void*)&get_thread_offset<int>, corekit::SIG_GET_THREAD_OFFSET},
    {"get_thread_offset[const long long[::1]]", (void*)&get_thread_offset<long long>, corekit::SIG_GET_THREAD_OFFSET},
};

static int before_functions(Module& m) {
    return publish(m.module, EXPORTS, (int)(sizeof(EXPORTS) / sizeof(EXPORTS[0])));
}

// The module's top level: names its kernels look up at run time.
static void bind_names(Module& m) {
    PyObject* np = PyImport_ImportModule("numpy");
    if (!np) {
        m.ok = false;
        return;
    }
    m.attr("np", np);
    Py_DECREF(np);
    bind_interrupt_names(m);   // threading, set_wakeup_fd, socketpair
}

static void define(Module& m) {
    bind_names(m);
    m.plain<&concatenate_dense>("concatenate_dense", "arrays num_threads");
    m.plain<&concatenate_indptrs_int32>("concatenate_indptrs_int32", "arrays num_threads");
    m.plain<&concatenate_indptrs_int64>("concatenate_indptrs_int64", "arrays num_threads");
    m.generic<IndexT, WordT>("csr_hstack", "arrays offsets data indices indptr num_major num_threads",
                             TOVAN_KERNEL(csr_hstack));
    m.generic<ValueT, IndexT>("get_count_at_least_threshold_csr", "data indptr threshold output num_threads",
                      TOVAN_KERNEL(get_count_at_least_threshold_csr));
    m.generic<IndexT>("getnnz_csr", "indptr output num_threads", TOVAN_KERNEL(getnnz_csr));
    m.generic<IndexT>("getnnz_at_least_threshold_csr", "indptr threshold output num_threads",
                      TOVAN_KERNEL(getnnz_at_least_threshold_csr));
    m.generic<IntegerT>("greater_than_or_equal", "nnz threshold output num_threads",
                        TOVAN_KERNEL(greater_than_or_equal));
    m.generic<ValueT>("has_all_zero_columns", "X", TOVAN_KERNEL(has_all_zero_columns));
    m.generic<WordT, IntegerT>("parallel_subset_1d_vorn", "input_arr indices output_arr num_threads",
                               TOVAN_KERNEL(parallel_subset_1d_vorn));
    m.generic<WordT, IntegerT>("parallel_subset_2d_vorn", "input_arr indices output_arr num_threads",
                               TOVAN_KERNEL(parallel_subset_2d_vorn));
}

TOVAN_MODULE(corekit, define, before_functions)
