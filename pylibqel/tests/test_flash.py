"""Flash updaters: classes and enumerations, image writes from files, the
flash operations of the controller (whole flash compared with the test's
copy), registers and protected regions, progress while a write runs, and
threads. The board: updater 0 a page window, 1 a generic controller on a
1 MiB flash, 2 an S25FL064L (8 MiB), 3 an S25FL256S."""

import contextlib
import os
import re
import threading
import time

import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import ANSWER_TIMEOUT, load_board, wait_until

U = q.BitstreamUpdaterModule
V4 = q.BitstreamUpdaterModule_v4
F = U.fileFormat
PAGE_WINDOW, GENERIC, S064, S256 = range(4)


@pytest.fixture(scope="module", autouse=True)
def fast_updaters():
    tb.set_updater_sleep(False)
    tb.set_flash_request_timeout(ANSWER_TIMEOUT)
    yield
    tb.set_updater_sleep(True)
    tb.set_flash_request_timeout(0)


@pytest.fixture(scope="module")
def flash_board():
    b, backend = load_board(updaters=["page_window", "generic", "S25FL064L", "S25FL256S"])
    yield b, backend.getBitstreamUpdater()
    backend.close()
    b.close()


@pytest.fixture
def fb(flash_board):
    """The module's board with the generic flash erased and its logs empty."""
    b, updaters = flash_board
    b.flash_set(0, b"\xff" * (1 << 20), updater=GENERIC)
    b.flash_clear_requests(updater=GENERIC)
    b.clear_requests()
    return b, updaters


@contextlib.contextmanager
def unblocked_if_waiting(fifo):
    """Should an open of `fifo` wait for a writer, a writer comes after a
    while, so that the test fails instead of hanging."""
    def write_end():
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # no reader waits
    timer = threading.Timer(ANSWER_TIMEOUT, write_end) if fifo else None
    if timer:
        timer.start()
    try:
        yield
    finally:
        if timer:
            timer.cancel()
            timer.join()


def body(n, seed=1):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def test_classes(flash_board):
    _, u = flash_board
    assert type(u[PAGE_WINDOW]) is U
    assert type(u[GENERIC]) is V4
    assert type(u[S064]) is q.S25FL064L
    assert type(u[S256]) is q.S25FLxxxSxxxxxx0
    for base in (V4, U, q.QelSoftwareModule):
        assert isinstance(u[S064], base)


def test_enumerations():
    assert F.BIT != 2
    assert F.BIT == F(2)
    assert U.BIT is F.BIT and U.AUTO is F.AUTO and U.BIN is F.BIN
    assert V4.BIN is F.BIN
    assert V4.Reg.CONFIG == 1 and V4.Reg.STATUS == 0
    assert not hasattr(V4, "CONFIG")


def test_unknown_format(fb, tmp_path):
    b, u = fb
    path = str(tmp_path / "x.bin")
    tb.write_bytes_file(path, body(10))
    with pytest.raises(RuntimeError, match="Unknown format"):
        u[GENERIC].write(path, F(5))
    with pytest.raises(TypeError):
        u[GENERIC].write(path, 5)
    assert b.flash_requests(updater=GENERIC) == []


def test_file_writes_against_the_whole_flash(fb, tmp_path):
    b, u = fb
    g = u[GENERIC]
    expected = bytearray(b"\xff" * g.memorySize)
    data = body(1000)
    bit = str(tmp_path / "image.bit")
    header = tb.write_bitfile(bit, data)
    assert g.write(bit) is False  # AUTO finds the .bit header
    expected[g.startAddress:g.startAddress + 1000] = data
    assert b.flash_snapshot(updater=GENERIC) == bytes(expected)
    assert g.pageCount() == 1024  # four pages, the last padded

    raw = str(tmp_path / "image.bin")
    tb.write_bytes_file(raw, data[:300])
    assert g.write(raw, F.BIN, 0x20000) is False
    expected[0x20000:0x20000 + 300] = data[:300]
    assert b.flash_snapshot(updater=GENERIC) == bytes(expected)

    assert g.write(bit, F.BIN, 0x40000) is False  # the whole file, header included
    with open(bit, "rb") as f:
        whole = f.read()
    assert len(whole) == header + 1000
    expected[0x40000:0x40000 + len(whole)] = whole
    assert b.flash_snapshot(updater=GENERIC) == bytes(expected)


def test_page_window_writes_the_image(fb, tmp_path):
    b, u = fb
    bit = str(tmp_path / "image.bit")
    tb.write_bitfile(bit, body(600))
    before = len(b.window_images(updater=PAGE_WINDOW))
    assert u[PAGE_WINDOW].write(bit) is False
    images = b.window_images(updater=PAGE_WINDOW)
    assert len(images) == before + 1
    assert images[-1][:600] == body(600)
    assert u[PAGE_WINDOW].pageCount() == 768


