"""PERMAS dat files: the reader, its element tables and the writer."""
import inspect
import io
import logging

import meshio
import numpy as np
import pytest

import quorvex
from conftest import FORMS, array_forms, outcome
from quorvex._exceptions import ReadError
from quorvex.io import permas

HEADER = "!PERMAS DataFile Version 18.0\n!written by meshio v" + quorvex.__version__ + "\n"
FRAME = "$ENTER COMPONENT NAME=DFLT_COMP\n$STRUCTURE\n"
TRAILER = "$END STRUCTURE\n$EXIT COMPONENT\n$FIN\n"

NODES = "$COOR\n1 0.0 0.0 0.0\n2 1.0 0.0 0.0\n3 0.0 1.0 0.0\n4 0.0 0.0 1.0\n"


def dat(text, tmp_path, name="mesh.post", encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
    return str(path)


def cells_of(mesh):
    return [(block.type, block.data.tolist()) for block in mesh.cells]


# --- the module ---------------------------------------------------------------------


def test_module_attributes_and_signatures():
    assert permas.__doc__ == "\nI/O for PERMAS dat files.\n"
    assert not hasattr(permas, "__all__")
    signatures = {
        "read": "(filename)",
        "read_buffer": "(f)",
        "_read_nodes": "(f)",
        "_read_cells": "(f, line0, point_gids)",
        "get_param_map": "(word, required_keys=None)",
        "read_set": "(f, params_map)",
        "write": "(filename, mesh)",
    }
    for name, signature in signatures.items():
        function = getattr(permas, name)
        assert str(inspect.signature(function)) == signature, name
        assert function.__module__ == "quorvex.io.permas"
    assert permas.read.__doc__ == "Reads a PERMAS dat file."
    assert permas.get_param_map.__doc__.strip().splitlines()[0] == "get the optional arguments on a line"
    assert [f.__doc__ for f in (permas.read_buffer, permas._read_nodes, permas.write)] == [None] * 3


def test_element_tables():
    table = permas.permas_to_meshio_type
    assert len(table) == 41
    assert list(table)[:4] == ["PLOT1", "PLOTL2", "FLA2", "FLA3"] and list(table)[-3:] == ["PYRA5", "PENTA6", "PENTA15"]
    assert table["QUAMS9"] == "quad9" and table["HEXE27"] == "hexahedron27" and table["LOADA6"] == "triangle6"
    assert list(permas.meshio_to_permas_type.items()) == [
        ("vertex", "PLOT1"), ("line", "FSCPIPE2"), ("line3", "PLOTL3"), ("quad", "SHELL4"), ("quad8", "QUAMS8"),
        ("quad9", "QUAMS9"), ("triangle", "TRIMS3"), ("triangle6", "TRIMS6"), ("hexahedron", "HEXFO8"),
        ("hexahedron20", "HEXE20"), ("hexahedron27", "HEXE27"), ("tetra", "TET4"), ("tetra10", "TET10"),
        ("pyramid", "PYRA5"), ("wedge", "PENTA6"), ("wedge15", "PENTA15"),
    ]


def test_registration():
    helpers = meshio._helpers
    assert helpers.reader_map["permas"] is permas.read
    assert helpers._writer_map["permas"] is permas.write
    for extension in [".post", ".post.gz", ".dato", ".dato.gz"]:
        assert "permas" in helpers.extension_to_filetypes[extension]


def test_tables_are_looked_up_at_every_call(tmp_path, monkeypatch):
    monkeypatch.setitem(permas.permas_to_meshio_type, "MYTRI", "triangle")
    monkeypatch.setitem(permas.meshio_to_permas_type, "line", "BEAM2")
    mesh = permas.read(dat(NODES + "$ELEMENT TYPE=MYTRI\n1 1 2 3\n", tmp_path))
    assert cells_of(mesh) == [("triangle", [[0, 1, 2]])]
    path = str(tmp_path / "out.post")
    permas.write(path, quorvex.Mesh(np.eye(3), [("line", [[0, 1]])]))
    assert "$ELEMENT TYPE=BEAM2\n" in open(path).read()


# --- reading ------------------------------------------------------------------------


def test_reads_points_and_blocks(tmp_path):
    mesh = permas.read(dat(HEADER + FRAME + NODES + "!\n$ELEMENT TYPE=TET4\n1 1 2 3 4\n!\n$ELEMENT TYPE=TRIA3\n"
                           "7 1 2 3\n8 2 3 4\n" + TRAILER, tmp_path))
    assert isinstance(mesh, quorvex.Mesh)
    assert mesh.points.dtype == np.float64
    np.testing.assert_array_equal(mesh.points, [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
    assert cells_of(mesh) == [("tetra", [[0, 1, 2, 3]]), ("triangle", [[0, 1, 2], [1, 2, 3]])]
    assert mesh.cells[0].data.dtype == np.dtype(int)
    assert (mesh.point_data, mesh.cell_data, mesh.field_data, mesh.point_sets, mesh.cell_sets) == ({},) * 5


@pytest.mark.parametrize(
    "text, cells",
    [
        # keywords in any case, as prefixes, without "$"
        ("$coor\n1 0 0 0\n2 1 0 0\n$element type=plotl2\n1 1 2\n", [("line", [[0, 1]])]),
        ("$COORDINATES\n1 0 0 0\n2 1 0 0\n$ELEMENTS TYPE=PLOTL2\n1 1 2\n", [("line", [[0, 1]])]),
        ("COOR\n1 0 0 0\n2 1 0 0\n!\nELEMENT TYPE=PLOTL2\n1 1 2\n", [("line", [[0, 1]])]),
        # ids in any order and any numbering; element ids need not be numbers
        ("$COOR\n10 0 0 0\n-3 1 0 0\n7 0 1 0\n$ELEMENT TYPE=TRIA3\nfirst 7 -3 10\n", [("triangle", [[2, 1, 0]])]),
        # fields of element lines are separated by runs of spaces
        ("$COOR\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$ELEMENT TYPE=TRIA3 PART=A\n1   3  2    1  \n", [("triangle", [[2, 1, 0]])]),
        # continuation lines, with the marker apart or attached
        ("$COOR\n" + "".join("%d 0 0 0\n" % i for i in range(1, 8)) +
         "$ELEMENT TYPE=PLOTL2\n1 1 2 3 4 !\n1 5 6 7\n2 1 2 3 4!\n2 5 6 7\n",
         [("line", [[0, 1, 2, 3, 4, 5, 6], [0, 1, 2, 3, 4, 5, 6]])]),
        # a separator line inside an element block neither adds nor ends an element
        ("$COOR\n1 0 0 0\n2 1 0 0\n$ELEMENT TYPE=PLOTL2\n1 1 !\n!\n1 2\n", [("line", [[0, 1]])]),
        # a last element line ending in "!" is dropped; so is the line ending the file
        ("$COOR\n1 0 0 0\n2 1 0 0\n$ELEMENT TYPE=PLOTL2\n1 1 2\n2 2 1 !", [("line", [[0, 1]])]),
        # a second node block replaces the first
        ("$COOR\n1 0 0 0\n2 1 0 0\n$COOR\n5 1 1 1\n6 2 2 2\n$ELEMENT TYPE=PLOTL2\n1 6 5\n", [("line", [[1, 0]])]),
        # unknown keywords and the data lines after them are passed over
        ("$COOR\n1 0 0 0\n2 1 0 0\n$MATERIAL\nE 1.0\n $COOR\n$ELEMENT TYPE=PLOTL2\n1 1 2\n", [("line", [[0, 1]])]),
        # sets are read and checked, not kept
        ("$COOR\n1 0 0 0\n2 1 0 0\n$NSET=LEFT\n1 2\n$ESET=E\n1\n$ELEMENT TYPE=PLOTL2\n1 1 2\n", [("line", [[0, 1]])]),
        # universal newlines
        ("$COOR\r\n1 0 0 0\r2 1 0 0\r\n$ELEMENT TYPE=PLOTL2\r\n1 1 2\r\n", [("line", [[0, 1]])]),
    ],
)
def test_reading_cases(tmp_path, text, cells):
    path = dat(text, tmp_path)
    mesh = permas.read(path)
    assert cells_of(mesh) == cells
    # A Python text stream gives the same mesh.
    with open(path) as f:
        again = permas.read_buffer(f)
    assert cells_of(again) == cells
    np.testing.assert_array_equal(again.points, mesh.points)


def test_empty_element_block_and_node_ids_of_any_size(tmp_path):
    big = 2 ** 70
    mesh = permas.read(dat("$COOR\n%d 0 0 0\n5 1 1 1\n$ELEMENT TYPE=PLOT1\n$ELEMENT TYPE=PLOT1\n1 %d\n2 5\n" % (big, big),
                           tmp_path))
    assert mesh.cells[0].data.shape == (0,)
    assert cells_of(mesh)[1] == ("vertex", [[0], [1]])


def test_a_node_id_given_twice_names_its_later_line(tmp_path):
    mesh = permas.read(dat("$COOR\n1 0 0 0\n1 5 5 5\n$ELEMENT TYPE=PLOT1\n1 1\n", tmp_path))
    assert len(mesh.points) == 2 and cells_of(mesh) == [("vertex", [[1]])]


def test_post_gz_files_are_plain_text(tmp_path):
    mesh = permas.read(dat(NODES, tmp_path, name="mesh.post.gz"))
    assert len(mesh.points) == 4


def test_file_that_is_not_utf8_fails_as_the_interpreters_text_stream_does(tmp_path):
    for text in [b"$COOR\n1 0 0 0\n! caf\xe9\n", b"$COOR\n1 0 0 0\n1.5x 0 0 0\n" + b"!" * 100 + b"\xff\n"]:
        path = dat(text, tmp_path)
        with pytest.raises(Exception) as ours:
            permas.read(path)
        with open(path) as f, pytest.raises(Exception) as theirs:
            permas.read_buffer(f)
        assert type(ours.value) is type(theirs.value) and str(ours.value) == str(theirs.value)


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("", ReadError, "No node block ($COOR) in the file."),
        ("$STRUCTURE\n! nothing\n", ReadError, "No node block ($COOR) in the file."),
        ("$ELEMENT TYPE=PLOT1\n1 1\n$COOR\n1 0 0 0\n", ReadError, "Element block before the first node block ($COOR)."),
        ("$COOR\n1 0 0 0\n\n", ValueError, lambda: int("")),
        ("$COOR\n1 0 0 x\n", ValueError, lambda: float("x")),
        ("$COOR\n1  0 0 0\n", ValueError, lambda: float("")),
        ("$COOR\n1\t0 0 0\n", ValueError, lambda: int("1\t0")),
        ("$COOR\n1 0 0 0\n$ELEMENT\n", IndexError, "list index out of range"),
        ("$COOR\n1 0 0 0\n$ELEMENT TYPE\n", IndexError, "list index out of range"),
        ("$COOR\n1 0 0 0\n$ELEMENT NAME=A TYPE=TET4\n", ReadError, "NAME=A"),
        ("$COOR\n1 0 0 0\n$ELEMENT TYPE=FOO\n", ReadError, "Element type not available: FOO"),
        ("$COOR\n1 0 0 0\n$ELEMENT TYPE=PLOT1\n1 x\n", ValueError, lambda: int("x")),
        ("$COOR\n1 0 0 0\n$ELEMENT TYPE=PLOT1\n1 2\n", KeyError, "2"),
        ("$COOR\n1 0 0 0\n2 1 0 0\n! end\n3 0 1 0\n$ELEMENT TYPE=PLOT1\n1 3\n", KeyError, "3"),
        ("$COOR\n1 0 0 0\n$NSET=A=B\n", ReadError, "['NSET', 'A', 'B\\n']"),
        ("$COOR\n1 0 0 0\n$NSET NAME=A\n1\n", RuntimeError, "NSET not found in NSET NAME=A\n\n"),
        ("$COOR\n1 0 0 0\n$ESET=A\n1 ! x\n", ValueError, lambda: int("!")),
    ],
)
def test_reading_errors(tmp_path, text, error, message):
    if callable(message):  # the interpreter's own wording
        with pytest.raises(error) as expected:
            message()
        message = str(expected.value)
    path = dat(text, tmp_path)
    with pytest.raises(error) as info:
        permas.read(path)
    assert (str(info.value.args[0]) if info.value.args else "") == message
    if error is ReadError and message.startswith("["):
        assert isinstance(info.value.args[0], list)


def test_rows_that_numpy_cannot_stack(tmp_path):
    ragged_nodes = dat("$COOR\n1 0 0 0\n2 1 0\n", tmp_path)
    assert outcome(lambda: permas.read(ragged_nodes))[0] is ValueError
    # NumPy before 1.24 makes an object array of ragged rows, with a warning.
    path = dat("$COOR\n1 0 0 0\n2 1 0 0\n$ELEMENT TYPE=PLOTL2\n1 1 2\n2 2\n", tmp_path, name="ragged.post")
    assert outcome(lambda: permas.read(path).cells[0].data.dtype) == outcome(lambda: np.array([[0, 1], [1]]).dtype)


# --- the block readers on text streams ---------------------------------------------


def test_read_nodes_leaves_the_stream_at_the_ending_line():
    f = io.StringIO("3 0 0 0\n1 1.5 2 3\n!\n$ELEMENT\n")
    points, point_gids = permas._read_nodes(f)
    np.testing.assert_array_equal(points, [[0, 0, 0], [1.5, 2, 3]])
    assert point_gids == {3: 0, 1: 1} and list(point_gids) == [3, 1]
    assert f.readline() == "!\n"


def test_read_nodes_of_an_empty_block():
    points, point_gids = permas._read_nodes(io.StringIO(""))
    assert points.shape == (0,) and points.dtype == np.float64 and point_gids == {}


def test_read_cells_with_any_mapping():
    f = io.StringIO("1 7 8\n2 8 7\n$END\n")
    cell_type, data = permas._read_cells(f, "ELEMENT TYPE=PLOTL2=X\n", {7: 10, 8: 20})
    assert cell_type == "line" and data.tolist() == [[10, 20], [20, 10]]
    assert f.readline() == "$END\n"


@pytest.mark.parametrize(
    "word, required, expected",
    [
        ("elset,instance=dummy2,generate", None, {"elset": None, "instance": "dummy2", "generate": None}),
        ("NSET = A , TYPE=X,NSET=B\n", ["NSET"], {"NSET": "B", "TYPE": "X"}),
        ("Name=Mixed,case", [], {"Name": "Mixed", "case": None}),
    ],
)
def test_get_param_map(word, required, expected):
    result = permas.get_param_map(word, required_keys=required)
    assert result == expected and list(result) == list(expected)


def test_get_param_map_errors():
    with pytest.raises(RuntimeError) as info:
        permas.get_param_map("elset,instance=dummy2,generate", required_keys=["NSET", "ESET"])
    assert str(info.value) == ("NSET not found in elset,instance=dummy2,generate\n"
                               "ESET not found in elset,instance=dummy2,generate\n")
    with pytest.raises(ReadError) as info:
        permas.get_param_map("a=b=c")
    assert info.value.args == (["a", "b", "c"],)


def test_read_set():
    f = io.StringIO("1 10 3\n$ELEMENT TYPE=TET4\n")
    ids = permas.read_set(f, {"generate": None})
    assert ids.tolist() == [1, 4, 7]
    assert f.readline() == "$ELEMENT TYPE=TET4\n"
    ids = permas.read_set(io.StringIO("10 3\n1 3\n"), {})
    assert ids.dtype == np.int32 and ids.tolist() == [1, 3, 10]
    with pytest.raises(ReadError) as info:
        permas.read_set(io.StringIO("1 2\n"), {"generate": None})
    assert info.value.args == ([1, 2],)


# --- writing -------------------------------------------------------------------------


def test_the_fifteen_line_example(tmp_path):
    path = str(tmp_path / "out.post")
    mesh = quorvex.Mesh(np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]), [("tetra", np.array([[0, 1, 2, 3]]))])
    assert permas.write(path, mesh) is None
    with open(path, "rb") as f:
        assert f.read() == (HEADER + FRAME + NODES + "!\n$ELEMENT TYPE=TET4\n1 1 2 3 4\n" + TRAILER).encode()


