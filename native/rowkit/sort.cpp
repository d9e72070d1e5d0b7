// In-place sorting of the column indices of CSR rows.
//
// Each row is sorted by the standard library's introsort (depth limit
// 2 * floor(log2 n), median-of-three pivot moved to the front, unguarded
// Hoare partition, heap sort past the depth limit, insertion sort of the first
// 16 entries and unguarded insertion of the rest), so that the order of equal
// column indices is exactly the one that sort gives.  Rows of moderate length
// are sorted as a copy of (column, value) pairs for locality, longer ones in
// place in the two arrays; the steps are the same.  A row that is already
// strictly increasing has one sorted order only and is left as it is.
#include "kcommon.hpp"
#include "maint.hpp"
#include "descriptors.hpp"

#include <memory>

namespace tovan::rowkit {

namespace {

// Entries as two parallel arrays (in place) ...
template <class K, class V>
struct Split {
    struct Elem {
        K k;
        V v;
    };
    K* k;
    V* v;
    K key(ptrdiff_t i) const { return k[i]; }
    Elem get(ptrdiff_t i) const { return {k[i], v[i]}; }
    void put(ptrdiff_t i, const Elem& e) const {
        k[i] = e.k;
        v[i] = e.v;
    }
    void move(ptrdiff_t to, ptrdiff_t from) const {
        k[to] = k[from];
        v[to] = v[from];
    }
    void swap(ptrdiff_t a, ptrdiff_t b) const {
        std::swap(k[a], k[b]);
        std::swap(v[a], v[b]);
    }
};

// ... or as one array of pairs (a copy of a row, for locality).
template <class K, class V>
struct Packed {
    using Elem = typename Split<K, V>::Elem;
    Elem* e;
    K key(ptrdiff_t i) const { return e[i].k; }
    Elem get(ptrdiff_t i) const { return e[i]; }
    void put(ptrdiff_t i, const Elem& x) const { e[i] = x; }
    void move(ptrdiff_t to, ptrdiff_t from) const { e[to] = e[from]; }
    void swap(ptrdiff_t a, ptrdiff_t b) const { std::swap(e[a], e[b]); }
};

// The sort itself, over either layout.
template <class S>
struct Introsort {
    using Elem = typename S::Elem;
    S s;

    void median_to_first(ptrdiff_t result, ptrdiff_t a, ptrdiff_t b, ptrdiff_t c) const {
        if (s.key(a) < s.key(b)) {
            if (s.key(b) < s.key(c))
                s.swap(result, b);
            else if (s.key(a) < s.key(c))
                s.swap(result, c);
            else
                s.swap(result, a);
        } else if (s.key(a) < s.key(c)) {
            s.swap(result, a);
        } else if (s.key(b) < s.key(c)) {
            s.swap(result, c);
        } else {
            s.swap(result, b);
        }
    }

    template <class K>
    ptrdiff_t partition(ptrdiff_t first, ptrdiff_t last, K pivot) const {
        for (;;) {
            while (s.key(first) < pivot) ++first;
            --last;
            while (pivot < s.key(last)) --last;
            if (!(first < last)) return first;
            s.swap(first, last);
            ++first;
        }
    }

    ptrdiff_t partition_pivot(ptrdiff_t first, ptrdiff_t last) const {
        const ptrdiff_t mid = first + (last - first) / 2;
        median_to_first(first, first + 1, mid, last - 1);
        return partition(first + 1, last, s.key(first));
    }

    // Heap on [base, base + len) with a hole at `hole` to be filled by x.
    void adjust_heap(ptrdiff_t base, ptrdiff_t hole, ptrdiff_t len, Elem x) const {
        const ptrdiff_t top = hole;
        ptrdiff_t child = hole;
        while (child < (len - 1) / 2) {
            child = 2 * (child + 1);
            if (s.key(base + child) < s.key(base + child - 1)) child--;
            s.move(base + hole, base + child);
            hole = child;
        }
        if ((len & 1) == 0 && child == (len - 2) / 2) {
            child = 2 * (child + 1);
            s.move(base + hole, base + child - 1);
            hole = child - 1;
        }
        ptrdiff_t parent = (hole - 1) / 2;
        while (hole > top && s.key(base + parent) < x.k) {
            s.move(base + hole, base + parent);
            hole = parent;
            parent = (hole - 1) / 2;
        }
        s.put(base + hole, x);
    }

