// groupstat: group sums, group non-zero counts and marker statistics.
//
// Start-up binds corekit's thread partition (both index widths) and creates
// the twelve functions in namespace order; the kernels live in groups_csr.cpp,
// groups_csc.cpp and markers.cpp.  This file also holds the thread drivers of
// the group kernels, compiled once for every instance.
#include "registrars.hpp"
#include "walk.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace tovan::groupstat {

// Calls one_group exactly once for every group, empty runs included, so a callback can rely on the
// call to clear its output row. Calls may overlap and come in any order, so one_group must touch
// nothing that belongs to another group.
void for_groups(uint64_t T, bool release, const uint32_t* ends, uint64_t num_groups, GroupFn one_group) {
    if (T <= 1 || team_for(T) <= 1) {
        // The lock is given up only when the caller allows it and there is at least one group to
        // work on.
        Unlocked nogil(release && num_groups);
        for (uint64_t g = 0; g < num_groups; ++g) one_group(g);
        return;
    }
    std::vector<uint32_t> order(num_groups);
    for (uint64_t g = 0; g < num_groups; ++g) order[g] = (uint32_t)g;
    // Longest runs go first, so a big group is not started last while the other threads have run
    // dry. With ends {2, 7, 7, 10} the sizes are 2, 5, 0, 3 and the order becomes 1, 3, 0, 2; the
    // stable sort keeps equal sizes in group order.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return run_of(ends, a).size() > run_of(ends, b).size(); });
    parallel_pieces(T, num_groups, [&](uint64_t k) { one_group((uint64_t)order[k]); });
}

void by_entries(const View& indptr, bool wide, uint32_t num_threads, uint64_t n, RangeFn body) {
    const uint64_t T = capped(num_threads, n);
    if (T <= 1) {
        // With n == 0 body is never called, so a caller must not count on it to set up its output.
        if (n) body(0, n);
        return;
    }
    // `wide` must match the element type behind indptr, because it alone picks the partition
    // function. Both pointers are bound by before_functions at start-up.
    const corekit::thread_offset_fn part = wide ? corekit::get_thread_offset_long_long.get() : corekit::get_thread_offset_int.get();
    const uint64_t P = pieces_for(T, n);
    parallel_pieces(T, P, [&](uint64_t p) {
        const corekit::RowRange r = part(indptr, (uint32_t)p, (uint32_t)P);
        // A partition by stored entries can leave a piece without columns, for instance beside one
        // very full column; body sees only non-empty ranges.
        if (r.first < r.end) body(r.first, r.end);
    });
}

void by_chunks(uint32_t num_threads, uint64_t n, RangeFn body) {
    const uint64_t T = capped(num_threads, n);
    if (T <= 1) {
        if (n) body(0, n);
        return;
    }
    const uint64_t P = pieces_for(T, n);
    parallel_pieces(T, P, [&](uint64_t p) {
        const Range r = split(n, P, p);
        if (r.first < r.end) body(r.first, r.end);
    });
}

