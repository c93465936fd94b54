"""The TTMModule class: time tags streamed into Python callables and written
into files, against the time-tag model of the test board (4 channels,
period 4000 ps, 12 fine bits: one hardware LSB is 976.5625 fs).

Calls that can hang by design (waits for a stream's end that does not come,
closing mid-acquisition, races of stops) are in test_ttm_waits.py."""

import datetime
import gc
import math
import os
import struct
import sys
import threading
import time

import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import ANSWER_TIMEOUT, SLOW, open_ok, wait_until

T = q.TTMModule
Ch = q.QelChannel
R, F = tb.TTM_RISING, tb.TTM_FALLING

MAGIC = 0x69B58C9FF09A8CE2
FORMAT_VERSION = 10
PERIOD_FS = 4000 * 1000
FINE_BITS = 12
NO_COUNT = 2**64 - 1
# Channel 3, rising, 0x0102030405060708: "83 08 07 06 05 04 03 02 01" in a
# binary file, "3,R,72623859790382856" in a text file.
TAG = (3, R, 0x0102030405060708)


# ---- file parsers ----------------------------------------------------------

def parse_binary(path):
    """(header, records) of a binary time-tag file: the ten header words and
    (channel, edge, timestamp) per record (edge 1 rising, 2 falling). Fails on
    a file that is not a whole header plus whole records."""
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) >= 80 and (len(data) - 80) % 9 == 0, "%s: %d bytes" % (path, len(data))
    header = list(struct.unpack_from("<10Q", data))
    assert header[:2] == [MAGIC, FORMAT_VERSION], [hex(w) for w in header[:2]]
    records = []
    for offset in range(80, len(data), 9):
        first, timestamp = struct.unpack_from("<BQ", data, offset)
        records.append((first & 0x7F, R if first & 0x80 else F, timestamp))
    return header, records


def parse_csv(path):
    """(header lines, records) of a text time-tag file."""
    with open(path) as f:
        lines = f.read().splitlines()
    header, body = lines[:4], lines[4:]
    assert [h.split(":")[0] for h in header] == [
        "# Acquistion time", "# File index", "# LSB", "# Total number of channels"], header
    records = []
    for line in body:
        channel, edge, timestamp = line.split(",")
        assert edge in ("R", "F"), line
        records.append((int(channel), R if edge == "R" else F, int(timestamp)))
    return header, records


# ---- fixtures and helpers ----------------------------------------------------

@pytest.fixture(scope="module", autouse=True)
def short_ttm_timings():
    # Taken by each time-tag module when loadModules constructs it. The grace
    # interval stays long: every stream of this file ends with its marker.
    tb.set_ttm_timings(worker_wait_ms=10, sync_refresh_ms=50, end_of_stream_grace_ms=20000)
    yield
    tb.set_ttm_timings()


class TTMBoard:
    """A board with the time-tag module (only injected tags until told
    otherwise), a backend loaded on it and one TTMModule object."""

    def __init__(self, **options):
        self.board = tb.Board(ttm=True, **options)
        self.board.ttm_set_stream(rate=0)
        self.backend = q.QelBackend()
        try:
            open_ok(self.backend, self.board)
            self.backend.loadModules()
            self.m = self.backend.getTTMModule()[0]
        except BaseException:
            self.close()
            raise

    def fresh(self):
        """Another Python object of the same library module."""
        return self.backend.getTTMModule()[0]

    def inject(self, tags):
        before = self.board.ttm_sent_count()
        self.board.ttm_inject(tags)
        assert self.board.ttm_wait_sent(before + len(tags), ANSWER_TIMEOUT)

    def close(self):
        self.backend.close()
        self.board.close()


@pytest.fixture
def ttm():
    t = TTMBoard()
    yield t
    t.close()


class Collector:
    """A data callable that keeps every list it gets and the threads it ran on."""

    def __init__(self):
        self.lists = []
        self.threads = set()

    def __call__(self, chunk):
        self.lists.append(chunk)
        self.threads.add(threading.get_ident())

    def records(self):
        return [as_tuple(x) for chunk in list(self.lists) for x in chunk]


def as_tuple(measurement):
    return (measurement.channel, int(measurement.edge), measurement.timestamp)


