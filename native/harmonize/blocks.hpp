// harmonize: the block update of the chunked form (one clustering iteration
// of it), and the protocol that lets each block run as one step of the crew.
//
// The blocks follow the random cell order: block n covers the positions
// [start, end) of it, cut into chunks of chunk_size positions, and each chunk
// into row pieces of plan.rows_per_piece.  Updating a block takes the old
// responsibilities of its cells out of the masses E and O, computes the
// diversity factors of every batch and cluster from what is left, then the
// new responsibilities of its cells, which go back into the masses.  Each
// chunk writes changes of E and O of its own, merged in chunk order after the
// step, so that the result depends on chunk_size and on nothing else.
//
// A block's step hands out, in this order:
//   factor pieces   chunk c and batch x: the diversity factors of batch x in
//                   chunk c, from the masses less the chunk's old sums;
//   row pieces      a row piece of chunk c: the dot products of its cells,
//                   then, once every factor of chunk c is in, their new
//                   responsibilities;
//   removal pieces  in the first clustering iteration only: the old sums of a
//                   chunk of the next block (later iterations kept them).
// A row piece waits only for factor pieces handed out before it, which run
// on threads that hold them: the wait ends, and it is the crew's (a Bell).
//
// The new responsibilities of a chunk must be summed in cell order, while
// its row pieces end in any order.  Whichever thread ends a row piece
// advances the chunk's running sums over every row piece done in a row from
// the first not yet added, unless another thread is at it (`adding`); that
// one sees the piece just marked done before it lets go.  No thread waits
// for another here.
#pragma once

#include "workspace.hpp"

namespace tovan::harmonize::chunked {

class Blocks {
   public:
    explicit Blocks(Workspace& w) : work(w) {
        const Sizes& z = work.z;
        const uint64_t K = z.K, B = z.B, chunks_per_block = work.plan.chunks_per_block;
        delta_E.resize(mul_size(chunks_per_block, B, "delta_E"), K, "delta_E");
        ratio.resize(mul_size(chunks_per_block, B, "ratio"), K, "ratio");
        chunk.reset(new Chunk[chunks_per_block]);
        const uint64_t kept_chunks = mul_size(z.num_blocks, chunks_per_block, "R_sums");
        kept_sums.resize(kept_chunks, K, "R_sums");
        new_R.resize(chunks_per_block, mul_size(z.chunk, K, "R"), "R", false);
        kept_removal.resize(mul_size(kept_chunks, B, "delta_O"), K, "delta_O");
        flags_per_chunk = ceil_div(work.plan.pieces_per_chunk, 64) * 64;
        rows_done.reset(new std::atomic<uint8_t>[mul_size(chunks_per_block, flags_per_chunk, "row pieces")]);
    }

    // Every block of one clustering iteration, one step each; E and O take
    // each block's changes before the next block's step.
    void update() {
        const Sizes& z = work.z;
        Block cur = block(0);
        if (!sums_kept) work.pieces(cur.chunks, [&](uint64_t c, uint64_t) { removal_piece(cur, c); });
        for (uint64_t n = 0; n < z.num_blocks; ++n) {
            const bool more = n + 1 < z.num_blocks;
            const Block next = more ? block(n + 1) : cur;
            start_chunks(cur);
            const uint64_t factor_pieces = cur.chunks * z.B, row_pieces = cur.row_pieces;
            const uint64_t removal_pieces = more && !sums_kept ? next.chunks : 0;
            work.pieces(factor_pieces + row_pieces + removal_pieces, [&](uint64_t p, uint64_t t) {
                if (p < factor_pieces) {
                    factor_piece(cur, p);
                    Chunk& ch = chunk[p / z.B];
                    if (ch.factors_left.fetch_sub(1, std::memory_order_seq_cst) == 1) ch.factors_in.ring();
                } else if (p < factor_pieces + row_pieces) {
                    row_piece(cur, p - factor_pieces, t);
                } else {
                    removal_piece(next, p - factor_pieces - row_pieces);
                }
            });
            merge_masses(cur);
            cur = next;
        }
        sums_kept = true;
    }

