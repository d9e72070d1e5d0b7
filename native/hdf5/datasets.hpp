// read_all_datasets: raw bytes of many datasets of one file, read on several
// threads at offsets that the caller found, and the variable-length strings
// of string datasets decoded from the global heap collections that hold them.
#pragma once

#include "heap.hpp"
#include "frame/numpy.hpp"

#include <sys/stat.h>

namespace tovan::hdf5 {

using ull = unsigned long long;

// Raise `type` unless `ok`; the message is only built on failure, so checks
// inside loops cost nothing when they pass.
template <class F>
inline void check(bool ok, PyObject* type, F&& message) {
    if (!ok) throw Error(type, message());
}

// After a region: a signal, an unexpected end of file or a failed read.
inline void outcome_check(const Reader& rd) {
    if (rd.interrupted()) {
        // Run the pending handlers first: the default SIGINT handler raises
        // KeyboardInterrupt itself, and the signal must not fire again later.
        check_signals();
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw PyAlready{};
    }
    const int error = rd.error.load();
    if (error == -1) throw Error(PyExc_EOFError, "pread() reached unexpected EOF");
    if (error != 0) {
        Owned os(PyImport_ImportModule("os"));
        if (!os.obj) throw PyAlready{};
        Owned text(PyObject_CallMethod(os.obj, "strerror", "i", error));
        if (!text.obj) throw PyAlready{};
        Owned shown(PyObject_Str(text.obj));
        if (!shown.obj) throw PyAlready{};
        Owned msg(PyUnicode_FromFormat("pread() failed: %U", shown.obj));
        if (!msg.obj) throw PyAlready{};
        PyErr_SetObject(PyExc_OSError, msg.obj);
        throw PyAlready{};
    }
}

// The caller's arguments, checked before anything is read.
struct Plan {
    uint64_t T;
    unsigned length_size, offset_size;
    uint64_t ref_size;
    uint64_t num_large_fixed, num_chunks, num_vlen;
    std::vector<uint64_t> boundaries;  // chunk_thread_boundaries[0..T], checked
    std::vector<Owned> large_arrays;   // held for the call
    std::vector<char*> large_destinations;
    std::vector<uint64_t> large_byte_counts;
    // The caller's arrays of file places and sizes (indexed below the counts).
    const ull *large_offsets, *chunk_offsets, *chunk_sizes, *chunk_destinations, *vlen_offsets, *vlen_counts;
};

// chunk_thread_boundaries: num_threads + 1 entries, non-decreasing, none past
// the chunks.
inline void check_boundaries(Plan& p, const Arr<ull>& chunk_thread_boundaries) {
    require(chunk_thread_boundaries.usize() >= p.T + 1,
            "chunk_thread_boundaries has %s entries, but num_threads + 1 = %s are needed",
            commas(chunk_thread_boundaries.usize()).c_str(), commas(p.T + 1).c_str());
    p.boundaries.resize(p.T + 1);
    for (uint64_t t = 0; t <= p.T; ++t) {
        const ull b = chunk_thread_boundaries[t];
        p.boundaries[t] = b;
        check(b <= p.num_chunks, PyExc_ValueError, [&] {
            return format("chunk_thread_boundaries[%s] is %s, past the number of chunks, %s", commas(t).c_str(),
                          commas(b).c_str(), commas(p.num_chunks).c_str());
        });
        check(t == 0 || p.boundaries[t - 1] <= b, PyExc_ValueError, [&] {
            return format("chunk_thread_boundaries must be non-decreasing, but entry %s is %s and entry %s is %s",
                          commas(t - 1).c_str(), commas(p.boundaries[t - 1]).c_str(), commas(t).c_str(),
                          commas(b).c_str());
        });
    }
}

// File ranges the caller gave must be addressable: pread() takes a signed
// offset.
inline void check_file_ranges(const Plan& p) {
    for (uint64_t k = 0; k < p.num_chunks; ++k) {
        const ull off = p.chunk_offsets[k], size = p.chunk_sizes[k];
        check(size == 0 || (off <= kMaxFileOffset && size <= kMaxFileOffset - off), PyExc_OverflowError, [&] {
            return format("chunk %s: file offset %s plus %s bytes is past the largest file offset", commas(k).c_str(),
                          commas(off).c_str(), commas(size).c_str());
        });
    }
    for (uint64_t i = 0; i < p.num_vlen; ++i) {
        const ull n = p.vlen_counts[i], off = p.vlen_offsets[i];
        check(n <= UINT32_MAX, PyExc_OverflowError, [&] {
            return format("string dataset %s has %s strings, more than a dataset can index (at most %s)",
                          commas(i).c_str(), commas(n).c_str(), commas(UINT32_MAX).c_str());
        });
        const uint64_t bytes = n * p.ref_size;   // n < 2^32, ref_size <= 16
        check(bytes == 0 || (off <= kMaxFileOffset && bytes <= kMaxFileOffset - off), PyExc_OverflowError, [&] {
            return format("string dataset %s: file offset %s plus %s bytes is past the largest file offset",
                          commas(i).c_str(), commas(off).c_str(), commas(bytes).c_str());
        });
    }
}

inline void check_arguments(Plan& p, const OptArr<ull>& large_fixed_file_offsets,
                            const OptArr<ull>& chunk_file_offsets, const OptArr<ull>& chunk_byte_sizes,
                            const OptArr<ull>& chunk_destinations, const Arr<ull>& chunk_thread_boundaries,
                            const OptArr<ull>& vlen_file_offsets, const OptArr<ull>& vlen_num_strings,
                            uint32_t length_size, uint32_t offset_size, uint32_t num_threads) {
    require(num_threads >= 1, "num_threads must be at least 1");
    require(length_size >= 1 && length_size <= 8, "length_size must be between 1 and 8 bytes, got %u", length_size);
    require(offset_size >= 1 && offset_size <= 8, "offset_size must be between 1 and 8 bytes, got %u", offset_size);
    p.T = num_threads;
    p.length_size = length_size;
    p.offset_size = offset_size;
    p.ref_size = (uint64_t)offset_size + 8;
    p.num_large_fixed = large_fixed_file_offsets.usize();
    p.num_chunks = chunk_file_offsets.usize();
    p.num_vlen = vlen_file_offsets.usize();
    p.large_offsets = large_fixed_file_offsets.data();
    p.chunk_offsets = chunk_file_offsets.data();
    p.chunk_sizes = chunk_byte_sizes.data();
    p.chunk_destinations = chunk_destinations.data();
    p.vlen_offsets = vlen_file_offsets.data();
    p.vlen_counts = vlen_num_strings.data();

    require(chunk_byte_sizes.usize() == p.num_chunks && chunk_destinations.usize() == p.num_chunks,
            "chunk_file_offsets, chunk_byte_sizes and chunk_destinations must have equal lengths, got %s, %s and %s",
            commas(p.num_chunks).c_str(), commas(chunk_byte_sizes.usize()).c_str(),
            commas(chunk_destinations.usize()).c_str());
    check_boundaries(p, chunk_thread_boundaries);
    require(vlen_num_strings.usize() == p.num_vlen, "vlen_num_strings has %s entries, but vlen_file_offsets has %s",
            commas(vlen_num_strings.usize()).c_str(), commas(p.num_vlen).c_str());
    check(p.num_vlen <= UINT32_MAX, PyExc_OverflowError, [&] {
        return format("%s string datasets are more than one call can read (at most %s)", commas(p.num_vlen).c_str(),
                      commas(UINT32_MAX).c_str());
    });
    check_file_ranges(p);
}

// The large arrays: one writable C-contiguous NumPy array of plain bytes per
// dataset, sized by its real byte count.
inline void take_large_arrays(Plan& p, List large_fixed_arrays) {
    if (p.num_large_fixed == 0) return;
    if (large_fixed_arrays.obj == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        throw PyAlready{};
    }
    const uint64_t listed = (uint64_t)PyList_GET_SIZE(large_fixed_arrays.obj);
    require(listed >= p.num_large_fixed, "large_fixed_arrays has %s entries, but large_fixed_file_offsets has %s",
            commas(listed).c_str(), commas(p.num_large_fixed).c_str());
    p.large_arrays.reserve(p.num_large_fixed);
    p.large_destinations.resize(p.num_large_fixed);
    p.large_byte_counts.resize(p.num_large_fixed);
    for (uint64_t i = 0; i < p.num_large_fixed; ++i) {
        PyObject* item = PyList_GET_ITEM(large_fixed_arrays.obj, (Py_ssize_t)i);
        Py_INCREF(item);
        p.large_arrays.emplace_back(item);
        if (item == Py_None) {
            Owned nbytes(PyObject_GetAttrString(item, "nbytes"));   // the AttributeError of None
            if (!nbytes.obj) throw PyAlready{};
        }
        if (!PyArray_Check(item)) {
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(item)->tp_name,
                         PyArray_Type.tp_name);
            throw PyAlready{};
        }
        PyArrayObject* a = (PyArrayObject*)item;
        const uint64_t bytes = (uint64_t)PyArray_NBYTES(a);
        const ull off = p.large_offsets[i];
        auto bad = [&](const char* what) {
            return [&, what] { return format("large_fixed_arrays[%s] %s", commas(i).c_str(), what); };
        };
        check(PyArray_ISWRITEABLE(a), PyExc_ValueError, bad("is read-only"));
        check(PyArray_IS_C_CONTIGUOUS(a), PyExc_ValueError, bad("must be C-contiguous"));
        check(!PyDataType_REFCHK(PyArray_DESCR(a)), PyExc_ValueError,
              bad("holds Python objects, which cannot receive raw file bytes"));
        check(bytes == 0 || (off <= kMaxFileOffset && bytes <= kMaxFileOffset - off), PyExc_OverflowError, [&] {
            return format("large dataset %s: file offset %s plus %s bytes is past the largest file offset",
                          commas(i).c_str(), commas(off).c_str(), commas(bytes).c_str());
        });
        p.large_destinations[i] = (char*)PyArray_DATA(a);
        p.large_byte_counts[i] = bytes;
    }
}