def stop(m):
    m.disable()
    assert m.queue_waitEmpty(ANSWER_TIMEOUT)


def in_unit_1000(timestamp):
    # 1 LSB = 4000 ps / 2^12 = 976.5625 fs = 125/128 of the unit, truncated.
    return timestamp * 125 // 128


# ---- the class -----------------------------------------------------------------

def test_class_constants_properties_and_objects(ttm):
    assert (T.HW_LSB, T.UNIT_BASE) == (0, 1e-15)
    assert (int(T.BINARY), int(T.CSV)) == (0, 1)
    assert T.file_format.BINARY == T.BINARY and T.file_format.CSV == T.CSV
    assert (ttm.m.sync_collapse, ttm.m.sync_enable_reconstruction) == (False, True)
    for name in ("sync_collapse", "sync_enable_reconstruction"):
        with pytest.raises(AttributeError):
            setattr(ttm.m, name, True)
    with pytest.raises(TypeError):
        T()
    assert ttm.fresh() is not ttm.fresh()
    ttm.board.ttm_set_lost(0x1_0000_0005)
    assert ttm.m.lost_events() == 0x1_0000_0005
    assert (ttm.m.captured_events(), ttm.m.queue_size()) == (0, 0)


def test_measurement_fields_and_ranges():
    m = T.measurement(255, Ch.FALLING, 2**64 - 1)
    assert (m.channel, m.edge, m.timestamp) == (255, Ch.FALLING, 2**64 - 1)
    assert isinstance(m.edge, Ch.edgeTrigger_type)
    m.channel, m.edge, m.timestamp = 7, Ch.RISING, 5
    assert as_tuple(m) == (7, R, 5)
    for bad in [(256, Ch.RISING, 0), (-1, Ch.RISING, 0), (0, Ch.RISING, -1), (0, Ch.RISING, 2**64)]:
        with pytest.raises(TypeError):
            T.measurement(*bad)
    with pytest.raises(TypeError):
        m.channel = 256


# ---- streaming to Python ---------------------------------------------------------

@pytest.mark.parametrize("transport", ["pty", "usb3"])
def test_injected_tags_arrive_in_order_in_the_requested_unit(transport):
    t = TTMBoard(**({"usb_serial": "QELTTM01"} if transport == "usb3" else {}))
    try:
        got = Collector()
        t.m.enable(got, unit=1000, channel_edges={1: Ch.BOTH, 3: Ch.FALLING}, default_edges=Ch.RISING)
        # One filter word per channel, the first restarting the table.
        assert t.board.ttm_filter_writes()[-4:] == [0x81, 3, 1, 2]
        assert t.board.ttm_streaming()
        tags = [(1, R, 1_000_000), (3, F, 2_000_000), (2, R, 0), (1, F, 2**40 + 3), (3, F, 2**40 + 1000)]
        t.inject(tags[:2])
        assert wait_until(lambda: len(got.records()) == 2)
        t.inject(tags[2:])
        stop(t.m)
        assert got.records()[0] == (1, R, 976_562)
        assert got.records() == [(c, e, in_unit_1000(ts)) for c, e, ts in tags]
        assert all(type(chunk) is list for chunk in got.lists)
        assert all(type(x) is T.measurement and isinstance(x.edge, Ch.edgeTrigger_type)
                   for chunk in got.lists for x in chunk)
        assert threading.get_ident() not in got.threads
        assert t.m.captured_events() == len(tags)
    finally:
        t.close()


def test_free_running_stream_arrives_whole_in_hardware_units(ttm):
    ttm.board.ttm_set_stream(rate=50000, event_channels=[1, 2, 3], max_packet_words=300)
    got = Collector()
    ttm.m.enable(got)  # hardware units, both edges everywhere
    assert ttm.board.ttm_filter_writes()[-4:] == [0x83, 3, 3, 3]
    assert ttm.board.ttm_wait_sent(3000, ANSWER_TIMEOUT)
    stop(ttm.m)
    sent = ttm.board.ttm_sent()
    assert {e for _, e, _ in sent} == {R, F}
    assert got.records() == sent
    assert ttm.m.captured_events() == len(sent)
    # The same object streams again after the queue ran empty.
    ttm.board.ttm_clear_sent()
    again = Collector()
    ttm.m.enable(again)
    assert ttm.board.ttm_wait_sent(500, ANSWER_TIMEOUT)
    stop(ttm.m)
    assert again.records() == ttm.board.ttm_sent()


