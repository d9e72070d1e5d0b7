"""hdf5: read_all_datasets against h5py, hand-made global heaps, argument checks, failures, interrupts."""

import errno
import os
import signal
import socket
import struct
import threading

import numpy as np
import pytest

from checks import signal_once_started
from tovan import load

h5py = pytest.importorskip("h5py")
m = load("hdf5")

U64 = np.uint64


def u64(values):
    return np.array(values, dtype=U64)


def read(fd, large=(), large_offsets=(), chunks=(), bounds=None, vlen=(), length_size=8, offset_size=8,
         num_threads=1):
    """Call read_all_datasets with lists of Python values.

    chunks: (file offset, byte count, destination address) triples; bounds
    defaults to an even split of the chunks; vlen: (file offset, number of strings) pairs.
    """
    chunks = list(chunks)
    if bounds is None:
        bounds = [len(chunks) * t // num_threads for t in range(num_threads + 1)]
    return m.read_all_datasets(
        fd, list(large), u64(large_offsets), u64([c[0] for c in chunks]), u64([c[1] for c in chunks]),
        u64([c[2] for c in chunks]), u64(bounds), u64([v[0] for v in vlen]), u64([v[1] for v in vlen]),
        length_size, offset_size, num_threads)


def strings(offsets, data):
    assert offsets.dtype == np.int64 and data.dtype == np.uint8 and offsets[0] == 0
    assert offsets[-1] <= len(data)
    return [bytes(data[offsets[k]:offsets[k + 1]]) for k in range(len(offsets) - 1)]


@pytest.fixture
def opened():
    fds = []

    def open_(path):
        fd = os.open(path, os.O_RDONLY)
        fds.append(fd)
        return fd

    yield open_
    for fd in fds:
        os.close(fd)


# ---------------------------------------------------------------------------
# Files written by h5py, offsets found with its low-level API.

WORDS = ["", "a", "gene", "MALAT1", "Ünïcödé", "x" * 300, "cell_barcode_AAACCTGAGAAACCAT-1"]


def h5py_file(path, fcpl=None):
    if fcpl is None:
        return h5py.File(path, "w")
    return h5py.File(h5py.h5f.create(os.fsencode(path), h5py.h5f.ACC_TRUNC, fcpl=fcpl))


def write_sample(path, fcpl=None):
    rng = np.random.default_rng(7)
    with h5py_file(path, fcpl) as f:
        f["counts"] = rng.integers(0, 1000, 50_000).astype(np.int32)
        f["pcs"] = rng.standard_normal((301, 17)).astype(np.float32)
        f["tiny"] = np.arange(3, dtype=np.uint8)
        f.create_dataset("data", data=rng.random(12_345), chunks=(1000,))           # last chunk partial
        f.create_dataset("mat", data=rng.integers(0, 9, (70, 90)).astype(np.int64), chunks=(16, 32))
        vlen = h5py.string_dtype()
        f.create_dataset("names", data=[WORDS[k % len(WORDS)] + str(k) for k in range(12_000)], dtype=vlen)
        f.create_dataset("few", data=WORDS, dtype=vlen)
        f.create_dataset("one", data=["only"], dtype=vlen)
        f.create_dataset("ascii", data=[b"abc", b"", b"de"], dtype=h5py.string_dtype("ascii"))


def gather(path):
    """Offsets and expected contents of every dataset of the sample file."""
    with h5py.File(path, "r") as f:
        large = [(f[k].id.get_offset(), f[k][()]) for k in ("counts", "pcs", "tiny")]
        chunks = []
        for k in ("data", "mat"):
            dsid = f[k].id
            for c in range(dsid.get_num_chunks()):
                info = dsid.get_chunk_info(c)
                chunks.append((info.byte_offset, info.size, dsid.read_direct_chunk(info.chunk_offset)[1]))
        vlen = [(f[k].id.get_offset(), f[k].size, [bytes(s) for s in f[k][()]]) for k in ("names", "few", "one",
                                                                                           "ascii")]
        sizes = f.id.get_create_plist().get_sizes()
    return large, chunks, vlen, sizes


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("h5") / "sample.h5")
    write_sample(path)
    return path, gather(path)


