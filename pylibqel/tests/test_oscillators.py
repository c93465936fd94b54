"""The oscillators (LMK61E2, SI5338) and the IRPS5401 power controller
behind the I2C bridge, against the simulated board."""

import math
import os
import re
import threading

import pytest

import pylibqel as q
import qeltestboard as tb

from conftest import ANSWER_TIMEOUT, assert_clean, load_board, run_isolated

LMK = 0x58
SI = 0x70
PMIC = 0x40
L = q.IIC_LMK61E2
S = q.IIC_SI5338
P = q.IIC_IRPS5401


@pytest.fixture
def rig():
    """A board with a bridge carrying an LMK61E2, an SI5338 and an
    IRPS5401; the backend loaded on it; short SI5338 waits."""
    tb.set_si5338_waits(poll_ms=0.2, reset_pause_ms=0, bound_ms=20)
    b, backend = load_board(converter=False, iic=True, lmk61e2=LMK, si5338=SI, irps5401=PMIC)
    b.iic_clear_log()
    yield b, backend
    backend.close()
    b.close()
    tb.set_si5338_waits()


def chip_log(b, device):
    """(op, register, bytes) per transfer with `device` since the last clear."""
    return [(t[2], t[1], list(t[3])) for t in b.iic_transactions() if t[0] == device]


def test_getters_and_classes(rig):
    b, backend = rig
    (lmk,) = backend.getLMK61E2()
    (si,) = backend.getSI5338()
    (pmic,) = backend.getIRPS5401()
    assert type(lmk) is L and type(si) is S and type(pmic) is P
    # Found through the base getter, each keeps its own class (and object).
    assert {type(o) for o in backend.getOscillator()} == {L, S}
    assert lmk in backend.getOscillator()
    rng = lmk.frequency_range
    assert type(rng) is tuple and len(rng) == 2 and all(type(v) is float for v in rng)
    assert rng == (4.6e9 / 511, 1.12e9)
    assert rng is not lmk.frequency_range  # a new tuple per read


@pytest.mark.parametrize("cls", [q.OscillatorModule, L, S, P, P.Reading, P.Readings])
def test_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_frequency_operations_are_on_the_chips():
    assert not hasattr(q.OscillatorModule, "setFrequency")
    assert not hasattr(q.OscillatorModule, "getFrequency")


# --- LMK61E2 ------------------------------------------------------------------

def test_lmk_regList():
    assert len(L.regList.__members__) == 53
    assert [int(v) for v in L.regList.__members__.values()] == list(range(53))
    assert L.PLL_NUM is L.regList.PLL_NUM and int(L.SWR2PLL) == 52


def test_lmk_property_read_modify_write(rig):
    b, backend = rig
    (lmk,) = backend.getLMK61E2()
    b.lmk_set(21, 0xB6)
    assert lmk.readRegister(L.OUT_SEL) == 2
    lmk.writeRegister(L.OUT_SEL, 1)
    assert b.lmk_get(21) == 0xB5
    assert chip_log(b, LMK)[-1] == ("write", 21, [0xB5])


def test_lmk_refusals(rig):
    b, backend = rig
    (lmk,) = backend.getLMK61E2()
    with pytest.raises(ValueError, match="Can't write in read only register"):
        lmk.writeRegister(L.VNDRID, 1)
    with pytest.raises(ValueError):
        lmk.setFrequency(0)
    b.iic_clear_log()
    # A forged property would index past the library's table of 53 rows.
    for call in (lambda: lmk.readRegister(L.regList(60)), lambda: lmk.writeRegister(L.regList(60), 1)):
        with pytest.raises(ValueError, match="reg_enum"):
            call()
    assert chip_log(b, LMK) == []
    with pytest.raises(TypeError):
        lmk.readRegister(21)


def test_lmk_frequency_and_eeprom(rig):
    b, backend = rig
    (lmk,) = backend.getLMK61E2()
    assert lmk.setFrequency(100e6) == 100e6
    assert lmk.getFrequency() == pytest.approx(100e6)
    b.lmk_set(48, 7)  # NVMCNT
    assert lmk.readRegister(L.NVMCNT) == 7
    assert lmk.write2EEPROM() == 8


# --- SI5338 -------------------------------------------------------------------

def test_si_pages(rig):
    b, backend = rig
    (si,) = backend.getSI5338()
    si.writeRegister(300, 0x12)
    assert chip_log(b, SI) == [("write", 255, [1]), ("write", 44, [0x12])]
    assert b.si_get(1, 44) == 0x12
    b.iic_clear_log()
    si.writeRegister(301, 0x34)
    assert chip_log(b, SI) == [("write", 45, [0x34])]
    b.iic_clear_log()
    si.writeRegister(10, 0x56)
    assert chip_log(b, SI) == [("write", 255, [0]), ("write", 10, [0x56])]
    b.iic_clear_log()
    si.writeRegister(300, 0x80, mask=0)
    assert chip_log(b, SI) == []
    b.si_set(1, 45, 0x9A)
    assert si.readRegister(301) == 0x9A
    b.iic_clear_log()
    for address in (512, 600):
        with pytest.raises(ValueError):
            si.writeRegister(address, 1)
        with pytest.raises(ValueError):
            si.readRegister(address)
    assert chip_log(b, SI) == []
    with pytest.raises(TypeError):
        si.writeRegister(10, 300)


