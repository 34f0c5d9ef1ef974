"""Writing ANSYS msh files, reading them back, and the format's registration."""
import inspect
import io
import pathlib

import meshio
import numpy as np
import pytest
from meshio.ansys import _ansys as meshio_ansys

import quorvex
import quorvex.io.ansys as ansys
from conftest import FORMS, array_forms
from quorvex._exceptions import WriteError

HEADER = ('(1 "meshio ' + quorvex.__version__ + '")\n').encode()
TRIANGLE_2D = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])


def written(tmp_path, mesh, *args, **kwargs):
    path = tmp_path / "out.msh"
    assert ansys.write(str(path), mesh, *args, **kwargs) is None
    return path.read_bytes()


def savetxt(array, fmt):
    out = io.BytesIO()
    np.savetxt(out, array, fmt=fmt)
    return out.getvalue()


def test_the_twelve_line_example(tmp_path):
    mesh = meshio.Mesh(TRIANGLE_2D, [("triangle", np.array([[0, 1, 2]]))])
    assert written(tmp_path, mesh, binary=False).split(b"\n") == [
        HEADER[:-1],
        b"(2 2)",
        b"(10 (0 1 3 0))",
        b"(12 (0 1 1 0))",
        b"(10 (1 1 3 1 2)(",
        b"0.0000000000000000e+00 0.0000000000000000e+00",
        b"1.0000000000000000e+00 0.0000000000000000e+00",
        b"0.0000000000000000e+00 1.0000000000000000e+00",
        b"))",
        b"(12 (1 1 1 1 1)(",
        b"1 2 3",
        b"))",
        b"",
    ]


def test_the_header_names_meshio_with_our_version(tmp_path):
    assert written(tmp_path, meshio.Mesh(TRIANGLE_2D, [])).startswith(b'(1 "meshio ' + quorvex.__version__.encode())


def ascii_nodes(points):
    n, d = points.shape
    return ("(10 (1 1 %x 1 %x)(\n" % (n, d)).encode() + savetxt(points, "%.16e") + b"))\n"


def binary_nodes(points):
    n, d = points.shape
    return ("(3010 (1 1 %x 1 %x)(\n" % (n, d)).encode() + points.tobytes() + b"\n)End of Binary Section 3010)\n"


TEN = np.arange(20.0).reshape(10, 2)
INT32 = np.array([[0, 1, 2]], dtype=np.int32)
INT64 = np.array([[2, 1, 0], [0, 1, 2]], dtype=np.int64)

