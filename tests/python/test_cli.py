"""The command-line entry, its parser, and the convert sub-command."""
import os
import sys

import meshio
import meshio._cli._info
import meshio._helpers
import numpy as np
import pytest

import quorvex
import quorvex._cli
import quorvex._cli._ascii
import quorvex._cli._binary
import quorvex._cli._compress
import quorvex._cli._convert as convert_module
import quorvex._cli._decompress
from conftest import run_python
from quorvex._cli import main

SUBCOMMANDS = ["convert", "compress", "decompress", "ascii", "binary"]


def test_package_and_main():
    assert quorvex._cli.__all__ == ["main"]
    assert quorvex._cli.__doc__ is None
    assert main is quorvex._cli._main.main
    assert main.__defaults__ == (None,) and main.__doc__ is None
    for name in SUBCOMMANDS:
        module = getattr(quorvex._cli, "_" + name)
        assert module.__doc__ is None and module.add_args.__doc__ is None
        assert getattr(module, name).__module__ == "quorvex._cli._" + name


@pytest.mark.parametrize("option", ["--version", "-v"])
def test_version_text_and_status(capsys, option):
    with pytest.raises(SystemExit) as info:
        main([option])
    assert info.value.code == 0
    expected = "Quorvex %s [Python %d.%d.%d]\n" % ((quorvex.__version__,) + tuple(sys.version_info[:3]))
    assert capsys.readouterr().out == expected


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["nope", "mesh.vtu"],
        ["convert", "in.vtu"],
        ["convert", "in.vtu", "out.vtu", "-v"],
        ["convert", "in.vtu", "out.vtu", "-o", "nope"],
        ["ascii", "mesh.vtu", "--max"],
        ["compress"],
    ],
)
def test_usage_errors(capsys, argv):
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 2
    out, err = capsys.readouterr()
    assert out == "" and "usage:" in err


def test_help_lists_the_subcommands_in_order(capsys):
    with pytest.raises(SystemExit) as info:
        main(["-h"])
    assert info.value.code == 0
    out = capsys.readouterr().out
    assert "{convert,c,info,i,compress,decompress,ascii,a,binary,b}" in out
    assert "Quorvex mesh tools." in out
    helps = ["Convert mesh files", "Print mesh info", "Compress mesh file", "Decompress mesh file"]
    helps += ["Convert to ASCII", "Convert to binary"]
    assert [out.index(h) for h in helps] == sorted(out.index(h) for h in helps)


@pytest.mark.parametrize(
    "argv, module, handler",
    [
        (["convert", "in", "out"], convert_module, "convert"),
        (["c", "in", "out"], convert_module, "convert"),
        (["info", "in"], meshio._cli._info, "info"),
        (["i", "in"], meshio._cli._info, "info"),
        (["compress", "in"], quorvex._cli._compress, "compress"),
        (["decompress", "in"], quorvex._cli._decompress, "decompress"),
        (["ascii", "in"], quorvex._cli._ascii, "ascii"),
        (["a", "in"], quorvex._cli._ascii, "ascii"),
        (["binary", "in"], quorvex._cli._binary, "binary"),
        (["b", "in"], quorvex._cli._binary, "binary"),
    ],
)
def test_each_word_calls_its_handler_and_main_returns_its_result(monkeypatch, argv, module, handler):
    def recorder(args):
        return args

    # Looked up in its module at every call.
    monkeypatch.setattr(module, handler, recorder)
    args = main(argv)
    assert args.command == argv[0] and args.func is recorder and args.infile == "in"


def help_of(capsys, subcommand):
    with pytest.raises(SystemExit):
        main([subcommand, "-h"])
    return capsys.readouterr().out


@pytest.mark.parametrize("subcommand", SUBCOMMANDS)
def test_format_choices_are_the_registry_at_each_call(capsys, subcommand):
    readers = "{" + ",".join(sorted(meshio._helpers.reader_map)) + "}"
    assert "ansys" in readers and "permas" in readers
    assert "--input-format " + readers in help_of(capsys, subcommand)
    meshio.register_format("zz-late", [".zz-late"], lambda filename: None, {"zz-late": lambda *args: None})
    try:
        later = help_of(capsys, subcommand)
    finally:
        meshio.deregister_format("zz-late")
    assert "--input-format " + readers[:-1] + ",zz-late}" in later
    if subcommand == "convert":
        assert "--output-format " + "{" + ",".join(sorted(meshio._helpers._writer_map)) + ",zz-late}" in later


