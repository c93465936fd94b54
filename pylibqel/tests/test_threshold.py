"""Converter input thresholds set by hand (ProgrammableThreshold), against the
simulated board: a four-channel converter whose channel 1 has a fixed 1.5 V
threshold and whose other channels are AD56xx channels of the same number."""

import pytest

import pylibqel as q

from conftest import load_board

D = q.DACModule
DAC = 0x0C


@pytest.fixture
def rig():
    b, backend = load_board(channels=4, iic=True, ad56xx=DAC, threshold=True)
    (th,) = backend.getProgrammableThreshold()
    yield b, backend, th
    backend.close()
    b.close()


def channel_state(b, dac_channel):
    """'on' or 'hi-z' from the chip's power word."""
    return {0: "on", 3: "hi-z"}[(b.ad56xx_power() >> (2 * dac_channel)) & 3]


def test_fixed_channel(rig):
    _, _, th = rig
    assert type(th) is q.ProgrammableThreshold
    r = th.getRange(1)
    assert type(r) is D.OutRange
    assert (r.bitPrecision, r.minVoltage, r.maxVoltage) == (0, 1.5, 1.5)
    assert th.getRange(1) is not r  # a new object per call
    ec, volts = th.getVoltage(1)
    assert ec.value() == 0 and volts == 1.5
    assert th.setVoltage(1, 0.7).value() == 95


@pytest.mark.parametrize("call", [
    lambda th: th.getRange(4),
    lambda th: th.getVoltage(4),
])
def test_channel_beyond_the_map(rig, call):
    _, _, th = rig
    with pytest.raises(IndexError):
        call(th)


def test_set_voltage_keyword_takes_an_int_and_a_list(rig):
    b, _, th = rig
    assert th.setVoltage(channel=0, voltage=1.0).value() == 0
    assert b.ad56xx_output(0) == pytest.approx(1.0, abs=1e-4)
    assert th.setVoltage(channel=[2, 3], voltage=0.5).value() == 0
    assert b.ad56xx_output(2) == pytest.approx(0.5, abs=1e-4)
    assert b.ad56xx_output(3) == pytest.approx(0.5, abs=1e-4)
    ec, volts = th.getVoltage(channel=2)
    assert ec.value() == 0 and volts == pytest.approx(0.5, abs=1e-4)
    assert th.setVoltage((0,), 1.25).value() == 0  # any sequence
    assert th.getVoltage(0)[1] == pytest.approx(1.25, abs=1e-4)


def test_channel_status_lists(rig):
    b, _, th = rig
    for ch in (0, 2, 3):
        assert th.setChannelStatus(qelChannel=ch, status=D.status.ON).value() == 0
    assert th.setChannelStatus([0], D.status.HI_Z).value() == 0  # others: KEEP
    assert [channel_state(b, c) for c in (0, 2, 3)] == ["hi-z", "on", "on"]
    assert th.setChannelStatus(qelChannels=[0], status=D.status.ON, others=D.status.HI_Z).value() == 0
    assert [channel_state(b, c) for c in (0, 2, 3)] == ["on", "hi-z", "hi-z"]


def test_forged_status_is_refused_before_the_chip(rig):
    b, _, th = rig
    forged = D.status(5)
    b.ad56xx_clear_log()
    for call in (lambda: th.setChannelStatus(0, forged),
                 lambda: th.setChannelStatus([0], forged),
                 lambda: th.setChannelStatus([0], D.status.ON, forged)):
        with pytest.raises(ValueError):
            call()
    assert b.ad56xx_log() == []
    with pytest.raises(TypeError):
        th.setChannelStatus(0, 1)