def test_a_chunk_without_records_gives_an_empty_list(ttm):
    # One word per stream packet: the tag packet's header and its high word
    # can arrive in chunks of their own, without a record. The module takes
    # the packets that one read of the link brought in as one chunk, and how
    # the board's packets fall into reads is the link's business: on a
    # loaded machine all three can come in one read. So the tag goes out
    # again until a read brings a record-less part alone; every round must
    # still deliver the tag exactly once.
    ttm.board.ttm_set_stream(rate=0, min_packet_words=1, max_packet_words=1)
    for _ in range(50):
        got = Collector()
        ttm.m.enable(got)
        ttm.inject([TAG])
        stop(ttm.m)
        assert got.records() == [TAG]
        assert all(type(chunk) is list for chunk in got.lists)
        if [] in got.lists:
            break
    assert [] in got.lists


@pytest.mark.parametrize("start", ["enable", "enable_to_file"])
@pytest.mark.parametrize("edges", [{4: Ch.RISING}, {0: Ch.RISING, 255: Ch.FALLING}])
def test_a_channel_beyond_the_converter_is_refused_before_anything_is_written(ttm, tmp_path, start, edges):
    path = tmp_path / "refused.bin"
    ttm.board.clear_requests()
    with pytest.raises(ValueError):
        if start == "enable":
            ttm.m.enable(Collector(), channel_edges=edges)
        else:
            ttm.m.enable_to_file(str(path), T.BINARY, channel_edges=edges)
    assert not path.exists()
    # No edge request on any input, no filter word, no enable.
    assert [r for r in ttm.board.requests() if r[0] == "write"] == []
    assert not ttm.board.ttm_streaming()
    # Nothing stays behind: a valid start follows.
    got = Collector()
    ttm.m.enable(got)
    ttm.inject([TAG])
    stop(ttm.m)
    assert got.records() == [TAG]


def test_channel_keys_and_edges_of_the_wrong_type(ttm):
    for edges in [{256: Ch.RISING}, {-1: Ch.RISING}, {0: 1}]:
        with pytest.raises(TypeError):
            ttm.m.enable(Collector(), channel_edges=edges)
    assert not ttm.board.ttm_streaming()


def test_a_raising_callable_is_reported_and_decoding_goes_on(ttm, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((type(u.exc_value), str(u.exc_value))))
    got = Collector()

    def on_chunk(chunk):
        got(chunk)
        if chunk:
            raise ValueError("bad chunk")

    ttm.m.enable(on_chunk)
    tags = [(1, R, 10), (2, F, 20), (3, R, 30)]
    for i, tag in enumerate(tags):
        ttm.inject([tag])
        assert wait_until(lambda: len(got.records()) == i + 1)
    stop(ttm.m)
    assert got.records() == tags
    assert reported == [(ValueError, "bad chunk")] * sum(1 for chunk in got.lists if chunk)


# ---- files ---------------------------------------------------------------------

@pytest.mark.parametrize("fmt", [T.BINARY, T.CSV])
def test_defaults_write_one_file_named_exactly_the_base(ttm, tmp_path, fmt):
    path = tmp_path / "acquisition"
    ttm.board.ttm_set_lost(2)  # counted from the enable on
    before = time.time()
    ttm.m.enable_to_file(str(path), fmt)
    ttm.board.ttm_set_lost(0x1_0000_0007)
    # Channel 0 rising only, both edges elsewhere.
    assert ttm.board.ttm_filter_writes()[-4:] == [0x81, 3, 3, 3]
    ttm.inject([TAG])
    ttm.m.disable()
    after = time.time()
    assert not ttm.board.ttm_streaming()
    assert os.listdir(tmp_path) == ["acquisition"]
    if fmt == T.BINARY:
        assert path.read_bytes()[80:] == bytes.fromhex("830807060504030201")
        header, records = parse_binary(path)
        assert before * 1000 - 1000 <= header[2] <= after * 1000 + 1000
        # index, LSB numerator, conversion factor, LSB shift, channels, lost count
        assert header[3:] == [0, PERIOD_FS, 0, FINE_BITS, 4, 1, 0x1_0000_0005]
    else:
        header, records = parse_csv(path)
        assert path.read_text().splitlines()[4:] == ["3,R,72623859790382856"]
        assert header[1] == "# File index: 0"
        assert header[2].startswith("# LSB: (4000000 / 2^12) fs")
        assert header[3] == "# Total number of channels: 4"
    assert records == [TAG]