@pytest.mark.parametrize("which", [PAGE_WINDOW, GENERIC])
@pytest.mark.parametrize("kind,reason", [
    ("missing", "No such file or directory"),
    ("directory", "Is a directory"),
    ("fifo", r"not a regular file \(a FIFO\)"),
    ("device", r"not a regular file \(a character device\)"),
])
def test_a_path_that_is_no_readable_file_raises_and_sends_nothing(fb, tmp_path, which, kind, reason):
    b, u = fb
    path = {"missing": str(tmp_path / "missing.bit"), "directory": str(tmp_path),
            "fifo": str(tmp_path / "fifo"), "device": "/dev/zero"}[kind]
    if kind == "fifo":
        os.mkfifo(path)
    calls = [lambda: u[which].write(path), lambda: u[which].write(path, F.BIT), lambda: u[which].write(path, F.BIN)]
    if which == GENERIC:
        calls.append(lambda: u[which].write(path, F.BIN, 0))
    text = "^Unable to open image file " + re.escape(path) + ": " + reason + "$"
    for call in calls:
        with unblocked_if_waiting(path if kind == "fifo" else None):
            with pytest.raises(RuntimeError, match=text):
                call()
    assert b.requests() == []


def test_byte_writes_and_verify(fb):
    b, u = fb
    g = u[GENERIC]
    ec = g.write(0x1100, q.UInt8Vector([0, 1, 2, 3, 4]))
    assert isinstance(ec, q.error_code) and ec.value() == 0
    assert bytes(g.read(0x10FE, 9)) == b"\xff\xff\x00\x01\x02\x03\x04\xff\xff"
    assert isinstance(g.read(0, 1), q.UInt8Vector)
    ec = g.write(0x1100, q.UInt8Vector([0xFF]), False)  # a 0 bit cannot go back to 1 without erase
    assert ec.value() == 4 and ec.category().name() == "Bitstream updater v4"
    ec = g.write(0x1100, q.UInt8Vector([0xFF]), erase=True)
    assert ec.value() == 0 and g.read(0x1100, 1)[0] == 0xFF
    with pytest.raises(TypeError):
        g.write(0x1100, b"\x00")
    with pytest.raises(TypeError):
        g.write(0x1100, [0])
    assert g.rangeErase(0x1000, 0x2000).value() == 0
    assert b.flash_snapshot(updater=GENERIC) == b"\xff" * g.memorySize


def test_dump(fb, tmp_path):
    b, u = fb
    g = u[GENERIC]
    g.write(0x300, q.UInt8Vector(list(range(256))))
    name = str(tmp_path / "dump.bin")
    assert g.dump(name) == g.memorySize
    with open(name, "rb") as f:
        assert f.read() == b.flash_snapshot(updater=GENERIC)
    with pytest.raises(RuntimeError) as e:
        g.dump(name)
    assert str(e.value) == "Output file exists, pass overwrite = true to overwrite"
    assert g.dump(name, 0x300, 16, overwrite=True) == 16
    with open(name, "rb") as f:
        assert f.read() == bytes(range(16))


def test_registers_and_regions(flash_board):
    b, u = flash_board
    s = u[S064]
    b.flash_set_registers(0x04, 0x00, updater=S064)
    assert s.readReg(V4.Reg.STATUS) == 0x04
    assert s.getProtectedRegion() == (8257536, 8388608)
    with pytest.raises(TypeError):
        s.writeReg(V4.Reg.CONFIG, 256)
    with pytest.raises(RuntimeError) as e:
        s.writeReg(V4.Reg.CONFIG, 0x02)
    assert str(e.value) == "Dangerous operations not permitted - If you are sure, unlock memory first"
    s.unlock = True
    try:
        assert s.unlock is True
        s.writeReg(V4.Reg.CONFIG, 0x02)
        assert b.flash_registers(updater=S064) == (0x04, 0x02)
        assert s.readReg(V4.Reg.CONFIG) == 0x02
        s.setProtectedRegion(0, 0)
        assert s.getProtectedRegion()[0] == s.getProtectedRegion()[1]
    finally:
        s.unlock = False
    for call in (lambda: u[GENERIC].getProtectedRegion(), lambda: u[GENERIC].setProtectedRegion(0, 0)):
        with pytest.raises(RuntimeError, match="Operation not supported"):
            call()
    assert (s.pageSize, s.memorySize) == (256, 8 << 20)


