"""Time-tag files back into NumPy arrays: read_ttm_file and iter_ttm_file on
what enable_to_file wrote from the test board (4 channels, one hardware LSB
976.5625 fs), on files made here byte by byte, on cycled series, and on
truncated, foreign and damaged files (records whose channel the header does
not have among them), and the errors' path, offset, line and errno."""

import errno
import os
import random
import struct
import threading

import numpy as np
import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import ANSWER_TIMEOUT, wait_until
from test_ttm import short_ttm_timings, ttm  # noqa: F401 (fixtures)

T = q.TTMModule
R, F = tb.TTM_RISING, tb.TTM_FALLING
MAGIC = 0x69B58C9FF09A8CE2
MAX64 = 2**64 - 1
TEXT_HEADER = ("# Acquistion time: 2024-03-05 14:07:09 UTC\n# File index: 0\n"
               "# LSB: (4000000 / 2^12) fs ~= 976.562 fs\n# Total number of channels: %d\n")


def as_tuples(array):
    return [(int(r["channel"]), int(r["edge"]), int(r["timestamp"])) for r in array]


def binary_header(index=0, factor=0, channels=4, flag=1, lost=5, version=10):
    return struct.pack("<10Q", MAGIC, version, 1709647629123, index, 4000000, factor, 12, channels, flag, lost)


def binary_records(records):
    return b"".join(struct.pack("<BQ", c | (0x80 if e == R else 0), t) for c, e, t in records)


def text_records(records):
    return "".join("%d,%s,%d\n" % (c, "R" if e == R else "F", t) for c, e, t in records).encode()


# ---- what the writer wrote --------------------------------------------------------

