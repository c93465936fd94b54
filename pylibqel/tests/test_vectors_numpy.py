"""UInt8Vector, UInt32Vector and UInt64Vector as NumPy arrays: numpy.asarray
and numpy() give a new array of the element type holding a copy, so that no
array ever depends on the vector's storage; construction from a NumPy array
of integers; and values of real library calls reaching NumPy in one step."""

import gc
import subprocess
import sys

import numpy as np
import pytest

import pylibqel as q
from conftest import ANSWER_TIMEOUT, load_board, wait_until

CLASSES = [(q.UInt8Vector, np.uint8), (q.UInt32Vector, np.uint32), (q.UInt64Vector, np.uint64)]
IDS = ["u8", "u32", "u64"]


def top(dtype):
    return int(np.iinfo(dtype).max)


def edge_values(dtype):
    return [0, 1, top(dtype) - 1, top(dtype)]


# ---- arrays of a vector ----

@pytest.mark.parametrize("cls, dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("to_array", [np.asarray, np.array, lambda v: v.numpy(), lambda v: v.__array__()],
                         ids=["asarray", "array", "numpy", "__array__"])
def test_arrays_have_the_element_type_and_the_values(cls, dtype, to_array):
    values = edge_values(dtype)
    v = cls(values)
    a = to_array(v)
    assert type(a) is np.ndarray and a.dtype == dtype and a.shape == (4,)
    assert a.tolist() == values
    empty = to_array(cls())
    assert empty.dtype == dtype and empty.shape == (0,)
    # The array is the caller's own: writing to it leaves the vector alone.
    a[0] = 7
    assert list(v) == values


@pytest.mark.parametrize("cls, dtype", CLASSES, ids=IDS)
def test_array_conversions_take_no_python_call_per_element(cls, dtype):
    # NumPy would walk a sequence through these; the vector's own conversion
    # never calls them.
    class Sealed(cls):
        def __iter__(self):
            raise AssertionError("iterated")

        def __getitem__(self, i):
            raise AssertionError("indexed")

        def __len__(self):
            raise AssertionError("sized")

    v = Sealed(cls(edge_values(dtype)))
    assert np.asarray(v).tolist() == edge_values(dtype)
    assert v.numpy().tolist() == edge_values(dtype)


def test_dtype_and_copy_arguments():
    v = q.UInt32Vector([1, 2, 2 ** 32 - 1])
    as_float = np.asarray(v, dtype=np.float64)
    assert as_float.dtype == np.float64 and as_float.tolist() == [1.0, 2.0, 2.0 ** 32 - 1]
    assert v.__array__(np.int64).dtype == np.int64
    assert v.__array__(None, True).tolist() == [1, 2, 2 ** 32 - 1]
    assert v.__array__(dtype=None, copy=None).dtype == np.uint32
    # An array sharing the vector's memory is never handed out, so a request
    # for one (NumPy 2's copy=False) is refused.
    with pytest.raises(ValueError, match="always a copy"):
        v.__array__(copy=False)
    # Two arrays of one vector are two copies.
    assert not np.shares_memory(np.asarray(v), np.asarray(v))


MUTATIONS = {
    "deleted": lambda v: None,
    "cleared": lambda v: v.clear(),
    "grown": lambda v: v.extend(type(v)([1] * (1 << 16))),   # the storage moves
    "shrunk": lambda v: [v.pop() for _ in range(len(v) - 1)],
    "overwritten": lambda v: v.__setitem__(slice(0, len(v)), type(v)([5] * len(v))),
}


@pytest.mark.parametrize("cls, dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("mutation", list(MUTATIONS), ids=list(MUTATIONS))
def test_arrays_keep_their_values_whatever_happens_to_the_vector(cls, dtype, mutation):
    # An array over the vector's storage would read freed memory here once
    # the storage moves or goes (the ASan pass runs this suite).
    values = [i % (top(dtype) + 1) for i in range(1000)] + [top(dtype)]
    v = cls(values)
    arrays = [np.asarray(v), v.numpy(), np.array(v)]
    MUTATIONS[mutation](v)
    if mutation == "deleted":
        del v
    gc.collect()
    filler = [cls([3] * 2000) for _ in range(8)]  # reuses freed storage, if any
    for a in arrays:
        assert a.dtype == dtype
        assert a.tolist() == values
        assert int(a.sum(dtype=np.uint64)) == sum(values) % 2 ** 64
    del filler


# ---- vectors from arrays ----

@pytest.mark.parametrize("cls, dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("make", [
    lambda vals, dt: np.array(vals, dtype=dt),                      # the element type
    lambda vals, dt: np.array(vals, dtype=np.dtype(dt).newbyteorder(">")),
    lambda vals, dt: np.repeat(np.array(vals, dtype=dt), 2)[::2],  # strided
    lambda vals, dt: np.array(vals, dtype=np.uint64),              # wider, values fit
    lambda vals, dt: np.array([x for x in vals if x < 2 ** 63], dtype=np.int64),  # signed, values fit
], ids=["same", "big-endian", "strided", "uint64", "int64"])
def test_vectors_from_integer_arrays(cls, dtype, make):
    values = edge_values(dtype)
    a = make(values, dtype)
    v = cls(a)
    assert list(v) == a.tolist()
    assert cls(np.array([], dtype=np.int64)) == cls()


