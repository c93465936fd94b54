"""TTMModule calls that wait for the decoding thread or for a stream's end:
refused waits, waits inside the module's own callbacks, streams whose END OF
STREAM never comes, lost links, closing and dropping mid-acquisition, and
stops racing one another. Each runs in a fresh interpreter with a hard time
limit, so that a hang fails its test instead of the suite."""

import json
import os
import textwrap

import pytest

from conftest import assert_clean, run_isolated
from test_ttm import NO_COUNT, TAG, parse_binary

TTM_PRELUDE = """
import json
T = q.TTMModule
Ch = q.QelChannel
TAG = (3, tb.TTM_RISING, 0x0102030405060708)
CLOSED = "This module object is no longer valid: its QelBackend was closed"

def ttm_loaded(grace_ms=300, **options):
    tb.set_ttm_timings(worker_wait_ms=10, sync_refresh_ms=50, end_of_stream_grace_ms=grace_ms)
    board = tb.Board(ttm=True, **options)
    board.ttm_set_stream(rate=0)
    return board, open_loaded(board)

def inject(board, tags):
    before = board.ttm_sent_count()
    board.ttm_inject(tags)
    assert board.ttm_wait_sent(before + len(tags), ANSWER_TIMEOUT)

def outcome(call):
    try:
        call()
        return "no error"
    except RuntimeError as e:
        return str(e)

def path(name):
    return os.path.join(DIR, name)
"""


def run_ttm(code, tmp_path, timeout=60):
    """Runs `code` with DIR set to `tmp_path` and the helpers above."""
    return run_isolated("DIR = %r\n" % str(tmp_path) + TTM_PRELUDE + textwrap.dedent(code), timeout=timeout)


def lines(proc):
    assert_clean(proc)
    return proc.stdout.strip().splitlines()


def test_waits_refused_while_running_and_a_tiny_timeout_waits_for_a_late_end(tmp_path):
    proc = run_ttm("""
        board, b = ttm_loaded(grace_ms=30000)
        m = b.getTTMModule()[0]
        board.ttm_set_faults(end="delayed", end_delay_ms=700)
        m.enable(lambda chunk: None)
        for call in (m.queue_waitEmpty, lambda: m.queue_waitEmpty(1.0), m.queue_discard):
            print(outcome(call))
        ends = board.ttm_ends()
        m.disable()
        # 0.0005 s truncates to 0 ms: no limit. It returns with the marker.
        print(m.queue_waitEmpty(0.0005), board.ttm_ends() == ends + 1)
        board.ttm_set_faults()
        m.enable(lambda chunk: None)   # idle again
        m.disable()
        print(m.queue_waitEmpty(ANSWER_TIMEOUT))
        b.close()
        board.close()
    """, tmp_path)
    assert lines(proc) == [
        "Cannot wait for queue empty while TTM is running",
        "Cannot wait for queue empty while TTM is running",
        "Cannot discard the queue while TTM is running",
        "True True",
        "True",
    ]


def test_waiting_calls_inside_the_module_callbacks_raise(tmp_path):
    proc = run_ttm("""
        board, b = ttm_loaded()
        m = b.getTTMModule()[0]
        results = []
        done = threading.Event()

        def attempts(calls):
            for name, call in calls:
                e = outcome(call)
                results.append("%s: %s" % (name, "refused" if "callback of this TTMModule" in e else e))

        WAITING = [
            ("queue_waitEmpty", lambda: m.queue_waitEmpty()),
            ("queue_waitEmpty(1)", lambda: m.queue_waitEmpty(1.0)),
            ("queue_discard", lambda: m.queue_discard()),
            ("disable(discard)", lambda: m.disable(queue_discard=True)),
            ("other object", lambda: b.getTTMModule()[0].queue_waitEmpty()),
            # A start from here must be refused before it truncates its file.
            ("enable_to_file", lambda: m.enable_to_file(path("kept.bin"), T.BINARY)),
        ]
        with open(path("kept.bin"), "wb") as f:
            f.write(b"kept" * 100)

        def on_chunk(chunk):
            if chunk and not done.is_set():
                attempts([("disable", m.disable)] + WAITING)   # a plain disable is allowed
                done.set()

        m.enable(on_chunk)
        inject(board, [TAG])
        assert done.wait(ANSWER_TIMEOUT)
        assert wait_until(lambda: not board.ttm_streaming())
        print(m.queue_waitEmpty(ANSWER_TIMEOUT))

        stopped = threading.Event()
        def on_stop():
            attempts(WAITING)
            stopped.set()
        board.ttm_set_stream(rate=100000, event_channels=[1])
        m.enable_to_file(path("stop.bin"), T.BINARY, max_file_size=900, stop_callback=on_stop)
        assert stopped.wait(ANSWER_TIMEOUT)
        print(m.queue_waitEmpty(ANSWER_TIMEOUT))
        print("\\n".join(results))
        print(open(path("kept.bin"), "rb").read() == b"kept" * 100)
        b.close()
        board.close()
    """, tmp_path)
    waiting = ["queue_waitEmpty: refused", "queue_waitEmpty(1): refused", "queue_discard: refused",
               "disable(discard): refused", "other object: refused", "enable_to_file: refused"]
    assert lines(proc) == ["True", "True", "disable: no error"] + waiting + waiting + ["True"]


