// harmonize: rows scaled to unit length, and the nearest-neighbour label vote.
#pragma once

#include "common.hpp"

namespace tovan::harmonize {

// out[i] = arr[i] / |arr[i]|.  `out` may be `arr` itself.
inline void normalize_rows(OptArr2<const float> arr, OptArr2<float> out, uint32_t num_threads) {
    const uint64_t rows = (uint64_t)arr.rows(), cols = (uint64_t)arr.cols();
    // With no rows the call ends before `out` is looked at, so a None `out` is accepted in that
    // case only; the shape check below relies on it being present.
    if (rows == 0) return;
    require(!out.none(), "out is None, but arr has %llu rows", (unsigned long long)rows);
    require(out.rows() == arr.rows() && out.cols() == arr.cols(),
            "out has shape (%lld, %lld), but arr has shape (%lld, %lld); they must be equal", (long long)out.rows(),
            (long long)out.cols(), (long long)arr.rows(), (long long)arr.cols());
    const float* x = arr.data();
    float* y = out.data();
    // Each row is scaled alone: as many threads as its values pay for.
    Workload work(rows * (cols ? cols : 1), grain::kItems);
    capped_pieces(num_threads, rows, [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) normalize_row(x + i * cols, y + i * cols, cols);
    });
}

// ---------------------------------------------------------------------------
// Label transfer.

// Vote of one cell: counts of the reference codes among its k neighbours.
struct Vote {
    const uint32_t* neighbors;
    const uint32_t* codes;
    uint64_t k;
    uint32_t num_types;
    float inv_k;

    // Fills c[0..num_types) with the votes of cell i. The buffer is reused from cell to cell,
    // hence the clearing first. A neighbour listed twice votes twice. Neither index is checked
    // here: label_transfer must already have bounded the neighbour numbers and the codes.
    void count(uint64_t i, uint32_t* c) const {
        std::fill(c, c + num_types, 0u);
        const uint32_t* nb = neighbors + i * k;
        for (uint64_t j = 0; j < k; ++j) ++c[codes[nb[j]]];
    }
    // Reads c[0] and c[1] unconditionally, so it needs num_types >= 2. The comparisons are strict,
    // so a tie goes to the lowest code: counts 2, 4, 4 with k = 10 give type 1 with confidence
    // 0.4.
    void best(uint64_t i, uint32_t* c, uint32_t* type, float* conf) const {
        count(i, c);
        uint32_t w = c[1] > c[0] ? 1u : 0u;
        for (uint32_t x = 2; x < num_types; ++x)
            if (c[x] > c[w]) w = x;
        type[i] = w;
        conf[i] = (float)c[w] * inv_k;
    }
    // Finds winner and runner-up in one scan, keeping c[w] >= c[s] and w != s throughout. Ties
    // favour the lower code in both places. Counts 1, 4, 4, 1 with k = 10 start as w = 1, s = 0;
    // code 2 does not beat w but replaces s, giving types 1 and 2, each with confidence 0.4.
    void best_two(uint64_t i, uint32_t* c, uint32_t* type, float* conf, uint32_t* type2, float* conf2) const {
        count(i, c);
        uint32_t w = 0, s = 1;
        if (c[1] > c[0]) w = 1, s = 0;
        for (uint32_t x = 2; x < num_types; ++x) {
            if (c[x] > c[w]) {
                // The beaten winner has at least as many votes as the old runner-up, so it takes
                // that place without a comparison. It must be saved before w is overwritten.
                s = w;
                w = x;
            } else if (c[x] > c[s]) {
                s = x;
            }
        }
        type[i] = w;
        conf[i] = (float)c[w] * inv_k;
        // When all neighbours agree, the runner-up is still a valid code, the lowest one other
        // than the winner, with confidence 0.
        type2[i] = s;
        conf2[i] = (float)c[s] * inv_k;
    }
};

// Largest element of a uint32 array (0 when empty), on as many of T threads
// as its length pays for, in pieces taken as threads come free.
inline uint32_t max_u32(const uint32_t* a, uint64_t n, uint32_t num_threads) {
    const uint64_t T = capped(num_threads, n);
    const uint64_t team = T <= 1 ? 1 : team_for(T, Work{n, grain::kItems});
    const uint64_t P = pieces_for(team, n);
    std::vector<uint32_t> part(P ? P : 1, 0u);
    // Each piece keeps its maximum in a local and writes only its own slot of `part`, so the
    // pieces need no lock and may finish in any order.
    auto body = [&](uint64_t p) {
        const Range r = split(n, P, p);
        uint32_t m = 0;
        for (uint64_t i = r.first; i < r.end; ++i) m = a[i] > m ? a[i] : m;
        part[p] = m;
    };
    if (team <= 1) {
        for (uint64_t p = 0; p < P; ++p) body(p);
    } else {
        // The counter only has to give out each piece number once and orders no other data, so
        // relaxed increments are enough.
        std::atomic<uint64_t> next{0};
        Unlocked nogil;
        team_shares(team, [&](uint64_t) {
            for (uint64_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < P;) body(p);
        });
    }
    uint32_t m = 0;
    for (uint32_t v : part) m = v > m ? v : m;
    return m;
}

