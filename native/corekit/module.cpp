// corekit: the shared kernel module.
#include "frame/module.hpp"
#include "frame/capi.hpp"
#include "partition.hpp"
#include "rowcount.hpp"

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

static void define(Module& m) {
    m.generic<ValueT, IndexT>("get_count_at_least_threshold_csr", "data indptr threshold output num_threads",
                      TOVAN_KERNEL(get_count_at_least_threshold_csr));
    m.generic<IndexT>("getnnz_csr", "indptr output num_threads", TOVAN_KERNEL(getnnz_csr));
    m.generic<IndexT>("getnnz_at_least_threshold_csr", "indptr threshold output num_threads",
                      TOVAN_KERNEL(getnnz_at_least_threshold_csr));
    m.generic<IntegerT>("greater_than_or_equal", "nnz threshold output num_threads",
                        TOVAN_KERNEL(greater_than_or_equal));
}

TOVAN_MODULE(corekit, define, before_functions)
