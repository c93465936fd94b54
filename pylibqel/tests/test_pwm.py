"""PWMModule: the overloads of configChannels (clock counts or seconds,
one channel or several), the refusals, setFrequency, and two threads on one
module. The board's pulse outputs: 4 channels, 24-bit counters, 100 MHz."""

import math
import threading

import pytest

import pylibqel as q
from conftest import load_board

V = q.UInt32Vector
DELAY, TUP, TDOWN = 0x10C, 0x110, 0x114


@pytest.fixture
def pwm_board():
    b, backend = load_board(pwm=True)
    yield b, backend.getPWMModule()[0]
    backend.close()
    b.close()


def staged(board):
    """(delay, tup, tdown) staged, in order, from the write log."""
    writes = board.pwm_writes()
    vals = {DELAY: [], TUP: [], TDOWN: []}
    for off, val in writes:
        if off in vals:
            vals[off].append(val)
    return list(zip(vals[DELAY], vals[TUP], vals[TDOWN]))


# (arguments, keyword arguments, error or None, latched (delay, tup, tdown) per channel, starts per channel)
CASES = [
    ("ints are clock counts", (0, 10, 20, 30), {}, None, {0: (10, 20, 30)}, {0: 0}),
    ("floats are seconds", (1, 1e-6, 2e-6, 3e-6), {}, None, {1: (100, 200, 300)}, {1: 0}),
    ("an int among floats is seconds", (0, 1, 2e-6, 3e-6), {}, (ValueError, "Maximum delay exceeded"), {}, {}),
    ("start", (2, 1, 2, 3), {"start": True}, None, {2: (1, 2, 3)}, {2: 1}),
    ("vectors are clock counts", (V([0, 1]), V([1, 2]), V([3, 4]), V([5, 6])), {}, None,
     {0: (1, 3, 5), 1: (2, 4, 6)}, {0: 0, 1: 0}),
    ("lists are seconds, extra entries ignored", (V([0, 1]), [1e-6, 2e-6, 9e-6], [3e-6, 4e-6, 0], [5e-6, 6e-6, 0]),
     {}, None, {0: (100, 300, 500), 1: (200, 400, 600)}, {0: 0, 1: 0}),
    ("a short tup list", (V([0, 1]), [1e-6, 2e-6], [3e-6], [5e-6, 6e-6]), {}, (IndexError, None),
     {0: (100, 300, 500)}, {0: 0}),
    ("a plain list of channels", ([0, 1], V([1, 2]), V([3, 4]), V([5, 6])), {}, (TypeError, None), {}, {}),
    ("a negative duration", (0, -1e-6, 2e-6, 3e-6), {}, (ValueError, "Invalid duration"), {}, {}),
    ("a NaN duration", (0, 1e-6, math.nan, 3e-6), {}, (ValueError, "Invalid duration"), {}, {}),
    ("a channel the module lacks", (4, 1, 2, 3), {}, (ValueError, "Invalid channel number"), {}, {}),
]


@pytest.mark.parametrize("name,args,kwargs,error,latched,starts", CASES, ids=[c[0] for c in CASES])
def test_config_channels(pwm_board, name, args, kwargs, error, latched, starts):
    b, pwm = pwm_board
    if error:
        with pytest.raises(error[0]) as e:
            pwm.configChannels(*args, **kwargs)
        if error[1]:
            assert str(e.value) == error[1]
    else:
        pwm.configChannels(*args, **kwargs)
    assert staged(b) == list(latched.values())
    for ch, values in latched.items():
        delay, tup, tdown, loads, started, _ = b.pwm_channel(ch)
        assert (delay, tup, tdown) == values
        assert loads == 1
        assert started == starts[ch]


def test_start_and_reset_take_an_int_or_a_vector(pwm_board):
    b, pwm = pwm_board
    pwm.startPWM(1)
    pwm.startPWM(V([2, 3]))
    assert [b.pwm_channel(c)[4] for c in range(4)] == [0, 1, 1, 1]
    with pytest.raises(TypeError):
        pwm.startPWM([0, 1])
    pwm.configChannels(0, 5, 6, 7)
    pwm.resetPWM(V([0]))
    assert b.pwm_channel(0)[1] == 0  # tup 0: constant low
    with pytest.raises(ValueError, match="Invalid channel number"):
        pwm.resetPWM(7)


def test_constants_and_set_frequency(pwm_board):
    b, pwm = pwm_board
    assert pwm.clockFrequency == 100000000
    assert pwm.LSB == 1 / pwm.clockFrequency
    assert (pwm.ch_num, pwm.bitDelay, pwm.bitPeriod) == (4, 24, 24)
    assert (pwm.maxDelay, pwm.maxPeriod) == (2**24 - 1, 2**24 - 1)
    result = pwm.setFrequency(0, 1000.0)
    assert isinstance(result, tuple) and len(result) == 2
    assert all(isinstance(x, float) for x in result)
    assert result == (1000.0, 0.5)
    assert b.pwm_channel(0)[:3] == (0, 50000, 50000)
    with pytest.raises(ValueError, match="Invalid frequency"):
        pwm.setFrequency(0, 0.0)


def test_two_threads_configuring_two_channels_each_latch_their_own_values(pwm_board):
    b, pwm = pwm_board
    wrong = []

    def worker(ch):
        for i in range(150):
            values = (ch * 1000 + i, ch * 1000 + i + 1, ch * 1000 + i + 2)
            pwm.configChannels(ch, *values)
            got = b.pwm_channel(ch)[:3]
            if got != values:
                wrong.append((ch, values, got))

    threads = [threading.Thread(target=worker, args=(ch,)) for ch in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
