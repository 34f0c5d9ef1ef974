"""The visualisation grid: a mesh as a PyVista UnstructuredGrid."""
import inspect
import re
import sys
import types

import meshio
import numpy as np
import pytest
import pyvista
from meshio._vtk_common import meshio_to_vtk_type
from meshio.vtk._vtk_42 import vtk_type_to_numnodes
from pyvista import _vtk

from quorvex._mesh import Mesh
from quorvex._pyvista import convert_to_pyvista_mesh

TRIANGLE, QUAD = meshio_to_vtk_type["triangle"], meshio_to_vtk_type["quad"]
CONNECTIVITY = [3, 0, 1, 2, 3, 2, 1, 3, 4, 1, 4, 5, 3]


@pytest.fixture
def made(monkeypatch):
    """The positional arguments of every grid that the conversion makes."""
    calls = []

    class Recording(pyvista.UnstructuredGrid):
        def __init__(self, *args, **kwargs):
            calls.append(args)
            # Offsets are for a VTK older than 9, not the one under the tests,
            # which would not take them: those calls get an empty grid.
            super().__init__(*args[:3] if len(args) == 3 else (), **kwargs)

    monkeypatch.setattr(pyvista, "UnstructuredGrid", Recording)
    return calls


def block(cell_type, data):
    return meshio.CellBlock(cell_type, data)


def empty(cell_type, columns):
    return block(cell_type, np.empty((0, columns), dtype=int))


def worked_example(extra_blocks=(), **kwargs):
    """Six points, triangles (0, 1, 2) and (2, 1, 3), the quad (1, 4, 5, 3);
    `extra_blocks` are empty blocks, placed by index."""
    points = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [2.0, 0.0], [2.0, 1.0]])
    cells = [block("triangle", [[0, 1, 2], [2, 1, 3]]), block("quad", [[1, 4, 5, 3]])]
    for index, extra in extra_blocks:
        cells.insert(index, extra)
    return Mesh(points, cells, **kwargs)


def numpy_formulation(mesh):
    """The joined connectivity as NumPy builds it, block by block."""
    return np.concatenate([
        np.ravel(np.hstack([np.full((len(c), 1), vtk_type_to_numnodes[meshio_to_vtk_type[c.type]]), c.data]))
        for c in mesh.cells
    ])


def test_function():
    assert convert_to_pyvista_mesh.__module__ == "quorvex._pyvista"
    assert convert_to_pyvista_mesh.__doc__ == "Convert a ``quorvex`` mesh instance to a PyVista mesh."
    assert convert_to_pyvista_mesh.__annotations__ == {"mesh": Mesh}
    assert list(inspect.signature(convert_to_pyvista_mesh).parameters) == ["mesh"]


EMPTY_BLOCKS = [
    [],
    [(0, empty("line", 2))],
    [(1, empty("tetra", 4)), (3, empty("hexahedron", 8))],
]


@pytest.mark.parametrize("extra_blocks", EMPTY_BLOCKS)
def test_worked_example(made, extra_blocks):
    mesh = worked_example(extra_blocks)
    grid = convert_to_pyvista_mesh(mesh)
    assert isinstance(grid, pyvista.UnstructuredGrid)
    [(cells, cell_types, points)] = made
    np.testing.assert_array_equal(cells, CONNECTIVITY)
    np.testing.assert_array_equal(cell_types, [TRIANGLE, TRIANGLE, QUAD])
    assert cells.dtype == np.int64 and cell_types.dtype == np.array([TRIANGLE]).dtype
    np.testing.assert_array_equal(grid.cells, CONNECTIVITY)
    np.testing.assert_array_equal(grid.celltypes, [TRIANGLE, TRIANGLE, QUAD])
    assert grid.n_points == 6