def written(tmp_path, mesh):
    path = str(tmp_path / "out.dato")
    permas.write(path, mesh)
    with open(path) as f:
        return f.read()


def test_blocks_and_element_ids(tmp_path):
    mesh = quorvex.Mesh(np.zeros((3, 3)), [("triangle", np.zeros((3, 3), dtype=int)),
                                           ("line", np.empty((0, 2), dtype=int)),
                                           ("triangle", np.zeros((2, 3), dtype=np.int32))])
    lines = written(tmp_path, mesh).splitlines()
    assert lines[8:] == ["!", "$ELEMENT TYPE=TRIMS3", "1 1 1 1", "2 1 1 1", "3 1 1 1", "!", "$ELEMENT TYPE=FSCPIPE2",
                         "!", "$ELEMENT TYPE=TRIMS3", "4 1 1 1", "5 1 1 1", "$END STRUCTURE", "$EXIT COMPONENT", "$FIN"]
    assert written(tmp_path, quorvex.Mesh(np.zeros((1, 3)), [])) == HEADER + FRAME + "$COOR\n1 0.0 0.0 0.0\n" + TRAILER


@pytest.mark.parametrize(
    "cell_type, nodes, line",
    [
        ("triangle6", 6, "1 1 4 2 5 3 6"),
        ("quad9", 9, "1 1 5 2 8 9 6 4 7 3"),
        ("wedge15", 15, "1 1 7 2 8 3 9 10 11 12 4 13 5 14 6 15"),
        ("tetra10", 10, "1 1 5 2 6 3 7 8 9 10 4"),
        ("tetra", 4, "1 1 2 3 4"),
        ("hexahedron20", 20, "1 " + " ".join(str(i) for i in range(1, 21))),
        ("quad8", 8, "1 1 2 3 4 5 6 7 8"),
    ],
)
def test_node_order_of_element_lines(tmp_path, cell_type, nodes, line):
    block = meshio.CellBlock("line", np.arange(nodes).reshape(1, nodes))
    block.type = cell_type  # meshio does not know every type the format has
    mesh = quorvex.Mesh(np.zeros((nodes, 3)), [])
    mesh.cells = [block]
    assert written(tmp_path, mesh).splitlines()[5 + nodes + 2] == line