@pytest.mark.parametrize("num_threads", [1, 2, 3, 8])
def test_matches_h5py(sample, opened, num_threads):
    path, (large, chunks, vlen, (offset_size, length_size)) = sample
    outs = [np.empty_like(expected) for _, expected in large]
    dests = [np.full(len(raw), 0xAB, np.uint8) for _, _, raw in chunks]
    # Uneven boundaries: thread 0 takes nothing, the last thread the rest.
    n = len(chunks)
    bounds = [0] + [min(n, 3 * t * t) for t in range(1, num_threads)] + [n]
    lengths, data = read(opened(path), outs, [o for o, _ in large],
                         [(off, size, d.ctypes.data) for (off, size, _), d in zip(chunks, dests)], bounds,
                         [(o, n_) for o, n_, _ in vlen], length_size, offset_size, num_threads)
    for out, (_, expected) in zip(outs, large):
        np.testing.assert_array_equal(out, expected)
    for d, (_, _, raw) in zip(dests, chunks):
        assert d.tobytes() == raw
    assert len(lengths) == len(data) == len(vlen)
    for o, b, (_, n_, expected) in zip(lengths, data, vlen):
        assert len(o) == n_ + 1
        assert strings(o, b) == expected


def test_chunks_assemble_the_dataset(sample, opened):
    # Uncompressed chunks of a 1-D dataset, read straight into place.
    path = sample[0]
    with h5py.File(path, "r") as f:
        dsid = f["data"].id
        expected = f["data"][()]
        infos = [dsid.get_chunk_info(c) for c in range(dsid.get_num_chunks())]
    out = np.empty(len(infos) * 1000)
    read(opened(path), chunks=[(i.byte_offset, i.size, out.ctypes.data + i.chunk_offset[0] * 8) for i in infos],
         num_threads=4)
    np.testing.assert_array_equal(out[:len(expected)], expected)


def test_four_byte_offsets_and_lengths(tmp_path, opened):
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(4, 4)
    path = str(tmp_path / "small_sizes.h5")
    write_sample(path, fcpl)
    large, chunks, vlen, sizes = gather(path)
    assert sizes == (4, 4)
    outs = [np.empty_like(expected) for _, expected in large]
    lengths, data = read(opened(path), outs, [o for o, _ in large], vlen=[(o, n) for o, n, _ in vlen],
                         length_size=4, offset_size=4, num_threads=3)
    for out, (_, expected) in zip(outs, large):
        np.testing.assert_array_equal(out, expected)
    for o, b, (_, _, expected) in zip(lengths, data, vlen):
        assert strings(o, b) == expected


# ---------------------------------------------------------------------------
# Hand-made global heap collections.

def le(value, width):
    return int(value).to_bytes(width, "little")


def collection(objects, length_size=8, size=None, pad_to=None):
    """A global heap collection holding (index, data) objects, then the free-space object.

    Headers are 16 bytes for every length width: the fields, then zero padding to 8 bytes.
    """
    def header(first8, value):
        return first8 + le(value, length_size) + b"\0" * (8 - length_size)

    body = b""
    for index, data in objects:
        body += header(le(index, 2) + le(1, 2) + b"\0" * 4, len(data)) + data + b"\0" * (-len(data) % 8)
    total = 16 + len(body) + 16
    if pad_to is not None:
        total = max(total, pad_to)
    free = header(le(0, 2) + b"\0" * 6, total - 16 - len(body) - 16)
    raw = header(b"GCOL\x01\0\0\0", total if size is None else size) + body + free
    return raw + b"\0" * (total - len(raw))


def elements(ids, offset_size=8):
    return b"".join(le(0, 4) + le(address, offset_size) + le(index, 4) for address, index in ids)


class Image:
    """A file image built piece by piece; each piece is placed at an 8-byte boundary."""

    def __init__(self):
        self.raw = bytearray(b"\x89HDF\r\n\x1a\n" + b"\0" * 8)

    def put(self, data):
        at = len(self.raw)
        self.raw += data + b"\0" * (-len(data) % 8)
        return at

    def save(self, tmp_path, name="heap.bin"):
        path = tmp_path / name
        path.write_bytes(bytes(self.raw))
        return str(path)


