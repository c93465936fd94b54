"""The module frame: what is registered, enumerations, vector classes, log
functions, error codes."""

import os

import pytest

import pylibqel as q

LOGLEVELS = [("OFF", 6), ("CRITICAL", 5), ("ERROR", 4), ("WARN", 3), ("INFO", 2), ("DEBUG", 1), ("TRACE", 0)]

CHANNEL_PROPERTIES = [
    ("EDGETRIGGER", 0), ("STRETCHERLENGTH", 1), ("IL_DIVIDER", 2), ("KL_DIVIDER", 24), ("GATE", 3),
    ("FORCECALIBRATE", 4), ("CALIBRATED", 5), ("PERIOD_LSB", 6), ("PERIOD_MSB", 7), ("BIT_TRUNC_REQ_SAMPLE", 8),
    ("BIT_TRUNC_CAL_DOUT", 9), ("BIT_TRUNC_UNCAL_ADDR", 10), ("STOP_CALIBRATION", 11), ("RESTART_CALIBRATION", 12),
    ("SUBINTERPOLATION_MATRIX", 13), ("VALID_POSITION_TAP", 14), ("VALID_NUMBER_OF_TDL", 15),
    ("DEADTIME_R_LSB", 16), ("DEADTIME_R_MSB", 17), ("DEADTIME_F_LSB", 18), ("DEADTIME_F_MSB", 19),
    ("DEADCOUNT_R", 20), ("DEADCOUNT_F", 21), ("VIRTUALDELAY", 22),
]

EDGES = [("NONE", 0), ("RISING", 1), ("FALLING", 2), ("BOTH", 3)]


@pytest.mark.parametrize("enum, scope, expected", [
    (q.loglevel, q, LOGLEVELS),
    (q.QelChannel.channel_property, q.QelChannel, CHANNEL_PROPERTIES),
    (q.QelChannel.edgeTrigger_type, q.QelChannel, EDGES),
])
def test_enumerations_order_values_and_exports(enum, scope, expected):
    assert [(name, int(value)) for name, value in enum.__members__.items()] == expected
    for name, value in expected:
        member = getattr(enum, name)
        assert getattr(scope, name) is member
        assert member == value and int(member) == value
        assert enum(value) == member


def test_virtual_delay_enable_has_no_python_name():
    assert "VIRTUALDELAY_ENABLE" not in q.QelChannel.channel_property.__members__
    assert not hasattr(q.QelChannel, "VIRTUALDELAY_ENABLE")


def test_module_contents():
    assert q.__doc__  # what it says: test_docstrings.py
    for name in ["UInt8Vector", "UInt32Vector", "UInt64Vector", "loglevel", "getLogLevel", "setLogLevel",
                 "getMinLogLevel", "error_category", "error_code", "QelSoftwareModule", "QelMasterModule",
                 "QelModule", "FutureCT", "QelChannel", "QelBackend"]:
        assert hasattr(q, name), name
    assert q.QelSoftwareModule.Version.__name__ == "Version"
    assert q.QelChannel.EdgeRequest.__name__ == "EdgeRequest"
    for cls in [q.QelMasterModule, q.QelModule, q.QelChannel]:
        assert issubclass(cls, q.QelSoftwareModule)


@pytest.mark.parametrize("cls", [
    q.error_code, q.error_category, q.QelSoftwareModule, q.QelSoftwareModule.Version, q.QelMasterModule,
    q.QelModule, q.QelChannel, q.FutureCT, q.QelChannel.EdgeRequest,
])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_log_functions():
    before = q.getLogLevel()
    try:
        assert q.setLogLevel(q.OFF) == q.OFF
        assert q.getLogLevel() == q.OFF
        assert q.getMinLogLevel() == q.TRACE
        assert type(q.getLogLevel()) is q.loglevel
        with pytest.raises(TypeError):
            q.setLogLevel(2)
        assert q.setLogLevel(q.loglevel(2)) == q.INFO
        assert q.getLogLevel() == q.INFO
        assert q.setLogLevel(level=q.WARN) == q.WARN
    finally:
        q.setLogLevel(before)


def test_vectors_take_only_fitting_ints():
    v8 = q.UInt8Vector()
    v8.append(255)
    with pytest.raises(TypeError):
        v8.append(256)
    with pytest.raises(TypeError):
        v8.append(-1)
    v64 = q.UInt64Vector([2 ** 64 - 1])
    with pytest.raises(TypeError):
        v64.append(2 ** 64)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        q.UInt32Vector([2 ** 32])


def test_vectors_are_list_like_but_no_list():
    v = q.UInt32Vector([1, 2, 3])
    assert list(v) == [1, 2, 3] and len(v) == 3 and 2 in v
    v.extend([4, 5])
    assert v[-1] == 5 and list(v[1:3]) == [2, 3]
    assert v == q.UInt32Vector([1, 2, 3, 4, 5])
    # A slice takes a vector of the class; a plain list is refused.
    with pytest.raises(TypeError):
        v[0:2] = [7, 8]
    v[0:2] = q.UInt32Vector([7, 8])
    assert list(v) == [7, 8, 3, 4, 5]
    assert repr(q.UInt32Vector([1, 2])) == "UInt32Vector[1, 2]"
    # No buffer protocol.
    with pytest.raises(TypeError):
        memoryview(v)


def test_uint8_vector_repr_shows_numbers():
    assert repr(q.UInt8Vector([0, 65, 255])) == "UInt8Vector[0, 65, 255]"


def test_error_code_of_a_missing_device():
    backend = q.QelBackend()
    ec, serial = backend.open("no such serial number")
    assert serial == ""
    assert isinstance(ec, q.error_code)
    assert ec.value() == 19
    assert ec.__nonzero__() is True
    assert ec.message() == os.strerror(19) == str(ec)
    assert repr(ec) == "generic (19): " + os.strerror(19)
    assert repr(ec) == "generic (19): No such device"
    assert ec.category().name() == "generic" == repr(ec.category())
    assert isinstance(ec.category(), q.error_category)


def test_error_code_zero(board):
    backend = q.QelBackend()
    ec = backend.open(board.device)
    try:
        assert ec.value() == 0
        assert ec.__nonzero__() is False
        # The interpreter's truth test does not use __nonzero__.
        assert bool(ec) is True
        assert not hasattr(q.error_code, "__bool__")
    finally:
        backend.close()
