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

// The keep-or-drop coin flips: the low bits of the coin-flip stream's draws,
// taken 64 at a time and used in order.  Drawing ahead of need changes no
// decision, and the stream ends with the call.
struct CoinFlips {
    uint64_t state;
    uint64_t bits = 0;
    uint32_t used = 64;

    explicit CoinFlips(uint64_t seed) : state(corekit::srand(seed)) {}
    void refill() {
        bits = 0;
        for (uint32_t k = 0; k < 64; ++k) bits |= (uint64_t)(corekit::rand(&state) & 1u) << k;
        used = 0;
    }
    // The next coin when `needed`, else 0 without using one.
    inline uint64_t take(bool needed) {
        if (used == 64) [[unlikely]]
            refill();
        const uint64_t bit = (bits >> used) & 1u;
        used += needed;
        return bit & (uint64_t)needed;
    }
};

// Appends without branching on the decision: each candidate is stored at the
// next free position, which only advances when it is kept.  The one position
// past the end that may be overwritten is restored by `finish`.
template <class I>
struct Appender {
    I* out;
    uint64_t nnz = 0;
    uint64_t seen = UINT64_MAX;   // the position whose original value is in `original`
    I original{};

    inline void put(I gene, uint64_t keep) {
        const I before = out[nnz];
        original = nnz == seen ? original : before;
        seen = nnz;
        out[nnz] = gene;
        nnz += keep;
    }
    void finish() {
        if (seen == nnz) out[nnz] = original;
    }
};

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
    I* out_ptr = sim_indptr.data();
    uint64_t state = corekit::srand(seed);
    CoinFlips coin(seed + 1);
    Appender<I> app{sim_indices.data()};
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
                const I gi = g[i], gj = g[j];
                const uint64_t from_i = gi <= gj, from_j = gj <= gi;
                // The entry looked at: row i's on ties and when it comes first.
                const uint64_t k = j + ((i - j) & (0 - from_i));
                const uint64_t high = x[k] > (V)1;
                const uint64_t shared = from_i & from_j;
                const uint64_t keep = shared | high | coin.take(!(shared | high));
                app.put(g[k], keep);
                i += from_i;
                j += from_j;
            }
            // At most one of the two rows has entries left.
            for (; i < i_end; ++i) {
                const bool high = x[i] > (V)1;
                app.put(g[i], (uint64_t)high | coin.take(!high));
            }
            for (; j < j_end; ++j) {
                const bool high = x[j] > (V)1;
                app.put(g[j], (uint64_t)high | coin.take(!high));
            }
        }
        out_ptr[sim_index] = (I)app.nnz;
    }
    app.finish();
}

}  // namespace tovan::doublets
