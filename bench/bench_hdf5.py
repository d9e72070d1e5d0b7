"""hdf5 dataset reading against h5py reading the same datasets of one file.

The file (about 200 MB, written once to a temporary folder) holds many
contiguous datasets, one uncompressed chunked dataset and variable-length
string datasets (one large, many small).  Offsets come from h5py's low-level
API, as the Python layer finds them; the file is in the page cache for both.
"""

import os
import tempfile
from types import SimpleNamespace

import h5py
import numpy as np

from data import zeros
from machine import all_cores
from runner import Case, run

from tovan import load

U = np.uint64


def write_contiguous(f, count, nbytes, rng):
    """`count` contiguous float32 datasets of `nbytes` bytes each in the open
    file f, as contiguous/0, contiguous/1, ..."""
    for k in range(count):
        f[f"contiguous/{k}"] = rng.standard_normal(nbytes // 4).astype(np.float32)


def contiguous_inputs(f):
    """What reading the contiguous datasets of the open file f straight into
    arrays needs: the datasets, an output array for each and their offsets in
    the file."""
    dsets = [f[f"contiguous/{k}"] for k in range(len(f["contiguous"]))]
    return SimpleNamespace(dsets=dsets, outs=[zeros(d.shape, d.dtype) for d in dsets],
                           offs=U([d.id.get_offset() for d in dsets]))


def write_file(path):
    rng = np.random.default_rng(0)
    with h5py.File(path, "w") as f:
        write_contiguous(f, 100, 1 << 20, rng)   # 100 x 1 MiB
        f.create_dataset("chunked", data=rng.integers(0, 1000, 16 << 20, dtype=np.int32), chunks=(1 << 16,))
        names = np.array([f"AAACCTGAGAAACC{k:08d}-1" for k in range(500_000)], dtype=object)
        f.create_dataset("strings/large", data=names, dtype=h5py.string_dtype())
        for k in range(200):
            f.create_dataset(f"strings/small{k}", data=[f"gene{k}_{j}" for j in range(100)],
                             dtype=h5py.string_dtype())


def main():
    hd = load("hdf5")
    tmp = tempfile.mkdtemp(prefix="bench_hdf5_")
    path = os.path.join(tmp, "bench.h5")
    write_file(path)
    f = h5py.File(path, "r")
    fd = os.open(path, os.O_RDONLY)
    none = lambda T: U([0] * (T + 1))   # noqa: E731

    # Contiguous datasets straight into their arrays.
    inp = contiguous_inputs(f)
    dsets, outs, offs = inp.dsets, inp.outs, inp.offs
    contiguous_bytes = sum(o.nbytes for o in outs)

    def ours_contiguous(T):
        hd.read_all_datasets(fd, outs, offs, None, None, None, none(T), None, None, 8, 8, T)

    def peer_contiguous():
        for d, o in zip(dsets, outs):
            d.read_direct(o)

    # Chunks, each written at its place in the dataset.
    ch = f["chunked"]
    out_ch = np.empty(ch.shape, ch.dtype)
    infos = [ch.id.get_chunk_info(i) for i in range(ch.id.get_num_chunks())]
    c_off = U([i.byte_offset for i in infos])
    c_size = U([i.size for i in infos])
    c_dest = U([out_ch.ctypes.data + i.chunk_offset[0] * ch.dtype.itemsize for i in infos])
    n = len(infos)

    def ours_chunks(T):
        b = U([n * t // T for t in range(T + 1)])
        hd.read_all_datasets(fd, None, None, c_off, c_size, c_dest, b, None, None, 8, 8, T)

    # Strings: one large dataset and many small ones.
    sd = [f["strings/large"]] + [f[f"strings/small{k}"] for k in range(200)]
    s_off = U([d.id.get_offset() for d in sd])
    s_num = U([d.size for d in sd])
    string_bytes = int(sum(d.size for d in sd)) * 16 + sum(len(s) for s in sd[0][()])

    def ours_strings(T):
        return hd.read_all_datasets(fd, None, None, None, None, None, none(T), s_off, s_num, 8, 8, T)

    # Sanity: our results equal h5py's.
    ours_contiguous(4)
    peer = [d[()] for d in dsets]
    assert all(np.array_equal(a, b) for a, b in zip(outs, peer))
    ours_chunks(4)
    assert np.array_equal(out_ch, ch[()])
    lengths, data = ours_strings(4)
    for o, b, d in zip(lengths[:3], data[:3], sd[:3]):
        assert [bytes(b[o[k]:o[k + 1]]) for k in range(len(o) - 1)] == list(d[()])

    cases = [
        Case("read_all_datasets (100 contiguous, 100 MiB)", "h5py Dataset.read_direct x100", ours_contiguous,
             peer_contiguous, nbytes=2 * contiguous_bytes),
        Case(f"read_all_datasets ({n} chunks, 64 MiB)", "h5py Dataset.read_direct", ours_chunks,
             lambda: ch.read_direct(out_ch), nbytes=2 * out_ch.nbytes),
        Case("read_all_datasets (201 string datasets)", "h5py Dataset[()] x201", ours_strings,
             lambda: [d[()] for d in sd], nbytes=string_bytes),
    ]
    try:
        run(cases, threads=[1, 4, all_cores()])
    finally:
        f.close()
        os.close(fd)
        os.remove(path)
        os.rmdir(tmp)


if __name__ == "__main__":
    main()
