"""The automatic threshold search from Python, against the simulated board: a
converter whose channels 0, 2 and 3 are AD56xx channels fed with pulse
signals counted by the counter (channel 1 has a fixed threshold)."""

import datetime
import math
import threading

import pytest

import pylibqel as q
import qeltestboard as tb

from conftest import ANSWER_TIMEOUT, assert_clean, load_board, run_isolated, wait_until

D = q.DACModule
FINE = 2.5 / 256   # the AD5675R's full scale over the search's fine steps
PLATEAUS = {0: (0.3, 1.6), 2: (0.5, 2.0), 3: (0.4, 1.8)}
SIGNALS = [(0.3, 1.6, 1e6), None, (0.5, 2.0, 1.2e6), (0.4, 1.8, 1e6)]
ECANCELED = 125


def board_options(**extra):
    options = dict(channels=4, counters=[1], iic=True, ad56xx=0x0C, threshold=True, signals=SIGNALS)
    options.update(extra)
    return options


@pytest.fixture
def rig():
    b, backend = load_board(**board_options())
    (th,) = backend.getProgrammableThreshold()
    yield b, backend, th
    backend.close()
    b.close()


class Reports:
    def __init__(self):
        self.cv = threading.Condition()
        self.list = []

    def __call__(self, ch, ec, volts):
        with self.cv:
            self.list.append((ch, ec.value(), volts))
            self.cv.notify_all()

    def wait(self, n, timeout=ANSWER_TIMEOUT):
        with self.cv:
            return self.cv.wait_for(lambda: len(self.list) >= n, timeout)


def assert_mid_plateau(b, ch, ec, volts):
    lo, hi = PLATEAUS[ch]
    assert ec == 0
    assert lo + 0.2 < volts < hi - 0.2
    assert b.ad56xx_output(ch) == pytest.approx(volts, abs=FINE)


def test_callback_form(rig):
    b, _, th = rig
    reports = Reports()
    assert th.autoThreshold([2, 0], reports) is True
    assert reports.wait(2)
    assert sorted(r[0] for r in reports.list) == [0, 2]
    for ch, ec, volts in reports.list:
        assert_mid_plateau(b, ch, ec, volts)


def test_futures_form_in_list_order(rig):
    b, _, th = rig
    futures = th.autoThreshold([3, 0, 1])
    assert [type(f) for f in futures] == [q.FuturePTAutoThresholdResult] * 3
    results = [f.get() for f in futures]
    assert [r[0] for r in results] == [3, 0, 1]
    for ch, ec, volts in results[:2]:
        assert_mid_plateau(b, ch, ec.value(), volts)
    ch, ec, volts = results[2]
    assert ec.value() == 1 and math.isnan(volts)  # the fixed channel


def test_future_members(rig):
    _, _, th = rig
    (f,) = th.autoThreshold([0])
    assert f.valid() and f.__nonzero__()
    f.wait_for(datetime.timedelta(0))
    with pytest.raises(TypeError):
        f.wait_for(1)
    f.wait_until(datetime.datetime.now() + datetime.timedelta(seconds=ANSWER_TIMEOUT))
    f.wait()
    f.get()
    assert not f.valid() and not f.__nonzero__()
    with pytest.raises(RuntimeError):
        f.get()
    with pytest.raises(TypeError):
        q.FuturePTAutoThresholdResult()


def test_none_callable_still_sets_the_thresholds(rig):
    b, _, th = rig
    th.setVoltage(0, 0.05)
    assert th.autoThreshold([0], None) is True
    lo, hi = PLATEAUS[0]
    assert wait_until(lambda: lo + 0.2 < b.ad56xx_output(0) < hi - 0.2)
    assert th.abortAutoThreshold() in (True, False)


def test_without_counter():
    b, backend = load_board(channels=4, iic=True, ad56xx=0x0C, threshold=True)
    try:
        (th,) = backend.getProgrammableThreshold()
        assert th.autoThreshold([0], Reports()) is False
        (f,) = th.autoThreshold([0])
        ch, ec, volts = f.get()
        assert (ch, ec.value(), volts) == (0, 19, 0.0)
    finally:
        backend.close()
        b.close()