   private:
    Workspace& work;

    // Block n: the positions [start, end) of the order in `chunks` chunks,
    // with `row_pieces` row pieces over all of them.  Its chunks' old sums
    // go to the half `half` of R_sums and delta_O, so that those of the next
    // block are taken while this one is updated.
    struct Block {
        uint64_t n, start, end, chunks, half;
        uint64_t row_pieces;
    };
    Block block(uint64_t n) const {
        const Sizes& z = work.z;
        Block b;
        b.n = n;
        b.start = n * z.block_size;
        b.end = std::min(b.start + z.block_size, z.N);
        b.chunks = ceil_div(b.end - b.start, z.chunk);
        b.half = n & 1;
        const uint64_t last = b.end - (b.start + (b.chunks - 1) * z.chunk);
        b.row_pieces = (b.chunks - 1) * work.plan.pieces_per_chunk + ceil_div(last, work.plan.rows_per_piece);
        return b;
    }
    // Chunk c of block b: its first position and its cells.
    uint64_t chunk_start(const Block& b, uint64_t c) const { return b.start + c * work.z.chunk; }
    uint64_t chunk_cells(const Block& b, uint64_t c) const {
        return std::min(work.z.chunk, b.end - chunk_start(b, c));
    }
    // The sums of chunk c's old responsibilities (K), and its change of O:
    // B slabs from dO_first, batch x at dO_of.
    float* sums_of(const Block& b, uint64_t c) { return work.R_sums(b.half * work.plan.chunks_per_block + c); }
    uint64_t dO_first(const Block& b, uint64_t c) const {
        return (b.half * work.plan.chunks_per_block + c) * work.z.B;
    }
    float* dO_of(const Block& b, uint64_t c, uint64_t x) { return work.delta_O(dO_first(b, c) + x); }
    // Chunk c of block b among the chunks of all blocks (kept_sums).
    uint64_t kept_chunk(const Block& b, uint64_t c) const { return b.n * work.plan.chunks_per_block + c; }

    // Before the block's step: no factor in, no row piece done or added.
    void start_chunks(const Block& b) {
        for (uint64_t c = 0; c < b.chunks; ++c) {
            chunk[c].factors_left.store((uint32_t)work.z.B, std::memory_order_relaxed);
            chunk[c].adding.store(0, std::memory_order_relaxed);
            chunk[c].added.store(0, std::memory_order_relaxed);
            for (uint64_t q = 0; q < work.plan.pieces_per_chunk; ++q)
                rows_done[c * flags_per_chunk + q].store(0, std::memory_order_relaxed);
        }
    }

    // After it: the chunks' changes of E and O, in chunk order.
    void merge_masses(const Block& b) {
        const uint64_t K = work.z.K, B = work.z.B;
        for (uint64_t c = 0; c < b.chunks; ++c) {
            for (uint64_t x = 0; x < B; ++x) {
                const float* dE = delta_E(c * B + x);
                const float* dO = dO_of(b, c, x);
                float* e = work.E.data() + x * K;
                float* o = work.O.data() + x * K;
                for (uint64_t k = 0; k < K; ++k) {
                    e[k] += dE[k];
                    o[k] += dO[k];
                }
            }
        }
    }

    // The old responsibilities of chunk c leave the masses: the piece that
    // needs neither the block's masses nor its new responsibilities.
    void removal_piece(const Block& b, uint64_t c) {
        const uint64_t K = work.z.K;
        const uint64_t start = chunk_start(b, c), n = chunk_cells(b, c);
        const uint32_t* cells = work.cell_order.data() + start;
        const uint32_t* batches = work.batch_order.data() + start;
        float* sums = sums_of(b, c);
        std::fill(sums, sums + K, 0.0f);
        work.delta_O.zero(dO_first(b, c), work.z.B);
        for (uint64_t j = 0; j < n; ++j) {
            const float* r = work.R + (uint64_t)cells[j] * K;
            float* o = dO_of(b, c, batches[j]);
            for (uint64_t k = 0; k < K; ++k) {
                sums[k] += r[k];
                o[k] -= r[k];
            }
        }
    }

