"""QelHistogrammerModule, its groups and FutureHistogram against the simulated
board: configuration against the registers, windows to Python callables,
single shots, groups, and the calls that must neither hang nor deadlock."""

import datetime
import math
import threading
import time

import pytest

import pylibqel as q
import qeltestboard as tb

from conftest import ANSWER_TIMEOUT, SLOW, assert_clean, load_board, run_isolated, wait_until

H = q.QelHistogrammerModule
RISING = q.QelChannel.RISING
FALLING = q.QelChannel.FALLING
BINS = 64  # 2^hist_log2 of the board below


def ramp(scale=1, n=BINS):
    return [i * scale for i in range(n)]


@pytest.fixture
def hrig():
    """Three histogrammers of one synchronizer, one of hardware 11.0 and one
    of another synchronizer (indexes 0..4)."""
    board, backend = load_board(hists=[1, 1, 1, 0], hist_other_sync=True)
    hists = backend.getQelHistogrammer()
    assert len(hists) == 5
    yield board, backend, hists
    backend.close()
    board.close()


def reg64(board, i, lo):
    v = board.hist_reg(i, lo) | (board.hist_reg(i, lo + 4) << 32)
    return v - (1 << 64) if v >= 1 << 63 else v


def overflow_period(backend):
    qel = backend.getQel()[0]
    return qel.period * 2 ** qel.bitCoarse


# ---- configuration ----

def test_enable_forms_and_refusals(hrig):
    board, backend, hists = hrig
    h = hists[0]
    applied = h.enable()
    assert isinstance(applied, float)
    assert 0 < applied <= 0.5
    periods = board.hist_reg(0, tb.HIST_WIN_LEN)
    assert applied == pytest.approx(periods * overflow_period(backend), rel=1e-12)
    assert (periods + 1) * overflow_period(backend) > 0.5
    assert board.hist_reg(0, tb.HIST_WIN_COUNT) == 0
    assert h.running
    h.disable(True)
    assert not h.running
    # The trigger form.
    assert h.enable(H.ChannelAndEdge(3, RISING)) is None
    assert board.hist_reg(0, tb.HIST_TRIGGER) & (1 << 31)
    assert board.hist_reg(0, tb.HIST_TRIGGER) & 0xFFFF == 3
    h.disable(True)
    with pytest.raises(ValueError):
        h.enable(math.nan)
    with pytest.raises(ValueError):
        h.enableSingle(0)
    assert not h.running


def test_channel_and_edge():
    c = H.ChannelAndEdge(2, FALLING)
    assert repr(c) == "<ChannelAndEdge object with channel = 2 and edge = FALLING>"
    c.channel = 3
    c.edge = RISING
    assert (c.channel, c.edge) == (3, RISING)
    c.edge = q.QelChannel.edgeTrigger_type(7)
    assert repr(c) == "<ChannelAndEdge object with channel = 3 and edge = 7>"
    with pytest.raises(TypeError):
        H.ChannelAndEdge(70000, RISING)
    with pytest.raises(TypeError):
        H.ChannelAndEdge(channel=1, edge=RISING)
    with pytest.raises(TypeError):
        H.Status()


def test_channels(hrig):
    board, _, hists = hrig
    h = hists[0]
    h.setMeasCh(2, FALLING)
    h.setRefCh(3, RISING)
    m, r = h.getMeasCh(), h.getRefCh()
    assert (m.channel, m.edge, r.channel, r.edge) == (2, FALLING, 3, RISING)
    with pytest.raises(ValueError, match="Sync channel"):
        h.setMeasCh(0, RISING)
    with pytest.raises(ValueError, match="Only RISING or FALLING"):
        h.setRefCh(1, q.QelChannel.BOTH)
    with pytest.raises(TypeError):
        h.setMeasCh(70000, RISING)


