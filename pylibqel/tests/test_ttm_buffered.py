"""TTMModule.enable_buffered and read: time tags pulled as NumPy arrays.
The records read equal those the callback path delivers on the same
stream; a full buffer counts exactly what it could not take; reads end at
the stream's end, close(), a lost link and Ctrl-C (in a fresh interpreter
with a hard time limit, as in test_ttm_waits.py)."""

import datetime
import threading

import numpy as np
import pytest

import pylibqel as q
from conftest import ANSWER_TIMEOUT, wait_until
from test_ttm import Collector, short_ttm_timings, stop, ttm  # noqa: F401 (fixtures)
from test_ttm_waits import lines, run_ttm

T = q.TTMModule
Ch = q.QelChannel
R, F = int(Ch.RISING), int(Ch.FALLING)


def some_tags(n):
    """Unique tags on channels 1-3, now and then across the upper
    timestamp bits of a tag packet."""
    tags, t = [], 1000
    for i in range(n):
        t += (1 << 27) + 5 if i % 97 == 0 else 1 + i % 13
        tags.append((1 + i % 3, R if i % 2 else F, t))
    return tags


def tuples(array):
    return list(zip(array["channel"].tolist(), array["edge"].tolist(), array["timestamp"].tolist()))


def read_all(m, timeout=None):
    """Reads until an empty array with timeout None (the end)."""
    out = []
    while True:
        a = m.read(timeout)
        if timeout is None and len(a) == 0:
            return out
        out.append(a)
        if timeout is not None and len(a) == 0 and m.get_acquisition_state().stream_ended:
            out.append(m.read(0))
            return out


def test_reads_give_the_callback_paths_records_in_order(ttm):
    ttm.board.ttm_set_stream(rate=0, max_packet_words=40)
    edges = {1: Ch.BOTH, 2: Ch.FALLING}
    tags = [t for t in some_tags(3000) if t[0] == 1 or (t[1] == F) == (t[0] == 2)]
    pushed = Collector()
    ttm.m.enable(pushed, unit=1000, channel_edges=edges, default_edges=Ch.RISING)
    for i in range(0, len(tags), 250):
        ttm.inject(tags[i:i + 250])
    stop(ttm.m)
    expected = pushed.records()
    assert len(expected) == len(tags)

    ttm.m.enable_buffered(10**6, unit=1000, channel_edges=edges, default_edges=Ch.RISING)
    arrays = []
    for i in range(0, len(tags), 250):
        ttm.inject(tags[i:i + 250])
        arrays.append(ttm.m.read(datetime.timedelta(seconds=ANSWER_TIMEOUT)))
    ttm.m.disable()
    arrays += read_all(ttm.m)
    assert sum(1 for a in arrays if len(a)) >= 2
    for a in arrays:
        assert type(a) is np.ndarray and a.dtype == T.measurement_dtype and a.ndim == 1
        assert a.flags.owndata is False and a.base is not None  # the library's memory, no copy
    assert T.measurement_dtype.names == ("channel", "edge", "timestamp")
    assert [T.measurement_dtype[n] for n in T.measurement_dtype.names] == [np.uint8, np.uint8, np.uint64]
    got = [r for a in arrays for r in tuples(a)]
    assert got == expected
    state = ttm.m.get_acquisition_state()
    assert (state.buffer_lost, state.incomplete) == (0, False)
    # Over: empty at once, however long the time-out.
    assert len(ttm.m.read()) == 0 and len(ttm.m.read(3600.0)) == 0


def test_a_full_buffer_counts_exactly_the_records_that_did_not_fit(ttm):
    ttm.board.ttm_set_stream(rate=0, max_packet_words=50)
    tags = some_tags(600)
    ttm.m.enable_buffered(100)
    ttm.inject(tags[:250])
    assert wait_until(lambda: ttm.m.get_acquisition_state().buffer_lost == 150)
    assert tuples(ttm.m.read(0)) == tags[:100]
    # Room again: a batch that fits comes whole.
    ttm.inject(tags[250:330])
    assert wait_until(lambda: ttm.m.captured_events() == 330 and ttm.m.queue_size() == 0)
    assert tuples(ttm.m.read(0.0)) == tags[250:330]
    ttm.inject(tags[330:531])
    stop(ttm.m)
    state = ttm.m.get_acquisition_state()
    assert state.buffer_lost == 150 + 101 and state.incomplete
    assert (state.host_lost_chunks, state.stream_gaps, state.skipped_words) == (0, 0, 0)
    assert ttm.m.captured_events() == 531
    assert [r for a in read_all(ttm.m) for r in tuples(a)] == tags[330:430]


