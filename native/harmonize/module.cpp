// harmonize: batch integration of an embedding (Harmony, chunked
// multithreaded and serial reference forms), nearest-neighbour label
// transfer, and rows scaled to unit length.
#include "frame/bind/module.hpp"
#include "frame/corekit_api.hpp"

#include "harmony.hpp"
#include "rows.hpp"

using namespace tovan;
using namespace tovan::harmonize;

// SciPy's sgemm and sgemv first, then corekit's generator and histogram: the
// four histogram instances by bracketed name (int, long long, unsigned int,
// unsigned long long), then srand, randint and any instance still unbound.
static int before_functions(Module&) {
    if (corekit_impl::bind_scipy_blas() < 0) return -1;
    static const Binding corekit_bindings[] = {
        {(void**)&corekit::srand, "srand", nullptr, corekit::SIG_SRAND},
        {(void**)&corekit::randint, "randint", nullptr, corekit::SIG_RANDINT},
        {(void**)&corekit::bin_count_nogil_int, "__tovan_fuse_0bin_count_nogil", "bin_count_nogil[const int[::1]]",
         corekit::SIG_BIN_COUNT_NOGIL},
        {(void**)&corekit::bin_count_nogil_long_long, "__tovan_fuse_2bin_count_nogil",
         "bin_count_nogil[const long long[::1]]", corekit::SIG_BIN_COUNT_NOGIL},
        {(void**)&corekit::bin_count_nogil_unsigned_int, "__tovan_fuse_1bin_count_nogil",
         "bin_count_nogil[const unsigned int[::1]]", corekit::SIG_BIN_COUNT_NOGIL},
        {(void**)&corekit::bin_count_nogil_unsigned_long_long, "__tovan_fuse_3bin_count_nogil",
         "bin_count_nogil[const unsigned long long[::1]]", corekit::SIG_BIN_COUNT_NOGIL},
    };
    return bind_corekit(corekit_bindings, 6);
}

static void define(Module& m) {
    m.plain<&label_transfer>("label_transfer",
                             "neighbors original_cell_type_column num_cell_types cell_types confidences "
                             "next_best_cell_types next_best_confidences num_threads");
    m.plain<&normalize_rows>("normalize_rows", "arr out num_threads");
    m.plain<&harmony>("harmony",
                      "PCs Z Y R batch_labels num_batches max_iterations max_clustering_iterations "
                      "block_proportion tolerance early_stopping clustering_tolerance theta tau alpha sigma "
                      "chunk_size seed verbose num_threads");
    m.plain<&harmony_original>("harmony_original",
                               "PCs Z Y R batch_labels num_batches max_iterations max_clustering_iterations "
                               "block_proportion tolerance early_stopping clustering_tolerance theta tau alpha "
                               "sigma chunk_size seed verbose");
}

TOVAN_MODULE(harmonize, define, before_functions)
