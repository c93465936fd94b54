"""OrderChecker: register properties, the callable on the link's reader
thread, the calls refused there, and setCallback against a running call.
Scripts that could deadlock run in a fresh interpreter with a hard time
limit."""

import threading

import pytest

import pylibqel as q
from conftest import assert_clean, load_board, run_isolated, wait_until


@pytest.fixture
def oc_board():
    b, backend = load_board(order_checker=True)
    yield b, backend, backend.getOrderChecker()[0]
    backend.close()
    b.close()


def test_properties_are_read_from_the_board(oc_board):
    b, _, oc = oc_board
    assert type(oc) is q.OrderChecker and isinstance(oc, q.QelSoftwareModule)
    b.oc_set_error_count(5)
    assert oc.errorCount == 5
    assert oc.filterEnabled is False
    oc.enableFilter()
    assert oc.filterEnabled is True
    assert b.oc_filter_writes() == [1]
    oc.disableFilter()
    assert oc.filterEnabled is False
    assert b.oc_filter_writes() == [1, 0]


def test_set_callback_returns_the_previous_one_and_none_removes_it(oc_board):
    b, _, oc = oc_board
    first, second = [], []
    assert oc.setCallback(first.append) is None
    previous = oc.setCallback(second.append)
    assert callable(previous)
    previous(7)
    assert first == [7]
    b.oc_push(3)
    assert wait_until(lambda: second == [3])
    last = oc.setCallback(None)
    last(9)
    assert second == [3, 9]
    b.oc_push(4)
    b.oc_push(5)
    assert wait_until(lambda: oc.errorCount == 5)  # the pushes were handled
    assert first == [7] and second == [3, 9]
    assert oc.setCallback(None) is None


def test_a_burst_arrives_in_order_off_the_main_thread(oc_board):
    b, _, oc = oc_board
    got = []
    oc.setCallback(lambda n: got.append((n, threading.get_ident())))
    for n in range(1, 201):
        b.oc_push(n)
    assert wait_until(lambda: len(got) == 200)
    assert [n for n, _ in got] == list(range(1, 201))
    assert threading.get_ident() not in {t for _, t in got}


def test_a_raising_callable_is_reported_and_called_again(oc_board, monkeypatch):
    b, _, oc = oc_board
    seen, calls = [], []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append((type(u.exc_value), str(u.exc_value))))

    def raising(n):
        calls.append(n)
        raise ValueError("bad count %d" % n)

    oc.setCallback(raising)
    b.oc_push(1)
    assert wait_until(lambda: len(seen) == 1)
    assert seen[0] == (ValueError, "bad count 1")
    b.oc_push(2)
    assert wait_until(lambda: calls == [1, 2] and len(seen) == 2)
    oc.setCallback(None)


def test_calls_that_would_wait_for_the_reader_thread_raise_inside_the_callable():
    proc = run_isolated("""
        board = tb.Board(order_checker=True)
        b = q.QelBackend()
        assert b.open(board.device, timeout=0).value() == 0   # no time-out: a wait would never end
        b.loadModules()
        oc = b.getOrderChecker()[0]
        ch = b.getQel()[0].ch(1)
        results, counts = [], []
        def attempt(name, f):
            try:
                f()
                results.append((name, "ok"))
            except RuntimeError as e:
                results.append((name, "RuntimeError", "thread that runs the callback" in str(e)))
        def cb(n):
            counts.append(n)
            if len(counts) > 1:
                return
            attempt("errorCount", lambda: oc.errorCount)
            attempt("getEdges", lambda: ch.getEdges())
            attempt("setCallback", lambda: oc.setCallback(None))
            attempt("close", lambda: b.close())
            attempt("hwAddr", lambda: oc.hwAddr)
        oc.setCallback(cb)
        board.oc_push(1)
        assert wait_until(lambda: len(results) == 5), results
        board.oc_push(2)
        assert wait_until(lambda: counts == [1, 2]), counts
        assert oc.errorCount == 2   # the link still answers
        for r in results:
            print(r)
        b.close()
        board.close()
    """)
    assert_clean(proc)
    out = proc.stdout
    for name in ("errorCount", "getEdges", "setCallback"):
        assert "('%s', 'RuntimeError', True)" % name in out
    assert "('close', 'RuntimeError'" in out
    assert "('hwAddr', 'ok')" in out


def test_set_callback_waits_for_the_running_call_of_the_replaced_callable():
    proc = run_isolated("""
        board = tb.Board(order_checker=True)
        b = open_loaded(board)
        oc = b.getOrderChecker()[0]
        entered, release = threading.Event(), threading.Event()
        old_calls, new_calls, returned = [], [], []
        def old(n):
            old_calls.append(n)
            entered.set()
            release.wait()
        oc.setCallback(old)
        board.oc_push(1)
        assert entered.wait(ANSWER_TIMEOUT)
        t = threading.Thread(target=lambda: returned.append(oc.setCallback(new_calls.append)))
        t.start()
        time.sleep(0.3)
        print("returned early", bool(returned))
        release.set()
        t.join(ANSWER_TIMEOUT)
        print("returned after", bool(returned))
        board.oc_push(2)
        assert wait_until(lambda: new_calls == [2])
        print("old calls", old_calls)
        b.close()
        board.close()
    """)
    assert_clean(proc)
    assert "returned early False" in proc.stdout
    assert "returned after True" in proc.stdout
    assert "old calls [1]" in proc.stdout


def test_continuous_pushes_while_two_threads_read_registers():
    proc = run_isolated("""
        board = tb.Board(order_checker=True)
        b = open_loaded(board)
        oc = b.getOrderChecker()[0]
        ch = b.getQel()[0].ch(0)
        got = []
        oc.setCallback(lambda n: got.append(n))
        board.oc_start_continuous(interval_us=200)
        errors = []
        def reader(read):
            try:
                for _ in range(300):
                    read()
            except Exception as e:
                errors.append(repr(e))
        threads = [threading.Thread(target=reader, args=(lambda: oc.filterEnabled,)),
                   threading.Thread(target=reader, args=(lambda: ch.getEdges(),))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(ANSWER_TIMEOUT)
        board.oc_stop_continuous()
        print("alive", any(t.is_alive() for t in threads), "errors", errors, "pushes", len(got) > 0)
        b.close()
        board.close()
    """)
    assert_clean(proc)
    assert "alive False errors [] pushes True" in proc.stdout


def test_close_with_pushes_in_flight_returns_and_no_call_follows():
    proc = run_isolated("""
        for i in range(5):
            board = tb.Board(order_checker=True)
            b = open_loaded(board)
            oc = b.getOrderChecker()[0]
            got = []
            oc.setCallback(lambda n: got.append(n))
            board.oc_start_continuous(interval_us=100)
            assert wait_until(lambda: len(got) > 5)
            b.close()
            after = len(got)
            time.sleep(0.05)
            assert len(got) == after, (after, len(got))
            board.oc_stop_continuous()
            board.close()
        print("done")
    """)
    assert_clean(proc)
    assert "done" in proc.stdout
