"""Calibration tables: getCT, abortCT and FutureCT."""

import datetime
import math
import time

import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import ANSWER_TIMEOUT, assert_clean, run_isolated, wait_on_thread, wait_until

TABLE = [(0x5000 + i) * 3 for i in range(1024)]


def test_table_is_a_uint32_vector(loaded):
    loaded.board.set_ct(3, table=TABLE, stream_end_after_ms=2, data_after_ms=2)
    f = loaded.ch(3).getCT(timeout=int(ANSWER_TIMEOUT))
    assert isinstance(f, q.FutureCT)
    assert f.valid() is True and f.__nonzero__() is True
    f.wait()
    t = f.get()
    assert isinstance(t, q.UInt32Vector)
    assert len(t) == 1024 and list(t) == TABLE
    assert f.valid() is False and f.__nonzero__() is False
    for call in (f.get, f.wait, lambda: f.wait_for(0.1), lambda: f.wait_until(datetime.datetime.now())):
        with pytest.raises(RuntimeError):
            call()


@pytest.mark.parametrize("timeout", [1.5, -1, "1", None])
def test_timeout_is_a_whole_non_negative_number(loaded, timeout):
    with pytest.raises(TypeError):
        loaded.ch(1).getCT(timeout)


def test_waits_with_a_bound_return_none(loaded):
    loaded.board.set_ct(1, stream_end_after_ms=None)  # an input without signal: the table never comes
    c = loaded.ch(1)
    f = c.getCT()
    for arg in (0.0, datetime.timedelta(0)):
        assert f.wait_for(arg) is None
    # NaN would reach the clock as an undefined duration; a negative one is a
    # caller's mistake.
    for arg in (math.nan, -1.0, -1e-9, datetime.timedelta(seconds=-1), datetime.timedelta(microseconds=-1)):
        with pytest.raises(ValueError):
            f.wait_for(arg)
    # A duration is a timedelta or float seconds; an int is neither.
    for arg in (1, 0):
        with pytest.raises(TypeError):
            f.wait_for(arg)
    with pytest.raises(TypeError):
        f.wait_for(timeout_duration=1)
    start = time.monotonic()
    assert f.wait_for(datetime.timedelta(milliseconds=10)) is None
    assert f.wait_for(timeout_duration=0.01) is None
    assert f.wait_until(datetime.datetime.now() + datetime.timedelta(milliseconds=10)) is None
    assert f.wait_until(timeout_time=datetime.datetime.now() - datetime.timedelta(seconds=1)) is None
    assert time.monotonic() - start >= 0.02
    assert f.valid()
    c.abortCT()
    with pytest.raises(RuntimeError, match="^Operation aborted$"):
        f.get()


def test_abort_while_another_thread_waits_in_get(loaded):
    loaded.board.set_ct(2, stream_end_after_ms=None)
    c = loaded.ch(2)
    f = c.getCT()
    t, outcome = wait_on_thread(f.get)
    # The waiter holds no interpreter lock while it waits: this thread runs.
    time.sleep(0.05)
    assert t.is_alive() and outcome == []
    c.abortCT()
    t.join(ANSWER_TIMEOUT)
    assert not t.is_alive()
    assert outcome == ["Operation aborted"]
    with pytest.raises(RuntimeError):
        f.get()
    assert f.valid() is False


def test_second_acquisition_refused_while_one_runs(loaded):
    board = loaded.board
    board.set_ct(1, table=TABLE, stream_end_after_ms=None)
    c = loaded.ch(1)
    first = c.getCT()
    assert wait_until(lambda: board.ct_status(1) != 1)
    with pytest.raises(RuntimeError, match="^Another CT acquisition is in progress. CT FSM status != IDLE$"):
        c.getCT()
    assert first.valid() and first.wait_for(0.0) is None
    c.abortCT()
    with pytest.raises(RuntimeError, match="^Operation aborted$"):
        first.get()


def test_abort_right_after_get_ct_ends_every_acquisition(loaded):
    """getCT leaves the channel busy before it returns: an abort made right
    after it ends the acquisition, also when its thread has not started."""
    loaded.board.set_ct(1, stream_end_after_ms=None)  # only the abort can end it
    c = loaded.ch(1)
    for round_ in range(100):
        f = c.getCT()
        c.abortCT()
        t, outcome = wait_on_thread(f.get)
        t.join(ANSWER_TIMEOUT)
        while t.is_alive():  # lost: end it before failing
            c.abortCT()
            t.join(0.1)
        assert outcome == ["Operation aborted"], round_


def test_second_acquisition_refused_right_after_the_first(loaded):
    loaded.board.set_ct(1, table=TABLE[:16], stream_end_after_ms=1, data_after_ms=1)
    c = loaded.ch(1)
    for round_ in range(20):
        first = c.getCT(int(ANSWER_TIMEOUT))
        with pytest.raises(RuntimeError, match="^Another CT acquisition is in progress. CT FSM status != IDLE$"):
            c.getCT()
        assert list(first.get()) == TABLE[:16], round_


def test_timeout_ends_the_acquisition(loaded):
    loaded.board.set_ct(1, stream_end_after_ms=None)
    f = loaded.ch(1).getCT(1)
    with pytest.raises(RuntimeError, match="^Timeout waiting for calibration data. Is the channel receiving data\\?$"):
        f.get()


def test_read_error_reaches_get(loaded):
    board = loaded.board
    board.set_ct(1, table=TABLE, stream_end_after_ms=1)
    c = loaded.ch(1)
    # A decode error is no "not ready yet" (the slave error).
    board.set_status(c.hwAddr + 0x41C, c.hwAddr + 0x41C, tb.STATUS_DECODE_ERROR)
    f = c.getCT(int(ANSWER_TIMEOUT))
    with pytest.raises(RuntimeError, match="^Received error while reading CT$"):
        f.get()


def test_dropped_unfinished_future_does_not_hang():
    proc = run_isolated("""
        board = tb.Board()
        b = open_loaded(board)
        c = b.getQel()[0].ch(1)
        board.set_ct(1, stream_end_after_ms=None)
        c.getCT()              # dropped at once, its table never coming
        f = c.getCT()          # the machine is idle again: the drop aborted the first
        del f
        board.set_ct(1, table=[1, 2, 3], stream_end_after_ms=1)
        assert list(c.getCT(5).get()) == [1, 2, 3]
        b.close()
        board.close()
        print("done")
    """)
    assert_clean(proc)
    assert proc.stdout.strip() == "done"
