"""The measurements in Python: CountRate, Counter, StartStop, Correlation and
Coincidences on records fed from arrays (in random chunks) against plain
NumPy references, fed against files against files on threads, a virtual
channel measured by a start-stop, the bin edges, the errors, and the waits
(time-out, finish, close, Ctrl-C)."""

import datetime
import struct
import threading

import numpy as np
import pytest

import pylibqel as q
from conftest import ANSWER_TIMEOUT, assert_clean, run_isolated

T = q.TTMModule
R, F, BOTH = 1, 2, 3
W = q.MeasurementGroup.WaitResult
MAGIC = 0x69B58C9FF09A8CE2


def random_records(seed, n=3000, inputs=4, mean_gap=40, ties=0.1):
    rng = np.random.default_rng(seed)
    gaps = rng.exponential(mean_gap, n).astype(np.int64)
    gaps[rng.random(n) < ties] = 0
    r = np.zeros(n, dtype=T.measurement_dtype)
    r["channel"] = rng.integers(0, inputs, n)
    r["edge"] = rng.integers(1, 3, n)
    r["timestamp"] = 1000 + np.cumsum(gaps)
    return r


def feed_in_chunks(m, records, seed, unit_fs=1000.0):
    rng = np.random.default_rng(seed)
    cuts = np.sort(rng.integers(0, len(records), 12))
    for a, b in zip(np.r_[0, cuts], np.r_[cuts, len(records)]):
        m.feed(records[a:b], unit_fs)


def on(records, channel):
    """The mask of records on a channel: an input, or (input, edge)."""
    inp, edge = (channel, BOTH) if isinstance(channel, int) else channel
    m = records["channel"] == inp
    return m if edge == BOTH else m & (records["edge"] == edge)


def write_binary(path, records, lost=0):
    """A binary time-tag file (unit 4000000 / 2^12 fs = 976.5625 fs)."""
    head = struct.pack("<10Q", MAGIC, 10, 1709647629123, 0, 4000000, 0, 12, 16, 1, lost)
    body = b"".join(struct.pack("<BQ", int(c) | (0x80 if e == R else 0), int(t))
                    for c, e, t in zip(records["channel"], records["edge"], records["timestamp"]))
    path.write_bytes(head + body)


def started(m):
    m.group.reorder_tolerance_ps = 0
    m.start()
    return m


# ---- against plain references -----------------------------------------------------

@pytest.mark.parametrize("seed", [1, 2])
def test_count_rate_and_counter_equal_the_reference(seed):
    recs = random_records(seed)
    chans = [0, (1, R), (2, F), 3]
    g = q.MeasurementGroup()
    g.reorder_tolerance_ps = 0
    rate = q.CountRate(g, chans)
    counter = q.Counter(g, chans, binwidth_ps=997, n_bins=1 << 16)
    g.start()
    feed_in_chunks(g, recs, seed)
    g.stop()
    t = recs["timestamp"].astype(np.int64)
    counts = [int(on(recs, c).sum()) for c in chans]
    assert rate.get_counts().tolist() == counts
    span = t[-1] + 1 - t[0]
    assert rate.measured_time_ps == span and rate.lost_time_ps == 0 and not rate.incomplete
    np.testing.assert_allclose(rate.get_data(), np.array(counts) / (span * 1e-12), rtol=1e-12)
    bins = (t - t[0]) // 997
    ref = np.array([np.bincount(bins[on(recs, c)], minlength=bins[-1] + 1) for c in chans])
    data = counter.get_data_object()
    assert data.counts.shape == ref.shape and (data.counts == ref).all()
    assert (counter.get_data() == ref).all()
    assert data.bin_edges_steps[0] == t[0] and data.bin_edges_steps[-1] == t[-1] + 1
    assert not data.lost.any() and data.lost.dtype == bool
    # A removing read hands each bin out once.
    assert counter.get_data(remove=True).shape == ref.shape
    assert counter.get_data(remove=True).shape == (4, 0)