@pytest.mark.parametrize("extra_blocks", EMPTY_BLOCKS)
def test_offsets_when_vtk_is_older_than_9(made, monkeypatch, extra_blocks):
    monkeypatch.setattr(_vtk, "VTK9", False, raising=False)
    convert_to_pyvista_mesh(worked_example(extra_blocks))
    [(offsets, cells, cell_types, points)] = made
    np.testing.assert_array_equal(offsets, [0, 4, 8])
    assert offsets.dtype == np.int64
    np.testing.assert_array_equal(cells, CONNECTIVITY)
    np.testing.assert_array_equal(cell_types, [TRIANGLE, TRIANGLE, QUAD])


@pytest.mark.parametrize("remove", ["flag", "module"])
def test_a_pyvista_without_the_vtk9_flag_builds_the_vtk9_grid(made, monkeypatch, remove):
    # Newer PyVista releases, which all need VTK 9, have dropped the flag or
    # its module.  PyVista's own code keeps the module it imported.
    stub = types.ModuleType("pyvista._vtk") if remove == "flag" else None
    monkeypatch.setattr(pyvista, "_vtk", stub)
    if stub is None:
        monkeypatch.delattr(pyvista, "_vtk")
    monkeypatch.setitem(sys.modules, "pyvista._vtk", stub)
    grid = convert_to_pyvista_mesh(worked_example())
    [(cells, cell_types, points)] = made
    np.testing.assert_array_equal(cells, CONNECTIVITY)
    assert grid.n_cells == 3


@pytest.mark.parametrize("vtk9", [True, False])
def test_blocks_without_cells(made, monkeypatch, vtk9):
    # Lists of no values become the empty arrays NumPy makes of them.
    monkeypatch.setattr(_vtk, "VTK9", vtk9, raising=False)
    grid = convert_to_pyvista_mesh(Mesh(np.zeros((2, 3)), [empty("triangle", 3), empty("quad", 4)]))
    assert grid.n_cells == 0 and grid.n_points == (2 if vtk9 else 0)
    for array, dtype in zip(made[0][-3:-1], [np.int64, np.float64]):
        assert array.shape == (0,) and array.dtype == dtype
    if not vtk9:
        assert made[0][0].shape == (0,) and made[0][0].dtype == np.float64


@pytest.mark.parametrize(
    "points, expected",
    [
        (np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]), [[0, 1, 0], [2, 3, 0], [4, 5, 0]]),
        (np.array([[0, 1], [2, 3], [4, 5]], dtype=np.int32), [[0, 1, 0], [2, 3, 0], [4, 5, 0]]),
        (np.array([[0.5, 1, 2], [3, 4, 5], [6, 7, 8.25]], dtype=np.float32), [[0.5, 1, 2], [3, 4, 5], [6, 7, 8.25]]),
    ],
)
def test_points_become_three_float64_columns(made, points, expected):
    mesh = Mesh(points, [block("triangle", [[0, 1, 2]])])
    grid = convert_to_pyvista_mesh(mesh)
    assert made[0][2].dtype == np.float64
    np.testing.assert_array_equal(made[0][2], expected)
    np.testing.assert_array_equal(grid.points, expected)
    assert mesh.points.shape == points.shape and mesh.points.dtype == points.dtype


def test_point_and_cell_data():
    mesh = worked_example(
        point_data={"number": np.arange(6), "flag": np.array([True, False] * 3), "v": np.ones((6, 2), dtype=np.int8)},
        cell_data={"id": [np.array([7, 8]), np.array([9])], "vec": [np.zeros((2, 3)), np.ones((1, 3))]},
    )
    grid = convert_to_pyvista_mesh(mesh)
    assert list(grid.point_data.keys()) == ["number", "flag", "v"]
    for name, values in mesh.point_data.items():
        assert grid.point_data[name].dtype == np.float64
        np.testing.assert_array_equal(grid.point_data[name], values)
    assert list(grid.cell_data.keys()) == ["id", "vec"]
    np.testing.assert_array_equal(grid.cell_data["id"], [7, 8, 9])
    np.testing.assert_array_equal(grid.cell_data["vec"], [[0, 0, 0], [0, 0, 0], [1, 1, 1]])
    # The mesh keeps its own arrays.
    assert mesh.point_data["number"].dtype == np.arange(1).dtype
    assert [len(a) for a in mesh.cell_data["id"]] == [2, 1]


