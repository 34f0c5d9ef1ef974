import os
import subprocess
import sys
import textwrap

import pytest

import quorvex

# The directory the library was loaded from (build/python, or site-packages).
LIBRARY_DIR = os.path.dirname(os.path.abspath(quorvex.__file__))


def run_python(code, check=True, **kwargs):
    """Runs `code` in a fresh interpreter of this kind, with this library."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (LIBRARY_DIR, env.get("PYTHONPATH")) if p)
    env.update(kwargs.pop("env", {}))
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        **kwargs
    )
    if check and result.returncode != 0:
        pytest.fail("subprocess failed:\n" + result.stdout + result.stderr)
    return result
