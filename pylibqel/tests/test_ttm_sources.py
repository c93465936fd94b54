"""Correlated sources of the test board's time-tag stream, end to end: the
records a TTMModule delivers (as NumPy arrays) show the pair source's peak
at the set delay with the set jitter, and the pulsed source's decays with
the set lifetime after the sync, at the set rates; a seed gives the same
stream again; settings the board cannot run are refused."""

import numpy as np
import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import ANSWER_TIMEOUT
from test_ttm import TTMBoard, stop

Ch = q.QelChannel
UNIT_PS = 4000 / 2**12  # the board's own tag unit: a 4 ns period in 2^12 LSBs


@pytest.fixture
def board():
    t = TTMBoard()
    yield t
    t.close()


def acquire(t, n, edges):
    """Streams until the board has sent `n` tags; the records, per input."""
    arrays = []
    t.m.enable_arrays(arrays.append, channel_edges=edges, default_edges=Ch.NONE)
    assert t.board.ttm_wait_sent(n, ANSWER_TIMEOUT)
    stop(t.m)
    records = np.concatenate(arrays)
    sent = t.board.ttm_sent()
    assert len(records) == len(sent)
    assert [tuple(int(v) for v in r) for r in records[:1000].tolist()] == [tuple(s) for s in sent[:1000]]
    ts = records["timestamp"].astype(np.int64)
    assert np.all(np.diff(ts) >= 0)  # the board's time order
    return {c: ts[records["channel"] == c] for c in np.unique(records["channel"])}


def differences(a, b, lo, hi):
    """b - a for every a and b with lo <= b - a <= hi (tag units)."""
    first = np.searchsorted(b, a + lo, side="left")
    last = np.searchsorted(b, a + hi, side="right")
    return np.concatenate([b[f:l] - x for x, f, l in zip(a, first, last) if l > f] or [np.array([], np.int64)])


def test_pairs_peak_at_the_delay_with_the_jitter(board):
    delay, jitter, rate, background = -1500.0, 50.0, 4e5, 2e5
    board.board.ttm_set_stream(
        source=tb.TTMPairs(channel_a=1, channel_b=2, rate=rate, delay_ps=delay, jitter_ps=jitter,
                           background_rate=background), seed=3)
    ch = acquire(board, 80000, {1: Ch.RISING, 2: Ch.FALLING})
    a, b = ch[1], ch[2]
    seconds = (max(a[-1], b[-1]) - min(a[0], b[0])) * UNIT_PS * 1e-12

    d, s = delay / UNIT_PS, jitter / UNIT_PS
    lo, hi = int(np.floor(d - 6 * s - 3)), int(np.ceil(d + 6 * s + 3))
    width = hi - lo + 1
    # The flat floor of accidental pairs, from side bands clear of the peak.
    side = len(differences(a, b, hi + 2 * width, hi + 3 * width - 1)) + len(
        differences(a, b, lo - 3 * width, lo - 2 * width - 1))
    floor = side / (2 * width)
    x = differences(a, b, lo, hi).astype(np.float64)
    grid = np.arange(lo, hi + 1, dtype=np.float64)
    n = len(x) - floor * width
    mean = (x.sum() - floor * grid.sum()) / n
    var = (np.square(x).sum() - floor * np.square(grid).sum()) / n - mean**2
    expected_var = s * s + 1 / 6  # both stamps in whole units
    assert abs(mean - d) * UNIT_PS < 5 * np.sqrt(expected_var / n) * UNIT_PS
    assert abs(np.sqrt(var) - np.sqrt(expected_var)) * UNIT_PS < 5 * np.sqrt(expected_var / (2 * n)) * UNIT_PS
    # Rates over the span the records cover.
    pairs = rate * seconds
    assert abs(n - pairs) < 5 * np.sqrt(pairs) + 5 * np.sqrt(side)
    for ts in (a, b):
        expected = (rate + background) * seconds
        assert abs(len(ts) - expected) < 5 * np.sqrt(expected)


def test_decays_after_the_sync_have_the_lifetime(board):
    period, tau, p = 100000.0, 5000.0, 0.2
    board.board.ttm_set_stream(
        source=tb.TTMPulsed(period_ps=period, decays=[tb.TTMDecay(channel=1, lifetime_ps=tau, probability=p)]))
    # The sync input's period, as the board measures it (converter LSBs).
    assert board.board.channel_word(0, tb.PERIOD_LSB) == round(period / UNIT_PS)
    ch = acquire(board, 40000, {0: Ch.RISING, 1: Ch.RISING})
    sync, ev = ch[0], ch[1]
    assert np.all(np.diff(sync) == round(period / UNIT_PS))  # one sync tag per pulse, none lost or added
    ev = ev[ev >= sync[0]]
    delay = (ev - sync[np.searchsorted(sync, ev, side="right") - 1]) * UNIT_PS
    q_ = np.exp(-period / tau)
    expected_mean = tau - period * q_ / (1 - q_)  # folded into one period
    assert abs(delay.mean() - expected_mean) < 5 * tau / np.sqrt(len(delay))
    share = (np.exp(-1) - q_) / (1 - q_)
    assert abs(np.mean(delay > tau) - share) < 5 * np.sqrt(share * (1 - share) / len(delay))
    expected = p * len(sync)
    assert abs(len(ev) - expected) < 5 * np.sqrt(expected)


def test_a_seed_gives_the_same_stream_again(board):
    source = tb.TTMPairs(channel_a=1, channel_b=3, rate=2e5, delay_ps=300, jitter_ps=800, background_rate=1e5)
    runs = []
    for seed in (9, 9, 10):
        board.board.ttm_clear_sent()
        board.board.ttm_set_stream(source=source, seed=seed)
        runs.append(acquire(board, 5000, {1: Ch.BOTH, 3: Ch.BOTH}))
    for c in (1, 3):
        n = min(len(r[c]) for r in runs)
        assert n > 1000
        assert np.array_equal(runs[0][c][:n], runs[1][c][:n])
        assert not np.array_equal(runs[0][c][:n], runs[2][c][:n])


@pytest.mark.parametrize("kwargs, says", [
    (dict(source=tb.TTMPairs(channel_a=1, channel_b=1, rate=1)), "must differ"),
    (dict(source=tb.TTMPairs(channel_a=1, channel_b=9, rate=1)), "not an input"),
    (dict(source=tb.TTMPulsed(period_ps=-5)), "sync period"),
    (dict(source=tb.TTMPulsed(period_ps=1e5, decays=[tb.TTMDecay(channel=0, lifetime_ps=1, probability=1)])),
     "input 0"),
    (dict(source=tb.TTMPairs(channel_a=1, channel_b=2, rate=1), rate=5), "own rates"),
    (dict(source=tb.TTMPairs(channel_a=1, channel_b=2, rate=1), sync_period_lsb=5), "sync_period_lsb"),
])
def test_settings_the_board_cannot_run_are_refused(board, kwargs, says):
    with pytest.raises(ValueError, match=says):
        board.board.ttm_set_stream(**kwargs)