def test_page_count_rises_while_a_write_is_held(fb, tmp_path):
    b, u = fb
    g = u[GENERIC]
    raw = str(tmp_path / "image.bin")
    tb.write_bytes_file(raw, body(64 * 1024))
    b.flash_hold_push(100, updater=GENERIC)  # an erase and 99 pages
    result = []
    t = threading.Thread(target=lambda: result.append(g.write(raw, F.BIN)))
    t.start()
    try:
        assert wait_until(lambda: len(b.flash_requests(updater=GENERIC)) >= 100)
        held = g.pageCount()  # the interpreter lock is free while write runs
        assert 0 < held < 64 * 1024
        time.sleep(0.05)
        assert g.pageCount() == held and t.is_alive()
    finally:
        b.flash_release_held(updater=GENERIC)
        t.join(ANSWER_TIMEOUT)
    assert result == [False]
    assert g.pageCount() == 64 * 1024
    assert b.flash_snapshot(updater=GENERIC)[:64 * 1024] == body(64 * 1024)


def test_two_threads_on_one_updater(fb):
    b, u = fb
    g = u[GENERIC]
    results = {}

    def writer():
        results["w"] = [g.write(0x10000 + i * 512, q.UInt8Vector(body(300, i))).value() for i in range(20)]

    def eraser_reader():
        out = []
        for _ in range(20):
            out.append(g.rangeErase(0x80000, 0x81000).value())
            out.append(len(g.read(0x90000, 600)))
        results["r"] = out

    threads = [threading.Thread(target=writer), threading.Thread(target=eraser_reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(ANSWER_TIMEOUT)
    assert results["w"] == [0] * 20
    assert results["r"] == [0, 600] * 20
    for i in range(20):
        assert bytes(g.read(0x10000 + i * 512, 300)) == body(300, i)


def test_order_checker_pushes_into_python_during_a_write(tmp_path):
    b, backend = load_board(order_checker=True, updaters=["generic"])
    try:
        oc = backend.getOrderChecker()[0]
        g = backend.getBitstreamUpdater()[0]
        got = []
        oc.setCallback(got.append)
        raw = str(tmp_path / "image.bin")
        tb.write_bytes_file(raw, body(128 * 1024))
        b.oc_start_continuous(interval_us=200)
        try:
            assert g.write(raw, F.BIN) is False
        finally:
            b.oc_stop_continuous()
        assert got
        assert all(status == 0 for _, _, status in b.flash_requests())
        assert b.flash_snapshot()[:128 * 1024] == body(128 * 1024)
    finally:
        backend.close()
        b.close()


def test_close_waits_for_a_write_in_flight(tmp_path):
    b, backend = load_board(updaters=["generic"])
    try:
        g = backend.getBitstreamUpdater()[0]
        raw = str(tmp_path / "image.bin")
        tb.write_bytes_file(raw, body(16 * 1024))
        b.flash_hold_push(10)
        result = []
        t = threading.Thread(target=lambda: result.append(g.write(raw, F.BIN)))
        t.start()
        assert wait_until(lambda: len(b.flash_requests()) >= 10)
        timer = threading.Timer(0.3, b.flash_release_held)
        timer.start()
        backend.close()  # returns once the write has ended
        assert result == [False]
        t.join()
        timer.join()
        assert b.flash_snapshot()[:16 * 1024] == body(16 * 1024)
        with pytest.raises(RuntimeError):
            g.pageCount()
    finally:
        backend.close()
        b.close()


@pytest.mark.parametrize("operation", ["read", "erase", "image"])
def test_a_lost_link_ends_a_request_whose_status_never_comes(tmp_path, operation):
    b, backend = load_board(updaters=["generic"])
    # Far longer than the test waits: only the lost link can end the request
    # in time.
    tb.set_flash_request_timeout(3 * ANSWER_TIMEOUT)
    try:
        g = backend.getBitstreamUpdater()[0]
        raw = str(tmp_path / "image.bin")
        tb.write_bytes_file(raw, body(1000))
        run = {"read": lambda: g.read(0x100, 16), "erase": lambda: g.rangeErase(0, 0x10000),
               "image": lambda: g.write(raw, F.BIN)}[operation]
        b.flash_hold_push(1)
        errors = []

        def call():
            try:
                run()
            except RuntimeError as e:
                errors.append(str(e))

        t = threading.Thread(target=call)
        t.start()
        assert wait_until(lambda: len(b.flash_requests()) == 1)
        time.sleep(0.02)  # the request now waits for its status
        b.unplug()
        t.join(ANSWER_TIMEOUT)
        assert not t.is_alive()
        assert errors == ["Communication device not connected"]
        assert len(b.flash_requests()) == 1
    finally:
        tb.set_flash_request_timeout(ANSWER_TIMEOUT)
        backend.close()
        b.close()