// Needs num_threads >= 1, since it divides by it, and `largest` no smaller than any run, since
// that sizes the work rows. A null `total` asks for counts alone, and cells_into then gets a null
// total row.
void count_by_chunks(uint32_t num_threads, const uint32_t* ends, uint64_t num_groups, uint64_t largest, uint64_t G,
                     unsigned* nnz, double* total, CellsFn cells_into) {
    if (G == 0) throw_null_view();
    const bool with_total = total != nullptr;
    // A group of n cells falls into ceil(n / ceil(n / num_threads)) non-empty
    // chunks, never more than min(num_threads, n): only those get a row.
    const uint64_t rows = std::max<uint64_t>(1, std::min<uint64_t>(num_threads, largest));
    uint64_t elems, bytes;
    // `bytes` exists only for this test: the double buffer is the larger of the two, so if it
    // fits, the count buffer does too.
    if (__builtin_mul_overflow(rows, G, &elems) || __builtin_mul_overflow(elems, (uint64_t)sizeof(double), &bytes))
        throw Error(PyExc_OverflowError, format("per-thread counts for %llu threads and %llu genes exceed 64 bits",
                                                (unsigned long long)rows, (unsigned long long)G));
    // Left uninitialised on purpose; each chunk clears its own row before counting, which is also
    // what lets one allocation serve all groups in turn.
    std::unique_ptr<unsigned[]> thread_nnz(new unsigned[elems]);
    std::unique_ptr<double[]> thread_total(with_total ? new double[elems] : nullptr);
    unsigned* const tn = thread_nnz.get();
    double* const tt = thread_total.get();

    for (uint64_t g = 0; g < num_groups; ++g) {
        const Run r = run_of(ends, g);
        const uint64_t n = r.size();
        unsigned* const cnt = nnz + g * G;
        double* const tot = with_total ? total + g * G : nullptr;
        // Must come before the chunk arithmetic: n == 0 would give chunk 0, and the next division
        // would be by zero.
        if (n == 0) {
            std::fill(cnt, cnt + G, 0u);
            if (with_total) std::fill(tot, tot + G, 0.0);
            continue;
        }
        // For n = 5 and 4 threads, chunk = 8 / 4 = 2 and K = 6 / 2 = 3, so the chunks hold 2, 2
        // and 1 cells and a fourth row is not used.
        const uint64_t chunk = (n + num_threads - 1) / num_threads;
        const uint64_t K = (n + chunk - 1) / chunk;
        parallel(K, [&](uint64_t s) {
            unsigned* const row = tn + s * G;
            double* const trow = with_total ? tt + s * G : nullptr;
            std::fill(row, row + G, 0u);
            if (with_total) std::fill(trow, trow + G, 0.0);
            // Positions are absolute in group_indices, hence r.start; the last chunk is clipped to
            // the end of the run.
            const uint64_t k0 = r.start + s * chunk;
            const uint64_t k1 = std::min<uint64_t>(k0 + chunk, r.end);
            if (k0 < k1) cells_into(k0, k1, row, trow);
        });
        // Sum the chunk rows column by column, in chunk order.
        capped_pieces((uint32_t)K, G, [&](uint64_t c0, uint64_t c1) {
            // Copying row 0 overwrites whatever the caller's output held, so it needs no clearing
            // first. Pieces cover separate columns and never write the same element.
            std::copy(tn + c0, tn + c1, cnt + c0);
            for (uint64_t s = 1; s < K; ++s) {
                const unsigned* const src = tn + s * G;
                for (uint64_t c = c0; c < c1; ++c) cnt[c] += src[c];
            }
            if (with_total) {
                std::copy(tt + c0, tt + c1, tot + c0);
                // Floating-point addition depends on order, so the fixed order of s keeps totals
                // independent of how columns are shared out. The chunk bounds still follow
                // num_threads, so totals may round differently between thread counts.
                for (uint64_t s = 1; s < K; ++s) {
                    const double* const src = tt + s * G;
                    for (uint64_t c = c0; c < c1; ++c) tot[c] += src[c];
                }
            }
        });
    }
}

}  // namespace tovan::groupstat


using namespace tovan;
using namespace tovan::groupstat;

static int before_functions(Module&) { return bind_corekit({"get_thread_offset"}); }

static void define(Module& m) {
    define_get_detection_rate(m);
    define_get_detection_rate_and_fold_change(m);
    define_get_detection_rate_and_fold_change_and_pareto_candidates(m);
    define_groupby_getnnz_csc(m);
    define_groupby_getnnz_csc_for_gene_subset(m);
    define_groupby_getnnz_and_total_csc_for_gene_subset(m);
    define_groupby_getnnz_csr(m);
    define_groupby_getnnz_csr_for_gene_subset(m);
    define_groupby_getnnz_and_total_csr_for_gene_subset(m);
    define_groupby_sum_csr(m);
    define_groupby_sum_csc(m);
    define_pareto_front(m);
}

// NumPy's array type is taken at the first dispatch; an instance's
// `__signatures__` is None.
constexpr bool NUMPY_ON_FIRST_DISPATCH = true;
constexpr bool INSTANCE_SIGNATURES_NONE = true;
TOVAN_MODULE(groupstat, define, before_functions, NUMPY_ON_FIRST_DISPATCH, INSTANCE_SIGNATURES_NONE)
