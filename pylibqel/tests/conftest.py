"""Fixtures of the pylibqel tests: simulated boards (qeltestboard), backends
opened on them, and a runner for scripts that must be able to hang without
hanging the suite (an interpreter-lock deadlock cannot be interrupted from
inside the process)."""

import inspect
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pylibqel as q
import qeltestboard as tb

# Under the address sanitizer everything runs several times slower.
SLOW = 4 if os.environ.get("PYLIBQEL_SANITIZED") else 1

# How long a test waits for something that must happen (the board answers, a
# callback runs, a stream ends), in seconds: the one generous time-out shared
# with the C++ tests (testing/test_timeouts.h). It costs nothing when the test
# passes; never wait with the library's short defaults instead.
ANSWER_TIMEOUT = tb.ANSWER_TIMEOUT


@pytest.fixture(scope="session", autouse=True)
def fast_calibration_polls():
    tb.set_ct_poll_period(1)
    yield
    tb.set_ct_poll_period(0)


@pytest.fixture
def board():
    b = tb.Board()
    yield b
    b.close()


def open_ok(backend, board_, timeout=ANSWER_TIMEOUT):
    ec = backend.open(board_.device, timeout=timeout)
    assert ec.value() == 0, repr(ec)


class Loaded:
    """A backend opened on a board with its modules loaded."""

    def __init__(self, board_, backend):
        self.board = board_
        self.backend = backend
        self.qel = backend.getQel()[0]

    def ch(self, i):
        return self.qel.ch(i)


@pytest.fixture
def loaded(board):
    backend = q.QelBackend()
    open_ok(backend, board)
    backend.loadModules()
    yield Loaded(board, backend)
    backend.close()


def load_board(**options):
    """A board with `options` and a backend loaded on it (close both)."""
    b = tb.Board(**options)
    backend = q.QelBackend()
    open_ok(backend, b)
    backend.loadModules()
    return b, backend


def wait_until(predicate, timeout=ANSWER_TIMEOUT, step=0.005):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(step)
    return True


def wait_on_thread(wait):
    """Starts a thread that calls `wait`; returns the thread and a list that
    gets what `wait` returned, or the text of the RuntimeError it raised."""
    outcome = []

    def run():
        try:
            outcome.append(wait())
        except RuntimeError as e:
            outcome.append(str(e))

    t = threading.Thread(target=run)
    t.start()
    return t, outcome


PRELUDE = """
import gc, os, sys, threading, time
import pylibqel as q
import qeltestboard as tb
tb.set_ct_poll_period(1)

def open_loaded(board, *args):
    b = q.QelBackend(*args)
    ec = b.open(board.device, timeout=ANSWER_TIMEOUT)
    assert ec.value() == 0, repr(ec)
    b.loadModules()
    return b

ANSWER_TIMEOUT = tb.ANSWER_TIMEOUT

""" + inspect.getsource(wait_until) + "\n\n" + inspect.getsource(wait_on_thread)


def run_isolated(code, timeout=60):
    """Runs `code` (after PRELUDE) in a fresh interpreter with a hard time
    limit; returns the completed process. A hang fails the test instead of
    the suite."""
    script = PRELUDE + textwrap.dedent(code)
    try:
        return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=timeout * SLOW)
    except subprocess.TimeoutExpired as e:
        pytest.fail("script hung (killed after %d s); output so far:\n%s\n%s"
                    % (timeout * SLOW, e.stdout or "", e.stderr or ""))


def assert_clean(proc):
    assert proc.returncode == 0, "exit %d\nstdout:\n%s\nstderr:\n%s" % (proc.returncode, proc.stdout, proc.stderr)
