// kshare: the Jaccard-weighted shared-nearest-neighbour graph of the cells,
// built from their nearest-neighbour matrix.
#include "frame/corekit_api.hpp"
#include "frame/bind/module.hpp"
#include "graph.hpp"

using namespace tovan;

// corekit's row partition is bound with the other modules' bindings, so a
// corekit of another build fails the import here rather than later.
static int before_functions(Module&) { return bind_corekit({"get_thread_offset"}); }

static void define(Module& m) {
    m.plain<&kshare_impl::kshare>("kshare",
                                  "neighbors SIEVELed_to_full_map indptr min_shared_neighbors neighbors_key num_threads");
}

TOVAN_MODULE(kshare, define, before_functions)