def test_disable_when_end_of_stream_never_comes_closes_the_file_and_raises(tmp_path):
    proc = run_ttm("""
        board, b = ttm_loaded(grace_ms=300)
        m = b.getTTMModule()[0]
        board.ttm_set_faults(end="dropped")
        m.enable_to_file(path("withheld.bin"), T.BINARY)
        board.ttm_set_lost(4)
        inject(board, [TAG])
        e = outcome(m.disable)
        print("END OF STREAM" in e, e != "no error")
        print(m.queue_waitEmpty(ANSWER_TIMEOUT))
        # The module is idle again: the next acquisition ends properly.
        board.ttm_set_faults()
        m.enable_to_file(path("after.bin"), T.BINARY)
        inject(board, [TAG])
        print(outcome(m.disable))
        b.close()
        board.close()
    """, tmp_path)
    assert lines(proc) == ["True True", "True", "no error"]
    header, records = parse_binary(tmp_path / "withheld.bin")
    assert records == [TAG] and header[8:] == [1, 4]
    assert parse_binary(tmp_path / "after.bin")[1] == [TAG]


@pytest.mark.parametrize("how", ["unplug", "unplug_after_packets"])
def test_disable_after_the_link_is_lost_closes_the_file_without_raising(tmp_path, how):
    proc = run_ttm("""
        board, b = ttm_loaded(grace_ms=300)
        m = b.getTTMModule()[0]
        board.ttm_set_stream(rate=20000, event_channels=[1, 2])
        if HOW == "unplug_after_packets":
            board.ttm_set_faults(unplug_after_packets=20)
        m.enable_to_file(path("lost.bin"), T.BINARY, channel_edges={})
        if HOW == "unplug":
            assert board.ttm_wait_sent(300, ANSWER_TIMEOUT)
            board.unplug()
        assert board.wait_unplugged(ANSWER_TIMEOUT)
        # The acquisition ended by itself; the stop completes (a warning in
        # the log names the lost connection).
        e = outcome(m.disable)
        print(e)
        with open(path("sent.json"), "w") as f:
            json.dump(board.ttm_sent(), f)
        b.close()
        board.close()
    """.replace("HOW", repr(how)), tmp_path)
    out = lines(proc)
    assert out == ["no error"], out
    with open(tmp_path / "sent.json") as f:
        sent = [tuple(t) for t in json.load(f)]
    header, records = parse_binary(tmp_path / "lost.bin")
    # The board no longer answers: the first header stays.
    assert header[8:] == [0, NO_COUNT]
    assert records == sent[:len(records)]


def test_close_mid_acquisition_finalizes_the_file_and_invalidates_the_object(tmp_path):
    proc = run_ttm("""
        board, b = ttm_loaded()
        m = b.getTTMModule()[0]
        m.enable_to_file(path("closed.bin"), T.BINARY)
        board.ttm_set_lost(6)
        inject(board, [TAG])
        b.close()
        print(board.ttm_streaming())
        calls = [m.disable, lambda: m.disable(True), m.captured_events, m.lost_events, m.queue_size,
                 m.queue_waitEmpty, m.queue_discard, lambda: m.enable(print),
                 lambda: m.enable_to_file(path("late.bin"), T.BINARY), lambda: m.sync_collapse,
                 lambda: m.sync_enable_reconstruction]
        print(set(outcome(call) for call in calls) == {CLOSED})
        board.close()
    """, tmp_path)
    assert lines(proc) == ["False", "True"]
    assert os.listdir(tmp_path) == ["closed.bin"]
    header, records = parse_binary(tmp_path / "closed.bin")
    assert records == [TAG] and header[8:] == [1, 6]


def test_close_releases_a_thread_waiting_for_the_queue(tmp_path):
    proc = run_ttm("""
        board, b = ttm_loaded(grace_ms=60000)
        m = b.getTTMModule()[0]
        board.ttm_set_faults(end="dropped")   # the stream never ends by itself
        m.enable(lambda chunk: None)
        inject(board, [TAG])
        m.disable()
        print("bounded", m.queue_waitEmpty(0.2))
        out = []
        t = threading.Thread(target=lambda: out.append(outcome(m.queue_waitEmpty)))
        t.start()
        time.sleep(0.3)
        print("waiting", t.is_alive())
        b.close()
        t.join(ANSWER_TIMEOUT)
        print("released", not t.is_alive(), out == [CLOSED])
        board.close()
    """, tmp_path)
    assert lines(proc) == ["bounded False", "waiting True", "released True True"]