def test_si_frequency_not_implemented(rig):
    _, backend = rig
    (si,) = backend.getSI5338()
    for call in (lambda: si.setFrequency(1e6), si.getFrequency):
        with pytest.raises(RuntimeError, match=r"^Function not \(yet\?\) implemented - use IIC_SI5338::loadFromCSV\(\)$"):
            call()


def test_si_two_threads_each_land_on_their_page(rig):
    b, backend = rig
    (si,) = backend.getSI5338()
    errors = []

    def writer(page):
        try:
            for i in range(40):
                si.writeRegister(page * 256 + 20 + i % 4, (page << 7) | i)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(p,)) for p in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for r in range(20, 24):
        assert b.si_get(0, r) >> 7 == 0
        assert b.si_get(1, r) >> 7 == 1


def write_file(tmp_path, text):
    path = tmp_path / "regs.csv"
    path.write_bytes(text.encode())
    return str(path)


def test_si_load_from_csv(rig, tmp_path):
    b, backend = rig
    (si,) = backend.getSI5338()
    path = write_file(tmp_path, "255,1,255\r\n0x10,0x55,0xFF\r\n")
    assert si.loadFromCSV(path) is None
    assert b.si_get(1, 16) == 0x55
    b.si_set(1, 16, 0)
    b.si_set(0, 16, 0)
    si.loadFromCSV(path, ignore_PAGE_SEL=True)
    assert b.si_get(0, 16) == 0x55 and b.si_get(1, 16) == 0


