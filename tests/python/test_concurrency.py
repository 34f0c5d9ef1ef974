"""Native reading and writing share the interpreter with other threads:
they let them run while they wait or work, and Ctrl-C reaches them."""
import contextlib
import faulthandler
import os
import signal
import threading
import time

import numpy as np
import pytest

import quorvex
import racing
from conftest import run_python
from quorvex.io import ansys, permas


def tetra_mesh(n):
    """A grid of n x n x n cubes, six tetrahedra each."""
    ticks = np.linspace(0.0, 1.0, n + 1)
    x, y, z = np.meshgrid(ticks, ticks, ticks, indexing="ij")
    points = np.column_stack([x.ravel(), y.ravel(), z.ravel()]) + 1 / 3
    i, j, k = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    corner = lambda di, dj, dk: (((i + di) * (n + 1) + (j + dj)) * (n + 1) + (k + dk)).ravel()
    c = [corner(*d) for d in [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]]
    tets = [(0, 1, 2, 6), (0, 2, 3, 6), (0, 3, 7, 6), (0, 7, 4, 6), (0, 4, 5, 6), (0, 5, 1, 6)]
    return quorvex.Mesh(points, [("tetra", np.concatenate([np.column_stack([c[t] for t in tet]) for tet in tets]))])


class Ticker:
    """A thread that counts how often it gets to run, once a millisecond at most."""

    def __enter__(self):
        self.ticks, self.running = 0, True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        self.start = time.perf_counter()
        return self

    def run(self):
        while self.running:
            time.sleep(0.001)
            self.ticks += 1

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start
        self.running = False
        self.thread.join()


# Text bodies, whose parsing and formatting take long enough to count ticks;
# a binary body is a single read, which the pipe tests below cover.
FORMATS = {
    "ansys": (lambda path, mesh: ansys.write(path, mesh, binary=False), ansys.read, ".msh"),
    "permas": (permas.write, permas.read, ".post"),
}


@pytest.fixture(scope="module")
def large_mesh():
    return tetra_mesh(40)  # 68,921 points, 384,000 tetrahedra


@pytest.mark.parametrize("name", sorted(FORMATS))
def test_other_threads_run_while_a_large_file_is_written_and_read(tmp_path, large_mesh, name):
    write, read, suffix = FORMATS[name]
    path = str(tmp_path / ("large" + suffix))
    for step, args in [("write", (path, large_mesh)), ("read", (path,))]:
        with Ticker() as ticker:
            result = (write if step == "write" else read)(*args)
        # The ticker gets about one tick a millisecond when it can run at all;
        # holding the lock throughout would allow almost none.
        assert ticker.ticks >= ticker.seconds * 1000 / 4, (step, ticker.ticks, ticker.seconds)
    np.testing.assert_array_equal(result.cells[0].data, large_mesh.cells[0].data)


@contextlib.contextmanager
def deadlock_guard(seconds=60):
    """Ends the process with every thread's traceback if the body hangs:
    no thread of the interpreter could end a deadlock on its lock."""
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def feed(fd, data, delay, pieces=1):
    """Writes `data` into a pipe from another thread, after `delay` seconds."""

    def run():
        time.sleep(delay)
        step = -(-len(data) // pieces)
        for start in range(0, len(data), step):
            os.write(fd, data[start:start + step])
        os.close(fd)

    thread = threading.Thread(target=run)
    thread.start()
    return thread


@pytest.mark.parametrize("binary", [False, True])
def test_a_pipe_fed_by_another_thread_is_read(tmp_path, binary):
    mesh = tetra_mesh(2)
    ansys.write(str(tmp_path / "m.msh"), mesh, binary=binary)
    r, w = os.pipe()
    # The reader waits for the first bytes, and the feeding thread must run meanwhile.
    with deadlock_guard():
        thread = feed(w, (tmp_path / "m.msh").read_bytes(), 0.2, pieces=7)
        result = ansys.read(r)
        thread.join()
    np.testing.assert_array_equal(result.points, mesh.points)
    np.testing.assert_array_equal(result.cells[0].data, mesh.cells[0].data)


def test_ctrl_c_interrupts_a_read_that_waits_for_input():
    r, w = os.pipe()
    # A node body that is still being written: the reader waits for more.
    os.write(w, b"(2 3)\n(10 (0 1 3e8 0))\n(10 (1 1 3e8 1 3)(\n0 0 0\n")
    main = threading.get_ident()
    done, gave_up = threading.Event(), []

    def interrupt():
        time.sleep(0.2)
        signal.pthread_kill(main, signal.SIGINT)
        if not done.wait(10):
            gave_up.append(True)
            os.close(w)  # ends the read, so that the failure is reported

    # The default handler, even where this run started with Ctrl-C ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    thread = threading.Thread(target=interrupt)
    thread.start()
    try:
        with deadlock_guard(), pytest.raises(KeyboardInterrupt):
            ansys.read(r)
    finally:
        done.set()
        thread.join()
        signal.signal(signal.SIGINT, previous)
    assert not gave_up
    os.close(w)


# Native work reads the caller's arrays once: another thread that rewrites
# them meanwhile may change the answer, never make the work touch memory out
# of bounds.  Each race runs in its own interpreter, so that a crash fails
# one case and not the run.
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("case", sorted(racing.CASES))
def test_native_work_survives_its_inputs_being_rewritten(case):
    code = "import sys; sys.path.insert(0, {!r}); import racing; racing.run({!r})".format(HERE, case)
    result = run_python(code, check=False, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr[-5000:]
    assert result.stdout.startswith("survived"), result.stdout
