"""tools/make-venv: one cache of environments shared by builds that run at
once (two clones, CI beside a developer's make)."""
import os
import subprocess
import sys
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_VENV = os.path.join(ROOT, "tools", "make-venv")
VERSION = "%d.%d" % sys.version_info[:2]


@pytest.fixture
def requirements(tmp_path):
    """Requirements that pip meets offline: one tiny wheel."""
    wheel = tmp_path / "tiny-1.0-py3-none-any.whl"
    files = {
        "tiny.py": "ANSWER = 42\n",
        "tiny-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: tiny\nVersion: 1.0\n",
        "tiny-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    files["tiny-1.0.dist-info/RECORD"] = "".join(name + ",,\n" for name in files) + "tiny-1.0.dist-info/RECORD,,\n"
    with zipfile.ZipFile(str(wheel), "w") as archive:
        for name, text in files.items():
            archive.writestr(name, text)
    path = tmp_path / "tiny.txt"
    path.write_text("--no-index\n%s\n" % wheel)
    return path


def start(requirements, link):
    env = dict(os.environ, QUORVEX_CACHE=str(requirements.parent / "cache"))
    return subprocess.Popen(
        [MAKE_VENV, VERSION, str(requirements), str(link)], env=env, stderr=subprocess.PIPE, universal_newlines=True
    )


def make_venv(requirements, link):
    """Runs make-venv to its end; returns what it said on stderr."""
    run = start(requirements, link)
    said = run.communicate()[1]
    assert run.returncode == 0, said
    return said


def imports(link):
    command = [os.path.join(str(link), "bin", "python"), "-c", "import tiny; print(tiny.ANSWER)"]
    return subprocess.check_output(command, universal_newlines=True) == "42\n"


def test_builds_at_once_share_one_environment(tmp_path, requirements):
    first = tmp_path / "first" / "venv"
    assert "creating" in make_venv(requirements, first)
    made = os.path.realpath(str(first))
    assert make_venv(requirements, first) == ""
    # What an interrupted build leaves: the folder without its marker.
    os.remove(os.path.join(made, ".complete"))
    open(os.path.join(made, "left"), "w").close()
    # Two clones, and a second build in one of them.
    links = [tmp_path / "a" / "venv", tmp_path / "b" / "venv", tmp_path / "a" / "venv"]
    runs = [start(requirements, link) for link in links]
    said = [run.communicate()[1] for run in runs]
    assert [run.returncode for run in runs] == [0, 0, 0], said
    assert "".join(said).count("make-venv: creating") == 1
    assert {os.path.realpath(str(link)) for link in links} == {made}
    assert not os.path.exists(os.path.join(made, "left"))
    assert imports(links[0]) and imports(links[1])
