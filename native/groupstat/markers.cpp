// Marker statistics from per-cell-type detection counts: detection rates,
// fold changes against all other cells, Pareto candidates, and the Pareto
// front of the candidates.  All arithmetic is single precision; each cell
// type (row) is handled by one thread, so results do not depend on the
// thread count.
#include "common.hpp"
#include "registrars.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace tovan::groupstat {

// An output read or written for every cell type and gene.
template <class T>
void require_matrix(const char* name, const Arr2<T>& a, uint64_t rows, uint64_t cols, const char* of) {
    require(rows == 0 || cols == 0 || ((uint64_t)a.rows() >= rows && (uint64_t)a.cols() >= cols),
            "%s has shape (%lld, %lld), smaller than %s (%llu, %llu)", name, (long long)a.rows(),
            (long long)a.cols(), of, (unsigned long long)rows, (unsigned long long)cols);
}

inline void require_length(const char* name, uint64_t len, uint64_t need, const char* what) {
    require(len >= need, "%s has %llu elements, fewer than the %llu %s", name, (unsigned long long)len,
            (unsigned long long)need, what);
}

// Rows 0 .. n-1 over min(num_threads, n) threads, num_threads 0 meaning the
// runtime's default team; the interpreter lock is released throughout.
template <class F>
void rows_without_lock(uint32_t num_threads, uint64_t n, uint64_t row_len, F&& body) {
    if (n == 0) return;
    const Workload work(n * row_len, grain::kItems);
    const uint64_t T = capped(team_or_default(num_threads), n);

    if (T <= 1) {
        Unlocked nogil;
        body((uint64_t)0, n);
        return;
    }
    parallel(T, [&](uint64_t s) {
        const Range r = split(n, T, s);
        if (r.first < r.end) body(r.first, r.end);
    });
}

struct Counts {
    uint64_t types, genes;
};

inline Counts check_counts(const Arr2<const unsigned>& detection_count, const Arr<const unsigned>& num_cells) {
    const Counts n{dim32("the number of cell types", detection_count.rows()),
                   dim32("the number of genes", detection_count.cols())};
    if (n.genes) require_length("num_cells_per_cell_type", num_cells.usize(), n.types, "cell types");
    return n;
}

// The rates (and fold changes, and candidate marks) of one cell type.
template <bool Fold, bool Candidates>
inline void rates_of_row(const unsigned* count, const unsigned* total_count, unsigned num_cells,
                         unsigned background_num_cells, float* rate, float* fold, char* mark, uint64_t G,
                         float min_rate, float min_fold) {
    const float r = 1.0f / (float)num_cells;
    const float bg_cells = (float)background_num_cells;
    for (uint64_t g = 0; g < G; ++g) {
        const float pr = (float)count[g] * r;
        rate[g] = pr;
        if constexpr (Fold) {
            const unsigned bg_count = total_count[g] - count[g];
            const float pf = (pr * bg_cells) / (float)bg_count;
            fold[g] = pf;
            if constexpr (Candidates) mark[g] = (char)(pr >= min_rate && pf >= min_fold);
        }
    }
}

// detection_rate[t, g] = detection_count[t, g] / num_cells_per_cell_type[t].
//   detection_count[types, genes]  in: the cells of each type holding each gene
//   num_cells_per_cell_type[types]  in
//   total_detection_count, total_num_cells  not read
//   detection_rate[types, genes]  out, caller-allocated
void get_detection_rate(Arr2<const unsigned> detection_count, Arr<const unsigned> total_detection_count,
                        Arr<const unsigned> num_cells_per_cell_type, uint32_t total_num_cells,
                        Arr2<float> detection_rate, uint32_t num_threads) {
    (void)total_detection_count;
    (void)total_num_cells;
    const Counts n = check_counts(detection_count, num_cells_per_cell_type);
    require_matrix("detection_rate", detection_rate, n.types, n.genes, "detection_count");
    if (n.genes == 0) return;
    const Workload work(n.types * n.genes, grain::kItems);
    capped_pieces(num_threads, n.types, [&](uint64_t first, uint64_t end) {
        for (uint64_t t = first; t < end; ++t)
            rates_of_row<false, false>(detection_count.row(t), nullptr, num_cells_per_cell_type[t], 0,
                                       detection_rate.row(t), nullptr, nullptr, n.genes, 0.0f, 0.0f);
    });
}

