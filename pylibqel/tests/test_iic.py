"""The system monitor, the I2C bridge's raw path and the EEPROM behind it,
against the simulated board."""

import datetime
import threading
import time

import pytest

import pylibqel as q
import qeltestboard as tb

from conftest import ANSWER_TIMEOUT, load_board, wait_until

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


def test_xadc_minmax_from_another_int_reads_the_current_temperature(rig):
    b, backend = rig
    b.clear_requests()
    backend.getXADC()[0].getTemperature(X.minmax(7))
    assert [r[1] for r in b.requests()] == [tb.XADC_ADDRESS + 0x200]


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
        assert backend.open(b.device, timeout=ANSWER_TIMEOUT).value() == 0
        backend.loadModules()
        holder["bridge"] = bridge_of(backend)
        b.unplug()
        assert wait_until(lambda: seen)
        assert "reader thread" in seen[0]
    finally:
        backend.close()
        b.close()


# --- the DAC base and the AD56xx ------------------------------------------------

D = q.DACModule
AD = 0x0C


@pytest.fixture
def dac_rig():
    """A board with a 7-bit bridge, an EEPROM at 0x50 and an AD5675R (8
    channels, 16 bits, 2.5 V) at 0x0C; the backend loaded on it."""
    b, backend = load_board(converter=False, iic=True, eeprom=0x50, ad56xx=AD)
    yield b, backend
    backend.close()
    b.close()


def test_dac_enumerations():
    assert D.status.ON != 1
    assert int(D.ON) == 1
    assert D.KEEP.value == -1
    assert D.HI_Z.value == 0
    assert D.ON is D.status.ON
    assert D.status(1) == D.ON
    assert D.status.ON != q.XADCModule.MAX


def test_out_range_is_read_only():
    for name in ("bitPrecision", "minVoltage", "maxVoltage"):
        attribute = getattr(D.OutRange, name)
        assert isinstance(attribute, property) and attribute.fset is None


@pytest.mark.parametrize("cls", ["DACModule", "IIC_AD56xx", "FutureDACAutoThresholdResult"])
def test_dac_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        getattr(q, cls)()


def test_out_range_has_no_constructor():
    with pytest.raises(TypeError):
        D.OutRange()


def test_dac_getters(dac_rig):
    b, backend = dac_rig
    (dac,) = backend.getDAC()
    assert type(dac) is q.IIC_AD56xx
    assert isinstance(dac, D) and isinstance(dac, q.QelSoftwareModule)
    assert backend.getAD56xx() == [dac]
    assert dac.hwAddr == AD


def test_get_ad569x_warns_once_per_call(dac_rig):
    import warnings
    b, backend = dac_rig
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = backend.getAD569x()
        assert found == backend.getAD56xx()
        backend.getAD569x()
    deprecations = [w for w in caught if w.category is DeprecationWarning]
    assert len(deprecations) == 2
    assert str(deprecations[0].message) == "getAD569x() is deprecated, use getAD56xx() instead"
    assert deprecations[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="use getAD56xx"):
            backend.getAD569x()


def test_ad56xx_overloads(dac_rig):
    b, backend = dac_rig
    (dac,) = backend.getAD56xx()
    b.ad56xx_clear_log()
    assert dac.setVoltage(q.UInt8Vector([0, 1]), 1.25).value() == 0
    several = b.ad56xx_log()
    assert b.ad56xx_output(0) == pytest.approx(1.25) and b.ad56xx_output(1) == pytest.approx(1.25)
    b.ad56xx_clear_log()
    assert dac.setVoltage(2, 1.25).value() == 0
    one = b.ad56xx_log()
    assert b.ad56xx_output(2) == pytest.approx(1.25)
    # Half scale into the input registers of the listed channels, then one
    # update of their DAC registers by mask.
    assert several == [("write", 0x10, [0x80, 0], 0, True), ("write", 0x11, [0x80, 0], 0, True),
                       ("write", 0x20, [0, 0b11], 0, True)]
    assert one == [("write", 0x12, [0x80, 0], 0, True), ("write", 0x20, [0, 0b100], 0, True)]
    ec, volts = dac.getVoltage(2)
    assert ec.value() == 0 and volts == pytest.approx(1.25)
    assert dac.setVoltage(dacChannels=q.UInt8Vector([3]), voltage=0.5).value() == 0
    assert dac.getVoltage(channel=3)[1] == pytest.approx(0.5, abs=2.5 / 65536)


def test_ad56xx_status(dac_rig):
    b, backend = dac_rig
    (dac,) = backend.getAD56xx()
    assert dac.setChannelStatus(1, D.HI_Z).value() == 0
    assert (b.ad56xx_power() >> 2) & 3 == 3
    assert b.ad56xx_output(1) == 0
    assert dac.setChannelStatus(q.UInt8Vector([1]), D.ON, D.KEEP).value() == 0
    assert b.ad56xx_power() == 0
    # Every other channel three-state, channel 0 kept as it is (on).
    assert dac.setChannelStatus(q.UInt8Vector([0]), D.KEEP, D.HI_Z).value() == 0
    assert b.ad56xx_power() == 0xFFFC
    with pytest.raises(TypeError):
        dac.setChannelStatus(q.UInt8Vector([0]), D.ON)
    with pytest.raises(TypeError):
        dac.setChannelStatus(0, 1)