def read_vlen(tmp_path, opened, img, datasets, num_threads=1, length_size=8, offset_size=8):
    fd = opened(img.save(tmp_path))
    lengths, data = read(fd, vlen=datasets, num_threads=num_threads, length_size=length_size,
                         offset_size=offset_size)
    return [strings(o, b) for o, b in zip(lengths, data)], lengths, data


@pytest.mark.parametrize("num_threads", [1, 4])
def test_trailing_nul_and_collection_sized_bytes(tmp_path, opened, num_threads):
    img = Image()
    heap_bytes = collection([(1, b"ab\0"), (2, b"\0"), (3, b"c")])
    heap = img.put(heap_bytes)
    elems = img.put(elements([(heap, 1), (heap, 2), (heap, 3)]))
    got, lengths, data = read_vlen(tmp_path, opened, img, [(elems, 3)], num_threads)
    assert lengths[0].tolist() == [0, 2, 2, 3]
    assert bytes(data[0][:3]) == b"abc"
    assert len(data[0]) == len(heap_bytes)
    assert got == [[b"ab", b"", b"c"]]


@pytest.mark.parametrize("length_size,offset_size", [(1, 1), (2, 2), (3, 5), (4, 8), (8, 4), (8, 8)])
def test_field_widths(tmp_path, opened, length_size, offset_size):
    img = Image()
    words = [b"w%d" % k * (k % 5) for k in range(5 if length_size == 1 else 12)]
    heap = img.put(collection([(k + 1, w) for k, w in enumerate(words)], length_size))
    order = [4, 0, len(words) - 1, 3, 3, 2]
    elems = img.put(elements([(heap, k + 1) for k in order], offset_size))
    got, _, _ = read_vlen(tmp_path, opened, img, [(elems, len(order))], 2, length_size, offset_size)
    assert got == [[words[k] for k in order]]


def test_elements_across_collections_in_any_order(tmp_path, opened):
    img = Image()
    heaps = [img.put(collection([(i + 1, b"h%d-o%d" % (h, i)) for i in range(h + 2)])) for h in range(5)]
    rng = np.random.default_rng(3)
    ids = [(int(h), int(rng.integers(1, h + 3))) for h in rng.integers(0, 5, 20_000)]   # large: split by element
    elems = img.put(elements([(heaps[h], i) for h, i in ids]))
    small = img.put(elements([(heaps[4], 2), (heaps[0], 1)]))
    expected = [b"h%d-o%d" % (h, i - 1) for h, i in ids]
    for num_threads in (1, 3, 16, 300):
        got, _, _ = read_vlen(tmp_path, opened, img, [(small, 2), (elems, len(ids)), (elems, 0), (small, 1)],
                              num_threads)
        assert got == [[b"h4-o1", b"h0-o0"], expected, [], [b"h4-o1"]]


def test_no_strings_and_null_addresses(tmp_path, opened):
    img = Image()
    elems = img.put(elements([(0, 1), (0, 7), (0, 0)]))
    _, lengths, data = read_vlen(tmp_path, opened, img, [(elems, 0), (elems, 3)])
    assert [o.tolist() for o in lengths] == [[0], [0, 0, 0, 0]]
    assert [len(b) for b in data] == [0, 0]


def test_missing_object_never_takes_another_collections_entry(tmp_path, opened):
    img = Image()
    first = img.put(collection([(5, b"stale"), (1, b"one")]))
    second = img.put(collection([(1, b"uno")]))
    # One thread parses both collections with one lookup: object 5 of the
    # second collection does not exist.
    elems = img.put(elements([(first, 5), (second, 1), (second, 5), (second, 0), (first, 2)]))
    got, _, _ = read_vlen(tmp_path, opened, img, [(elems, 5)], 1)
    assert got == [[b"stale", b"uno", b"", b"", b""]]


def test_object_indices_beyond_sixteen_bits_are_dangling(tmp_path, opened):
    img = Image()
    heap = img.put(collection([(1, b"a"), (65535, b"last")]))
    elems = img.put(elements([(heap, 65535), (heap, 65536 + 1), (heap, 0xFFFFFFFF), (heap, 1)]))
    got, _, _ = read_vlen(tmp_path, opened, img, [(elems, 4)], 2)
    assert got == [[b"last", b"", b"", b"a"]]


