// read_all_datasets: raw bytes of many datasets of one file, read on several
// threads at offsets that the caller found, and the variable-length strings
// of string datasets decoded from the global heap collections that hold them.
#pragma once

#include "heap.hpp"
#include "frame/numpy.hpp"

#include <sys/stat.h>

namespace tovan::hdf5 {

using ull = unsigned long long;

inline ull at(const OptArr<ull>& a, uint64_t i) { return a.data()[i]; }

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
        if (PyErr_CheckSignals() < 0) throw PyAlready{};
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
};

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

    require(chunk_byte_sizes.usize() == p.num_chunks && chunk_destinations.usize() == p.num_chunks,
            "chunk_file_offsets, chunk_byte_sizes and chunk_destinations must have equal lengths, got %s, %s and %s",
            commas(p.num_chunks).c_str(), commas(chunk_byte_sizes.usize()).c_str(),
            commas(chunk_destinations.usize()).c_str());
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
    require(vlen_num_strings.usize() == p.num_vlen, "vlen_num_strings has %s entries, but vlen_file_offsets has %s",
            commas(vlen_num_strings.usize()).c_str(), commas(p.num_vlen).c_str());
    check(p.num_vlen <= UINT32_MAX, PyExc_OverflowError, [&] {
        return format("%s string datasets are more than one call can read (at most %s)", commas(p.num_vlen).c_str(),
                      commas(UINT32_MAX).c_str());
    });

    // File ranges the caller gave must be addressable.
    for (uint64_t k = 0; k < p.num_chunks; ++k) {
        const ull off = at(chunk_file_offsets, k), size = at(chunk_byte_sizes, k);
        check(size == 0 || (off <= kMaxFileOffset && size <= kMaxFileOffset - off), PyExc_OverflowError, [&] {
            return format("chunk %s: file offset %s plus %s bytes is past the largest file offset", commas(k).c_str(),
                          commas(off).c_str(), commas(size).c_str());
        });
    }
    for (uint64_t i = 0; i < p.num_vlen; ++i) {
        const ull n = at(vlen_num_strings, i), off = at(vlen_file_offsets, i);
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

// The large arrays: one writable C-contiguous NumPy array of plain bytes per
// dataset, sized by its real byte count.
inline void take_large_arrays(Plan& p, List large_fixed_arrays, const OptArr<ull>& large_fixed_file_offsets) {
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
        const ull off = at(large_fixed_file_offsets, i);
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
    take_large_arrays(p, large_fixed_arrays, large_fixed_file_offsets);
    const uint64_t T = p.T;
    // Work: the bytes to read, in words.
    uint64_t bytes = 0;
    auto add = [&](uint64_t b) { bytes = __builtin_add_overflow(bytes, b, &bytes) ? ~0ull : bytes; };
    for (uint64_t i = 0; i < p.num_large_fixed; ++i) add(p.large_byte_counts[i]);
    for (uint64_t k = 0; k < p.num_chunks; ++k) add(at(chunk_byte_sizes, k));
    for (uint64_t i = 0; i < p.num_vlen; ++i) add(std::min<uint64_t>(at(vlen_num_strings, i), 1ull << 40) * 32);
    const Workload work(bytes / 8, grain::kItems);

    // String datasets: element buffers, and the split into large ones (split
    // by element between threads) and small ones (handed out whole).
    std::vector<VlenDataset> vlen(p.num_vlen);
    std::vector<uint32_t> large_vlen, small_vlen;
    for (uint64_t i = 0; i < p.num_vlen; ++i) {
        VlenDataset& d = vlen[i];
        d.n = at(vlen_num_strings, i);
        if (d.n == 0) continue;
        d.raw.allocate(d.n * p.ref_size);
        d.addresses.allocate(d.n);
        d.object_indices.allocate(d.n);
        (d.n > 9999 ? large_vlen : small_vlen).push_back((uint32_t)i);
    }

    InterruptChannel channel(main_thread);
    Reader rd(fd, &channel);
    Owned list1, list2;
    try {
        // ---- Read region: large arrays, chunks, element arrays.  The
        // chunks follow the caller's T shares; the rest is cut into the L
        // parts the work pays for, taken by shares 0 .. L-1.
        const uint64_t m = small_vlen.size();
        const uint64_t L = team_for(T);
        region(T, [&](uint64_t t, uint64_t) noexcept {
            for (uint64_t i = 0; t < L && i < p.num_large_fixed; ++i) {
                const uint64_t B = p.large_byte_counts[i];
                const uint64_t first = cut(t, B, L), end = cut(t + 1, B, L);
                if (first < end)
                    rd.read_range(p.large_destinations[i] + first, end - first,
                                  at(large_fixed_file_offsets, i) + first);
                if (rd.stop()) return;
            }
            for (uint64_t k = p.boundaries[t], stop = p.boundaries[t + 1]; k < stop; ++k) {
                const uint64_t size = at(chunk_byte_sizes, k);
                if (size > 0)
                    rd.read_range((void*)(uintptr_t)at(chunk_destinations, k), size, at(chunk_file_offsets, k));
                if (rd.stop()) return;
            }
            if (t >= L) return;
            for (uint32_t i : large_vlen) {
                VlenDataset& d = vlen[i];
                const uint64_t first = cut(t, d.n, L), end = cut(t + 1, d.n, L);
                if (first < end)
                    rd.read_range(d.raw.data() + first * p.ref_size, (end - first) * p.ref_size,
                                  at(vlen_file_offsets, i) + first * p.ref_size);
                if (rd.stop()) return;
                decode_elements(d, first, end, p.offset_size);
            }
            for (uint64_t q = cut(t, m, L), stop = cut(t + 1, m, L); q < stop; ++q) {
                VlenDataset& d = vlen[small_vlen[q]];
                rd.read_range(d.raw.data(), d.n * p.ref_size, at(vlen_file_offsets, small_vlen[q]));
                if (rd.stop()) return;
                decode_elements(d, 0, d.n, p.offset_size);
            }
        });
        outcome_check(rd);

        // ---- Group each dataset's elements by collection.
        uint64_t max_object_index = 0, num_collections = 0;
        std::vector<uint64_t> collection_base(p.num_vlen + 1, 0);
        for (uint64_t i = 0; i < p.num_vlen; ++i) {
            VlenDataset& d = vlen[i];
            d.raw.reset();
            if (d.n > 0) {
                for (uint64_t e = 0; e < d.n; ++e)
                    max_object_index = std::max<uint64_t>(max_object_index, d.object_indices[e]);
                Unlocked nogil(d.n > 9999);
                group_by_collection(d);
            }
            d.first_collection = num_collections;
            num_collections += d.num_collections();
            collection_base[i + 1] = num_collections;
        }
        // The dataset that holds call-wide collection g.
        auto dataset_of = [&](uint64_t g) -> uint64_t {
            return (uint64_t)(std::upper_bound(collection_base.begin(), collection_base.end(), g) -
                              collection_base.begin()) - 1;
        };

        // ---- Collection sizes.  A size that reaches past the end of a
        // regular file is the end of file its read would meet, found before
        // any buffer is sized by it.
        struct stat st;
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        const uint64_t file_size = regular ? (uint64_t)st.st_size : 0;
        const unsigned ls = p.length_size;
        region(T, [&](uint64_t t, uint64_t) noexcept {
            if (t >= L) return;
            const uint64_t g0 = cut(t, num_collections, L), g1 = cut(t + 1, num_collections, L);
            if (g0 >= g1) return;
            for (uint64_t i = dataset_of(g0), g = g0; g < g1; ++i) {
                VlenDataset& d = vlen[i];
                for (uint64_t j = g - d.first_collection; j < d.num_collections() && g < g1; ++j, ++g) {
                    const uint64_t address = d.unique_addresses[j];
                    d.sizes[j] = 0;
                    if (address == 0) continue;
                    uint64_t size = 0;
                    if (address > kMaxFileOffset - 8) rd.fail(-1);
                    else rd.read_range(&size, ls, address + 8);
                    if (rd.stop()) return;
                    if (regular && size != 0 && (address > file_size || size > file_size - address)) {
                        rd.fail(-1);
                        return;
                    }
                    d.sizes[j] = size;
                }
            }
        });
        outcome_check(rd);

        // ---- Collection positions and totals, the offsets arrays, buffers.
        list1.obj = PyList_New(0);
        list2.obj = PyList_New(0);
        if (!list1.obj || !list2.obj) throw PyAlready{};
        for (uint64_t i = 0; i < p.num_vlen; ++i) {
            VlenDataset& d = vlen[i];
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
            if (PyList_Append(list1.obj, lengths.obj) < 0) throw PyAlready{};
            d.string_offsets.allocate(d.n, true);
            d.buffer.allocate(total);
        }
        const uint64_t stride = std::min(max_object_index + 1, kMaxLookup);
        const uint64_t stripes = team_bound(T);
        std::unique_ptr<LookupEntry, void (*)(void*)> lookup(nullptr, std::free);
        if (num_collections > 0) {
            lookup.reset((LookupEntry*)std::calloc(stripes * stride, sizeof(LookupEntry)));
            if (!lookup) throw std::bad_alloc();
        }

        // ---- Parse region: read each collection whole, parse its objects
        // into the thread's lookup stripe, resolve the collection's elements.
        region(T, [&](uint64_t t, uint64_t tid) noexcept {
            if (t >= L) return;
            const uint64_t g0 = cut(t, num_collections, L), g1 = cut(t + 1, num_collections, L);
            if (g0 >= g1) return;
            LookupEntry* stripe = lookup.get() + tid * stride;
            for (uint64_t i = dataset_of(g0), g = g0; g < g1; ++i) {
                VlenDataset& d = vlen[i];
                for (uint64_t j = g - d.first_collection; j < d.num_collections() && g < g1; ++j, ++g) {
                    const uint64_t size = d.sizes[j];
                    if (size == 0) continue;
                    rd.read_range(d.buffer.data() + d.offsets[j], size, d.unique_addresses[j]);
                    if (rd.stop()) return;
                    parse_and_resolve(d, j, d.offsets[j], size, ls, stripe, stride, g + 1);
                }
            }
        });
        outcome_check(rd);
        lookup.reset();

        // ---- String lengths to offsets; the bytes arrays hold every copied
        // byte, and at least the collections' total.
        for (uint64_t i = 0; i < p.num_vlen; ++i) {
            VlenDataset& d = vlen[i];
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
            if (PyList_Append(list2.obj, bytes.obj) < 0) throw PyAlready{};
        }

        // ---- Copy region: each thread copies a block of every dataset's strings.
        if (p.num_vlen > 0) {
            region(T, [&](uint64_t t, uint64_t) noexcept {
                if (t >= L) return;
                for (VlenDataset& d : vlen) {
                    const long long* off = d.lengths;
                    for (uint64_t k = cut(t, d.n, L), end = cut(t + 1, d.n, L); k < end; ++k) {
                        const uint64_t length = (uint64_t)(off[k + 1] - off[k]);
                        if (length > 0) std::memcpy(d.bytes + off[k], d.buffer.data() + d.string_offsets[k], length);
                    }
                }
            });
        }
    } catch (...) {
        // Close the channel on the way out; a failure to close replaces the
        // pending exception.
        translate_current_exception();
        channel.close_and_rethrow();
    }
    channel.close();
    PyObject* result = PyTuple_Pack(2, list1.obj, list2.obj);
    if (!result) throw PyAlready{};
    return Ref{result};
}

}  // namespace tovan::hdf5
