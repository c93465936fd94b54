"""The QelCounterModule class against the counter model of the test board
(converter period 4000 ps: an INPUTLOGIC tick is 4 ns, a KOYL tick 5 ns at
200 MHz). Lock and callback races run in test_acquisition_locks.py."""

import math
import sys
import threading
import time

import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import load_board, wait_until

C = q.QelCounterModule
Ch = q.QelChannel
INPUTLOGIC_TICK = 4e-9
KOYL_TICK = 5e-9
# The push timer's period in real seconds per board second: no timer push
# during a test (1000 ticks of 4 ns last an hour).
NO_TIMER = 1e12


@pytest.fixture
def rig(request):
    """(board, backend, counter) for Board(counters=[type], channels=n);
    parametrised with (type, channels), INPUTLOGIC with 4 channels by
    default."""
    counter_type, channels = getattr(request, "param", (1, 4))
    board, backend = load_board(counters=[counter_type], channels=channels)
    board.counter_set_time_scale(NO_TIMER)
    yield board, backend, backend.getQelCounter()[0]
    backend.close()
    board.close()


def test_getter_class_and_members(rig):
    board, backend, counter = rig
    assert type(counter) is C
    assert isinstance(counter, q.QelSoftwareModule)
    assert counter.hwAddr == board.counter_address()
    assert counter.countersWidth == 32
    assert counter.counterType == C.INPUTLOGIC
    assert C.KOYL is C.counterType_t.KOYL and int(C.KOYL) == 0 and int(C.INPUTLOGIC) == 1
    assert not hasattr(counter, "setCallback")


@pytest.mark.parametrize("rig, held_edges, block, tick, expected", [
    ((1, 4), {}, [1000, 1, 2, 3, 4], INPUTLOGIC_TICK, [1, 2, 3, 4]),
    ((0, 2), {1: Ch.FALLING}, [1000, 10, 11, 20, 21], KOYL_TICK, [10, 21]),
], indirect=["rig"], ids=["INPUTLOGIC", "KOYL"])
def test_getCounts_of_a_pushed_block(rig, held_edges, block, tick, expected):
    board, backend, counter = rig
    qel = backend.getQel()[0]
    held = [qel.ch(ch).requestEdge(edge) for ch, edge in held_edges.items()]
    assert counter.setAutoPush(True).value() == 0
    board.counter_push_block(block)
    assert wait_until(lambda: list(counter.getCounts()[1]) == expected)
    seconds, values = counter.getCounts()
    assert type(values) is q.UInt32Vector
    assert math.isclose(seconds, block[0] * tick, rel_tol=1e-12)
    del held


def test_autopush_off_reads_the_board_and_a_failed_read_raises(rig):
    board, backend, counter = rig
    board.counter_set_rate(1, 1e6)
    board.counter_set_rate(3, 2.5e6)
    assert counter.setAutoPush(False).value() == 0
    seconds, values = counter.getCounts()
    # 1000 ticks of 4 ns: 4 and 10 events.
    assert list(values) == [0, 4, 0, 10]
    assert math.isclose(seconds, 4e-6)
    block = board.counter_address() + 0x100
    assert any(op == "read" and address == block for op, address, _, _ in board.requests())

    board.counter_fail_next_read()
    with pytest.raises(RuntimeError):
        counter.getCounts()
    assert list(counter.getCounts()[1]) == [0, 4, 0, 10]


@pytest.mark.parametrize("seconds", [1e-3, 1.2345678e-5, 0.5])
def test_setIntegrationTime_truncates_to_whole_ticks(rig, seconds):
    _, _, counter = rig
    ec, applied = counter.setIntegrationTime(seconds)
    assert ec.value() == 0
    assert applied <= seconds and seconds - applied < INPUTLOGIC_TICK
    assert counter.getIntegrationTime() == applied
    assert counter.getIntegrationTime_raw() == round(applied / INPUTLOGIC_TICK)


@pytest.mark.parametrize("seconds", [INPUTLOGIC_TICK, -1.0, float("nan")], ids=["one tick", "negative", "nan"])
def test_refused_integration_times_keep_the_previous_one(rig, seconds):
    board, _, counter = rig
    assert counter.setIntegrationTime(1e-4)[0].value() == 0
    ec, applied = counter.setIntegrationTime(seconds)
    assert ec.value() == 22
    assert applied == counter.getIntegrationTime() == pytest.approx(1e-4)
    assert board.counter_ticks() == 25000


@pytest.mark.parametrize("raw", [-1, 2**32])
def test_setIntegrationTime_raw_out_of_range_is_a_type_error(rig, raw):
    board, _, counter = rig
    board.clear_requests()
    with pytest.raises(TypeError):
        counter.setIntegrationTime_raw(raw)
    assert board.requests() == []
    assert counter.setIntegrationTime_raw(1234).value() == 0
    assert counter.getIntegrationTime_raw() == 1234 == board.counter_ticks()


def test_callable_gets_the_pushes_on_another_thread_and_None_stops_it(rig):
    board, _, counter = rig
    calls = []

    def callback(seconds, values):
        calls.append((seconds, values, threading.current_thread() is threading.main_thread()))

    counter.setCallBack(callback)
    counter.setAutoPush(True)
    board.counter_push_block([2000, 5, 6, 7, 8])
    assert wait_until(lambda: calls)
    seconds, values, on_main = calls[0]
    assert type(values) is q.UInt32Vector and list(values) == [5, 6, 7, 8]
    assert type(seconds) is float and math.isclose(seconds, 2000 * INPUTLOGIC_TICK)
    assert not on_main

    counter.setCallBack(None)
    board.counter_push_block([2000, 9, 9, 9, 9])
    assert wait_until(lambda: list(counter.getCounts()[1]) == [9, 9, 9, 9])
    assert len(calls) == 1


def test_raising_callable_is_reported_and_called_again(rig, monkeypatch):
    board, _, counter = rig
    reported, calls = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((type(u.exc_value), u.object)))

    def callback(seconds, values):
        calls.append(list(values))
        raise ValueError("boom")

    counter.setCallBack(callback)
    counter.setAutoPush(True)
    board.counter_push_block([1000, 1, 1, 1, 1])
    assert wait_until(lambda: reported)
    board.counter_push_block([1000, 2, 2, 2, 2])
    assert wait_until(lambda: len(calls) == 2)
    assert calls == [[1, 1, 1, 1], [2, 2, 2, 2]]
    assert wait_until(lambda: len(reported) == 2)
    assert reported[0] == (ValueError, "QelCounterModule callback")
    counter.setCallBack(None)


def test_callback_argument_must_be_callable(rig):
    _, _, counter = rig
    with pytest.raises(TypeError):
        counter.setCallBack(3)


@pytest.mark.parametrize("fault", ["wrong_length", "other_address", "error_status"])
def test_a_broken_push_reaches_no_callable(rig, fault):
    board, _, counter = rig
    calls = []
    counter.setCallBack(lambda seconds, values: calls.append(list(values)))
    counter.setAutoPush(True)
    board.counter_push_block([1000, 7, 7, 7, 7], fault=fault)
    # Time for a wrongly accepted push to be delivered before the next one
    # would replace it.
    time.sleep(0.05)
    board.counter_push_block([1000, 1, 2, 3, 4])
    assert wait_until(lambda: calls)
    assert calls == [[1, 2, 3, 4]]
    assert list(counter.getCounts()[1]) == [1, 2, 3, 4]
    counter.setCallBack(None)