    // Diversity factors of chunk c and batch x (piece c * B + x); with the
    // sums kept from the last clustering iteration, the batch's removal
    // starts the chunk's change of O.
    void factor_piece(const Block& b, uint64_t p) {
        const uint64_t K = work.z.K, B = work.z.B, c = p / B, x = p % B;
        const float* sums = sums_of(b, c);
        float* dO = dO_of(b, c, x);
        if (sums_kept) {
            const uint64_t g = kept_chunk(b, c);
            sums = kept_sums(g);
            const float* old = kept_removal(g * B + x);
            std::copy(old, old + K, dO);
        }
        float* dE = delta_E(p);
        float* factors = ratio(p);
        for (uint64_t k = 0; k < K; ++k) {
            const float m = work.Pr_b[x] * sums[k];
            dE[k] = -m;
            const float e = work.E[x * K + k] - m;
            const float o = dO[k] + work.O[x * K + k];
            factors[k] = diversity_factor(e, o, work.theta_batch[x], work.exp_neg_two_over_sigma);
        }
    }

    // New responsibilities of row piece q of chunk c (piece p), from the
    // dot products of its cells, which are taken into the thread's scratch
    // while the chunk's factors may still be on their way; then the chunk's
    // running sums advance.
    void row_piece(const Block& b, uint64_t p, uint64_t t) {
        const uint64_t K = work.z.K, B = work.z.B, d = work.z.d, per = work.plan.rows_per_piece;
        const uint64_t c = p / work.plan.pieces_per_chunk, q = p % work.plan.pieces_per_chunk;
        const uint64_t n = chunk_cells(b, c), j0 = q * per, rows = std::min(per, n - j0);
        const uint64_t first = chunk_start(b, c) + j0;   // position of the piece's first cell
        const uint32_t* cells = work.cell_order.data() + first;
        const uint32_t* batches = work.batch_order.data() + first;
        // Locals, not the workspace's fields: the compiler keeps the
        // prefetches below only for addresses it need not load.
        float* const R = work.R;
        const float* const Z = work.Z;
        float* const out = new_R(c) + j0 * K;
        const float scale = work.two_over_sigma;
        float* dist = work.distances(t);
        if (work.plan.ordered)
            dot_rows(work.Z_order.data() + first * d, rows, d, work.Yt.data(), K, work.plan.K_padded, 1.0f, dist);
        else
            dot_rows_at([&](uint64_t j) -> const float* { return Z + (uint64_t)cells[j] * d; }, rows, d,
                        work.Yt.data(), K, work.plan.K_padded, 1.0f, [&](uint64_t j) { return dist + j * K; });
        chunk[c].factors_in.wait(chunk[c].factors_left, [](uint32_t left) { return left == 0; });
        // The rows of cells scattered over the whole data: each cell's are
        // fetched a few cells ahead.
        constexpr uint64_t AHEAD = 4;
        auto fetch = [&](uint64_t j) {
            const char* r = (const char*)(R + (uint64_t)cells[j] * K);
            for (uint64_t x = 0; x < K * sizeof(float); x += 64) __builtin_prefetch(r + x, 1, 3);
        };
        for (uint64_t j = 0; j < std::min(AHEAD, rows); ++j) fetch(j);
        for (uint64_t j = 0; j < rows; ++j) {
            if (j + AHEAD < rows) fetch(j + AHEAD);
            float* r = out + j * K;
            update_row(dist + j * K, ratio(c * B + batches[j]), r, K, scale);
            std::memcpy(R + (uint64_t)cells[j] * K, r, K * sizeof(float));
        }
        rows_done[c * flags_per_chunk + q].store(1, std::memory_order_seq_cst);
        add_rows(b, c);
    }