@pytest.mark.parametrize("args,expected", [
    ((0.0, 100e-9, None), (0.0, 100e-9, None)),
    ((-50e-9, None, 1e-9), (-50e-9, None, 1e-9)),
    ((-50e-9, None, 1.5e-9), (-50e-9, None, 1e-9)),
    ((10e-9, 30e-9, 1e-9), (10e-9, 30e-9, 1e-9)),
])
def test_bounds_against_registers(hrig, args, expected):
    board, backend, hists = hrig
    h = hists[0]
    lsb = backend.getQel()[0].LSB
    h.setBounds(*args)
    left, right, width = h.getBounds()
    offset = reg64(board, 0, tb.HIST_OFFSET_LO)
    fsr = reg64(board, 0, tb.HIST_FSR_LO)
    trunc = board.hist_reg(0, tb.HIST_BIT_TRUNC)
    # What the registers say, in the tuple's order.
    assert left == pytest.approx(-offset * lsb, abs=lsb / 2)
    assert right == pytest.approx((fsr - offset) * lsb, abs=lsb / 2)
    assert width == pytest.approx(2 ** trunc * lsb, rel=1e-12)
    exp_left, exp_right, exp_width = expected
    assert left == pytest.approx(exp_left, abs=lsb)
    if exp_right is not None:
        assert right == pytest.approx(exp_right, abs=lsb)
    else:
        # The window spans the whole bin memory.
        assert right - left == pytest.approx(BINS * width, rel=1e-12)
    if exp_width is not None:
        assert width == pytest.approx(exp_width, rel=1e-12)
    else:
        # The narrowest power of two for which the bins cover the window.
        assert BINS * width >= right - left > BINS * width / 2


def test_bounds_refusals(hrig):
    _, _, hists = hrig
    h = hists[0]
    with pytest.raises(TypeError):
        h.setBounds(0.0, 100e-9)
    with pytest.raises(ValueError, match="^At least two parameters should be specified$"):
        h.setBounds(None, None, None)
    with pytest.raises(ValueError, match="^Left edge should be greater than right one$"):
        h.setBounds(10e-9, 10e-9, None)


def test_gate_soa_and_flags(hrig):
    board, _, hists = hrig
    h = hists[0]
    h.gateLen = 10e-6
    assert h.gateLen == pytest.approx(board.hist_reg(0, tb.HIST_GATE) * overflow_period(hrig[1]))
    h.disableGate()
    assert h.gateLen is None
    with pytest.raises(ValueError):
        h.gateLen = -1.0
    h.multiHit = True
    assert h.multiHit and board.hist_reg(0, tb.HIST_MULTIHIT) == 1
    h.accumulate = True
    assert h.accumulate
    h.enableWaitForSOA(0.0015)  # 1 ms
    for bad in (-1.0, math.nan, math.inf, 2.0 ** 63 / 1000):
        with pytest.raises(ValueError):
            h.enableWaitForSOA(bad)
    board.hist_set_soa_suppressed(0, True)
    h.enableWaitForSOA(0.05)
    with pytest.raises(RuntimeError, match="^Timeout waiting for start of acquisition$"):
        h.enable()
    assert not h.running
    h.enableWaitForSOA(0.0)
    with pytest.raises(RuntimeError, match="^Unsupported feature: enableWaitForSOA is available only for "
                                           r"QelHistogrammerModule >= v11\.1\.1$"):
        hists[3].enableWaitForSOA(0.001)


# ---- windows ----

class Calls:
    def __init__(self):
        self.calls = []
        self.cv = threading.Condition()

    def __call__(self, bins, status):
        with self.cv:
            self.calls.append((bins, status))
            self.cv.notify_all()

    def wait(self, n):
        with self.cv:
            return self.cv.wait_for(lambda: len(self.calls) >= n, ANSWER_TIMEOUT)


