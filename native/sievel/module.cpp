// sievel: per-cell quality-control metrics and cell masks from CSR or CSC
// count matrices.
#include "frame/corekit_api.hpp"
#include "frame/bind/module.hpp"
#include "malat1.hpp"
#include "metrics.hpp"

using namespace tovan;
using namespace tovan::sievel;

// The row partition comes from corekit's C-level table.
static int before_functions(Module&) { return bind_corekit({"get_thread_offset"}); }

// Each argument string follows its kernel's parameter order, and the type lists follow the
// template order, value before index.
static void define(Module& m) {
    // Needs sorted rows: in a row holding 5, 2, 9 the search for 5 steps past it and writes 0.
    m.generic<IndexT>("malat1_mask_csr", "indices indptr MALAT1_index MALAT1_mask num_threads",
                      TOVAN_KERNEL(malat1_mask_csr));
    // Returns canonical first, then sorted: a row 3, 3, 7 gives (false, true).
    m.generic<IndexT>("malat1_mask_csr_check", "indices indptr MALAT1_index MALAT1_mask num_threads",
                      TOVAN_KERNEL(malat1_mask_csr_check));
    m.generic<IndexT>("malat1_mask_csr_scan", "indices indptr MALAT1_index MALAT1_mask num_threads",
                      TOVAN_KERNEL(malat1_mask_csr_scan));
    m.generic<ValueT, IndexT>("mito_mask_csr",
                              "data indices indptr mt_genes max_mito_fraction mito_mask num_threads",
                              TOVAN_KERNEL(mito_mask_csr));
    // The mask's length sets the cell count, so surplus elements become 0; the CSR form leaves
    // them untouched.
    m.generic<ValueT, IndexT>("mito_mask_csc",
                              "data indices indptr mt_genes max_mito_fraction mito_mask num_threads",
                              TOVAN_KERNEL(mito_mask_csc));
    // Genes are counted as stored entries, explicit zeros included: values 0, 2, 3 give 5 counts
    // and 3 genes.
    m.generic<ValueT, IndexT>(
        "sievel_metrics_csr",
        "data indices indptr mt_genes num_counts num_genes_per_cell mito_fraction num_threads",
        TOVAN_KERNEL(sievel_metrics_csr));
    // Cells are counted by the length of num_counts; one without entries gets 0, 0 and NaN.
    m.generic<ValueT, IndexT>(
        "sievel_metrics_csc",
        "data indices indptr mt_genes num_counts num_genes_per_cell mito_fraction num_threads",
        TOVAN_KERNEL(sievel_metrics_csc));
}

TOVAN_MODULE(sievel, define, before_functions)
