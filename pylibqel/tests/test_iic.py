"""The system monitor, the I2C bridge's raw path and the EEPROM behind it,
against the simulated board."""

import datetime
import threading
import time

import pytest

import pylibqel as q
import qeltestboard as tb

from conftest import SLOW, load_board, wait_until

X = q.XADCModule
WINDOW = (tb.IIC_ADDRESS, tb.IIC_ADDRESS + 0x100000)


@pytest.fixture
def rig():
    """A board with a 10-bit bridge, an EEPROM (256 bytes, 16-byte pages,
    5 ms write cycle) at 0x50, a raw target chip at 0x3FF and the system
    monitor; the backend loaded on it."""
    b, backend = load_board(converter=False, iic=True, iic_10bit=True, eeprom=0x50, iic_extra_eeproms=[0x3FF],
                            xadc=True)
    yield b, backend
    backend.close()
    b.close()


def bridge_of(backend):
    (bridge,) = backend.getIIC()
    return bridge


# --- system monitor ---------------------------------------------------------

XADC_CASES = [
    # (register offset, word, call, expected)
    (0x204, 0x0000FFF0, lambda x: x.read(X.VCC_INT), 2.999267578125),
    (0x20C, 0x12348000, lambda x: x.read(X.V_INPUT), 1.5),
    (0x27C, 0xABCD8007, lambda x: x.read_aux(15), 1.5),
    (0x290, 0x9D20, lambda x: x.getTemperature(X.MIN), 0x9D2 * 503.975 / 4096 - 273.15),
    (0x280, 0x9D20, lambda x: x.getTemperature(X.MAX), 0x9D2 * 503.975 / 4096 - 273.15),
    (0x200, 0x9D20, lambda x: x.getTemperature(X.CURRENT), 0x9D2 * 503.975 / 4096 - 273.15),
    (0x200, 0x9D20, lambda x: x.getTemperature(), 0x9D2 * 503.975 / 4096 - 273.15),
]


@pytest.mark.parametrize("offset,word,call,expected", XADC_CASES)
def test_xadc_register_word_to_result(rig, offset, word, call, expected):
    b, backend = rig
    (xadc,) = backend.getXADC()
    for other in (0x200, 0x280, 0x290):  # the other temperatures differ
        b.xadc_set_code(other, 0x100)
    b.xadc_set_word(offset, word)
    b.clear_requests()
    assert call(xadc) == pytest.approx(expected, abs=1e-12)
    assert [r[1] for r in b.requests()] == [tb.XADC_ADDRESS + offset]


def test_xadc_temperature_is_about_36_degrees(rig):
    b, backend = rig
    b.xadc_set_word(0x200, 0x9D20)
    assert backend.getXADC()[0].getTemperature() == pytest.approx(36.17, abs=0.01)


def test_xadc_argument_errors(rig):
    b, backend = rig
    (xadc,) = backend.getXADC()
    b.clear_requests()
    with pytest.raises(TypeError):
        xadc.read(3)
    with pytest.raises(TypeError):
        xadc.read_aux(-1)
    with pytest.raises(TypeError):
        xadc.getTemperature(1)
    with pytest.raises(ValueError, match="^No such ADC channel$"):
        xadc.read_aux(16)
    # A main channel built from an int beyond V_BRAM: the library's check.
    with pytest.raises(ValueError, match="^No such ADC channel$"):
        xadc.read(X.main_channels(7))
    assert b.requests() == []


def test_enumerations():
    assert X.MAX == 1
    assert X.MIN is X.minmax.MIN
    assert X.TEMPERATURE is X.main_channels.TEMPERATURE
    assert int(X.V_BRAM) == 6
    assert q.IIC2AXI.ADDR_10BIT == 1
    assert q.IIC2AXI.ADDR_10BIT is q.IIC2AXI.AddrLen.ADDR_10BIT
    assert q.IIC2AXI.ADDR_7BIT == 0


@pytest.mark.parametrize("cls", ["IIC2AXI", "XADCModule", "IICMemory"])
def test_no_constructor(cls):
    with pytest.raises(TypeError):
        getattr(q, cls)()


# --- the bridge ---------------------------------------------------------------