// The work of a call, for the size of its teams: the bytes to read, in
// words, a string counting as 32 bytes.  The sum saturates rather than wraps.
inline uint64_t words_to_read(const Plan& p) {
    uint64_t bytes = 0;
    auto add = [&](uint64_t b) { bytes = __builtin_add_overflow(bytes, b, &bytes) ? ~0ull : bytes; };
    for (uint64_t i = 0; i < p.num_large_fixed; ++i) add(p.large_byte_counts[i]);
    for (uint64_t k = 0; k < p.num_chunks; ++k) add(p.chunk_sizes[k]);
    for (uint64_t i = 0; i < p.num_vlen; ++i) add(std::min<uint64_t>(p.vlen_counts[i], 1ull << 40) * 32);
    return bytes / 8;
}

// String datasets of at least this many strings are large: their element
// references are read and decoded in parts, one per share, and grouped by
// collection with the interpreter lock released.  From 10,000 strings the
// references (at most 160 KB) take some 15 microseconds to read and decode,
// and as long to group, on one thread: enough to be worth parts on several
// threads and handing the lock to other Python threads.  A smaller dataset is
// read by one thread whole and grouped with the lock held, which saves the
// read calls of the parts and the lock's round trip.
constexpr uint64_t kLargeStrings = 10000;

