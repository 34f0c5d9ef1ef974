"""The shared library as a file: what it links and exports, and how it installs."""
import glob
import os
import re
import subprocess
import sys
import venv

import pytest

import quorvex
from conftest import LIBRARY_DIR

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


def project_version():
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        return re.search(r'^version = "(.+)"$', f.read(), re.M).group(1)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A fresh virtual environment with the distribution installed by pip,
    and the dependencies of the environment running the tests; returns its
    bin folder and its site-packages."""
    work = tmp_path_factory.mktemp("installed")
    target = work / "venv"
    venv.EnvBuilder(with_pip=True).create(str(target))
    python = str(target / "bin" / "python")
    subprocess.run(
        [python, "-m", "pip", "install", "-qq", "--no-deps", "--disable-pip-version-check", ROOT],
        check=True,
        cwd=str(work),
    )
    site = subprocess.check_output(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], universal_newlines=True
    ).strip()
    deps = [p for p in sys.path if p.endswith("site-packages")]
    with open(os.path.join(site, "test-dependencies.pth"), "w") as f:
        f.write("\n".join(deps) + "\n")
    return str(target / "bin"), site


def run_installed(installed, program, *args, **kwargs):
    """Runs `program` of the installed environment, away from the build tree."""
    return subprocess.run(
        [os.path.join(installed[0], program)] + list(args),
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        **kwargs
    )


def test_pip_install_builds_the_distribution_with_its_version(installed, tmp_path):
    code = "import quorvex; print(quorvex.__version__); print(quorvex.__file__)"
    result = run_installed(installed, "python", "-c", code, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    out = result.stdout.split()
    assert out[0] == project_version()
    assert out[1].startswith(installed[1])


def test_pip_install_provides_the_quorvex_command(installed, tmp_path):
    def quorvex_command(*args):
        return run_installed(installed, "quorvex", *args, cwd=str(tmp_path))

    version = quorvex_command("--version")
    python_version = "%d.%d.%d" % tuple(sys.version_info[:3])
    assert version.returncode == 0
    assert version.stdout == "Quorvex " + project_version() + " [Python " + python_version + "]\n"

    example = os.path.join(ROOT, "examples", "cube.msh")
    assert quorvex_command("convert", example, "cube.vtu").returncode == 0
    info = quorvex_command("info", "cube.vtu")
    assert info.returncode == 0 and "hexahedron: 8" in info.stdout

    # The command exits with what main returns.
    assert quorvex_command("a", "cube.vtu").returncode == 0
    quorvex.io.permas.write(str(tmp_path / "cube.post"), quorvex.read(example))
    refused = quorvex_command("ascii", "cube.post")
    assert refused.returncode == 1 and "Don't know how to convert cube.post to ASCII format." in refused.stdout

    usage = quorvex_command()
    assert usage.returncode == 2 and usage.stderr.startswith("usage: quorvex ")


# A version that the declared range leaves out in its middle, one above it.
@pytest.mark.parametrize("version", ["3.8", "3.12"])
def test_pip_install_refuses_an_unsupported_interpreter_before_building(tmp_path, version):
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    pythons = glob.glob(os.path.join(pyenv, "versions", version + ".*", "bin", "python"))
    if not pythons:
        pytest.skip("no Python %s under %s" % (version, pyenv))
    # Nothing would be installed even if pip accepted the interpreter.
    result = subprocess.run(
        [pythons[0], "-m", "pip", "install", "--dry-run", "--no-deps", "--disable-pip-version-check", ROOT],
        cwd=str(tmp_path),
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
    )
    assert result.returncode == 1, result.stdout
    assert "ERROR: Package 'quorvex' requires a different Python: " + version + "." in result.stdout
    assert "Building wheel" not in result.stdout


# meshio 5.3.4 fails to import with NumPy 2, which exists from 3.9 on; the
# declared ranges must keep pip from choosing that pair.
@pytest.mark.skipif(sys.version_info < (3, 9), reason="no NumPy 2 for this interpreter")
@pytest.mark.parametrize("meshio_version, resolves", [("5.3.4", False), ("5.3.5", True)])
def test_pip_install_never_pairs_numpy_2_with_meshio_5_3_4(tmp_path, meshio_version, resolves):
    result = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--dry-run", "--ignore-installed", "--disable-pip-version-check",
         ROOT, "meshio==" + meshio_version, "numpy>=2"],
        cwd=str(tmp_path),
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
    )
    if resolves:
        assert result.returncode == 0, result.stdout
        assert re.search(r"^Would install .*\bmeshio-5\.3\.5 .*\bnumpy-2\.", result.stdout, re.M), result.stdout
    else:
        assert result.returncode == 1, result.stdout
        assert "ResolutionImpossible" in result.stdout