def test_bridge_write_and_read(rig):
    b, backend = rig
    bridge = bridge_of(backend)
    ec = bridge.write(0x50, 0x10, q.UInt32Vector([0x12, 0x34]))
    assert isinstance(ec, q.error_code) and ec.value() == 0
    assert b.iic_transactions()[-1] == (0x50, 0x10, "write", [0x12, 0x34], 0)
    assert b.eeprom_contents()[0x10:0x12] == [0x12, 0x34]
    with pytest.raises(TypeError):
        bridge.write(0x50, 0x10, [0x12, 0x34])
    ec, words = bridge.read(0x50, 0x10, 4)
    assert ec.value() == 0
    assert isinstance(words, q.UInt32Vector)
    assert list(words) == [0x12, 0x34, 0, 0]
    ec, words = bridge.read(IICAddr=0x50, regAddr=0x10, btt=1)
    assert list(words) == [0x12]


def test_bridge_copies_its_argument(rig):
    b, backend = rig
    data = q.UInt32Vector([1, 2])
    assert bridge_of(backend).write(0x50, 0, data).value() == 0
    data.append(3)
    assert b.eeprom_contents()[:3] == [1, 2, 0]


@pytest.mark.parametrize("status,code", [(0x18, 3), (0x14, 4), (0x20, 9), (0x03, 1)])
def test_bridge_status_words_are_returned(rig, status, code):
    b, backend = rig
    bridge = bridge_of(backend)
    b.iic_fault(device=0x50, status_bits=status)
    ec, words = bridge.read(0x50, 0, 2)
    assert ec.value() == code and ec.category().name() == "IIC bus module"
    assert isinstance(words, q.UInt32Vector)
    b.iic_fault(device=0x50, status_bits=status)
    assert bridge.write(0x50, 0, q.UInt32Vector([1])).value() == code


def test_bridge_slave_error_with_clean_status_is_code_5(rig):
    b, backend = rig
    b.iic_fault(device=0x50, bus_status=tb.STATUS_SLAVE_ERROR)
    assert bridge_of(backend).read(0x50, 0, 1)[0].value() == 5


def test_bridge_zero_words(rig):
    b, backend = rig
    bridge = bridge_of(backend)
    b.clear_requests()
    with pytest.raises(ValueError, match="^Can't execute transfer of zero words$"):
        bridge.read(0x50, 0, 0)
    with pytest.raises(ValueError, match="^Can't execute transfer of zero words$"):
        bridge.write(0x50, 0, q.UInt32Vector())
    assert b.requests() == []


def test_bridge_argument_widths(rig):
    b, backend = rig
    bridge = bridge_of(backend)
    for args in [(0x10000, 0, 1), (0x50, 256, 1), (0x50, 0, 0x10000), (-1, 0, 1)]:
        with pytest.raises(TypeError):
            bridge.read(*args)


def test_bridge_is_no_software_module(rig):
    b, backend = rig
    bridge = bridge_of(backend)
    assert type(bridge) is q.IIC2AXI
    assert not isinstance(bridge, q.QelSoftwareModule)
    assert not hasattr(bridge, "hwAddr")
    assert bridge.addressLength == q.IIC2AXI.ADDR_10BIT
    with pytest.raises(AttributeError):
        bridge.addressLength = q.IIC2AXI.ADDR_7BIT
    (memory,) = backend.getIICMemory()
    assert memory.hwAddr == 0x50


def test_bridge_seven_bit_mode():
    b, backend = load_board(converter=False, iic=True)
    try:
        assert bridge_of(backend).addressLength == q.IIC2AXI.ADDR_7BIT
        b.clear_requests()
        ec, words = bridge_of(backend).read(0x80, 0, 1)
        assert ec.value() == 8 and list(words) == []
        assert b.requests() == []
    finally:
        backend.close()
        b.close()


RAW_CASES = [
    # (device, register, words, expected code)
    (0x3FF, 0xF0, 16, 0),
    (0x400, 0, 1, 8),
    (0xFFFF, 0, 1, 8),
    (1, 0, 1, 8),
    (0, 0, 1, 8),
    (0x3FF, 0xF0, 17, 8),
    (0x3FF, 0xFF, 2, 8),
]


@pytest.mark.parametrize("device,reg,count,code", RAW_CASES)
def test_raw_addresses_stay_in_the_bridge_window(rig, device, reg, count, code):
    b, backend = rig
    bridge = bridge_of(backend)
    b.clear_requests()
    b.iic_clear_log()
    ec, words = bridge.read(device, reg, count)
    assert ec.value() == code
    assert bridge.write(device, reg, q.UInt32Vector([0xA5] * count)).value() == code
    requests = b.requests()
    assert all(WINDOW[0] <= r[1] and r[1] + 4 * r[2] <= WINDOW[1] for r in requests), requests
    if code:
        assert ec.category().name() == "IIC bus module"
        assert ec.message() == "Address out of range"
        assert requests == [] and b.iic_transactions() == []
    else:
        assert len(words) == count
        assert [t[:3] for t in b.iic_transactions()] == [(device, reg, "read"), (device, reg, "write")]


