"""TTMModule.enable_arrays: time tags pushed into Python as NumPy structured
arrays, against the time-tag model of the test board (the same board and
helpers as test_ttm.py). The arrays must carry exactly what the list path
carries; chunks that queue while the interpreter lock is busy come as one
array; the module's guarantees (queue_waitEmpty, queue_discard, refused
starts) hold for the Python calls, not only for the library's."""

import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import ANSWER_TIMEOUT, SLOW, assert_clean, run_isolated, wait_until
from test_ttm import TAG, Collector, TTMBoard, short_ttm_timings, stop, ttm  # noqa: F401 (fixtures)

T = q.TTMModule
Ch = q.QelChannel
R, F = tb.TTM_RISING, tb.TTM_FALLING


class ArrayCollector:
    """A callable that keeps every array it gets, the threads it ran on, and
    whether a call is running."""

    def __init__(self, pause=0.0, gate=None):
        self.arrays = []
        self.threads = set()
        self.in_call = False
        self.pause = pause
        self.gate = gate

    def __call__(self, records):
        self.in_call = True
        try:
            if self.gate is not None:
                self.gate.wait(ANSWER_TIMEOUT)
            if self.pause:
                time.sleep(self.pause)
            self.arrays.append(records)
            self.threads.add(threading.get_ident())
        finally:
            self.in_call = False

    def records(self):
        return rows(list(self.arrays))


def rows(arrays):
    """(channel, edge, timestamp) per record, as the list path's as_tuple."""
    if not arrays:
        return []
    return [tuple(int(v) for v in r) for r in np.concatenate(arrays).tolist()]


@pytest.fixture(params=["pty", "usb3"])
def board(request):
    t = TTMBoard(**({"usb_serial": "QELTTMA1"} if request.param == "usb3" else {}))
    yield t
    t.close()


# ---- the same records as the list path ------------------------------------------

