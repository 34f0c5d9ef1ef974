"""The sub-commands that rewrite a mesh file in place: compress, decompress,
ascii and binary."""
import errno
import fcntl
import os
import pwd
import resource
import select
import shutil
import signal
import subprocess
import sys
import time

import meshio
import numpy as np
import pytest

import quorvex
import quorvex._cli._ascii
import quorvex._cli._binary
import quorvex._cli._compress
import quorvex._cli._decompress
import quorvex._exceptions
from conftest import LIBRARY_DIR
from quorvex._cli import main

MODULES = [quorvex._cli._ascii, quorvex._cli._binary, quorvex._cli._compress, quorvex._cli._decompress]
MB = 1048576

ASCII = {fmt: {"binary": False} for fmt in ["ansys", "flac3d", "gmsh", "mdpa", "ply", "stl", "vtk", "vtu"]}
ASCII["xdmf"] = {"data_format": "XML"}
BINARY = {fmt: {"binary": True} for fmt in ASCII}
BINARY["xdmf"] = {"data_format": "HDF"}


def compressed(level, vtu_compression):
    table = {fmt: {"binary": True} for fmt in ["ansys", "gmsh", "mdpa", "ply", "stl", "vtk"]}
    for fmt in ["cgns", "h5m"]:
        table[fmt] = {"compression": "gzip", "compression_opts": level}
    table["vtu"] = {"binary": True, "compression": vtu_compression}
    table["xdmf"] = {"data_format": "HDF", "compression": "gzip", "compression_opts": level}
    return table


DECOMPRESS = {
    "cgns": {"compression": None},
    "h5m": {"compression": None},
    "vtu": {"binary": True, "compression": None},
    "xdmf": {"data_format": "HDF", "compression": None},
}
WRITER_KEYWORDS = {
    ("ascii",): ASCII,
    ("a",): ASCII,
    ("binary",): BINARY,
    ("b",): BINARY,
    ("compress",): compressed(4, "zlib"),
    ("compress", "--max"): compressed(9, "lzma"),
    ("compress", "-max"): compressed(9, "lzma"),
    ("decompress",): DECOMPRESS,
}
RETURNS = {"ascii": 0, "a": 0}


@pytest.fixture
def fake_io(monkeypatch):
    """meshio's read in the four modules, the readers of meshio's registry
    and the writers of meshio's format modules replaced by recorders; a
    reader raises what `refused` holds for its format; a writer writes
    `content` (bytes, or a callable of the path) to the path it is given."""

    class Fake:
        def __init__(self):
            self.mesh = object()
            self.reads = []
            self.writes = []
            self.refused = {}
            self.content = b"new content"

        def read(self, filename, **kwargs):
            self.reads.append(((opened(filename),), kwargs))
            return self.mesh

        def reader(self, fmt):
            def read(filename):
                self.reads.append((fmt, opened(filename)))
                if fmt in self.refused:
                    raise self.refused[fmt]
                return self.mesh

            return read

        def writer(self, fmt):
            def write(filename, mesh, **kwargs):
                self.writes.append((fmt, filename, mesh, kwargs))
                if callable(self.content):
                    self.content(filename)
                else:
                    with open(filename, "wb") as f:
                        f.write(self.content)

            return write

    fake = Fake()
    for module in MODULES:
        monkeypatch.setattr(module, "read", fake.read)
    for fmt in list(meshio._helpers.reader_map):
        monkeypatch.setitem(meshio._helpers.reader_map, fmt, fake.reader(fmt))
    for fmt in ["ansys", "cgns", "flac3d", "gmsh", "h5m", "mdpa", "ply", "stl", "vtk", "vtu", "xdmf"]:
        monkeypatch.setattr(getattr(meshio, fmt), "write", fake.writer(fmt))
    return fake


def opened(path):
    """The file that a reader is given, by its name: it gets the file that
    the rewrite opened, through that open descriptor."""
    assert path.startswith("/proc/self/fd/")
    return os.path.realpath(path)


def make_file(tmp_path, name="mesh.dat", content=b"old content"):
    path = tmp_path / name
    path.write_bytes(content)
    return path


@pytest.mark.parametrize(
    "words, fmt, keywords",
    [(words, fmt, keywords) for words, table in WRITER_KEYWORDS.items() for fmt, keywords in table.items()],
)
def test_writer_and_its_keywords(tmp_path, fake_io, words, fmt, keywords):
    path = make_file(tmp_path)
    result = main([words[0], str(path), "-i", fmt] + list(words[1:]))
    assert result == RETURNS.get(words[0])
    assert fake_io.reads == [((str(path),), {"file_format": fmt})]
    (written_fmt, filename, mesh, kwargs), = fake_io.writes
    assert written_fmt == fmt and mesh is fake_io.mesh
    assert list(kwargs.items()) == list(keywords.items())
    # Written under the file's name in a folder of its own.
    assert os.path.basename(filename) == "mesh.dat" and filename != str(path)
    assert path.read_bytes() == b"new content"
    assert os.listdir(str(tmp_path)) == ["mesh.dat"]


def read_by(fmt, path):
    """A read that the fixture records: by the registry's reader of `fmt`, or
    for "read <format>" by meshio's read with that format."""
    if fmt.startswith("read "):
        return ((str(path),), {"file_format": fmt[len("read ") :]})
    return (fmt, str(path))


