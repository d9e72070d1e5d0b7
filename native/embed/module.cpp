// embed: UMAP, PaCMAP and LocalMAP layouts of the cells.
#include "frame/corekit_api.hpp"
#include "frame/bind/module.hpp"
#include "method.hpp"
#include "umap.hpp"

using namespace tovan;
using namespace tovan::embed;

// A PaCMAP layout of the cells.  Every array is caller-allocated; n is the
// number of cells (rows of PCs).
//   PCs[n, >= 2]          in: the principal components; the layout starts at
//                         0.01 x the first two
//   embedding[n, 2]       out: the layout
//   momentum, velocity, gradients [n, 2]  work space of the Adam steps
//   average_distances[n]  out: each cell's neighbourhood scale
//   neighbor_pairs[n, P], mid_near_pairs[n, M], further_pairs[n, F]  out: the
//                         pairs of every cell; their widths give P, M and F
//   *_pair_indices[2 n x width], *_pair_indptr[n + 1]  out: the pairs as
//                         per-cell lists, for the per-cell forms only
//   neighbors, distances [>= n, k >= 6]  in: each cell's nearest neighbours
//                         and their squared distances
//   num_neighbors, num_extra_neighbors, num_further_pairs  not read
//   num_mid_near_pairs    where the further pairs' random streams start
//   num_phase_*_iterations  the iterations of each of the three phases
//   match_parallel        the per-cell form also on one thread, giving the
//                         bits of every thread count
//   neighbors_key         str or None: names the neighbours in messages
static void pacmap(Arr2<const float> PCs, Arr2<float> embedding, Arr2<float> momentum, Arr2<float> velocity,
                   Arr2<float> gradients, Arr<float> average_distances, Arr2<unsigned> neighbor_pairs,
                   Arr2<unsigned> mid_near_pairs, Arr2<unsigned> further_pairs, Arr<unsigned> neighbor_pair_indices,
                   Arr<unsigned> neighbor_pair_indptr, Arr<unsigned> mid_near_pair_indices,
                   Arr<unsigned> mid_near_pair_indptr, Arr<unsigned> further_pair_indices,
                   Arr<unsigned> further_pair_indptr, Arr2<const unsigned> neighbors, Arr2<const float> distances,
                   uint32_t num_neighbors, uint32_t num_extra_neighbors, uint32_t num_mid_near_pairs,
                   uint32_t num_further_pairs, uint32_t num_phase_1_iterations, uint32_t num_phase_2_iterations,
                   uint32_t num_phase_3_iterations, float learning_rate, unsigned long long seed,
                   bool match_parallel, Obj neighbors_key, uint32_t num_threads) {
    (void)num_neighbors;
    (void)num_extra_neighbors;
    (void)num_further_pairs;
    run_method<false>(MethodArgs{PCs, embedding, momentum, velocity, gradients, average_distances, neighbor_pairs,
                                 mid_near_pairs, further_pairs, neighbor_pair_indices, neighbor_pair_indptr,
                                 mid_near_pair_indices, mid_near_pair_indptr, further_pair_indices,
                                 further_pair_indptr, neighbors, distances, num_mid_near_pairs,
                                 num_phase_1_iterations, num_phase_2_iterations, num_phase_3_iterations,
                                 learning_rate, 0.0f, seed, match_parallel, neighbors_key.obj, num_threads});
}

// A LocalMAP layout: pacmap's arguments, and max_distance, the reach in the
// layout of the third phase: new further partners are drawn within it, and
// the neighbour attraction is scaled by it.
static void localmap(Arr2<const float> PCs, Arr2<float> embedding, Arr2<float> momentum, Arr2<float> velocity,
                     Arr2<float> gradients, Arr<float> average_distances, Arr2<unsigned> neighbor_pairs,
                     Arr2<unsigned> mid_near_pairs, Arr2<unsigned> further_pairs,
                     Arr<unsigned> neighbor_pair_indices, Arr<unsigned> neighbor_pair_indptr,
                     Arr<unsigned> mid_near_pair_indices, Arr<unsigned> mid_near_pair_indptr,
                     Arr<unsigned> further_pair_indices, Arr<unsigned> further_pair_indptr,
                     Arr2<const unsigned> neighbors, Arr2<const float> distances, uint32_t num_neighbors,
                     uint32_t num_extra_neighbors, uint32_t num_mid_near_pairs, uint32_t num_further_pairs,
                     uint32_t num_phase_1_iterations, uint32_t num_phase_2_iterations,
                     uint32_t num_phase_3_iterations, float learning_rate, float max_distance,
                     unsigned long long seed, bool match_parallel, Obj neighbors_key, uint32_t num_threads) {
    (void)num_neighbors;
    (void)num_extra_neighbors;
    (void)num_further_pairs;
    run_method<true>(MethodArgs{PCs, embedding, momentum, velocity, gradients, average_distances, neighbor_pairs,
                                mid_near_pairs, further_pairs, neighbor_pair_indices, neighbor_pair_indptr,
                                mid_near_pair_indices, mid_near_pair_indptr, further_pair_indices,
                                further_pair_indptr, neighbors, distances, num_mid_near_pairs,
                                num_phase_1_iterations, num_phase_2_iterations, num_phase_3_iterations,
                                learning_rate, max_distance, seed, match_parallel, neighbors_key.obj,
                                num_threads});
}

// Each row of mid_near_pairs[n, M] (out, caller-allocated) lists M distinct
// other cells, each the second closest in X[n, D] (in) of six drawn at random.
static void sample_mid_near(Arr2<const float> X, Arr2<unsigned> mid_near_pairs, unsigned long long seed,
                            uint32_t num_threads) {
    sample_mid_near_pairs(X, mid_near_pairs, (uint64_t)seed, num_threads);
}

static int before_functions(Module&) {
    return bind_corekit(
        {"srand", "randint", "random_normal", "random_uniform", "max_heap_replace_top", "max_heap_sort"});
}

static void define(Module& m) {
    m.plain<&umap_fuzzy_weights>("umap_fuzzy_weights", "distances data num_threads");
    m.generic<IndexT>("umap_optimize",
                      "embedding head tail weights num_iterations a b gamma initial_alpha negative_sample_rate seed "
                      "num_threads",
                      TOVAN_KERNEL(umap_optimize));
    m.plain<&sample_mid_near>("sample_mid_near_pairs", "X mid_near_pairs seed num_threads");
    m.plain<&pacmap>("pacmap",
                     "PCs embedding momentum velocity gradients average_distances neighbor_pairs mid_near_pairs "
                     "further_pairs neighbor_pair_indices neighbor_pair_indptr mid_near_pair_indices "
                     "mid_near_pair_indptr further_pair_indices further_pair_indptr neighbors distances "
                     "num_neighbors num_extra_neighbors num_mid_near_pairs num_further_pairs "
                     "num_phase_1_iterations num_phase_2_iterations num_phase_3_iterations learning_rate seed "
                     "match_parallel neighbors_key num_threads");
    m.plain<&localmap>("localmap",
                       "PCs embedding momentum velocity gradients average_distances neighbor_pairs mid_near_pairs "
                       "further_pairs neighbor_pair_indices neighbor_pair_indptr mid_near_pair_indices "
                       "mid_near_pair_indptr further_pair_indices further_pair_indptr neighbors distances "
                       "num_neighbors num_extra_neighbors num_mid_near_pairs num_further_pairs "
                       "num_phase_1_iterations num_phase_2_iterations num_phase_3_iterations learning_rate "
                       "max_distance seed match_parallel neighbors_key num_threads");
}

TOVAN_MODULE(embed, define, before_functions)