def test_windows_reach_the_callable(hrig):
    board, _, hists = hrig
    h = hists[0]
    calls = Calls()
    h.setCallback(calls)
    board.hist_set_bins(0, ramp())
    h.enable(0.01)
    # The first window (a stale ID) is not reported; then 1, 2 and, after a
    # gap, 4.
    assert board.hist_step(0, 2) == 2
    board.hist_skip_ids(0, 1)
    assert board.hist_step(0, 1) == 1
    assert calls.wait(3)
    ids = [(s.winID, s.lost, s.running) for _, s in calls.calls]
    assert ids == [(1, False, True), (2, False, True), (4, True, True)]
    first = calls.calls[0][0]
    assert isinstance(first, q.UInt64Vector)
    assert list(first) == ramp()
    # A vector handed out never changes.
    board.hist_set_bins(0, ramp(5))
    board.hist_step(0, 1)
    assert calls.wait(4)
    assert list(first) == ramp()
    assert list(calls.calls[3][0]) == ramp(5)
    bins, status = h.getAccumulator()
    assert isinstance(bins, q.UInt64Vector) and list(bins)[:BINS] == ramp(5)
    assert status.winID == 5
    h.disable(True)
    # The final call came before disable returned.
    assert not calls.calls[-1][1].running
    assert not h.running
    n = len(calls.calls)
    h.setCallback()
    h.enable(0.01)
    board.hist_step(0, 2)
    h.disable(True)
    assert len(calls.calls) == n


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_raising_callable_is_called_again(hrig):
    board, _, hists = hrig
    h = hists[0]
    seen = []

    def cb(bins, status):
        seen.append(status.winID)
        raise ValueError("boom")

    h.setCallback(cb)
    h.enable(0.01)
    board.hist_step(0, 1)
    assert wait_until(lambda: len(seen) >= 1)
    board.hist_step(0, 1)
    assert wait_until(lambda: len(seen) >= 2)
    assert seen[:2] == [1, 2]
    h.disable(True)
    assert h.running is False


# ---- single shots ----

def test_single_shot(hrig):
    board, _, hists = hrig
    h = hists[1]
    board.hist_set_bins(1, ramp())
    f = h.enableSingle(2.0)
    assert isinstance(f, q.FutureHistogram)
    assert f.valid() and f.__nonzero__()
    f.wait_for(0.0)
    f.wait_for(datetime.timedelta(0))
    with pytest.raises(TypeError):
        f.wait_for(1)
    for bad in (math.nan, -1.0, datetime.timedelta(seconds=-1)):
        with pytest.raises(ValueError):
            f.wait_for(bad)
    assert board.hist_step(1, 3) == 3
    f.wait()
    length, bins = f.get()
    assert isinstance(length, datetime.timedelta)
    assert isinstance(bins, q.UInt64Vector)
    assert list(bins) == ramp(3)
    # 3 windows of whole overflow periods, in whole microseconds, truncated.
    seconds = 3 * board.hist_reg(1, tb.HIST_WIN_LEN) * overflow_period(hrig[1])
    assert length.days == 0 and length.seconds == int(seconds)
    assert abs(length.microseconds - (seconds - int(seconds)) * 1e6) < 1
    assert length <= datetime.timedelta(seconds=2)
    assert not f.valid()
    for call in (f.get, f.wait, lambda: f.wait_for(0.1),
                 lambda: f.wait_until(datetime.datetime.now())):
        with pytest.raises(RuntimeError):
            call()


def test_single_shot_aborted_and_dropped(hrig):
    board, _, hists = hrig
    h = hists[0]
    f = h.enableSingle(2.0)
    board.hist_step(0, 1)
    h.disable()
    with pytest.raises(RuntimeError, match="^Acquisition aborted by caller$"):
        f.get()
    with pytest.raises(RuntimeError):
        f.get()
    assert not f.valid()
    # Dropping an unfinished future neither blocks nor stops the acquisition.
    f = h.enableSingle(2.0)
    t0 = time.monotonic()
    del f
    assert time.monotonic() - t0 < 1.0
    assert h.running
    board.hist_step(0, 3)
    assert wait_until(lambda: not h.running)


def test_wait_until_and_wait_for_deadlines(hrig):
    _, _, hists = hrig
    f = hists[0].enableSingle(2.0)
    t0 = time.monotonic()
    f.wait_for(0.05)
    f.wait_for(datetime.timedelta(milliseconds=50))
    f.wait_until(datetime.datetime.now() + datetime.timedelta(milliseconds=50))
    f.wait_until(datetime.datetime.now() - datetime.timedelta(days=1))
    assert 0.1 <= time.monotonic() - t0 < 5 * SLOW
    assert f.valid()
    hists[0].disable(True)


# ---- groups ----