# Without -i: each candidate of the file name in the registry's order, until
# one reads the file, the last through meshio's read; written as that one.
@pytest.mark.parametrize(
    "name, refused, reads, fmt",
    [
        ("mesh.vtu", {}, ["read vtu"], "vtu"),
        ("mesh.VTK", {}, ["read vtk"], "vtk"),
        ("mesh.xmf", {}, ["read xdmf"], "xdmf"),
        ("mesh.msh", {}, ["gmsh"], "gmsh"),
        ("mesh.msh", {"gmsh": meshio.ReadError("not Gmsh")}, ["gmsh", "read ansys"], "ansys"),
        ("mesh.msh", {"gmsh": quorvex._exceptions.ReadError()}, ["gmsh", "read ansys"], "ansys"),
    ],
)
def test_written_in_the_format_whose_reader_read_the_file(tmp_path, fake_io, capsys, name, refused, reads, fmt):
    path = make_file(tmp_path, name)
    fake_io.refused = refused
    main(["binary", str(path)])
    assert fake_io.reads == [read_by(r, path) for r in reads]
    assert [w[0] for w in fake_io.writes] == [fmt]
    assert capsys.readouterr().out == "File size before: 0.00 MB\nFile size after: 0.00 MB\n"


def test_a_reader_error_other_than_read_error_ends_the_search(tmp_path, fake_io):
    path = make_file(tmp_path, "mesh.msh")
    fake_io.refused = {"gmsh": ValueError("broken")}
    with pytest.raises(ValueError, match="broken"):
        main(["compress", str(path)])
    assert fake_io.reads == [("gmsh", str(path))] and fake_io.writes == []
    assert path.read_bytes() == b"old content"


