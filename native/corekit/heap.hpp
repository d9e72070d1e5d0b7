// Heaps in two parallel arrays (indices, distances), positions 1-based:
// position p is element p - 1, its children are 2p and 2p + 1.
#pragma once

#include <cstdint>

namespace tovan::corekit_impl {

// Sift (mi, md) down from the root within positions 1..B.  On equal
// distances the right child is chosen and the moving element keeps sinking.
template <bool Max>
inline void sift_down(uint32_t* idx, float* dist, uint32_t mi, float md, uint64_t B) {
    if (B <= 1) {
        idx[0] = mi;
        dist[0] = md;
        return;
    }
    uint64_t pos = 1;
    for (;;) {
        uint64_t c = 2 * pos;
        if (c < B && (Max ? dist[c] >= dist[c - 1] : dist[c] <= dist[c - 1])) ++c;
        if (Max ? md > dist[c - 1] : md < dist[c - 1]) {
            idx[pos - 1] = mi;
            dist[pos - 1] = md;
            return;
        }
        idx[pos - 1] = idx[c - 1];
        dist[pos - 1] = dist[c - 1];
        if (2 * c > B) {
            idx[c - 1] = mi;
            dist[c - 1] = md;
            return;
        }
        pos = c;
    }
}

// Remove the root: the last element sinks from the root with the bound
// `size`, so position `size` keeps its old element.  Size 0 is nothing to do.
template <bool Max>
inline void heap_pop(uint32_t* idx, float* dist, const uint32_t size) {
    if (size == 0) return;
    sift_down<Max>(idx, dist, idx[size - 1], dist[size - 1], size);
}

template <bool Max>
inline void heap_replace_top(uint32_t* idx, float* dist, const uint32_t new_index, const float new_distance,
                             const uint32_t size) {
    sift_down<Max>(idx, dist, new_index, new_distance, size);
}

// In-place heap sort: ascending distances for a max-heap, descending for a
// min-heap.
template <bool Max>
inline void heap_sort(uint32_t* idx, float* dist, const uint32_t size) {
    for (uint64_t s = size; s >= 1; --s) {
        const uint32_t ri = idx[0];
        const float rd = dist[0];
        sift_down<Max>(idx, dist, idx[s - 1], dist[s - 1], s);
        idx[s - 1] = ri;
        dist[s - 1] = rd;
    }
}

inline void max_heap_pop(uint32_t* idx, float* dist, const uint32_t size) { heap_pop<true>(idx, dist, size); }
inline void min_heap_pop(uint32_t* idx, float* dist, const uint32_t size) { heap_pop<false>(idx, dist, size); }
inline void max_heap_sort(uint32_t* idx, float* dist, const uint32_t size) { heap_sort<true>(idx, dist, size); }
inline void min_heap_sort(uint32_t* idx, float* dist, const uint32_t size) { heap_sort<false>(idx, dist, size); }
inline void max_heap_replace_top(uint32_t* idx, float* dist, const uint32_t new_index, const float new_distance,
                                 const uint32_t size) {
    heap_replace_top<true>(idx, dist, new_index, new_distance, size);
}
inline void min_heap_replace_top(uint32_t* idx, float* dist, const uint32_t new_index, const float new_distance,
                                 const uint32_t size) {
    heap_replace_top<false>(idx, dist, new_index, new_distance, size);
}

}  // namespace tovan::corekit_impl