def test_group_refusals(hrig):
    board, _, hists = hrig
    g = H.Group()
    with pytest.raises(RuntimeError, match="^Can't enable an empty group$"):
        g.enable()
    with pytest.raises(TypeError):
        g.addHistogram(None)
    assert g.addHistogram(hists[0]) is True
    with pytest.raises(RuntimeError, match="^Can't add an histogram which is already in another group$"):
        g.addHistogram(hists[0])
    with pytest.raises(RuntimeError, match="^Can't add histogram: synchronizer is different from current group "
                                           "synchronizer$"):
        g.addHistogram(hists[4])
    hists[1].enable()
    with pytest.raises(RuntimeError, match="^Can't add a running histogram to a group$"):
        g.addHistogram(hists[1])
    hists[1].disable(True)
    with pytest.raises(RuntimeError, match="^Not permitted: histogram is part of group$"):
        hists[0].enable()
    assert g.removeHistogram(hists[1]) is False
    assert g.removeHistogram(hists[0]) is True
    assert not g.running
    with pytest.raises(RuntimeError, match="^Can't enable an empty group$"):
        g.enableSingle(1.0)


@pytest.mark.parametrize("order", [(0, 1, 2), (2, 1, 0), (1, 2, 0)])
def test_group_futures_in_addition_order(hrig, order):
    board, _, hists = hrig
    g = H.Group()
    for i in order:
        assert g.addHistogram(hists[i])
    for i in range(3):
        board.hist_set_bins(i, ramp(i + 1))
    futures = g.enableSingle(0.75)
    assert len(futures) == 3
    for i in range(3):
        assert board.hist_step(i, 1) == 1
    for i, f in zip(order, futures):
        assert list(f.get()[1]) == ramp(i + 1), (order, i)
    # After a removal, the rest in their order of addition.
    assert g.removeHistogram(hists[order[1]])
    futures = g.enableSingle(0.75)
    rest = [order[0], order[2]]
    for i in rest:
        board.hist_step(i, 1)
    assert [list(f.get()[1]) for f in futures] == [ramp(i + 1) for i in rest]
    assert g.running is False


def test_group_after_close_is_empty():
    board, backend = load_board(hists=[1, 1, 1])
    try:
        hists = backend.getQelHistogrammer()
        g = H.Group()
        g.addHistogram(hists[0])
        g.addHistogram(hists[1])
        g.enable(0.01)
        assert g.running
        f = hists[2].enableSingle(1.0)
        backend.close()
        assert not g.running
        with pytest.raises(RuntimeError, match="^Can't enable an empty group$"):
            g.enable()
        with pytest.raises(RuntimeError):
            hists[0].running
        for call in (f.valid, f.get, lambda: f.wait_for(0.0)):
            with pytest.raises(RuntimeError, match="QelBackend was closed"):
                call()
        # A new load: the same group takes the new members.
        backend.open(board.device, timeout=ANSWER_TIMEOUT)
        backend.loadModules()
        hists = backend.getQelHistogrammer()
        assert g.addHistogram(hists[1])
        board.hist_set_bins(1, ramp())
        (f,) = g.enableSingle(0.75)
        board.hist_step(1, 1)
        assert list(f.get()[1]) == ramp()
    finally:
        backend.close()
        board.close()


# ---- in a fresh interpreter: calls that could hang ----

ISOLATED_PRELUDE = """
H = q.QelHistogrammerModule
board = tb.Board(hists=[1, 1, 1])
backend = open_loaded(board)
hists = backend.getQelHistogrammer()
"""

# The three histograms in one group.
GROUP_PRELUDE = ISOLATED_PRELUDE + """
g = H.Group()
for h in hists:
    g.addHistogram(h)
"""


def run_ok(code):
    """Runs `code` in a fresh interpreter (see run_isolated): it must run to
    its end and exit cleanly."""
    proc = run_isolated(code + '\nprint("ok")\n')
    assert_clean(proc)
    assert "ok" in proc.stdout


