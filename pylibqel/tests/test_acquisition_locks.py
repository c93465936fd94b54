"""Locks of the counter and legacy histogrammer classes: their callables run
on library threads holding the module's data lock, while scripts take
blocking copies under that same lock. Every script runs in a fresh
interpreter with a hard time limit: a lock taken in the wrong order freezes
the interpreter for good."""

import textwrap

from conftest import assert_clean, run_isolated

# A board with two counters (INPUTLOGIC) and two legacy histogrammers of 16
# bins, loaded; the counters' push timer sleeps unless a test wakes it.
SETUP = """
board = tb.Board(counters=[1, 1], old_hists=[4, 4])
b = open_loaded(board)
counter, other_counter = b.getQelCounter()
hist, other_hist = b.getQelOldHistogrammer()
board.counter_set_time_scale(1e12, counter=0)
board.counter_set_time_scale(1e12, counter=1)
R = q.QelChannel.RISING
"""


def run(code, timeout=60):
    """Runs `code` after SETUP in a fresh interpreter."""
    return run_isolated(SETUP + textwrap.dedent(code), timeout=timeout)


def test_blocking_copies_wait_for_a_sleeping_callable_and_match_it():
    proc = run("""
        seen, ended = [], []
        entered = threading.Event()
        def slow(*args):
            seen.append([list(a) if not isinstance(a, float) else a for a in args])
            entered.set()
            time.sleep(0.3)
            ended.append(time.monotonic())

        counter.setCallBack(slow)
        counter.setAutoPush(True)
        board.counter_push_block([1000, 1, 2, 3, 4])
        assert entered.wait(ANSWER_TIMEOUT)
        seconds, values = counter.getCounts()
        print("counter", time.monotonic() >= ended[0], seen[0] == [seconds, list(values)])

        seen.clear(); ended.clear(); entered.clear()
        hist.setCallback(slow)
        hist.startIntegration()
        board.oldhist_add_event(5, 3)
        board.oldhist_push_now()
        assert entered.wait(ANSWER_TIMEOUT)
        got = hist.getBins()
        print("hist", time.monotonic() >= ended[0], seen[0] == [list(got)])
        b.close()
        board.close()
    """)
    assert_clean(proc)
    assert proc.stdout.splitlines() == ["counter True True", "hist True True"]


def test_setters_race_pushes_callables_and_a_spinning_thread():
    proc = run("""
        counts = {"bins": 0, "state": 0, "counter": 0}
        def on_bins(v):
            counts["bins"] += 1
            sum(v)
        def on_state(s):
            counts["state"] += 1
        def on_counts(seconds, values):
            counts["counter"] += 1

        stop = threading.Event()
        def spin():
            n = 0
            while not stop.is_set():
                n += 1
        read_errors, reads = [], [0]
        def read_registers():
            while not stop.is_set():
                try:
                    hist.getBitTrunc(True)
                    other_hist.isStarted(True)
                    reads[0] += 1
                except RuntimeError as e:
                    read_errors.append(str(e))

        hist.setCallback(on_bins)
        hist.setStateChangeCallback(on_state)
        board.counter_set_time_scale(1.0, counter=0)   # pushes every 200 us
        counter.setAutoPush(True)
        board.oldhist_flood_start(interval_us=50)
        threads = [threading.Thread(target=spin), threading.Thread(target=read_registers)]
        for t in threads:
            t.start()
        for i in range(80):
            hist.setCallback(on_bins if i % 3 else None)
            hist.setStateChangeCallback(on_state if i % 2 else None)
            hist.startIntegration()
            hist.setMeasCH(1, R, bool(i % 2))
            hist.startIntegration()
            hist.pauseIntegration()
            hist.setRefCH(2, R, not i % 2)
            counter.setCallBack(on_counts if i % 2 else None)
            counter.getCounts()
            hist.getBins()
        hist.setCallback(on_bins)
        hist.startIntegration()
        pushed = board.oldhist_flood_stop()
        stop.set()
        for t in threads:
            t.join()
        print("pushed", pushed > 0, "read", reads[0] > 0, "errors", read_errors)
        print("calls", counts["bins"] > 0, counts["state"] > 0, counts["counter"] > 0)
        b.close()
        board.close()
        print("closed")
    """, timeout=120)
    assert_clean(proc)
    assert proc.stdout.splitlines() == ["pushed True read True errors []", "calls True True True", "closed"]


