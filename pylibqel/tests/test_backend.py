"""The QelBackend class: constructors, device listing, the open and
loadModules overloads, load errors, getters, context manager."""

import math
import os
import subprocess
import sys

import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import load_board, open_ok


def test_constructor_overloads():
    q.QelBackend()
    q.QelBackend("")
    q.QelBackend("", None)
    q.QelBackend("", lambda: None)
    for bad in [(5,), ("", 5), ("", lambda: None, 1)]:
        with pytest.raises(TypeError):
            q.QelBackend(*bad)
    # Positional only.
    with pytest.raises(TypeError):
        q.QelBackend(backtrace_path="")


def test_get_devices_lists_no_pty_and_no_usb_here():
    devices, transports = q.QelBackend().getDevices()
    assert isinstance(devices, list) and isinstance(transports, list)
    assert all(isinstance(d, dict) for d in devices)
    assert not any(d.get("class") in ("D3XX", "LibFTDI") for d in devices)


@pytest.mark.parametrize("args, kwargs", [((), {}), (("",), {}), ((), {"timeout": 1}),
                                          ((), {"serialNumber": "", "timeout": 0.5})])
def test_open_by_serial_without_usb_boards(args, kwargs):
    ec, serial = q.QelBackend().open(*args, **kwargs)
    assert (ec.value(), serial) == (19, "")
    assert ec.category().name() == "generic"


def test_a_missing_usb3_library_is_named_in_one_warning(tmp_path):
    """Without FTDI's USB 3 library (here LIBVORN_D3XX_LIBRARY names no
    file) USB 3 boards are neither listed nor opened. The open by serial
    number gives the plain result of "no board matches"; the open of a USB 3
    board by its description says why, and so does one warning line of the
    log for the whole process."""
    missing = "/nonexistent/qel-test/libftd3xx.so"
    log = tmp_path / "libqel.log"
    code = """if True:
        import pylibqel as q
        b = q.QelBackend()
        for asked in ("QEL3-1", "", "QEL3-1"):
            ec, serial = b.open(asked)
            print(repr(ec), ec.value(), repr(serial))
        devices, transports = b.getDevices()
        assert not [d for d in devices if d.get("class") == "D3XX"], devices
        assert "D3XX" in transports
        print(repr(b.open({"class": "D3XX", "serialNumber": "QEL3-1"}, timeout=1.0)))
    """
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, LIBVORN_D3XX_LIBRARY=missing, LIBQEL_LOG_LEVEL="3",
                                   LIBQEL_LOG_FILE=str(log)))
    assert proc.returncode == 0, proc.stderr
    why = missing + ": cannot open shared object file: No such file or directory"
    assert proc.stdout.splitlines() == 3 * ["generic (19): No such device 19 ''"] + [
        "FTD3XX (2): Device not found (FTDI D3XX library not loaded: " + why
        + "; install libftd3xx.so or name it in LIBVORN_D3XX_LIBRARY)",
    ]
    lines = log.read_text().splitlines()
    warnings = [line.split(" :: ", 1)[1] for line in lines if "[warning ] :: " in line]
    assert warnings == ["FTDI D3XX library not loaded, no USB 3 board can be listed or opened: " + why
                        + " (install libftd3xx.so or name it in LIBVORN_D3XX_LIBRARY)"], lines


@pytest.mark.parametrize("args, kwargs", [((), {}), (("",), {}), ((), {"timeout": 1}),
                                          (("QELPY01",), {}), ((), {"serialNumber": "QELPY01"})])
def test_open_by_serial_through_the_usb_attach(args, kwargs):
    board = tb.Board(usb_serial="QELPY01")
    backend = q.QelBackend()
    try:
        devices, transports = backend.getDevices()
        assert {"class": "D3XX", "serialNumber": "QELPY01"}.items() <= [
            d for d in devices if d.get("class") == "D3XX"][0].items()
        ec, serial = backend.open(*args, **kwargs)
        assert (ec.value(), serial) == (0, "QELPY01")
        backend.loadModules()
        assert len(backend.getQelChannel()) == 4
        assert backend.open("QELPY01")[0].value() == 106
        assert backend.open("OTHER")[0].value() == 19
    finally:
        backend.close()
        board.close()


def test_open_twice_gives_already_connected(board):
    backend = q.QelBackend()
    try:
        open_ok(backend, board)
        # The link's own refusal ...
        assert backend.open(board.device).value() == 106
        backend.loadModules()
        # ... and the backend's, with modules loaded.
        ec = backend.open(board.device, {}, 1.0)
        assert ec.value() == 106 and ec.category().name() == "generic"
        assert len(backend.getQel()) == 1
    finally:
        backend.close()


@pytest.mark.parametrize("timeout", [-1.0, -0.001, math.nan, math.inf, -math.inf, 4294967.296, 1e10])
def test_open_refuses_timeouts_without_meaning(board, timeout):
    backend = q.QelBackend()
    for call in (lambda: backend.open(board.device, timeout=timeout), lambda: backend.open(timeout=timeout)):
        with pytest.raises(ValueError):
            call()
    assert board.requests() == []