// The string datasets of a call and their global heap collections, which are
// numbered call-wide: dataset i holds collections collection_base[i] ..
// collection_base[i + 1] - 1.
struct Strings {
    std::vector<VlenDataset> vlen;
    // Large datasets (kLargeStrings) are split by element between the
    // threads; the others are handed out whole.
    std::vector<uint32_t> large, small;
    uint64_t max_object_index = 0, num_collections = 0;
    std::vector<uint64_t> collection_base;

    // The dataset that holds call-wide collection g.
    uint64_t dataset_of(uint64_t g) const {
        return (uint64_t)(std::upper_bound(collection_base.begin(), collection_base.end(), g) -
                          collection_base.begin()) - 1;
    }

    // f(d, j, g) for call-wide collections g in [g0, g1), collection j of
    // dataset d, until f returns false.
    template <class F>
    bool each_collection(uint64_t g0, uint64_t g1, F&& f) {
        for (uint64_t i = dataset_of(g0), g = g0; g < g1; ++i) {
            VlenDataset& d = vlen[i];
            for (uint64_t j = g - d.first_collection; j < d.num_collections() && g < g1; ++j, ++g)
                if (!f(d, j, g)) return false;
        }
        return true;
    }
};

// The element buffers of every string dataset, and the split into large and
// small ones.
inline Strings element_buffers(const Plan& p) {
    Strings s;
    s.vlen = std::vector<VlenDataset>(p.num_vlen);
    for (uint64_t i = 0; i < p.num_vlen; ++i) {
        VlenDataset& d = s.vlen[i];
        d.n = p.vlen_counts[i];
        if (d.n == 0) continue;
        d.raw.allocate(d.n * p.ref_size);
        d.addresses.allocate(d.n);
        d.object_indices.allocate(d.n);
        (d.n >= kLargeStrings ? s.large : s.small).push_back((uint32_t)i);
    }
    return s;
}