EXACT = {
    "no cell blocks, ASCII": (
        TRIANGLE_2D, [], False,
        b"(2 2)\n(10 (0 1 3 0))\n(12 (0 1 0 0))\n" + ascii_nodes(TRIANGLE_2D),
    ),
    "no cell blocks, binary": (
        TRIANGLE_2D, [], True,
        b"(2 2)\n(10 (0 1 3 0))\n(12 (0 1 0 0))\n" + binary_nodes(TRIANGLE_2D),
    ),
    "an empty block keeps the numbering, ASCII": (
        TRIANGLE_2D, [("triangle", INT64[:1]), ("quad", np.zeros((0, 4), dtype=int)), ("triangle", INT64[1:])], False,
        b"(2 2)\n(10 (0 1 3 0))\n(12 (0 1 2 0))\n" + ascii_nodes(TRIANGLE_2D)
        + b"(12 (1 1 1 1 1)(\n3 2 1\n))\n(12 (1 2 1 1 3)(\n))\n(12 (1 2 2 1 1)(\n1 2 3\n))\n",
    ),
    "an empty block keeps the numbering, binary": (
        TRIANGLE_2D, [("triangle", INT32), ("quad", np.zeros((0, 4), dtype=np.int64)), ("triangle", INT32)], True,
        b"(2 2)\n(10 (0 1 3 0))\n(12 (0 1 2 0))\n" + binary_nodes(TRIANGLE_2D)
        + b"(2012 (1 1 1 1 1)(\n" + (INT32 + 1).tobytes() + b"\n)End of Binary Section 2012)\n"
        + b"(3012 (1 2 1 1 3)(\n\n)End of Binary Section 3012)\n"
        + b"(2012 (1 2 2 1 1)(\n" + (INT32 + 1).tobytes() + b"\n)End of Binary Section 2012)\n",
    ),
    "hexadecimal from ten up, ASCII": (
        TEN, [("triangle", np.array([[7, 8, 9]] * 17))], False,
        b"(2 2)\n(10 (0 1 a 0))\n(12 (0 1 11 0))\n" + ascii_nodes(TEN)
        + b"(12 (1 1 11 1 1)(\n" + b"8 9 a\n" * 17 + b"))\n",
    ),
    "two triangle blocks of 2 and 3 cells": (
        TRIANGLE_2D, [("triangle", INT64), ("triangle", np.vstack([INT64, INT64[:1]]))], False,
        b"(2 2)\n(10 (0 1 3 0))\n(12 (0 1 5 0))\n" + ascii_nodes(TRIANGLE_2D)
        + b"(12 (1 1 2 1 1)(\n3 2 1\n1 2 3\n))\n(12 (1 3 5 1 1)(\n3 2 1\n1 2 3\n3 2 1\n))\n",
    ),
    "int32 and int64 blocks, binary": (
        TRIANGLE_2D, [("triangle", INT32), ("triangle", INT64)], True,
        b"(2 2)\n(10 (0 1 3 0))\n(12 (0 1 3 0))\n" + binary_nodes(TRIANGLE_2D)
        + b"(2012 (1 1 1 1 1)(\n" + (INT32 + 1).tobytes() + b"\n)End of Binary Section 2012)\n"
        + b"(3012 (1 2 3 1 1)(\n" + (INT64 + 1).tobytes() + b"\n)End of Binary Section 3012)\n",
    ),
    "int32 and int64 blocks, ASCII": (
        TRIANGLE_2D, [("triangle", INT32), ("triangle", INT64)], False,
        b"(2 2)\n(10 (0 1 3 0))\n(12 (0 1 3 0))\n" + ascii_nodes(TRIANGLE_2D)
        + b"(12 (1 1 1 1 1)(\n1 2 3\n))\n(12 (1 2 3 1 1)(\n3 2 1\n1 2 3\n))\n",
    ),
    "every element type, 3-D": (
        np.eye(3), [(t, np.zeros((1, n), dtype=int)) for t, n in
                    [("triangle", 3), ("tetra", 4), ("quad", 4), ("hexahedron", 8), ("pyramid", 5), ("wedge", 6)]],
        False,
        b"(2 3)\n(10 (0 1 3 0))\n(12 (0 1 6 0))\n" + ascii_nodes(np.eye(3))
        + b"".join(b"(12 (1 %d %d 1 %d)(\n" % (k, k, k) + b" ".join([b"1"] * n) + b"\n))\n"
                   for k, n in enumerate([3, 4, 4, 8, 5, 6], 1)),
    ),
}


@pytest.mark.parametrize("points, cells, binary, body", EXACT.values(), ids=list(EXACT))
def test_exact_files(tmp_path, points, cells, binary, body):
    assert written(tmp_path, meshio.Mesh(points, cells), binary=binary) == HEADER + body


@pytest.mark.parametrize("binary", [False, 0, None, "", True, 1, "no", [0]])
def test_binary_is_taken_by_its_truth(tmp_path, binary):
    data = written(tmp_path, meshio.Mesh(TRIANGLE_2D, [("triangle", INT64)]), binary)
    assert (b"(3010 " in data) is bool(binary) and (b"(3012 " in data) is bool(binary)


def test_arguments_by_keyword_and_a_path_object(tmp_path):
    path = tmp_path / "kw.msh"
    mesh = meshio.Mesh(TRIANGLE_2D, [("triangle", INT64)])
    ansys.write(mesh=mesh, binary=False, filename=path)
    assert path.read_bytes() == written(tmp_path, mesh, False)
    assert written(tmp_path, mesh) == written(tmp_path, mesh, True)


def test_float32_points_are_written_as_float64(tmp_path):
    points = TRIANGLE_2D.astype(np.float32) / 3
    data = written(tmp_path, meshio.Mesh(points, []), binary=True)
    assert binary_nodes(points.astype(np.float64)) in data
    mesh = ansys.read(str(tmp_path / "out.msh"))
    assert mesh.points.dtype == np.float64 and np.array_equal(mesh.points, points)