def test_only_compress_has_max(capsys):
    assert "--max, -max" in help_of(capsys, "compress")
    for subcommand in ["decompress", "ascii", "binary"]:
        assert "-max" not in help_of(capsys, subcommand)


# --- convert ------------------------------------------------------------------


def tetra(points=None, **kwargs):
    if points is None:
        points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    return meshio.Mesh(points, [("tetra", np.array([[0, 1, 2, 3]]))], **kwargs)


@pytest.fixture
def convert(monkeypatch, tmp_path):
    """Runs `convert` through main on a given mesh, in a folder of its own,
    with meshio's read and write replaced; returns the calls of both."""
    monkeypatch.chdir(tmp_path)

    def run(mesh, *options):
        calls = {"read": [], "write": []}

        def read(*args, **kwargs):
            calls["read"].append((args, kwargs))
            return mesh

        monkeypatch.setattr(convert_module, "read", read)
        monkeypatch.setattr(convert_module, "write", lambda *args, **kwargs: calls["write"].append((args, kwargs)))
        assert main(["convert", "in.vtu", "out.vtu"] + list(options)) is None
        assert len(calls["read"]) == 1 and len(calls["write"]) == 1
        return calls

    return run


@pytest.mark.parametrize(
    "options, read_format, write_keywords",
    [
        ([], None, {"file_format": None}),
        (["-i", "ansys", "-o", "permas"], "ansys", {"file_format": "permas"}),
        (["--input-format", "vtu", "--output-format", "ansys"], "vtu", {"file_format": "ansys"}),
        (["--ascii"], None, {"file_format": None, "binary": False}),
        (["-f", ".3e"], None, {"file_format": None, "float_fmt": ".3e"}),
        (["-a", "--float-format", "%.6f", "-o", "vtk"], None, {"file_format": "vtk", "float_fmt": "%.6f", "binary": False}),
    ],
)
def test_convert_passes_formats_and_writer_keywords(convert, options, read_format, write_keywords):
    mesh = tetra()
    calls = convert(mesh, *options)
    assert calls["read"] == [(("in.vtu",), {"file_format": read_format})]
    (args, kwargs), = calls["write"]
    # Written under the output's name in a folder of its own, then put in place.
    assert os.path.basename(args[0]) == "out.vtu" and args[1] is mesh
    assert list(kwargs.items()) == list(write_keywords.items())


def test_convert_makes_the_points_contiguous(convert):
    mesh = tetra(np.asfortranarray(np.eye(4, 3)))
    assert not mesh.points.flags.c_contiguous
    convert(mesh)
    assert mesh.points.flags.c_contiguous
    np.testing.assert_array_equal(mesh.points, np.eye(4, 3))


@pytest.mark.parametrize(
    "z, columns",
    [
        ([0.0, 0.0, 0.0, 0.0], 2),
        ([1e-14, -9.9e-14, 0.0, -0.0], 2),
        ([0.0, 1e-13, 0.0, 0.0], 3),
        ([0.0, 0.0, -1e-13, 0.0], 3),
        ([0.0, 0.0, 0.0, 5.0], 3),
    ],
)
def test_prune_z_0_threshold(convert, z, columns):
    points = np.column_stack([np.eye(4, 2), z])
    mesh = tetra(points.copy())
    convert(mesh, "--prune-z-0")
    np.testing.assert_array_equal(mesh.points, points[:, :columns])


@pytest.mark.parametrize("points", [np.eye(4, 2), np.zeros((0, 3))])
def test_prune_z_0_on_two_columns_and_on_no_points(convert, points):
    mesh = meshio.Mesh(points, [])
    convert(mesh, "-z")
    assert mesh.points.shape == (len(points), 2)


def test_without_prune_z_0_the_third_column_stays(convert):
    mesh = tetra(np.column_stack([np.eye(4, 2), np.zeros(4)]))
    convert(mesh)
    assert mesh.points.shape == (4, 3)


