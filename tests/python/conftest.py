import contextlib
import json
import os
import re
import select
import site
import subprocess
import sys
import tempfile
import textwrap
import warnings

import numpy as np
import pytest

import quorvex

# The directory the library was loaded from (build/python, or site-packages).
LIBRARY_DIR = os.path.dirname(os.path.abspath(quorvex.__file__))


def run_python(code, check=True, without_distribution=False, **kwargs):
    """Runs `code` in a fresh interpreter of this kind, with this library;
    with `without_distribution`, where no distribution quorvex is installed,
    whatever this environment holds."""
    env = dict(os.environ)
    with tempfile.TemporaryDirectory() if without_distribution else contextlib.nullcontext() as scratch:
        if without_distribution:
            flags, path = ["-S"], [packages_without_quorvex(scratch)]
        else:
            flags, path = [], [LIBRARY_DIR, env.get("PYTHONPATH")]
        env["PYTHONPATH"] = os.pathsep.join(p for p in path if p)
        env.update(kwargs.pop("env", {}))
        result = subprocess.run(
            [sys.executable] + flags + ["-c", textwrap.dedent(code)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            **kwargs
        )
    if check and result.returncode != 0:
        pytest.fail("subprocess failed:\n" + result.stdout + result.stderr)
    return result


@pytest.fixture(autouse=True)
def own_state_folder(tmp_path_factory, monkeypatch):
    """The user's own folder, where rewrites whose file's folder takes none
    do their work: one of the test's, for this process and those it starts."""
    state = tmp_path_factory.mktemp("state")
    monkeypatch.setenv("XDG_STATE_HOME", str(state))
    return state / "quorvex"


def packages_without_quorvex(directory):
    """Fills `directory` with this library and links to everything in this
    environment's site directories except what an installed quorvex put
    there (its library, its distribution's metadata).  An interpreter run
    with -S, which leaves the site directories themselves out, and with this
    directory as its path, imports all it needs but finds no distribution."""
    library = os.path.abspath(quorvex.__file__)
    os.symlink(library, os.path.join(directory, os.path.basename(library)))
    sites = site.getsitepackages() + ([site.getusersitepackages()] if site.ENABLE_USER_SITE else [])
    for site_dir in filter(os.path.isdir, sites):
        for name in os.listdir(site_dir):
            link = os.path.join(directory, name)
            if not re.match(r"quorvex\b", name, re.I) and not os.path.lexists(link):
                os.symlink(os.path.join(site_dir, name), link)
    return directory


def run_fuzz_batch(batch, directory, case):
    """Runs a fuzz batch in a fresh interpreter with a time limit; the batch
    prints a report with "counts" per outcome and a list of "disagreements"
    between two ways of reading.  Returns the counts."""
    code = "import sys; sys.argv[1:] = [%r, %r]\n" % (str(directory), os.path.dirname(__file__)) + batch
    result = run_python(code, check=False, timeout=120)
    assert result.returncode == 0, (result.stderr, (directory / case).read_bytes())
    report = json.loads(result.stdout)
    assert report["disagreements"] == []
    return report["counts"]


def array_forms(array, mask):
    """`array`'s values in the other forms NumPy may hand over: another byte
    order, Fortran order, a strided view, and masked where `mask` is true."""
    wide = np.empty((array.shape[0], 2 * array.shape[1]), array.dtype)
    wide[:, ::2] = array
    return {
        "big-endian": array.astype(array.dtype.newbyteorder(">")),
        "Fortran order": np.asfortranarray(array),
        "strided": wide[:, ::2],
        "masked": np.ma.masked_array(array, mask=mask),
    }


FORMS = ["big-endian", "Fortran order", "strided", "masked"]


def _start_xvfb():
    """Starts Xvfb on a display number it picks itself; returns the server
    and the display name, or fails the test run."""
    read_end, write_end = os.pipe()
    log = tempfile.TemporaryFile()
    try:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=[write_end],
            stdout=subprocess.DEVNULL,
            stderr=log,
        )
    except OSError as error:
        os.close(read_end)
        pytest.fail("cannot start Xvfb for the rendering tests (tools/system-deps installs it): %s" % error)
    finally:
        os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb", buffering=0) as announced:
        while not number.endswith(b"\n") and select.select([announced], [], [], 30)[0]:
            chunk = announced.read(16)
            if not chunk:
                break
            number += chunk
    if not number.strip().isdigit():
        server.kill()
        server.wait()
        log.seek(0)
        pytest.fail("Xvfb did not start:\n" + log.read().decode(errors="replace"))
    return server, ":" + number.decode().strip()


@pytest.fixture(scope="session")
def display():
    """An X display for rendering: the one the environment names, else a
    virtual one of our own for the session (also for child processes)."""
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    server, name = _start_xvfb()
    os.environ["DISPLAY"] = name
    try:
        yield name
    finally:
        del os.environ["DISPLAY"]
        server.terminate()
        server.wait()


def outcome(action):
    """What `action()` comes to: its result, or the type of the exception it
    raises; and the categories of the warnings it gives.  Where the package
    hands work to NumPy, NumPy 1 and 2 differ by their own rules (promotion,
    error types); such a test expects of the package the outcome of the same
    work done by the NumPy at hand."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = action()
        except Exception as e:
            result = type(e)
    return result, [w.category for w in caught]