def test_points_of_other_layouts_are_written_row_by_row(tmp_path):
    points = np.asfortranarray(np.arange(6.0).reshape(3, 2))
    assert binary_nodes(np.ascontiguousarray(points)) in written(tmp_path, meshio.Mesh(points, []))
    strided = np.arange(12.0).reshape(3, 4)[:, ::2]
    assert binary_nodes(np.ascontiguousarray(strided)) in written(tmp_path, meshio.Mesh(strided, []))


def test_the_mesh_is_not_changed(tmp_path):
    points = TRIANGLE_2D.astype(np.float32)
    cells = [("triangle", INT32.copy()), ("triangle", INT64.copy())]
    mesh = meshio.Mesh(points.copy(), cells)
    for binary in (True, False):
        written(tmp_path, mesh, binary)
        assert mesh.points.dtype == np.float32 and np.array_equal(mesh.points, points)
        assert [(b.type, b.data.dtype, b.data.tolist()) for b in mesh.cells] == [
            ("triangle", np.int32, INT32.tolist()), ("triangle", np.int64, INT64.tolist())]


# --- the text bodies are NumPy's savetxt ---------------------------------------


def awkward_floats(rng, n):
    finite = rng.standard_normal(n) * 10.0 ** rng.integers(-330, 308, n)
    special = [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
               np.finfo(float).max, -np.finfo(float).max, 1e22, 1e23, 0.1, 1 / 3, 2.0 ** 52 + 1, 123456789.0]
    values = np.concatenate([finite, special])
    rng.shuffle(values)
    return values[: len(values) // 3 * 3].reshape(-1, 3)


def test_node_body_is_savetxt_of_awkward_floats(tmp_path):
    points = awkward_floats(np.random.default_rng(7), 3000)
    assert written(tmp_path, meshio.Mesh(points, []), binary=False).endswith(ascii_nodes(points))


@pytest.mark.parametrize("points_dtype", [np.float32, np.float16, np.int64, np.uint8, np.bool_])
def test_node_body_of_other_dtypes_is_savetxt(tmp_path, points_dtype):
    rng = np.random.default_rng(3)
    points = np.abs(rng.standard_normal((50, 3)) * 100).astype(points_dtype)
    assert written(tmp_path, meshio.Mesh(points, []), binary=False).endswith(ascii_nodes(points))


# --- arrays in every form that NumPy hands over ----------------------------------

POINTS = awkward_floats(np.random.default_rng(11), 300)
CELLS = np.random.default_rng(12).integers(0, 100, (50, 3))


def mesh_of(points, cells):
    # meshio's constructor would turn masked arrays into plain ones.
    mesh = meshio.Mesh(np.zeros((1, 3)), [("triangle", np.zeros((1, 3), dtype=int))])
    mesh.points, mesh.cells[0].data = points, cells
    return mesh


@pytest.mark.parametrize("form", FORMS)
def test_text_bodies_of_every_form_are_what_savetxt_writes(tmp_path, form):
    points = array_forms(POINTS, np.eye(*POINTS.shape))[form]
    cells = array_forms(CELLS, np.eye(*CELLS.shape))[form]
    text = written(tmp_path, mesh_of(points, cells), binary=False)
    assert ascii_nodes(points) in text
    assert text.endswith(b"(12 (1 1 32 1 1)(\n" + savetxt(cells + 1, "%x") + b"))\n")


@pytest.mark.parametrize("form", FORMS[:3])
def test_binary_bodies_of_every_form_hold_native_values(tmp_path, form):
    points, cells = array_forms(POINTS, None)[form], array_forms(CELLS, None)[form]
    data = written(tmp_path, mesh_of(points, cells), binary=True)
    assert binary_nodes(POINTS) in data
    assert data.endswith(b"(3012 (1 1 32 1 1)(\n" + (CELLS + 1).tobytes() + b"\n)End of Binary Section 3012)\n")


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint32, np.uint64, np.int16, np.int8])
def test_cell_body_is_savetxt_with_hex(tmp_path, dtype):
    info = np.iinfo(dtype)
    rng = np.random.default_rng(5)
    data = rng.integers(info.min, info.max, size=(300, 4), dtype=dtype, endpoint=False)
    data[0] = [info.min, info.max - 1, 0, 9]
    mesh = meshio.Mesh(np.zeros((3, 2)), [("quad", data)])
    body = b"(12 (1 1 12c 1 3)(\n" + savetxt(data + 1, "%x") + b"))\n"
    assert written(tmp_path, mesh, binary=False).endswith(body)