def test_object_past_the_collection_end_stops_the_parse(tmp_path, opened):
    img = Image()
    good = collection([(1, b"kept")])[:-16]            # drop the free-space object
    bad = le(2, 2) + b"\0" * 6 + le(1 << 40, 8)        # claims far more than is left
    huge = le(3, 2) + b"\0" * 6 + le(2**64 - 1, 8)
    after = le(4, 2) + b"\0" * 6 + le(1, 8) + b"z" + b"\0" * 7
    for broken in (bad, huge):
        raw = bytearray(good + broken + after)
        raw[8:16] = le(len(raw), 8)
        heap = img.put(bytes(raw))
        elems = img.put(elements([(heap, 1), (heap, 2), (heap, 4)]))
        got, _, _ = read_vlen(tmp_path, opened, img, [(elems, 3)], 1)
        assert got == [[b"kept", b"", b""]]


@pytest.mark.parametrize("size", [0, 8, 16, 31])
def test_collection_too_small_for_an_object(tmp_path, opened, size):
    img = Image()
    heap = img.put(collection([(1, b"x")], size=size))
    elems = img.put(elements([(heap, 1)]))
    got, _, data = read_vlen(tmp_path, opened, img, [(elems, 1)])
    assert got == [[b""]]
    assert len(data[0]) == size


@pytest.mark.parametrize("size", [1 << 20, 1 << 62, 2**64 - 1])
def test_collection_size_past_the_end_of_file(tmp_path, opened, size):
    img = Image()
    heap = img.put(collection([(1, b"x")], size=size))
    elems = img.put(elements([(heap, 1)]))
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        read_vlen(tmp_path, opened, img, [(elems, 1)], 2)


@pytest.mark.parametrize("address", [1 << 40, 2**63 - 4, 2**64 - 8])
def test_collection_address_past_the_end_of_file(tmp_path, opened, address):
    img = Image()
    elems = img.put(elements([(address, 1)]))
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        read_vlen(tmp_path, opened, img, [(elems, 1)])


def test_truncated_file_ends_inside_a_collection(tmp_path, opened):
    img = Image()
    elems = img.put(elements([(0, 0)]))   # placeholder, rewritten below
    heap_bytes = collection([(1, b"hello"), (2, b"world")])
    heap = img.put(heap_bytes)
    img.raw[elems:elems + 16] = elements([(heap, 2)])
    del img.raw[heap + len(heap_bytes) - 20:]
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        read_vlen(tmp_path, opened, img, [(elems, 1)])


def test_shared_objects_longer_than_their_collections(tmp_path, opened):
    img = Image()
    word = b"y" * 1000
    heap_bytes = collection([(1, word)])
    heap = img.put(heap_bytes)
    elems = img.put(elements([(heap, 1)] * 50))
    got, lengths, data = read_vlen(tmp_path, opened, img, [(elems, 50)], 4)
    assert got == [[word] * 50]
    assert lengths[0][-1] == 50_000 and len(data[0]) == 50_000 > len(heap_bytes)


def test_signature_and_version_are_not_checked(tmp_path, opened):
    img = Image()
    raw = bytearray(collection([(1, b"ok")]))
    raw[:5] = b"JUNK\x09"
    heap = img.put(bytes(raw))
    elems = img.put(elements([(heap, 1)]))
    assert read_vlen(tmp_path, opened, img, [(elems, 1)])[0] == [[b"ok"]]


def test_random_garbage_never_crashes(tmp_path, opened):
    rng = np.random.default_rng(11)
    for trial in range(40):
        img = Image()
        junk = img.put(rng.integers(0, 256, 4096, dtype=np.uint8).tobytes())
        real = img.put(collection([(k + 1, rng.bytes(int(rng.integers(0, 40)))) for k in range(20)]))
        ids = [(int(rng.choice([0, junk + 8 * rng.integers(0, 500), real, rng.integers(0, 2**63)])),
                int(rng.choice([0, 1, 7, 20, 21, 65536, int(rng.integers(0, 2**32))]))) for _ in range(30)]
        elems = img.put(elements(ids))
        length_size = int(rng.choice([2, 4, 8]))
        try:
            got, lengths, data = read_vlen(tmp_path, opened, img, [(elems, 30)], int(rng.integers(1, 5)),
                                           length_size)
        except EOFError:
            continue
        assert len(got[0]) == 30 and lengths[0][-1] <= len(data[0])


