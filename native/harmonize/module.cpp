// harmonize: batch integration of an embedding (Harmony, chunked
// multithreaded and serial reference forms), nearest-neighbour label
// transfer, and rows scaled to unit length.
#include "frame/bind/module.hpp"
#include "frame/corekit_api.hpp"

#include "harmony.hpp"
#include "rows.hpp"

using namespace tovan;
using namespace tovan::harmonize;

// SciPy's sgemm and sgemv first, then corekit's generator and histogram (the
// four histogram instances by bracket name first, in the alphabetical order
// of their types).
static int before_functions(Module&) {
    if (bind_scipy_blas() < 0) return -1;
    return bind_corekit({"srand", "randint", "bin_count_nogil"});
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