@pytest.mark.parametrize("kind,error,text", [
    ("missing", RuntimeError, "Unable to open register file {path}: No such file or directory"),
    ("directory", RuntimeError, "Unable to open register file {path}: Is a directory"),
    ("fifo", RuntimeError, "Unable to open register file {path}: not a regular file (a FIFO)"),
    ("device", RuntimeError, "Unable to open register file {path}: not a regular file (a character device)"),
    ("empty", ValueError, "Register file contains no register"),
    ("too_large", ValueError, "Register file refused: more than 2097152 bytes"),
])
def test_si_load_refusals_touch_nothing(rig, tmp_path, kind, error, text):
    b, backend = rig
    (si,) = backend.getSI5338()
    path = {"missing": lambda: str(tmp_path / "none.csv"), "directory": lambda: str(tmp_path),
            "fifo": lambda: str(tmp_path / "fifo"), "device": lambda: "/dev/zero",
            "empty": lambda: write_file(tmp_path, ""),
            "too_large": lambda: write_file(tmp_path, "0x10,0x55,0xFF\n" * (2 * 1024 * 1024 // 15 + 1))}[kind]()
    if kind == "fifo":
        os.mkfifo(path)
        # Should the open wait for a writer, one comes after a while, so that
        # the test fails instead of hanging.
        timer = threading.Timer(ANSWER_TIMEOUT, lambda: os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK)))
        timer.start()
    b.iic_clear_log()
    try:
        with pytest.raises(error, match="^" + re.escape(text.format(path=path)) + "$"):
            si.loadFromCSV(path)
    finally:
        if kind == "fifo":
            timer.cancel()
            timer.join()
    assert chip_log(b, SI) == []


def test_si_load_without_input_clock_times_out_while_python_runs():
    proc = run_isolated("""
        tb.set_si5338_waits(poll_ms=1, reset_pause_ms=0, bound_ms=300)
        board = tb.Board(converter=False, iic=True, si5338=0x70, si5338_clock=False)
        backend = open_loaded(board)
        (si,) = backend.getSI5338()
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "si5338_%d.csv" % os.getpid())
        with open(path, "w") as f:
            f.write("0x10,0x55,0xFF\\n")
        ticks = []
        stop = threading.Event()
        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.005)
        t = threading.Thread(target=ticker)
        t.start()
        try:
            si.loadFromCSV(path)
            raise SystemExit("no error")
        except RuntimeError as e:
            assert str(e) == "Timeout waiting for valid input clock", str(e)
        finally:
            stop.set()
            t.join()
            os.remove(path)
        assert len(ticks) > 5, len(ticks)
        backend.close()
        board.close()
        print("ok")
    """)
    assert_clean(proc)
    assert proc.stdout.strip().endswith("ok")


# --- IRPS5401 -----------------------------------------------------------------

def test_irps_enumerations():
    assert [(n, int(v)) for n, v in P.Regulator.__members__.items()] == [
        ("A", 0), ("B", 1), ("C", 2), ("D", 3), ("LDO", 4)]
    assert P.LDO is P.Regulator.LDO and P.OKAY is P.Fault.OKAY
    assert len(P.Fault.__members__) == 18


FAULTS = [
    ("VOUT_OV_FAULT", "Output overvoltage fault"),
    ("VOUT_OV_WARNING", "Output overvoltage warning"),
    ("VOUT_UV_WARNING", "Output undervoltage warning"),
    ("VOUT_UV_FAULT", "Output undervoltage fault"),
    ("VOUT_MAX", "Set voltage exceeds VOUT_MAX"),
    ("TON_MAX_FAULT", "TON_MAX_FAULT"),
    ("IOUT_OC_FAULT", "Output overcurrent fault"),
    ("IOUT_OC_WARNING", "Output overcurrent warning"),
    ("VIN_OV_FAULT", "Input overvoltage fault"),
    ("VIN_UV_WARNING", "Input undervoltage warning"),
    ("VIN_UV_FAULT", "Input undervoltage fault"),
    ("OT_FAULT", "Over temperature fault"),
    ("OT_WARNING", "Over temperature warning"),
    ("POWER_GOOD", "Output power is not good"),
    ("OFF", "Power conversion disabled"),
    ("CML", "Logic or communication error"),
    ("UNKNWON", "Unknown error"),
    ("OKAY", "No errors or warnings"),
]


def test_irps_fault_descriptions(rig):
    _, backend = rig
    (pmic,) = backend.getIRPS5401()
    for value, (name, text) in enumerate(FAULTS):
        fault = P.Fault.__members__[name]
        assert int(fault) == value
        assert P.get_FaultDescription(fault) == text
        assert pmic.get_FaultDescription(fault) == text
    with pytest.raises(ValueError):
        P.get_FaultDescription(P.Fault(18))
    with pytest.raises(TypeError):
        P.get_FaultDescription(3)


def test_irps_readings_and_temperature(rig):
    b, backend = rig
    (pmic,) = backend.getIRPS5401()
    b.irps_set_byte(0, 0x20, 0x17)
    b.irps_set_word(0, 0x8B, 0x0C00)
    b.irps_set_word(0, 0x8D, 0x07FF & 83 | (0x1F << 11))  # 83 * 2^-1
    pmic.getTemperature(P.C)
    before = len(b.irps_selections())
    assert pmic.getTemperature() == 41.5
    assert b.irps_selections()[before:] == [0]
    r = pmic.getReadings(Regulator=P.A)
    assert type(r) is P.Readings and r.out.V == 6.0
    assert math.isnan(r.temp)
    ldo = pmic.getReadings(P.LDO)
    assert math.isnan(getattr(ldo, "in").I)
    assert b.irps_selections()[-1] == 4
    pmic.getTemperature(Regulator=P.LDO)
    assert b.irps_selections()[-1] == 4


def test_irps_status(rig):
    b, backend = rig
    (pmic,) = backend.getIRPS5401()
    b.irps_set_word(2, 0x79, 0x0843)
    assert pmic.getStatus(P.C) == [P.POWER_GOOD, P.OFF, P.CML, P.UNKNWON]


def test_irps_failed_page_write(rig):
    b, backend = rig
    (pmic,) = backend.getIRPS5401()
    b.irps_set_nack_page(True)
    with pytest.raises(RuntimeError, match="Error while changing page"):
        pmic.getReadings(P.B)


def test_reading_values_and_reprs(rig):
    _, backend = rig
    (pmic,) = backend.getIRPS5401()
    r = pmic.getReadings(P.A)
    out = r.out
    out.V, out.I, out.P = 12.0, 1.5, 18.0
    assert r.out.V == 12.0  # `out` refers into its Readings
    assert repr(out) == "<IIC_IRPS5401 Reading with V = 12 [V], I = 1.5 [A] and P = 18 [W]>"
    inside = getattr(r, "in")
    inside.V, inside.I, inside.P = 12.345678, 0.000123, 1e-06
    assert repr(r) == ("<IIC_IRPS5401 Readings with INPUT = (V = 12.3457 [V], I = 0.000123 [A] and P = 1e-06 [W])"
                       " - OUTPUT = (V = 12 [V], I = 1.5 [A] and P = 18 [W])>")
    # Assigning copies the values.
    setattr(r, "in", out)
    out.V = 1.0
    assert getattr(r, "in").V == 12.0
    del r
    assert out.V == 1.0  # still alive through its Readings


@pytest.mark.parametrize("call,op,status_bits,address", [
    (lambda backend: backend.getLMK61E2()[0].writeRegister(L.OUT_DIV, 5), "write", 0x04, 0x12C),
    (lambda backend: backend.getLMK61E2()[0].readRegister(L.OUT_DIV), "read", 0x08, 0x12C),
    (lambda backend: backend.getSI5338()[0].writeRegister(5, 1), "write", 0x04, 5),
    (lambda backend: backend.getSI5338()[0].readRegister(5), "read", 0x08, 5),
])
def test_failed_chip_transfer_names_the_address_and_claims_no_read(rig, call, op, status_bits, address):
    b, backend = rig
    b.iic_fault(device=LMK if address == 0x12C else SI, op=op, status_bits=status_bits)
    try:
        with pytest.raises(RuntimeError) as raised:
            call(backend)
    finally:
        b.iic_clear_faults()
    assert str(raised.value) == "Communication error: Unknown (QelErrcode: 4294967295; Addr: 0x%x)" % address