# ---------------------------------------------------------------------------
# Large arrays and chunks: shares, empty pieces, failures.

@pytest.fixture(scope="module")
def blob(tmp_path_factory):
    path = tmp_path_factory.mktemp("raw") / "blob.bin"
    payload = np.random.default_rng(5).integers(0, 256, 100_000, dtype=np.uint8)
    path.write_bytes(payload.tobytes())
    return str(path), payload


@pytest.mark.parametrize("num_threads", [1, 5, 64, 300])   # 300: more shares than threads
def test_large_arrays_split_by_bytes(blob, opened, num_threads):
    path, payload = blob
    outs = [np.zeros(3, np.uint8), np.zeros(0, np.uint8), np.zeros((25, 100), np.uint32), np.zeros(7, np.float64)]
    offsets = [99_990 - 3, 123_456_789, 17, 500]
    read(opened(path), outs, offsets, num_threads=num_threads)
    for out, off in zip(outs, offsets):
        if out.nbytes:
            assert out.tobytes() == payload[off:off + out.nbytes].tobytes()


def test_empty_chunks_are_skipped(blob, opened):
    path, payload = blob
    out = np.zeros(10, np.uint8)
    # Size 0 with a null destination and an unreadable offset: never touched.
    read(opened(path), chunks=[(2**63, 0, 0), (40, 10, out.ctypes.data), (0, 0, 0)], bounds=[0, 0, 3, 3],
         num_threads=3)
    assert out.tobytes() == payload[40:50].tobytes()


def test_arrays_longer_list_and_subclass_real_size(blob, opened):
    path, payload = blob

    class Lying(np.ndarray):
        @property
        def nbytes(self):
            return 1 << 40

    guard = np.zeros(64, np.uint8)
    out = guard[8:16].view(Lying)
    read(opened(path), [out, "spare entry"], [1000], num_threads=2)
    assert guard[8:16].tobytes() == payload[1000:1008].tobytes()
    assert not guard[:8].any() and not guard[16:].any()


def test_nothing_to_do(blob, opened):
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    fd = opened(blob[0])
    fds = sorted(os.listdir("/proc/self/fd"))
    assert read(fd, num_threads=4) == ([], [])
    assert m.read_all_datasets(-1, None, None, None, None, None, u64([0, 0]), None, None, 8, 8, 1) == ([], [])
    assert signal.set_wakeup_fd(before) == before
    assert sorted(os.listdir("/proc/self/fd")) == fds


def test_end_of_file(blob, opened):
    path, payload = blob
    out = np.zeros(100, np.uint8)
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        read(opened(path), [out], [len(payload) - 50])
    assert out[:50].tobytes() == payload[-50:].tobytes()   # what was read stays written
    with pytest.raises(EOFError):
        read(opened(path), chunks=[(len(payload), 1, out.ctypes.data)])
    with pytest.raises(EOFError):
        read(opened(path), vlen=[(len(payload) - 8, 1)])


def test_bad_descriptor(blob):
    bad = 999_999   # never open (the channel's sockets would take a freed low number)
    with pytest.raises(OSError) as info:
        read(bad, [np.zeros(4, np.uint8)], [0], num_threads=2)
    assert type(info.value) is OSError
    assert info.value.args == ("pread() failed: " + os.strerror(errno.EBADF),)
    # Not a file that can be read at an offset.
    pr, pw = os.pipe()
    try:
        with pytest.raises(OSError, match="^pread\\(\\) failed: " + os.strerror(errno.ESPIPE) + "$"):
            read(pr, [np.zeros(4, np.uint8)], [0])
    finally:
        os.close(pr)
        os.close(pw)


# ---------------------------------------------------------------------------
# Arguments: every check comes before any read (the descriptor is bad).

