"""Rewrites and converts of real mesh files killed outright, or meeting one
another: what the next one finds, and that no one reads half a file."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import h5py
import meshio
import numpy as np
import pytest

import quorvex._cli._convert
import quorvex._cli._decompress
from conftest import LIBRARY_DIR
from quorvex._cli import main
from test_cli_rewrite import listing, start_command, wait_until_stopped, wait_until_waiting
from test_cli_rewrite_recovery import KEPT, UNDONE, killed_at, kills, scratch_folders

POINTS = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [1.0, 1.0, 1.0]])
CELLS = np.array([[0, 1, 2, 3], [1, 2, 3, 4]])
VALUES = np.array([0.5, 1.5, 2.5, 3.5, 4.5])


def mesh(scale=1.0):
    return meshio.Mesh(POINTS * scale, [("tetra", CELLS)], point_data={"u": VALUES * scale})


def assert_mesh(result, scale=1.0):
    np.testing.assert_array_equal(result.points, POINTS * scale)
    (block,) = result.cells
    assert block.type == "tetra"
    np.testing.assert_array_equal(block.data, CELLS)
    assert list(result.point_data) == ["u"]
    np.testing.assert_array_equal(result.point_data["u"], VALUES * scale)


def readable(path, scale=1.0):
    try:
        assert_mesh(meshio.read(str(path)), scale)
    except Exception:
        return False
    return True


@pytest.fixture
def system_temp(monkeypatch, tmp_path):
    """The system's temporary folder for this process and the commands it
    starts: no rewrite works there, so it is to be empty afterwards."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    monkeypatch.setenv("TMPDIR", str(folder))
    yield folder
    assert listing(folder) == []


# --- an XDMF file and its HDF5 data, killed at each call ---------------------------

@pytest.fixture
def xdmf_pair(tmp_path, own_state_folder):
    """The files of the pair as it was (uncompressed, its datasets renamed,
    so that a former XDMF file with a rewritten HDF5 file, or the other way
    round, does not read) and the XDMF file that compress makes of it."""
    folder = tmp_path / "pairs"
    folder.mkdir()
    meshio.write(str(folder / "mesh.xdmf"), mesh(), data_format="HDF", compression=None)
    with h5py.File(str(folder / "mesh.h5"), "r+") as data:
        for name in list(data):
            data.move(name, "former" + name[len("data") :])
    xdmf = folder / "mesh.xdmf"
    xdmf.write_bytes(xdmf.read_bytes().replace(b"mesh.h5:/data", b"mesh.h5:/former"))
    assert_mesh(meshio.read(str(xdmf)))
    former = {name: (folder / name).read_bytes() for name in ["mesh.h5", "mesh.xdmf"]}
    main(["compress", str(xdmf)])
    rewritten = xdmf.read_bytes()
    assert b"mesh.h5:/data0" in rewritten and rewritten != former["mesh.xdmf"]
    assert scratch_folders(folder, own_state_folder) == []
    return former, rewritten


def put_pair(folder, former):
    for name, data in former.items():
        (folder / name).write_bytes(data)
    os.link(str(folder / "mesh.xdmf"), str(folder / "other.xdmf"))


def heavy_data(path):
    """Which the HDF5 file at `path` is: "former", "rewritten" (compressed)
    or None for anything else."""
    try:
        with h5py.File(str(path), "r") as data:
            names = sorted(data)
            compression = {data[name].compression for name in names}
    except Exception:
        return None
    if names == ["former0", "former1", "former2"] and compression == {None}:
        return "former"
    if names == ["data0", "data1", "data2"] and compression == {"gzip"}:
        return "rewritten"
    return None


def pair(folder, former, rewritten):
    """Which the XDMF file and its HDF5 file are, each."""
    light = (folder / "mesh.xdmf").read_bytes()
    kind = {former["mesh.xdmf"]: "former", rewritten: "rewritten"}.get(light)
    return kind, heavy_data(folder / "mesh.h5")


