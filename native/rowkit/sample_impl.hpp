// Definitions of the sampling kernels; each sample_*.cpp instantiates a share
// of the 448 type combinations so that they compile in parallel.
#pragma once

#include "kcommon.hpp"
#include "sample.hpp"

namespace tovan::rowkit {

namespace sampling {

// Looks up the values of a CSR matrix at (row, column) pairs and writes one result per pair. The
// three public templates only pass their arguments to run with a Form, which picks the lookup at
// compile time: Scan reads the whole row, while Sorted and Canonical search it by halving and so
// depend on its column order. run checks the array lengths once, then samples in one loop or in
// parallel pieces. The macros at the end generate the explicit instances that the registrars link
// against.
enum class Form { Scan, Sorted, Canonical };

// Sums in the value type itself; integer sums wrap (no undefined overflow).
template <class V>
inline V add(V a, V b) {
    // The sum is formed in U<V> and cast back: for int, 2147483647 + 1 gives -2147483648.
    if constexpr (std::is_integral_v<V>)
        return (V)((U<V>)a + (U<V>)b);
    else
        return a + b;
}


template <Form F, class I, class V, class R, class C>
void run(uint32_t n_row, const OptArr<const I>& Ap, const OptArr<const I>& Aj, const OptArr<const V>& Ax, I n_samples,
         const OptArr<const R>& Bi, const OptArr<const C>& Bj, OptArr<V>& Bx, uint32_t num_threads) {
    // This must precede the cast below, which would turn a count of -1 into 2^64 - 1.
    if (n_samples <= 0) return;
    const uint64_t n = (uint64_t)n_samples;
    require(min_len(Bi, Bj, Bx) >= n, "Bi, Bj and Bx must hold n_samples = %lld entries (they hold %lld, %lld, %lld)",
            (long long)n_samples, (long long)len(Bi), (long long)len(Bj), (long long)len(Bx));
    // An empty Ap means no rows; without the test, 0 - 1 would wrap to a huge count. With 5
    // entries in Ap and n_row = 10, rows is 4, so ap[r] and ap[r + 1] both exist for every
    // accepted r.
    const uint64_t ap_rows = len(Ap) ? len(Ap) - 1 : 0;
    const uint64_t rows = ap_rows < n_row ? ap_rows : n_row;
    const uint64_t lim = min_len(Aj, Ax);
    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const V* ax = Ax.data();
    const R* bi = Bi.data();
    const C* bjs = Bj.data();
    V* bx = Bx.data();

    auto sample = [&](uint64_t k) {
        // Selectors are compared as I: with int indices, an unsigned 4294967295 becomes -1 and is
        // refused as a row. A column has no range check; one that the row does not store reads as
        // 0.
        const I r = (I)bi[k];
        const I c = (I)bjs[k];
        if (r < 0 || (uint64_t)r >= rows)
            throw Error(PyExc_ValueError, format("sample %llu reads row %lld of a matrix with %llu rows",
                                                 (unsigned long long)k, (long long)r, (unsigned long long)rows));
        I b, e;
        // b and e are used only when row_span returns true. Otherwise the zero must still be
        // written, since Bx arrives with arbitrary contents.
        if (!row_span(ap, (uint64_t)r, lim, b, e)) {
            bx[k] = (V)0;
            return;
        }
        if constexpr (F == Form::Scan) {
            // One thread adds up a sample in storage order, so a floating-point sum does not vary
            // with num_threads.
            V sum = (V)0;
            for (I p = b; p < e; ++p)
                if (aj[p] == c) sum = add(sum, ax[p]);
            bx[k] = sum;
        } else if constexpr (F == Form::Sorted) {
            V sum = (V)0;
            // For columns 1, 3, 3, 7 stored from b = 10 and c = 3, the search gives p = 11;
            // entries 11 and 12 are added and the loop stops at 13. p < e is tested first because
            // p equals e when every column is below c.
            for (I p = lower_bound(aj, b, (I)(e - b), c); p < e && aj[p] == c; ++p) sum = add(sum, ax[p]);
            bx[k] = sum;
        } else {
            const I p = lower_bound(aj, b, (I)(e - b), c);
            // Takes the first match alone, without arithmetic, so raw words of any value type can
            // be copied.
            bx[k] = (p < e && aj[p] == c) ? ax[p] : (V)0;
        }
    };

    // Work is estimated at 16 units per sample. The 32-bit casts affect only the choice of T; the
    // loops run over the 64-bit n.
    const uint64_t T = capped_team(num_threads, (uint32_t)n, {(uint64_t)(uint32_t)n * 16, grain::kEntries});
    if (T <= 1) {
        for (uint64_t k = 0; k < n; ++k) {
            sample(k);
            if constexpr (F != Form::Canonical) check_signals_every_8192(k);
        }
        return;
    }
    const uint64_t P = pieces_for(T, n);
    // Pieces need no locking: sample k writes bx[k] and nothing else that is shared.
    parallel_pieces(T, P, [&](uint64_t s) {
        const Range rg = split(n, P, s);
        for (uint64_t k = rg.first; k < rg.end && alive(); ++k) {
            sample(k);
            if constexpr (F != Form::Canonical) check_signals_every_8192(k);
        }
    });
}

}  // namespace sampling

template <class I, class V, class R, class C>
void csr_sample_values(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const V> Ax, I n_samples,
                       OptArr<const R> Bi, OptArr<const C> Bj, OptArr<V> Bx, uint32_t num_threads) {
    sampling::run<sampling::Form::Scan>(n_row, Ap, Aj, Ax, n_samples, Bi, Bj, Bx, num_threads);
}

template <class I, class V, class R, class C>
void csr_sample_values_sorted(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const V> Ax,
                              I n_samples, OptArr<const R> Bi, OptArr<const C> Bj, OptArr<V> Bx,
                              uint32_t num_threads) {
    sampling::run<sampling::Form::Sorted>(n_row, Ap, Aj, Ax, n_samples, Bi, Bj, Bx, num_threads);
}

template <class I, class W, class R, class C>
void csr_sample_values_canonical(uint32_t n_row, OptArr<const I> Ap, OptArr<const I> Aj, OptArr<const W> Ax,
                                 I n_samples, OptArr<const R> Bi, OptArr<const C> Bj, OptArr<W> Bx,
                                 uint32_t num_threads) {
    sampling::run<sampling::Form::Canonical>(n_row, Ap, Aj, Ax, n_samples, Bi, Bj, Bx, num_threads);
}

// Instantiation of one kernel for an index and value type and every pair of
// selector types.
#define TOVAN_SAMPLE_ONE(NAME, I, V, R, C)                                                                   \
    template void NAME<I, V, R, C>(uint32_t, OptArr<const I>, OptArr<const I>, OptArr<const V>, I,            \
                                   OptArr<const R>, OptArr<const C>, OptArr<V>, uint32_t);
// Four column selector types here, times four row selector types in TOVAN_SAMPLE_IV, give 16
// instances per index and value type.
#define TOVAN_SAMPLE_R(NAME, I, V, R)                                                                        \
    TOVAN_SAMPLE_ONE(NAME, I, V, R, int)                                                                     \
    TOVAN_SAMPLE_ONE(NAME, I, V, R, unsigned) TOVAN_SAMPLE_ONE(NAME, I, V, R, long long)                     \
    TOVAN_SAMPLE_ONE(NAME, I, V, R, unsigned long long)
#define TOVAN_SAMPLE_IV(NAME, I, V)                                                                          \
    TOVAN_SAMPLE_R(NAME, I, V, int)                                                                          \
    TOVAN_SAMPLE_R(NAME, I, V, unsigned) TOVAN_SAMPLE_R(NAME, I, V, long long)                               \
    TOVAN_SAMPLE_R(NAME, I, V, unsigned long long)
// Six value types make 96 instances per index type. A type added to the registrars' lists needs an
// instance here too, or linking fails.
#define TOVAN_SAMPLE_I(NAME, I)                                                                              \
    TOVAN_SAMPLE_IV(NAME, I, int)                                                                            \
    TOVAN_SAMPLE_IV(NAME, I, unsigned)                                                                       \
    TOVAN_SAMPLE_IV(NAME, I, long long)                                                                      \
    TOVAN_SAMPLE_IV(NAME, I, unsigned long long) TOVAN_SAMPLE_IV(NAME, I, float) TOVAN_SAMPLE_IV(NAME, I, double)

}  // namespace tovan::rowkit