# --- the EEPROM -----------------------------------------------------------------

def test_eeprom_accessors(rig):
    b, backend = rig
    (memory,) = backend.getIICMemory()
    assert isinstance(memory, q.QelSoftwareModule)
    assert memory.memoryID() == 7
    assert memory.size() == 256
    assert memory.pageSize() == 16
    assert memory.writeCycleTime() == datetime.timedelta(milliseconds=5)


def test_eeprom_read_bounds(rig):
    b, backend = rig
    (memory,) = backend.getIICMemory()
    b.eeprom_set_contents(250, [1, 2, 3, 4, 5, 6])
    b.clear_requests()
    ec, data = memory.read(250, 7)
    assert ec.value() == 14 and data is None
    assert b.requests() == []
    ec, data = memory.read(250, 6)
    assert ec.value() == 0
    assert isinstance(data, q.UInt8Vector) and list(data) == [1, 2, 3, 4, 5, 6]
    ec, data = memory.read(address=256, btt=0)
    assert ec.value() == 0 and isinstance(data, q.UInt8Vector) and len(data) == 0
    with pytest.raises(TypeError):
        memory.read(-1, 1)


def test_eeprom_write(rig):
    b, backend = rig
    (memory,) = backend.getIICMemory()
    assert memory.write(0, q.UInt8Vector([7, 8, 9])).value() == 0
    assert b.eeprom_contents()[:4] == [7, 8, 9, 0]
    b.clear_requests()
    assert memory.write(254, q.UInt8Vector([1, 2, 3])).value() == 14
    assert b.requests() == []
    with pytest.raises(TypeError):
        memory.write(0, [1, 2, 3])


def test_eeprom_nack_is_returned(rig):
    b, backend = rig
    (memory,) = backend.getIICMemory()
    b.iic_fault(device=0x50, status_bits=0x08)
    ec, data = memory.read(0, 4)
    assert ec.value() == 3


def progress_during(call):
    """Runs `call` while another Python thread counts; the count it made
    during the call."""
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.002)

    t = threading.Thread(target=counter)
    t.start()
    try:
        time.sleep(0.02)
        before = count[0]
        result = call()
        during = count[0] - before
    finally:
        stop.set()
        t.join()
    return result, during


def test_eeprom_calls_let_other_threads_run(rig):
    b, backend = rig
    (memory,) = backend.getIICMemory()
    # 16 pages with a 5 ms write cycle each.
    ec, during = progress_during(lambda: memory.write(0, q.UInt8Vector(range(256))))
    assert ec.value() == 0 and during >= 5
    b.add_fault("delay", first=WINDOW[0], last=WINDOW[1] - 1, delay_ms=10)
    (ec, data), during = progress_during(lambda: memory.read(0, 256))
    assert ec.value() == 0 and list(data) == list(range(256))
    assert during >= 5


# --- lost link, closed backend, the reader thread --------------------------------

def test_lost_link_raises(rig):
    b, backend = rig
    bridge = bridge_of(backend)
    (memory,) = backend.getIICMemory()
    (xadc,) = backend.getXADC()
    b.unplug()
    assert b.wait_unplugged()
    for call in (lambda: bridge.read(0x50, 0, 1), lambda: memory.read(0, 1), lambda: xadc.read(X.VCC_INT)):
        with pytest.raises(RuntimeError, match="^Communication device not connected$"):
            call()


def test_closed_backend_raises(rig):
    b, backend = rig
    bridge = bridge_of(backend)
    (memory,) = backend.getIICMemory()
    (xadc,) = backend.getXADC()
    backend.close()
    for call in (lambda: bridge.read(0x50, 0, 1), lambda: bridge.addressLength, lambda: memory.size(),
                 lambda: memory.write(0, q.UInt8Vector([1])), lambda: xadc.getTemperature()):
        with pytest.raises(RuntimeError, match="no longer valid"):
            call()


def test_connection_lost_callable_may_not_use_the_bridge():
    b = tb.Board(converter=False, iic=True, eeprom=0x50)
    seen = []
    holder = {}

    def lost():
        try:
            holder["bridge"].read(0x50, 0, 1)
            seen.append("no error")
        except RuntimeError as e:
            seen.append(str(e))

    backend = q.QelBackend("", lost)
    try:
        assert backend.open(b.device, timeout=5).value() == 0
        backend.loadModules()
        holder["bridge"] = bridge_of(backend)
        b.unplug()
        assert wait_until(lambda: seen)
        assert "reader thread" in seen[0]
    finally:
        backend.close()
        b.close()