# Compressed through one name, killed at each call; then decompressed
# through its other name, which first finds the pair both former or both
# rewritten.  Right after the kill the pair reads, or the working folder
# is there to put it back.
def test_an_xdmf_pair_killed_at_any_call_is_whole_for_the_next_rewrite(
    tmp_path, monkeypatch, capsys, own_state_folder, system_temp, xdmf_pair
):
    former, rewritten = xdmf_pair
    folder = tmp_path / "meshes"
    found = []
    read = quorvex._cli._decompress.read

    def read_and_look(*args, **kwargs):
        found.append(pair(folder, former, rewritten))
        return read(*args, **kwargs)

    monkeypatch.setattr(quorvex._cli._decompress, "read", read_and_look)
    for call in kills(folder, lambda: put_pair(folder, former), lambda: main(["compress", str(folder / "mesh.xdmf")])):
        assert readable(folder / "mesh.xdmf") or scratch_folders(folder), call
        capsys.readouterr()
        del found[:]
        main(["decompress", str(folder / "other.xdmf")])
        err = capsys.readouterr().err
        (state,) = found
        assert state in [("former", "former"), ("rewritten", "rewritten")], call
        assert not KEPT.search(err), (call, err)
        if err:
            undone = UNDONE.fullmatch(err.rstrip("\n"))
            assert undone and state == ("former", "former"), (call, err)
            assert undone.group(1) in [str(folder / "mesh.xdmf"), str(folder / "other.xdmf")]
        # Both names see the pair written through the other name, whose
        # data is "other.h5"; "mesh.h5", named no more, is left as found.
        assert_mesh(meshio.read(str(folder / "mesh.xdmf")))
        assert b"other.h5:/data0" in (folder / "mesh.xdmf").read_bytes()
        assert (folder / "other.xdmf").read_bytes() == (folder / "mesh.xdmf").read_bytes()
        with h5py.File(str(folder / "other.h5"), "r") as data:
            assert {data[name].compression for name in data} == {None}
        assert heavy_data(folder / "mesh.h5") == state[1]
        assert listing(folder) == ["mesh.h5", "mesh.xdmf", "other.h5", "other.xdmf"], call
        assert (folder / "mesh.xdmf").stat().st_nlink == 2
        assert scratch_folders(folder, own_state_folder) == [], call
    # The run that was not killed compressed the pair.
    assert pair(folder, former, rewritten) == ("rewritten", "rewritten")
    assert_mesh(meshio.read(str(folder / "other.xdmf")))
    assert listing(folder) == ["mesh.h5", "mesh.xdmf", "other.xdmf"] and scratch_folders(folder, own_state_folder) == []


# --- convert, killed at each call ------------------------------------------------


def vtu(path, scale=1.0):
    meshio.write(str(path), mesh(scale), binary=False)
    return path


def output(path, former=None):
    """What convert's output at `path` is: None where there is none,
    "former", "converted" (binary, the input's mesh, whole) or "other"."""
    if not os.path.lexists(str(path)):
        return None
    data = path.read_bytes()
    if data == former:
        return "former"
    if b'format="binary"' in data and b'format="ascii"' not in data and readable(path):
        return "converted"
    return "other"


# The input and the former output (of another mesh) are ASCII, what convert
# writes is binary.  Right after the kill, and when the next convert onto
# the output writes, the output is as it was or the converted one, whole;
# after that convert it is the converted one, and nothing else is left.
@pytest.mark.parametrize("existing", [True, False], ids=["onto an existing output", "onto a new output"])
def test_convert_killed_at_any_call_leaves_the_former_output_or_the_new_one(
    tmp_path, monkeypatch, capsys, own_state_folder, system_temp, existing
):
    former = vtu(tmp_path / "former.vtu", scale=2.0).read_bytes() if existing else None
    was = "former" if existing else None
    folder = tmp_path / "meshes"
    source, target = folder / "in.vtu", folder / "out.vtu"
    argv = ["convert", str(source), str(target)]
    given = vtu(tmp_path / "in.vtu").read_bytes()

    def prepare():
        source.write_bytes(given)
        if existing:
            target.write_bytes(former)

    for call in kills(folder, prepare, lambda: main(argv)):
        assert output(target, former) in [was, "converted"], call
        capsys.readouterr()
        found = []
        write = quorvex._cli._convert.write

        def look_and_write(*args, **kwargs):
            found.append(output(target, former))
            return write(*args, **kwargs)

        with monkeypatch.context() as patch:
            patch.setattr(quorvex._cli._convert, "write", look_and_write)
            main(argv)
        err = capsys.readouterr().err
        (state,) = found
        assert state in [was, "converted"], call
        assert not KEPT.search(err), (call, err)
        if err:
            undone = UNDONE.fullmatch(err.rstrip("\n"))
            assert undone and undone.group(1) == str(target) and state == was, (call, err)
        assert output(target, former) == "converted", call
        assert source.read_bytes() == given
        assert listing(folder) == ["in.vtu", "out.vtu"] and scratch_folders(folder, own_state_folder) == [], call
    assert output(target, former) == "converted" and source.read_bytes() == given
    assert listing(folder) == ["in.vtu", "out.vtu"] and scratch_folders(folder, own_state_folder) == []