template <bool Candidates>
void rates_and_folds(const Arr2<const unsigned>& detection_count, const Arr<const unsigned>& total_detection_count,
                     const Arr<const unsigned>& num_cells_per_cell_type, uint32_t total_num_cells, float min_rate,
                     float min_fold, const Arr2<float>& detection_rate, const Arr2<float>& fold_change,
                     const Arr2<char>* is_pareto, uint32_t num_threads) {
    const Counts n = check_counts(detection_count, num_cells_per_cell_type);
    if (n.types) require_length("total_detection_count", total_detection_count.usize(), n.genes, "genes");
    require_matrix("detection_rate", detection_rate, n.types, n.genes, "detection_count");
    require_matrix("fold_change", fold_change, n.types, n.genes, "detection_count");
    if constexpr (Candidates) require_matrix("is_pareto", *is_pareto, n.types, n.genes, "detection_count");
    const uint64_t G = n.genes;
    rows_without_lock(num_threads, G ? n.types : 0, G, [&](uint64_t first, uint64_t end) {
        for (uint64_t t = first; t < end; ++t) {
            const unsigned cells = num_cells_per_cell_type[t];
            rates_of_row<true, Candidates>(detection_count.row(t), total_detection_count.data(), cells,
                                           total_num_cells - cells, detection_rate.row(t), fold_change.row(t),
                                           Candidates ? is_pareto->row(t) : nullptr, G, min_rate, min_fold);
        }
    });
}

// get_detection_rate, and fold_change[t, g] = the rate in type t over the rate
// in all other cells.
//   total_detection_count[genes]  in: the cells of any type holding each gene
//   total_num_cells       in: the cells of all types
//   fold_change[types, genes]  out, caller-allocated
void get_detection_rate_and_fold_change(Arr2<const unsigned> detection_count,
                                        Arr<const unsigned> total_detection_count,
                                        Arr<const unsigned> num_cells_per_cell_type, uint32_t total_num_cells,
                                        Arr2<float> detection_rate, Arr2<float> fold_change, uint32_t num_threads) {
    rates_and_folds<false>(detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells, 0.0f,
                           0.0f, detection_rate, fold_change, nullptr, num_threads);
}

// get_detection_rate_and_fold_change, and is_pareto[t, g] (out,
// caller-allocated) = whether the rate is at least min_detection_rate and the
// fold change at least min_fold_change.
void get_detection_rate_and_fold_change_and_pareto_candidates(
    Arr2<const unsigned> detection_count, Arr<const unsigned> total_detection_count,
    Arr<const unsigned> num_cells_per_cell_type, uint32_t total_num_cells, float min_detection_rate,
    float min_fold_change, Arr2<float> detection_rate, Arr2<float> fold_change, Arr2<char> is_pareto,
    uint32_t num_threads) {
    rates_and_folds<true>(detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells,
                          min_detection_rate, min_fold_change, detection_rate, fold_change, &is_pareto,
                          num_threads);
}

// ---------------------------------------------------------------------------
// Pareto front.
//
// One gene beats another when it is at least as good in both values and
// better in one, or has the same point and a higher index.  Comparisons with
// NaN are false.
//
// The form for num_threads other than 1 removes every mark that any gene of
// the row beats.  The form for num_threads 1 removes a mark when a gene still
// marked at that moment is at least as good in both values; for values that
// are not NaN this leaves exactly the marked genes that no marked gene beats
// (of several marked genes with one point, the last one keeps its mark).
//
// Rows with few marks are scanned gene against gene, as stated above.  Other
// rows are decided by one sweep over the possible beaters sorted by rate, then
// fold change, then index, all descending, which gives the same marks.

// Gene against gene, every gene of the row a possible beater: the marks of
// the genes listed in `marked`.
inline void front_scan_all(const float* rate, const float* fold, char* mark, uint64_t G, const uint32_t* marked,
                           uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t g = marked[k];
        const float gr = rate[g], gf = fold[g];
        for (uint64_t o = 0; o < G; ++o) {
            if (o == g) continue;
            const float r = rate[o], f = fold[o];
            if (r >= gr && f >= gf && (r != gr || f != gf || o > g)) {
                mark[g] = 0;
                break;
            }
        }
    }
}

// Gene against gene, in place: only genes still marked count (`marked` lists
// the genes marked on entry, in order), and one removes a mark unless the
// marked gene is better in one of the two values.
inline void front_scan_marked(const float* rate, const float* fold, char* mark, const uint32_t* marked,
                              uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        const uint32_t g = marked[k];
        const float gr = rate[g], gf = fold[g];
        for (uint64_t q = 0; q < n; ++q) {
            const uint32_t o = marked[q];
            if (o == g || !mark[o]) continue;
            if (!(gr > rate[o] || gf > fold[o])) {
                mark[g] = 0;
                break;
            }
        }
    }
}

