// In-place sorting of the column indices of CSR rows.
//
// Each row is sorted by the standard library's introsort (depth limit
// 2 * floor(log2 n), median-of-three pivot moved to the front, unguarded
// Hoare partition, heap sort past the depth limit, insertion sort of the first
// 16 entries and unguarded insertion of the rest), applied directly to the two
// arrays so that the order of equal column indices is exactly the one that
// sort gives.  A row that is already strictly increasing has one sorted order
// only and is left as it is.
#include "kcommon.hpp"
#include "maint.hpp"
#include "descriptors.hpp"

namespace tovan::rowkit {

namespace {

template <class K, class V>
struct Rows {
    K* k;
    V* v;

    void swap(ptrdiff_t a, ptrdiff_t b) const {
        std::swap(k[a], k[b]);
        std::swap(v[a], v[b]);
    }
    void move(ptrdiff_t to, ptrdiff_t from) const {
        k[to] = k[from];
        v[to] = v[from];
    }

    void median_to_first(ptrdiff_t result, ptrdiff_t a, ptrdiff_t b, ptrdiff_t c) const {
        if (k[a] < k[b]) {
            if (k[b] < k[c])
                swap(result, b);
            else if (k[a] < k[c])
                swap(result, c);
            else
                swap(result, a);
        } else if (k[a] < k[c]) {
            swap(result, a);
        } else if (k[b] < k[c]) {
            swap(result, c);
        } else {
            swap(result, b);
        }
    }

    ptrdiff_t partition(ptrdiff_t first, ptrdiff_t last, K pivot) const {
        for (;;) {
            while (k[first] < pivot) ++first;
            --last;
            while (pivot < k[last]) --last;
            if (!(first < last)) return first;
            swap(first, last);
            ++first;
        }
    }

    ptrdiff_t partition_pivot(ptrdiff_t first, ptrdiff_t last) const {
        const ptrdiff_t mid = first + (last - first) / 2;
        median_to_first(first, first + 1, mid, last - 1);
        return partition(first + 1, last, k[first]);
    }

    // Heap on [base, base + len) with a hole at `hole` to be filled by (hk, hv).
    void adjust_heap(ptrdiff_t base, ptrdiff_t hole, ptrdiff_t len, K hk, V hv) const {
        const ptrdiff_t top = hole;
        ptrdiff_t child = hole;
        while (child < (len - 1) / 2) {
            child = 2 * (child + 1);
            if (k[base + child] < k[base + child - 1]) child--;
            move(base + hole, base + child);
            hole = child;
        }
        if ((len & 1) == 0 && child == (len - 2) / 2) {
            child = 2 * (child + 1);
            move(base + hole, base + child - 1);
            hole = child - 1;
        }
        ptrdiff_t parent = (hole - 1) / 2;
        while (hole > top && k[base + parent] < hk) {
            move(base + hole, base + parent);
            hole = parent;
            parent = (hole - 1) / 2;
        }
        k[base + hole] = hk;
        v[base + hole] = hv;
    }

    void heap_sort(ptrdiff_t first, ptrdiff_t last) const {
        const ptrdiff_t len = last - first;
        if (len >= 2) {
            for (ptrdiff_t parent = (len - 2) / 2;; --parent) {
                adjust_heap(first, parent, len, k[first + parent], v[first + parent]);
                if (parent == 0) break;
            }
        }
        while (last - first > 1) {
            --last;
            const K hk = k[last];
            const V hv = v[last];
            move(last, first);
            adjust_heap(first, 0, last - first, hk, hv);
        }
    }

    void introsort_loop(ptrdiff_t first, ptrdiff_t last, int depth) const {
        while (last - first > 16) {
            if (depth == 0) {
                heap_sort(first, last);
                return;
            }
            --depth;
            const ptrdiff_t cut = partition_pivot(first, last);
            introsort_loop(cut, last, depth);
            last = cut;
        }
    }

    void linear_insert(ptrdiff_t last) const {
        const K hk = k[last];
        const V hv = v[last];
        ptrdiff_t next = last - 1;
        while (hk < k[next]) {
            move(last, next);
            last = next;
            --next;
        }
        k[last] = hk;
        v[last] = hv;
    }

    void insertion_sort(ptrdiff_t first, ptrdiff_t last) const {
        if (first == last) return;
        for (ptrdiff_t i = first + 1; i != last; ++i) {
            if (k[i] < k[first]) {
                const K hk = k[i];
                const V hv = v[i];
                for (ptrdiff_t j = i; j > first; --j) move(j, j - 1);
                k[first] = hk;
                v[first] = hv;
            } else {
                linear_insert(i);
            }
        }
    }

    void sort(ptrdiff_t first, ptrdiff_t last) const {
        const ptrdiff_t n = last - first;
        if (n < 2) return;
        bool strict = true;
        for (ptrdiff_t i = first + 1; i < last; ++i) strict &= k[i - 1] < k[i];
        if (strict) return;
        introsort_loop(first, last, 2 * (63 - __builtin_clzll((unsigned long long)n)));
        if (n > 16) {
            insertion_sort(first, first + 16);
            for (ptrdiff_t i = first + 16; i != last; ++i) linear_insert(i);
        } else {
            insertion_sort(first, last);
        }
    }
};

}  // namespace

template <class I, class W>
void csr_sort_indices(uint32_t n_row, OptArr<const I> Ap, OptArr<I> Aj, OptArr<W> Ax, uint32_t num_threads) {
    if (n_row == 0) return;
    require(len(Ap) >= (uint64_t)n_row + 1, "Ap holds %lld entries, fewer than n_row + 1 = %llu", (long long)len(Ap),
            (unsigned long long)n_row + 1);
    const I* ap = Ap.data();
    const Rows<I, W> rows{Aj.data(), Ax.data()};
    const uint64_t lim = min_len(Aj, Ax);
    auto sort_rows = [&](uint64_t first, uint64_t end) {
        for (uint64_t r = first; r < end; ++r) {
            I b, e;
            if (row_span(ap, r, lim, b, e)) rows.sort((ptrdiff_t)b, (ptrdiff_t)e);
        }
    };
    const uint64_t T = capped(num_threads, n_row);
    if (T <= 1) {
        sort_rows(0, n_row);
        return;
    }
    const OptArr<const I> ptr = sub_view(Ap, 0, (uint64_t)n_row + 1);
    parallel(T, [&](uint64_t s) {
        const auto rr = row_share(ptr, s, T);
        sort_rows(rr.first, rr.end);
    });
}

template void csr_sort_indices<int, unsigned>(uint32_t, OptArr<const int>, OptArr<int>, OptArr<unsigned>, uint32_t);
template void csr_sort_indices<int, unsigned long long>(uint32_t, OptArr<const int>, OptArr<int>,
                                                        OptArr<unsigned long long>, uint32_t);
template void csr_sort_indices<long long, unsigned>(uint32_t, OptArr<const long long>, OptArr<long long>,
                                                    OptArr<unsigned>, uint32_t);
template void csr_sort_indices<long long, unsigned long long>(uint32_t, OptArr<const long long>, OptArr<long long>,
                                                              OptArr<unsigned long long>, uint32_t);

}  // namespace tovan::rowkit

ROWKIT_DEFINE(csr_sort_indices, csr_sort_indices)