def test_replacing_a_blocked_counter_callable_waits_for_it():
    proc = run("""
        release = threading.Event()
        entered = threading.Event()
        old_calls, new_calls = [], []
        def old(seconds, values):
            old_calls.append(list(values))
            entered.set()
            release.wait(ANSWER_TIMEOUT)
        counter.setCallBack(old)
        counter.setAutoPush(True)
        board.counter_push_block([1000, 1, 1, 1, 1])
        assert entered.wait(ANSWER_TIMEOUT)
        threading.Timer(0.3, release.set).start()
        counter.setCallBack(lambda s, v: new_calls.append(list(v)))
        print("returned after the callable", release.is_set())
        board.counter_push_block([1000, 2, 2, 2, 2])
        assert wait_until(lambda: new_calls)
        print(old_calls, new_calls)
        b.close()
        board.close()
    """)
    assert_clean(proc)
    assert proc.stdout.splitlines() == ["returned after the callable True", "[[1, 1, 1, 1]] [[2, 2, 2, 2]]"]


def test_calls_that_would_relock_raise_only_inside_the_data_callbacks():
    proc = run("""
        def attempt(name, call):
            try:
                result = call()
                return name + ": ok " + str(getattr(result, "value", lambda: len(result))())
            except RuntimeError as e:
                return name + ": RuntimeError " + str("data lock" in str(e) or "callback of this QelBackend" in str(e))

        marked = [
            ("getBins", hist.getBins),
            ("resetBinsCount", hist.resetBinsCount),
            ("setMeasCH", lambda: hist.setMeasCH(1, R)),
            ("setRefCH", lambda: hist.setRefCH(1, R, True)),
            ("setTimeTrig", lambda: hist.setTimeTrig(1e-3)),
            ("disableTimeTrig", hist.disableTimeTrig),
            ("close", b.close),
        ]
        unmarked = [
            ("setMeasCH no reset", lambda: hist.setMeasCH(1, R, False)),
            ("other getBins", other_hist.getBins),
            ("other resetBinsCount", other_hist.resetBinsCount),
        ]
        results = {}
        def in_bins(v):
            if "bins" not in results:
                results["bins"] = [attempt(n, c) for n, c in marked + unmarked]
        def in_state(s):
            if "state" not in results:
                results["state"] = [attempt(n, c) for n, c in marked[:-1]]
        def in_counts(seconds, values):
            if "counter" not in results:
                results["counter"] = [attempt("getCounts", counter.getCounts),
                                      attempt("close", b.close),
                                      attempt("other getCounts", other_counter.getCounts)]

        hist.setStateChangeCallback(in_state)
        hist.startIntegration()
        assert wait_until(lambda: "state" in results)
        hist.setCallback(in_bins)
        hist.startIntegration()
        board.oldhist_push_now()
        assert wait_until(lambda: "bins" in results)
        counter.setCallBack(in_counts)
        counter.setAutoPush(True)
        board.counter_push_block([1000, 1, 2, 3, 4])
        assert wait_until(lambda: "counter" in results)
        for key in ("bins", "state", "counter"):
            print(key, results[key])
        b.close()
        board.close()
    """)
    assert_clean(proc)
    bins, state, counter = proc.stdout.splitlines()
    raised = ": RuntimeError True"
    for name in ("getBins", "resetBinsCount", "setMeasCH", "setRefCH", "setTimeTrig", "disableTimeTrig", "close"):
        assert "'" + name + raised + "'" in bins
    assert "'setMeasCH no reset: ok 0'" in bins
    assert "'other getBins: ok 16'" in bins and "'other resetBinsCount: ok 0'" in bins
    assert "RuntimeError" not in state, state
    assert "'getBins: ok 16'" in state and "'resetBinsCount: ok 0'" in state
    assert "'getCounts" + raised + "'" in counter and "'close" + raised + "'" in counter
    assert "'other getCounts: ok 2'" in counter


def test_close_while_a_callable_blocks_and_copies_wait():
    proc = run("""
        entered = threading.Event()
        def slow(*args):
            entered.set()
            time.sleep(0.3)
        outcomes = {}
        def copy(name, call):
            try:
                outcomes[name] = len(call())
            except RuntimeError as e:
                outcomes[name] = "closed" if "no longer valid" in str(e) else str(e)

        hist.setCallback(slow)
        hist.startIntegration()
        counter.setCallBack(slow)
        counter.setAutoPush(True)
        board.oldhist_push_now()
        board.counter_push_block([1000, 1, 2, 3, 4])
        assert entered.wait(ANSWER_TIMEOUT)
        waiters = [threading.Thread(target=copy, args=("bins", hist.getBins)),
                   threading.Thread(target=copy, args=("counts", counter.getCounts))]
        for t in waiters:
            t.start()
        time.sleep(0.05)
        b.close()
        for t in waiters:
            t.join(ANSWER_TIMEOUT)
        print("joined", not any(t.is_alive() for t in waiters))
        print(outcomes["bins"], outcomes["counts"])
        board.close()
    """)
    assert_clean(proc)
    joined, results = proc.stdout.splitlines()
    assert joined == "joined True"
    # A copy that entered before the close returns its values; one that came
    # too late is refused as closed.
    bins, counts = results.split()
    assert bins in ("16", "closed") and counts in ("2", "closed"), results
