// hdf5: multithreaded positional reads of whole datasets, chunks and
// variable-length strings of an HDF5 file at offsets that the caller found.
#include "frame/interrupt.hpp"
#include "frame/bind/module.hpp"
#include "datasets.hpp"

using namespace tovan;

static void define(Module& m) {
    bind_interrupt_names(m);   // threading, set_wakeup_fd, socketpair
    m.plain<&hdf5::read_all_datasets>(
        "read_all_datasets",
        "fd large_fixed_arrays large_fixed_file_offsets chunk_file_offsets chunk_byte_sizes chunk_destinations "
        "chunk_thread_boundaries vlen_file_offsets vlen_num_strings length_size offset_size num_threads");
}

TOVAN_MODULE(hdf5, define, nullptr)