def args(**change):
    base = dict(fd=-1, large_fixed_arrays=[np.zeros(4, np.uint8)], large_fixed_file_offsets=u64([0]),
                chunk_file_offsets=u64([0, 8]), chunk_byte_sizes=u64([1, 1]),
                chunk_destinations=u64([0, 0]), chunk_thread_boundaries=u64([0, 1, 2]),
                vlen_file_offsets=u64([0]), vlen_num_strings=u64([1]), length_size=8, offset_size=8,
                num_threads=2)
    base.update(change)
    return base


@pytest.mark.parametrize("change,message", [
    (dict(num_threads=0), "num_threads must be at least 1"),
    (dict(length_size=0), "length_size must be between 1 and 8 bytes, got 0"),
    (dict(length_size=9), "length_size must be between 1 and 8 bytes, got 9"),
    (dict(offset_size=0), "offset_size must be between 1 and 8 bytes, got 0"),
    (dict(offset_size=16), "offset_size must be between 1 and 8 bytes, got 16"),
    (dict(chunk_byte_sizes=u64([1])),
     "chunk_file_offsets, chunk_byte_sizes and chunk_destinations must have equal lengths, got 2, 1 and 2"),
    (dict(chunk_destinations=None),
     "chunk_file_offsets, chunk_byte_sizes and chunk_destinations must have equal lengths, got 2, 2 and 0"),
    (dict(chunk_thread_boundaries=u64([0, 2])),
     "chunk_thread_boundaries has 2 entries, but num_threads + 1 = 3 are needed"),
    (dict(chunk_thread_boundaries=u64([0, 1, 3])),
     "chunk_thread_boundaries[2] is 3, past the number of chunks, 2"),
    (dict(chunk_thread_boundaries=u64([0, 2, 1])),
     "chunk_thread_boundaries must be non-decreasing, but entry 1 is 2 and entry 2 is 1"),
    (dict(vlen_num_strings=u64([1, 2])), "vlen_num_strings has 2 entries, but vlen_file_offsets has 1"),
    (dict(large_fixed_arrays=[]), "large_fixed_arrays has 0 entries, but large_fixed_file_offsets has 1"),
    (dict(large_fixed_arrays=[np.zeros(4, np.uint8)[::2]]), "large_fixed_arrays[0] must be C-contiguous"),
    (dict(large_fixed_arrays=[np.zeros(2, object)]),
     "large_fixed_arrays[0] holds Python objects, which cannot receive raw file bytes"),
])
def test_value_errors(change, message):
    with pytest.raises(ValueError) as info:
        m.read_all_datasets(**args(**change))
    assert str(info.value) == message


def test_read_only_arrays_are_refused():
    ro = np.zeros(4, np.uint8)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match=r"^large_fixed_arrays\[0\] is read-only$"):
        m.read_all_datasets(**args(large_fixed_arrays=[ro]))
    offsets = u64([0])
    offsets.flags.writeable = False
    with pytest.raises(ValueError):
        m.read_all_datasets(**args(vlen_file_offsets=offsets))


@pytest.mark.parametrize("change,exc,message", [
    (dict(vlen_num_strings=u64([2**32])), OverflowError,
     "string dataset 0 has 4,294,967,296 strings, more than a dataset can index (at most 4,294,967,295)"),
    (dict(vlen_file_offsets=u64([2**63 - 8])), OverflowError,
     "string dataset 0: file offset 9,223,372,036,854,775,800 plus 16 bytes is past the largest file offset"),
    (dict(chunk_file_offsets=u64([2**64 - 1, 0])), OverflowError,
     "chunk 0: file offset 18,446,744,073,709,551,615 plus 1 bytes is past the largest file offset"),
    (dict(large_fixed_file_offsets=u64([2**63 - 2])), OverflowError,
     "large dataset 0: file offset 9,223,372,036,854,775,806 plus 4 bytes is past the largest file offset"),
    (dict(large_fixed_arrays=None), TypeError, "'NoneType' object is not subscriptable"),
    (dict(large_fixed_arrays=[3]), TypeError, "Cannot convert int to numpy.ndarray"),
    (dict(large_fixed_arrays=[None]), AttributeError, "'NoneType' object has no attribute 'nbytes'"),
    (dict(large_fixed_arrays=(np.zeros(4, np.uint8),)), TypeError,
     "Argument 'large_fixed_arrays' has incorrect type (expected list, got tuple)"),
    (dict(chunk_thread_boundaries=None), TypeError, "Argument 'chunk_thread_boundaries' must not be None"),
])
def test_other_argument_errors(change, exc, message):
    with pytest.raises(exc) as info:
        m.read_all_datasets(**args(**change))
    assert type(info.value) is exc and str(info.value) == message


