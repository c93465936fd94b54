"""Module objects and the objects tied to them after `close`."""

import gc

import pytest

import pylibqel as q
import qeltestboard as tb
from conftest import assert_clean, open_ok, run_isolated

Ch = q.QelChannel

STALE_CALLS = [
    lambda m, c: c.getEdges(),
    lambda m, c: c.index,
    lambda m, c: c.period,
    lambda m, c: c.hwAddr,
    lambda m, c: c.hardwareVersion,
    lambda m, c: c.requestEdge(Ch.RISING),
    lambda m, c: c.getCT(),
    lambda m, c: c.setDeadTime(1e-9),
    lambda m, c: m.compileTime,
    lambda m, c: m.hwAddr,
]


def test_stale_module_objects_raise_after_close(loaded):
    backend, qel = loaded.backend, loaded.qel
    master, c = backend.getQelMasterModule()[0], qel.ch(1)
    backend.close()
    for call in STALE_CALLS:
        with pytest.raises(RuntimeError, match="QelBackend was closed"):
            call(master, c)
    for call in (lambda: qel.ch(1), lambda: qel.ch_num, lambda: qel.virtualDelayEnabled()):
        with pytest.raises(RuntimeError, match="QelBackend was closed"):
            call()
    assert backend.getQelChannel() == []


def test_stale_objects_across_close_open_load_cycles(board):
    backend = q.QelBackend()
    stale = []
    try:
        for cycle in range(4):
            open_ok(backend, board)
            backend.loadModules()
            fresh = backend.getQelMasterModule() + backend.getQel() + backend.getQelChannel()
            # New modules, possibly at the addresses of old ones: fresh
            # objects, and the old ones stay dead.
            assert all(f is not s for f in fresh for s in stale)
            for s in stale:
                with pytest.raises(RuntimeError, match="QelBackend was closed"):
                    s.hwAddr
            assert [c.index for c in backend.getQelChannel()] == [0, 1, 2, 3]
            assert backend.getQel()[0].ch(2).getEdges() == Ch.NONE
            stale.extend(fresh)
            backend.close()
            gc.collect()
    finally:
        backend.close()


def test_kept_edge_request_and_future_are_inert_after_close(board):
    backend = q.QelBackend()
    open_ok(backend, board)
    backend.loadModules()
    c = backend.getQel()[0].ch(1)
    r = c.requestEdge(Ch.FALLING)
    board.set_ct(2, table=[7] * 1024, stream_end_after_ms=1)
    done = backend.getQel()[0].ch(2).getCT(5)
    done.wait()
    backend.close()
    # Withdrawn while the link was still open.
    assert board.channel_writes(1, tb.EDGETRIGGER)[-1] == 0
    for call in (lambda: r.channel, lambda: r.edge, done.get, done.valid, done.wait, done.__nonzero__,
                 lambda: done.wait_for(0.0)):
        with pytest.raises(RuntimeError, match="QelBackend was closed"):
            call()
    # A new set of modules; dropping the old objects touches none of them.
    open_ok(backend, board)
    backend.loadModules()
    writes = board.channel_writes(1, tb.EDGETRIGGER)
    del r, done
    gc.collect()
    assert board.channel_writes(1, tb.EDGETRIGGER) == writes
    assert backend.getQel()[0].ch(1).getEdges() == Ch.NONE
    backend.close()


def test_close_ends_pending_acquisitions_and_waits():
    proc = run_isolated("""
        board = tb.Board()
        b = open_loaded(board)
        c = b.getQel()[0].ch(1)
        board.set_ct(1, stream_end_after_ms=None)
        f = c.getCT()
        t, outcome = wait_on_thread(f.get)
        time.sleep(0.05)
        b.close()
        t.join(ANSWER_TIMEOUT)
        print(outcome)
        assert not t.is_alive()
        # The acquisition was ended while the link was open.
        assert board.ct_status(1) == 1
        del f
        board.close()
    """)
    assert_clean(proc)
    assert "QelBackend was closed" in proc.stdout


def test_a_call_in_flight_when_close_runs_gets_an_answer_or_an_error():
    proc = run_isolated("""
        outcomes = []
        for delay in (0, 300):
            board = tb.Board()
            b = open_loaded(board)
            c = b.getQel()[0].ch(1)
            gate = c.hwAddr + 0x108
            board.add_fault("delay", op="read", first=gate, last=gate, delay_ms=delay + 200)
            def reader():
                try:
                    outcomes.append(("answer", c.get(q.QelChannel.GATE)))
                except RuntimeError as e:
                    outcomes.append(("error", str(e)))
            t = threading.Thread(target=reader)
            n = len(board.requests())
            t.start()
            assert wait_until(lambda: any(r[1] == gate for r in board.requests()[n:]))
            b.close()
            t.join(ANSWER_TIMEOUT)
            assert not t.is_alive()
            board.close()
        print(outcomes)
        assert len(outcomes) == 2
        assert all(kind in ("answer", "error") for kind, _ in outcomes)
    """)
    assert_clean(proc)


def test_objects_dropped_after_the_backend():
    proc = run_isolated("""
        board = tb.Board()
        b = open_loaded(board)
        c = b.getQel()[0].ch(1)
        r = c.requestEdge(q.QelChannel.RISING)
        board.set_ct(1, stream_end_after_ms=None)
        f = b.getQel()[0].ch(2).getCT()
        del b                     # the backend goes first, closing itself
        gc.collect()
        assert board.channel_writes(1, tb.EDGETRIGGER)[-1] == 0
        try:
            c.getEdges()
        except RuntimeError as e:
            print(e)
        del r, f, c
        gc.collect()
        board.close()
        print("done")
    """)
    assert_clean(proc)
    assert proc.stdout.strip().splitlines()[-1] == "done"
    assert "QelBackend was closed" in proc.stdout
