"""The shared library as a file: what it links and exports, and how it installs."""
import glob
import os
import re
import subprocess
import sys
import venv

import pytest

import quorvex
from conftest import LIBRARY_DIR, run_python

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libdl.so.2", "ld-linux-x86-64.so.2"}


def libraries():
    return sorted(glob.glob(os.path.join(LIBRARY_DIR, "quorvex.*.so")))


def test_every_library_needs_only_the_c_runtime_and_exports_only_the_entry():
    assert libraries(), "no library found next to " + LIBRARY_DIR
    for path in libraries():
        dynamic = subprocess.check_output(["readelf", "-d", path], universal_newlines=True)
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
        assert needed <= ALLOWED_NEEDED, (path, needed)
        symbols = subprocess.check_output(["nm", "-D", "--defined-only", path], universal_newlines=True)
        assert [line.split()[-1] for line in symbols.splitlines()] == ["PyInit_quorvex"], path


def test_library_from_the_build_tree_has_no_installed_version():
    assert quorvex.__version__ == "unknown"


def project_version():
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        return re.search(r'^version = "(.+)"$', f.read(), re.M).group(1)


def test_pip_install_builds_the_distribution_with_its_version(tmp_path):
    target = tmp_path / "venv"
    venv.EnvBuilder(with_pip=True).create(str(target))
    python = str(target / "bin" / "python")
    subprocess.run(
        [python, "-m", "pip", "install", "-qq", "--no-deps", "--disable-pip-version-check", ROOT],
        check=True,
        cwd=str(tmp_path),
    )
    # The dependencies come from the environment running this test.
    site = subprocess.check_output(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], universal_newlines=True
    ).strip()
    deps = [p for p in sys.path if p.endswith("site-packages")]
    with open(os.path.join(site, "test-dependencies.pth"), "w") as f:
        f.write("\n".join(deps) + "\n")
    out = subprocess.check_output(
        [python, "-c", "import quorvex; print(quorvex.__version__); print(quorvex.__file__)"],
        cwd=str(tmp_path),
        universal_newlines=True,
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
    ).split()
    assert out[0] == project_version()
    assert out[1].startswith(site)