def mixed_mesh():
    """Blocks of three dimensions; points 0 and 6 are used only by lower ones."""
    points = np.arange(21, dtype=float).reshape(7, 3)
    cells = [
        ("line", np.array([[0, 1]])),
        ("tetra", np.array([[1, 2, 3, 4]], dtype=np.int32)),
        ("triangle", np.array([[1, 2, 3]])),
        ("vertex", np.array([[6]])),
        ("tetra", np.array([[2, 3, 4, 5]])),
    ]
    return meshio.Mesh(
        points,
        cells,
        point_data={"p": np.arange(7) * 10},
        cell_data={"c": [np.array([v]) for v in [10, 11, 12, 13, 14]]},
        point_sets={"ps": np.array([0, 2, 5, 6])},
        cell_sets={"cs": [np.array([0]), np.array([0]), np.array([], dtype=int), np.array([0]), np.array([0])]},
    )


def test_prune_keeps_the_highest_dimension_and_the_points_it_uses(convert):
    mesh = mixed_mesh()
    convert(mesh, "--prune")
    assert [block.type for block in mesh.cells] == ["tetra", "tetra"]
    np.testing.assert_array_equal(mesh.cells[0].data, [[0, 1, 2, 3]])
    np.testing.assert_array_equal(mesh.cells[1].data, [[1, 2, 3, 4]])
    assert mesh.cells[0].data.dtype == np.int32
    np.testing.assert_array_equal(mesh.points, np.arange(3, 18).reshape(5, 3))
    np.testing.assert_array_equal(mesh.point_data["p"], [10, 20, 30, 40, 50])
    assert [list(v) for v in mesh.cell_data["c"]] == [[11], [14]]
    assert [list(v) for v in mesh.cell_sets["cs"]] == [[0], [0]]
    np.testing.assert_array_equal(mesh.point_sets["ps"], [1, 4])


def test_prune_then_prune_z_0_sees_the_remaining_points(convert):
    points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [5.0, 5.0, 5.0]])
    mesh = meshio.Mesh(points, [("triangle", np.array([[0, 1, 2]])), ("vertex", np.array([[3]]))])
    convert(mesh, "-z", "-p")
    np.testing.assert_array_equal(mesh.points, points[:3, :2])


def test_prune_of_a_mesh_whose_points_are_all_used_keeps_them(convert):
    mesh = tetra(point_data={"p": np.arange(4)})
    points = mesh.points
    convert(mesh, "-p")
    np.testing.assert_array_equal(mesh.points, points)
    np.testing.assert_array_equal(mesh.point_data["p"], np.arange(4))


def test_mesh_methods_of_that_name_are_called_where_the_mesh_has_them(convert):
    calls = []

    class OwnMethods(meshio.Mesh):
        def prune(self):
            calls.append("prune")

        def sets_to_int_data(self):
            calls.append("sets_to_int_data")

        def int_data_to_sets(self):
            calls.append("int_data_to_sets")

    mesh = OwnMethods(np.eye(4, 3), [("tetra", np.array([[0, 1, 2, 3]]))])
    convert(mesh, "-d", "-s", "-p")
    assert calls == ["prune", "sets_to_int_data", "int_data_to_sets"]


def sets_mesh():
    return meshio.Mesh(
        np.eye(4, 3),
        [("triangle", np.array([[0, 1, 2], [1, 2, 3]]))],
        point_sets={"a": np.array([0, 1]), "b": np.array([2, 3])},
        cell_sets={"x": [np.array([0])], "y": [np.array([1])]},
    )


def test_sets_to_int_data(convert):
    mesh = sets_mesh()
    convert(mesh, "--sets-to-int-data")
    assert mesh.point_sets == {} and mesh.cell_sets == {}
    assert list(mesh.point_data) == ["a-b"] and list(mesh.cell_data) == ["x-y"]
    np.testing.assert_array_equal(mesh.point_data["a-b"], [0, 0, 1, 1])
    np.testing.assert_array_equal(mesh.cell_data["x-y"][0], [0, 1])