def test_file_in_a_requested_unit(ttm, tmp_path):
    path = tmp_path / "unit.bin"
    ttm.m.enable_to_file(str(path), T.BINARY, unit=1000, channel_edges={2: Ch.FALLING}, default_edges=Ch.RISING)
    assert ttm.board.ttm_filter_writes()[-4:] == [0x81, 1, 2, 1]
    ttm.inject([(1, R, 1_000_000), (2, F, 3)])
    ttm.m.disable()
    header, records = parse_binary(path)
    assert records == [(1, R, 976_562), (2, F, 2)]
    factor = header[5]
    assert factor != 0
    assert PERIOD_FS / 2**FINE_BITS * 2**64 / factor == pytest.approx(1000, rel=1e-9)


def test_file_count_and_size_limit_stop_the_acquisition(ttm, tmp_path):
    # Small stream packets: many chunks per file.
    ttm.board.ttm_set_stream(rate=0, max_packet_words=60)
    stops = []
    ttm.m.enable_to_file(str(tmp_path / "run{:d}.bin"), T.BINARY, max_file_count=3, max_file_size=2000,
                         stop_callback=lambda: stops.append(threading.get_ident()), channel_edges={})
    ttm.board.ttm_set_lost(9)
    tags = [(1 + i % 3, R if i % 2 else F, 1000 + 7 * i) for i in range(3000)]
    ttm.inject(tags)
    assert wait_until(lambda: stops)
    assert wait_until(lambda: not ttm.board.ttm_streaming())  # the module stopped itself
    assert ttm.m.queue_waitEmpty(ANSWER_TIMEOUT)
    assert sorted(os.listdir(tmp_path)) == ["run0.bin", "run1.bin", "run2.bin"]
    records = []
    for i in range(3):
        header, recs = parse_binary(tmp_path / ("run%d.bin" % i))
        assert header[3] == i
        # A file ends at the first chunk boundary past its size.
        assert len(recs) * 9 >= 2000
        # Only the last file gets the final header with the lost count.
        assert header[8:] == ([1, 9] if i == 2 else [0, NO_COUNT])
        records += recs
    assert records == tags[:len(records)]
    assert len(stops) == 1 and threading.get_ident() not in stops

    # The same object starts again.
    ttm.board.ttm_set_stream(rate=0)
    again = tmp_path / "again.bin"
    ttm.m.enable_to_file(str(again), T.BINARY)
    ttm.inject([TAG])
    ttm.m.disable()
    assert parse_binary(again)[1] == [TAG]
    assert len(stops) == 1


def test_disable_with_discard_finalizes_the_file_at_the_end_of_the_stream(ttm, tmp_path):
    ttm.board.ttm_set_stream(rate=50000, event_channels=[1, 2])
    path = tmp_path / "discard.bin"
    ttm.m.enable_to_file(str(path), T.BINARY, channel_edges={})
    ttm.board.ttm_set_lost(77)
    assert ttm.board.ttm_wait_sent(2000, ANSWER_TIMEOUT)
    ttm.m.disable(queue_discard=True)
    header, records = parse_binary(path)
    assert header[8:] == [1, 77]
    assert records == ttm.board.ttm_sent()[:len(records)]
    # The stream's end has been processed: the module starts again at once.
    ttm.board.ttm_set_stream(rate=0)
    got = Collector()
    ttm.m.enable(got)
    ttm.inject([TAG])
    stop(ttm.m)
    assert got.records() == [TAG]