# Sync reconstruction: real syncs on a grid of P tag units from T0, three
# missing (k = 5, 6, 7) before an event; the module fills them in.
P = 1 << 30
T0 = 0x5000000000
SYNC_TAGS = ([(0, R, T0 + k * P) for k in range(5)] + [(2, F, T0 + 7 * P + P // 2), (0, R, T0 + 8 * P),
                                                      (1, R, T0 + 8 * P + 5)])

CASES = {
    # Quiet inputs, a unit and edge filters: the falling tag on channel 2 and
    # the tag of channel 5 (beyond the converter) are dropped by the module.
    "unit_and_filters": dict(
        tags=[(1, R, 1_000_000), (3, F, 2_000_000), (2, R, 0), (2, F, 7), (1, F, 2**40 + 3), (5, R, 9),
              (3, F, 2**40 + 1000)],
        kwargs=dict(unit=1000, channel_edges={1: Ch.BOTH, 3: Ch.FALLING}, default_edges=Ch.RISING)),
    "hardware_units_wide_timestamps": dict(
        tags=[(1, R, 0), (2, F, 0xFFFFF000), (3, R, 2**54 + 1), (1, F, 0xFFFFFFFFFF000000),
              (2, R, 0xFFFFFFFFFFFFFF00)],
        kwargs={}),
    "sync_reconstruction": dict(tags=SYNC_TAGS, kwargs=dict(channel_edges={0: Ch.RISING}), sync=True),
}


def run_lists(t, tags, kwargs):
    got = Collector()
    t.m.enable(got, **kwargs)
    t.inject(tags)
    stop(t.m)
    return got.records()


@pytest.mark.parametrize("case", list(CASES))
def test_arrays_carry_the_records_of_the_list_path(board, case):
    c = CASES[case]
    if c.get("sync"):
        board.board.ttm_set_stream(rate=0, tag_clock=0, sync_period_lsb=P)
        # The module learns the sync period from the board a little later:
        # until then there is nothing to reconstruct.
        assert wait_until(lambda: len(run_lists(board, c["tags"], c["kwargs"])) > len(c["tags"]), step=0.05)
    lists = run_lists(board, c["tags"], c["kwargs"])
    got = ArrayCollector()
    board.m.enable_arrays(got, **c["kwargs"])
    board.inject(c["tags"])
    stop(board.m)
    assert got.records() == lists
    assert lists  # the cases deliver something
    assert all(type(a) is np.ndarray and a.dtype == T.measurement_dtype and a.ndim == 1 for a in got.arrays)
    assert threading.get_ident() not in got.threads
    assert board.m.captured_events() == len(lists)
    if c.get("sync"):
        assert len(lists) == len(c["tags"]) + 3


def test_a_free_running_stream_arrives_whole(board):
    board.board.ttm_set_stream(rate=50000, event_channels=[1, 2, 3], max_packet_words=300)
    got = ArrayCollector()
    board.m.enable_arrays(got)
    assert board.board.ttm_wait_sent(3000, ANSWER_TIMEOUT)
    stop(board.m)
    assert got.records() == [tuple(t) for t in board.board.ttm_sent()]


def test_the_dtype_and_its_fields():
    dt = T.measurement_dtype
    assert dt.names == ("channel", "edge", "timestamp")
    assert [dt.fields[n][0] for n in dt.names] == [np.dtype(np.uint8), np.dtype(np.uint8), np.dtype(np.uint64)]
    assert dt.itemsize == 16
    assert int(Ch.RISING) == R and int(Ch.FALLING) == F


def test_a_chunk_without_records_gives_an_empty_array(ttm):
    # As the list test: one word per stream packet, until a read of the link
    # brings a record-less part alone.
    ttm.board.ttm_set_stream(rate=0, min_packet_words=1, max_packet_words=1)
    for _ in range(50):
        got = ArrayCollector()
        ttm.m.enable_arrays(got)
        ttm.inject([TAG])
        stop(ttm.m)
        assert got.records() == [TAG]
        if any(len(a) == 0 for a in got.arrays):
            break
    empty = [a for a in got.arrays if len(a) == 0]
    assert empty and all(a.dtype == T.measurement_dtype for a in empty)


def test_an_array_keeps_its_records_after_the_call_disable_and_close(ttm):
    got = ArrayCollector()
    ttm.m.enable_arrays(got)
    tags = [(1, R, 10), (2, F, 20), (3, R, 30)]
    for i, tag in enumerate(tags):
        ttm.inject([tag])
        assert wait_until(lambda: len(got.records()) == i + 1)
    kept = [a for a in got.arrays if len(a)]
    ttm.m.disable()
    assert rows(kept) == tags
    assert ttm.m.queue_waitEmpty(ANSWER_TIMEOUT)
    ttm.backend.close()
    got.arrays.clear()
    import gc
    gc.collect()
    assert rows(kept) == tags
    # Each array owns its records: writable, and no other array sees a change.
    kept[0]["timestamp"][0] = 99
    assert rows(kept)[0] == (1, R, 99) and rows(kept[1:]) == tags[1:]
    assert not any(np.shares_memory(a, b) for i, a in enumerate(kept) for b in kept[i + 1:])


def test_chunks_queued_while_the_lock_is_held_come_as_one_array_in_order(ttm):
    got = ArrayCollector()
    ttm.m.enable_arrays(got)
    batches = [[(1 + i % 3, R if i % 2 else F, 1000 * i + j) for j in range(3)] for i in range(6)]
    # Each batch goes out by itself while this thread keeps the interpreter
    # lock: the module decodes them, but no Python call can run.
    ttm.board.ttm_inject_holding_lock(batches, pause_ms=30)
    want = [t for b in batches for t in b]
    assert wait_until(lambda: len(got.records()) == len(want))
    stop(ttm.m)
    assert got.records() == want
    with_data = [a for a in got.arrays if len(a)]
    assert len(with_data) < len(batches), [len(a) for a in with_data]


def test_a_raising_callable_is_reported_and_delivery_goes_on(ttm, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda u: reported.append((type(u.exc_value), str(u.exc_value), u.object)))
    got = ArrayCollector()

    def on_array(records):
        got(records)
        if len(records):
            raise ValueError("bad array")

    ttm.m.enable_arrays(on_array)
    tags = [(1, R, 10), (2, F, 20), (3, R, 30)]
    for i, tag in enumerate(tags):
        ttm.inject([tag])
        assert wait_until(lambda: len(got.records()) == i + 1)
    stop(ttm.m)
    assert got.records() == tags
    assert reported == [(ValueError, "bad array", "TTMModule array callback")] * sum(1 for a in got.arrays if len(a))


# ---- the module's guarantees hold for the Python calls ----------------------------

def test_queue_waitEmpty_returns_after_the_last_call(ttm):
    # A slow callable: the module's worker is through long before Python.
    ttm.board.ttm_set_stream(rate=20000, event_channels=[1, 2])
    got = ArrayCollector(pause=0.02)
    ttm.m.enable_arrays(got)
    assert ttm.board.ttm_wait_sent(1000, ANSWER_TIMEOUT)
    ttm.m.disable()
    assert ttm.m.queue_waitEmpty(ANSWER_TIMEOUT)
    assert not got.in_call
    assert got.records() == [tuple(t) for t in ttm.board.ttm_sent()]


def test_a_start_waits_for_the_arrays_still_on_their_way(ttm, tmp_path):
    gate = threading.Event()
    got = ArrayCollector(gate=gate)
    ttm.m.enable_arrays(got)
    ttm.inject([TAG])
    ttm.m.disable()
    # The library's stream has ended; the call with the tag has not returned.
    assert wait_until(lambda: ttm.m.get_acquisition_state().stream_ended and got.in_call)
    for start in (lambda m: m.enable(Collector()), lambda m: m.enable_arrays(ArrayCollector()),
                  lambda m: m.enable_to_file(str(tmp_path / "refused.bin"), T.BINARY),
                  lambda m: m.enable_buffered(100)):
        for m in (ttm.m, ttm.fresh()):
            with pytest.raises(RuntimeError, match="^Previous acquisition queue is not yet empty$"):
                start(m)
    assert not (tmp_path / "refused.bin").exists()
    assert not ttm.m.queue_waitEmpty(0.05)
    gate.set()
    assert ttm.m.queue_waitEmpty(ANSWER_TIMEOUT)
    assert got.records() == [TAG]
    again = Collector()
    ttm.m.enable(again)
    ttm.inject([TAG])
    stop(ttm.m)
    assert again.records() == [TAG]


@pytest.mark.parametrize("how", ["queue_discard", "disable_discard"])
def test_no_call_after_a_discard_returns(ttm, how):
    ttm.board.ttm_set_stream(rate=50000, event_channels=[1, 2, 3])
    got = ArrayCollector(pause=0.01)
    ttm.m.enable_arrays(got)
    assert ttm.board.ttm_wait_sent(2000, ANSWER_TIMEOUT)
    assert wait_until(lambda: got.arrays)
    if how == "queue_discard":
        ttm.m.disable()
        ttm.m.queue_discard()
    else:
        ttm.m.disable(queue_discard=True)
    assert not got.in_call
    calls = len(got.arrays)
    time.sleep(0.1)
    assert len(got.arrays) == calls
    # What did come is what the board sent, in order, from the start.
    have = got.records()
    assert have == [tuple(t) for t in ttm.board.ttm_sent()][:len(have)]
    assert ttm.m.queue_waitEmpty(ANSWER_TIMEOUT)
    ttm.board.ttm_set_stream(rate=0)
    again = ArrayCollector()
    ttm.m.enable_arrays(again)
    ttm.inject([TAG])
    stop(ttm.m)
    assert again.records() == [TAG] and len(got.arrays) == calls


def test_a_slow_callable_drops_and_counts_records_and_never_backs_the_stream_up(ttm):
    # The records waiting for Python are bounded by the module's queue limit
    # (in bytes, 16 a record: 4096 here). The slow callable lets them reach
    # the bound: the arrays' sink drops whole chunks and counts them, the
    # worker never waits, so the link drops nothing and the decoder sees no
    # gap. What arrives is what the board sent, in order, minus the drops.
    ttm.m.set_queue_limit(4096 * 16)
    ttm.board.ttm_set_stream(rate=200000, event_channels=[1, 2, 3])
    got = ArrayCollector(pause=0.05)
    ttm.m.enable_arrays(got)
    assert ttm.board.ttm_wait_sent(10000, ANSWER_TIMEOUT)
    stop(ttm.m)
    sent = [tuple(t) for t in ttm.board.ttm_sent()]
    have = got.records()
    state = ttm.m.get_acquisition_state()
    assert (state.host_lost_chunks, state.stream_gaps, state.skipped_words) == (0, 0, 0)
    dropped = state.sink_lost["arrays"]
    assert dropped > 0 and state.incomplete
    assert len(have) + dropped == len(sent)
    # A subsequence of the records sent: nothing invented, order kept.
    it = iter(sent)
    assert all(r in it for r in have)


@pytest.mark.parametrize("start", ["enable", "enable_arrays"])
@pytest.mark.parametrize("kwargs, error", [
    (dict(channel_edges={4: Ch.RISING}), ValueError),
    (dict(channel_edges={256: Ch.RISING}), TypeError),
    (dict(channel_edges={0: 1}), TypeError),
    (dict(unit=-1), TypeError),
])
def test_arguments_are_checked_as_for_enable(ttm, start, kwargs, error):
    with pytest.raises(error):
        getattr(ttm.m, start)(ArrayCollector(), **kwargs)
    assert not ttm.board.ttm_streaming()
    with pytest.raises(TypeError):
        ttm.m.enable_arrays(42)
    # None: no callable; the stream runs and goes nowhere.
    ttm.m.enable_arrays(None)
    ttm.inject([TAG])
    stop(ttm.m)
    assert ttm.m.captured_events() == 1


# ---- waits, closing and exit, in a fresh interpreter ---------------------------

ISOLATED = """
tb.set_ttm_timings(worker_wait_ms=10, sync_refresh_ms=50, end_of_stream_grace_ms=20000)
board = tb.Board(ttm=True)
board.ttm_set_stream(rate=0)
b = open_loaded(board)
m = b.getTTMModule()[0]
T = q.TTMModule
TAG = (3, tb.TTM_RISING, 0x0102030405060708)

def inject(tags):
    before = board.ttm_sent_count()
    board.ttm_inject(tags)
    assert board.ttm_wait_sent(before + len(tags), ANSWER_TIMEOUT)

def outcome(call):
    try:
        call()
        return "no error"
    except RuntimeError as e:
        return str(e)
"""


def test_waiting_calls_inside_the_callable_raise_and_disable_works():
    proc = run_isolated(ISOLATED + textwrap.dedent("""
        seen = []
        def on_array(records):
            if len(records) and not seen:
                seen.append(outcome(m.queue_waitEmpty))
                seen.append(outcome(m.queue_discard))
                seen.append(outcome(lambda: m.disable(queue_discard=True)))
                seen.append(outcome(lambda: m.enable_to_file("x.bin", T.BINARY)))
                seen.append(outcome(lambda: m.enable(lambda c: None)))
                seen.append(outcome(m.disable))
        m.enable_arrays(on_array)
        inject([TAG])
        assert wait_until(lambda: len(seen) == 6)
        print(m.queue_waitEmpty(ANSWER_TIMEOUT))
        for s in seen:
            print(s.split(":")[0])
        b.close()
        board.close()
    """))
    assert_clean(proc)
    assert proc.stdout.splitlines() == [
        "True",
        "queue_waitEmpty() cannot be called from a callback of this TTMModule",
        "queue_discard() cannot be called from a callback of this TTMModule",
        "disable(queue_discard=True) cannot be called from a callback of this TTMModule",
        "enable_to_file() cannot be called from a callback of this TTMModule",
        "TTM already running",
        "no error",
    ]


def test_a_start_from_the_callable_is_refused_while_its_records_wait():
    # The queue towards Python is full after the stream's end: a start from
    # the callable (the only thread that empties it) must be refused, not
    # wait for it (and take close() down with it).
    proc = run_isolated(ISOLATED + textwrap.dedent("""
        m.set_queue_limit(4096)  # 256 records may wait for Python
        go = threading.Event()
        seen = []
        def on_array(records):
            if len(records) and not seen:
                assert go.wait(ANSWER_TIMEOUT)
                seen.append(outcome(lambda: m.enable_buffered(100)))
        m.enable_arrays(on_array)
        inject([TAG])
        for k in range(3):
            inject([(3, tb.TTM_RISING, TAG[2] + 1000 * (100 * k + i + 1)) for i in range(100)])
        # Every record queued for Python: the end's chunk comes alone.
        assert wait_until(lambda: m.captured_events() == 301)
        m.disable()
        assert wait_until(lambda: m.get_acquisition_state().stream_ended)
        go.set()
        assert wait_until(lambda: seen)
        print(seen[0])
        print(m.queue_waitEmpty(ANSWER_TIMEOUT))
        b.close()
        board.close()
    """))
    assert_clean(proc)
    assert proc.stdout.splitlines() == ["Previous acquisition queue is not yet empty", "True"]


@pytest.mark.parametrize("end", ["close", "exit"])
def test_close_or_exit_with_arrays_queued_and_a_call_running(end):
    # The main thread keeps the lock busy, the callable is slow: chunks queue
    # up, and then the backend closes (or the interpreter exits without close).
    proc = run_isolated(ISOLATED + textwrap.dedent("""
        board.ttm_set_stream(rate=200000, event_channels=[1, 2, 3])
        calls = []
        def on_array(records):
            calls.append(len(records))
            time.sleep(0.02)
        m.enable_arrays(on_array)
        assert board.ttm_wait_sent(2000, ANSWER_TIMEOUT)
        end = time.perf_counter() + 0.2
        while time.perf_counter() < end:
            pass
        if %r == "close":
            b.close()
            n = len(calls)
            time.sleep(0.1)
            assert len(calls) == n
            print(outcome(m.disable))
            board.close()
        print("done")
    """) % end)
    assert_clean(proc)
    assert proc.stdout.splitlines()[-1] == "done"
    assert "Fatal" not in proc.stderr and "Traceback" not in proc.stderr, proc.stderr
