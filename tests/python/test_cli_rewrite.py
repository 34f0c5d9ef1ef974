"""The sub-commands that rewrite a mesh file in place: compress, decompress,
ascii and binary."""
import os

import meshio
import numpy as np
import pytest

import quorvex
import quorvex._cli._ascii
import quorvex._cli._binary
import quorvex._cli._compress
import quorvex._cli._decompress
import quorvex._exceptions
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

        def read(self, *args, **kwargs):
            self.reads.append((args, kwargs))
            return self.mesh

        def reader(self, fmt):
            def read(filename):
                self.reads.append((fmt, filename))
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
    # Written beside the file under its name, then moved into place.
    assert os.path.basename(filename) == "mesh.dat"
    assert os.path.dirname(os.path.dirname(filename)) == str(tmp_path)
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


@pytest.mark.parametrize("subcommand, name", [("ascii", "mesh.vtu"), ("b", "mesh.stl"), ("compress", "mesh.vtk")])
def test_a_writer_that_fails_part_way_leaves_the_file_as_it_was(tmp_path, fake_io, capsys, subcommand, name):
    original = bytes(range(256)) * 50
    path = make_file(tmp_path, name, original)
    os.chmod(str(path), 0o640)

    def fail(filename):
        with open(filename, "wb") as f:
            f.write(b"half a mesh")
        raise RuntimeError("disk full")

    fake_io.content = fail
    with pytest.raises(RuntimeError, match="disk full"):
        main([subcommand, str(path)])
    assert path.read_bytes() == original
    assert os.listdir(str(tmp_path)) == [name]
    assert path.stat().st_mode & 0o777 == 0o640
    assert capsys.readouterr().out == "File size before: 0.01 MB\n"


def test_companion_files_land_beside_the_file_with_their_names(tmp_path, fake_io):
    path = make_file(tmp_path, "mesh.xdmf")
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