// ---- Read region.  Each step of share t of the T shares returns false when
// the reader stops it.  The chunks follow the caller's T shares; the rest is
// cut into the L parts the work pays for, taken by shares 0 .. L-1.

// Part t of L of every large array's bytes.
inline bool read_large_arrays(const Plan& p, Reader& rd, uint64_t t, uint64_t L) {
    for (uint64_t i = 0; t < L && i < p.num_large_fixed; ++i) {
        const uint64_t B = p.large_byte_counts[i];
        const uint64_t first = cut(t, B, L), end = cut(t + 1, B, L);
        if (first < end) rd.read_range(p.large_destinations[i] + first, end - first, p.large_offsets[i] + first);
        if (rd.stop()) return false;
    }
    return true;
}

// The chunks of share t, straight into the caller's memory.
inline bool read_chunks(const Plan& p, Reader& rd, uint64_t t) {
    for (uint64_t k = p.boundaries[t], stop = p.boundaries[t + 1]; k < stop; ++k) {
        const uint64_t size = p.chunk_sizes[k];
        if (size > 0) rd.read_range((void*)(uintptr_t)p.chunk_destinations[k], size, p.chunk_offsets[k]);
        if (rd.stop()) return false;
    }
    return true;
}

// Part t of L of every large string dataset's elements, read and decoded.
inline bool read_large_elements(const Plan& p, Strings& s, Reader& rd, uint64_t t, uint64_t L) {
    for (uint32_t i : s.large) {
        VlenDataset& d = s.vlen[i];
        const uint64_t first = cut(t, d.n, L), end = cut(t + 1, d.n, L);
        if (first < end)
            rd.read_range(d.raw.data() + first * p.ref_size, (end - first) * p.ref_size,
                          p.vlen_offsets[i] + first * p.ref_size);
        if (rd.stop()) return false;
        decode_elements(d, first, end, p.offset_size);
    }
    return true;
}

