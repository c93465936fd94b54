"""Measurements across processes: a measurement pickles as its saved result
and comes back as a stopped measurement of its own with the same result;
parts of a file measured apart (measure_file_part), pickled and merged in
order (merge_next) give the result of one pass; damaged states, running
measurements, parts beyond the file and coincidences beside other
measurements in one part are refused."""

import pickle

import numpy as np
import pytest

import pylibqel as q
from test_measurements import feed_in_chunks, five, random_records, results, write_binary

UNIT = 976.5625


def fed_five(recs, seed=1):
    g = q.MeasurementGroup()
    ms = five(g)
    g.start()
    feed_in_chunks(g, recs, seed, unit_fs=UNIT)
    g.stop()
    return ms


@pytest.mark.parametrize("count", [997, 5000, 20_000])
@pytest.mark.parametrize("lost", [None, 2])
def test_file_parts_measured_apart_pickled_and_merged_equal_one_pass(tmp_path, count, lost):
    recs = random_records(11, n=20_000, mean_gap=30)
    path = str(tmp_path / "run.bin")
    write_binary(tmp_path / "run.bin", recs, lost=lost if lost is not None else 0)
    one = five(None)
    info = q.measure_file(path, *one)
    assert q.count_ttm_records(path) == len(recs)

    merged = five(None)
    for first in range(0, len(recs), count):
        part = five(None)
        # The coincidences (an emitter) apart from the others.
        for ms in (part[:4], part[4:]):
            got = q.measure_file_part(path, first, count, *ms)
            assert got == {"records": min(count, len(recs) - first), "incomplete": info["incomplete"],
                           "unit_fs": UNIT}
        for m, p in zip(merged, pickle.loads(pickle.dumps(part))):
            m.merge_next(p)
    assert results(merged) == results(one)


def test_a_pickled_measurement_keeps_its_result_and_goes_on_alike():
    recs = random_records(12, n=6000)
    first, second = recs[:3000], recs[3000:]
    originals = fed_five(first)
    copies = pickle.loads(pickle.dumps(originals))
    assert [type(c) for c in copies] == [type(o) for o in originals]
    assert results(copies) == results(originals)
    assert [c.get_data().tolist() for c in copies[2:4]] == [o.get_data().tolist() for o in originals[2:4]]
    assert copies[3].bin_edges.tolist() == originals[3].bin_edges.tolist()
    # Each copy is a measurement of its own (source None); the originals
    # go on in their group.
    g = originals[0].group
    g.start()
    g.feed(second, UNIT)
    g.stop()
    for m in copies:
        m.start()
        m.feed(second, UNIT)
        m.stop()
    assert results(copies) == results(originals)


def damaged(state):
    """Bytes that are not a saved state, each with what is wrong."""
    flipped = bytearray(state)
    flipped[len(state) // 2] ^= 0x10
    return [("empty", b""), ("truncated", state[:-1]), ("half", state[: len(state) // 2]),
            ("a byte added", state + b"\0"), ("a bit flipped", bytes(flipped)), ("foreign", b"x" * len(state))]


def test_damaged_foreign_and_mismatched_states_are_refused_and_change_nothing():
    ms = fed_five(random_records(13, n=3000))
    states = [m.save_state() for m in ms]
    for i, m in enumerate(ms):
        before = results(ms)
        for what, bad in damaged(states[i]) + [("another kind", states[(i + 1) % len(ms)])]:
            with pytest.raises(ValueError):
                m.load_state(bad)
            assert results(ms) == before, what
    with pytest.raises(ValueError, match="other"):
        q.Counter(None, [0, (1, 2)], binwidth_ps=50_000, n_bins=999).load_state(states[1])


def test_running_measurements_neither_save_load_merge_nor_pickle():
    for m, other in zip(five(None), five(None)):
        state = m.save_state()
        m.start()
        for call in (m.save_state, lambda: m.load_state(state), lambda: pickle.dumps(m),
                     lambda: m.merge_next(other), lambda: other.merge_next(m),
                     lambda: q.measure_file_part("unused", 0, 1, m)):
            with pytest.raises(RuntimeError, match="running"):
                call()
        m.stop()


def test_parts_beyond_the_file_and_merges_out_of_order_are_refused(tmp_path):
    recs = random_records(14, n=1000)
    path = str(tmp_path / "run.bin")
    write_binary(tmp_path / "run.bin", recs)
    with pytest.raises(ValueError, match="no record 1000"):
        q.measure_file_part(path, 1000, 10, q.CountRate(None, [0]))
    with pytest.raises(ValueError, match="at least one record"):
        q.measure_file_part(path, 0, 0, q.CountRate(None, [0]))
    with pytest.raises(ValueError, match="at least one measurement"):
        q.measure_file_part(path, 0, 10)
    with pytest.raises(RuntimeError, match="group of their own"):
        q.measure_file_part(path, 0, 10, q.CountRate(None, [0]), q.Coincidences(None, [[0, 1]], 100))
    first, second = q.StartStop(None, 0, 1, 100, 10), q.StartStop(None, 0, 1, 100, 10)
    q.measure_file_part(path, 0, 500, first)
    q.measure_file_part(path, 500, 500, second)
    with pytest.raises(RuntimeError, match="consecutive"):
        second.merge_next(first)
    with pytest.raises(RuntimeError):
        first.merge_next(q.StartStop(None, 0, 2, 100, 10))
    with pytest.raises(ValueError, match="itself"):
        first.merge_next(first)
    first.merge_next(second)
    whole = q.StartStop(None, 0, 1, 100, 10)
    q.measure_file(path, whole)
    assert np.array_equal(first.get_data(), whole.get_data())