def test_sets_field_data_and_tags_stay_behind():
    mesh = worked_example(field_data={"f": np.array([1, 2])})
    mesh.point_sets = {"ps": np.array([0, 1])}
    mesh.cell_sets = {"cs": [np.array([0]), np.array([0])]}
    mesh.cells[0].tags = ["boundary"]
    grid = convert_to_pyvista_mesh(mesh)
    assert list(grid.field_data.keys()) == []
    assert list(grid.point_data.keys()) == [] and list(grid.cell_data.keys()) == []


def numpy_error(function, *args):
    try:
        function(*args)
    except Exception as error:
        return type(error), "^" + re.escape(str(error)) + "$"
    raise AssertionError("no error")


@pytest.mark.parametrize(
    "make_mesh, error",
    [
        (lambda: Mesh(np.zeros((3, 3)), []), numpy_error(np.concatenate, [])),
        (lambda: Mesh(np.zeros((3, 3)), [block("triangle", [[0, 1, 2]]), block("triangle10", np.zeros((1, 10), int))]),
         (KeyError, "triangle10")),
        (lambda: Mesh(np.zeros((3, 3)), [block("polyhedron", [[np.array([0, 1, 2])]])]), (IndexError, None)),
        (lambda: Mesh(np.zeros((3, 3)), [block("triangle", np.array([0, 1, 2]))]),
         numpy_error(np.hstack, [np.full((3, 1), 3), np.array([0, 1, 2])])),
        (lambda: with_cell_data({"c": [np.array([1, 2]), None]}), numpy_error(np.concatenate, [np.array([1, 2]), None])),
        (lambda: with_cell_data({"c": [np.zeros((2, 2)), np.zeros((1, 3))]}),
         numpy_error(np.concatenate, [np.zeros((2, 2)), np.zeros((1, 3))])),
    ],
    ids=["no blocks", "type unknown to VTK", "no node count", "1-D indices", "cell data None", "cell data shapes"],
)
def test_errors_before_the_grid(made, make_mesh, error):
    mesh = make_mesh()
    with pytest.raises(error[0], match=error[1]):
        convert_to_pyvista_mesh(mesh)
    assert made == []


# Blocks that VTK would read past their cells or their points with, while it
# builds the grid or renders it: no grid is made of them.
MALFORMED = [
    ("short rows", "tetra", np.array([[0, 1, 2], [1, 2, 3]]),
     "Cannot convert the tetra block: its cells have 3 point indices each, a tetra has 4."),
    ("long rows", "triangle", np.arange(8).reshape(2, 4) % 6,
     "Cannot convert the triangle block: its cells have 4 point indices each, a triangle has 3."),
    ("negative index", "triangle", np.array([[0, 1, 2], [0, -1, 2]], dtype=np.int32),
     "Cannot convert the triangle block: point index -1 is out of range for 6 points."),
    ("index past the points", "line", np.array([[0, 6]], dtype=np.uint16),
     "Cannot convert the line block: point index 6 is out of range for 6 points."),
    ("index past the points, NumPy's path", "line", np.array([[0, 9]], dtype=np.uint64),
     "Cannot convert the line block: point index 9.0 is out of range for 6 points."),
    ("negative index in a list", "quad", [[0, 1, 2, -6]],
     "Cannot convert the quad block: point index -6 is out of range for 6 points."),
]


