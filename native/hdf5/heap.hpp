// Global heap collections: grouping of variable-length elements by the
// collection that holds their data, the parse of one collection into a
// per-thread object lookup, and the resolution of elements to strings.
//
// Every number here comes from the file and is checked before use: object
// sizes against the bytes left in the collection, object indices against the
// lookup, and each lookup entry carries the stamp of the collection that
// wrote it, so an element never takes an entry of another collection.
#pragma once

#include "read.hpp"

#include <cstdlib>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace tovan::hdf5 {

// On-disk object indices are 16-bit: no element can name a larger object.
constexpr uint64_t kMaxLookup = 65536;

// Work array of a trivial type.  Large ones are mapped pages that the kernel
// may back with huge pages, which saves most page faults of a fresh buffer.
template <class T>
struct Buf {
    static constexpr size_t kMapped = 4u << 20;   // bytes from which pages are mapped
    T* p = nullptr;
    uint64_t n = 0;
    bool mapped = false;

    Buf() = default;
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ~Buf() { reset(); }

    // `count` elements, zero-filled when `zero` (mapped pages always are).
    void allocate(uint64_t count, bool zero = false) {
        reset();
        if (count == 0) return;
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const size_t bytes = (size_t)count * sizeof(T);
        if (bytes >= kMapped) {
            void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) throw std::bad_alloc();
            madvise(m, bytes, MADV_HUGEPAGE);   // advice only: failure is harmless
            p = (T*)m;
            mapped = true;
        } else {
            p = (T*)(zero ? std::calloc(count, sizeof(T)) : std::malloc(bytes));
            if (!p) throw std::bad_alloc();
        }
        n = count;
    }
    void reset() {
        if (p) {
            if (mapped) munmap(p, (size_t)n * sizeof(T));
            else std::free(p);
        }
        p = nullptr;
        n = 0;
        mapped = false;
    }
    T* data() const { return p; }
    T& operator[](uint64_t i) const { return p[i]; }
};

// One string dataset's variable-length elements and collections.
struct VlenDataset {
    uint64_t n = 0;                        // elements (strings)
    Buf<unsigned char> raw;                // n * ref_size bytes as read
    Buf<uint64_t> addresses;               // collection address of each element
    Buf<uint32_t> object_indices;          // object index of each element
    Buf<uint32_t> sorted_order;            // elements in ascending collection address
    std::vector<uint64_t> unique_addresses;   // c distinct addresses, ascending
    std::vector<uint64_t> group_bounds;       // c + 1 positions into sorted_order
    std::vector<uint64_t> sizes;              // collection sizes (from the file)
    std::vector<uint64_t> offsets;            // collection positions in `buffer`
    uint64_t total = 0;                       // sum of the sizes
    Buf<unsigned char> buffer;                // the collections back to back
    Buf<uint64_t> string_offsets;             // data position of each element in `buffer`
    long long* lengths = nullptr;             // result offsets array (n + 1 entries)
    unsigned char* bytes = nullptr;           // result bytes array
    uint64_t first_collection = 0;            // index of collection 0 in the call-wide list

    uint64_t num_collections() const { return unique_addresses.size(); }
};

// Decode the heap IDs of elements [first, end): the collection address
// (offset_size bytes at 4) and the object index (4 bytes after it).
inline void decode_elements(VlenDataset& d, uint64_t first, uint64_t end, unsigned offset_size) {
    const uint64_t ref_size = (uint64_t)offset_size + 8;
    const unsigned char* e = d.raw.data() + first * ref_size;
    for (uint64_t j = first; j < end; ++j, e += ref_size) {
        d.addresses[j] = load_le(e + 4, offset_size);
        d.object_indices[j] = (uint32_t)load_le(e + 4 + offset_size, 4);
    }
}