// Part t of L of the small string datasets, each read and decoded whole.
inline void read_small_elements(const Plan& p, Strings& s, Reader& rd, uint64_t t, uint64_t L) {
    const uint64_t m = s.small.size();
    for (uint64_t q = cut(t, m, L), stop = cut(t + 1, m, L); q < stop; ++q) {
        VlenDataset& d = s.vlen[s.small[q]];
        rd.read_range(d.raw.data(), d.n * p.ref_size, p.vlen_offsets[s.small[q]]);
        if (rd.stop()) return;
        decode_elements(d, 0, d.n, p.offset_size);
    }
}

inline void read_region(const Plan& p, Strings& s, Reader& rd, uint64_t L) {
    region(p.T, [&](uint64_t t, uint64_t) noexcept {
        if (!read_large_arrays(p, rd, t, L) || !read_chunks(p, rd, t) || t >= L) return;
        if (read_large_elements(p, s, rd, t, L)) read_small_elements(p, s, rd, t, L);
    });
}

// Each dataset's elements grouped by collection (the lock released for the
// large ones), the elements as read freed, the collections numbered
// call-wide.
inline void group_collections(Strings& s) {
    s.collection_base.assign(s.vlen.size() + 1, 0);
    for (uint64_t i = 0; i < s.vlen.size(); ++i) {
        VlenDataset& d = s.vlen[i];
        d.raw.reset();
        if (d.n > 0) {
            for (uint64_t e = 0; e < d.n; ++e)
                s.max_object_index = std::max<uint64_t>(s.max_object_index, d.object_indices[e]);
            Unlocked nogil(d.n >= kLargeStrings);
            group_by_collection(d);
        }
        d.first_collection = s.num_collections;
        s.num_collections += d.num_collections();
        s.collection_base[i + 1] = s.num_collections;
    }
}

// ---- Size region: every collection's size, read from its header.  A size
// that reaches past the end of a regular file is the end of file its read
// would meet, found before any buffer is sized by it.
inline void size_region(const Plan& p, Strings& s, Reader& rd, int fd, uint64_t L) {
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const uint64_t file_size = regular ? (uint64_t)st.st_size : 0;
    const unsigned ls = p.length_size;
    region(p.T, [&](uint64_t t, uint64_t) noexcept {
        if (t >= L) return;
        const uint64_t g0 = cut(t, s.num_collections, L), g1 = cut(t + 1, s.num_collections, L);
        if (g0 >= g1) return;
        s.each_collection(g0, g1, [&](VlenDataset& d, uint64_t j, uint64_t) {
            const uint64_t address = d.unique_addresses[j];
            d.sizes[j] = 0;
            if (address == 0) return true;
            uint64_t size = 0;
            if (address > kMaxFileOffset - 8) rd.fail(-1);
            else rd.read_range(&size, ls, address + 8);
            if (rd.stop()) return false;
            if (regular && size != 0 && (address > file_size || size > file_size - address)) {
                rd.fail(-1);
                return false;
            }
            d.sizes[j] = size;
            return true;
        });
    });
}

// Each dataset's collection positions in its buffer and their total, its
// result offsets array (zeroed: it gathers the string lengths first,
// appended to `offsets_list`) and its buffers.
inline void offsets_and_buffers(Strings& s, PyObject* offsets_list) {
    for (uint64_t i = 0; i < s.vlen.size(); ++i) {
        VlenDataset& d = s.vlen[i];
        uint64_t total = 0;
        for (uint64_t j = 0; j < d.num_collections(); ++j) {
            d.offsets[j] = total;
            check(d.sizes[j] <= (uint64_t)PY_SSIZE_T_MAX - total, PyExc_OverflowError, [&] {
                return format("the global heap collections of string dataset %s add up to more bytes than an "
                              "array can hold",
                              commas(i).c_str());
            });
            total += d.sizes[j];
        }
        d.total = total;
        npy_intp dims[1] = {(npy_intp)(d.n + 1)};
        Owned lengths(PyArray_ZEROS(1, dims, NPY_LONGLONG, 0));
        if (!lengths.obj) throw PyAlready{};
        d.lengths = (long long*)PyArray_DATA((PyArrayObject*)lengths.obj);
        if (PyList_Append(offsets_list, lengths.obj) < 0) throw PyAlready{};
        d.string_offsets.allocate(d.n, true);
        d.buffer.allocate(total);
    }
}