def test_ad56xx_refusals_are_returned(dac_rig):
    b, backend = dac_rig
    (dac,) = backend.getAD56xx()
    b.ad56xx_clear_log()
    b.clear_requests()
    for ec in (dac.setVoltage(8, 1.0), dac.setVoltage(0, float("nan")), dac.setVoltage(q.UInt8Vector([0, 8]), 1.0),
               dac.setVoltage(q.UInt8Vector([0]), float("nan")), dac.setChannelStatus(8, D.ON),
               dac.getVoltage(8)[0]):
        assert ec.value() == 22 and ec.category().name() == "generic"
    assert b.ad56xx_log() == []
    assert b.requests() == []


def test_forged_status_is_refused(dac_rig):
    b, backend = dac_rig
    (dac,) = backend.getAD56xx()
    forged = D.status(5)
    b.clear_requests()
    with pytest.raises(ValueError, match="status: 5"):
        dac.setChannelStatus(0, forged)
    with pytest.raises(ValueError, match="others_status: 5"):
        dac.setChannelStatus(q.UInt8Vector([0]), D.ON, forged)
    with pytest.raises(ValueError, match="status: -2"):
        dac.setChannelStatus(q.UInt8Vector([0]), D.status(-2), D.KEEP)
    assert b.requests() == []


def test_eeprom_and_dac_threads_each_get_their_own_status(dac_rig):
    b, backend = dac_rig
    (dac,) = backend.getAD56xx()
    (memory,) = backend.getIICMemory()
    b.iic_fault(device=0x50, status_bits=0x08, times=-1)  # every EEPROM transfer: no read ACK
    rounds = 60
    dac_codes, eeprom_codes, errors = [], [], []

    def dac_loop():
        try:
            for i in range(rounds):
                dac_codes.append(dac.setVoltage(i % 8, 0.01 * i).value())
                dac_codes.append(dac.setChannelStatus(i % 8, D.ON).value())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def eeprom_loop():
        try:
            for _ in range(rounds):
                eeprom_codes.append(memory.read(0, 4)[0].value())
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=dac_loop), threading.Thread(target=eeprom_loop)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert dac_codes == [0] * (2 * rounds)
    assert eeprom_codes == [3] * rounds


def test_two_threads_on_one_dac_keep_its_state(dac_rig):
    b, backend = dac_rig
    (dac,) = backend.getAD56xx()
    rounds = 80
    errors = []

    def loop(channel):
        try:
            for i in range(rounds):
                assert dac.setVoltage(channel, 0.001 * (i + 1) + channel).value() == 0
                status = D.HI_Z if i % 2 == 0 else D.ON
                assert dac.setChannelStatus(channel, status).value() == 0
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=loop, args=(c,)) for c in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    # The last status of both was ON (rounds is even): the power word has
    # both channels on; the cached voltages are the chip's codes.
    assert b.ad56xx_power() & 0xF == 0
    for channel in (0, 1):
        ec, volts = dac.getVoltage(channel)
        assert ec.value() == 0
        assert volts == pytest.approx(b.ad56xx_code(channel) * 2.5 / 65536)
        assert volts == pytest.approx(0.001 * rounds + channel, abs=2.5 / 65536)
        assert b.ad56xx_output(channel) == pytest.approx(volts)


def test_dac_calls_after_close_and_lost_link(dac_rig):
    b, backend = dac_rig
    (dac,) = backend.getAD56xx()
    b.unplug()
    assert b.wait_unplugged()
    with pytest.raises(RuntimeError, match="^Communication device not connected$"):
        dac.setVoltage(0, 1.0)
    backend.close()
    with pytest.raises(RuntimeError, match="no longer valid"):
        dac.getVoltage(0)


def test_raw_transfers_never_split_a_dac_command_sequence(dac_rig):
    b, backend = dac_rig
    (dac,) = backend.getAD56xx()
    bridge = bridge_of(backend)
    b.ad56xx_clear_log()
    rounds = 100
    errors = []

    def set_voltages():
        try:
            for i in range(rounds):
                assert dac.setVoltage(q.UInt8Vector([0, 1]), 0.5 + 0.001 * i).value() == 0
        except Exception as e:
            errors.append(e)

    def raw_reads():
        try:
            for _ in range(rounds):
                bridge.read(AD, 0x90, 2)  # refused by the chip: read-back is off
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=set_voltages), threading.Thread(target=raw_reads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    commands = [(op, reg) for op, reg, *_ in b.ad56xx_log()]
    assert commands.count(("read", 0x90)) == rounds
    starts = [i for i, c in enumerate(commands) if c == ("write", 0x10)]
    assert len(starts) == rounds
    for i in starts:
        assert commands[i:i + 3] == [("write", 0x10), ("write", 0x11), ("write", 0x20)], commands[i:i + 4]