@pytest.mark.parametrize("cls, dtype", CLASSES, ids=IDS)
@pytest.mark.parametrize("bad", [
    lambda dt: np.array([1, -1], dtype=np.int64),
    lambda dt: np.array([top(dt) + 1], dtype=np.uint64) if dt != np.uint64 else None,
    lambda dt: np.array([1.0, 2.5]),
    lambda dt: np.array([[1, 2], [3, 4]], dtype=dt),
], ids=["negative", "too-large", "float", "2-D"])
def test_arrays_that_do_not_fit_are_refused_as_lists_are(cls, dtype, bad):
    a = bad(dtype)
    if a is None:
        pytest.skip("no wider integer array")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
        cls(a)
    if a.ndim == 1:
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
            cls(a.tolist())


def test_list_like_construction_is_unchanged():
    v = q.UInt32Vector([4, 5, 6])
    assert q.UInt32Vector(v) == v and q.UInt32Vector(v) is not v
    assert list(q.UInt32Vector(range(3))) == [0, 1, 2]
    assert list(q.UInt32Vector(np.array([True, False]))) == [1, 0]   # as an iterable of bools
    assert list(q.UInt64Vector(np.ma.array([1, 2], mask=[0, 0]))) == [1, 2]
    assert list(q.UInt8Vector(b"\x00\xff")) == [0, 255]
    for bad in (5, np.array(5)):
        with pytest.raises(TypeError):
            q.UInt32Vector(bad)


def test_a_vector_from_a_list_does_not_need_numpy():
    script = ("import sys, pylibqel\n"
              "before = 'numpy' in sys.modules\n"
              "v = pylibqel.UInt32Vector([1, 2]); v.append(3); w = pylibqel.UInt32Vector(v)\n"
              "assert ('numpy' in sys.modules) == before, 'numpy imported'\n")
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=ANSWER_TIMEOUT)
    assert r.returncode == 0, r.stderr


# ---- values of library calls ----

def test_histogram_windows_single_shots_and_accumulator():
    board, backend = load_board(hists=[1])
    try:
        h = backend.getQelHistogrammer()[0]
        bins = np.arange(64, dtype=np.uint64) * 1000 + (2 ** 29 - 64000)   # saturation at 2^29
        board.hist_set_bins(0, bins.tolist())
        # Windows: each arrives in the callable as a vector, kept as an array
        # after the call returns.
        windows = []
        h.setCallback(lambda b, status: windows.append(np.asarray(b)))
        h.enable(0.01)
        assert board.hist_step(0, 2) == 2
        assert wait_until(lambda: len(windows) >= 2)
        acc, _ = h.getAccumulator()
        h.disable(True)
        h.setCallback()
        for w in windows[:2]:
            assert w.dtype == np.uint64
            np.testing.assert_array_equal(w[:64], bins)
        np.testing.assert_array_equal(acc.numpy()[:64], bins)
        # A single shot sums its windows.
        f = h.enableSingle(2.0)
        assert board.hist_step(0, 3) == 3
        length, summed = f.get()
        got = np.asarray(summed)
        assert got.dtype == np.uint64
        np.testing.assert_array_equal(got[:64], bins * 3)
    finally:
        backend.close()
        board.close()


def test_counters():
    board, backend = load_board(counters=[1], channels=4)
    try:
        board.counter_set_time_scale(1e12)   # no timer push during the test
        counter = backend.getQelCounter()[0]
        assert counter.setAutoPush(True).value() == 0
        expected = np.array([0, 7, 2 ** 31, 2 ** 32 - 1], dtype=np.uint32)
        board.counter_push_block([1000] + expected.tolist())
        assert wait_until(lambda: np.array_equal(np.asarray(counter.getCounts()[1]), expected))
        values = np.asarray(counter.getCounts()[1])
        assert values.dtype == np.uint32
    finally:
        backend.close()
        board.close()


def test_legacy_histogram_bins():
    board, backend = load_board(old_hists=[4])
    try:
        hist = backend.getQelOldHistogrammer()[0]
        assert hist.startIntegration().value() == 0
        board.oldhist_add_event(3, 5)
        board.oldhist_add_event(15, 2)
        board.oldhist_push_now()
        expected = np.zeros(16, dtype=np.uint64)
        expected[3], expected[15] = 5, 2
        assert wait_until(lambda: np.array_equal(np.asarray(hist.getBins()), expected))
        assert hist.getBins().numpy().dtype == np.uint64
    finally:
        backend.close()
        board.close()


def test_calibration_table(loaded):
    table = [(0x5000 + i) * 3 for i in range(1024)]
    loaded.board.set_ct(3, table=table, stream_end_after_ms=2, data_after_ms=2)
    got = np.asarray(loaded.ch(3).getCT(timeout=int(ANSWER_TIMEOUT)).get())
    assert got.dtype == np.uint32
    np.testing.assert_array_equal(got, np.array(table, dtype=np.uint32))


def test_eeprom_bytes():
    board, backend = load_board(converter=False, iic=True, eeprom=0x50)
    try:
        (memory,) = backend.getIICMemory()
        contents = np.arange(256, dtype=np.uint8)[::-1]
        board.eeprom_set_contents(0, contents.tolist())
        ec, data = memory.read(0, 256)
        assert ec.value() == 0
        got = np.asarray(data)
        assert got.dtype == np.uint8
        np.testing.assert_array_equal(got, contents)
    finally:
        backend.close()
        board.close()