// The object lookups of the parse region: one zeroed stripe of `stride`
// entries per thread, as many entries as the largest object index needs
// (object indices are 16-bit on disk).
struct Lookup {
    std::unique_ptr<LookupEntry, void (*)(void*)> table{nullptr, std::free};
    uint64_t stride;

    Lookup(const Strings& s, uint64_t T) : stride(std::min(s.max_object_index + 1, kMaxLookup)) {
        if (s.num_collections == 0) return;
        table.reset((LookupEntry*)std::calloc(team_bound(T) * stride, sizeof(LookupEntry)));
        if (!table) throw std::bad_alloc();
    }
    LookupEntry* stripe(uint64_t tid) const { return table.get() + tid * stride; }
};

// ---- Parse region: read each collection whole, parse its objects into the
// thread's lookup stripe, resolve the collection's elements.
inline void parse_region(const Plan& p, Strings& s, Reader& rd, const Lookup& lookup, uint64_t L) {
    region(p.T, [&](uint64_t t, uint64_t tid) noexcept {
        if (t >= L) return;
        const uint64_t g0 = cut(t, s.num_collections, L), g1 = cut(t + 1, s.num_collections, L);
        if (g0 >= g1) return;
        LookupEntry* stripe = lookup.stripe(tid);
        s.each_collection(g0, g1, [&](VlenDataset& d, uint64_t j, uint64_t g) {
            const uint64_t size = d.sizes[j];
            if (size == 0) return true;
            rd.read_range(d.buffer.data() + d.offsets[j], size, d.unique_addresses[j]);
            if (rd.stop()) return false;
            parse_and_resolve(d, j, d.offsets[j], size, p.length_size, stripe, lookup.stride, g + 1);
            return true;
        });
    });
}

// String lengths to offsets, and each dataset's bytes array (appended to
// `bytes_list`), which holds every copied byte and at least the collections'
// total.
inline void bytes_arrays(Strings& s, PyObject* bytes_list) {
    for (uint64_t i = 0; i < s.vlen.size(); ++i) {
        VlenDataset& d = s.vlen[i];
        long long* off = d.lengths;
        for (uint64_t k = 1; k <= d.n; ++k) {
            check((uint64_t)off[k] <= (uint64_t)INT64_MAX - (uint64_t)off[k - 1], PyExc_OverflowError, [&] {
                return format("the strings of string dataset %s add up to more bytes than an array can hold",
                              commas(i).c_str());
            });
            off[k] += off[k - 1];
        }
        npy_intp dims[1] = {(npy_intp)std::max<uint64_t>(d.total, (uint64_t)off[d.n])};
        Owned bytes(PyArray_EMPTY(1, dims, NPY_UBYTE, 0));
        if (!bytes.obj) throw PyAlready{};
        d.bytes = (unsigned char*)PyArray_DATA((PyArrayObject*)bytes.obj);
        if (PyList_Append(bytes_list, bytes.obj) < 0) throw PyAlready{};
    }
}

// ---- Copy region: each thread copies a block of every dataset's strings.
inline void copy_region(const Plan& p, Strings& s, uint64_t L) {
    if (p.num_vlen == 0) return;
    region(p.T, [&](uint64_t t, uint64_t) noexcept {
        if (t >= L) return;
        for (VlenDataset& d : s.vlen) {
            const long long* off = d.lengths;
            for (uint64_t k = cut(t, d.n, L), end = cut(t + 1, d.n, L); k < end; ++k) {
                const uint64_t length = (uint64_t)(off[k + 1] - off[k]);
                if (length > 0) std::memcpy(d.bytes + off[k], d.buffer.data() + d.string_offsets[k], length);
            }
        }
    });
}