def test_get_accumulator_while_the_callable_sleeps_and_marked_calls():
    run_ok(ISOLATED_PRELUDE + """
h = hists[0]
inside = threading.Event()
errors = []
def cb(bins, status):
    if not status.running:
        return
    inside.set()
    time.sleep(0.3)
    for name, call in [("getAccumulator", h.getAccumulator), ("setCallback", lambda: h.setCallback(None)),
                       ("disable(True)", lambda: h.disable(True)), ("enable", h.enable),
                       ("enable trigger", lambda: h.enable(H.ChannelAndEdge(3, q.QelChannel.RISING))),
                       ("enableSingle", lambda: h.enableSingle(1.0))]:
        try:
            call()
            errors.append(name + " passed")
        except RuntimeError:
            pass
    # What works inside.
    assert h.running
    h.getMeasCh(); h.getBounds(); h.multiHit; h.gateLen
    h.disable(False)
h.setCallback(cb)
h.enable(0.01)
board.hist_step(0, 1)
assert inside.wait(ANSWER_TIMEOUT)
t0 = time.monotonic()
bins, status = h.getAccumulator()
assert time.monotonic() - t0 > 0.1, "getAccumulator returned before the callable"
assert status.winID == 1
assert wait_until(lambda: not h.running)
assert errors == [], errors
backend.close()
""")


def test_group_calls_inside_a_member_callable_and_drop():
    run_ok(GROUP_PRELUDE + """
errors = []
done = threading.Event()
def cb(bins, status):
    if not status.running or done.is_set():
        return
    for name, call in [("enable", g.enable), ("enableSingle", lambda: g.enableSingle(1.0)),
                       ("disable(True)", lambda: g.disable(True))]:
        try:
            call()
            errors.append(name + " passed")
        except RuntimeError:
            pass
    assert g.running
    done.set()
for h in hists:
    h.setCallback(cb)
g.enable(0.01)
board.hist_step(0, 1)
assert done.wait(ANSWER_TIMEOUT)
assert errors == [], errors
# del group while it runs with Python callables: returns and frees them.
t0 = time.monotonic()
del g
gc.collect()
assert not any(h.running for h in hists)
for h in hists:
    h.enable(0.01)          # members are free again
    h.disable(True)

# Dropped inside a member's callable: it goes at the next script call.
g = H.Group()
for h in hists:
    g.addHistogram(h)
holder = [g]
del g
dropped = threading.Event()
def dropper(bins, status):
    if status.running and holder:
        holder.clear()
        gc.collect()
        dropped.set()
hists[0].setCallback(dropper)
holder[0].enable(0.01)
board.hist_step(0, 1)
assert dropped.wait(ANSWER_TIMEOUT)
hists[1].enable(0.01)       # the deferred drop runs first: members free
hists[1].disable(True)
assert not hists[0].running
backend.close()
""")


def test_group_disable_wait_returns_after_every_final_call():
    run_ok(GROUP_PRELUDE + """
finals = []
lock = threading.Lock()
def make(i):
    def cb(bins, status):
        if not status.running:
            time.sleep(0.05)
            with lock:
                finals.append(i)
    return cb
for i, h in enumerate(hists):
    h.setCallback(make(i))
g.enable(0.01)
for i in range(3):
    board.hist_step(i, 2)
g.disable(True)
assert sorted(finals) == [0, 1, 2], finals
assert not g.running
backend.close()
""")


def test_close_and_exit_while_a_group_runs():
    run_ok(GROUP_PRELUDE + """
for h in hists:
    h.setCallback(lambda bins, status: time.sleep(0.001))
g.enable(0.01)
for i in range(3):
    board.hist_step(i, 2)
f = hists[0].enableSingle  # bound method kept past close
backend.close()
assert not g.running
# A second load: a waiting get is released by close.
backend = open_loaded(board)
hists = backend.getQelHistogrammer()
fut = hists[0].enableSingle(2.0)
t, result = wait_on_thread(fut.get)
time.sleep(0.2)
backend.close()
t.join(ANSWER_TIMEOUT)
assert not t.is_alive()
assert result and isinstance(result[0], str), result
with_group = H.Group()
backend = open_loaded(board)
hists = backend.getQelHistogrammer()
for h in hists:
    with_group.addHistogram(h)
    h.setCallback(lambda bins, status: None)
with_group.enable(0.01)
board.hist_step(0, 1)
# Interpreter exit with the group running.
""")


