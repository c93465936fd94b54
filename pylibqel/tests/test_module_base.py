"""QelSoftwareModule, its Version and QelMasterModule."""

import datetime
import os
import time

import pytest

import pylibqel as q
from conftest import load_board


@pytest.fixture
def utc():
    before = os.environ.get("TZ")
    os.environ["TZ"] = "UTC"
    time.tzset()
    yield
    if before is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = before
    time.tzset()


def test_version_values():
    board, backend = load_board(master_version=(3, 0, 2))
    try:
        master = backend.getQelMasterModule()[0]
        v = master.hardwareVersion
        assert repr(v) == "v3.0.2"
        assert (v.major, v.minor, v.revision) == (3, 0, 2)
        # A new object per read; Version has no comparison of its own.
        w = master.hardwareVersion
        assert v is not w and v != w and repr(v) == repr(w)
        assert repr(backend.getQelChannel()[0].hardwareVersion) == "v3.0.0"
        assert repr(backend.getQel()[0].hardwareVersion) == "v6.0.0"
    finally:
        backend.close()
        board.close()
    # A Version is a value of its own.
    assert repr(v) == "v3.0.2" and v.revision == 2


def test_version_bounds():
    board, backend = load_board(master_version=(255, 4095, 4095))
    try:
        v = backend.getQelMasterModule()[0].hardwareVersion
        assert repr(v) == "v255.4095.4095"
    finally:
        backend.close()
        board.close()


def test_properties_are_read_only(loaded):
    master = loaded.backend.getQelMasterModule()[0]
    v = master.hardwareVersion
    for obj, name, value in [(master, "hwAddr", 1), (master, "hardwareVersion", v), (master, "compileTime", None),
                             (v, "major", 1), (v, "minor", 1), (v, "revision", 1), (loaded.qel, "ch_num", 1),
                             (loaded.qel, "LSB", 1.0), (loaded.ch(1), "index", 2), (loaded.ch(1), "period", 1)]:
        with pytest.raises(AttributeError):
            setattr(obj, name, value)


def test_module_addresses(loaded):
    master = loaded.backend.getQelMasterModule()[0]
    assert isinstance(master, q.QelSoftwareModule)
    assert master.hwAddr == 0
    assert loaded.qel.hwAddr == 0x00010000
    assert [c.hwAddr for c in loaded.backend.getQelChannel()] == [0x20000, 0x21000, 0x22000, 0x23000]


@pytest.mark.parametrize("seconds, expected", [
    (0, datetime.datetime(1970, 1, 1, 0, 0, 0)),
    (1700000000, datetime.datetime(2023, 11, 14, 22, 13, 20)),
])
def test_compile_time_is_a_naive_local_datetime(utc, seconds, expected):
    board, backend = load_board(compile_time=seconds)
    try:
        t = backend.getQelMasterModule()[0].compileTime
        assert isinstance(t, datetime.datetime)
        assert t.tzinfo is None
        assert t == expected
    finally:
        backend.close()
        board.close()


def test_compile_time_follows_the_local_zone():
    before = os.environ.get("TZ")
    board, backend = load_board(compile_time=1700000000)
    try:
        os.environ["TZ"] = "CET-1"
        time.tzset()
        assert backend.getQelMasterModule()[0].compileTime == datetime.datetime(2023, 11, 14, 23, 13, 20)
    finally:
        if before is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = before
        time.tzset()
        backend.close()
        board.close()