def test_two_dimensional_points_get_a_zero_third_coordinate(tmp_path, caplog):
    mesh = quorvex.Mesh(np.array([[0.5, 1.0], [2.0, 3.0]]), [])
    with caplog.at_level(logging.WARNING):
        text = written(tmp_path, mesh)
    assert text.splitlines()[5:7] == ["1 0.5 1.0 0.0", "2 2.0 3.0 0.0"]
    assert [(r.levelname, r.name, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "root", "PERMAS requires 3D points, but 2D points given. Appending 0 third component.")]
    assert mesh.points.shape == (2, 2)
    mesh = quorvex.Mesh(np.array([[1, 2], [3, 4]], dtype=np.int32), [])
    assert written(tmp_path, mesh).splitlines()[5:7] == ["1 1 2 0", "2 3 4 0"]


@pytest.fixture(params=[False, "2.2"], ids=["default printing", "legacy printing 2.2"])
def legacy_printing(request):
    # NumPy 2.3 lays out float32 and float16 from 1e6 and 1e3 on in exponent
    # notation, unless its print options ask for the layout of 2.2.
    with np.printoptions():
        result, warned = outcome(lambda: np.set_printoptions(legacy=request.param))
        if result is not None or warned:
            pytest.skip("this NumPy has no legacy printing " + request.param)
        yield