def test_trigger_windows_and_a_waited_disable(hrig):
    board, _, hists = hrig
    h = hists[0]
    calls = Calls()
    h.setCallback(calls)
    board.hist_set_bins(0, ramp(2))
    h.enable(H.ChannelAndEdge(3, RISING))
    # Each event on the trigger input closes the window the previous opened.
    assert board.hist_fire(0, 3, 1) is False
    assert board.hist_fire(0, 2, 1) is False      # another input
    assert board.hist_fire(0, 3, 2) is False      # the other edge
    assert board.hist_fire(0, 3, 1) is True
    assert calls.wait(1)
    assert list(calls.calls[0][0]) == ramp(2)
    # disable(True) returns only after the board's end and the final call.
    board.hist_set_end_mode(0, "hold")
    done = threading.Event()
    t = threading.Thread(target=lambda: (h.disable(True), done.set()))
    t.start()
    assert wait_until(lambda: board.hist_end_markers_sent(0) == 0 and board.hist_state(0) != "running")
    assert not done.wait(0.1)
    assert h.running
    assert board.hist_release_held_ends(0) == 1
    t.join(ANSWER_TIMEOUT)
    assert done.is_set()
    assert not calls.calls[-1][1].running
    assert not h.running


def test_close_while_the_board_floods_a_python_callable():
    # On the simulated USB 3 chip: a pseudo-terminal that nobody reads any
    # more would keep the flooding board blocked in a write at exit.
    run_ok(ISOLATED_PRELUDE.replace("tb.Board(hists=[1, 1, 1])",
                                    "tb.Board(hists=[1, 1, 1], usb_serial='HIST-FLOOD')") + """
h = hists[0]
seen = [0]
def cb(bins, status):
    seen[0] += 1
h.setCallback(cb)
board.hist_start_flood(0)
assert wait_until(lambda: seen[0] >= 20)
bins, status = h.getAccumulator()     # the copy works while windows pour in
assert len(bins) == 64
backend.close()
n = seen[0]
time.sleep(0.05)
assert seen[0] == n                   # no call after close
board.hist_stop_flood(0)
""")


def test_ctrl_c_ends_a_wait_and_leaves_the_future_usable():
    proc = run_isolated(ISOLATED_PRELUDE + """
import signal
f = hists[0].enableSingle(2.0)
threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    f.get()
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
assert f.valid()
board.hist_step(0, 3)
print(len(f.get()[1]))
backend.close()
""")
    assert_clean(proc)
    assert proc.stdout.split() == ["interrupted", "64"]


def test_group_stays_with_its_members_backend():
    board_a, backend_a = load_board(hists=[1])
    board_b, backend_b = load_board(hists=[1])
    try:
        g = H.Group()
        assert g.addHistogram(backend_a.getQelHistogrammer()[0])
        with pytest.raises(RuntimeError, match="synchronizer is different"):
            g.addHistogram(backend_b.getQelHistogrammer()[0])
        # Closing the other backend leaves the group alone.
        backend_b.close()
        assert g.enable(0.01) > 0
        g.disable(True)
        backend_a.close()
        with pytest.raises(RuntimeError, match="^Can't enable an empty group$"):
            g.enable()
    finally:
        backend_a.close()
        backend_b.close()
        board_a.close()
        board_b.close()


# ---- stops whose end never comes ----

STOP_PRELUDE = """
import signal
H = q.QelHistogrammerModule
tb.set_hist_stop_wait(200)     # the destructors' own wait for a missing end
board = tb.Board(hists=[1, 1, 1])
backend = open_loaded(board)
hists = backend.getQelHistogrammer()

def start(scope, end_mode):
    # A running histogram (or group of all three) whose end markers the board
    # holds back or never sends; returns the object to stop.
    for i in range(3):
        board.hist_set_end_mode(i, end_mode)
    if scope == "group":
        target = H.Group()
        for h in hists:
            target.addHistogram(h)
    else:
        target = hists[0]
    target.enable(0.01)
    return target

def stop_in_thread(target, members):
    # disable(True) on a thread; returns once the board took every stop.
    t, outcome = wait_on_thread(lambda: target.disable(True))
    assert wait_until(lambda: all(board.hist_state(i) == "idle" for i in range(members)))
    return t, outcome
"""


