// Artificial doublets: the union of the genes of two randomly drawn cells,
// thinned for genes that only one of them shows with a low value, written as
// a pattern-only CSR matrix.
#pragma once

#include "common.hpp"
#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <cstdint>
#include <cstring>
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

// The most stored entries that simulate_doublets can write for `seed`: the
// stored entries of both cells of every pair it will draw.
//   indptr[num_cells + 1]  in: row pointers of the cells x genes matrix
template <class I>
uint64_t get_simulated_doublets_max_nnz(Arr<const I> indptr, uint64_t num_cells, uint64_t seed) {
    require_simulated_cells(num_cells);
    require_row_pointers(indptr.data(), indptr.usize(), num_cells, std::numeric_limits<uint64_t>::max(), "indices");
    return replay_max_nnz(indptr.data(), num_cells, seed);
}

// The keep-or-drop coin flips: the low bits of the coin-flip stream's draws,
// used in order.  They are drawn ahead into a buffer, one byte per coin, so
// that the merge loops make no calls; drawing ahead changes no decision, and
// the stream ends with the call.
struct Coins {
    static constexpr uint32_t SIZE = 8192;   // coins held
    static constexpr uint32_t SPAN = 4096;   // most coins one stretch of the merge may use
    uint64_t state;
    uint32_t used = SIZE;
    uint8_t coin[SIZE];

    explicit Coins(uint64_t seed) : state(corekit::srand(seed)) {}
    // At least SPAN coins ahead.
    void ready() {
        if (SIZE - used >= SPAN) return;
        const uint32_t left = SIZE - used;
        std::memmove(coin, coin + used, left);
        for (uint32_t k = left; k < SIZE; ++k) coin[k] = (uint8_t)(corekit::rand(&state) & 1u);
        used = 0;
    }
};

// num_cells doublets, each of two cells drawn with `seed`: a gene that both
// cells hold is kept, one that only one holds is kept when its value is above
// 1 and otherwise on a coin flip (the coin stream seeded with seed + 1).
//   data, indices, indptr[num_cells + 1]  in: the cells x genes counts (CSR),
//                         every row's genes increasing
//   sim_indices           out, caller-allocated: the doublets' genes, at least
//                         get_simulated_doublets_max_nnz entries
//   sim_indptr[num_cells + 1]  out, caller-allocated: their row pointers
template <class V, class I>
void simulate_doublets(Arr<const V> data, Arr<const I> indices, Arr<const I> indptr, Arr<I> sim_indices,
                       Arr<I> sim_indptr, uint64_t num_cells, uint64_t seed) {
    require_simulated_cells(num_cells);
    const I* ip = indptr.data();
    const bool data_shorter = data.usize() < indices.usize();
    require_row_pointers(ip, indptr.usize(), num_cells, data_shorter ? data.usize() : indices.usize(),
                         data_shorter ? "data" : "indices");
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
    Coins coins(seed + 1);
    uint64_t nnz = 0;
    I sink;   // where a dropped gene is stored, so that the merge never branches on a coin
    // One candidate gene: kept when `sure`, otherwise on the next coin.
    auto offer = [&](const uint8_t* coin, uint64_t& used, I gene, uint64_t sure) {
        const uint64_t keep = sure | coin[used];
        used += sure ^ 1u;
        // Selected by a mask: a conditional here would become a branch.
        const uintptr_t kept_at = (uintptr_t)(out + nnz), dropped_at = (uintptr_t)&sink;
        *(I*)(dropped_at ^ ((kept_at ^ dropped_at) & (0 - keep))) = gene;
        nnz += keep;
    };
    // The rest of one row, in stretches of at most SPAN entries.
    auto drain = [&](uint64_t k, uint64_t end) {
        while (k < end) {
            coins.ready();
            const uint64_t stop = end - k > Coins::SPAN ? k + Coins::SPAN : end;
            uint64_t used = coins.used;
            for (; k < stop; ++k) offer(coins.coin, used, g[k], x[k] > (V)1);
            coins.used = (uint32_t)used;
        }
    };
    const uint32_t bound = (uint32_t)num_cells;
    out_ptr[0] = 0;
    for (uint64_t sim_index = 1; sim_index <= num_cells; ++sim_index) {
        const uint32_t cell_i = corekit::randint(bound, &state);
        const uint32_t cell_j = corekit::randint(bound, &state);
        uint64_t i = (uint64_t)ip[cell_i], i_end = (uint64_t)ip[cell_i + 1];
        uint64_t j = (uint64_t)ip[cell_j], j_end = (uint64_t)ip[cell_j + 1];
        if (i != i_end && j != j_end) {
            // Merge: a shared gene is kept; a gene of one cell is kept when its
            // value is above 1, otherwise on a coin flip.
            while (i < i_end && j < j_end) {
                coins.ready();
                uint64_t used = coins.used;
                for (uint32_t step = 0; step < Coins::SPAN && i < i_end && j < j_end; ++step) {
                    const I gi = g[i], gj = g[j];
                    const uint64_t from_i = gi <= gj, from_j = gj <= gi;
                    // The entry looked at: row i's on ties and when it comes first.
                    const uint64_t k = j + ((i - j) & (0 - from_i));
                    offer(coins.coin, used, g[k], (from_i & from_j) | (uint64_t)(x[k] > (V)1));
                    i += from_i;
                    j += from_j;
                }
                coins.used = (uint32_t)used;
            }
            // At most one of the two rows has entries left.
            drain(i, i_end);
            drain(j, j_end);
        }
        out_ptr[sim_index] = (I)nnz;
    }
}

}  // namespace tovan::doublets
