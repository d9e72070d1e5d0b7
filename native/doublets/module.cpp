// doublets: doublet detection by co-expression.  Gene choice, simulated
// doublets, pairwise co-expression statistics, cxds scores and the doublet
// call.
#include "call.hpp"
#include "coexpr.hpp"
#include "frame/corekit_api.hpp"
#include "frame/bind/module.hpp"
#include "genes.hpp"
#include "simulate.hpp"

using namespace tovan;
using namespace tovan::doublets;

static int before_functions(Module&) {
    // The two heap functions serve get_dispicks; srand, randint and rand serve the doublet
    // simulation.
    return bind_corekit({"get_thread_offset", "srand", "randint", "rand", "max_heap_pop", "max_heap_replace_top"});
}

static void define(Module& m) {
    // May return fewer than num_genes, since genes found in no cell or in every cell are dropped;
    // entries of detection_counts and ps past the returned count are not written.
    m.plain<&get_dispicks>(
        "get_dispicks", "all_detection_counts detection_counts ps dispicks distances num_cells num_total_genes num_genes");
    // Sizes sim_indices for simulate_doublets, so both need the same indptr, num_cells and seed: a
    // drawn pair with 3 and 5 stored entries adds 8, even if they share genes.
    m.generic<IndexT>("get_simulated_doublets_max_nnz", "indptr num_cells seed",
                      TOVAN_KERNEL(get_simulated_doublets_max_nnz));
    m.generic<ValueT, IndexT>("simulate_doublets", "data indices indptr sim_indices sim_indptr num_cells seed",
                              TOVAN_KERNEL(simulate_doublets));
    m.generic<IndexT>("compute_obs", "detection_counts indices indptr obs num_threads", TOVAN_KERNEL(compute_obs));
    // Writes S only above the diagonal, with 0 where obs is 0.
    m.plain<&compute_S>("compute_S", "obs ps num_cells S num_threads");
    m.generic<IndexT>("compute_cxds", "indices indptr S cxds_scores num_threads", TOVAN_KERNEL(compute_cxds));
    m.plain<&call_doublets>("call_doublets",
                            "cxds_scores median_cxds_score_sim batch_indices doublet_indices singlets doublet_scores "
                            "doublet_fraction num_threads");
}

TOVAN_MODULE(doublets, define, before_functions)