def test_a_second_start_is_refused_while_the_first_acquisition_goes_on(ttm, tmp_path):
    first, second = tmp_path / "first.bin", tmp_path / "second.csv"
    ttm.m.enable_to_file(str(first), T.BINARY)
    ttm.inject([(1, R, 1)])
    # Refused on this object and on any other object of the module.
    for other in (ttm.m, ttm.fresh()):
        with pytest.raises(RuntimeError, match="^TTM is already writing to a file$"):
            other.enable_to_file(str(second), T.CSV)
        with pytest.raises(RuntimeError, match="^TTM already running$"):
            other.enable(Collector())
    assert not second.exists()
    assert ttm.board.ttm_streaming()
    ttm.inject([TAG])
    ttm.m.disable()
    header, records = parse_binary(first)
    assert records == [(1, R, 1), TAG] and header[8] == 1


@pytest.mark.parametrize("kwargs, message", [
    ({"append": True}, "^Append mode is no longer supported$"),
    ({"max_file_count": 0}, "^File count cannot be less than one$"),
])
def test_refused_writer_arguments_leave_nothing_attached(ttm, tmp_path, kwargs, message):
    path = tmp_path / "refused.bin"
    with pytest.raises(ValueError, match=message):
        ttm.m.enable_to_file(str(path), T.BINARY, **kwargs)
    assert os.listdir(tmp_path) == []
    assert not ttm.board.ttm_streaming()
    ok = tmp_path / "ok.bin"
    ttm.m.enable_to_file(str(ok), T.BINARY)
    ttm.inject([TAG])
    ttm.m.disable()
    assert parse_binary(ok)[1] == [TAG]


def test_a_file_that_cannot_be_opened_is_refused_and_nothing_sticks(ttm, tmp_path):
    # The system's refusal as Python's OSError: errno and file name kept.
    with pytest.raises(FileNotFoundError) as refused:
        ttm.m.enable_to_file(str(tmp_path / "missing" / "x.bin"), T.BINARY)
    assert (refused.value.errno, refused.value.filename) == (2, str(tmp_path / "missing" / "x.bin"))
    assert not ttm.board.ttm_streaming()
    ok = tmp_path / "ok.bin"
    ttm.m.enable_to_file(str(ok), T.BINARY)
    ttm.inject([TAG])
    ttm.m.disable()
    assert parse_binary(ok)[1] == [TAG]


# ---- refused starts, dropped objects, final header, argument ranges ---------

def _running(ttm, tmp_path):
    ttm.m.enable(Collector())
    return "^TTM already running$"


def _draining_after_a_self_stop(ttm, tmp_path):
    # The writer stops the module itself; the stream's END OF STREAM comes
    # late, so the module is stopped but not idle for a while.
    ttm.board.ttm_set_stream(rate=100000, event_channels=[1])
    ttm.board.ttm_set_faults(end="delayed", end_delay_ms=800 * SLOW)
    stops = []
    ttm.m.enable_to_file(str(tmp_path / "self.bin"), T.BINARY, max_file_size=900, stop_callback=lambda: stops.append(1))
    assert wait_until(lambda: stops)
    return "^Previous acquisition queue is not yet empty$"


@pytest.mark.parametrize("state", [_running, _draining_after_a_self_stop])
def test_a_refused_start_touches_no_existing_file_and_sticks_nowhere(ttm, tmp_path, state):
    precious = tmp_path / "precious.bin"
    precious.write_bytes(b"keep me")
    message = state(ttm, tmp_path)
    for m in (ttm.m, ttm.fresh()):
        with pytest.raises(RuntimeError, match=message):
            m.enable_to_file(str(precious), T.BINARY)
    assert precious.read_bytes() == b"keep me"
    ttm.m.disable()
    assert ttm.m.queue_waitEmpty(ANSWER_TIMEOUT)
    ttm.board.ttm_set_faults()
    ttm.board.ttm_set_stream(rate=0)
    # Not "already writing": nothing was left attached.
    ttm.m.enable_to_file(str(precious), T.BINARY)
    ttm.inject([TAG])
    ttm.m.disable()
    assert parse_binary(precious)[1] == [TAG]