// Removes the mark of every gene of `genes` (n beaters, none with a NaN value)
// that another of them beats.  A gene is beaten when a gene of higher rate has
// at least its fold change, or when it is not the first of its rate in the
// sorted order (a gene of the same rate has a higher fold change, or the same
// point and a higher index).
inline void front_sweep(const float* rate, const float* fold, char* mark, uint32_t* genes, uint64_t n) {
    std::sort(genes, genes + n, [&](uint32_t a, uint32_t b) {
        if (rate[a] != rate[b]) return rate[a] > rate[b];
        if (fold[a] != fold[b]) return fold[a] > fold[b];
        return a > b;
    });
    bool higher = false;   // a gene of higher rate exists
    float best = 0.0f;     // the highest fold change among them
    for (uint64_t i = 0; i < n;) {
        const float r = rate[genes[i]];
        const float top = fold[genes[i]];
        uint64_t j = i;
        for (; j < n && rate[genes[j]] == r; ++j) {
            const uint32_t g = genes[j];
            if (mark[g] && (j > i || (higher && best >= fold[g]))) mark[g] = 0;
        }
        best = higher ? std::max(best, top) : top;
        higher = true;
        i = j;
    }
}

constexpr uint64_t FEW_MARKS = 32;

// One row of either form; `buf` holds room for G gene numbers.
inline void front_of_row(const float* rate, const float* fold, char* mark, uint64_t G, bool only_marked,
                         uint32_t* buf) {
    uint64_t n = 0;
    bool nan_marked = false;
    for (uint64_t g = 0; g < G; ++g) {
        if (!mark[g]) continue;
        buf[n++] = (uint32_t)g;
        nan_marked |= std::isnan(rate[g]) || std::isnan(fold[g]);
    }
    if (only_marked) {
        // The possible beaters are the marked genes.
        if (n <= FEW_MARKS || nan_marked)
            front_scan_marked(rate, fold, mark, buf, n);
        else
            front_sweep(rate, fold, mark, buf, n);
        return;
    }
    if (n <= FEW_MARKS) {
        front_scan_all(rate, fold, mark, G, buf, n);
        return;
    }
    // Every gene without a NaN value may beat (a gene with one neither beats
    // nor is beaten, so its mark stays).
    n = 0;
    for (uint64_t g = 0; g < G; ++g)
        if (!(std::isnan(rate[g]) || std::isnan(fold[g]))) buf[n++] = (uint32_t)g;
    front_sweep(rate, fold, mark, buf, n);
}

// Clears the marks of is_pareto[types, genes] (in and out) that other genes of
// their row beat in (detection_rate, fold_change) [types, genes] (in), by the
// rules above.
void pareto_front(Arr2<float> detection_rate, Arr2<float> fold_change, Arr2<char> is_pareto, uint32_t num_threads) {
    const uint64_t types = dim32("the number of cell types", detection_rate.rows());
    const uint64_t G = dim32("the number of genes", detection_rate.cols());
    require_matrix("fold_change", fold_change, types, G, "detection_rate");
    require_matrix("is_pareto", is_pareto, types, G, "detection_rate");
    if (types == 0 || G == 0) return;
    if (num_threads == 1) {
        std::unique_ptr<uint32_t[]> buf(new uint32_t[G]);
        for (uint64_t t = 0; t < types; ++t)
            front_of_row(detection_rate.row(t), fold_change.row(t), is_pareto.row(t), G, true, buf.get());
        return;
    }
    rows_without_lock(num_threads, types, G * 8, [&](uint64_t first, uint64_t end) {
        std::unique_ptr<uint32_t[]> buf(new uint32_t[G]);
        for (uint64_t t = first; t < end; ++t)
            front_of_row(detection_rate.row(t), fold_change.row(t), is_pareto.row(t), G, false, buf.get());
    });
}

void define_get_detection_rate(Module& m) {
    m.plain<&get_detection_rate>("get_detection_rate",
                                 "detection_count total_detection_count num_cells_per_cell_type total_num_cells "
                                 "detection_rate num_threads");
}

void define_get_detection_rate_and_fold_change(Module& m) {
    m.plain<&get_detection_rate_and_fold_change>(
        "get_detection_rate_and_fold_change",
        "detection_count total_detection_count num_cells_per_cell_type total_num_cells detection_rate fold_change "
        "num_threads");
}

void define_get_detection_rate_and_fold_change_and_pareto_candidates(Module& m) {
    m.plain<&get_detection_rate_and_fold_change_and_pareto_candidates>(
        "get_detection_rate_and_fold_change_and_pareto_candidates",
        "detection_count total_detection_count num_cells_per_cell_type total_num_cells min_detection_rate "
        "min_fold_change detection_rate fold_change is_pareto num_threads");
}

void define_pareto_front(Module& m) {
    m.plain<&pareto_front>("pareto_front", "detection_rate fold_change is_pareto num_threads");
}

}  // namespace tovan::groupstat