@pytest.mark.parametrize("then", ["fresh object", "close", "drop backend", "exit"])
def test_dropping_the_last_object_mid_acquisition(tmp_path, then):
    proc = run_ttm("""
        board, b = ttm_loaded()
        m = b.getTTMModule()[0]
        m.enable_to_file(path("dropped.bin"), T.BINARY)
        del m
        gc.collect()
        inject(board, [TAG])
        print(board.ttm_streaming())
        board.ttm_set_lost(2)
        if THEN == "fresh object":
            b.getTTMModule()[0].disable()
        elif THEN == "close":
            b.close()
        elif THEN == "drop backend":
            del b
            gc.collect()
        if THEN != "exit":
            print(board.ttm_streaming())
            board.close()
    """.replace("THEN", repr(then)), tmp_path)
    out = lines(proc)
    assert out == (["True"] if then == "exit" else ["True", "False"])
    header, records = parse_binary(tmp_path / "dropped.bin")
    if then == "exit":
        # Whatever the interpreter's exit finalizes: a whole file.
        assert records in ([], [TAG])
    else:
        assert records == [TAG] and header[8:] == [1, 2]


def test_stop_by_the_writer_racing_disable_many_rounds(tmp_path):
    rounds = 30
    proc = run_ttm("""
        board, b = ttm_loaded()
        m = b.getTTMModule()[0]
        board.ttm_set_stream(rate=200000, event_channels=[1, 2, 3])
        stops, errors = [], []

        def disable(obj):
            e = outcome(obj.disable)
            if e != "no error":
                errors.append(e)

        for i in range(ROUNDS):
            board.ttm_clear_sent()
            m.enable_to_file(path("race%d.bin" % i), T.BINARY, channel_edges={}, max_file_size=900 * (1 + i % 4),
                             stop_callback=lambda i=i: stops.append(i))
            time.sleep(0.001 * (i % 5))
            others = [threading.Thread(target=disable, args=(b.getTTMModule()[0],)) for _ in range(i % 3)]
            for t in others:
                t.start()
            disable(m)
            for t in others:
                t.join()
            assert m.queue_waitEmpty(ANSWER_TIMEOUT)
            with open(path("sent%d.json" % i), "w") as f:
                json.dump(board.ttm_sent(), f)
        print(errors)
        print(all(stops.count(i) <= 1 for i in range(ROUNDS)))
        b.close()
        board.close()
    """.replace("ROUNDS", str(rounds)), tmp_path, timeout=120)
    assert lines(proc) == ["[]", "True"]
    for i in range(rounds):
        with open(tmp_path / ("sent%d.json" % i)) as f:
            sent = [tuple(t) for t in json.load(f)]
        header, records = parse_binary(tmp_path / ("race%d.bin" % i))
        assert header[8] == 1, i
        # Stopped by disable: everything sent; by the writer: a full file.
        assert records == sent or (records == sent[:len(records)] and len(records) * 9 >= 900 * (1 + i % 4)), i


def test_ctrl_c_ends_a_wait_and_leaves_the_module_usable(tmp_path):
    proc = run_ttm("""
        import signal

        def interrupted(call, ready=lambda: True):
            # SIGINT once `ready()` holds and the call is surely waiting.
            def send():
                assert wait_until(ready)
                time.sleep(0.2)
                os.kill(os.getpid(), signal.SIGINT)
            sender = threading.Thread(target=send)
            sender.start()
            try:
                call()
                result = "returned"
            except KeyboardInterrupt:
                result = "KeyboardInterrupt"
            sender.join()
            return result

        board, b = ttm_loaded(grace_ms=60000)
        m = b.getTTMModule()[0]

        # A calibration table that never comes.
        board.set_ct(1, stream_end_after_ms=None)
        ch = b.getQel()[0].ch(1)
        f = ch.getCT()
        print(interrupted(f.wait), f.valid())
        ch.abortCT()
        print(outcome(f.get))

        # A file acquisition whose END OF STREAM comes late: the interrupted
        # disable leaves it running into its file; the next one ends it.
        board.ttm_set_faults(end="delayed", end_delay_ms=5000)
        m.enable_to_file(path("run.bin"), T.BINARY)
        inject(board, [TAG])
        ends = board.ttm_ends()
        writes = len(board.ttm_enable_writes())
        print(interrupted(m.disable, lambda: len(board.ttm_enable_writes()) > writes), board.ttm_ends() == ends)
        print(outcome(m.disable), board.ttm_ends() == ends + 1)

        # A stream whose END OF STREAM never comes: queue_waitEmpty would wait
        # for the whole grace interval.
        board.ttm_set_faults(end="dropped")
        m.enable(lambda chunk: None)
        inject(board, [TAG])
        m.disable()
        print(interrupted(m.queue_waitEmpty), m.queue_waitEmpty(0.05))
        b.close()
        board.close()
        print("closed")
    """, tmp_path)
    assert lines(proc) == [
        "KeyboardInterrupt True",
        "Operation aborted",
        "KeyboardInterrupt True",
        "no error True",
        "KeyboardInterrupt False",
        "closed",
    ]
    assert parse_binary(tmp_path / "run.bin")[1] == [TAG]
