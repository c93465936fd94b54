"""QelModule and QelChannel on the simulated converter."""

import gc

import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import load_board

Ch = q.QelChannel


def test_converter_parameters(loaded):
    qel = loaded.qel
    assert qel.ch_num == 4
    assert qel.bitResolution == 12 and qel.bitCoarse == 20
    assert qel.period == pytest.approx(4000e-12)
    assert qel.LSB == pytest.approx(4000e-12 / 4096)
    assert isinstance(qel.period, float) and isinstance(qel.LSB, float)


def test_ch_lookup(loaded):
    qel = loaded.qel
    assert qel.ch(1) is qel.ch(1)
    assert [qel.ch(i).index for i in range(4)] == [0, 1, 2, 3]
    with pytest.raises(IndexError, match="^map::at$"):
        qel.ch(99)
    for bad in [70000, -1, 1.0, "1"]:
        with pytest.raises(TypeError):
            qel.ch(bad)
    with pytest.raises(TypeError):
        qel.ch(index=1)


def test_channel_attributes(loaded):
    c = loaded.ch(2)
    lsb = loaded.qel.LSB
    assert c.bitUncalibrated == 10
    assert c.maxDeadTime == pytest.approx((2 ** 48 - 1) * lsb)
    assert c.maxVirtualDelay == 0 and c.minVirtualDelay == 0
    loaded.board.set_period(2, 4096 * 1000 + (7 << 32))
    assert c.period == 4096 * 1000 + (7 << 32)


def test_set_dead_time_writes_both_edges_by_default(loaded):
    c, board = loaded.ch(1), loaded.board
    lsb = loaded.qel.LSB
    board.clear_requests()
    applied = c.setDeadTime(1000.5 * lsb)
    assert applied == pytest.approx(1000 * lsb)
    written = {r[1] for r in board.requests() if r[0] == "write"}
    base = c.hwAddr
    assert {base + tb.DEADTIME_R_LSB, base + tb.DEADTIME_F_LSB} <= written
    assert board.channel_word(1, tb.DEADTIME_R_LSB) == 1000
    assert board.channel_word(1, tb.DEADTIME_F_LSB) == 1000
    assert c.getDeadTime(Ch.RISING) == pytest.approx(1000 * lsb)
    assert c.getDeadTime(edge=Ch.FALLING) == pytest.approx(1000 * lsb)

    board.clear_requests()
    c.setDeadTime(5 * lsb, Ch.RISING)
    written = {r[1] for r in board.requests() if r[0] == "write"}
    assert base + tb.DEADTIME_R_LSB in written and base + tb.DEADTIME_F_LSB not in written
    c.clearDeadTime()
    assert board.channel_word(1, tb.DEADTIME_R_LSB) == 0 and board.channel_word(1, tb.DEADTIME_F_LSB) == 0


def test_dead_time_errors(loaded):
    c = loaded.ch(1)
    with pytest.raises(TypeError):
        c.getDeadTime()
    for edge in (Ch.BOTH, Ch.NONE):
        with pytest.raises(ValueError, match="^Only RISING or FALLING dead time can be requested$"):
            c.getDeadTime(edge)
    with pytest.raises(ValueError, match="^Requested dead time exceed the maximum$"):
        c.setDeadTime(c.maxDeadTime * 2)
    with pytest.raises(TypeError):
        c.setDeadTime(1e-9, 1)
    # A float parameter takes an int.
    assert c.setDeadTime(0) == 0.0


def test_virtual_delay_absent(loaded):
    c = loaded.ch(1)
    assert loaded.qel.virtualDelayPresent() is False
    for call in (lambda: c.setVirtualDelay(0.0), lambda: c.setVirtualDelayRaw(0),
                 lambda: loaded.qel.setVirtualDelayEnable(True)):
        with pytest.raises(RuntimeError, match="^Virtual delay not implemented$"):
            call()
    assert c.getVirtualDelay() == 0.0 and c.getVirtualDelayRaw() == 0


@pytest.fixture
def with_delay():
    board, backend = load_board(virtual_delay_bits=8)
    yield board, backend, backend.getQel()[0]
    backend.close()
    board.close()


def test_virtual_delay_disabled_writes_nothing(with_delay):
    board, backend, qel = with_delay
    c = qel.ch(1)
    assert qel.virtualDelayPresent() is True
    assert qel.virtualDelayEnabled() is False
    board.clear_channel_log(1)
    assert c.setVirtualDelayRaw(5) == 0
    assert c.setVirtualDelay(10 * qel.LSB) == 0.0
    assert board.channel_writes(1, tb.VIRTUALDELAY) == []
    assert c.getVirtualDelayRaw() == 0 and c.getVirtualDelay() == 0.0