# --- errors -------------------------------------------------------------------

ILLEGAL = "Illegal ANSYS cell type '%s'. (legal: triangle, tetra, quad, hexahedron, pyramid, wedge)"


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("cell_type, nodes", [("line", 2), ("tetra10", 10), ("vertex", 1), ("polygon", 5)])
def test_illegal_cell_type(tmp_path, binary, cell_type, nodes):
    path = tmp_path / "failed.msh"
    first = meshio.Mesh(TRIANGLE_2D, [("triangle", INT64)])
    mesh = meshio.Mesh(TRIANGLE_2D, [("triangle", INT64), (cell_type, np.zeros((2, nodes), dtype=int))])
    with pytest.raises(KeyError) as caught:
        ansys.write(str(path), mesh, binary)
    assert caught.value.args == (ILLEGAL % cell_type,)
    context = caught.value.__context__
    assert type(context) is KeyError and context.args == (cell_type,)
    assert caught.value.__cause__ is None and not caught.value.__suppress_context__
    # Everything before the block stays, with the total of all blocks declared.
    expected = written(tmp_path, first, binary).replace(b"(12 (0 1 2 0))", b"(12 (0 1 4 0))")
    assert path.read_bytes() == expected


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint64, np.float64])
def test_binary_cells_of_other_dtypes(tmp_path, dtype):
    # The dtype is looked up before the cell type.
    path = tmp_path / "out.msh"
    mesh = meshio.Mesh(TRIANGLE_2D, [("triangle", INT32), ("line", np.array([[0, 1]], dtype=dtype))])
    with pytest.raises(KeyError) as caught:
        ansys.write(str(path), mesh)
    assert caught.value.args == (np.dtype(dtype),)
    assert caught.value.__context__ is None
    assert path.read_bytes().endswith(b"End of Binary Section 2012)\n")
    with pytest.raises(KeyError) as caught:
        ansys.write(str(path), mesh, binary=False)
    assert caught.value.args == (ILLEGAL % "line",)


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize(
    "points, error, message",
    [
        (np.zeros((3, 1)), WriteError, "Can only write dimension 2, 3, got 1."),
        (np.zeros((3, 4)), WriteError, "Can only write dimension 2, 3, got 4."),
        (np.zeros((0, 0)), WriteError, "Can only write dimension 2, 3, got 0."),
        (np.zeros(3), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (np.zeros((3, 2, 1)), ValueError, "too many values to unpack (expected 2)"),
    ],
)
def test_point_shapes_that_cannot_be_written(tmp_path, binary, points, error, message):
    path = tmp_path / "out.msh"
    mesh = meshio.Mesh(TRIANGLE_2D, [("triangle", INT64)])
    mesh.points = points
    with pytest.raises(error) as caught:
        ansys.write(str(path), mesh, binary)
    assert type(caught.value) is error and caught.value.args == (message,)
    assert path.read_bytes() == HEADER


def test_unwritable_target():
    with pytest.raises(FileNotFoundError):
        ansys.write("/nonexistent/out.msh", meshio.Mesh(TRIANGLE_2D, []))


# --- written, then read back --------------------------------------------------

CELL_TYPES = [("triangle", 3), ("tetra", 4), ("quad", 4), ("hexahedron", 8), ("pyramid", 5), ("wedge", 6)]


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("cell_type, nodes", CELL_TYPES)
def test_round_trip(tmp_path, cell_type, nodes, dtype, dim, binary):
    rng = np.random.default_rng(nodes * dim)
    points = rng.standard_normal((40, dim))
    blocks = [(cell_type, rng.integers(0, 40, (25, nodes)).astype(dtype)),
              ("triangle", rng.integers(0, 40, (3, 3)).astype(dtype)),
              (cell_type, rng.integers(0, 40, (7, nodes)).astype(dtype))]
    path = str(tmp_path / "out.msh")
    ansys.write(path, meshio.Mesh(points, blocks), binary=binary)
    mesh = ansys.read(path)
    assert mesh.points.dtype == np.float64 and mesh.points.tobytes() == points.tobytes()
    read_dtype = dtype if binary else np.int64
    assert [(b.type, b.data.dtype, b.data.tolist()) for b in mesh.cells] == [
        (t, read_dtype, data.tolist()) for t, data in blocks]


def test_ascii_coordinates_read_back_to_the_same_floats(tmp_path):
    points = awkward_floats(np.random.default_rng(11), 6000)
    path = str(tmp_path / "out.msh")
    ansys.write(path, meshio.Mesh(points, []), binary=False)
    back = ansys.read(path).points
    np.testing.assert_array_equal(back, points)
    finite = np.isfinite(points)
    assert back[finite].tobytes() == points[finite].tobytes()  # signed zeros and subnormals too


@pytest.mark.parametrize("binary", [False, True])
def test_reads_what_meshio_writes(tmp_path, binary):
    rng = np.random.default_rng(2)
    points = rng.standard_normal((30, 3))
    blocks = [("tetra", rng.integers(0, 30, (20, 4))), ("wedge", rng.integers(0, 30, (5, 6))),
              ("tetra", rng.integers(0, 30, (2, 4)))]
    path = str(tmp_path / "meshio.msh")
    meshio_ansys.write(path, meshio.Mesh(points, blocks), binary=binary)
    mesh = ansys.read(path)
    assert type(mesh) is quorvex.Mesh
    assert mesh.points.tobytes() == points.tobytes()
    assert [(b.type, b.data.tolist()) for b in mesh.cells] == [(t, d.tolist()) for t, d in blocks]


# --- the module and its registration --------------------------------------------


def test_module_docstring():
    lines = ansys.__doc__.split("\n")
    assert lines[:3] == ["", "I/O for Ansys's msh format.", ""]
    assert len(lines) == 5 and lines[3] and lines[4] == ""


def twin(source):
    namespace = {"__name__": "quorvex.io.ansys"}
    exec(source, namespace)
    (function,) = [v for k, v in namespace.items() if not k.startswith("__")]
    return function


@pytest.mark.parametrize(
    "name, source",
    [
        ("read", "def read(filename): pass"),
        ("write", "def write(filename, mesh, binary=True): pass"),
        ("_skip_to", "def _skip_to(f, char): pass"),
        ("_skip_close", "def _skip_close(f, num_open_brackets): pass"),
        ("_read_points", "def _read_points(f, line, first_point_index_overall, last_point_index): pass"),
        ("_read_cells", "def _read_cells(f, line): pass"),
        ("_read_faces", "def _read_faces(f, line): pass"),
    ],
)
def test_functions_look_like_python_ones(name, source):
    function, expected = getattr(ansys, name), twin(source)
    assert inspect.signature(function) == inspect.signature(expected)
    for attribute in ["__name__", "__qualname__", "__module__", "__doc__", "__defaults__", "__kwdefaults__"]:
        assert getattr(function, attribute) == getattr(expected, attribute), attribute
    assert function.__doc__ is None


def test_registered_with_meshio():
    helpers = meshio._helpers
    assert helpers.reader_map["ansys"] is ansys.read
    assert helpers._writer_map["ansys"] is ansys.write
    assert "ansys" in helpers.extension_to_filetypes[".msh"]
    assert "ansys" in helpers._filetypes_from_path(pathlib.Path("mesh.msh"))


def test_meshio_reads_and_writes_through_us(tmp_path, monkeypatch):
    monkeypatch.setattr(ansys, "warn", lambda *args: None)
    mesh = meshio.Mesh(TRIANGLE_2D, [("triangle", INT32)])
    path = tmp_path / "via-meshio.msh"
    meshio.write(str(path), mesh, file_format="ansys")
    assert path.read_bytes() == written(tmp_path, mesh)
    back = meshio.read(str(path), file_format="ansys")
    assert type(back) is quorvex.Mesh
    assert back.cells[0].data.tolist() == INT32.tolist()