# --- converts and rewrites that meet ---------------------------------------------

# The command, stopped (SIGSTOP) once meshio's VTU writer, as convert finds
# it, has written the new file ("writing"), or just before or just after
# that file is linked in under the output's name, which is how a new output
# appears ("before", "after").
PAUSING = """
import os, signal, sys
import meshio._helpers
from quorvex._cli import main
moment = sys.argv[1]
def stop():
    os.kill(os.getpid(), signal.SIGSTOP)
write = meshio._helpers._writer_map["vtu"]
def pausing_write(*args, **kwargs):
    write(*args, **kwargs)
    if moment == "writing":
        stop()
meshio._helpers._writer_map["vtu"] = pausing_write
link = os.link
def pausing_link(source, destination, **kwargs):
    fd = kwargs.get("src_dir_fd")
    written = fd is not None and os.path.basename(os.readlink("/proc/self/fd/%d" % fd)) == "new"
    if written and moment == "before":
        stop()
    link(source, destination, **kwargs)
    if written and moment == "after":
        stop()
os.link = pausing_link
sys.exit(main(sys.argv[2:]))
"""


def start_paused(argv, moment):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in [LIBRARY_DIR, os.environ.get("PYTHONPATH")] if p)
    return subprocess.Popen(
        [sys.executable, "-c", PAUSING, moment] + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )


def ended(process):
    _, err = process.communicate(timeout=300)
    assert process.returncode == 0, err


# Two converts of different meshes onto one new output.  The first stopped
# just before its file appears: the second makes the output meanwhile, and
# the first, once on, replaces it.  The first stopped once its file is
# there: the second waits for it, and then replaces it.  Either way both
# succeed, and the one that came last is the output, whole.
@pytest.mark.parametrize("moment, last", [("before", "first"), ("after", "second")])
def test_two_converts_onto_one_new_output(tmp_path, own_state_folder, system_temp, moment, last):
    folder = tmp_path / "meshes"
    folder.mkdir()
    sources = {"first": vtu(folder / "first.vtu"), "second": vtu(folder / "second.vtu", scale=3.0)}
    target = folder / "out.vtu"
    first = start_paused(["convert", str(sources["first"]), str(target)], moment)
    try:
        wait_until_stopped(first)
        second = start_command(["convert", str(sources["second"]), str(target)], system_temp)
        if moment == "before":
            ended(second)
            assert readable(target, scale=3.0)
        else:
            wait_until_waiting(second, target, first)
            assert second.poll() is None
        first.send_signal(signal.SIGCONT)
        ended(first)
        ended(second)
    finally:
        if first.poll() is None:
            first.kill()
    assert readable(target, scale={"first": 1.0, "second": 3.0}[last])
    assert b'format="binary"' in target.read_bytes()
    assert listing(folder) == ["first.vtu", "out.vtu", "second.vtu"]
    assert scratch_folders(folder, own_state_folder) == []


# compress of the output that a convert is making: while convert writes,
# there is no file yet to compress; once convert's file is there, compress
# waits for convert to be done and then compresses the whole file.
@pytest.mark.parametrize("moment", ["writing", "after"])
def test_a_compress_never_reads_an_output_that_a_convert_is_writing(tmp_path, own_state_folder, system_temp, moment):
    folder = tmp_path / "meshes"
    folder.mkdir()
    source, target = vtu(folder / "in.vtu"), folder / "out.vtu"
    # In ASCII, which compress then changes.
    convert = start_paused(["convert", "--ascii", str(source), str(target)], moment)
    try:
        wait_until_stopped(convert)
        compress = start_command(["compress", str(target)], system_temp)
        if moment == "writing":
            out, err = compress.communicate(timeout=300)
            assert compress.returncode == 1 and out == b"" and b"FileNotFoundError" in err, err
        else:
            wait_until_waiting(compress, target, convert)
            assert compress.poll() is None
        convert.send_signal(signal.SIGCONT)
        ended(convert)
        if moment == "after":
            out, err = compress.communicate(timeout=300)
            assert compress.returncode == 0, err
            assert out.decode().splitlines() == ["File size before: 0.00 MB", "File size after: 0.00 MB"]
    finally:
        if convert.poll() is None:
            convert.kill()
    text = target.read_bytes()
    assert (b"vtkZLibDataCompressor" in text, b'format="ascii"' in text) == (moment == "after", moment == "writing")
    assert readable(target)
    assert listing(folder) == ["in.vtu", "out.vtu"] and scratch_folders(folder, own_state_folder) == []
