// dispick: per-gene statistics for variable-gene selection.
#include "frame/bind/module.hpp"
#include "frame/corekit_api.hpp"
#include "genestats.hpp"

using namespace tovan;
using namespace tovan::dispick;

// Hands bind_corekit's result straight back, so the outcome of binding get_thread_offset is left
// to the module's start-up code to act on.
static int before_functions(Module&) { return bind_corekit({"get_thread_offset"}); }

// Each name string lists a kernel's arguments in order, so reordering a kernel's parameters means
// changing its string too.
static void define(Module& m) {
    m.generic<ValueT, IndexT>(
        "gene_mean_and_variance_csr",
        "data indices indptr cell_indices num_cells num_dataset_genes mean var nonzero_count num_threads",
        TOVAN_KERNEL(gene_mean_and_variance_csr));
    // Compressed columns group entries by gene, so the cell selection comes as a mask to look up
    // per entry, not as a list of rows to walk.
    m.generic<ValueT, IndexT>(
        "gene_mean_and_variance_csc",
        "data indices indptr cell_mask num_cells num_dataset_genes mean var nonzero_count num_threads",
        TOVAN_KERNEL(gene_mean_and_variance_csc));
    // Here cell_indices follows the two sizes, whereas gene_mean_and_variance_csr takes it before
    // them.
    m.generic<ValueT, IndexT>("clipped_sum_csr",
                              "data indices indptr num_cells num_dataset_genes cell_indices clip_val "
                              "batch_counts_sum squared_batch_counts_sum num_threads",
                              TOVAN_KERNEL(clipped_sum_csr));
    // Unlike the CSR form, this one takes neither num_cells nor num_dataset_genes.
    m.generic<ValueT, IndexT>(
        "clipped_sum_csc",
        "data indices indptr cell_mask clip_val batch_counts_sum squared_batch_counts_sum num_threads",
        TOVAN_KERNEL(clipped_sum_csc));
}

TOVAN_MODULE(dispick, define, before_functions)