@pytest.mark.parametrize("scope", ["one", "group"])
def test_ctrl_c_ends_a_waiting_stop_and_the_stop_goes_on(scope):
    proc = run_isolated(STOP_PRELUDE + """
scope = %r
members = 3 if scope == "group" else 1
target = start(scope, "hold")
threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    target.disable(True)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
print(all(hists[i].running for i in range(members)))   # still stopping
for i in range(members):
    board.hist_release_held_ends(i)
assert wait_until(lambda: not any(h.running for h in hists))
for i in range(3):
    board.hist_set_end_mode(i, "send")
target.enable(0.01)
target.disable(True)                          # works as before
print(any(h.running for h in hists))
backend.close()
""" % scope)
    assert_clean(proc)
    assert proc.stdout.split() == ["interrupted", "True", "False"]


@pytest.mark.parametrize("scope", ["one", "group"])
def test_close_from_another_thread_ends_a_waiting_stop(scope):
    proc = run_isolated(STOP_PRELUDE + """
scope = %r
target = start(scope, "never")
t, outcome = stop_in_thread(target, 3 if scope == "group" else 1)
time.sleep(0.1)
assert t.is_alive()
closer, closed = wait_on_thread(backend.close)
t.join(ANSWER_TIMEOUT)
closer.join(ANSWER_TIMEOUT)
print(t.is_alive(), closer.is_alive(), closed)
print(outcome)
""" % scope)
    assert_clean(proc)
    group = "Group" if scope == "group" else "module object"
    assert proc.stdout.splitlines() == [
        "False False [None]",
        "['This %s is no longer valid: its QelBackend was closed']" % group]


@pytest.mark.parametrize("scope", ["one", "group"])
def test_a_lost_link_ends_a_waiting_stop(scope):
    proc = run_isolated(STOP_PRELUDE + """
scope = %r
target = start(scope, "never")
t, outcome = stop_in_thread(target, 3 if scope == "group" else 1)
board.unplug()
t.join(ANSWER_TIMEOUT)
print(t.is_alive(), outcome)
# The unplug may have dropped a stop write's answer: the error then comes
# before the library has noticed the link and ended the acquisitions.
print(wait_until(lambda: not any(h.running for h in hists)))
backend.close()
""" % scope)
    assert_clean(proc)
    assert proc.stdout.splitlines() == ["False ['Communication device not connected']", "True"]


@pytest.mark.parametrize("scope", ["three", "group"])
def test_ctrl_c_ends_the_wait_of_close_and_leaves_the_backend_closed(scope):
    # Three histograms on their own, or one group of three, whose ends the
    # board never sends. The bound of close's wait is far beyond the test:
    # only Ctrl-C can end it.
    proc = run_isolated(STOP_PRELUDE + """
scope = %r
backend.close()
tb.set_hist_stop_wait(600 * 1000)
threads = len(os.listdir("/proc/self/task"))
backend = open_loaded(board)
hists = backend.getQelHistogrammer()
if scope == "group":
    target = start("group", "never")
else:
    for i in range(3):
        board.hist_set_end_mode(i, "never")
    for h in hists:
        h.enable(0.01)
for i in range(3):
    board.hist_step(i, 1)

def interrupt():
    # Once the board has taken every stop, close waits for the ends.
    assert wait_until(lambda: all(board.hist_state(i) == "idle" for i in range(3)))
    os.kill(os.getpid(), signal.SIGINT)

interrupter = threading.Thread(target=interrupt)
interrupter.start()
try:
    backend.close()
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
interrupter.join()
print([board.hist_end_markers_sent(i) for i in range(3)])
# Closed: no module left, no library thread left, the old objects refuse.
print(len(backend.getQelHistogrammer()), len(os.listdir("/proc/self/task")) == threads)
for call in (lambda: hists[0].running, lambda: hists[2].disable(True)):
    try:
        call()
        print("no error")
    except RuntimeError as e:
        print(e)
if scope == "group":
    try:
        target.enable(0.01)
    except RuntimeError as e:
        print(e)
else:
    print("Can't enable an empty group")
backend.close()
# The backend opens and works again.
tb.set_hist_stop_wait(0)
backend = open_loaded(board)
h = backend.getQelHistogrammer()[0]
board.hist_set_end_mode(0, "send")
h.enable(0.01)
h.disable(True)
print(h.running)
backend.close()
""" % scope)
    assert_clean(proc)
    closed = "This module object is no longer valid: its QelBackend was closed"
    assert proc.stdout.splitlines() == [
        "interrupted", "[0, 0, 0]", "0 True", closed, closed, "Can't enable an empty group", "False"]