def start_stop_reference(recs, start, stop, w, n):
    hist = np.zeros(n, dtype=np.uint64)
    s_mask, p_mask = on(recs, start), on(recs, stop)
    last = None
    for t, is_start, is_stop in zip(recs["timestamp"].astype(np.int64), s_mask, p_mask):
        if is_stop and last is not None and t - last < n * w:
            hist[(t - last) // w] += 1
        if is_start:
            last = t
    return hist


def correlation_reference(recs, a, b, w, n):
    ia, ib = np.flatnonzero(on(recs, a)), np.flatnonzero(on(recs, b))
    t = recs["timestamp"].astype(np.int64)
    d = np.subtract.outer(t[ib], t[ia])
    distinct = np.not_equal.outer(ib, ia)
    o = (n * w) // 2
    x = (d + o)[distinct]
    x = x[(x >= 0) & (x < n * w)]
    return np.bincount(x // w, minlength=n).astype(np.uint64)


def coincidences_reference(recs, groups, window):
    counts = []
    for grp in groups:
        latest = [None] * len(grp)
        n = 0
        for r in recs:
            t = int(r["timestamp"])
            for c, ch in enumerate(grp):
                if not on(r[None], ch)[0]:
                    continue
                others = all(latest[j] is not None and t - latest[j] <= window for j in range(len(grp)) if j != c)
                held = latest[c] is not None and t - latest[c] <= window
                n += others and not held
                latest[c] = t
        counts.append(n)
    return counts


@pytest.mark.parametrize("seed, start, stop, w, n", [
    (3, 0, 1, 7, 64),          # every edge; a width of 7 steps
    (4, (0, R), (0, F), 8, 50),  # one input's two edges; a power of two
    (5, 2, 2, 5, 40),          # start and stop on one channel
])
def test_start_stop_equals_the_reference(seed, start, stop, w, n):
    recs = random_records(seed)
    m = started(q.StartStop(None, start, stop, binwidth_ps=w, n_bins=n))
    feed_in_chunks(m, recs, seed)
    m.stop()
    ref = start_stop_reference(recs, start, stop, w, n)
    assert ref.sum() > 100
    assert m.get_data().tolist() == ref.tolist()
    assert m.binwidth_ps == w
    assert m.bin_edges.tolist() == [i * w for i in range(n + 1)]


@pytest.mark.parametrize("seed, a, b, w, n", [
    (6, 0, 1, 3, 41),          # odd counts: a bin centred on zero
    (7, 1, 1, 4, 40),          # auto-correlation, no self pairs
    (8, (2, R), 2, 10, 11),    # channels that share events
])
def test_correlation_equals_the_all_pairs_reference(seed, a, b, w, n):
    recs = random_records(seed, n=1500)
    m = started(q.Correlation(None, a, b, binwidth_ps=w, n_bins=n))
    feed_in_chunks(m, recs, seed)
    m.stop()
    ref = correlation_reference(recs, a, b, w, n)
    assert ref.sum() > 100
    assert m.get_data().tolist() == ref.tolist()
    edges = m.bin_edges
    assert len(edges) == n + 1 and edges[0] == -(n * w) / 2 and edges[-1] == (n * w) / 2
    na, nb = int(on(recs, a).sum()), int(on(recs, b).sum())
    span = int(recs["timestamp"][-1]) + 1 - int(recs["timestamp"][0])
    np.testing.assert_allclose(m.get_normalized(), ref * span / (w * na * nb), rtol=1e-12)


def test_coincidences_equal_the_definition():
    recs = random_records(9, n=2000)
    groups = [[0, 1], [(1, R), 2, 3]]
    m = started(q.Coincidences(None, groups, window_ps=20))
    feed_in_chunks(m, recs, 9)
    m.stop()
    ref = coincidences_reference(recs, groups, 20)
    assert min(ref) > 10
    assert m.get_data().tolist() == ref
    assert m.window_ps == 20


# ---- sources ----------------------------------------------------------------------

def five(source):
    return [q.CountRate(source, [0, 1, 2, 3]),
            q.Counter(source, [0, (1, F)], binwidth_ps=50_000, n_bins=1000),
            q.StartStop(source, (0, R), 1, binwidth_ps=100, n_bins=300),
            q.Correlation(source, 2, 3, binwidth_ps=50, n_bins=201),
            q.Coincidences(source, [[0, 1], [2, 3]], window_ps=30)]


def results(ms):
    rate, counter, ss, corr, coinc = ms
    return [rate.get_counts().tolist(), rate.measured_time_ps, counter.get_data().tolist(),
            ss.get_data().tolist(), corr.get_data().tolist(), corr.get_normalized().tolist(),
            coinc.get_data().tolist(), [m.incomplete for m in (rate, ss, corr, coinc)]]


def test_fed_arrays_files_and_threads_give_the_identical_result(tmp_path):
    recs = random_records(10, n=20_000, mean_gap=30)
    path = tmp_path / "run.bin"
    write_binary(path, recs)

    g = q.MeasurementGroup()
    fed = five(g)
    g.start()
    feed_in_chunks(g, recs, 10, unit_fs=976.5625)
    g.stop()
    want = results(fed)
    assert sum(want[3]) > 100 and sum(want[4]) > 100 and min(want[6]) > 10

    one = five(None)
    info = q.measure_file(str(path), *one)
    assert info == {"records": len(recs), "incomplete": False, "unit_fs": 976.5625}
    assert results(one) == want

    # A group that measures the file itself, on three threads in parts.
    g3 = q.MeasurementGroup()
    three = five(g3)
    g3.measure_file(str(path), threads=3)
    assert results(three) == want

    lossy = tmp_path / "lossy.bin"
    write_binary(lossy, recs, lost=2)
    ms = five(None)
    assert q.measure_file(str(lossy), *ms, threads=2)["incomplete"]
    assert all(m.incomplete for m in (ms[0], ms[2], ms[3], ms[4]))
    assert ms[1].get_data_object().lost[0]
    assert results(ms)[:7] == want[:7]


def test_a_start_stop_measures_a_coincidence_channel_against_the_sync():
    # A sync on input 0 every 100 ns; half the periods a pair on inputs 1
    # and 2 (the second within 2 ns of the first) at a random delay.
    rng = np.random.default_rng(11)
    rows, expected = [], []
    for k in range(2000):
        t0 = 1000 + k * 100_000
        rows.append((0, R, t0))
        if k % 2:
            d, gap = int(rng.integers(5000, 45_000)), int(rng.integers(0, 2001))
            rows += [(1, R, t0 + d), (2, F, t0 + d + gap)]
            expected.append(d + gap)
    recs = np.array(rows, dtype=T.measurement_dtype)
    g = q.MeasurementGroup()
    g.reorder_tolerance_ps = 0
    ss = q.StartStop(g, 0, q.Coincidences.virtual_channel(0), binwidth_ps=1000, n_bins=60)
    coinc = q.Coincidences(g, [[1, 2]], window_ps=2000)
    g.start()
    g.feed(recs, 1000.0)
    g.stop()
    assert coinc.get_data().tolist() == [len(expected)]
    assert ss.get_data().tolist() == np.bincount(np.array(expected) // 1000, minlength=60).tolist()


def test_group_delays_move_a_channel_for_every_measurement():
    recs = random_records(12, n=2000)
    g = q.MeasurementGroup()
    g.set_delay(1, 300)           # input 1, both edges, 300 ps later
    g.set_delay((2, F), -200)     # input 2's falling edge 200 ps earlier
    assert (g.get_delay(1, R), g.get_delay(2, F), g.get_delay(2, R)) == (300, -200, 0)
    corr = q.Correlation(g, 1, 2, binwidth_ps=5, n_bins=200)
    rate = q.CountRate(g, [1, 2])
    g.start()
    feed_in_chunks(g, recs, 12)
    g.stop()
    moved = recs.copy()
    t = moved["timestamp"].astype(np.int64)
    t[moved["channel"] == 1] += 300
    t[(moved["channel"] == 2) & (moved["edge"] == F)] -= 200
    moved["timestamp"] = t
    moved = moved[np.argsort(t, kind="stable")]
    # The span: from the first record's own time to the last's, plus one.
    span_start, span_end = int(recs["timestamp"][0]), int(recs["timestamp"][-1]) + 1
    inside = moved[(moved["timestamp"] >= span_start) & (moved["timestamp"] < span_end)]
    assert corr.get_data().tolist() == correlation_reference(inside, 1, 2, 5, 200).tolist()
    assert rate.get_counts().tolist() == [int(on(inside, 1).sum()), int(on(inside, 2).sum())]


# ---- units and edges --------------------------------------------------------------

@pytest.mark.parametrize("binwidth_ps, steps", [(1000, 1024), (10, 10), (1, 1), (97, 99)])
def test_bin_widths_are_whole_steps_and_edges_exact(binwidth_ps, steps):
    ss = q.StartStop(None, 0, 1, binwidth_ps=binwidth_ps, n_bins=7)
    corr = q.Correlation(None, 0, 1, binwidth_ps=binwidth_ps, n_bins=7)
    assert len(ss.bin_edges) == 0  # before the first start
    recs = np.array([(0, R, 5000), (1, R, 5001)], dtype=T.measurement_dtype)
    for m in (ss, corr):
        m.start()
        m.feed(recs)
        m.stop()
    step_ps = 0.9765625
    assert ss.binwidth_ps == steps * step_ps == corr.binwidth_ps
    assert ss.bin_edges.tolist() == [i * steps * step_ps for i in range(8)]
    assert corr.bin_edges.tolist() == [(2 * i - 7) * steps * step_ps / 2 for i in range(8)]


def test_a_large_result_comes_out_as_one_array():
    c = q.Correlation(None, 0, 1, binwidth_ps=1, n_bins=1 << 20)
    c.start()
    c.feed(np.array([(0, R, 10), (1, R, 12)], dtype=T.measurement_dtype), 1000.0)
    c.stop()
    d = c.get_data()
    assert d.dtype == np.uint64 and d.shape == (1 << 20,) and d.flags["C_CONTIGUOUS"]
    assert d.sum() == 1 and d[(1 << 19) + 2] == 1
    assert c.bin_edges[(1 << 19)] == 0.0


# ---- errors -----------------------------------------------------------------------

@pytest.mark.parametrize("make, error", [
    (lambda: q.CountRate(None, [(1, 7)]), ValueError),
    (lambda: q.CountRate(None, [-1]), ValueError),
    (lambda: q.CountRate(None, ["a"]), TypeError),
    (lambda: q.CountRate(None, []), ValueError),
    (lambda: q.CountRate("board", [1]), TypeError),
    (lambda: q.StartStop(None, 0, 1, binwidth_ps=-5, n_bins=10), ValueError),
    (lambda: q.StartStop(None, 0, 1, binwidth_ps=5, n_bins=0), ValueError),
    (lambda: q.Correlation(None, 0, (1, 0), binwidth_ps=5, n_bins=3), ValueError),
    (lambda: q.Counter(None, [1], binwidth_ps=0, n_bins=3), ValueError),
    (lambda: q.Coincidences(None, [[1]], window_ps=10), ValueError),
    (lambda: q.Coincidences(None, [[1, 2]], window_ps=-1), ValueError),
    (lambda: q.Coincidences(None, [[1, 1]], window_ps=1), ValueError),
])
def test_bad_parameters_are_refused(make, error):
    with pytest.raises(error):
        make()


def test_bad_records_are_refused_whole():
    m = q.CountRate(None, [0, 1])
    m.start()
    with pytest.raises(TypeError, match="measurement_dtype"):
        m.feed(np.zeros(4, dtype=np.float64))
    with pytest.raises(TypeError, match="measurement_dtype"):
        m.feed(np.zeros(4, dtype=[("channel", "u1"), ("edge", "u1"), ("timestamp", "<u4")]))
    with pytest.raises(TypeError):
        m.feed([(0, R, 1)])
    # The same fields at other offsets (np.concatenate packs them) are taken.
    packed = np.concatenate([np.array([(0, R, 5)], dtype=T.measurement_dtype)] * 2)
    assert packed.dtype.itemsize == 10 or packed.dtype == T.measurement_dtype
    m.feed(packed)
    with pytest.raises(ValueError, match="one-dimensional"):
        m.feed(np.zeros((2, 2), dtype=T.measurement_dtype))
    bad_edge = np.array([(0, R, 10), (1, 0, 20)], dtype=T.measurement_dtype)
    with pytest.raises(ValueError, match="Record 1"):
        m.feed(bad_edge)
    with pytest.raises(ValueError, match="unit_fs"):
        m.feed(bad_edge[:1], unit_fs=-1.0)
    m.group.stop()
    m.group.reorder_tolerance_ps = 0
    m.start()
    late = np.array([(0, R, 100), (1, R, 200), (1, R, 150)], dtype=T.measurement_dtype)
    with pytest.raises(ValueError, match="too late"):
        m.feed(late)
    # A strided view is measured as its records.
    every_other = np.array([(0, R, 300), (1, R, 0), (1, R, 400)], dtype=T.measurement_dtype)[::2]
    m.feed(every_other)
    m.stop()
    assert m.get_counts().tolist() == [3, 1]
    m.start()
    with pytest.raises(RuntimeError, match="stopped"):
        q.CountRate(m.group, [0])  # measurements join a stopped group only


# ---- waits ------------------------------------------------------------------------

def test_waits_end_on_finish_timeout_and_close():
    m = q.CountRate(None, [0])
    assert m.wait_until_finished(0.0) == W.FINISHED  # not running
    m.group.reorder_tolerance_ps = 0  # finished at the first record past the span
    m.start_for(1000)  # 1000 ps
    assert m.wait_until_finished(0.05) == W.TIMEOUT
    assert m.wait_until_finished(datetime.timedelta(milliseconds=20)) == W.TIMEOUT
    m.feed(np.array([(0, R, t) for t in range(0, 5000, 100)], dtype=T.measurement_dtype), 1000.0)
    assert m.wait_until_finished(ANSWER_TIMEOUT) == W.FINISHED
    assert m.get_counts().tolist() == [10] and not m.is_running()

    m.start()
    closer = threading.Timer(0.2, m.close)
    closer.start()
    assert m.wait_until_finished() == W.CLOSED
    closer.join()
    assert m.get_counts().tolist() == [10]
    with pytest.raises(ValueError):
        m.wait_until_finished(-1.0)


def test_ctrl_c_ends_wait_until_finished():
    proc = run_isolated("""
        import signal
        m = q.Correlation(None, 1, 2, binwidth_ps=10, n_bins=10)
        m.start()
        def send():
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=send).start()
        try:
            m.wait_until_finished()
            print("returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(m.wait_until_finished(0.01))
    """)
    assert_clean(proc)
    assert proc.stdout.split("\n")[:2] == ["KeyboardInterrupt", "WaitResult.TIMEOUT"]


def test_ctrl_c_ends_measure_file_at_a_block():
    proc = run_isolated("""
        import signal, struct, tempfile
        import numpy as np
        os.chdir(tempfile.mkdtemp())
        # 3 Mi records on inputs 0 and 1, one step apart: about a thousand
        # pairs per tag in the correlation below, seconds of work.
        n = 3 << 20
        rec = np.zeros(n, dtype=[("b", "u1"), ("t", "<u8")])
        rec["b"] = (np.arange(n) & 1) | 0x80
        rec["t"] = np.arange(n) + 1000
        with open("big.bin", "wb") as f:
            f.write(struct.pack("<10Q", 0x69B58C9FF09A8CE2, 10, 0, 0, 4000000, 0, 12, 4, 1, 0))
            rec.tofile(f)
        c = q.Correlation(None, 0, 1, binwidth_ps=1, n_bins=2000)
        def send():
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=send).start()
        try:
            q.measure_file("big.bin", c)
            print("returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(c.get_data().sum() > 0, c.incomplete)
        os.remove("big.bin")
    """, timeout=120)
    assert_clean(proc)
    assert proc.stdout.split("\n")[:2] == ["KeyboardInterrupt", "True True"]


def test_the_pair_source_of_the_board_peaks_at_the_set_delay():
    """A live acquisition's arrays fed as they come (the callable is the
    measurement's feed) against the same records fed whole: identical, with
    the g2 peak at the pair source's delay."""
    import qeltestboard as tb
    from test_ttm import TTMBoard, short_ttm_timings, stop  # noqa: F401

    t = TTMBoard()
    try:
        t.board.ttm_set_stream(source=tb.TTMPairs(channel_a=1, channel_b=2, rate=4e5, delay_ps=-1500,
                                                  jitter_ps=40, background_rate=2e5), seed=5)
        live = q.Correlation(None, 1, 2, binwidth_ps=100, n_bins=200)   # +-10 ns
        live.start()
        arrays = []

        def take(a):
            arrays.append(a)
            live.feed(a)

        t.m.enable_arrays(take, channel_edges={1: q.QelChannel.RISING, 2: q.QelChannel.RISING},
                          default_edges=q.QelChannel.NONE)
        assert t.board.ttm_wait_sent(60000, ANSWER_TIMEOUT)
        stop(t.m)
        live.stop()
    finally:
        t.close()
    whole = q.Correlation(None, 1, 2, binwidth_ps=100, n_bins=200)
    whole.start()
    whole.feed(np.concatenate(arrays))
    whole.stop()
    assert live.get_data().tolist() == whole.get_data().tolist()
    counts, edges = live.get_data(), live.bin_edges
    peak = int(np.argmax(counts))
    assert abs((edges[peak] + edges[peak + 1]) / 2 + 1500) <= 100
    g2 = live.get_normalized()
    flat = np.r_[g2[:peak - 3], g2[peak + 4:]]
    assert g2[peak] > 20 and abs(flat.mean() - 1) < 0.25


# ---- live: a TTMModule as the source ----------------------------------------------

def test_a_correlation_attached_to_the_module_measures_every_acquisition_live():
    """Attached to the module, beside the acquisition's own arrays: the g2
    peak at the pair source's delay, the same result as the arrays fed, and
    the acquisition's end ends the wait."""
    import qeltestboard as tb
    from test_ttm import TTMBoard, short_ttm_timings, stop  # noqa: F401

    t = TTMBoard()
    try:
        t.board.ttm_set_stream(source=tb.TTMPairs(channel_a=1, channel_b=2, rate=4e5, delay_ps=-1500,
                                                  jitter_ps=40, background_rate=2e5), seed=7)
        live = q.Correlation(t.m, 1, 2, binwidth_ps=100, n_bins=200)
        live.start()
        arrays = []
        t.m.enable_arrays(arrays.append, channel_edges={1: q.QelChannel.RISING, 2: q.QelChannel.RISING},
                          default_edges=q.QelChannel.NONE)
        assert t.board.ttm_wait_sent(60000, ANSWER_TIMEOUT)
        stop(t.m)
        assert live.wait_until_finished(ANSWER_TIMEOUT) == W.SOURCE_ENDED
        live.stop()
        fed = q.Correlation(None, 1, 2, binwidth_ps=100, n_bins=200)
        fed.start()
        fed.feed(np.concatenate(arrays))
        fed.stop()
        assert live.get_data().tolist() == fed.get_data().tolist()
        assert not live.incomplete and live.group.dropped_chunks == 0
        counts, edges = live.get_data(), live.bin_edges
        peak = int(np.argmax(counts))
        assert abs((edges[peak] + edges[peak + 1]) / 2 + 1500) <= 100 and counts[peak] > 1000
        # Closed: detached, the next acquisition is not measured.
        live.close()
        t.m.enable_arrays(arrays.append)
        assert t.board.ttm_wait_sent(70000, ANSWER_TIMEOUT)
        stop(t.m)
        assert live.get_data().tolist() == fed.get_data().tolist()
    finally:
        t.close()


def test_a_lost_link_ends_wait_until_finished():
    proc = run_isolated("""
        tb.set_ttm_timings(worker_wait_ms=10, sync_refresh_ms=50, end_of_stream_grace_ms=60000)
        board = tb.Board(ttm=True)
        board.ttm_set_stream(rate=20000, event_channels=[1, 2], max_packet_words=100)
        board.ttm_set_faults(unplug_after_packets=20)
        b = open_loaded(board)
        m = b.getTTMModule()[0]
        rate = q.CountRate(m, [1, 2])
        rate.start_for(10**15)           # far longer than the stream lasts
        m.enable_arrays(lambda a: None)
        print(rate.wait_until_finished(ANSWER_TIMEOUT))
        print(rate.get_counts().sum() > 0)
        b.close()
        rate.close()
        board.close()
    """)
    assert_clean(proc)
    assert proc.stdout.split("\n")[:2] == ["WaitResult.SOURCE_ENDED", "True"]