def test_int_data_to_sets_converts_the_integer_entries_and_leaves_the_others(convert):
    temperature = np.array([0.5, 1.5, 2.5, 3.5])
    mixed = [np.array([1, 0]), np.array([0.5])]
    mesh = meshio.Mesh(
        np.eye(4, 3),
        [("triangle", np.array([[0, 1, 2], [1, 2, 3]])), ("line", np.array([[0, 3]]))],
        point_data={"a-b": np.array([0, 0, 1, 1]), "temp": temperature, "c-d": np.array([1, 0, 1, 0], np.uint8)},
        cell_data={"x-y": [np.array([1, 0]), np.array([1], np.int32)], "mixed": mixed},
    )
    convert(mesh, "--int-data-to-sets")
    assert list(mesh.point_data) == ["temp"] and mesh.point_data["temp"] is temperature
    assert list(mesh.cell_data) == ["mixed"] and mesh.cell_data["mixed"] is mixed
    assert {k: list(v) for k, v in mesh.point_sets.items()} == {"a": [0, 1], "b": [2, 3], "c": [1, 3], "d": [0, 2]}
    assert {k: [list(x) for x in v] for k, v in mesh.cell_sets.items()} == {"x": [[1], []], "y": [[0], [0]]}


def test_sets_to_int_data_runs_before_int_data_to_sets(convert):
    mesh = sets_mesh()
    convert(mesh, "-d", "-s")
    assert mesh.point_data == {} and mesh.cell_data == {}
    assert {k: list(v) for k, v in mesh.point_sets.items()} == {"a": [0, 1], "b": [2, 3]}
    assert {k: [list(x) for x in v] for k, v in mesh.cell_sets.items()} == {"x": [[0]], "y": [[1]]}


# meshio names a set after the value alone where the array's name does not
# give one name per value; a set that would replace another is refused.
def test_int_data_to_sets_refuses_two_arrays_that_make_one_set(tmp_path):
    source, target = tmp_path / "in.vtu", tmp_path / "out.vtu"
    meshio.write(
        str(source),
        meshio.Mesh(
            np.arange(18, dtype=float).reshape(6, 3),
            [("triangle", np.array([[0, 1, 2], [3, 4, 5]]))],
            point_data={"ids": np.array([1, 1, 2, 2, 3, 3]), "flags": np.array([0, 1, 0, 1, 0, 1])},
        ),
    )
    code = "import sys\nfrom quorvex._cli import main\nsys.exit(main(['convert', %r, %r, '-d']))"
    result = run_python(code % (str(source), str(target)), check=False)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == (
        "Cannot convert point data 'ids' and 'flags' to sets: both make a point set named 'set-key-1'.\n"
    )
    assert not target.exists()


# A conversion between sets and data that would replace what the mesh has
# is refused before anything is written.
@pytest.mark.parametrize(
    "option, data, message",
    [
        (
            "-d",
            {"cell_data": {"a-b": [np.array([1, 2])], "b-c": [np.array([2, 1])]}},
            "Cannot convert cell data 'a-b' and 'b-c' to sets: both make a cell set named 'b'.",
        ),
        (
            "-d",
            {"point_data": {"x-a": np.array([0, 0, 1, 1])}, "point_sets": {"a": np.array([3])}},
            "Cannot convert point data 'x-a' to sets: it makes a point set named 'a', which the mesh already has.",
        ),
        (
            "-s",
            {"cell_data": {"mat": [np.array([7, 9])]}, "cell_sets": {"mat": [np.array([0, 1])]}},
            "Cannot convert cell sets 'mat' to data: they make cell data named 'mat', which the mesh already has.",
        ),
        (
            "-s",
            {"point_data": {"a-b": np.arange(4.0)}, "point_sets": {"a": np.array([0, 1]), "b": np.array([2, 3])}},
            "Cannot convert point sets 'a', 'b' to data: they make point data named 'a-b', which the mesh already has.",
        ),
    ],
    ids=["two cell arrays", "a set of the mesh", "cell data of the mesh", "point data of the mesh"],
)
def test_a_conversion_that_would_replace_what_the_mesh_has_is_refused(monkeypatch, capsys, option, data, message):
    mesh = meshio.Mesh(np.eye(4, 3), [("triangle", np.array([[0, 1, 2], [1, 2, 3]]))], **data)
    written = []
    monkeypatch.setattr(convert_module, "read", lambda *args, **kwargs: mesh)
    monkeypatch.setattr(convert_module, "write", lambda *args, **kwargs: written.append(args))
    with pytest.raises(SystemExit) as info:
        main(["convert", "in.vtu", "out.vtu", option])
    assert info.value.code == 1 and written == []
    assert capsys.readouterr() == ("", message + "\n")