@pytest.mark.parametrize("cell_type, data, message", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_blocks_make_no_grid(made, cell_type, data, message):
    mesh = worked_example()
    mesh.cells.append(empty(cell_type, 0))
    mesh.cells[-1].data = data  # past the block's checks, as given
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        convert_to_pyvista_mesh(mesh)
    assert made == []


def test_malformed_blocks_without_cells_are_no_matter(made):
    mesh = worked_example(extra_blocks=[(1, empty("tetra", 3))])
    convert_to_pyvista_mesh(mesh)
    assert len(made) == 1


def with_cell_data(cell_data):
    mesh = worked_example()
    mesh.cell_data = cell_data  # past the constructor's checks
    return mesh


def test_point_data_error_after_the_grid(made):
    mesh = worked_example(point_data={"p": np.array(["a"] * 6)})
    error = numpy_error(np.array, mesh.point_data["p"], np.float64)
    with pytest.raises(error[0], match=error[1]):
        convert_to_pyvista_mesh(mesh)
    assert len(made) == 1


# Index arrays of every kind NumPy takes, with their block's type: the
# connectivity must be NumPy's, value, dtype and array type.
def tetra_indices(dtype):
    return np.arange(24).reshape(6, 4).astype(dtype)


def as_masked(array):
    return np.ma.masked_array(array, mask=array % 3 == 0)


def cases():
    # (block type, index array) pairs of one mesh each.
    yield "int8", [("tetra", tetra_indices(np.int8))]
    yield "int16", [("tetra", tetra_indices(np.int16))]
    yield "int32", [("tetra", tetra_indices(np.int32))]
    yield "int64", [("tetra", tetra_indices(np.int64))]
    yield "uint8", [("tetra", tetra_indices(np.uint8))]
    yield "uint16", [("tetra", tetra_indices(np.uint16))]
    yield "uint32", [("tetra", tetra_indices(np.uint32))]
    yield "uint64 joins to float64", [("tetra", tetra_indices(np.uint64))]
    yield "float indices", [("tetra", tetra_indices(np.float64))]
    yield "booleans", [("line", np.array([[False, True], [True, True]]))]
    yield "big-endian", [("tetra", tetra_indices(">i4")), ("line", tetra_indices(">u2")[:, :2])]
    yield "Fortran order", [("tetra", np.asfortranarray(tetra_indices(np.int32)))]
    yield "every other row", [("tetra", tetra_indices(np.int64)[::2])]
    yield "reversed columns", [("tetra", tetra_indices(np.int16)[:, ::-1])]
    yield "masked", [("tetra", as_masked(tetra_indices(np.int32)))]
    yield "mixed blocks", [("tetra", tetra_indices(np.int32)), ("line", tetra_indices(np.uint8)[:, :2]),
                           ("vertex", tetra_indices(np.int64)[:, :1])]
    yield "mixed with uint64", [("tetra", tetra_indices(np.int32)), ("line", tetra_indices(np.uint64)[:, :2])]
    yield "empty uint64 block", [("tetra", tetra_indices(np.int32)), ("line", np.empty((0, 2), np.uint64))]
    yield "wide cells", [("hexahedron27", np.arange(54).reshape(2, 27) % 24), ("wedge", tetra_indices(np.int32)[:4, :3].repeat(2, 1))]


CASES = list(cases())


class Stop(Exception):
    pass


@pytest.mark.parametrize("blocks", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_connectivity_is_numpys(monkeypatch, blocks):
    mesh = Mesh(np.zeros((24, 3)), [block(t, np.zeros((0, 0))) for t, _ in blocks])
    for c, (_, data) in zip(mesh.cells, blocks):
        c.data = data  # as given: the block's constructor would make a masked array plain
    expected = numpy_formulation(mesh)

    # Not every such array makes a grid (float indices do not): stop before.
    def made(*args):
        raise Stop(args)

    monkeypatch.setattr(pyvista, "UnstructuredGrid", made)
    with pytest.raises(Stop) as stopped:
        convert_to_pyvista_mesh(mesh)
    cells = stopped.value.args[0][0]
    assert type(cells) is type(expected) and cells.dtype == expected.dtype
    np.testing.assert_array_equal(cells, expected)
    assert all(c.data is data for c, (_, data) in zip(mesh.cells, blocks))