    // Advance chunk c's running sums over the row pieces done in a row from
    // the first not yet added, unless another thread is at it.  They are the
    // sums that the next clustering iteration takes out again (kept_sums and
    // kept_removal) and the chunk's change of O; the chunk's last row piece
    // also gives its change of E.
    void add_rows(const Block& b, uint64_t c) {
        const uint64_t K = work.z.K, B = work.z.B, per = work.plan.rows_per_piece;
        const uint64_t n = chunk_cells(b, c), pieces = ceil_div(n, per);
        const uint32_t* batches = work.batch_order.data() + chunk_start(b, c);
        std::atomic<uint8_t>* done = rows_done.get() + c * flags_per_chunk;
        const uint64_t g = kept_chunk(b, c);
        float* sums = kept_sums(g);
        Chunk& ch = chunk[c];
        for (;;) {
            if (ch.adding.exchange(1, std::memory_order_seq_cst)) return;
            uint64_t a = ch.added.load(std::memory_order_relaxed);
            for (; a < pieces && done[a].load(std::memory_order_acquire); ++a) {
                if (a == 0) {
                    std::fill(sums, sums + K, 0.0f);
                    kept_removal.zero(g * B, B);
                }
                const uint64_t j1 = std::min(n, (a + 1) * per);
                for (uint64_t j = a * per; j < j1; ++j) {
                    const uint64_t x = batches[j];
                    const float* r = new_R(c) + j * K;
                    float* o = dO_of(b, c, x);
                    float* removal = kept_removal(g * B + x);
                    for (uint64_t k = 0; k < K; ++k) {
                        sums[k] += r[k];
                        o[k] += r[k];
                        removal[k] -= r[k];
                    }
                }
            }
            ch.added.store((uint32_t)a, std::memory_order_release);
            if (a == pieces) {
                // The chunk is complete; `adding` stays held.
                for (uint64_t x = 0; x < B; ++x) {
                    float* dE = delta_E(c * B + x);
                    for (uint64_t k = 0; k < K; ++k) dE[k] = std::fma(sums[k], work.Pr_b[x], dE[k]);
                }
                return;
            }
            ch.adding.store(0, std::memory_order_seq_cst);
            // A piece marked done after the test above found `adding` held
            // and left its rows to this thread.
            if (!done[a].load(std::memory_order_seq_cst)) return;
        }
    }

    // Per chunk of the block being updated, on a cache line of its own: its
    // factor pieces still running, and the bell its row pieces wait on for
    // them; whether a thread is adding its running sums, and how many row
    // pieces those hold.
    struct alignas(64) Chunk {
        std::atomic<uint32_t> factors_left{0}, adding{0}, added{0};
        Bell factors_in;
    };
    std::unique_ptr<Chunk[]> chunk;
    // Per chunk of the block, flags_per_chunk flags: the row pieces whose
    // responsibilities are written.
    std::unique_ptr<std::atomic<uint8_t>[]> rows_done;
    uint64_t flags_per_chunk = 0;
    // Per chunk of the block, B slabs each: its change of E and its
    // diversity factors.
    Slabs delta_E, ratio;
    // The new responsibilities of the block's chunks, in the order of the
    // block, which the running sums read (chunks_per_block slabs of
    // chunk x K).
    Slabs new_R;
    // Per chunk of every block, over the responsibilities it took in the
    // last clustering iteration: their sums `kept_sums` (K each) and their
    // negated batch sums `kept_removal` (B x K each, subtracted from 0 in
    // cell order), which are exactly what taking the same cells out of the
    // masses in the next clustering iteration adds up.  Valid once a
    // clustering iteration has run (`sums_kept`).
    Slabs kept_sums, kept_removal;
    bool sums_kept = false;
};

}  // namespace tovan::harmonize::chunked