def test_abort_restores_the_counter(rig):
    b, backend, th = rig
    (counter,) = backend.getQelCounter()
    assert th.abortAutoThreshold() is False
    pushes = []
    counter.setCallBack(lambda *a: pushes.append(a))
    counter.setIntegrationTime(0.05)
    before = counter.getIntegrationTime()
    futures = th.autoThreshold([0, 2])
    assert th.abortAutoThreshold() is True
    results = [f.get() for f in futures]
    assert [(r[0], r[1].value(), r[2]) for r in results] == [(0, ECANCELED, 0.0), (2, ECANCELED, 0.0)]
    # The script's callable and settings are back; it fires again.
    assert counter.getIntegrationTime() == before
    assert b.counter_auto_push(0) is False  # off before the search, off again
    pushes.clear()
    counter.setAutoPush(True)
    assert wait_until(lambda: len(pushes) > 0)


def test_repeated_channel_starts_nothing(rig):
    _, _, th = rig
    earlier = th.autoThreshold([3])
    with pytest.raises(ValueError):
        th.autoThreshold([0, 0])
    with pytest.raises(ValueError):
        th.autoThreshold([2, 2], Reports())
    ch, ec, _ = earlier[0].get()
    assert ch == 3 and ec.value() == 0


def test_wait_during_slow_reports_and_marked_calls():
    """A second search waits for the first, whose slow callable reports
    while the caller holds no interpreter lock; another thread keeps
    running; inside the callable the search calls of the module raise;
    a raising callable leaves the later channels reported."""
    proc = run_isolated("""
        board = tb.Board(channels=4, counters=[1], iic=True, ad56xx=0x0C, threshold=True,
                         signals=[(0.3, 1.6, 1e6), None, (0.5, 2.0, 1.2e6), (0.4, 1.8, 1e6)])
        backend = open_loaded(board)
        (th,) = backend.getProgrammableThreshold()
        seen, inside = [], []
        def slow(ch, ec, volts):
            for call in (lambda: th.abortAutoThreshold(), lambda: th.autoThreshold([2]),
                         lambda: th.autoThreshold([2], None)):
                try:
                    call()
                    inside.append("no error")
                except RuntimeError:
                    inside.append("raised")
            time.sleep(0.2)
            seen.append(ch)
            if ch == 0:
                raise ValueError("raised on purpose")
        ticks = []
        stop = threading.Event()
        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.005)
        t = threading.Thread(target=ticker)
        t.start()
        unraisable = []
        sys.unraisablehook = lambda u: unraisable.append(u)
        assert th.autoThreshold([0, 2], slow) is True
        futures = th.autoThreshold([3])        # waits for the first search
        assert sorted(seen) == [0, 2], seen
        assert futures[0].get()[1].value() == 0
        assert th.autoThreshold([3], slow) is True
        assert wait_until(lambda: len(seen) == 3)
        stop.set()
        t.join()
        assert len(ticks) > 10, len(ticks)
        assert inside == ["raised"] * 9, inside
        assert len(unraisable) == 1
        backend.close()
        board.close()
        print("ok")
    """)
    assert_clean(proc)
    assert proc.stdout.strip().endswith("ok")


def test_close_during_a_search():
    """close() ends the search first: the pending channels report 125 and
    the futures, like every object of the closed backend, raise."""
    proc = run_isolated("""
        board = tb.Board(channels=4, counters=[1], iic=True, ad56xx=0x0C, threshold=True,
                         signals=[(0.3, 1.6, 1e6), None, (0.5, 2.0, 1.2e6), (0.4, 1.8, 1e6)])
        backend = open_loaded(board)
        (th,) = backend.getProgrammableThreshold()
        reports = []
        assert th.autoThreshold([0, 2, 3], lambda ch, ec, v: reports.append((ch, ec.value(), v)))
        backend.close()
        assert sorted(reports) == [(0, 125, 0.0), (2, 125, 0.0), (3, 125, 0.0)], reports
        backend = open_loaded(board)
        (th,) = backend.getProgrammableThreshold()
        futures = th.autoThreshold([0, 2])
        backend.close()
        for f in futures:
            try:
                f.get()
                raise SystemExit("no error")
            except RuntimeError:
                pass
        board.close()
        print("ok")
    """)
    assert_clean(proc)
    assert proc.stdout.strip().endswith("ok")


def test_stopped_pushes_time_out(rig):
    b, _, th = rig
    tb.set_threshold_sample_grace(100)
    try:
        b.counter_stop_pushes(0, True)
        futures = th.autoThreshold([0, 2])
        assert [(r[0], r[1].value()) for r in (f.get() for f in futures)] == [(0, 110), (2, 110)]
    finally:
        b.counter_stop_pushes(0, False)
        tb.set_threshold_sample_grace(0)