def test_acquisition_of_a_dropped_object_runs_on_and_a_fresh_object_finalizes_it(ttm, tmp_path):
    path = tmp_path / "temporary.bin"
    ttm.backend.getTTMModule()[0].enable_to_file(str(path), T.BINARY)
    gc.collect()
    ttm.inject([(2, F, 5)])
    assert ttm.board.ttm_streaming()
    with pytest.raises(RuntimeError, match="^TTM is already writing to a file$"):
        ttm.fresh().enable_to_file(str(tmp_path / "other.bin"), T.BINARY)
    ttm.inject([TAG])
    ttm.board.ttm_set_lost(3)
    ttm.fresh().disable()
    assert not ttm.board.ttm_streaming()
    header, records = parse_binary(path)
    assert header[8:] == [1, 3]
    assert records == [(2, F, 5), TAG]
    assert os.listdir(tmp_path) == ["temporary.bin"]


def test_every_record_sent_lands_before_the_final_header(ttm, tmp_path):
    ttm.board.ttm_set_stream(rate=200000, event_channels=[1, 2, 3])
    lost = 0
    for i in range(3):
        ttm.board.ttm_clear_sent()
        path = tmp_path / ("last%d.bin" % i)
        ttm.m.enable_to_file(str(path), T.BINARY, channel_edges={})
        lost += i + 1
        ttm.board.ttm_set_lost(lost)  # i + 1 since the enable
        assert ttm.board.ttm_wait_sent(2000 * (i + 1), ANSWER_TIMEOUT)
        ttm.m.disable()
        header, records = parse_binary(path)
        assert header[8:] == [1, i + 1]
        assert records == ttm.board.ttm_sent()


NEGATIVE_OR_NOT_FINITE = [
    {"max_file_acquistion_time": -1.0},
    {"max_file_acquistion_time": -0.5},
    {"max_file_acquistion_time": datetime.timedelta(seconds=-1)},
    {"max_file_acquistion_time": datetime.timedelta(microseconds=-1)},
    {"max_file_acquistion_time": math.nan},
    {"max_file_acquistion_time": math.inf},
    # Past what the writer's nanosecond clock can hold: it would cycle files
    # at every chunk.
    {"max_file_acquistion_time": datetime.timedelta(days=110000)},
    {"max_file_acquistion_time": 1e10},
]


@pytest.mark.parametrize("kwargs", NEGATIVE_OR_NOT_FINITE)
def test_negative_infinite_or_overlong_file_time_is_refused(ttm, tmp_path, kwargs):
    path = tmp_path / "time.bin"
    with pytest.raises(ValueError):
        ttm.m.enable_to_file(str(path), T.BINARY, **kwargs)
    assert not path.exists() and not ttm.board.ttm_streaming()


@pytest.mark.parametrize("timeout", [-1.0, -0.0005, -2**33, math.nan, math.inf, -math.inf, 4294967.296, 1e10])
def test_negative_infinite_or_overlong_wait_is_refused(ttm, timeout):
    with pytest.raises(ValueError):
        ttm.m.queue_waitEmpty(timeout)
    ttm.m.enable(Collector())
    with pytest.raises(ValueError):
        ttm.m.queue_waitEmpty(timeout)
    stop(ttm.m)


@pytest.mark.parametrize("value", [0.0, 0.5, 3600.0, datetime.timedelta(0), datetime.timedelta(hours=1)])
def test_file_times_that_are_accepted(ttm, tmp_path, value):
    path = tmp_path / "time.bin"
    ttm.m.enable_to_file(str(path), T.BINARY, max_file_acquistion_time=value)
    ttm.inject([TAG])
    ttm.m.disable()
    assert parse_binary(path)[1] == [TAG]
    assert os.listdir(tmp_path) == ["time.bin"]


# ---- stream integrity ----------------------------------------------------------

