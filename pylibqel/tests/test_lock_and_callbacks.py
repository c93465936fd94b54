"""The interpreter lock around library waits, and Python callables called
by library threads. Scripts that could deadlock run in a fresh interpreter
with a hard time limit."""

import threading
import time

import pylibqel as q
from conftest import assert_clean, run_isolated


def test_other_threads_run_while_a_read_waits_for_a_delayed_answer(loaded):
    c = loaded.ch(1)
    gate = c.hwAddr + 0x108
    loaded.board.add_fault("delay", op="read", first=gate, last=gate, delay_ms=1000)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.002)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        start = time.monotonic()
        before = len(ticks)
        c.get(q.QelChannel.GATE)
        during = len(ticks) - before
        elapsed = time.monotonic() - start
    finally:
        stop.set()
        t.join()
    assert elapsed >= 0.9  # the answer was delayed ...
    assert during >= 10  # ... and the other thread ran meanwhile


def test_unplug_racing_close_with_a_connection_lost_callable():
    proc = run_isolated("""
        lost = []
        for i in range(12):
            board = tb.Board()
            holder = {}
            def on_lost():
                lost.append(i)
                # Python code that touches the backend's modules from the
                # libvorn thread: answered with an error, never a hang.
                try:
                    holder["ch"].getEdges()
                except RuntimeError:
                    pass
            b = open_loaded(board, "", on_lost)
            holder["ch"] = b.getQel()[0].ch(1)
            unplug = threading.Thread(target=board.unplug)
            unplug.start()
            if i % 3:
                time.sleep(0.002 * (i % 4))
            b.close()
            unplug.join()
            b.close()
            board.close()
        print("rounds done", len(lost) <= 12)
    """, timeout=120)
    assert_clean(proc)
    assert "rounds done True" in proc.stdout


def test_a_raising_callable_is_reported_and_the_process_lives():
    proc = run_isolated("""
        os.environ.pop("LIBQEL_LOG_FILE", None)
        os.environ["LIBQEL_LOG_LEVEL"] = "4"   # errors, to standard output
        seen = []
        sys.unraisablehook = lambda u: seen.append((type(u.exc_value).__name__, str(u.exc_value), u.object))
        def on_lost():
            raise ValueError("boom")
        board = tb.Board()
        b = open_loaded(board, "", on_lost)
        board.unplug()
        assert wait_until(lambda: seen)
        print(seen, flush=True)
        b.close()
        board.close()
        print("alive")
    """)
    assert_clean(proc)
    assert "[('ValueError', 'boom', 'QelBackend connectionLost callback')]" in proc.stdout
    assert "alive" in proc.stdout
    # The library's log line (written by the logger's thread, by exit at the latest).
    logged = [line for line in proc.stdout.splitlines() if "Python exception in QelBackend connectionLost" in line]
    assert len(logged) == 1 and "[error" in logged[0] and "ValueError: boom" in logged[0]


def test_close_and_open_inside_the_callable_raise():
    proc = run_isolated("""
        errors = []
        def on_lost():
            for call in (b.close, lambda: b.__exit__(None, None, None), lambda: b.open(board.device)):
                try:
                    call()
                    errors.append("no error")
                except RuntimeError as e:
                    errors.append(str(e))
        board = tb.Board()
        b = open_loaded(board, "", on_lost)
        board.unplug()
        assert wait_until(lambda: len(errors) == 3)
        for e in errors:
            print(e)
        b.close()
        board.close()
    """)
    assert_clean(proc)
    lines = proc.stdout.strip().splitlines()
    assert len(lines) == 3
    assert all("called from a callback of this QelBackend" in line for line in lines)


def test_backend_dropped_inside_its_callable_is_destroyed_later():
    proc = run_isolated("""
        seen = []
        sys.unraisablehook = lambda u: seen.append((type(u.exc_value).__name__, str(u.exc_value)))
        holder = {}
        def on_lost():
            holder.clear()       # the last reference to the backend
        board = tb.Board()
        holder["b"] = open_loaded(board, "", on_lost)
        board.unplug()
        assert wait_until(lambda: seen)
        print(seen[0][0], "deferred" in seen[0][1])
        other = q.QelBackend()    # a backend operation elsewhere destroys it
        board.close()
        print("alive")
    """)
    assert_clean(proc)
    assert proc.stdout.strip().splitlines() == ["RuntimeError True", "alive"]


def test_exit_with_open_backend_pending_future_and_waiting_thread():
    proc = run_isolated("""
        board = tb.Board()
        b = open_loaded(board, "", lambda: None)
        c = b.getQel()[0].ch(1)
        board.set_ct(1, stream_end_after_ms=None)
        f = c.getCT()
        r = c.requestEdge(q.QelChannel.RISING)
        threading.Thread(target=f.wait, daemon=True).start()
        time.sleep(0.05)
        print("exiting")
    """)
    assert_clean(proc)
    assert proc.stdout.strip() == "exiting"
    assert "terminate" not in proc.stderr and "Fatal" not in proc.stderr


def test_a_read_without_time_out_ends_when_the_link_is_lost():
    # The link's reader thread drops the requests still waiting, then runs the
    # connection-lost callable: a script holding the interpreter lock while it
    # waits would stall the callable for ever (time-out 0: none).
    proc = run_isolated("""
        board = tb.Board()
        lost = []
        b = q.QelBackend("", lambda: lost.append("lost"))
        assert b.open(board.device, timeout=0).value() == 0
        b.loadModules()
        c = b.getQel()[0].ch(1)
        gate = c.hwAddr + 0x108
        board.add_fault("swallow", op="read", first=gate, last=gate)
        # Unplug only once the board holds the read: unplugged earlier, the
        # read is refused at once, possibly before the callable has run.
        n = len(board.requests())
        def unplug_when_held():
            assert wait_until(lambda: any(r[1] == gate for r in board.requests()[n:]))
            board.unplug()
        threading.Thread(target=unplug_when_held).start()
        try:
            c.get(q.QelChannel.GATE)
        except RuntimeError as e:
            print(e)
        # The read may end before the callable has had the interpreter lock.
        assert wait_until(lambda: lost)
        print(lost)
        b.close()
        board.close()
    """)
    assert_clean(proc)
    assert proc.stdout.splitlines() == ["Communication device not connected", "['lost']"]


def test_requests_dropped_inside_a_callable_are_released_later():
    proc = run_isolated("""
        board = tb.Board()
        held = {}
        def on_lost():
            held.clear()          # the last references: released later, not on this thread
            gc.collect()
        b = open_loaded(board, "", on_lost)
        c = b.getQel()[0].ch(1)
        held["r"] = c.requestEdge(q.QelChannel.RISING)
        board.set_ct(1, stream_end_after_ms=None)
        held["f"] = b.getQel()[0].ch(2).getCT()
        board.unplug()
        assert wait_until(lambda: not held)
        b.close()
        board.close()
        print("done")
    """)
    assert_clean(proc)
    assert proc.stdout.strip() == "done"