def test_point_and_cell_sets_of_one_name_are_apart(convert):
    mesh = meshio.Mesh(
        np.eye(4, 3),
        [("triangle", np.array([[0, 1, 2], [1, 2, 3]]))],
        point_data={"t": np.array([5, 5, 5, 5])},
        cell_data={"t": [np.array([5, 5])]},
    )
    convert(mesh, "-d")
    assert {k: list(v) for k, v in mesh.point_sets.items()} == {"t": [0, 1, 2, 3]}
    assert {k: [list(x) for x in v] for k, v in mesh.cell_sets.items()} == {"t": [[0, 1]]}


@pytest.mark.parametrize(
    "options, output_format",
    [([], None), (["-i", "ansys", "-o", "vtu"], "vtu"), (["--ascii"], None), (["-a", "-o", "vtk"], "vtk")],
)
def test_convert_files(tmp_path, options, output_format):
    points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    source = str(tmp_path / "in.msh")
    quorvex.write(source, tetra(points), file_format="ansys")
    target = str(tmp_path / "out.vtu")
    assert main(["convert", source, target] + options) is None
    result = meshio.read(target, file_format=output_format)
    np.testing.assert_array_equal(result.points, points)
    np.testing.assert_array_equal(result.cells[0].data, [[0, 1, 2, 3]])
    with open(target, "rb") as f:
        text = f.read()
    if "-a" in options or "--ascii" in options:
        assert b"ASCII" in text or b'format="ascii"' in text
    else:
        assert b'format="ascii"' not in text


@pytest.mark.parametrize(
    "argv, error",
    [
        (["convert", "{tmp}/missing.vtu", "{tmp}/out.vtu"], meshio.ReadError),
        (["convert", "{tmp}/in.vtu", "{tmp}/out.unknown"], meshio.ReadError),
        (["convert", "{tmp}/in.vtu", "{tmp}/out.vtu", "-o", "ansys", "-f", ".3e"], TypeError),
    ],
)
def test_convert_errors_pass_through(tmp_path, argv, error):
    meshio.write(str(tmp_path / "in.vtu"), tetra())
    with pytest.raises(error):
        main([a.format(tmp=tmp_path) for a in argv])
    assert not (tmp_path / "out.vtu").exists()


# Onto its own input, by any name, convert rewrites the file: whole, or as
# it was when the writer fails.
@pytest.mark.parametrize("name", ["mesh.vtu", "again.vtu", "link.vtu"], ids=["same path", "hard link", "symlink"])
@pytest.mark.parametrize("fails", [False, True], ids=["written", "writer fails"])
def test_convert_onto_its_own_input_is_a_rewrite(tmp_path, monkeypatch, name, fails):
    source = tmp_path / "mesh.vtu"
    meshio.write(str(source), tetra(), binary=False)
    original = source.read_bytes()
    target = tmp_path / name
    if name == "again.vtu":
        os.link(str(source), str(target))
    elif name == "link.vtu":
        target.symlink_to(source)
    held, inode = sorted(os.listdir(str(tmp_path))), source.stat().st_ino
    if fails:
        def write(filename, *args, **kwargs):
            with open(filename, "wb") as f:
                f.write(b"half a mesh")
            raise RuntimeError("disk full")

        monkeypatch.setattr(convert_module, "write", write)
        with pytest.raises(RuntimeError, match="disk full"):
            main(["convert", str(source), str(target)])
        assert source.read_bytes() == original
    else:
        assert main(["convert", str(source), str(target)]) is None
        assert b'format="binary"' in source.read_bytes()
        np.testing.assert_array_equal(meshio.read(str(target)).points, tetra().points)
    assert sorted(os.listdir(str(tmp_path))) == held and target.read_bytes() == source.read_bytes()
    assert target.is_symlink() == (name == "link.vtu")
    if name == "again.vtu":
        assert source.stat().st_ino == inode