    void heap_sort(ptrdiff_t first, ptrdiff_t last) const {
        const ptrdiff_t len = last - first;
        if (len >= 2) {
            for (ptrdiff_t parent = (len - 2) / 2;; --parent) {
                adjust_heap(first, parent, len, s.get(first + parent));
                if (parent == 0) break;
            }
        }
        while (last - first > 1) {
            --last;
            const Elem x = s.get(last);
            s.move(last, first);
            adjust_heap(first, 0, last - first, x);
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
        const Elem x = s.get(last);
        ptrdiff_t next = last - 1;
        while (x.k < s.key(next)) {
            s.move(last, next);
            last = next;
            --next;
        }
        s.put(last, x);
    }

    void insertion_sort(ptrdiff_t first, ptrdiff_t last) const {
        if (first == last) return;
        for (ptrdiff_t i = first + 1; i != last; ++i) {
            if (s.key(i) < s.key(first)) {
                const Elem x = s.get(i);
                for (ptrdiff_t j = i; j > first; --j) s.move(j, j - 1);
                s.put(first, x);
            } else {
                linear_insert(i);
            }
        }
    }

    void sort(ptrdiff_t first, ptrdiff_t last) const {
        const ptrdiff_t n = last - first;
        if (n < 2) return;
        introsort_loop(first, last, 2 * (63 - __builtin_clzll((unsigned long long)n)));
        if (n > 16) {
            insertion_sort(first, first + 16);
            for (ptrdiff_t i = first + 16; i != last; ++i) linear_insert(i);
        } else {
            insertion_sort(first, last);
        }
    }
};

// Bytes of the per-share buffer of pairs: rows up to
// PACKED_MAX entries are sorted there.
constexpr size_t PACKED_BYTES = 64 * 1024;
template <class K, class V>
constexpr ptrdiff_t PACKED_MAX = (ptrdiff_t)(PACKED_BYTES / sizeof(typename Split<K, V>::Elem));

template <class K, class V>
void sort_row(K* k, V* v, ptrdiff_t b, ptrdiff_t e, typename Split<K, V>::Elem* buf) {
    const ptrdiff_t n = e - b;
    if (n < 2) return;
    // A strictly increasing row has a single sorted order: nothing to do.
    ptrdiff_t i = b + 1;
    while (i < e && k[i - 1] < k[i]) ++i;
    if (i == e) return;
    if (n <= 16 || n > PACKED_MAX<K, V>) {
        Introsort<Split<K, V>>{{k, v}}.sort(b, e);
        return;
    }
    for (ptrdiff_t i = 0; i < n; ++i) buf[i] = {k[b + i], v[b + i]};
    Introsort<Packed<K, V>>{{buf}}.sort(0, n);
    for (ptrdiff_t i = 0; i < n; ++i) {
        k[b + i] = buf[i].k;
        v[b + i] = buf[i].v;
    }
}

}  // namespace

template <class I, class W>
void csr_sort_indices(uint32_t n_row, OptArr<const I> Ap, OptArr<I> Aj, OptArr<W> Ax, uint32_t num_threads) {
    if (n_row == 0) return;
    require(len(Ap) >= (uint64_t)n_row + 1, "Ap holds %lld entries, fewer than n_row + 1 = %llu", (long long)len(Ap),
            (unsigned long long)n_row + 1);
    const I* ap = Ap.data();
    I* aj = Aj.data();
    W* ax = Ax.data();
    const uint64_t lim = min_len(Aj, Ax);
    auto sort_rows = [&](uint64_t first, uint64_t end) {
        const std::unique_ptr<typename Split<I, W>::Elem[]> mem(new typename Split<I, W>::Elem[PACKED_MAX<I, W>]);
        typename Split<I, W>::Elem* const buf = mem.get();
        for (uint64_t r = first; r < end; ++r) {
            I b, e;
            if (row_span(ap, r, lim, b, e)) sort_row(aj, ax, (ptrdiff_t)b, (ptrdiff_t)e, buf);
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
