// corekit: the shared kernel module.
#include "frame/bind/module.hpp"
#include "frame/bind/capi.hpp"
#include "blas.hpp"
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

// C-level functions published for the other modules, in publication order.
// Each instance of a type-generic function is published under its instance
// name and its bracket name.
static const Export EXPORTS[] = {
    {"norm", (void*)&norm, api::SIG_NORM},
    {"random_normal", (void*)&random_normal, api::SIG_RANDOM_FLOAT},
    {"random_uniform", (void*)&random_uniform, api::SIG_RANDOM_FLOAT},
    {"__tovan_fuse_0get_thread_offset", (void*)&get_thread_offset<int>, api::SIG_GET_THREAD_OFFSET},
    {"__tovan_fuse_1get_thread_offset", (void*)&get_thread_offset<long long>, api::SIG_GET_THREAD_OFFSET},
    {"get_thread_offset[const int[::1]]", (void*)&get_thread_offset<int>, api::SIG_GET_THREAD_OFFSET},
    {"get_thread_offset[const long long[::1]]", (void*)&get_thread_offset<long long>, api::SIG_GET_THREAD_OFFSET},
    {"srand", (void*)&corekit_impl::srand, api::SIG_SRAND},
    {"rand", (void*)&corekit_impl::rand, api::SIG_RAND},
    {"randint", (void*)&randint, api::SIG_RANDINT},
    {"__tovan_fuse_0bin_count_nogil", (void*)&bin_count_nogil<int>, api::SIG_BIN_COUNT_NOGIL},
    {"__tovan_fuse_1bin_count_nogil", (void*)&bin_count_nogil<unsigned>, api::SIG_BIN_COUNT_NOGIL},
    {"__tovan_fuse_2bin_count_nogil", (void*)&bin_count_nogil<long long>, api::SIG_BIN_COUNT_NOGIL},
    {"__tovan_fuse_3bin_count_nogil", (void*)&bin_count_nogil<unsigned long long>, api::SIG_BIN_COUNT_NOGIL},
    {"bin_count_nogil[const int[::1]]", (void*)&bin_count_nogil<int>, api::SIG_BIN_COUNT_NOGIL},
    {"bin_count_nogil[const long long[::1]]", (void*)&bin_count_nogil<long long>, api::SIG_BIN_COUNT_NOGIL},
    {"bin_count_nogil[const unsigned int[::1]]", (void*)&bin_count_nogil<unsigned>, api::SIG_BIN_COUNT_NOGIL},
    {"bin_count_nogil[const unsigned long long[::1]]", (void*)&bin_count_nogil<unsigned long long>,
     api::SIG_BIN_COUNT_NOGIL},
    {"__tovan_fuse_0get_thread_offsets", (void*)&get_thread_offsets<int>, api::SIG_GET_THREAD_OFFSETS},
    {"__tovan_fuse_1get_thread_offsets", (void*)&get_thread_offsets<long long>, api::SIG_GET_THREAD_OFFSETS},
    {"get_thread_offsets[const int[::1]]", (void*)&get_thread_offsets<int>, api::SIG_GET_THREAD_OFFSETS},
    {"get_thread_offsets[const long long[::1]]", (void*)&get_thread_offsets<long long>,
     api::SIG_GET_THREAD_OFFSETS},
    {"sgemm", (void*)&sgemm, api::SIG_SGEMM},
    {"sgemv", (void*)&sgemv, api::SIG_SGEMV},
    {"partial_distances", (void*)&partial_distances, api::SIG_PARTIAL_DISTANCES},
    {"max_heap_pop", (void*)&max_heap_pop, api::SIG_HEAP},
    {"max_heap_sort", (void*)&max_heap_sort, api::SIG_HEAP},
    {"min_heap_pop", (void*)&min_heap_pop, api::SIG_HEAP},
    {"min_heap_sort", (void*)&min_heap_sort, api::SIG_HEAP},
    {"max_heap_replace_top", (void*)&max_heap_replace_top, api::SIG_HEAP_REPLACE_TOP},
    {"min_heap_replace_top", (void*)&min_heap_replace_top, api::SIG_HEAP_REPLACE_TOP},
};
static_assert(sizeof(EXPORTS) / sizeof(EXPORTS[0]) == 31);

// The published addresses have exactly the function types importers call.
static_assert(std::is_same_v<decltype(&norm), api::norm_fn>);
static_assert(std::is_same_v<decltype(&random_normal), api::random_float_fn>);
static_assert(std::is_same_v<decltype(&random_uniform), api::random_float_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offset<int>), api::thread_offset_fn>);
static_assert(std::is_same_v<decltype(&get_thread_offsets<int>), api::thread_offsets_fn>);
static_assert(std::is_same_v<decltype(&corekit_impl::srand), api::srand_fn>);
static_assert(std::is_same_v<decltype(&corekit_impl::rand), api::rand_fn>);
static_assert(std::is_same_v<decltype(&randint), api::randint_fn>);
static_assert(std::is_same_v<decltype(&bin_count_nogil<int>), api::bin_count_nogil_fn>);
static_assert(std::is_same_v<decltype(&sgemm), api::sgemm_fn>);
static_assert(std::is_same_v<decltype(&sgemv), api::sgemv_fn>);
static_assert(std::is_same_v<decltype(&partial_distances), api::partial_distances_fn>);
static_assert(std::is_same_v<decltype(&max_heap_pop), api::heap_fn>);
static_assert(std::is_same_v<decltype(&max_heap_replace_top), api::heap_replace_top_fn>);

static int before_functions(Module& m) {
    if (publish(m.module, EXPORTS, (int)(sizeof(EXPORTS) / sizeof(EXPORTS[0]))) < 0) return -1;
    return bind_scipy_blas();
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
    m.generic<IntegerT>("bin_count", "arr counts num_threads", TOVAN_KERNEL(bin_count));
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
    m.generic<IntegerT, ValueT>("weighted_bin_count", "arr weights counts num_threads",
                                TOVAN_KERNEL(weighted_bin_count));
}

TOVAN_MODULE(corekit, define, before_functions)
