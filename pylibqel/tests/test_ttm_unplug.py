"""Every end is seen: an unplug during an acquisition of each kind ends it by
itself (the documented loops end, every wait returns, disable() does not
raise); and Python programs that exit with an acquisition of each kind
running end cleanly, again and again. Each case runs in a fresh interpreter
with a hard time limit, so a hang fails the test instead of the suite."""

import textwrap

import pytest

from conftest import assert_clean, run_isolated

UNPLUG = """
tb.set_ttm_timings(worker_wait_ms=10, sync_refresh_ms=50, end_of_stream_grace_ms=60000)
board = tb.Board(ttm=True)
board.ttm_set_stream(rate=20000, event_channels=[1, 2], max_packet_words=100)
board.ttm_set_faults(unplug_after_packets=20)
b = open_loaded(board)
m = b.getTTMModule()[0]
T = q.TTMModule
got = []
start = time.monotonic()
"""

STARTS = {
    "lists": "m.enable(lambda chunk: got.extend((x.channel, int(x.edge), x.timestamp) for x in chunk))",
    "arrays": "m.enable_arrays(lambda a: got.extend(zip(a['channel'].tolist(), a['edge'].tolist(), "
              "a['timestamp'].tolist())))",
    "buffered": "m.enable_buffered(10**6)",
    "buffered_timeout": "m.enable_buffered(10**6)",
    "file": "m.enable_to_file(PATH, T.BINARY, channel_edges={})",
}

# The loops docs/python.md gives for each kind; none may run for ever.
WAITS = {
    "lists": "assert wait_until(lambda: m.get_acquisition_state().stream_ended)",
    "arrays": "assert wait_until(lambda: m.get_acquisition_state().stream_ended)",
    "buffered": textwrap.dedent("""
        while True:
            a = m.read()
            if len(a) == 0:
                break
            got.extend(zip(a['channel'].tolist(), a['edge'].tolist(), a['timestamp'].tolist()))
    """),
    "buffered_timeout": textwrap.dedent("""
        while True:
            was_ended = m.get_acquisition_state().stream_ended
            a = m.read(0.05)
            got.extend(zip(a['channel'].tolist(), a['edge'].tolist(), a['timestamp'].tolist()))
            if len(a) == 0 and was_ended:
                break
    """),
    "file": "assert wait_until(lambda: m.get_acquisition_state().stream_ended)",
}


@pytest.mark.parametrize("mode", sorted(STARTS))
def test_an_unplug_ends_the_acquisition_by_itself(mode, tmp_path):
    path = str(tmp_path / "unplugged.bin")
    proc = run_isolated(UNPLUG + "PATH = %r\n" % path + STARTS[mode] + "\n" + WAITS[mode] + textwrap.dedent("""
        ended_after = time.monotonic() - start
        assert board.wait_unplugged() if hasattr(board, "wait_unplugged") else True
        s = m.get_acquisition_state()
        print(repr(s))
        assert (s.running, s.stream_ended, s.ended_without_marker, s.link_lost, s.incomplete) == (
            False, True, True, True, True), repr(s)
        assert m.queue_waitEmpty(ANSWER_TIMEOUT)
        m.disable()            # the board cannot be told; no error
        m.disable(queue_discard=True)
        if PATH_MODE:
            import numpy as np
            raw = open(PATH, "rb").read()
        sent = [tuple(t) for t in board.ttm_sent()]
        if not PATH_MODE:
            # Every record that went out before the unplug came, in order
            # (the tag packet the unplug cut cannot be decoded).
            assert got == sent[:len(got)], "not the board's records"
            assert len(sent) - len(got) < 100, (len(got), len(sent))
        print("ok", len(sent) > 0, ended_after < 30)
        b.close()
        board.close()
    """).replace("PATH_MODE", repr(mode == "file")))
    assert_clean(proc)
    assert proc.stdout.splitlines()[-1] == "ok True True", proc.stdout
    assert "link_lost=True" in proc.stdout


EXIT = """
tb.set_ttm_timings(worker_wait_ms=10, sync_refresh_ms=50, end_of_stream_grace_ms=60000)
board = tb.Board(ttm=True)
board.ttm_set_stream(rate=200000, event_channels=[1, 2, 3])
b = open_loaded(board)
m = b.getTTMModule()[0]
T = q.TTMModule
def slow(x):
    time.sleep(0.01)
"""

EXIT_STARTS = {
    "lists": "m.enable(slow)",
    "arrays": "m.enable_arrays(slow)",
    "buffered_reader": textwrap.dedent("""
        m.enable_buffered(10**5)
        def reader():
            while len(m.read()) != 0 or not m.get_acquisition_state().stream_ended:
                pass
        threading.Thread(target=reader, daemon=True).start()
    """),
    "file": "m.enable_to_file(PATH, T.BINARY)",
}


@pytest.mark.parametrize("kind", sorted(EXIT_STARTS))
def test_the_interpreter_exits_cleanly_with_an_acquisition_running(kind, tmp_path):
    for round in range(3):
        path = str(tmp_path / ("exit%d.bin" % round))
        proc = run_isolated(EXIT + "PATH = %r\n" % path + EXIT_STARTS[kind] + textwrap.dedent("""
            assert board.ttm_wait_sent(2000, ANSWER_TIMEOUT)
            print("exiting")
        """), timeout=60)
        assert_clean(proc)
        assert proc.stdout.splitlines() == ["exiting"], proc.stdout


def test_small_things_a_script_sees(tmp_path):
    """A file the system refuses is an OSError with errno and file name; the
    state prints its fields; the unit constants say their units; read names
    the Python method."""
    proc = run_isolated(textwrap.dedent("""
        board = tb.Board(ttm=True)
        board.ttm_set_stream(rate=0)
        b = open_loaded(board)
        m = b.getTTMModule()[0]
        T = q.TTMModule
        try:
            m.enable_to_file(%r, T.BINARY)
        except OSError as e:
            print(e.errno, e.filename)
        s = repr(m.get_acquisition_state())
        print(s.startswith("acquisition_state(running=False, stream_ended=True,"), "link_lost=False" in s)
        # A static property shows its getter's docstring.
        print("femtoseconds" in T.__dict__["UNIT_BASE"].fget.__doc__, "hardware LSB" in T.__dict__["HW_LSB"].fget.__doc__)
        m.enable(lambda chunk: None)
        try:
            m.read(0)
        except RuntimeError as e:
            print(e)
        m.disable()
        assert m.queue_waitEmpty(ANSWER_TIMEOUT)
        b.close()
        board.close()
    """ % str(tmp_path / "no" / "such" / "dir.bin")))
    assert_clean(proc)
    assert proc.stdout.splitlines() == [
        "2 %s" % (tmp_path / "no" / "such" / "dir.bin"),
        "True True",
        "True True",
        "The TTM acquisition is not buffered: start it with enable_buffered to read",
    ], proc.stdout