def test_coordinates_are_str_of_each_element(tmp_path, legacy_printing):
    rng = np.random.default_rng(7)
    values = np.concatenate([rng.standard_normal(300) * 10.0 ** rng.integers(-20, 20, 300),
                             [0.0, -0.0, 1e16, 1e-4, 1e-5, 0.1, np.nan, np.inf, -np.inf, 5e-324, 123456789.0, 2.5]])
    for dtype in [np.float64, np.float32, np.int64, np.uint16, np.float16, np.bool_]:
        with np.errstate(all="ignore"):
            points = values[: len(values) // 4 * 4].astype(dtype).reshape(-1, 4)
        lines = written(tmp_path, quorvex.Mesh(points, [])).splitlines()[5:5 + len(points)]
        assert lines == ["%d %s %s %s" % (k + 1, x[0], x[1], x[2]) for k, x in enumerate(points)], dtype


def node_lines(points):
    return ["%d %s %s %s" % (k + 1, x[0], x[1], x[2]) for k, x in enumerate(points)]


@pytest.mark.parametrize("form", FORMS)
def test_arrays_of_every_form_are_written_as_str_gives_their_elements(tmp_path, form):
    rng = np.random.default_rng(9)
    points = array_forms(rng.standard_normal((40, 3)), np.eye(40, 3))[form]
    cells = array_forms(rng.integers(0, 40, (30, 3)), False)[form]
    mesh = quorvex.Mesh(np.zeros((1, 3)), [("triangle", [[0, 0, 0]])])
    mesh.points, mesh.cells[0].data = points, cells  # the constructor would unmask them
    lines = written(tmp_path, mesh).splitlines()
    assert lines[5:45] == node_lines(points)
    assert lines[47:-3] == ["%d %s" % (e + 1, " ".join(str(v + 1) for v in row.tolist())) for e, row in enumerate(cells)]
    if form == "masked":
        assert lines[5].split()[1] == "--"


def test_coordinates_follow_numpys_print_options(tmp_path):
    mesh = quorvex.Mesh(np.array([[0.1 + 0.2, 1 / 3, 2.0]]), [])
    with np.printoptions(legacy="1.13"):
        assert written(tmp_path, mesh).splitlines()[5] == node_lines(mesh.points)[0] == "1 0.3 0.333333333333 2.0"
    assert written(tmp_path, mesh).splitlines()[5] == "1 0.30000000000000004 0.3333333333333333 2.0"


def test_writing_errors(tmp_path):
    path = str(tmp_path / "bad.post")
    mesh = quorvex.Mesh(np.zeros((3, 3)), [("triangle", [[0, 1, 2]]), ("polygon", [[0, 1, 2]])])
    with pytest.raises(KeyError) as info:
        permas.write(path, mesh)
    assert info.value.args == ("polygon",)
    assert open(path).read().endswith("$ELEMENT TYPE=TRIMS3\n1 1 2 3\n!\n")
    with pytest.raises(IndexError):
        permas.write(path, quorvex.Mesh(np.zeros((2, 1)), []))
    assert open(path).read() == HEADER + FRAME + "$COOR\n"


# --- round trips ---------------------------------------------------------------------

WRITABLE = ["vertex", "line", "line3", "quad", "quad8", "quad9", "triangle", "triangle6", "hexahedron", "hexahedron20",
            "hexahedron27", "tetra", "tetra10", "pyramid", "wedge"]


def test_round_trip_of_every_cell_type(tmp_path):
    rng = np.random.default_rng(3)
    points = rng.standard_normal((30, 3))
    cells = []
    for cell_type in WRITABLE:
        nodes = meshio._common.num_nodes_per_cell[cell_type]
        cells.append((cell_type, np.array([rng.permutation(30)[:nodes] for _ in range(3)])))
    path = str(tmp_path / "all.post")
    permas.write(path, quorvex.Mesh(points, cells))
    mesh = quorvex.read(path)
    np.testing.assert_array_equal(mesh.points, points)
    assert cells_of(mesh) == [(t, d.tolist()) for t, d in cells]


def test_files_written_by_meshios_own_writer(tmp_path):
    from meshio.permas import _permas

    points = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]])
    cells = [("tetra", [[0, 1, 2, 3]]), ("triangle", [[0, 1, 2], [1, 2, 4]])]
    path = str(tmp_path / "meshio.post")
    _permas.write(path, meshio.Mesh(points, cells))
    mesh = permas.read(path)
    np.testing.assert_array_equal(mesh.points, points)
    assert cells_of(mesh) == [(t, d) for t, d in cells]


def test_set_ids_beyond_32_bits_get_numpys_outcome():
    # NumPy 1 wraps them (with a warning since 1.24); NumPy 2 raises OverflowError.
    f = io.StringIO("1 %d\n" % 2 ** 40)
    expected = outcome(lambda: np.unique(np.array([1, 2 ** 40], dtype="int32")).tolist())
    assert outcome(lambda: permas.read_set(f, {}).tolist()) == expected


def test_files_in_another_default_encoding_are_decoded_by_it(tmp_path, monkeypatch):
    import builtins

    path = dat("! caf\xe9\n$COOR\n1 0 0 0\n! \xe9\n$ELEMENT TYPE=PLOT1\n1 1\n", tmp_path, encoding="latin-1")
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda name, mode="r": real_open(name, mode, encoding="latin-1"))
    assert cells_of(permas.read(path)) == [("vertex", [[0]])]
