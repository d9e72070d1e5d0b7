// harmonize: how the chunked form cuts a run into work for its crew, and how
// much scratch it affords.  Every default of the chunked form is here, once,
// with its reason; the buffers are sized from a Plan and no step picks a
// size of its own.  None of these choices changes a result: for a
// fixed chunk_size the results are the same for every Plan.
#pragma once

#include "harmony.hpp"

namespace tovan::harmonize::chunked {

// Built from the parts that both forms share.
using namespace detail;

struct Plan {
    // Multiply-adds of one pass over the cells (N x K x d) worth one more
    // thread.
    static constexpr uint64_t PASS_GRAIN = uint64_t(1) << 21;
    // Passes over the cells of one clustering iteration, about: the centroid
    // sums, the dot products and the blocks.
    static constexpr uint64_t PASSES_PER_CLUSTERING = 4;
    // Cells per row piece of the block update: ROW_PIECE, or half as many
    // when a block would not give every thread of the crew four pieces.
    static constexpr uint64_t ROW_PIECE = 128;
    // Chunks whose objective terms advance side by side: each term is one
    // running sum in cell order, a chain of dependent operations, and chains
    // of several chunks interleaved keep the processor busy.  Only for chunks
    // of at most OBJ_LANES_CHUNK cells, since every thread's scratch holds
    // the dot products of that many chunks.
    static constexpr uint64_t OBJ_LANES = 4, OBJ_LANES_CHUNK = 4096;
    // The rows of Z are copied in the order of the blocks, so that the
    // blocks read them in sequence, when they take at most this many floats
    // (256 MiB).
    static constexpr uint64_t ORDERED_FLOATS = uint64_t(1) << 26;
    // The correction's per-chunk sums are held for all chunks at once when
    // they take at most this many bytes, otherwise for waves of at least two
    // chunks per thread.
    static constexpr uint64_t WAVE_BYTES = uint64_t(64) << 20;

    // Items per piece of the steps that merge, copy or scale entry by entry:
    // enough work to outweigh handing a piece out, few enough for every
    // thread to get some.
    struct Grains {
        static constexpr uint64_t masses = 64;             // entries of O, one sum over all chunks each
        static constexpr uint64_t centroid_sums = 256;     // entries of Y, one sum over all chunks each
        static constexpr uint64_t centroids = 64;          // rows of Y scaled to unit length
        static constexpr uint64_t batch_order = 4096;      // positions of the order
        static constexpr uint64_t row_order = 1024;        // rows of Z copied into the order
        static constexpr uint64_t correction_sums = 2048;  // entries of the correction's sums, over a wave
        static constexpr uint64_t corrected_rows = 512;    // rows of Z corrected
        static constexpr uint64_t unit_rows = 1024;        // rows scaled to unit length
    };

    Work call;                  // the whole call: every pass of every iteration allowed
    uint64_t threads;           // of the crew
    uint64_t chunks_per_block;  // never more than the chunks of all cells
    uint64_t rows_per_piece;    // cells per row piece, at most a chunk
    uint64_t pieces_per_chunk;  // row pieces
    uint64_t K_padded;          // K rounded up to the product tile (DOT_TILE)
    uint64_t objective_lanes;   // OBJ_LANES or 1
    bool ordered;               // Z_order is kept
    uint64_t chunks_per_wave;   // chunks whose correction sums are held at once

    Plan(const Sizes& z, uint32_t num_threads, uint32_t max_iterations, uint32_t max_clustering_iterations) {
        call = call_work(z, max_iterations, max_clustering_iterations);
        threads = crew_size(num_threads, z, call);
        chunks_per_block = std::min(ceil_div(z.block_size, z.chunk), z.num_chunks);
        const uint64_t row_piece = z.block_size / ROW_PIECE >= 4 * threads ? ROW_PIECE : ROW_PIECE / 2;
        rows_per_piece = std::min(row_piece, z.chunk);
        pieces_per_chunk = ceil_div(z.chunk, rows_per_piece);
        K_padded = ceil_div(z.K, DOT_TILE) * DOT_TILE;
        objective_lanes = z.num_chunks >= OBJ_LANES && z.chunk <= OBJ_LANES_CHUNK ? OBJ_LANES : 1;
        ordered = mul_size(z.N, z.d, "Z") <= ORDERED_FLOATS;
        const uint64_t sums = mul_size(mul_size(z.K, z.B, "R_scaled_PCs"), z.d, "R_scaled_PCs");
        const uint64_t per_chunk = mul_size(sums, sizeof(float), "R_scaled_PCs_chunk");
        chunks_per_wave = std::min<uint64_t>(z.num_chunks, std::max<uint64_t>(2 * threads, WAVE_BYTES / per_chunk));
    }

    // One pass over the cells: N x K x d multiply-adds.
    static Work pass_work(const Sizes& z) {
        uint64_t work;
        if (__builtin_mul_overflow(z.N * z.K, z.d, &work)) work = ~uint64_t(0);
        return Work{work, PASS_GRAIN};
    }
    static Work call_work(const Sizes& z, uint32_t max_iterations, uint32_t max_clustering_iterations) {
        const Work pass = pass_work(z);
        uint64_t passes = (uint64_t)std::max<uint32_t>(max_iterations, 1) * max_clustering_iterations, units;
        if (__builtin_mul_overflow(passes, PASSES_PER_CLUSTERING, &passes) ||
            __builtin_mul_overflow(pass.units, passes, &units))
            units = ~uint64_t(0);
        return Work{units, PASS_GRAIN};
    }
    // At most one thread per chunk, and as many as a pass pays for; beyond
    // the free cores as many as the whole call's work allows (a long call
    // takes threads that wait for a core now and then, each holding up only
    // the piece it has).
    static uint64_t crew_size(uint32_t num_threads, const Sizes& z, const Work& call) {
        const Work pass = pass_work(z);
        const uint64_t T = std::min<uint64_t>(num_threads, z.num_chunks);
        const uint64_t cap = std::min(T, std::max<uint64_t>(1, pass.units / pass.grain));
        return std::max(team_for(T, pass), team_for(cap, call));
    }
};

}  // namespace tovan::harmonize::chunked