def test_list_subclass_is_refused():
    class L(list):
        pass

    with pytest.raises(TypeError, match=r"expected list, got L\)$"):
        m.read_all_datasets(**args(large_fixed_arrays=L([np.zeros(4, np.uint8)])))


def test_signature():
    with pytest.raises(TypeError, match=r"takes exactly 12 positional arguments \(11 given\)"):
        m.read_all_datasets(*list(args().values())[:11])
    assert m.__test__ == {}


# ---------------------------------------------------------------------------
# Interruption through the channel.

ZERO_CHUNKS = 64   # 64 reads of 32 MiB from /dev/zero


@pytest.fixture(scope="module")
def zero_job():
    fd = os.open("/dev/zero", os.O_RDONLY)
    buf = np.empty(32 << 20, np.uint8)   # every chunk lands here: only the reading matters
    n = ZERO_CHUNKS

    def run(num_threads):
        return m.read_all_datasets(fd, None, None, u64([0] * n), u64([32 << 20] * n), u64([buf.ctypes.data] * n),
                                   u64([n * t // num_threads for t in range(num_threads + 1)]), None, None, 8, 8,
                                   num_threads)

    yield run
    os.close(fd)


def interrupted(signum):
    """The job is held after its first piece is read until `signum` arrives."""
    return signal_once_started(signum, serial=False)


def raised_by_kernel(exc):
    import traceback
    return any(e.filename.startswith("tovan/x86_64_v") for e in traceback.extract_tb(exc.__traceback__))


@pytest.mark.parametrize("num_threads", [1, 3])
def test_sigint_raises_keyboardinterrupt_once(zero_job, num_threads):
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    fds = sorted(os.listdir("/proc/self/fd"))
    with pytest.raises(KeyboardInterrupt) as info:
        with interrupted(signal.SIGINT):
            zero_job(num_threads)
    assert raised_by_kernel(info.value)
    # The signal was handled inside the call: nothing is left to fire here,
    # where a function's start runs the handlers of pending signals.
    (lambda: None)()
    assert signal.set_wakeup_fd(before) == before
    assert sorted(os.listdir("/proc/self/fd")) == fds


class Stop(Exception):
    pass


def test_raising_handler_exception_is_raised(zero_job):
    calls = []

    def handler(signum, frame):
        calls.append(signum)
        raise Stop()

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        with pytest.raises(Stop) as info:
            with interrupted(signal.SIGUSR1):
                zero_job(2)
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert calls == [signal.SIGUSR1] and raised_by_kernel(info.value)


def test_non_raising_handler_still_interrupts(zero_job):
    calls = []
    old = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
    try:
        with pytest.raises(KeyboardInterrupt):
            with interrupted(signal.SIGUSR1):
                zero_job(2)
        (lambda: None)()   # a handler still pending would run here
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert calls == [signal.SIGUSR1]   # the handler ran once, inside the call


def test_earlier_wakeup_descriptor_gets_the_signal_byte(zero_job):
    r, w = socket.socketpair()
    r.setblocking(False)
    w.setblocking(False)
    old = signal.set_wakeup_fd(w.fileno())
    try:
        with pytest.raises(KeyboardInterrupt):
            with interrupted(signal.SIGINT):
                zero_job(2)
        assert signal.set_wakeup_fd(w.fileno()) == w.fileno()
        assert r.recv(16) == bytes([signal.SIGINT])
    finally:
        signal.set_wakeup_fd(old)
        r.close()
        w.close()


def test_other_thread_registers_no_wakeup_descriptor(monkeypatch, blob):
    calls = []
    real = m.set_wakeup_fd
    monkeypatch.setattr(m, "set_wakeup_fd", lambda fd: calls.append(fd) or real(fd))
    path, payload = blob
    out = np.zeros(1000, np.uint8)
    fd = os.open(path, os.O_RDONLY)
    try:
        t = threading.Thread(target=read, args=(fd, [out], [5]), kwargs=dict(num_threads=2))
        t.start()
        t.join()
        assert calls == [] and out.tobytes() == payload[5:1005].tobytes()
        before = signal.set_wakeup_fd(-1)
        signal.set_wakeup_fd(before)
        read(fd, [out], [6])
        assert len(calls) == 2 and calls[1] == before   # the channel's, then the previous one again
        assert out.tobytes() == payload[6:1006].tobytes()
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# Retries, seen through a pread that fails on purpose (a preloaded shim in a
# child process): the first SHIM_FAILS calls on descriptor SHIM_FD fail with
# SHIM_ERRNO, and later calls return at most SHIM_CAP bytes.

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
static int left = -1, err;
static long cap;
static ssize_t shim(int fd, void* buf, size_t n, off_t off) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    const char* f = getenv("SHIM_FD");
    if (!f || atoi(f) != fd) return real(fd, buf, n, off);
    if (__atomic_load_n(&left, __ATOMIC_SEQ_CST) < 0) {
        err = atoi(getenv("SHIM_ERRNO"));
        cap = atol(getenv("SHIM_CAP"));
        __atomic_store_n(&left, atoi(getenv("SHIM_FAILS")), __ATOMIC_SEQ_CST);
    }
    if (__atomic_sub_fetch(&left, 1, __ATOMIC_SEQ_CST) >= 0) { errno = err; return -1; }
    if (cap > 0 && n > (size_t)cap) n = (size_t)cap;
    return real(fd, buf, n, off);
}
ssize_t pread(int fd, void* buf, size_t n, off_t off) { return shim(fd, buf, n, off); }
ssize_t pread64(int fd, void* buf, size_t n, off_t off) { return shim(fd, buf, n, off); }
"""

CHILD = r"""
import os, sys, time
import numpy as np
from tovan import load
m = load("hdf5")
path, fails, err, cap = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
fd = os.open(path, os.O_RDONLY)
os.environ.update(SHIM_FD=str(fd), SHIM_FAILS=fails, SHIM_ERRNO=err, SHIM_CAP=cap)
out = np.zeros(1000, np.uint8)
u = lambda v: np.array(v, np.uint64)
t0 = time.monotonic()
try:
    m.read_all_datasets(fd, [out], u([100]), None, None, None, u([0, 0]), None, None, 8, 8, 1)
    outcome = "ok " + out.tobytes().hex()
except OSError as e:
    outcome = type(e).__name__ + ": " + str(e)
print("%.3f" % (time.monotonic() - t0))
print(outcome)
"""


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    import shutil
    import subprocess
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the pread shim")
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(d / "shim.so"), str(d / "shim.c"), "-ldl"], check=True)
    return str(d / "shim.so")


def test_retries(shim, blob):
    import subprocess
    import sys
    path, payload = blob
    cases = {   # name: (fails, errno, cap, expected outcome, least seconds)
        "eagain_50": (50, errno.EAGAIN, 0, "ok", 1.325),
        "eagain_51": (51, errno.EAGAIN, 0, "OSError: pread() failed: " + os.strerror(errno.EAGAIN), 1.325),
        "eio_6": (6, errno.EIO, 0, "ok", 1.26),
        "eio_7": (7, errno.EIO, 0, "OSError: pread() failed: " + os.strerror(errno.EIO), 1.26),
        "eintr": (5000, errno.EINTR, 0, "ok", 0),
        "other": (1, errno.ENOMEM, 0, "OSError: pread() failed: " + os.strerror(errno.ENOMEM), 0),
        "short": (0, 0, 7, "ok", 0),
    }
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])))
    procs = {name: subprocess.Popen([sys.executable, "-c", CHILD, path, str(f), str(e), str(c)], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for name, (f, e, c, _, _) in cases.items()}
    expected_bytes = payload[100:1100].tobytes().hex()
    for name, p in procs.items():
        out, err = p.communicate(timeout=600)
        assert p.returncode == 0, err
        seconds, outcome = out.split("\n")[:2]
        want, least = cases[name][3], cases[name][4]
        assert outcome == (want + " " + expected_bytes if want == "ok" else want), name
        assert least <= float(seconds), name   # the waits between retries really happen
