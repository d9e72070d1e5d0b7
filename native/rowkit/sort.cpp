// In-place sorting of the column indices of CSR rows.
//
// A row of at most 16 entries is insertion-sorted, so equal columns keep their
// stored order.  Longer rows go through a stable radix sort of their columns
// (equal columns then also keep their order); a row too long for the share's
// buffer, or with a column span past 44 bits, is sorted in place by an
// introsort (depth limit 2 * floor(log2 n), median-of-three pivot, Hoare
// partition, heap sort past the depth limit, insertion sort to finish), which
// may reorder equal columns.  A row that is already strictly increasing has
// one sorted order only and is left as it is.
#include "kcommon.hpp"
#include "maint.hpp"
#include "registrars.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>

namespace tovan::rowkit {

namespace {

// Entries as two parallel arrays, sorted in place.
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

// The introsort, over the columns and values as two parallel arrays.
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

// Rows longer than 16 entries are sorted by a least-significant-digit radix
// sort of (column - row minimum) through a per-share buffer: stable, and
// within the freedom the sort leaves for equal columns in such rows.  Rows
// longer than the buffer, or whose columns span more than 44 bits, fall back
// to the introsort in place.
constexpr ptrdiff_t RADIX_MAX_ROW = ptrdiff_t(1) << 20;
constexpr int RADIX_MAX_DIGIT = 11;
constexpr int RADIX_MAX_PASSES = 4;

template <class K, class V>
struct RowSorter {
    using Elem = typename Split<K, V>::Elem;
    using UK = std::make_unsigned_t<K>;
    Elem* a = nullptr;  // two buffers of `cap` pairs each
    Elem* b = nullptr;
    uint32_t* counts = nullptr;  // RADIX_MAX_PASSES x 2^RADIX_MAX_DIGIT
    ptrdiff_t cap = 0;
    std::unique_ptr<Elem[]> mem;
    std::unique_ptr<uint32_t[]> cmem;

    explicit RowSorter(ptrdiff_t longest) {
        const ptrdiff_t want = std::min(longest, RADIX_MAX_ROW);
        if (want <= 16) return;
        mem.reset(new (std::nothrow) Elem[2 * (size_t)want]);
        cmem.reset(new (std::nothrow) uint32_t[RADIX_MAX_PASSES << RADIX_MAX_DIGIT]);
        if (mem && cmem) {
            a = mem.get();
            b = a + want;
            counts = cmem.get();
            cap = want;
        }
    }

    void operator()(K* k, V* v, ptrdiff_t first, ptrdiff_t last) {
        const ptrdiff_t n = last - first;
        if (n < 2) return;
        // A strictly increasing row has a single sorted order: nothing to do.
        ptrdiff_t i = first + 1;
        while (i < last && k[i - 1] < k[i]) ++i;
        if (i == last) return;
        if (n <= 16 || n > cap) {
            Introsort<Split<K, V>>{{k, v}}.sort(first, last);
            return;
        }
        K lo = k[first], hi = k[first];
        for (ptrdiff_t j = first + 1; j < last; ++j) {
            lo = k[j] < lo ? k[j] : lo;
            hi = hi < k[j] ? k[j] : hi;
        }
        const uint64_t range = (uint64_t)(UK)((UK)hi - (UK)lo);
        const int bits = range == 0 ? 0 : 64 - __builtin_clzll(range);
        if (bits == 0) return;  // all columns equal: any order is sorted, keep it
        int digit = 1;
        while (digit < RADIX_MAX_DIGIT && (ptrdiff_t(1) << digit) < n) ++digit;
        digit = std::max(digit, 4);
        const int passes = (bits + digit - 1) / digit;
        if (passes > RADIX_MAX_PASSES) {
            Introsort<Split<K, V>>{{k, v}}.sort(first, last);
            return;
        }
        digit = (bits + passes - 1) / passes;
        const uint64_t mask = (uint64_t(1) << digit) - 1;
        const size_t buckets = size_t(1) << digit;
        std::fill(counts, counts + passes * buckets, 0u);
        auto key_of = [lo](K col) { return (uint64_t)(UK)((UK)col - (UK)lo); };
        for (int p = 0; p < passes; ++p) {
            uint32_t* c = counts + p * buckets;
            const int shift = p * digit;
            for (ptrdiff_t j = first; j < last; ++j) c[(key_of(k[j]) >> shift) & mask]++;
        }
        for (int p = 0; p < passes; ++p) exclusive_scan(counts + p * buckets, buckets);
        // First pass from the row into a, then between the buffers; the last
        // pass lands back in the row.
        Elem* src = a;
        {
            uint32_t* c = counts;
            Elem* dst = a;
            for (ptrdiff_t i = first; i < last; ++i) dst[c[key_of(k[i]) & mask]++] = {k[i], v[i]};
        }
        for (int p = 1; p < passes; ++p) {
            uint32_t* c = counts + p * buckets;
            const int shift = p * digit;
            if (p == passes - 1) {
                for (ptrdiff_t i = 0; i < n; ++i) {
                    const ptrdiff_t to = first + c[(key_of(src[i].k) >> shift) & mask]++;
                    k[to] = src[i].k;
                    v[to] = src[i].v;
                }
                return;
            }
            Elem* dst = src == a ? b : a;
            for (ptrdiff_t i = 0; i < n; ++i) dst[c[(key_of(src[i].k) >> shift) & mask]++] = src[i];
            src = dst;
        }
        for (ptrdiff_t i = 0; i < n; ++i) {
            k[first + i] = src[i].k;
            v[first + i] = src[i].v;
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
    I* aj = Aj.data();
    W* ax = Ax.data();
    const uint64_t lim = min_len(Aj, Ax);
    auto sort_rows = [&](uint64_t first, uint64_t end) {
        ptrdiff_t longest = 0;
        for (uint64_t r = first; r < end; ++r) {
            I b, e;
            if (row_span(ap, r, lim, b, e)) longest = std::max(longest, (ptrdiff_t)(e - b));
        }
        RowSorter<I, W> sorter(longest);
        for (uint64_t r = first; r < end; ++r) {
            I b, e;
            if (row_span(ap, r, lim, b, e)) sorter(aj, ax, (ptrdiff_t)b, (ptrdiff_t)e);
        }
    };
    const uint64_t T = capped_team(num_threads, n_row, {n_row + span_entries(ap[0], ap[n_row], lim), grain::kScatter});
    if (T <= 1) {
        sort_rows(0, n_row);
        return;
    }
    const OptArr<const I> ptr = sub_view(Ap, 0, (uint64_t)n_row + 1);
    const uint64_t P = pieces_for(T, n_row);
    parallel_pieces(T, P, [&](uint64_t s) {
        const auto rr = row_share(ptr, s, P);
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

void define_csr_sort_indices(Module& m) {
    m.generic<IndexT, WordT>("csr_sort_indices", "n_row Ap Aj Ax num_threads", TOVAN_KERNEL(csr_sort_indices));
}

}  // namespace tovan::rowkit