def test_virtual_delay_enabled_and_its_range(with_delay):
    board, backend, qel = with_delay
    c = qel.ch(1)
    qel.setVirtualDelayEnable(enable=True)
    assert qel.virtualDelayEnabled() is True
    assert c.maxVirtualDelay == pytest.approx(255 * qel.LSB * 0.5)
    assert c.minVirtualDelay == pytest.approx(-c.maxVirtualDelay)
    assert c.setVirtualDelayRaw(virtualDelay_s=5) == 5
    assert c.getVirtualDelayRaw() == 5
    assert c.getVirtualDelay() == pytest.approx(5 * qel.LSB)
    assert c.setVirtualDelay(-3.5 * qel.LSB) == pytest.approx(-3 * qel.LSB)
    with pytest.raises(ValueError, match="^Requested delay exceed the maximum$"):
        c.setVirtualDelayRaw(1000)
    with pytest.raises(ValueError, match="^Requested delay exceed the minimum$"):
        c.setVirtualDelayRaw(-1000)
    with pytest.raises(ValueError, match="^Requested delay exceed the maximum$"):
        c.setVirtualDelay(c.maxVirtualDelay * 4)
    with pytest.raises(TypeError):
        c.setVirtualDelayRaw(2 ** 31)
    qel.setVirtualDelayEnable(False)
    assert qel.virtualDelayEnabled() is False


def test_set_and_get_properties(loaded):
    c, board = loaded.ch(3), loaded.board
    assert c.set(Ch.GATE, 5) == 5
    assert c.get(Ch.GATE) == 5
    board.set_channel_word(3, 0x108, 9)
    assert c.get(Ch.GATE, use_cache=True) == 5
    assert c.get(property=Ch.GATE) == 9
    with pytest.raises(TypeError):
        c.set(prop=Ch.GATE, value=1)
    with pytest.raises(TypeError):
        c.set(3, 1)
    with pytest.raises(TypeError):
        c.set(Ch.GATE, -1)


def test_edge_requests(loaded):
    c = loaded.ch(1)
    assert c.getEdges() == Ch.NONE
    falling = c.requestEdge(Ch.FALLING)
    assert isinstance(falling, Ch.EdgeRequest)
    assert falling.edge == Ch.FALLING
    assert c.getEdges() == Ch.FALLING
    rising = c.requestEdge(Ch.RISING)
    assert c.getEdges() == Ch.BOTH
    del rising
    gc.collect()
    assert c.getEdges() == Ch.FALLING
    # Reading the channel does not tie the request to it.
    assert falling.channel is c
    assert falling.channel.index == 1
    del falling
    gc.collect()
    assert c.getEdges() == Ch.NONE
    assert loaded.board.channel_writes(1, tb.EDGETRIGGER)[-4:] == [2, 3, 2, 0]


def test_request_kept_only_through_its_channel_object(loaded):
    r = loaded.qel.ch(2).requestEdge(Ch.FALLING)
    ch = r.channel
    assert ch.index == 2
    del r
    gc.collect()
    assert ch.getEdges() == Ch.NONE


def test_unkept_request_is_withdrawn_at_once(loaded):
    c = loaded.ch(2)
    c.requestEdge(Ch.RISING)
    gc.collect()
    assert c.getEdges() == Ch.NONE
    assert loaded.board.channel_writes(2, tb.EDGETRIGGER)[-2:] == [1, 0]


def test_request_any_edge(loaded):
    c = loaded.ch(1)
    anything = c.requestAnyEdge()
    assert anything.edge is None
    assert c.getEdges() == Ch.RISING
    del anything
    falling = c.requestEdge(Ch.FALLING)
    anything = c.requestAnyEdge()
    assert c.getEdges() == Ch.FALLING
    del falling, anything
    gc.collect()
    assert c.getEdges() == Ch.NONE
    with pytest.raises(TypeError):
        c.requestEdge(1)
    with pytest.raises(TypeError):
        c.requestEdge(edges=Ch.RISING)


def test_sync_channel_drops_falling(loaded):
    sync = loaded.ch(0)
    r = sync.requestEdge(Ch.BOTH)
    assert r.edge is not None
    assert sync.getEdges() == Ch.RISING
