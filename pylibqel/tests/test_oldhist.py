"""The QelOldHistogrammerModule class against the legacy histogrammer model
of the test board (4 converter channels, Koyl clock 200 MHz: the shortest
time-trigger period is 100 ticks, 0.5 us). Lock and callback races run in
test_acquisition_locks.py."""

import math
import threading
import warnings

import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import load_board, wait_until

H = q.QelOldHistogrammerModule
Ch = q.QelChannel
NAN = float("nan")


@pytest.fixture
def rig(request):
    """(board, backend, histogrammer) for Board(old_hists=[param]), a
    histogrammer of 16 bins by default."""
    board, backend = load_board(old_hists=[getattr(request, "param", 4)])
    yield board, backend, backend.getQelOldHistogrammer()[0]
    backend.close()
    board.close()


def bins(hist):
    return list(hist.getBins())


def test_getter_class_widths_and_no_warning():
    board, backend = load_board(old_hists=[4, 16])
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            small, large = backend.getQelOldHistogrammer()
            assert type(small) is H and isinstance(small, q.QelSoftwareModule)
            assert small.hwAddr == board.oldhist_address(0)
            for hist, width in ((small, 4), (large, 16)):
                assert (hist.BIN_ADDR_WIDTH, hist.BIN_DATA_WIDTH, hist.OVERFLOW_BIT) == (width, 20, 4)
                got = hist.getBins()
                assert type(got) is q.UInt64Vector
                assert len(got) == 2**width and not any(got)
                assert hist.isStarted() is False
    finally:
        backend.close()
        board.close()


def test_bins_sum_the_pushes_of_the_integration_and_drop_stale_tags(rig):
    board, _, hist = rig
    assert hist.startIntegration().value() == 0
    board.oldhist_add_event(3, 5)
    board.oldhist_push_now()
    board.oldhist_add_event(3, 2)
    board.oldhist_add_event(0, 1)
    board.oldhist_push_now()
    expected = [1, 0, 0, 7] + [0] * 12
    assert wait_until(lambda: bins(hist) == expected)

    # A push of another session, then one of this session: once the second
    # is in, the first has been handled (pushes are taken in order).
    board.oldhist_push_raw([9] * 16, tag=board.oldhist_tag() ^ 0x5)
    board.oldhist_push_raw([0] * 15 + [1])
    expected[15] = 1
    assert wait_until(lambda: bins(hist) == expected)


def test_callable_sees_the_bins_and_None_silences_it(rig):
    board, _, hist = rig
    calls = []

    def callback(b):
        calls.append((type(b), list(b), threading.current_thread() is threading.main_thread()))

    hist.setCallback(callback)
    hist.startIntegration()
    for n in (1, 2):
        board.oldhist_add_event(2, n)
        board.oldhist_push_now()
        assert wait_until(lambda: len(calls) == n)
        assert calls[-1][1] == bins(hist)
    assert calls[-1] == (q.UInt64Vector, [0, 0, 3] + [0] * 13, False)

    hist.setCallback(None)
    board.oldhist_add_event(4, 1)
    board.oldhist_push_now()
    assert wait_until(lambda: bins(hist)[4] == 1)
    assert len(calls) == 2

    assert hist.setMeasCH(1, Ch.RISING).value() == 0  # resets by default
    assert not any(hist.getBins())
    assert hist.getMeasCH() == (1, Ch.RISING)


def test_a_replaced_callable_is_not_called_after_its_setter_returned(rig):
    board, _, hist = rig
    late = []
    for round_ in range(100):
        cleared = [False]

        def state(s, cleared=cleared, round_=round_):
            if cleared[0]:
                late.append(round_)

        def on_bins(b, cleared=cleared, round_=round_):
            if cleared[0]:
                late.append(round_)

        hist.setStateChangeCallback(state)
        hist.setCallback(on_bins)
        if round_ % 2 == 0:
            assert hist.startIntegration().value() == 0
            board.oldhist_push_raw([1] * 16)
        else:
            assert hist.pauseIntegration().value() == 0
        hist.setCallback(None)
        hist.setStateChangeCallback(None)
        cleared[0] = True
    # The module's thread handles its work in order: once a later change is
    # reported, any call left over from the rounds would have been made.
    states = []
    hist.setStateChangeCallback(states.append)
    hist.pauseIntegration()
    assert wait_until(lambda: states)
    assert late == []


