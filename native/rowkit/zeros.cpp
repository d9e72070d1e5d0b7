// Removal of stored zeros, in place.
#include "kcommon.hpp"
#include "maint.hpp"
#include "registrars.hpp"

namespace tovan::rowkit {

template <class I, class V>
void csr_eliminate_zeros(uint32_t n_row, uint32_t, OptArr<I> Ap, OptArr<I> Aj, OptArr<V> Ax) {
    if (n_row == 0) return;
    require(len(Ap) >= (uint64_t)n_row + 1, "Ap holds %lld entries, fewer than n_row + 1 = %llu", (long long)len(Ap),
            (unsigned long long)n_row + 1);
    I* ap = Ap.data();
    I* aj = Aj.data();
    V* ax = Ax.data();
    // Every row end must lie inside Aj and Ax, and no row may end before the
    // previous one (the first row starts at 0), before anything moves: the
    // entries are compacted in place row after row.
    const uint64_t lim = min_len(Aj, Ax);
    for (uint64_t i = 1; i <= n_row; ++i) {
        if (ap[i] > 0 && (uint64_t)ap[i] > lim)
            throw Error(PyExc_ValueError, format("Ap[%llu] = %lld lies beyond the %llu entries of Aj and Ax",
                                                 (unsigned long long)i, (long long)ap[i], (unsigned long long)lim));
        if (i == 1 && ap[1] < 0)
            throw Error(PyExc_ValueError,
                        format("Ap[1] = %lld is below 0, where the first row starts", (long long)ap[1]));
        if (i > 1 && ap[i] < ap[i - 1])
            throw Error(PyExc_ValueError,
                        format("Ap[%llu] = %lld is below Ap[%llu] = %lld; row pointers must not decrease",
                               (unsigned long long)i, (long long)ap[i], (unsigned long long)(i - 1),
                               (long long)ap[i - 1]));
    }
    I nnz = 0, row_end = 0;
    for (uint64_t i = 0; i < n_row; ++i) {
        I jj = row_end;
        row_end = ap[i + 1];
        for (; jj < row_end; ++jj) {
            const I j = aj[jj];
            const V x = ax[jj];
            // A NaN compares unequal to zero and is kept.
            if (!(x == (V)0)) {
                aj[nnz] = j;
                ax[nnz] = x;
                ++nnz;
            }
        }
        ap[i + 1] = nnz;
    }
}

#define TOVAN_EZ(I, V) template void csr_eliminate_zeros<I, V>(uint32_t, uint32_t, OptArr<I>, OptArr<I>, OptArr<V>);
#define TOVAN_EZ_I(I) TOVAN_EZ(I, int) TOVAN_EZ(I, unsigned) TOVAN_EZ(I, long long) TOVAN_EZ(I, unsigned long long) \
    TOVAN_EZ(I, float) TOVAN_EZ(I, double)
TOVAN_EZ_I(int)
TOVAN_EZ_I(long long)

void define_csr_eliminate_zeros(Module& m) {
    m.generic<IndexT, ValueT>("csr_eliminate_zeros", "n_row n_col Ap Aj Ax", TOVAN_KERNEL(csr_eliminate_zeros));
}

}  // namespace tovan::rowkit