@pytest.mark.parametrize("fmt", [T.BINARY, T.CSV])
@pytest.mark.parametrize("unit", [0, 1000])
def test_board_files_read_back_exactly(ttm, tmp_path, fmt, unit):
    path = tmp_path / "run"
    ttm.m.enable_to_file(str(path), fmt, unit=unit, channel_edges={})
    tags = [(1 + i % 3, R if i % 2 else F, 0x1_0000_0000 + 977 * i * i) for i in range(5000)]
    ttm.inject(tags)
    ttm.m.disable()
    sent = ttm.board.ttm_sent()
    if unit:
        sent = [(c, e, t * 125 // 128) for c, e, t in sent]  # 976.5625 fs in ps

    header, records = q.read_ttm_file(path)
    assert records.dtype == np.dtype({"names": ["channel", "edge", "timestamp"],
                                      "formats": [np.uint8, np.uint8, np.uint64],
                                      "offsets": [0, 1, 8], "itemsize": 16})
    assert as_tuples(records) == sent
    assert header["format"] == fmt
    assert (header["file_index"], header["channel_count"], header["lsb_numerator"], header["lsb_shift"]) == \
        (0, 4, 4000000, 12)
    assert header["unit_fs"] == pytest.approx(unit or 976.5625, rel=1e-9)
    assert (header["conversion_factor"] != 0) == bool(unit)
    assert header["lost_valid"] == (fmt == T.BINARY)

    blocks = list(q.iter_ttm_file(str(path), block_tags=777))
    assert [len(b) for b in blocks[:-1]] == [777] * (len(blocks) - 1)
    assert as_tuples(np.concatenate(blocks)) == sent


def test_cycled_series_from_the_board_in_index_order(ttm, tmp_path):
    ttm.board.ttm_set_stream(rate=0, max_packet_words=60)
    stops = []
    ttm.m.enable_to_file(str(tmp_path / "run{:d}.bin"), T.BINARY, max_file_count=3, max_file_size=2000,
                         stop_callback=lambda: stops.append(1), channel_edges={})
    tags = [(1 + i % 3, R if i % 2 else F, 1000 + 7 * i) for i in range(3000)]
    ttm.inject(tags)
    assert wait_until(lambda: stops)
    assert ttm.m.queue_waitEmpty(ANSWER_TIMEOUT)

    it = q.iter_ttm_file(str(tmp_path / "run{:d}.bin"), 100, series=True)
    got, indexes = [], []
    for block in it:
        assert len(block) <= 100
        indexes.append(it.header["file_index"])
        assert it.path == str(tmp_path / ("run%d.bin" % it.header["file_index"]))
        got += as_tuples(block)
    assert sorted(set(indexes)) == [0, 1, 2] and indexes == sorted(indexes)
    # Each file read alone gives its share, in the same order.
    alone = []
    for i in range(3):
        header, records = q.read_ttm_file(tmp_path / ("run%d.bin" % i))
        assert header["file_index"] == i and header["lost_valid"] == (i == 2)
        alone += as_tuples(records)
    assert got == alone == tags[:len(got)]
    assert len(got) * 9 >= 2 * 2000


def test_files_made_byte_by_byte(tmp_path):
    # Binary: the extremes of a record.
    records = [(0, R, 0), (127, F, MAX64), (5, R, 1)]
    path = tmp_path / "made.bin"
    path.write_bytes(binary_header(index=4, channels=128, flag=0, lost=MAX64) + binary_records(records))
    header, array = q.read_ttm_file(path)
    assert as_tuples(array) == records
    assert (header["file_index"], header["lost_valid"], header["lost_count"]) == (4, False, 0)
    assert header["acquisition_time_ms"] == 1709647629123

    # Text: more than 128 channels.
    records = [(255, F, MAX64), (200, R, 0), (128, F, 3)]
    path = tmp_path / "made.csv"
    path.write_bytes((TEXT_HEADER % 256).encode() + text_records(records))
    header, array = q.read_ttm_file(path)
    assert as_tuples(array) == records
    assert header["channel_count"] == 256 and header["format"] == T.CSV
    assert header["acquisition_time_text"] == "2024-03-05 14:07:09 UTC"
    assert header["acquisition_time_ms"] == 1709647629000


@pytest.mark.parametrize("content, fmt, size", [(b"", T.CSV, 0), (binary_header(), T.BINARY, 80),
                                                ((TEXT_HEADER % 4).encode(), T.CSV, len(TEXT_HEADER % 4))])
def test_empty_files(tmp_path, content, fmt, size):
    path = tmp_path / "empty"
    path.write_bytes(content)
    header, array = q.read_ttm_file(path)
    assert (header["format"], header["header_size"], len(array)) == (fmt, size, 0)
    assert array.dtype.names == ("channel", "edge", "timestamp")
    assert list(q.iter_ttm_file(path)) == []


# ---- truncated, foreign and damaged files ---------------------------------------

GOOD = [(3, R, 5), (2, F, MAX64), (0, R, 0)]
BIN = binary_header() + binary_records(GOOD)
TXT = (TEXT_HEADER % 4).encode() + text_records(GOOD)
L2 = len(TEXT_HEADER % 4) + len("3,R,5\n")

L3 = L2 + len("2,F,%d\n" % MAX64)


def flipped(data, at, value):
    return data[:at] + bytes([value]) + data[at + 1:]


DAMAGED = [
    # name, bytes, records before the fault (None: the header), offset, text line (None: binary), words of the
    # reason
    ("binary cut in a record", BIN[:-4], 2, 98, None, "truncated"),
    ("binary cut in the header", BIN[:50], None, 50, None, "truncated"),
    ("foreign", b"PK\x03\x04" + bytes(100), None, 0, None, "not a time-tag file"),
    ("binary version 9", binary_header(version=9) + binary_records(GOOD), None, 8, None, "version 9"),
    # Channel 2 with a flipped bit is 34; channel 4 is not one of 4 channels.
    ("binary channel bit flipped", flipped(BIN, 89, 0x22), 1, 89, None, "channel 34 is not below"),
    ("binary channel of the count", flipped(BIN, 98, 0x84), 2, 98, None, "channel count 4"),
    ("text bad edge", TXT[:L2 + 2] + b"X" + TXT[L2 + 3:], 1, L2 + 2, 6, "edge"),
    ("text edge 3", TXT[:L2 + 2] + b"3" + TXT[L2 + 3:], 1, L2 + 2, 6, "edge"),
    ("text channel of the count", TXT[:L3] + b"4" + TXT[L3 + 1:], 2, L3, 7, "channel 4 is not below"),
    ("text timestamp too large", TXT[:L2 + 4] + b"18446744073709551616" + TXT[L2 + 24:], 1, L2 + 4, 6, "2^64"),
    ("text last line cut", TXT[:-1], 2, len(TXT) - len("0,R,0\n"), 7, "cut short"),
    ("text header line damaged", TXT.replace(b"# File index: 0", b"# File index: x"), None,
     TXT.index(b"# File index: ") + 14, 2, "line 2"),
]


@pytest.mark.parametrize("name, content, before, offset, line, reason", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_files_give_the_records_before_then_path_and_offset(tmp_path, name, content, before, offset, line,
                                                                    reason):
    path = tmp_path / "damaged"
    path.write_bytes(content)

    with pytest.raises(q.TTMFileError) as info:
        q.read_ttm_file(path)
    e = info.value
    assert isinstance(e, ValueError)
    assert (e.path, e.offset, e.line) == (str(path), offset, line)
    assert reason in e.reason
    assert str(path) in str(e) and "(byte %d)" % offset in str(e)
    assert as_tuples(e.records) == GOOD[:before or 0]
    assert (e.header is None) == (before is None)

    if before is None:
        with pytest.raises(q.TTMFileError):
            q.iter_ttm_file(path)
        return
    it = q.iter_ttm_file(path, block_tags=1)
    got = []
    with pytest.raises(q.TTMFileError) as info:
        for block in it:
            got += as_tuples(block)
    assert got == GOOD[:before]
    assert (info.value.offset, info.value.line) == (offset, line) and len(info.value.records) == 0
    assert info.value.header["channel_count"] == 4
    with pytest.raises(q.TTMFileError):
        next(it)


def test_garbage_after_a_valid_header_is_refused_at_its_first_impossible_channel(tmp_path):
    rng = random.Random(52)
    garbage = bytes(rng.randrange(256) for _ in range(900))
    path = tmp_path / "garbage.bin"
    path.write_bytes(binary_header(channels=4) + garbage)
    first = next(i for i in range(100) if garbage[9 * i] & 0x7F >= 4)
    with pytest.raises(q.TTMFileError) as info:
        q.read_ttm_file(path)
    assert info.value.offset == 80 + 9 * first and info.value.line is None
    want = [(b & 0x7F, R if b & 0x80 else F, struct.unpack_from("<Q", garbage, 9 * i + 1)[0])
            for i, b in enumerate(garbage[0:9 * first:9])]
    assert as_tuples(info.value.records) == want


def test_system_errors_keep_errno_text_file_name_and_offset(tmp_path):
    missing = tmp_path / "missing.bin"
    for call in (lambda: q.read_ttm_file(missing), lambda: q.iter_ttm_file(missing)):
        with pytest.raises(FileNotFoundError) as info:
            call()
        e = info.value
        assert (e.errno, e.filename, e.offset) == (errno.ENOENT, str(missing), None)
        assert e.strerror == os.strerror(errno.ENOENT)
    with pytest.raises(FileNotFoundError) as info:
        q.iter_ttm_file(str(tmp_path / "run{:d}.bin"), series=True)
    assert info.value.filename == str(tmp_path / "run0.bin")
    # A directory opens, and its first read fails.
    with pytest.raises(IsADirectoryError) as info:
        q.read_ttm_file(tmp_path)
    assert (info.value.errno, info.value.filename, info.value.offset) == (errno.EISDIR, str(tmp_path), 0)
    (tmp_path / "x.bin").write_bytes(BIN)
    with pytest.raises(ValueError):
        q.iter_ttm_file(tmp_path / "x.bin", block_tags=0)


def series_of_three(tmp_path, file1):
    """run0.bin and run2.bin of one acquisition, with file1 as run1.bin."""
    records = [[(1, R, 10)], [(2, F, 20)], [(3, R, 30)]]
    for i in (0, 2):
        (tmp_path / ("run%d.bin" % i)).write_bytes(binary_header(index=i) + binary_records(records[i]))
    file1(tmp_path / "run1.bin")
    return str(tmp_path / "run{:d}.bin")


def test_a_series_names_the_file_that_failed(tmp_path):
    # Records of file 1 damaged: its path and header.
    pattern = series_of_three(tmp_path, lambda p: p.write_bytes(
        binary_header(index=1) + binary_records([(2, F, 20)]) + bytes([0x7F]) + bytes(8)))
    it = q.iter_ttm_file(pattern, series=True)
    assert as_tuples(next(it)) == [(1, R, 10)]
    assert as_tuples(next(it)) == [(2, F, 20)]
    with pytest.raises(q.TTMFileError) as info:
        next(it)
    e = info.value
    assert (e.path, e.offset) == (str(tmp_path / "run1.bin"), 89)
    assert e.header["file_index"] == 1

    # File 1's header at fault: its path, no header.
    pattern = series_of_three(tmp_path, lambda p: p.write_bytes(binary_header(index=1, version=9)))
    it = q.iter_ttm_file(pattern, series=True)
    assert as_tuples(next(it)) == [(1, R, 10)]
    with pytest.raises(q.TTMFileError) as info:
        next(it)
    assert (info.value.path, info.value.offset, info.value.header) == (str(tmp_path / "run1.bin"), 8, None)

    # File 1 that the system cannot read: the OSError names it, not file 0.
    def directory(p):
        p.unlink(missing_ok=True)
        p.mkdir()
    pattern = series_of_three(tmp_path, directory)
    it = q.iter_ttm_file(pattern, series=True)
    assert as_tuples(next(it)) == [(1, R, 10)]
    with pytest.raises(IsADirectoryError) as info:
        next(it)
    assert (info.value.filename, info.value.offset) == (str(tmp_path / "run1.bin"), 0)
    assert it.path == str(tmp_path / "run0.bin")


def test_arrays_outlive_the_iterator_and_threads_share_one(tmp_path):
    records = [(i % 128, R if i % 3 else F, i * 1000) for i in range(20000)]
    path = tmp_path / "many.bin"
    path.write_bytes(binary_header(channels=128) + binary_records(records))
    it = q.iter_ttm_file(path, block_tags=64)
    blocks, lock = [], threading.Lock()

    def take():
        for block in it:
            with lock:
                blocks.append(block)

    threads = [threading.Thread(target=take) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    del it
    # Every record once; blocks are whole and may come in any order.
    got = sorted(r for b in blocks for r in as_tuples(b))
    assert got == sorted(records)