def test_state_callable_sees_the_start_and_the_stop_of_a_single_shot():
    board, backend = load_board(old_hists=[{"bin_addr_width": 4, "single_shot": True}])
    try:
        hist = backend.getQelOldHistogrammer()[0]
        states = []
        hist.setStateChangeCallback(states.append)
        assert hist.setTimeTrig(1e-6).value() == 0  # 200 Koyl ticks
        assert hist.startIntegration().value() == 0
        assert wait_until(lambda: states and states[-1] is True)
        board.oldhist_add_event(1, 3)
        board.oldhist_tick(200)  # the trigger's push; the board stops by itself
        assert wait_until(lambda: states[-1] is False)
        assert states[-2:] == [True, False]
        assert hist.isStarted() is False and not board.oldhist_started()
        assert bins(hist)[1] == 3
    finally:
        backend.close()
        board.close()


@pytest.mark.parametrize("call", [
    lambda h: h.getTimeOffsetBit(),
    lambda h: h.setMeasCH(70000, Ch.RISING),
    lambda h: h.setBitTrunc(256),
    lambda h: h.setMeasCH(1, 1),
    lambda h: h.setTimeOffsetBit(2**31),
    lambda h: h.setCallback(3),
], ids=["getTimeOffsetBit()", "channel 70000", "bitTrunc 256", "edge as int", "offset 2**31", "not callable"])
def test_arguments_that_do_not_convert(rig, call):
    board, _, hist = rig
    board.oldhist_clear_writes()
    with pytest.raises(TypeError):
        call(hist)
    assert board.oldhist_writes() == []


@pytest.mark.parametrize("call", [
    lambda h, n: h.setMeasCH(n, Ch.RISING),
    lambda h, n: h.setRefCH(1, Ch.BOTH),
    lambda h, n: h.setBinW(NAN),
    lambda h, n: h.setFSR(-1.0),
    lambda h, n: h.setTimeTrig(NAN),
    lambda h, n: h.setTimeOffset(1.0),
], ids=["channel ch_num", "edge BOTH", "NaN bin width", "negative range", "NaN time trigger", "offset past int32"])
def test_refused_values_return_22(rig, call):
    _, backend, hist = rig
    ec = call(hist, backend.getQel()[0].ch_num)
    assert ec.value() == 22


def test_time_trigger_and_signed_time_offset(rig):
    board, _, hist = rig
    enabled, period = hist.getTimeTrig()
    assert (type(enabled), type(period)) == (bool, float)
    assert (enabled, period) == (False, 0.0)
    assert hist.getTimeTrig(True) == (False, 0.0)

    assert hist.setTimeTrig(0).value() == 0
    assert hist.getTimeTrig() == (True, hist.TimeTrig_min())
    assert hist.getTimeTrig(bypassCache=True) == (True, hist.TimeTrig_min())
    assert hist.TimeTrig_min() == pytest.approx(5e-7) and hist.TimeTrig_max() > 1e10
    assert board.oldhist_time_trigger() == 100
    assert hist.disableTimeTrig().value() == 0
    assert hist.getTimeTrig() == (False, 0.0)

    assert hist.setTimeOffsetBit(-5).value() == 0
    assert hist.getTimeOffsetBit(False) == -5
    assert hist.getTimeOffsetBit(bypassCache=True) == -5
    lsb = 4e-9 / 4096
    assert hist.getTimeOffset() == pytest.approx(-5 * lsb)
    assert hist.setTimeOffset(7.5 * lsb).value() == 0
    assert hist.getTimeOffsetBit(True) == 7


def test_widths_follow_the_bit_truncation(rig):
    _, backend, hist = rig
    lsb = backend.getQel()[0].LSB
    assert hist.setBitTrunc(3).value() == 0
    assert hist.getBitTrunc() == hist.getBitTrunc(True) == 3
    assert hist.getBinW() == pytest.approx(8 * lsb)
    assert hist.getFSR() == pytest.approx(8 * lsb * 16)
    assert hist.setBinW(5 * lsb).value() == 0  # the closest narrower width: 4 LSB
    assert hist.getBitTrunc() == 2
    assert hist.setFSR(100 * lsb).value() == 0  # the closest wider range: 8 LSB x 16
    assert hist.getBitTrunc() == 3


def test_a_refused_write_is_returned(rig):
    board, _, hist = rig
    board.oldhist_fail_write(tb.OLDHIST_FORCE_PUSH)
    assert hist.forcePush().value() != 0
    assert hist.forcePush().value() == 0
    assert hist.setAutoPush(True).value() == 0
    assert hist.pauseIntegration().value() == 0
