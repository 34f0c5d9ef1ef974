import json
import os
import subprocess
import sys
import textwrap

import numpy as np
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