// The regions in order, each followed by its outcome check, and the steps
// between them that need the interpreter: the result lists and their arrays.
inline void run_regions(const Plan& p, Strings& s, Reader& rd, int fd, Owned& offsets_list, Owned& bytes_list) {
    const uint64_t L = team_for(p.T);
    read_region(p, s, rd, L);
    outcome_check(rd);
    group_collections(s);
    size_region(p, s, rd, fd, L);
    outcome_check(rd);

    offsets_list.obj = PyList_New(0);
    bytes_list.obj = PyList_New(0);
    if (!offsets_list.obj || !bytes_list.obj) throw PyAlready{};
    offsets_and_buffers(s, offsets_list.obj);
    {
        const Lookup lookup(s, p.T);
        parse_region(p, s, rd, lookup, L);
        outcome_check(rd);
    }
    bytes_arrays(s, bytes_list.obj);
    copy_region(p, s, L);
}

// Reads every dataset the caller located and returns (offsets, bytes), lists
// of new arrays: string dataset i's strings are bytes[i][offsets[i][k] ..
// offsets[i][k + 1]) (int64 offsets, n + 1 of them; uint8 bytes).
//   fd                    the open file, read with pread()
//   large_fixed_arrays[m] out, caller-allocated: one writable C-contiguous
//                         array per large dataset, filled with its nbytes
//   large_fixed_file_offsets[m]  in: where each starts in the file
//   chunk_file_offsets, chunk_byte_sizes, chunk_destinations [c]  in: each
//                         chunk's place in the file, its size and the address
//                         of the caller's memory it goes to
//   chunk_thread_boundaries[num_threads + 1]  in: share t reads chunks
//                         boundaries[t] .. boundaries[t + 1] - 1
//   vlen_file_offsets, vlen_num_strings [v]  in: each string dataset's element
//                         array in the file, and its number of strings
//   length_size, offset_size  the file's sizes of lengths and of offsets
//
// Every region ends with the outcome check: a signal, an unexpected end of
// file or a failed read ends the call there.  The interrupt channel is closed
// on every way out.
inline Ref read_all_datasets(int fd, List large_fixed_arrays, OptArr<ull> large_fixed_file_offsets,
                             OptArr<ull> chunk_file_offsets, OptArr<ull> chunk_byte_sizes,
                             OptArr<ull> chunk_destinations, Arr<ull> chunk_thread_boundaries,
                             OptArr<ull> vlen_file_offsets, OptArr<ull> vlen_num_strings, uint32_t length_size,
                             uint32_t offset_size, uint32_t num_threads) {
    Plan p;
    check_arguments(p, large_fixed_file_offsets, chunk_file_offsets, chunk_byte_sizes, chunk_destinations,
                    chunk_thread_boundaries, vlen_file_offsets, vlen_num_strings, length_size, offset_size,
                    num_threads);
    const bool main_thread = on_main_thread();
    take_large_arrays(p, large_fixed_arrays);
    const Workload work(words_to_read(p), grain::kItems);   // sizes the team of every region
    Strings s = element_buffers(p);

    // The channel opens last, once everything that needs the interpreter
    // before the first region is done.
    InterruptChannel channel(main_thread);
    Reader rd(fd, &channel);
    Owned offsets_list, bytes_list;
    try {
        run_regions(p, s, rd, fd, offsets_list, bytes_list);
    } catch (...) {
        // Close the channel on the way out; a failure to close replaces the
        // pending exception.
        translate_current_exception();
        channel.close_and_rethrow();
    }
    channel.close();
    PyObject* result = PyTuple_Pack(2, offsets_list.obj, bytes_list.obj);
    if (!result) throw PyAlready{};
    return Ref{result};
}

}  // namespace tovan::hdf5