def test_two_threads_reading_at_once_get_each_record_once(ttm):
    ttm.board.ttm_set_stream(rate=0, min_packet_words=1, max_packet_words=64)
    tags = some_tags(20000)
    ttm.m.enable_buffered(10**6)
    results = [[], []]
    go = threading.Barrier(2)

    def reader(out):
        go.wait()
        out.extend(read_all(ttm.m, 0.001))

    threads = [threading.Thread(target=reader, args=(out,)) for out in results]
    for t in threads:
        t.start()
    for i in range(0, len(tags), 500):
        ttm.inject(tags[i:i + 500])
    ttm.m.disable()
    for t in threads:
        t.join(ANSWER_TIMEOUT)
        assert not t.is_alive()
    position = {tag: i for i, tag in enumerate(tags)}
    seen = []
    for arrays in results:
        mine = [position[r] for a in arrays for r in tuples(a)]
        assert mine == sorted(mine)   # each reader in the stream's order
        seen += mine
    assert sorted(seen) == list(range(len(tags)))


def test_refused_calls(ttm):
    with pytest.raises(RuntimeError, match="not buffered"):
        ttm.m.read(0)
    with pytest.raises(ValueError, match="at least 1 record"):
        ttm.m.enable_buffered(0)
    with pytest.raises(ValueError):
        ttm.m.enable_buffered(10, channel_edges={4: Ch.RISING})
    assert not ttm.board.ttm_streaming()
    ttm.m.enable_buffered(10)
    with pytest.raises(RuntimeError, match="^TTM already running$"):
        ttm.m.enable_buffered(10)
    for bad in (-1, -0.5, datetime.timedelta(seconds=-1), float("nan")):
        with pytest.raises(ValueError):
            ttm.m.read(bad)
    for bad in ("1", True, [1]):
        with pytest.raises(TypeError):
            ttm.m.read(bad)
    assert len(ttm.m.read(0.02)) == 0   # nothing yet: the time-out passes
    stop(ttm.m)
    # Started by enable: nothing to read.
    ttm.m.enable(Collector())
    with pytest.raises(RuntimeError, match="not buffered"):
        ttm.m.read(0)
    stop(ttm.m)


def test_the_module_thread_never_takes_the_interpreter_lock(tmp_path):
    # The main thread keeps the interpreter lock in a pure-Python loop (a
    # switch interval of 100 s: no other thread gets it meanwhile). A
    # stream of many chunks still goes into the buffer; with enable and a
    # Python callable, the first chunk would stop the module's thread.
    proc = run_ttm("""
        board, b = ttm_loaded()
        board.ttm_set_stream(rate=0, max_packet_words=40)
        m = b.getTTMModule()[0]
        tags = [(1 + i % 3, tb.TTM_RISING, 1000 + 3 * i) for i in range(3000)]
        m.enable_buffered(10**6)
        sys.setswitchinterval(100)
        board.ttm_inject(tags)
        end = time.monotonic() + ANSWER_TIMEOUT
        while m.captured_events() < len(tags) and time.monotonic() < end:
            pass
        sys.setswitchinterval(0.005)
        print(m.captured_events() == len(tags))
        m.disable()
        got = []
        while True:
            a = m.read()
            if len(a) == 0:
                break
            got += a["timestamp"].tolist()
        print(got == [t for _, _, t in tags])
        b.close()
        board.close()
    """, tmp_path)
    assert lines(proc) == ["True", "True"]


def test_reads_end_at_close_a_lost_link_and_ctrl_c(tmp_path):
    proc = run_ttm("""
        import signal

        def reader(m, out):
            def run():
                try:
                    while True:
                        a = m.read()
                        out.append(len(a))
                        if len(a) == 0:
                            return
                except RuntimeError as e:
                    out.append(str(e))
            t = threading.Thread(target=run)
            t.start()
            return t

        # Ctrl-C ends a read without a limit; the module reads on after it.
        board, b = ttm_loaded(grace_ms=60000)
        m = b.getTTMModule()[0]
        m.enable_buffered(1000)
        inject(board, [TAG])
        print(len(m.read()))
        def send():
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGINT)
        sender = threading.Thread(target=send)
        sender.start()
        try:
            print("returned", len(m.read()))
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        sender.join()
        inject(board, [TAG])
        print(len(m.read()))

        # close() ends a read waiting on another thread.
        out = []
        t = reader(m, out)
        time.sleep(0.2)
        b.close()
        t.join(ANSWER_TIMEOUT)
        print("close", not t.is_alive(), out == [CLOSED])
        board.close()

        # A lost link ends a read of a running acquisition with its records.
        board, b = ttm_loaded(grace_ms=60000)
        m = b.getTTMModule()[0]
        board.ttm_set_stream(rate=20000, event_channels=[1, 2])
        board.ttm_set_faults(unplug_after_packets=20)
        m.enable_buffered(10**6, channel_edges={})
        out = []
        t = reader(m, out)
        assert board.wait_unplugged(ANSWER_TIMEOUT)
        t.join(ANSWER_TIMEOUT)
        print("lost link", not t.is_alive(), out[-1] == 0, sum(out) > 0, len(m.read()) == 0)
        b.close()
        board.close()
    """, tmp_path)
    assert lines(proc) == ["1", "KeyboardInterrupt", "1", "close True True", "lost link True True True True"]