inline void label_transfer(Arr2<const uint32_t> neighbors, Arr<const uint32_t> original_cell_type_column,
                           uint32_t num_cell_types, Arr<uint32_t> cell_types, Arr<float> confidences,
                           OptArr<uint32_t> next_best_cell_types, OptArr<float> next_best_confidences,
                           uint32_t num_threads) {
    const uint64_t cells = (uint64_t)neighbors.rows(), k = (uint64_t)neighbors.cols();
    const uint64_t ref = original_cell_type_column.usize();
    // Both votes compare codes 0 and 1 before their loops, so fewer than two counts would be read
    // out of bounds.
    require(num_cell_types >= 2, "num_cell_types is %u, but there must be at least 2 cell types", num_cell_types);
    require(cell_types.usize() >= cells, "cell_types has %lld entries, but neighbors has %llu rows",
            (long long)cell_types.size(), (unsigned long long)cells);
    require(confidences.usize() >= cells, "confidences has %lld entries, but neighbors has %llu rows",
            (long long)confidences.size(), (unsigned long long)cells);
    // The runner-up outputs come as a pair: either one alone is refused below, so this flag is all
    // the later code has to test.
    const bool second = !next_best_cell_types.empty();
    if (second) {
        require(next_best_cell_types.usize() >= cells,
                "next_best_cell_types has %lld entries, but neighbors has %llu rows",
                (long long)next_best_cell_types.size(), (unsigned long long)cells);
        require(!next_best_confidences.empty(),
                "next_best_cell_types is given, so next_best_confidences must be given too");
        require(next_best_confidences.usize() >= cells,
                "next_best_confidences has %lld entries, but neighbors has %llu rows",
                (long long)next_best_confidences.size(), (unsigned long long)cells);
    } else {
        require(next_best_confidences.empty(),
                "next_best_confidences is given, so next_best_cell_types must be given too");
    }
    if (cells == 0) return;
    if (k > 0) {
        // One maximum bounds every index that count() will use. Numbers start at 0, so with 5
        // reference cells 4 passes and 5 is refused; with none, any neighbour is refused.
        const uint32_t top = max_u32(neighbors.data(), mul_size(cells, k, "neighbors"), num_threads);
        require((uint64_t)top < ref,
                "neighbors holds the reference cell %u, but original_cell_type_column has only %llu cells", top,
                (unsigned long long)ref);
    }
    if (ref > 0) {
        // The whole column is checked, including reference cells that no neighbour names.
        const uint32_t top = max_u32(original_cell_type_column.data(), ref, num_threads);
        require(top < num_cell_types,
                "original_cell_type_column holds the code %u, but num_cell_types is %u", top, num_cell_types);
    }
    const Vote v{neighbors.data(), original_cell_type_column.data(), k, num_cell_types,
                 (float)(1.0 / (double)k)};
    uint32_t* t1 = cell_types.data();
    float* c1 = confidences.data();
    // These two are used only when `second` is true.
    uint32_t* t2 = next_best_cell_types.data();
    float* c2 = next_best_confidences.data();
    // A cell's vote reads its k neighbours and clears and scans the counts.
    const Work work{cells * (k + num_cell_types), grain::kEntries};
    const uint64_t T = capped_team(num_threads, cells, work);
    if (T <= 1) {
        std::vector<uint32_t> counts(num_cell_types);
        if (second)
            for (uint64_t i = 0; i < cells; ++i) v.best_two(i, counts.data(), t1, c1, t2, c2);
        else
            for (uint64_t i = 0; i < cells; ++i) v.best(i, counts.data(), t1, c1);
        return;
    }
    // One count buffer per share, sized by its own thread (a failed
    // allocation is raised after the region); the cells in pieces taken as
    // threads come free.
    std::vector<std::vector<uint32_t>> counts(T);
    const uint64_t P = pieces_for(T, cells);
    Workload within(work.units, work.grain);
    parallel_pieces(
        T, P,
        [&](uint64_t p, uint64_t s) {
            const Range r = split(cells, P, p);
            // The buffer belongs to the share, not the piece, and is looked up here because the
            // last callback gives it its size. Pieces cover disjoint cells, so the output writes
            // never collide.
            uint32_t* c = counts[s].data();
            if (second)
                for (uint64_t i = r.first; i < r.end; ++i) v.best_two(i, c, t1, c1, t2, c2);
            else
                for (uint64_t i = r.first; i < r.end; ++i) v.best(i, c, t1, c1);
        },
        [&](uint64_t s) { counts[s].assign(num_cell_types, 0u); });
}

}  // namespace tovan::harmonize