// Sort the elements by collection address and list the distinct collections
// with the bounds of their runs in the sorted order.
inline void group_by_collection(VlenDataset& d) {
    const uint64_t n = d.n;
    const uint64_t* addr = d.addresses.data();
    d.sorted_order.allocate(n);
    uint32_t* order = d.sorted_order.data();
    d.unique_addresses.clear();
    d.group_bounds.clear();
    bool ascending = true;
    for (uint64_t k = 1; k < n && ascending; ++k) ascending = addr[k - 1] <= addr[k];
    auto add_group = [&](uint64_t a, uint64_t k) {
        d.unique_addresses.push_back(a);
        d.group_bounds.push_back(k);
    };
    if (ascending) {
        for (uint64_t k = 0; k < n; ++k) order[k] = (uint32_t)k;
        add_group(addr[0], 0);
        for (uint64_t k = 1; k < n; ++k)
            if (addr[k] != addr[k - 1]) add_group(addr[k], k);
    } else {
        // Elements come in runs of one collection: sort the runs, not the
        // elements (the order within one collection is free).
        struct Run {
            uint64_t address;
            uint32_t first, count;
        };
        std::vector<Run> runs;
        for (uint64_t k = 0; k < n;) {
            uint64_t e = k + 1;
            while (e < n && addr[e] == addr[k]) ++e;
            runs.push_back({addr[k], (uint32_t)k, (uint32_t)(e - k)});
            k = e;
        }
        std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.address < b.address; });
        uint64_t k = 0;
        for (size_t r = 0; r < runs.size(); ++r) {
            if (r == 0 || runs[r].address != runs[r - 1].address) add_group(runs[r].address, k);
            for (uint32_t x = 0; x < runs[r].count; ++x) order[k++] = runs[r].first + x;
        }
    }
    d.group_bounds.push_back(n);
    d.addresses.reset();
    d.sizes.assign(d.num_collections(), 0);
    d.offsets.assign(d.num_collections(), 0);
}

// One entry of a thread's object lookup.
struct LookupEntry {
    uint64_t data;     // position of the object's data in the dataset's buffer
    uint64_t length;   // string length (the object size less a trailing NUL)
    uint64_t stamp;    // 1 + call-wide number of the collection that wrote it; 0 unused
};

// Parse the collection of `size` bytes at position P of the dataset's buffer
// into `lookup` (`stride` entries), then resolve the elements of collection j.
// Elements whose object the collection does not hold keep length 0.
inline void parse_and_resolve(VlenDataset& d, uint64_t j, uint64_t P, uint64_t size, unsigned length_size,
                              LookupEntry* lookup, uint64_t stride, uint64_t stamp) {
    const unsigned char* buf = d.buffer.data();
    // Collection and object headers (8 bytes of fields, then the size field)
    // are padded to a multiple of 8 bytes: 16 bytes for every width 1..8.
    const uint64_t header = ((uint64_t)length_size + 8 + 7) & ~(uint64_t)7;
    const uint64_t end = P + size;
    uint64_t pos = P + header;
    uint64_t data = pos + header;
    while (data <= end) {
        const uint64_t index = load_le(buf + pos, 2);
        const uint64_t object_size = load_le(buf + pos + 8, length_size);
        if (index == 0) break;                    // the free-space object ends the collection
        if (object_size > end - data) break;      // would pass the collection's end
        if (index < stride) {
            uint64_t length = object_size;
            if (length > 0 && buf[data + length - 1] == 0) --length;
            lookup[index] = {data, length, stamp};
        }
        // object_size <= end - data, so neither sum can overflow.
        pos = data + ((object_size + 7) & ~(uint64_t)7);
        data = pos + header;
    }
    const uint32_t* order = d.sorted_order.data();
    const uint32_t* objects = d.object_indices.data();
    for (uint64_t k = d.group_bounds[j], stop = d.group_bounds[j + 1]; k < stop; ++k) {
        const uint32_t e = order[k];
        const uint64_t index = objects[e];
        if (index < stride && lookup[index].stamp == stamp) {
            d.lengths[e + 1] = (long long)lookup[index].length;
            d.string_offsets[e] = lookup[index].data;
        }
    }
}

}  // namespace tovan::hdf5