@pytest.mark.parametrize("fault", [{"bad_crc_packet": 6}, {"garbage_before_packet": 6}])
def test_a_damaged_link_is_counted_and_no_record_is_invented(ttm, fault):
    ttm.board.ttm_set_stream(rate=100000, max_packet_words=64)
    ttm.board.ttm_set_faults(**fault)
    got = Collector()
    # The sync input on its rising edge only: a high word then can be no tag,
    # which settles soon after the gap where the board's framing goes on.
    ttm.m.enable(got, channel_edges={0: Ch.RISING}, default_edges=Ch.BOTH)
    assert ttm.board.ttm_wait_sent(3000, 10 * SLOW)
    stop(ttm.m)
    state = ttm.m.get_acquisition_state()
    assert (state.running, state.stream_ended, state.ended_without_marker) == (False, True, False)
    assert state.stream_gaps >= 1 and state.incomplete
    assert (state.host_lost_chunks, state.host_lost_words) == (0, 0)
    sent = [tuple(t) for t in ttm.board.ttm_sent()]
    have = got.records()
    # Every record is one the board sent, in the board's order.
    positions = {t: i for i, t in enumerate(sent)}
    order = [positions.get(r) for r in have]
    assert None not in order and order == sorted(order)
    if "garbage_before_packet" in fault:
        # Garbage lost no word, but the gap it reports costs the tag packet
        # held there (its completion cannot be told from a later packet's
        # words) and those up to where the framing is settled: one run of the
        # board's tags, counted with their packets' headers and high words;
        # nothing else.
        lost = len(sent) - len(have)
        start = next((i for i, (a, b) in enumerate(zip(have, sent)) if a != b), len(have))
        assert have == sent[:start] + sent[start + lost:]
        if lost:
            assert lost + 2 <= state.skipped_words <= 3 * lost
        else:
            assert state.skipped_words == 0


def test_tags_the_board_cannot_send_are_dropped_and_counted(ttm):
    # Rising edges only: a falling tag, or one on a channel beyond the
    # converter's four, is no data of this board.
    got = Collector()
    ttm.m.enable(got, default_edges=Ch.RISING)
    ttm.inject([(1, R, 100), (1, F, 101), (5, R, 102), (2, R, 103)])
    stop(ttm.m)
    assert got.records() == [(1, R, 100), (2, R, 103)]
    state = ttm.m.get_acquisition_state()
    assert state.skipped_words == 2 and state.incomplete


def test_acquisition_state_of_a_clean_stream(ttm):
    state = ttm.m.get_acquisition_state()
    assert (state.running, state.stream_ended, state.incomplete) == (False, True, False)
    ttm.m.enable(Collector())
    assert ttm.m.get_acquisition_state().running
    ttm.inject([TAG])
    stop(ttm.m)
    state = ttm.m.get_acquisition_state()
    assert (state.stream_gaps, state.skipped_words, state.host_lost_chunks, state.host_lost_words,
            state.omitted_syncs, state.ignored_markers, state.incomplete) == (0, 0, 0, 0, 0, 0, False)


def test_queue_limit_setter(ttm):
    default = ttm.m.get_queue_limit()
    assert 0 < default <= 2**30
    ttm.m.set_queue_limit(123456)
    assert ttm.fresh().get_queue_limit() == 123456
    with pytest.raises(ValueError, match="at least 1 byte"):
        ttm.m.set_queue_limit(0)
    with pytest.raises(TypeError):
        ttm.m.set_queue_limit(-1)
    assert ttm.m.get_queue_limit() == 123456


@pytest.mark.parametrize("waiter", ["disable", "queue_waitEmpty"])
def test_a_full_disk_reaches_the_caller(ttm, waiter):
    # /dev/full takes nothing: the first chunk fails, the writer stops the
    # acquisition itself, and the next call that waits raises its text.
    stops = []
    ttm.m.enable_to_file("/dev/full", T.BINARY, stop_callback=lambda: stops.append(1), channel_edges={})
    ttm.inject([TAG])
    assert wait_until(lambda: stops)
    with pytest.raises(RuntimeError, match="/dev/full.*No space left on device"):
        if waiter == "disable":
            ttm.m.disable()
        else:
            ttm.m.queue_waitEmpty(10 * SLOW)
    # Reported once; the module is usable again.
    ttm.m.disable()
    assert ttm.m.queue_waitEmpty(10 * SLOW)
    got = Collector()
    ttm.m.enable(got)
    ttm.inject([TAG])
    stop(ttm.m)
    assert got.records() == [TAG]