@pytest.mark.parametrize("timeout", [0, 0.0004, 0.0015, 5, 4294967.295])
def test_open_accepts_timeouts(board, timeout):
    backend = q.QelBackend()
    try:
        assert backend.open(board.device, timeout=timeout).value() == 0
    finally:
        backend.close()


def test_open_argument_errors(board):
    backend = q.QelBackend()
    with pytest.raises(IndexError, match="map::at"):
        backend.open({})
    with pytest.raises(TypeError):
        backend.open(board.device, timeout="1")
    with pytest.raises(TypeError):
        backend.open({"class": 1})
    with pytest.raises(TypeError):
        backend.open(board.device, {"baudrate": 3})


def test_load_errors(board, tmp_path):
    backend = q.QelBackend()
    try:
        open_ok(backend, board)
        bad = tmp_path / "bad.bin"
        tb.write_bytes_file(str(bad), b"\x01\x02\x03\x04" * 8)
        with pytest.raises(RuntimeError, match="^Bad magic number$"):
            backend.loadModules(str(bad))
        short = tmp_path / "short.bin"
        board.write_image_file(str(short), cut=3)
        with pytest.raises(IndexError):
            backend.loadModules(str(short))
        assert backend.getQelMasterModule() == []
        board.poke(12, 3)
        with pytest.raises(ValueError, match="^MasterModule size is 0$"):
            backend.loadModules()
        with pytest.raises(TypeError):
            backend.loadModules(-1)
        with pytest.raises(TypeError):
            backend.loadModules(2 ** 32)
    finally:
        backend.close()


def test_second_load_refused(loaded):
    with pytest.raises(RuntimeError, match="^Modules already loaded$"):
        loaded.backend.loadModules()
    with pytest.raises(RuntimeError, match="^Modules already loaded$"):
        loaded.backend.loadModules("any.bin")


def test_load_from_a_file_by_position_and_keyword(board, tmp_path):
    image = tmp_path / "image.bin"
    board.write_image_file(str(image))
    backend = q.QelBackend()
    try:
        for call in (lambda: backend.loadModules(str(image)), lambda: backend.loadModules(MMAddr=str(image))):
            open_ok(backend, board)
            board.clear_requests()
            call()
            # The image came from the file: nothing read at the image's size word.
            assert not any(r[1] == 12 for r in board.requests())
            assert len(backend.getQelChannel()) == 4
            backend.close()
        open_ok(backend, board)
        backend.loadModules(MMAddr=0)
        assert len(backend.getQelMasterModule()) == 1
    finally:
        backend.close()


def test_getters():
    board, backend = load_board(unknown_record=True)
    try:
        masters, qels, channels = backend.getQelMasterModule(), backend.getQel(), backend.getQelChannel()
        assert [type(m) for m in masters] == [q.QelMasterModule]
        assert [type(m) for m in qels] == [q.QelModule]
        assert [type(c) for c in channels] == [q.QelChannel] * 4
        assert [c.index for c in channels] == [0, 1, 2, 3]
        # The record of unknown type left an empty slot, listed by none.
        addresses = {m.hwAddr for m in masters + qels + channels}
        assert 0x40000 not in addresses and len(addresses) == 6
        assert backend.getQel()[0] is backend.getQel()[0]
        assert backend.getQelChannel()[1] is qels[0].ch(1)
        assert isinstance(backend.getQelChannel(), list)
    finally:
        backend.close()
        board.close()


def test_getters_empty_before_load_and_after_close(board):
    backend = q.QelBackend()
    getters = [backend.getQelMasterModule, backend.getQel, backend.getQelChannel]
    assert [g() for g in getters] == [[], [], []]
    open_ok(backend, board)
    assert [g() for g in getters] == [[], [], []]
    backend.loadModules()
    assert [len(g()) for g in getters] == [1, 1, 4]
    backend.close()
    assert [g() for g in getters] == [[], [], []]


def test_with_closes_and_lets_the_exception_through(board):
    with pytest.raises(ZeroDivisionError):
        with q.QelBackend() as backend:
            assert isinstance(backend, q.QelBackend)
            open_ok(backend, board)
            backend.loadModules()
            assert len(backend.getQel()) == 1
            raise ZeroDivisionError()
    assert backend.getQel() == []
    # Closed, and usable again.
    open_ok(backend, board)
    backend.loadModules()
    assert backend.__exit__(None, None, None) is None
    assert backend.getQel() == []
    same = q.QelBackend()
    assert same.__enter__() is same


def test_static_version_texts():
    assert isinstance(q.QelBackend.version(), str) and q.QelBackend.version()
    assert q.QelBackend.buildInfo().startswith("Version v" + q.QelBackend.version())
    assert q.QelBackend().version() == q.QelBackend.version()


def test_vorn_handler_has_no_python_class():
    with pytest.raises(TypeError):
        q.QelBackend().getVornHandler()
