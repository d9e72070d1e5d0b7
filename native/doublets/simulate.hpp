// Artificial doublets: the union of the genes of two randomly drawn cells,
// thinned for genes that only one of them shows with a low value, written as
// a pattern-only CSR matrix.
#pragma once

#include "common.hpp"
#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>

namespace tovan::doublets {

// randint's bound and the doublet counter are 32-bit.
inline constexpr uint64_t MAX_SIMULATED_CELLS = 4294967294ull;

inline void require_simulated_cells(uint64_t num_cells) {
    require(num_cells <= MAX_SIMULATED_CELLS, "num_cells is %s; at most %s cells can be paired",
            commas(num_cells).c_str(), commas(MAX_SIMULATED_CELLS).c_str());
}

// Replays the cell pairs of `seed` and adds up the stored entries of both
// cells of every pair: no doublet can hold more.  The row pointers must have
// been checked.
template <class I>
inline uint64_t replay_max_nnz(const I* indptr, uint64_t num_cells, uint64_t seed) {
    if (num_cells == 0) return 0;
    uint64_t state = corekit::srand(seed);
    const uint32_t bound = (uint32_t)num_cells;
    uint64_t max_nnz = 0;
    for (uint64_t k = 0; k < num_cells; ++k) {
        const uint32_t cell_i = corekit::randint(bound, &state);
        const uint32_t cell_j = corekit::randint(bound, &state);
        max_nnz += (uint64_t)(indptr[cell_i + 1] - indptr[cell_i]) + (uint64_t)(indptr[cell_j + 1] - indptr[cell_j]);
    }
    return max_nnz;
}

template <class I>
uint64_t get_simulated_doublets_max_nnz(Arr<const I> indptr, uint64_t num_cells, uint64_t seed) {
    require_simulated_cells(num_cells);
    require_row_pointers(indptr.data(), indptr.usize(), num_cells, std::numeric_limits<uint64_t>::max(), "indices");
    return replay_max_nnz(indptr.data(), num_cells, seed);
}

// An entry that only one of the two cells has: included when its value is
// above 1, otherwise on one coin flip.
template <class V>
inline bool one_sided(V value, uint64_t* coinflip_state) {
    if (value > (V)1) return true;
    return corekit::rand(coinflip_state) & 1u;
}

template <class V, class I>
void simulate_doublets(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<I> sim_indices,
                       Arr<I> sim_indptr, uint64_t num_cells, uint64_t seed) {
    require_simulated_cells(num_cells);
    require(data.usize() == indices.usize(),
            "data has %s elements but indices has %s; a matrix has one of each per stored entry",
            commas(data.usize()).c_str(), commas(indices.usize()).c_str());
    const I* ip = indptr.data();
    require_row_pointers(ip, indptr.usize(), num_cells, indices.usize(), "indices");
    require(sim_indptr.usize() >= num_cells + 1, "sim_indptr has %s elements, but %s doublets need %s",
            commas(sim_indptr.usize()).c_str(), commas(num_cells).c_str(), commas(num_cells + 1).c_str());
    const uint64_t max_nnz = replay_max_nnz(ip, num_cells, seed);
    if (max_nnz > (uint64_t)std::numeric_limits<I>::max())
        throw Error(PyExc_OverflowError,
                    format("the simulated doublets may hold up to %s entries, more than %s index type can address "
                           "(at most %s); use 64-bit indices",
                           commas(max_nnz).c_str(), sizeof(I) == 4 ? "the 32-bit" : "the 64-bit",
                           commas((uint64_t)std::numeric_limits<I>::max()).c_str()));
    require(sim_indices.usize() >= max_nnz,
            "sim_indices has %s elements, but the simulated doublets may hold up to %s entries "
            "(get_simulated_doublets_max_nnz)",
            commas(sim_indices.usize()).c_str(), commas(max_nnz).c_str());

    const V* x = data.data();
    const I* g = indices.data();
    I* out = sim_indices.data();
    I* out_ptr = sim_indptr.data();
    uint64_t state = corekit::srand(seed);
    uint64_t coinflip_state = corekit::srand(seed + 1);
    const uint32_t bound = (uint32_t)num_cells;
    uint64_t nnz = 0;
    out_ptr[0] = 0;
    for (uint64_t sim_index = 1; sim_index <= num_cells; ++sim_index) {
        const uint32_t cell_i = corekit::randint(bound, &state);
        const uint32_t cell_j = corekit::randint(bound, &state);
        uint64_t i = (uint64_t)ip[cell_i], i_end = (uint64_t)ip[cell_i + 1];
        uint64_t j = (uint64_t)ip[cell_j], j_end = (uint64_t)ip[cell_j + 1];
        if (i != i_end && j != j_end) {
            for (;;) {
                const I gi = g[i], gj = g[j];
                if (gi == gj) {
                    out[nnz++] = gi;
                    ++i;
                    ++j;
                    if (i == i_end || j == j_end) break;
                } else if (gi < gj) {
                    if (one_sided(x[i], &coinflip_state)) out[nnz++] = gi;
                    if (++i == i_end) break;
                } else {
                    if (one_sided(x[j], &coinflip_state)) out[nnz++] = gj;
                    if (++j == j_end) break;
                }
            }
            // At most one of the two rows has entries left.
            for (; i < i_end; ++i)
                if (one_sided(x[i], &coinflip_state)) out[nnz++] = g[i];
            for (; j < j_end; ++j)
                if (one_sided(x[j], &coinflip_state)) out[nnz++] = g[j];
        }
        out_ptr[sim_index] = (I)nnz;
    }
}

}  // namespace tovan::doublets