@pytest.mark.parametrize(
    "subcommand, before, after, lines",
    [
        ("ascii", MB, MB * 3 // 2, ["File size before: 1.00 MB", "File size after: 1.50 MB"]),
        ("binary", 0, 5242, ["File size before: 0.00 MB", "File size after: 0.00 MB"]),
        ("compress", MB * 3 // 2, 0, ["File size before: 1.50 MB", "File size after: 0.00 MB"]),
        ("decompress", 0, MB, ["File size before: 0.00 MB", "File size after:  1.00 MB"]),
        ("decompress", 5243, 1024 * MB, ["File size before: 0.01 MB", "File size after:  1024.00 MB"]),
    ],
)
def test_size_lines(tmp_path, fake_io, capsys, subcommand, before, after, lines):
    path = make_file(tmp_path, "mesh.vtu", b"\0" * before)

    def write(filename):
        with open(filename, "wb") as f:
            f.truncate(after)

    fake_io.content = write
    main([subcommand, str(path)])
    assert capsys.readouterr().out.splitlines() == lines
    assert path.stat().st_size == after


@pytest.mark.parametrize(
    "subcommand, fmt, message",
    [
        ("ascii", "cgns", "Don't know how to convert {} to ASCII format."),
        ("a", "permas", "Don't know how to convert {} to ASCII format."),
        ("binary", "h5m", "Don't know how to convert {} to binary format."),
        ("compress", "flac3d", "Don't know how to compress {}."),
        ("compress", "permas", "Don't know how to compress {}."),
        ("decompress", "vtk", "Don't know how to decompress {}."),
        ("decompress", "gmsh", "Don't know how to decompress {}."),
    ],
)
def test_formats_a_subcommand_does_not_handle(tmp_path, fake_io, capsys, subcommand, fmt, message):
    path = make_file(tmp_path)
    argv = [subcommand, str(path), "-i", fmt]
    if subcommand in ("ascii", "a"):
        assert main(argv) == 1
    else:
        with pytest.raises(SystemExit) as info:
            main(argv)
        assert info.value.code == 1
    # Read first, then refused; nothing written.
    assert len(fake_io.reads) == 1 and fake_io.writes == []
    assert capsys.readouterr().out == "File size before: 0.00 MB\n" + message.format(path) + "\n"
    assert path.read_bytes() == b"old content" and os.listdir(str(tmp_path)) == ["mesh.dat"]


def test_exit_is_looked_up_among_the_modules_globals(tmp_path, fake_io, monkeypatch):
    calls = []
    monkeypatch.setattr(quorvex._cli._binary, "exit", calls.append, raising=False)
    assert main(["binary", str(make_file(tmp_path)), "-i", "cgns"]) is None
    assert calls == [1]


@pytest.fixture
def ctrl_c():
    """Presses Ctrl-C, which raises KeyboardInterrupt as in a program run
    from a terminal (a test runner started in the background ignores it)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield lambda: os.kill(os.getpid(), signal.SIGINT)
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("subcommand, name", [("ascii", "mesh.vtu"), ("b", "mesh.stl"), ("compress", "mesh.vtk")])
@pytest.mark.parametrize("fault", [RuntimeError, KeyboardInterrupt])
def test_a_writer_that_fails_part_way_leaves_the_file_as_it_was(
    tmp_path, fake_io, capsys, ctrl_c, subcommand, name, fault
):
    original = bytes(range(256)) * 50
    path = make_file(tmp_path, name, original)
    os.chmod(str(path), 0o640)
    handlers = [signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)]

    def fail(filename):
        with open(filename, "wb") as f:
            f.write(b"half a mesh")
        if fault is KeyboardInterrupt:
            ctrl_c()
        raise RuntimeError("disk full")

    fake_io.content = fail
    with pytest.raises(fault):
        main([subcommand, str(path)])
    assert path.read_bytes() == original
    assert os.listdir(str(tmp_path)) == [name]
    assert path.stat().st_mode & 0o777 == 0o640
    assert capsys.readouterr().out == "File size before: 0.01 MB\n"
    # The program's own signal handlers are back.
    assert [signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)] == handlers


@pytest.mark.parametrize("companion_before", [True, False])
def test_companion_files_land_beside_the_file_with_their_names(tmp_path, fake_io, companion_before):
    path = make_file(tmp_path, "mesh.xdmf")
    if companion_before:
        make_file(tmp_path, "mesh.h5", b"old data")

    def write(filename):
        with open(filename, "wb") as f:
            f.write(b"new light data")
        with open(os.path.splitext(filename)[0] + ".h5", "wb") as f:
            f.write(b"new heavy data")

    fake_io.content = write
    main(["binary", str(path)])
    assert sorted(os.listdir(str(tmp_path))) == ["mesh.h5", "mesh.xdmf"]
    assert path.read_bytes() == b"new light data"
    assert (tmp_path / "mesh.h5").read_bytes() == b"new heavy data"


# With one name the file is replaced by the new one, with two the new bytes
# are copied into it; either is undone.
@pytest.mark.parametrize("names", [["mesh.xdmf"], ["mesh.xdmf", "other.xdmf"]])
def test_a_companion_that_cannot_be_written_leaves_everything_as_it_was(tmp_path, fake_io, names):
    path = make_file(tmp_path, "mesh.xdmf", b"old light data")
    for name in names[1:]:
        os.link(str(path), str(tmp_path / name))
    (tmp_path / "mesh.h5").mkdir()
    before, held = path.stat(), listing(tmp_path)

    def write(filename):
        for suffix, data in [(".xdmf", b"new light data"), (".h5", b"new heavy data")]:
            with open(os.path.splitext(filename)[0] + suffix, "wb") as f:
                f.write(data)

    fake_io.content = write
    with pytest.raises(IsADirectoryError):
        main(["binary", str(path)])
    assert listing(tmp_path) == held and os.listdir(str(tmp_path / "mesh.h5")) == []
    for name in names:
        assert (tmp_path / name).read_bytes() == b"old light data"
    assert path.stat().st_ino == before.st_ino


def test_ctrl_c_while_the_file_is_put_in_place_puts_it_back(tmp_path, fake_io, monkeypatch, ctrl_c):
    path = make_file(tmp_path, "mesh.vtu")
    before = path.stat()
    replace, pressed = os.replace, []

    def replace_and_press_ctrl_c(*args, **kwargs):
        if not pressed:
            pressed.append(True)
            ctrl_c()
        replace(*args, **kwargs)

    monkeypatch.setattr(os, "replace", replace_and_press_ctrl_c)
    with pytest.raises(KeyboardInterrupt):
        main(["binary", str(path)])
    assert pressed and path.read_bytes() == b"old content" and path.stat().st_ino == before.st_ino
    assert listing(tmp_path) == ["mesh.vtu"]


class Stop(Exception):
    pass


def raise_stop(signum, frame):
    raise Stop()


# A writer that catches what a signal handler raised and finishes: the
# rewrite is undone all the same, and the same exception ends the call.
@pytest.mark.parametrize(
    "signum, handler, raised",
    [
        (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
        (signal.SIGTERM, raise_stop, Stop),
        (signal.SIGUSR1, raise_stop, Stop),
        (signal.SIGALRM, raise_stop, Stop),
    ],
    ids=["Ctrl-C", "own SIGTERM handler", "own SIGUSR1 handler", "own SIGALRM handler"],
)
def test_a_signal_that_the_writer_swallows_still_undoes_the_rewrite(tmp_path, fake_io, signum, handler, raised):
    path = make_file(tmp_path, "mesh.vtu")
    swallowed = []

    def write(filename):
        with open(filename, "wb") as f:
            f.write(b"new content")
        try:
            os.kill(os.getpid(), signum)
            os.getpid()  # the handler has run by now
        except BaseException as error:
            swallowed.append(error)

    fake_io.content = write
    previous = signal.signal(signum, handler)
    try:
        with pytest.raises(raised) as info:
            main(["binary", str(path)])
    finally:
        signal.signal(signum, previous)
    assert swallowed == [info.value]
    assert path.read_bytes() == b"old content" and listing(tmp_path) == ["mesh.vtu"]


# A handler of the program's own, for a signal that comes while the files
# are put in place, runs once they are: it sees the new file.
@pytest.mark.parametrize("signum", [signal.SIGUSR1, signal.SIGALRM], ids=["SIGUSR1", "SIGALRM"])
def test_a_handler_of_the_programs_own_waits_while_the_file_is_put_in_place(tmp_path, fake_io, monkeypatch, signum):
    path = make_file(tmp_path, "mesh.vtu")
    seen = []
    replace = os.replace

    def replace_and_signal(*args, **kwargs):
        if not seen:
            os.kill(os.getpid(), signum)
            os.getpid()  # where the handler runs unless it is held
        replace(*args, **kwargs)

    monkeypatch.setattr(os, "replace", replace_and_signal)
    previous = signal.signal(signum, lambda *args: seen.append(path.read_bytes()))
    try:
        main(["binary", str(path)])
    finally:
        signal.signal(signum, previous)
    assert seen == [b"new content"] and listing(tmp_path) == ["mesh.vtu"]


def listing(folder):
    return sorted(os.listdir(str(folder)))


def attributes(path):
    return {name: os.getxattr(str(path), name) for name in os.listxattr(str(path))}


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="gives files to other users")


def give_to_nobody(path):
    nobody = pwd.getpwnam("nobody")
    os.chown(str(path), nobody.pw_uid, nobody.pw_gid)
    os.chmod(str(path), 0o640)


def link_again(path):
    os.link(str(path), str(path.with_name("again.vtu")))


def add_attribute(path):
    try:
        os.setxattr(str(path), "user.origin", b"survey 7")
    except OSError as error:
        pytest.skip("no extended attributes here: %s" % error)


# What writing over the path keeps, besides the other names of the file.
@pytest.mark.parametrize(
    "prepare, kept",
    [
        pytest.param(give_to_nobody, ["st_uid", "st_gid", "st_mode"], id="owner", marks=needs_root),
        pytest.param(link_again, ["st_ino", "st_nlink", "st_mode"], id="hard link"),
        pytest.param(add_attribute, ["st_ino", "st_mode"], id="attribute"),
    ],
)
def test_the_file_keeps_what_writing_over_the_path_keeps(tmp_path, fake_io, prepare, kept):
    path = make_file(tmp_path, "mesh.vtu")
    prepare(path)
    before, held, attributes_before = path.stat(), listing(tmp_path), attributes(path)
    main(["binary", str(path)])
    after = path.stat()
    assert [getattr(after, k) for k in kept] == [getattr(before, k) for k in kept]
    assert attributes(path) == attributes_before and listing(tmp_path) == held
    for name in held:
        assert (tmp_path / name).read_bytes() == b"new content"


def test_a_name_of_250_characters(tmp_path, fake_io):
    path = make_file(tmp_path, "m" * 246 + ".vtu")
    main(["compress", str(path)])
    assert path.read_bytes() == b"new content" and listing(tmp_path) == [path.name]


def test_the_rewritten_file_keeps_its_mode_and_a_link_stays_a_link(tmp_path, fake_io):
    (tmp_path / "real").mkdir()
    target = make_file(tmp_path / "real", "mesh.vtu")
    os.chmod(str(target), 0o604)
    link = tmp_path / "link.vtu"
    link.symlink_to(target)
    main(["ascii", str(link)])
    assert link.is_symlink() and os.readlink(str(link)) == str(target)
    assert target.read_bytes() == b"new content"
    assert target.stat().st_mode & 0o777 == 0o604
    assert sorted(os.listdir(str(tmp_path / "real"))) == ["mesh.vtu"]


@pytest.mark.parametrize(
    "name, error",
    [("missing.vtu", FileNotFoundError), ("mesh.unknown", meshio.ReadError)],
)
def test_errors_before_the_first_size_line(tmp_path, capsys, name, error):
    with pytest.raises(error):
        main(["compress", str(tmp_path / name)])
    assert capsys.readouterr().out == ""


def test_a_file_that_cannot_be_read_fails_in_the_read_before_any_message(tmp_path, capsys):
    path = make_file(tmp_path, "mesh.vtk", b"not a mesh")
    # meshio's read ends the program itself when no reader manages.
    with pytest.raises(SystemExit):
        main(["decompress", str(path)])
    out = capsys.readouterr().out
    assert out.startswith("File size before: 0.00 MB\n") and "Don't know" not in out
    assert path.read_bytes() == b"not a mesh"


# --- with meshio's own readers and writers ---------------------------------------

TETRA_POINTS = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])


def tetra():
    return meshio.Mesh(TETRA_POINTS, [("tetra", np.array([[0, 1, 2, 3]]))])


@pytest.mark.parametrize(
    "argv, present, absent",
    [
        (["binary"], b'format="binary"', b'format="ascii"'),
        (["ascii"], b'format="ascii"', b'format="binary"'),
        (["compress"], b"vtkZLibDataCompressor", b'format="ascii"'),
        (["compress", "--max"], b"vtkLZMADataCompressor", b"ZLib"),
        (["decompress"], b'format="binary"', b"compressor="),
    ],
)
def test_vtu_variants(tmp_path, argv, present, absent):
    path = str(tmp_path / "mesh.vtu")
    meshio.write(path, tetra(), binary=argv[0] != "binary", compression="zlib")
    main([argv[0], path] + argv[1:])
    with open(path, "rb") as f:
        text = f.read()
    assert present in text and absent not in text
    result = meshio.read(path)
    np.testing.assert_array_equal(result.points, TETRA_POINTS)
    np.testing.assert_array_equal(result.cells[0].data, [[0, 1, 2, 3]])


@pytest.mark.parametrize("subcommand, binary", [("ascii", False), ("binary", True), ("compress", True)])
@pytest.mark.parametrize("options", [[], ["-i", "ansys"]])
def test_an_ansys_file_is_read_by_ours_and_written_by_meshios(tmp_path, capsys, subcommand, binary, options):
    path = str(tmp_path / "mesh.msh")
    quorvex.write(path, tetra(), file_format="ansys", binary=not binary)
    main([subcommand, path] + options)
    with open(path, "rb") as f:
        text = f.read()
    assert text.startswith(b'(1 "meshio ' + meshio.__version__.encode() + b'")')
    assert (b"(3010 " in text) == binary
    result = quorvex.read(path, file_format="ansys")
    np.testing.assert_array_equal(result.points, TETRA_POINTS)
    np.testing.assert_array_equal(result.cells[0].data, [[0, 1, 2, 3]])
    # The Gmsh reader's refusal is not printed.
    assert capsys.readouterr().out.splitlines()[1].startswith("File size after: ")


@pytest.mark.parametrize("subcommand", ["ascii", "binary", "compress"])
def test_a_gmsh_file_stays_gmsh(tmp_path, subcommand):
    path = str(tmp_path / "mesh.msh")
    # meshio's Gmsh 4.1 writer takes what its reader gives back from 2.2.
    meshio.write(path, tetra(), file_format="gmsh22", binary=subcommand == "ascii")
    main([subcommand, path])
    with open(path, "rb") as f:
        assert f.read().startswith(b"$MeshFormat\n4.1 " + (b"0" if subcommand == "ascii" else b"1"))
    np.testing.assert_array_equal(meshio.read(path, file_format="gmsh").points, TETRA_POINTS)


# --- in a program of its own, as the installed command runs ------------------

# The command's main, with the signal handling of a program run from a
# terminal.  The first argument lets a test find the command at a given
# moment: with "slow", meshio's VTU writer announces that it has written the
# new content and then waits, so that a signal finds it writing; with
# "swallow" it does the same but catches what a signal raises there and
# returns; with "pause", the command stops itself (SIGSTOP) once the first
# block of the new content has been copied into the file, with
# "pause-placed" once the new file has been moved into the file's place, with
# "pair" likewise, where the VTU writer also puts data beside the file, as
# an XDMF file's, and with "pause-after" just before it prints the size after.
COMMAND = """
import builtins, os, signal, sys, time
import meshio
from quorvex._cli import main
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
signal.signal(signal.SIGHUP, signal.SIG_DFL)
mode = sys.argv[1]
if mode in ("slow", "swallow"):
    write = meshio.vtu.write
    def slow_write(filename, mesh, **kwargs):
        write(filename, mesh, **kwargs)
        print("written", flush=True)
        try:
            time.sleep(600)
        except BaseException:
            if mode == "slow":
                raise
    meshio.vtu.write = slow_write
def opened_in(fd):
    return os.path.basename(os.path.dirname(os.readlink("/proc/self/fd/%d" % fd)))
if mode == "pause":
    sendfile, copied = os.sendfile, []
    def pausing_sendfile(out_fd, in_fd, offset, count):
        # The new content, copied into the file.
        if opened_in(in_fd) == "new":
            copied.append(offset)
            if len(copied) == 2:
                os.kill(os.getpid(), signal.SIGSTOP)
        return sendfile(out_fd, in_fd, offset, count)
    os.sendfile = pausing_sendfile
if mode == "pair":
    write_vtu = meshio.vtu.write
    def write_pair(filename, mesh, **kwargs):
        write_vtu(filename, mesh, **kwargs)
        with open(os.path.splitext(filename)[0] + ".h5", "wb") as f:
            f.write(b"new heavy data")
    meshio.vtu.write = write_pair
if mode in ("pause-placed", "pair"):
    replace, placed = os.replace, []
    def pausing_replace(source, destination, **kwargs):
        replace(source, destination, **kwargs)
        if os.path.basename(os.readlink("/proc/self/fd/%d" % kwargs["src_dir_fd"])) == "new" and not placed:
            placed.append(True)
            os.kill(os.getpid(), signal.SIGSTOP)
    os.replace = pausing_replace
if mode == "pause-after":
    print_ = builtins.print
    def pausing_print(*args, **kwargs):
        if args and str(args[0]).startswith("File size after"):
            os.kill(os.getpid(), signal.SIGSTOP)
        print_(*args, **kwargs)
    builtins.print = pausing_print
sys.exit(main(sys.argv[2:]))
"""
# The capabilities that let root write whatever the file modes say.
OVERRIDES = ["dac_override", "dac_read_search", "fowner"]
needs_setpriv = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("setpriv") is None, reason="takes capabilities away as root with setpriv"
)


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT would leave one


def start_command(argv, system_temp, without=(), mode="-", stdout=subprocess.PIPE):
    """Starts the command without the capabilities `without`, with
    `system_temp` as the system's temporary folder, in one of the modes of
    COMMAND."""
    prefix = ["setpriv", "--bounding-set=" + ",".join("-" + c for c in without)] if without else []
    # One thread (no BLAS workers): a signal sent while the command is
    # stopped is then caught by the main thread as it goes on; a worker
    # thread may catch it late, once the rewrite has put back the former
    # handlers, and the interpreter then drops it.
    env = dict(os.environ, TMPDIR=str(system_temp), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in [LIBRARY_DIR, os.environ.get("PYTHONPATH")] if p)
    return subprocess.Popen(
        prefix + [sys.executable, "-c", COMMAND, mode] + argv,
        env=env,
        stdout=stdout,
        stderr=subprocess.PIPE,
        preexec_fn=no_core_files,
    )


@pytest.fixture
def folders(tmp_path):
    """A folder for the mesh file, and one for the system's temporary
    folder, which is to be empty again afterwards."""
    folder, system_temp = tmp_path / "meshes", tmp_path / "tmp"
    folder.mkdir()
    system_temp.mkdir()
    yield folder, system_temp
    assert listing(system_temp) == []
    os.chmod(str(folder), 0o755)


def vtu_file(folder, name="mesh.vtu", mesh=None):
    path = folder / name
    meshio.write(str(path), tetra() if mesh is None else mesh, binary=False)
    return path


@needs_setpriv
def test_a_write_protected_file_is_refused_and_left_as_it_was(folders):
    folder, system_temp = folders
    path = vtu_file(folder)
    os.chmod(str(path), 0o444)
    original = path.read_bytes()
    process = start_command(["binary", str(path)], system_temp, without=OVERRIDES)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 1
    assert ("PermissionError: [Errno 13] Permission denied: %r" % str(path)).encode() in err
    assert out == b"File size before: 0.00 MB\n"
    assert path.read_bytes() == original and listing(folder) == ["mesh.vtu"]


def no_folder_to_write(folder, path):
    os.chmod(str(folder), 0o555)


def owner_out_of_reach(folder, path):
    give_to_nobody(path)
    os.chmod(str(path), 0o666)


# Where the file cannot be replaced, the new bytes go into it.
@needs_setpriv
@pytest.mark.parametrize(
    "prepare, without",
    [(no_folder_to_write, OVERRIDES), (owner_out_of_reach, OVERRIDES + ["chown"])],
    ids=["folder not writable", "owner out of reach"],
)
def test_copied_into_the_file_where_it_cannot_be_replaced(folders, prepare, without):
    folder, system_temp = folders
    path = vtu_file(folder)
    prepare(folder, path)
    before = path.stat()
    process = start_command(["binary", str(path)], system_temp, without=without)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    with open(str(path), "rb") as f:
        assert b'format="binary"' in f.read()
    np.testing.assert_array_equal(meshio.read(str(path)).points, TETRA_POINTS)
    after = path.stat()
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == (
        before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    assert listing(folder) == ["mesh.vtu"]


def large_mesh():
    rng = np.random.default_rng(7)
    return meshio.Mesh(rng.random((60000, 3)), [("tetra", rng.integers(0, 60000, (60000, 4)))])


def wait_for(process, text, timeout=300, stream="stdout"):
    """Reads the process's output (or `stream`) until `text`, and returns
    what it read; fails if it ends first."""
    source, seen = getattr(process, stream), b""
    while text not in seen:
        ready, _, _ = select.select([source], [], [], timeout)
        chunk = os.read(source.fileno(), 4096) if ready else b""
        if not chunk:
            process.kill()
            pytest.fail("no %r from the command:\n%s" % (text, seen + b"".join(process.communicate())))
        seen += chunk
    return seen


def wait_until_stopped(process):
    """Waits until the process has stopped itself; fails if it ends first."""
    info = os.waitid(os.P_PID, process.pid, os.WEXITED | os.WSTOPPED | os.WNOWAIT)
    # Linux's CLD_STOPPED, which os names from Python 3.9 on.
    if info.si_code != getattr(os, "CLD_STOPPED", 5):
        pytest.fail("the command did not stop:\n%s" % process.communicate()[1].decode())


# The moments: while the new content is written; while it is copied into a
# file with a second name; and after a writer swallowed what the signal
# raised and returned as if nothing had happened.
@pytest.mark.parametrize(
    "signum, moment, folder_writable",
    [
        pytest.param(signal.SIGTERM, "writing", True, id="SIGTERM"),
        pytest.param(signal.SIGINT, "writing", True, id="Ctrl-C"),
        pytest.param(signal.SIGHUP, "writing", True, id="SIGHUP"),
        pytest.param(signal.SIGTERM, "writing", False, marks=needs_setpriv, id="SIGTERM, folder not writable"),
        pytest.param(signal.SIGHUP, "copying", True, id="SIGHUP while copied into a file of two names"),
        pytest.param(signal.SIGQUIT, "copying", True, id="SIGQUIT while copied into a file of two names"),
        pytest.param(signal.SIGTERM, "swallowed", True, id="SIGTERM swallowed by the writer"),
        pytest.param(signal.SIGINT, "swallowed", True, id="Ctrl-C swallowed by the writer"),
    ],
)
def test_a_signal_during_a_large_rewrite_leaves_the_file_as_it_was(folders, signum, moment, folder_writable):
    folder, system_temp = folders
    path = vtu_file(folder, "large.vtu", large_mesh())
    original = path.read_bytes()
    if moment == "copying":
        link_again(path)
    held = listing(folder)
    if not folder_writable:
        no_folder_to_write(folder, path)
    mode = {"writing": "slow", "copying": "pause", "swallowed": "swallow"}[moment]
    process = start_command(
        ["compress", str(path)], system_temp, without=() if folder_writable else OVERRIDES, mode=mode
    )
    if moment == "copying":
        wait_until_stopped(process)
        process.send_signal(signum)
        process.send_signal(signal.SIGCONT)
    else:
        wait_for(process, b"written\n")
        process.send_signal(signum)
    _, err = process.communicate(timeout=300)
    if signum == signal.SIGINT:
        assert process.returncode != 0 and b"KeyboardInterrupt" in err
    else:
        # Ended by the signal itself, once the file was back.
        assert process.returncode == -signum, err
    assert listing(folder) == held
    for name in held:
        assert (folder / name).read_bytes() == original


# SIGUSR1 and SIGALRM end the program by default, as SIGTERM does: held
# alike while the new content is written, while it is copied into a file of
# two names, between the file and the data beside it, and once all is in
# place, where they act after the size after; so are the others that end it.
OTHER_ENDING_SIGNALS = [
    getattr(signal, name)
    for name in ["SIGUSR2", "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGXCPU", "SIGSTKFLT", "SIGRTMIN", "SIGRTMAX"]
    if hasattr(signal, name)
]


@pytest.mark.parametrize(
    "signum, moment",
    [
        pytest.param(signum, moment, id="%s %s" % (signal.Signals(signum).name, moment))
        for signum in [signal.SIGUSR1, signal.SIGALRM]
        for moment in ["writing", "copying", "pair", "after"]
    ]
    + [pytest.param(signum, "after", id="%s after" % signal.Signals(signum).name) for signum in OTHER_ENDING_SIGNALS],
)
def test_every_signal_that_would_end_the_program_is_held(folders, signum, moment):
    folder, system_temp = folders
    path = vtu_file(folder, "large.vtu", large_mesh() if moment in ("writing", "copying") else None)
    if moment == "copying":
        link_again(path)
    if moment == "pair":
        (folder / "large.h5").write_bytes(b"old heavy data")
    held = {name: (folder / name).read_bytes() for name in listing(folder)}
    mode = {"writing": "slow", "copying": "pause", "pair": "pair", "after": "pause-after"}[moment]
    process = start_command(["binary", str(path)], system_temp, mode=mode)
    if moment == "writing":
        out = wait_for(process, b"written\n")
        process.send_signal(signum)
    else:
        out = b""
        wait_until_stopped(process)
        process.send_signal(signum)
        process.send_signal(signal.SIGCONT)
    rest, err = process.communicate(timeout=300)
    assert process.returncode == -signum, err
    rewritten = moment == "after"
    assert (b"File size after" in out + rest) == rewritten
    assert listing(folder) == sorted(held)
    if rewritten:
        assert b'format="binary"' in path.read_bytes()
        np.testing.assert_array_equal(meshio.read(str(path)).points, TETRA_POINTS)
    else:
        for name, content in held.items():
            assert (folder / name).read_bytes() == content


def waiting_for_a_lock(path):
    """Whether a process waits for a lock on the file at `path`."""
    status = os.stat(str(path))
    inode = "%02x:%02x:%d" % (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino)
    with open("/proc/locks") as locks:
        return any(line.split()[1:2] == ["->"] and inode in line.split() for line in locks)


def wait_until_waiting(process, path, *others):
    """Waits until the process waits for a lock on the file at `path`, or
    has ended; fails (ending the `others` too) if it does neither in time."""
    deadline = time.monotonic() + 300
    while process.poll() is None and not waiting_for_a_lock(path):
        if time.monotonic() > deadline:
            for p in (process,) + others:
                p.kill()
            pytest.fail("the command neither ended nor waited")
        time.sleep(0.01)


# The first is stopped half-way through copying its new content into the
# file, or once its new file is in place, and then undone by SIGTERM; the
# second, started then, waits for it, and rewrites what it left.
@pytest.mark.parametrize("moment, signum", [("copying", None), ("placed", signal.SIGTERM)])
def test_two_rewrites_of_one_file_come_one_after_the_other(folders, moment, signum):
    folder, system_temp = folders
    path = vtu_file(folder, "large.vtu", large_mesh())
    if moment == "copying":
        link_again(path)
    held, expected = listing(folder), meshio.read(str(path))
    mode = {"copying": "pause", "placed": "pause-placed"}[moment]
    first = start_command(["compress", str(path)], system_temp, mode=mode)
    wait_until_stopped(first)
    second = start_command(["decompress", str(path)], system_temp)
    wait_until_waiting(second, path, first)
    if signum is not None:
        first.send_signal(signum)
    first.send_signal(signal.SIGCONT)
    _, err = first.communicate(timeout=300)
    assert first.returncode == (0 if signum is None else -signum), err
    _, err = second.communicate(timeout=300)
    assert second.returncode == 0, err
    text = path.read_bytes()
    assert b'format="binary"' in text and b"compressor=" not in text
    result = meshio.read(str(path))
    np.testing.assert_array_equal(result.points, expected.points)
    np.testing.assert_array_equal(result.cells[0].data, expected.cells[0].data)
    assert listing(folder) == held
    for name in held:
        assert (folder / name).read_bytes() == text


def test_convert_onto_a_file_that_a_rewrite_is_working_on_waits_its_turn(folders):
    folder, system_temp = folders
    path = vtu_file(folder, "large.vtu", large_mesh())
    link_again(path)
    other = vtu_file(folder, "other.vtu")
    first = start_command(["compress", str(path)], system_temp, mode="pause")
    wait_until_stopped(first)
    second = start_command(["convert", str(other), str(path)], system_temp)
    wait_until_waiting(second, path, first)
    first.send_signal(signal.SIGCONT)
    for process in (first, second):
        _, err = process.communicate(timeout=300)
        assert process.returncode == 0, err
    # The rewrite came first, then convert's output; both names see it.
    for name in ["large.vtu", "again.vtu"]:
        np.testing.assert_array_equal(meshio.read(str(folder / name)).points, TETRA_POINTS)


# convert reads its input once no rewrite of it is under way: it waits for
# one stopped half-way through copying into the file, says so, and then
# reads the new file whole; Ctrl-C ends the wait, with nothing written.
@pytest.mark.parametrize("then", ["rewrite ends", "Ctrl-C"])
def test_convert_reads_no_file_that_a_rewrite_is_working_on(folders, then):
    folder, system_temp = folders
    path = vtu_file(folder, "large.vtu", large_mesh())
    link_again(path)
    expected, output = meshio.read(str(path)), folder / "out.vtu"
    message = ("Waiting for %r: another process holds a lock on it...\n" % str(path)).encode()
    first = start_command(["compress", str(path)], system_temp, mode="pause")
    try:
        wait_until_stopped(first)
        second = start_command(["convert", str(path), str(output)], system_temp)
        wait_for(second, message, timeout=60, stream="stderr")
        if then == "Ctrl-C":
            wait_until_waiting(second, path, first)
            second.send_signal(signal.SIGINT)
            _, err = second.communicate(timeout=300)
            assert second.returncode != 0 and b"KeyboardInterrupt" in err
        first.send_signal(signal.SIGCONT)
        _, err = first.communicate(timeout=300)
        assert first.returncode == 0, err
    finally:
        if first.poll() is None:
            first.kill()
    if then == "Ctrl-C":
        assert not output.exists()
        return
    _, err = second.communicate(timeout=300)
    assert second.returncode == 0, err
    result = meshio.read(str(output))
    np.testing.assert_array_equal(result.points, expected.points)
    np.testing.assert_array_equal(result.cells[0].data, expected.cells[0].data)
    assert b"compressor=" in path.read_bytes()


# The file is rewritten if and only if the size after is printed: a signal
# that comes once the file is in place acts after that line.
@pytest.mark.parametrize(
    "signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT], ids=["SIGTERM", "Ctrl-C", "SIGHUP", "SIGQUIT"]
)
def test_a_signal_once_the_file_is_in_place_acts_after_the_size_after(folders, signum):
    folder, system_temp = folders
    path = vtu_file(folder)
    process = start_command(["binary", str(path)], system_temp, mode="pause-after")
    wait_until_stopped(process)
    process.send_signal(signum)
    process.send_signal(signal.SIGCONT)
    out, err = process.communicate(timeout=300)
    if signum == signal.SIGINT:
        assert process.returncode != 0 and b"KeyboardInterrupt" in err
    else:
        assert process.returncode == -signum, err
    assert out.decode().splitlines() == ["File size before: 0.00 MB", "File size after: 0.00 MB"]
    assert b'format="binary"' in path.read_bytes() and listing(folder) == ["mesh.vtu"]


# `| head -1`, which reads the first line and goes; an output closed before
# anything was printed; a terminal hung up: the rewrite goes on all the same.
@pytest.mark.parametrize(
    "subcommand, present, output",
    [
        ("ascii", b'format="ascii"', "head -1"),
        ("decompress", b'format="binary"', "closed pipe"),
        ("ascii", b'format="ascii"', "hung-up terminal"),
    ],
)
def test_a_closed_output_fails_no_rewrite(folders, subcommand, present, output):
    folder, system_temp = folders
    path = folder / "mesh.vtu"
    meshio.write(str(path), tetra(), compression="zlib")
    read_end, write_end = os.openpty() if output == "hung-up terminal" else os.pipe()
    if output == "closed pipe":
        os.close(read_end)
    process = start_command([subcommand, str(path)], system_temp, mode="pause-after", stdout=write_end)
    os.close(write_end)
    wait_until_stopped(process)
    if output != "closed pipe":
        # The size before is out while the file is rewritten.
        assert select.select([read_end], [], [], 0)[0]
        assert os.read(read_end, 4096).replace(b"\r\n", b"\n") == b"File size before: 0.00 MB\n"
        os.close(read_end)
    process.send_signal(signal.SIGCONT)
    _, err = process.communicate(timeout=300)
    # No traceback, nor the interpreter's word on its own flush at exit.
    assert process.returncode == 0 and b"Error" not in err, err
    text = path.read_bytes()
    assert present in text and b"compressor=" not in text


class FailingOutput:
    """Standard output on the descriptor `fd`, whose writes fail with EIO."""

    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd

    def write(self, text):
        raise OSError(errno.EIO, os.strerror(errno.EIO))

    def flush(self):
        pass


# An I/O error on standard output is a closed output only for a terminal
# that hung up; on a file or a pipe it is a failure, before any rewrite.
@pytest.mark.parametrize("kind", ["file", "pipe"])
def test_an_io_error_on_a_file_or_pipe_output_is_a_failure(tmp_path, fake_io, monkeypatch, kind):
    path = make_file(tmp_path, "mesh.vtu")
    if kind == "file":
        fds = [os.open(str(tmp_path / "output"), os.O_WRONLY | os.O_CREAT)]
    else:
        fds = list(os.pipe())[::-1]
    try:
        monkeypatch.setattr(sys, "stdout", FailingOutput(fds[0]))
        with pytest.raises(OSError) as info:
            main(["binary", str(path)])
    finally:
        for fd in fds:
            os.close(fd)
    assert info.value.errno == errno.EIO
    assert fake_io.writes == [] and path.read_bytes() == b"old content"


# After a second of waiting for the lock on the file, a rewrite says so,
# once; Ctrl-C still ends it at once, with the file as it was.
@pytest.mark.parametrize("then", ["lock released", "Ctrl-C"])
def test_a_rewrite_waiting_for_its_turn_says_so(folders, then):
    folder, system_temp = folders
    path = vtu_file(folder)
    original = path.read_bytes()
    message = ("Waiting for %r: another process holds a lock on it...\n" % str(path)).encode()
    with open(str(path), "r+b") as held:
        fcntl.lockf(held, fcntl.LOCK_EX)
        process = start_command(["binary", str(path)], system_temp)
        said = wait_for(process, message, timeout=60, stream="stderr")
        if then == "Ctrl-C":
            wait_until_waiting(process, path)
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=300)
    if then == "Ctrl-C":
        assert process.returncode != 0 and b"KeyboardInterrupt" in err
        assert path.read_bytes() == original
    else:
        out, err = process.communicate(timeout=300)
        assert process.returncode == 0 and (said + err).count(message) == 1
        assert out.decode().splitlines() == ["File size before: 0.00 MB", "File size after: 0.00 MB"]
        assert b'format="binary"' in path.read_bytes()
    assert listing(folder) == ["mesh.vtu"]
