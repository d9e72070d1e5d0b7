// Choice of the genes whose detection rate is closest to one half.
#pragma once

#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace tovan::doublets {

// Keeps up to num_genes genes whose detection rate is nearest 0.5 in a bounded
// max-heap over (dispicks, distances), drops the genes detected in no cell or
// in every cell, and writes the chosen genes in ascending order with their
// detection counts and rates.  Returns the number of genes chosen, n.
//   all_detection_counts[num_total_genes]  in: the cells holding each gene
//   detection_counts, ps [num_genes]  out, caller-allocated: the first n hold
//                         the chosen genes' counts and rates
//   dispicks, distances [num_genes]  out, caller-allocated: the heap's room;
//                         the first n of dispicks are the chosen genes
inline uint32_t get_dispicks(Arr<unsigned> all_detection_counts, Arr<unsigned> detection_counts, Arr<float> ps,
                             Arr<unsigned> dispicks, Arr<float> distances, uint64_t num_cells,
                             uint32_t num_total_genes, uint32_t num_genes) {
    require(num_cells >= 1, "num_cells is 0; genes can only be chosen from at least one cell");
    require(num_genes >= 1, "num_genes is 0; at least one gene must be chosen");
    require(num_genes <= num_total_genes, "num_genes is %s, but there are only %s genes (num_total_genes)",
            commas(num_genes).c_str(), commas(num_total_genes).c_str());
    require(all_detection_counts.usize() >= num_total_genes,
            "all_detection_counts has %s elements, but num_total_genes is %s",
            commas(all_detection_counts.usize()).c_str(), commas(num_total_genes).c_str());
    const struct {
        const char* name;
        uint64_t len;
    } outputs[] = {{"detection_counts", detection_counts.usize()},
                   {"ps", ps.usize()},
                   {"dispicks", dispicks.usize()},
                   {"distances", distances.usize()}};
    for (auto& o : outputs)
        require(o.len >= num_genes, "%s has %s elements, but num_genes is %s", o.name, commas(o.len).c_str(),
                commas(num_genes).c_str());

    const unsigned* counts = all_detection_counts.data();
    unsigned* genes = dispicks.data();
    float* keys = distances.data();
    const float inverse_num_cells = (float)(1.0 / (double)num_cells);

    std::fill(keys, keys + num_genes, FLT_MAX);
    float worst_distance = FLT_MAX;
    for (uint32_t gene = 0; gene < num_total_genes; ++gene) {
        const float p = (float)counts[gene] * inverse_num_cells;
        const float distance = (float)std::fabs((double)p - 0.5);
        if (worst_distance > distance) {
            corekit::max_heap_replace_top(genes, keys, gene, distance, num_genes);
            worst_distance = keys[0];
        }
    }

    // Genes detected in no cell or in every cell sit at the top of the heap.
    uint32_t size = num_genes;
    for (;;) {
        const uint64_t count = counts[genes[0]];
        if (count != 0 && count != num_cells) break;
        corekit::max_heap_pop(genes, keys, size);
        if (--size == 0) throw Error(PyExc_ValueError, "all genes are present in either 0% or 100% of cells");
    }

    std::sort(genes, genes + size);
    for (uint32_t i = 0; i < size; ++i) {
        const unsigned detection_count = counts[genes[i]];
        detection_counts[i] = detection_count;
        ps[i] = (float)detection_count * inverse_num_cells;
    }
    return size;
}

}  // namespace tovan::doublets
